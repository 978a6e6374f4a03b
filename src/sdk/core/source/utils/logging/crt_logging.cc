/*
 * Routes the C runtime's log calls into the SDK. SetUpCrtLogsRedirection installs a logger whose
 * callbacks look up the current CRTLogSystemInterface at each call and, when the slot is empty,
 * fall back to the logger that was there before. The callbacks hold the lock as readers,
 * InitializeCRTLogging and ShutdownCRTLogging as writers, so the slot cannot change under a
 * running callback. DefaultCRTLogSystem expands the message and hands it to the log system that
 * GetLogSystem returns.
 */
#include <tav/core/utils/logging/crt_logging.h>
#include <tav/core/utils/logging/default_crt_log_system.h>

#include <tav/common/logging.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include <tav/core/utils/logging/tav_logging.h>
#include <tav/core/utils/memory/never_destroyed.h>
#include <tav/core/utils/memory/tav_allocator.h>
#include <tav/core/utils/threading/reader_writer_lock.h>

namespace Tav {
namespace Utils {
namespace Logging {

namespace {

// The runtime log system and its lock, in storage that is never destroyed, as the SDK's log system
// slots are (tav_logging.cc): runtime code that runs from the process's exit work after the statics
// built since the start-up are gone still logs through them. A regular shut-down empties the slot.
struct CrtLogging {
  std::shared_ptr<CRTLogSystemInterface> logSystem;
  Threading::ReaderWriterLock lock;
};

CrtLogging& CrtLoggingState() {
  static NeverDestroyed<CrtLogging> state;
  return *state;
}

std::shared_ptr<CRTLogSystemInterface>& CRTLogSystem() { return CrtLoggingState().logSystem; }

Threading::ReaderWriterLock& CRTLogSystemLock() { return CrtLoggingState().lock; }

tav_logger s_sdkCrtLogger;
// A copy of the logger that was current before the redirection. Its vtable stays null when there
// was none, which the callbacks check before they forward.
tav_logger s_previousCrtLogger;
std::atomic<bool> s_CRTLogsRedirectionIsSet{false};

// Expands a printf-style format; an empty string when it expands to nothing or cannot be expanded.
std::string Expand(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  va_list dryRun;
  // vsnprintf uses up the list it reads, so the measuring pass gets a copy and args stays whole
  // for the second pass. For "%d items" with 12 the first pass returns 8, and the buffer gets 9
  // bytes to hold the terminator.
  va_copy(dryRun, args);
  const int length = vsnprintf(nullptr, 0, format, dryRun);
  va_end(dryRun);
  if (length <= 0) return std::string();
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<size_t>(length));
}

// Returns 0 once a log system has been given the message, the previous logger's own result when it
// is forwarded, and -1 when there is neither.
int s_tav_logger_redirect_log(tav_logger* /*logger*/, tav_log_level logLevel, tav_log_subject_t subject,
                              const char* format, ...) {
  Threading::ReaderLockGuard guard(CRTLogSystemLock());
  int result = -1;
  va_list args;
  va_start(args, format);
  if (CRTLogSystem()) {
    CRTLogSystem()->Log(static_cast<LogLevel>(logLevel), tav_log_subject_name(subject), format, args);
    result = 0;
  } else if (s_CRTLogsRedirectionIsSet && s_previousCrtLogger.vtable != nullptr &&
             s_previousCrtLogger.vtable->log != nullptr) {
    // A variadic call cannot be forwarded as such: hand the previous logger the finished text.
    const std::string text = Expand(format, args);
    // The text is passed as the argument of "%s" because a percent sign in it would otherwise be
    // read as a conversion.
    result = s_previousCrtLogger.vtable->log(&s_previousCrtLogger, logLevel, subject, "%s", text.c_str());
  }
  va_end(args);
  return result;
}

tav_log_level s_tav_logger_redirect_get_log_level(tav_logger* /*logger*/, tav_log_subject_t subject) {
  Threading::ReaderLockGuard guard(CRTLogSystemLock());
  if (CRTLogSystem()) {
    return static_cast<tav_log_level>(CRTLogSystem()->GetLogLevel());
  }
  if (s_CRTLogsRedirectionIsSet && s_previousCrtLogger.vtable != nullptr &&
      s_previousCrtLogger.vtable->get_log_level != nullptr) {
    return s_previousCrtLogger.vtable->get_log_level(&s_previousCrtLogger, subject);
  }
  return TAV_LL_NONE;
}

void s_tav_logger_redirect_clean_up(tav_logger* /*logger*/) {
  Threading::ReaderLockGuard guard(CRTLogSystemLock());
  if (CRTLogSystem()) {
    CRTLogSystem()->CleanUp();
  } else if (s_CRTLogsRedirectionIsSet && s_previousCrtLogger.vtable != nullptr &&
             s_previousCrtLogger.vtable->clean_up != nullptr) {
    s_previousCrtLogger.vtable->clean_up(&s_previousCrtLogger);
  }
}

// The level goes to whichever logger receives the messages now. It is not stored here, so a level
// set on the previous logger does not carry over to a log system installed later.
int s_tav_logger_redirect_set_log_level(tav_logger* /*logger*/, tav_log_level logLevel) {
  Threading::ReaderLockGuard guard(CRTLogSystemLock());
  if (CRTLogSystem()) {
    CRTLogSystem()->SetLogLevel(static_cast<LogLevel>(logLevel));
    return 0;
  }
  if (s_CRTLogsRedirectionIsSet && s_previousCrtLogger.vtable != nullptr &&
      s_previousCrtLogger.vtable->set_log_level != nullptr) {
    return s_previousCrtLogger.vtable->set_log_level(&s_previousCrtLogger, logLevel);
  }
  return -1;
}

tav_logger_vtable s_tav_logger_redirect_vtable = {
    s_tav_logger_redirect_log,
    s_tav_logger_redirect_get_log_level,
    s_tav_logger_redirect_clean_up,
    s_tav_logger_redirect_set_log_level,
};

}  // namespace

void SetUpCrtLogsRedirection() {
  static std::once_flag s_once;
  // Done once only: a second run could find s_sdkCrtLogger current and save it as the previous
  // logger, and forwarding would then lead back into these callbacks.
  std::call_once(s_once, [] {
    s_sdkCrtLogger.vtable = &s_tav_logger_redirect_vtable;
    s_sdkCrtLogger.allocator = get_tav_allocator();
    s_sdkCrtLogger.p_impl = &s_sdkCrtLogger;
    tav_logger* current = tav_logger_get();
    if (current != nullptr) {
      s_previousCrtLogger = *current;
    }
    tav_logger_set(&s_sdkCrtLogger);
    // Set last, so that no callback forwards to s_previousCrtLogger before it is filled.
    s_CRTLogsRedirectionIsSet = true;
  });
}

void InitializeCRTLogging(const std::shared_ptr<CRTLogSystemInterface>& crtLogSystem) {
  Threading::WriterLockGuard guard(CRTLogSystemLock());
  SetUpCrtLogsRedirection();
  CRTLogSystem() = crtLogSystem;
}

// The redirection itself stays in place: later runtime messages go to the previous logger, if
// there was one.
void ShutdownCRTLogging() {
  Threading::WriterLockGuard guard(CRTLogSystemLock());
  CRTLogSystem().reset();
}

// ---- DefaultCRTLogSystem ---------------------------------------------------------------------

DefaultCRTLogSystem::DefaultCRTLogSystem(LogLevel logLevel)
    : m_logLevel(logLevel), m_stopLogging(false), m_logsProcessed(0) {}

// Turns new messages away, then waits for the calls counted in m_logsProcessed, for 200 ms at
// most, so that a stuck call cannot hold up destruction for ever.
DefaultCRTLogSystem::~DefaultCRTLogSystem() {
  m_stopLogging = true;
  std::unique_lock<std::mutex> lock(m_stopMutex);
  m_stopSignal.wait_for(lock, std::chrono::milliseconds(200), [this] { return m_logsProcessed.load() == 0; });
}

void DefaultCRTLogSystem::Log(LogLevel logLevel, const char* subjectName, const char* formatStr, va_list args) {
  if (m_stopLogging) {
    return;
  }
  // Counts the calls in progress, not a total: it is lowered again below.
  ++m_logsProcessed;
  Tav::OStringStream message;
  message << Expand(formatStr, args);
  LogSystemInterface* sdkLog = GetLogSystem();
  if (sdkLog != nullptr) {
    sdkLog->LogStream(logLevel, subjectName, message);
  }
  if (--m_logsProcessed == 0 && m_stopLogging) {
    // Taking the mutex keeps the signal from falling between the destructor's check of the count
    // and its sleep.
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stopSignal.notify_all();
  }
}

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav
