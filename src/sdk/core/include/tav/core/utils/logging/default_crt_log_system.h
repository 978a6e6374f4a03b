// Formats the runtime's printf-style lines and passes them, tagged with the subject name, to the
// installed SDK log system (dropped when none is installed). The destructor stops new calls and
// waits up to 200 ms for calls in progress. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <tav/core/utils/logging/crt_log_system_interface.h>

namespace Tav {
namespace Utils {
namespace Logging {

class DefaultCRTLogSystem : public CRTLogSystemInterface {
 public:
  explicit DefaultCRTLogSystem(LogLevel logLevel);
  ~DefaultCRTLogSystem() override;
  DefaultCRTLogSystem(const DefaultCRTLogSystem&) = delete;
  DefaultCRTLogSystem& operator=(const DefaultCRTLogSystem&) = delete;

  LogLevel GetLogLevel() const override { return m_logLevel.load(); }
  void SetLogLevel(LogLevel logLevel) override { m_logLevel.store(logLevel); }
  void Log(LogLevel logLevel, const char* subjectName, const char* formatStr, va_list args) override;

 private:
  std::atomic<LogLevel> m_logLevel;
  std::atomic<bool> m_stopLogging;
  std::atomic<size_t> m_logsProcessed;
  std::condition_variable m_stopSignal;
  std::mutex m_stopMutex;
};

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav
