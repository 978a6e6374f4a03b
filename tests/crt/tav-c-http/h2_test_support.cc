#include "h2_test_support.h"

#include <tav/http/http.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace h2test {
namespace {

class HttpLibraryEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        tav_http_library_init(tav_default_allocator());
        tav_hpack_static_table_init(tav_default_allocator());
    }
    void TearDown() override {
        tav_hpack_static_table_clean_up();
        tav_http_library_clean_up();
    }
};

::testing::Environment *const s_environment = ::testing::AddGlobalTestEnvironment(new HttpLibraryEnvironment());

}  // namespace

LogCapture::LogCapture(tav_log_level level) : level_(level) {
    static tav_logger_vtable vtable = {&LogCapture::Log, &LogCapture::Level, &LogCapture::CleanUp, nullptr};
    logger_.vtable = &vtable;
    logger_.p_impl = this;
    tav_logger_set(&logger_);
}

LogCapture::~LogCapture() {
    tav_logger_set(nullptr);
}

bool LogCapture::Contains(const std::string &text) const {
    for (const std::string &line : lines_) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int LogCapture::Log(tav_logger *logger, tav_log_level, tav_log_subject_t subject, const char *format, ...) {
    auto *self = static_cast<LogCapture *>(logger->p_impl);
    char buffer[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    self->lines_.push_back(std::to_string(subject) + " " + buffer);
    return 0;
}

tav_log_level LogCapture::Level(tav_logger *logger, tav_log_subject_t) {
    return static_cast<LogCapture *>(logger->p_impl)->level_;
}

void LogCapture::CleanUp(tav_logger *) {}

std::vector<std::pair<std::string, std::string>> NamesAndValues(const Fields &fields) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Field &field : fields) {
        out.emplace_back(field.name, field.value);
    }
    return out;
}

tav_http_headers *NewHeaders(const Fields &fields) {
    tav_http_headers *headers = tav_http_headers_new(tav_default_allocator());
    for (const Field &field : fields) {
        tav_http_header header = {Cursor(field.name), Cursor(field.value), field.compression};
        EXPECT_EQ(0, tav_http_headers_add_header(headers, &header));
    }
    return headers;
}

std::string RunHpackPeer(const std::string &mode, const std::string &script) {
    char path[] = "/tmp/hpack_peer_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(script.size()), write(fd, script.data(), script.size()));
    close(fd);
    // Debian's interpreter, where python3-hpack is installed.
    const std::string command =
        std::string("/usr/bin/python3 ") + QUARRY_FAKES_DIR + "/hpack_peer.py " + mode + " < " + path;
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(nullptr, pipe);
    std::string output;
    char buffer[4096];
    size_t n = 0;
    while (pipe && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    if (pipe) {
        EXPECT_EQ(0, pclose(pipe)) << "the HPACK peer failed; output: " << output;
    }
    unlink(path);
    return output;
}

}  // namespace h2test
