// The driver log.
//
// One Logger per process, owned by the driver object and reached through
// DriverLogger(). Settings come from the driver-wide section
// QUARRY_WIDE_SETTINGS of odbc.ini: LogLevel (ERROR, WARN, INFO, DEBUG,
// TRACE in any case; anything else is OFF) and LogPath (directory, required
// when a level is set). Files are named "quarry_tid<thread>_<counter>.log"
// and roll over to the next counter once they have reached 30 MiB. A new file
// is created readable by its owner only (the lines hold query texts); an
// existing regular file of that name is appended to when the effective user
// owns it and it has no other name, and anything else under the name (a
// symbolic link, a FIFO, another user's file, a hard link) is refused:
// logging then stays off. The same rules hold for the next file of a
// rollover. When the current file is removed or replaced, the next line says
// so on standard error and the logger opens the name again under the same
// rules.
//
// Line format:
//   2024-01-02T03:04:05.007Z: TRACE: tid(0x7f..): file.cc(42): Function: arg1 arg2 \n
//
// Every line is one line, and each of its values is bounded: at most
// kMaxValueBytes of its text, each byte written as at most four. Much of
// what is logged comes from outside: a service's error message, a
// result-file record, a peer's reply, the application's query text. Written
// as it came, a line end in it starts a line of its own that reads like the
// driver's (a forged time stamp and level), ESC and CR bytes work on the
// terminal of whoever reads the log, and one 10 MiB error reply makes one
// 10 MiB line. So each value of a line (each argument of log(), each line of
// the SDK log bridge, each notice on standard error) is written escaped and
// cut, here and nowhere else:
//  - scrubbed: every secret of the process's registry (a connection's secret
//    keys, the credentials and tokens of a sign-in: secret_registry.h) is
//    replaced with "****", before the cut, so that a secret across the cut
//    leaves no piece of itself in clear. The driver's own texts hold none;
//    a peer's (a refusal that quotes the signed request, the session token
//    among its headers) may.
//  - escaped: a line feed as \n, a carriage return as \r, a backslash as \\,
//    and every other byte below 0x20 (the tab aside) and DEL as \xHH (two
//    lower-case hex digits); so are the bytes of the C1 controls U+0080 to
//    U+009F (NEL among them) and of the line and paragraph separators U+2028
//    and U+2029, which some readers take as line ends: "\xc2\x85"; and so is
//    each byte that is not part of a well-formed UTF-8 character (a stray
//    byte, an overlong form, a surrogate, a value above U+10FFFF, a sequence
//    cut short), one by one: a lone 0x85 or 0x9b is NEL or CSI to a reader
//    that takes the log as Latin-1 or to an 8-bit terminal. The backslash is
//    escaped so that the escapes stay unambiguous: "\n" in the log is always
//    a line end of the value, never the two characters a peer sent.
//    Everything else (tabs, well-formed UTF-8) is written as it is.
//  - cut: a value longer than kMaxValueBytes keeps its first kMaxValueBytes
//    bytes (fewer, so that no well-formed UTF-8 character is split), escaped
//    after the cut, followed by "[... <n> more bytes]". The length is that of the longest diagnostic
//    message SQLGetDiagRec hands out, so the line of a failure
//    (DiagnosticManager::RecordFailure) carries as much of its text as the
//    application can read.
// A value without such bytes is appended to the line as it is, in one copy.
//
// Log sites use the macros below. They evaluate nothing when the line's level
// is disabled, and a failure inside the logger never reaches the caller: it
// is written to standard error as "Exception from logger: <text>" (or
// "Unknown exception from logger") and the caller carries on.
//
// Thread safety: every member may be called from any thread. The level is an
// atomic read without a lock, and a line's text is made without one (the SDK
// log bridge's too, its values scrubbed of secrets there); the file, the
// line's time stamp and its write run under the logger's mutex, the innermost
// lock of the driver but for the secret registry's leaf, which a notice on
// standard error takes under it.
#ifndef QUARRY_DRIVER_LOGGER_H
#define QUARRY_DRIVER_LOGGER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "sql_exception.h"

enum class LogLevel : int32_t { OFF = 0, ERROR = 1, WARN = 2, INFO = 3, DEBUG = 4, TRACE = 5 };

class Logger {
public:
    // Reads one driver-wide setting by key; "" when missing.
    using SettingReader = std::function<std::string(const std::string&)>;

