/*
 * Turns log calls made through the installed logger into strings kept in a vector, which tests can
 * then search. The constructor installs the object as the current logger and the destructor takes
 * it out again, so the callbacks find their way back to a live object through p_impl.
 */
#include "capture_logger.h"

#include <cstdarg>
#include <cstdio>

namespace tavtest {

CaptureLogger::CaptureLogger(tav_log_level level) : level_(level) {
    // Static, because the logger keeps only a pointer to this table; all instances share it.
    static tav_logger_vtable vtable = {&CaptureLogger::s_log, &CaptureLogger::s_get_level, &CaptureLogger::s_clean_up, nullptr};
    logger_.vtable = &vtable;
    logger_.p_impl = this;
    tav_logger_set(&logger_);
}

CaptureLogger::~CaptureLogger() {
    tav_logger_set(nullptr);
}

bool CaptureLogger::Contains(const std::string &text) const {
    for (const std::string &line : lines_) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int CaptureLogger::s_log(tav_logger *logger, tav_log_level, tav_log_subject_t subject, const char *format, ...) {
    auto *self = static_cast<CaptureLogger *>(logger->p_impl);
    // Messages longer than 4095 characters are cut off, as vsnprintf keeps the last byte for the
    // terminator.
    char buffer[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    self->lines_.push_back(std::string(tav_log_subject_name(subject)) + " " + buffer);
    return 0;
}

tav_log_level CaptureLogger::s_get_level(tav_logger *logger, tav_log_subject_t) {
    return static_cast<CaptureLogger *>(logger->p_impl)->level_;
}

void CaptureLogger::s_clean_up(tav_logger *) {}

}  // namespace tavtest
