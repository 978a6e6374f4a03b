// Shared fixtures of the SDK-utilities tests: library start-up and a logger that keeps every line.
#pragma once

#include <tav/common/logging.h>
#include <tav/sdkutils/sdkutils.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace sdkutils_test {

struct CapturedLine {
    tav_log_level level;
    tav_log_subject_t subject;
    std::string text;
};

// Installed as the process logger for the fixture's lifetime; records every line at every level.
class CapturingLogger {
  public:
    CapturingLogger();
    ~CapturingLogger();
    std::vector<CapturedLine> Lines() const;
    bool Contains(const std::string &text) const;
    void Clear();

    // Called by the logger table.
    void Add(tav_log_level level, tav_log_subject_t subject, std::string text);

  private:
    tav_logger m_logger;
    mutable std::mutex m_mutex;
    std::vector<CapturedLine> m_lines;
};

class SdkutilsTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    tav_allocator *allocator() const { return tav_default_allocator(); }
    CapturingLogger &log() { return *m_log; }

  private:
    std::unique_ptr<CapturingLogger> m_log;
};

inline tav_byte_cursor Cur(const std::string &s) {
    return tav_byte_cursor_from_array(s.data(), s.size());
}

inline std::string Str(tav_byte_cursor c) {
    return std::string(reinterpret_cast<const char *>(c.ptr), c.len);
}

} // namespace sdkutils_test