    // Reads the driver-wide settings through the driver manager's installer
    // interface. Throws std::runtime_error "Log enabled but parameter LogPath
    // is missing" when a level is set without a path.
    Logger();
    explicit Logger(SettingReader reader);
    // As above, but a level without a path is reported on standard error
    // ("Exception from logger: ...") and the logger stays off instead of
    // throwing. The driver object builds its log this way.
    Logger(SettingReader reader, std::nothrow_t);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes one line when `level` is enabled. May throw (file-system error
    // when the current file has vanished, allocation failure); the log
    // macros catch it. The line is made before the mutex is taken; under it
    // the line only gets its time stamp and is written, so a thread that
    // waits for the mutex (the forking thread in LockForFork among them)
    // waits for other threads' writes, not for their escaping of values.
    template <typename... Args>
    void log(LogLevel level, const char* file, int line, const char* function, const Args&... args) {
        if (!IsLevelEnabled(level) || QuietForExit()) return;
        std::string text = LinePrefix(level, file, line, function);
        ((AppendValue(text, args), text += ' '), ...);
        text += '\n';
        std::lock_guard<std::mutex> lock(mutex_);
        // Looked at again under the mutex: an exit that began while this thread made its line or
        // waited for the mutex has its first line written, and this line would come after it.
        if (QuietForExit()) return;
        CheckForSizeAndIncrementPrefix();
        WriteStampedLocked(text);
    }

    // From the process's exit on, the log takes the exiting thread's lines
    // only (the exit's own). Both writers look before making a line and
    // again once they hold the mutex, so that no other thread's line comes
    // after the exit's first one. The calls that other threads go on making then
    // answer SQL_INVALID_HANDLE or leave with the exit's message, and the
    // runtime's threads stop; their lines, each written under the log's
    // mutex, held up the exit's own by seconds on a loaded machine
    // (docs/internals/driver.md, "Process exit").
    static bool QuietForExit();

    // Held across a fork (the driver's fork handlers), so that the child gets
    // the mutex free whatever another thread was writing. TryLockForFork
    // takes it only when it is free: the fork tests take it so under another
    // mutex, as the driver nests them, and give up rather than wait for ever
    // when the handlers hold it out of order.
    void LockForFork() { mutex_.lock(); }
    bool TryLockForFork() { return mutex_.try_lock(); }
    void UnlockAfterFork() { mutex_.unlock(); }

    // Appends `value` to `line` as a log line carries it: every registered
    // secret starred (secret_registry.h), then escaped and cut (see the top
    // of this file).
    static void AppendText(std::string& line, std::string_view value);
    // The same for one argument of log(): text is appended from where it
    // lies, anything else through to_string.
    template <typename T>
    static void AppendValue(std::string& line, const T& value) {
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
            AppendText(line, value);
        } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
            AppendText(line, value ? std::string_view(value) : std::string_view());
        } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
            AppendText(line, std::string_view(value));
        } else {
            AppendText(line, to_string(value));
        }
    }

    // Text of one log argument.
    static std::string to_string(const std::string& s) { return s; }
    static std::string to_string(std::string_view s) { return std::string(s); }
    static std::string to_string(const char* s) { return s ? std::string(s) : std::string(); }
    static std::string to_string(char* s) { return to_string(static_cast<const char*>(s)); }
    static std::string to_string(const unsigned char* s) { return to_string(reinterpret_cast<const char*>(s)); }
    static std::string to_string(unsigned char* s) { return to_string(static_cast<const unsigned char*>(s)); }
    static std::string to_string(bool b) { return b ? "1" : "0"; }
    static std::string to_string(char c) { return std::string(1, c); }
    static std::string to_string(const void* p);
    static std::string to_string(double d);
    template <typename T>
    static std::string to_string(const T& v) {
        if constexpr (std::is_enum_v<T>) {
            return std::to_string(static_cast<long long>(v));
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            return std::to_string(static_cast<long long>(v));
        } else if constexpr (std::is_integral_v<T>) {
            return std::to_string(static_cast<unsigned long long>(v));
        } else if constexpr (std::is_floating_point_v<T>) {
            return to_string(static_cast<double>(v));
        } else if constexpr (std::is_pointer_v<T>) {
            return to_string(static_cast<const void*>(v));
        } else if constexpr (std::is_array_v<T>) {
            return to_string(static_cast<const std::remove_extent_t<T>*>(v));
        } else {
            std::ostringstream out;
            out.imbue(std::locale::classic());
            out << v;
            return out.str();
        }
    }

    bool IsLevelEnabled(LogLevel level) const {
        return static_cast<int32_t>(level_.load()) >= static_cast<int32_t>(level);
    }
    bool IsLoggingEnabled() const { return level_.load() != LogLevel::OFF; }
    LogLevel GetLogLevel() const { return level_.load(); }
    void SetLogLevel(LogLevel level) { level_.store(level); }
    static const char* LogLevelToString(LogLevel level);

    // Writes one line of the SDK log bridge: `text` (the SDK's prefix and
    // message, with or without its final line feed) scrubbed, escaped and cut
    // as one value, then a line feed; no prefix of the driver's, no flush. A
    // text without secrets or bytes to escape is written as it is. May throw
    // like log().
    void LogTavSdkInfo(std::string&& text);

    // Reads LogLevel and LogPath again and switches files accordingly.
    void RefreshSettings();

    static std::string GetThreadIdAsString();
    // Current file name without directory: quarry_tid<thread>_<counter>.log
    std::string GetFileName() const;
    // Current file path ("" when no file is open). For tests and tools.
    std::string GetFilePath() const;
    std::string FormatTimestampISO8601() const;

    // Writes the logger-failure line to standard error, its text escaped and
    // cut as a value of the log; `e` null for a failure that is not a
    // standard exception.
    static void ReportFailure(const std::exception* e) noexcept;
    static void ReportFailure(const char* text) noexcept;

    // Size at which a file is closed and the next one started.
    static constexpr std::uintmax_t kMaxFileSize = 31457280;
    // Longest value a line carries: 32,766 bytes, the longest diagnostic
    // message SQLGetDiagRec reports into a narrow buffer (a SQLSMALLINT length
    // less the terminator; diagnostic_manager.cc holds the two together).
    static constexpr size_t kMaxValueBytes = 32766;

