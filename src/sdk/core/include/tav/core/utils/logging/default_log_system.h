// The asynchronous file log system: callers only queue finished lines under a short lock; one
// writer thread writes them in batches. The writer is woken when 100 or more lines are queued, on
// Flush and at destruction; the destructor drains every queued line before it returns. When built
// from a file-name prefix the output rolls over hourly to "<prefix>YYYY-MM-DD-HH.log" (UTC), opened
// for appending; an hour without output creates no file. Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <tav/core/utils/logging/formatted_log_system.h>

namespace Tav {
namespace Utils {
namespace Logging {

class DefaultLogSystem : public FormattedLogSystem {
 public:
  // Writes to the given stream for its whole life (no roll-over).
  DefaultLogSystem(LogLevel logLevel, const std::shared_ptr<std::ostream>& logFile);
  // Writes to hourly files named from the prefix.
  DefaultLogSystem(LogLevel logLevel, const std::string& filenamePrefix);
  ~DefaultLogSystem() override;

  DefaultLogSystem(const DefaultLogSystem&) = delete;
  DefaultLogSystem& operator=(const DefaultLogSystem&) = delete;

  // Wakes the writer; does not wait for it.
  void Flush() override;

  struct LogSynchronizationData {
    std::mutex m_logQueueMutex;
    std::condition_variable m_queueSignal;
    std::vector<std::string> m_queuedLogMessages;
    bool m_stopLogging = false;
  };

 protected:
  void ProcessFormattedStatement(std::string&& statement) override;

 private:
  LogSynchronizationData m_syncData;
  std::thread m_loggingThread;
};

// "<prefix>YYYY-MM-DD-HH.log" for the current UTC hour.
std::string MakeDefaultLogFileName(const std::string& filenamePrefix);
// Opens the default log file for the prefix for appending; a file that cannot be opened gives a
// stream in a failed state.
std::shared_ptr<std::ostream> MakeDefaultLogFile(const std::string& filenamePrefix);

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav
