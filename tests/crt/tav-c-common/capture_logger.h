// Test logger that keeps every line it is given, installed as the process-wide logger while alive.
#pragma once

#include <tav/common/logging.h>

#include <string>
#include <vector>

namespace tavtest {

class CaptureLogger {
public:
    explicit CaptureLogger(tav_log_level level = TAV_LL_TRACE);
    ~CaptureLogger();

    // Each entry: the subject's name, " ", the formatted message.
    const std::vector<std::string> &lines() const { return lines_; }
    bool Contains(const std::string &text) const;

private:
    static int s_log(tav_logger *logger, tav_log_level level, tav_log_subject_t subject, const char *format, ...);
    static tav_log_level s_get_level(tav_logger *logger, tav_log_subject_t subject);
    static void s_clean_up(tav_logger *logger);

    tav_logger logger_{};
    tav_log_level level_;
    std::vector<std::string> lines_;
};

}  // namespace tavtest
