#include <tav/core/utils/logging/formatted_log_system.h>

#include <tav/core/platform/time.h>

#include <pthread.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace Tav {
namespace Utils {
namespace Logging {

namespace {

const char* LevelField(LogLevel logLevel) {
  switch (logLevel) {
    case LogLevel::Fatal: return "[FATAL] ";
    case LogLevel::Error: return "[ERROR] ";
    case LogLevel::Warn: return "[WARN] ";
    case LogLevel::Info: return "[INFO] ";
    case LogLevel::Debug: return "[DEBUG] ";
    case LogLevel::Trace: return "[TRACE] ";
    default: return "[UNKOWN] ";
  }
}

}  // namespace

FormattedLogSystem::FormattedLogSystem(LogLevel logLevel) : m_logLevel(logLevel) {}

std::string FormattedLogSystem::CreateLogPrefixLine(LogLevel logLevel, const char* tag) {
  std::string line = LevelField(logLevel);

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Not gmtime_r: its time-zone lock may have been held by another thread at a fork, and a forked
  // child's line would wait for ever (platform/time.h).
  struct tm utc;
  Time::GMTimeWithoutLock(&utc, now.tv_sec);
  char when[64];
  // Digits only: no locale-dependent field is printed.
  snprintf(when, sizeof(when), "%04d-%02d-%02d %02d:%02d:%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
           utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
  line += when;
  line += ' ';
  line += tag ? tag : "";
  char thread[40];
  snprintf(thread, sizeof(thread), " [0x%llx] ", static_cast<unsigned long long>(pthread_self()));
  line += thread;
  return line;
}

void FormattedLogSystem::Log(LogLevel logLevel, const char* tag, const char* formatStr, ...) {
  std::string statement = CreateLogPrefixLine(logLevel, tag);

  va_list args;
  va_start(args, formatStr);
  va_list dryRun;
  va_copy(dryRun, args);
  const int length = formatStr ? vsnprintf(nullptr, 0, formatStr, dryRun) : -1;
  va_end(dryRun);
  if (length >= 0) {
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    vsnprintf(buffer.data(), buffer.size(), formatStr, args);
    statement.append(buffer.data(), static_cast<size_t>(length));
  } else {
    // The formatter refused the format: keep the line, mark the message as unformattable.
    statement += "(unformattable log message)";
  }
  va_end(args);
  statement += '\n';
  ProcessFormattedStatement(std::move(statement));
}

void FormattedLogSystem::LogStream(LogLevel logLevel, const char* tag, const Tav::OStringStream& messageStream) {
  std::string statement = CreateLogPrefixLine(logLevel, tag);
  statement += messageStream.str();
  statement += '\n';
  ProcessFormattedStatement(std::move(statement));
}

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav
