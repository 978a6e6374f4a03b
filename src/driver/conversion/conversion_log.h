// Log lines and throws of the conversion routines.
//
// Every error of the engine is thrown as SqlException(message, state, -1)
// right after one TRACE line "Exception thrown, message: <message> code:
// <state>" naming the routine. A failure of the logger itself is written to
// standard error and never changes the outcome.
#ifndef QUARRY_DRIVER_CONVERSION_CONVERSION_LOG_H
#define QUARRY_DRIVER_CONVERSION_CONVERSION_LOG_H

#include <exception>

#include "logger.h"

namespace conversion_log {

// Writes one TRACE line from `function` when TRACE is enabled.
template <typename... Args>
void Trace(const char* file, int line, const char* function, const Args&... args) noexcept {
    try {
        Logger& logger = DriverLogger();
        if (!logger.IsLoggingEnabled() || !logger.IsLevelEnabled(LogLevel::TRACE)) return;
        logger.log(LogLevel::TRACE, file, line, function, args...);
    } catch (const std::exception& error) {
        Logger::ReportFailure(&error);
    } catch (...) {
        Logger::ReportFailure(static_cast<const std::exception*>(nullptr));
    }
}

// Logs the exception line and throws SqlException(message, state, SQL_ERROR).
[[noreturn]] void Throw(const char* file, int line, const char* function, const char* message, const char* state);

}  // namespace conversion_log

#define CONVERSION_TRACE(function, ...) ::conversion_log::Trace(__FILE__, __LINE__, function, __VA_ARGS__)
#define CONVERSION_THROW(function, message, state) ::conversion_log::Throw(__FILE__, __LINE__, function, message, state)

#endif
