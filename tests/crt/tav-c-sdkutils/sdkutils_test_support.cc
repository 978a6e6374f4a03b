/*
 * Captures the SDK library's process-wide log output in memory so that tests can assert on it, and
 * brackets each test with library start-up and clean-up. A log call enters through the function
 * table, is formatted into one line and goes to the CapturingLogger stored in p_impl, whose mutex
 * guards the list when several threads log. The logger is installed after library init and removed
 * before library clean-up.
 */
#include "sdkutils_test_support.h"

#include <cstdarg>
#include <cstdio>

namespace sdkutils_test {

namespace {

int s_log(tav_logger *logger, tav_log_level level, tav_log_subject_t subject, const char *format, ...) {
    // vsnprintf cuts a message to fit, so at most 4095 characters are kept and Contains can't
    // match a longer text.
    char line[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    static_cast<CapturingLogger *>(logger->p_impl)->Add(level, subject, line);
    return 0;
}

tav_log_level s_get_level(tav_logger *, tav_log_subject_t) {
    return TAV_LL_TRACE;
}

void s_clean_up(tav_logger *) {}

tav_logger_vtable s_vtable = {s_log, s_get_level, s_clean_up, nullptr};

} // namespace

CapturingLogger::CapturingLogger() {
    m_logger.vtable = &s_vtable;
    m_logger.allocator = tav_default_allocator();
    m_logger.p_impl = this;
    tav_logger_set(&m_logger);
}

CapturingLogger::~CapturingLogger() {
    tav_logger_set(nullptr);
}

std::vector<CapturedLine> CapturingLogger::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

bool CapturingLogger::Contains(const std::string &text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &line : m_lines) {
        if (line.text == text) {
            return true;
        }
    }
    return false;
}

void CapturingLogger::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

void CapturingLogger::Add(tav_log_level level, tav_log_subject_t subject, std::string text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back({level, subject, std::move(text)});
}

void SdkutilsTest::SetUp() {
    tav_sdkutils_library_init(tav_default_allocator());
    m_log = std::make_unique<CapturingLogger>();
}

void SdkutilsTest::TearDown() {
    m_log.reset();
    tav_sdkutils_library_clean_up();
}

} // namespace sdkutils_test
