/*
 * Turns a log level into its upper-case name.
 */
#include <tav/core/utils/logging/log_level.h>

namespace Tav {
namespace Utils {
namespace Logging {

std::string GetLogLevelName(LogLevel logLevel) {
  switch (logLevel) {
    case LogLevel::Off: return "OFF";
    case LogLevel::Fatal: return "FATAL";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  // Reached only by a value that matches none of the cases, such as an integer cast to LogLevel;
  // it gives an empty name.
  return "";
}

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav
