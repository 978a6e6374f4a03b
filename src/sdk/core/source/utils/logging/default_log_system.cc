/*
 * Writes log lines to a stream from a background thread, so that logging callers do not wait for
 * the file. ProcessFormattedStatement queues lines under the mutex, and LogThread takes the whole
 * queue at once and writes it with the mutex released. A system built from a filename prefix
 * changes to a new file when the UTC hour changes; one built from a stream keeps that stream.
 */
#include <tav/core/utils/logging/default_log_system.h>

#include <cstdio>
#include <ctime>

#include "../stream/cloexec_file_stream.h"

namespace Tav {
namespace Utils {
namespace Logging {

namespace {

// Lines queued before the thread is woken; fewer can wait until Flush or the destructor signals.
constexpr size_t kWakeThreshold = 100;

// A year counts as 400 days, more than the 366 it can have, so the last hour of a year and the
// first of the next get different keys.
int CurrentUtcHourKey() {
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  // Unique per hour: the date matters as well as the hour of the day.
  return ((utc.tm_year * 400 + utc.tm_yday) * 24) + utc.tm_hour;
}

void LogThread(DefaultLogSystem::LogSynchronizationData* syncData, std::shared_ptr<std::ostream> logFile,
               std::string filenamePrefix, bool rollLog) {
  int openHour = CurrentUtcHourKey();
  for (;;) {
    std::vector<std::string> batch;
    {
      std::unique_lock<std::mutex> lock(syncData->m_logQueueMutex);
      syncData->m_queueSignal.wait(
          lock, [syncData] { return syncData->m_stopLogging || !syncData->m_queuedLogMessages.empty(); });
      // Stopping alone does not end the thread: lines still queued are written first.
      if (syncData->m_stopLogging && syncData->m_queuedLogMessages.empty()) {
        return;
      }
      batch.swap(syncData->m_queuedLogMessages);
      syncData->m_queuedLogMessages.reserve(kWakeThreshold);
    }
    if (batch.empty()) {
      continue;
    }
    if (rollLog) {
      // The hour is that of writing: a line queued at 13:59 and written at 14:00 goes to the new
      // file.
      const int hour = CurrentUtcHourKey();
      if (hour != openHour) {
        logFile = MakeDefaultLogFile(filenamePrefix);
        openHour = hour;
      }
    }
    for (const std::string& statement : batch) {
      logFile->write(statement.data(), static_cast<std::streamsize>(statement.size()));
    }
    logFile->flush();
  }
}

}  // namespace

std::string MakeDefaultLogFileName(const std::string& filenamePrefix) {
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char stamp[32];
  // For the prefix "app_" at 09:30 UTC on 5 March 2024 the name is "app_2024-03-05-09.log".
  // Opening in append mode lets a restart within the hour continue that file.
  snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour);
  return filenamePrefix + stamp + ".log";
}

std::shared_ptr<std::ostream> MakeDefaultLogFile(const std::string& filenamePrefix) {
  return std::make_shared<Internal::CloseOnExecOFStream>(MakeDefaultLogFileName(filenamePrefix),
                                                         std::ios_base::out | std::ios_base::app);
}

DefaultLogSystem::DefaultLogSystem(LogLevel logLevel, const std::shared_ptr<std::ostream>& logFile)
    : FormattedLogSystem(logLevel) {
  m_syncData.m_queuedLogMessages.reserve(kWakeThreshold);
  m_loggingThread = std::thread(LogThread, &m_syncData, logFile, std::string(), false);
}

DefaultLogSystem::DefaultLogSystem(LogLevel logLevel, const std::string& filenamePrefix)
    : FormattedLogSystem(logLevel) {
  m_syncData.m_queuedLogMessages.reserve(kWakeThreshold);
  m_loggingThread = std::thread(LogThread, &m_syncData, MakeDefaultLogFile(filenamePrefix), filenamePrefix, true);
}

DefaultLogSystem::~DefaultLogSystem() {
  {
    std::lock_guard<std::mutex> lock(m_syncData.m_logQueueMutex);
    m_syncData.m_stopLogging = true;
    m_syncData.m_queueSignal.notify_one();
  }
  // The thread uses m_syncData through a pointer, so it must end before the members are destroyed.
  m_loggingThread.join();
}

// Only wakes the thread: the lines may not be written yet when this returns.
void DefaultLogSystem::Flush() {
  std::lock_guard<std::mutex> lock(m_syncData.m_logQueueMutex);
  m_syncData.m_queueSignal.notify_one();
}

void DefaultLogSystem::ProcessFormattedStatement(std::string&& statement) {
  std::lock_guard<std::mutex> lock(m_syncData.m_logQueueMutex);
  m_syncData.m_queuedLogMessages.push_back(std::move(statement));
  if (m_syncData.m_queuedLogMessages.size() >= kWakeThreshold) {
    m_syncData.m_queueSignal.notify_one();
  }
}

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav
