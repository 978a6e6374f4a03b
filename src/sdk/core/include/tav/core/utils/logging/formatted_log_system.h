// Base of the log systems that write text lines. Each line is
//   "[LEVEL] " + "YYYY-MM-DD HH:MM:SS.mmm" (UTC) + " " + tag + " [" + thread id + "] " + message + "\n"
// where the level field is "[UNKOWN] " for Off and out-of-range levels, and the thread id is "0x"
// followed by the lower-case hex of pthread_self(). Finished lines go to ProcessFormattedStatement.
#pragma once

#include <atomic>
#include <string>

#include <tav/core/utils/logging/log_system_interface.h>

namespace Tav {
namespace Utils {
namespace Logging {

class FormattedLogSystem : public LogSystemInterface {
 public:
  explicit FormattedLogSystem(LogLevel logLevel);
  ~FormattedLogSystem() override = default;

  LogLevel GetLogLevel() const override { return m_logLevel.load(); }
  void SetLogLevel(LogLevel logLevel) { m_logLevel.store(logLevel); }

  void Log(LogLevel logLevel, const char* tag, const char* formatStr, ...) override
      __attribute__((format(printf, 4, 5)));
  void LogStream(LogLevel logLevel, const char* tag, const Tav::OStringStream& messageStream) override;
  void Flush() override = 0;

  // The line prefix (level, UTC time with milliseconds, tag, thread id) as every line carries it.
  static std::string CreateLogPrefixLine(LogLevel logLevel, const char* tag);

 protected:
  // Receives each finished line, prefix and trailing newline included.
  virtual void ProcessFormattedStatement(std::string&& statement) = 0;

 private:
  std::atomic<LogLevel> m_logLevel;
};

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav
