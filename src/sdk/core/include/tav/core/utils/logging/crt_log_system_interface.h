// The runtime's log lines, as seen by the SDK: the runtime's root logger is redirected (once per
// process) to the installed CRTLogSystemInterface. Levels have the same numbers on both sides.
#pragma once

#include <cstdarg>

#include <tav/core/utils/logging/log_level.h>

namespace Tav {
namespace Utils {
namespace Logging {

class CRTLogSystemInterface {
 public:
  virtual ~CRTLogSystemInterface() = default;
  virtual LogLevel GetLogLevel() const = 0;
  virtual void SetLogLevel(LogLevel logLevel) = 0;
  // `subjectName` is the runtime's name of the line's subject (for example "dns").
  virtual void Log(LogLevel logLevel, const char* subjectName, const char* formatStr, va_list args) = 0;
  virtual void CleanUp() {}
};

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav
