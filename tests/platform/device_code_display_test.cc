// The device-code display: one line on standard error, byte for byte (shell metacharacters
// included, since nothing interprets them), and the test hook.
#include <platform/device_code_display.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Standard error redirected into a pipe for the life of the object.
class StderrCapture {
  public:
    StderrCapture() {
        EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
        saved_ = dup(STDERR_FILENO);
        dup2(fds_[1], STDERR_FILENO);
    }
    ~StderrCapture() { Restore(); }
    std::string Take() {
        Restore();
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = read(fds_[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        close(fds_[0]);
        return text;
    }

  private:
    void Restore() {
        if (saved_ < 0)
            return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fds_[1]);
        saved_ = -1;
    }
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

void Collect(const char *text, void *context) {
    static_cast<std::vector<std::string> *>(context)->push_back(text);
}

TEST(DeviceCodeDisplay, WritesOneLineToStandardErrorAndCallsTheHook) {
    std::vector<std::string> seen;
    DeviceCodeDisplaySetHook(&Collect, &seen);
    const std::string text = "Verify the code opened on the browser page: ABCD-1234 $(touch /tmp/x) \"'";
    StderrCapture capture;
    EXPECT_EQ(DeviceCodeDisplayShow(text.c_str()), 0);
    EXPECT_EQ(capture.Take(), text + "\n");
    DeviceCodeDisplaySetHook(nullptr, nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], text);

    errno = 0;
    EXPECT_EQ(DeviceCodeDisplayShow(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(seen.size(), 1u); // the hook is gone
}

TEST(DeviceCodeDisplay, AClosedStandardErrorIsAnErrorNotASignal) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    close(fds[0]); // nobody reads: the write fails with EPIPE
    const int result = DeviceCodeDisplayShow("code");
    const int error = errno;
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EPIPE);
}

} // namespace