private:
    // AppendText of a value already scrubbed of secrets.
    static void AppendScrubbedText(std::string& line, std::string_view value);
    void Init(SettingReader reader);
    void CreateLogFileStream(const std::string& path);
    void CheckForSizeAndIncrementPrefix();
    void WriteLocked(const std::string& text);
    // Puts the time stamp in the place LinePrefix left for it at the front of
    // `text`, then writes the line: stamped under the mutex, the lines' time
    // stamps follow their order in the file.
    void WriteStampedLocked(std::string& text);
    void CloseLocked();
    // The line's start without its time stamp, which WriteStampedLocked puts
    // in the place kept for it.
    std::string LinePrefix(LogLevel level, const char* file, int line, const char* function) const;
    static std::string DeriveDirectory(const std::string& logPath);

    mutable std::mutex mutex_;
    std::atomic<LogLevel> level_{LogLevel::OFF};
    std::uint64_t counter_ = 0;
    std::string threadId_;
    std::string filePath_;
    std::string directory_;
    int fd_ = -1;  // the current file, opened for appending, close-on-exec
    SettingReader reader_;
};

// Level name to level ("trace" -> TRACE; anything unrecognised -> OFF).
LogLevel ParseStringToLogLevel(const std::string& text);

// The process-wide driver log (member of the driver object).
Logger& DriverLogger();

// The guarded logging statement with an explicit location: nothing is done
// when logging is off; a failure of the log goes to standard error.
template <typename... Args>
void LogGuarded(LogLevel level, const char* file, int line, const char* function, const Args&... args) {
    Logger& logger = DriverLogger();
    if (!logger.IsLoggingEnabled()) return;
    try {
        logger.log(level, file, line, function, args...);
    } catch (const std::exception& e) {
        Logger::ReportFailure(&e);
    } catch (...) {
        Logger::ReportFailure(static_cast<const char*>(nullptr));
    }
}

#define QUARRY_LOG_AT(lvl, ...)                                                                   \
    do {                                                                                          \
        ::Logger& quarry_logger_ = ::DriverLogger();                                              \
        if (quarry_logger_.IsLevelEnabled(lvl)) {                                                 \
            try {                                                                                 \
                quarry_logger_.log(lvl, __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__); \
            } catch (const std::exception& quarry_log_error_) {                                   \
                ::Logger::ReportFailure(&quarry_log_error_);                                      \
            } catch (...) {                                                                       \
                ::Logger::ReportFailure(static_cast<const char*>(nullptr));                       \
            }                                                                                     \
        }                                                                                         \
    } while (0)

#define LOG_ERROR(...) QUARRY_LOG_AT(::LogLevel::ERROR, __VA_ARGS__)
#define LOG_WARN(...) QUARRY_LOG_AT(::LogLevel::WARN, __VA_ARGS__)
#define LOG_INFO(...) QUARRY_LOG_AT(::LogLevel::INFO, __VA_ARGS__)
#define LOG_DEBUG(...) QUARRY_LOG_AT(::LogLevel::DEBUG, __VA_ARGS__)
#define LOG_TRACE(...) QUARRY_LOG_AT(::LogLevel::TRACE, __VA_ARGS__)

// Logs "Exception thrown, message: <msg> code: <state>" at TRACE, then throws
// SqlException(msg, state, rc).
#define THROW_SQL_EXCEPTION(msg, state, rc)                                           \
    do {                                                                              \
        const std::string quarry_msg_(msg);                                           \
        const std::string quarry_state_(state);                                       \
        LOG_TRACE("Exception thrown, message:", quarry_msg_, "code:", quarry_state_); \
        throw ::SqlException(quarry_msg_, quarry_state_, static_cast<SQLRETURN>(rc)); \
    } while (0)

#endif
