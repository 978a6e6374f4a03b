// Log levels of the SDK log system. Higher values are more verbose.
#pragma once

#include <cstdint>
#include <string>

namespace Tav {
namespace Utils {
namespace Logging {

enum class LogLevel : int32_t {
  Off = 0,
  Fatal = 1,
  Error = 2,
  Warn = 3,
  Info = 4,
  Debug = 5,
  Trace = 6,
};

// "OFF", "FATAL", ..., "TRACE"; the empty string for any value outside the enumeration.
std::string GetLogLevelName(LogLevel logLevel);

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav
