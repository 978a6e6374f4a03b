#include "logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <tav/core/platform/time.h>
#include <tav/core/utils/process_exit.h>

#include "driver_attributes.h"
#include "secret_registry.h"
#include "text_utils.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>

LogLevel ParseStringToLogLevel(const std::string& text) {
    // ASCII upper case whatever locale the application set ("i" stays "I"
    // in a Turkish one).
    const std::string upper = AsciiUpper(text);
    if (upper == "ERROR") return LogLevel::ERROR;
    if (upper == "WARN") return LogLevel::WARN;
    if (upper == "INFO") return LogLevel::INFO;
    if (upper == "DEBUG") return LogLevel::DEBUG;
    if (upper == "TRACE") return LogLevel::TRACE;
    return LogLevel::OFF;
}

Logger::Logger() {
    Init(SettingReader(GetDriverAttributeFromReg));
}

Logger::Logger(SettingReader reader) {
    Init(std::move(reader));
}

Logger::Logger(SettingReader reader, std::nothrow_t) {
    try {
        Init(std::move(reader));
    } catch (const std::exception& e) {
        ReportFailure(&e);
    }
}

void Logger::Init(SettingReader reader) {
    reader_ = reader ? std::move(reader) : SettingReader(GetDriverAttributeFromReg);
    const std::string logPath = reader_("LogPath");
    const std::string logLevel = reader_("LogLevel");
    threadId_ = GetThreadIdAsString();
    level_.store(ParseStringToLogLevel(logLevel));
    if (level_.load() == LogLevel::OFF) return;
    if (logPath.empty()) {
        level_.store(LogLevel::OFF);
        throw std::runtime_error("Log enabled but parameter LogPath is missing");
    }
    directory_ = DeriveDirectory(logPath);
    filePath_ = directory_ + GetFileName();
    CreateLogFileStream(filePath_);
}

Logger::~Logger() {
    CloseLocked();
}

// The value is used as the installer interface returns it (its length holds no
// terminating NUL, so nothing is cut off); "/" is appended when missing.
std::string Logger::DeriveDirectory(const std::string& logPath) {
    std::string dir = logPath;
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

const char* Logger::LogLevelToString(LogLevel level) {
    switch (level) {
        case LogLevel::ERROR: return "ERROR";
        case LogLevel::WARN: return "WARN";
        case LogLevel::INFO: return "INFO";
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::TRACE: return "TRACE";
        default: return "OFF";
    }
}

namespace {

// The bytes from text[i] on that a log line writes as one: one byte, or the
// whole of a well-formed UTF-8 character; escaped or as they are.
struct Unit {
    size_t size;
    bool escaped;
};

// Escaped are a control character (the tab aside), DEL, a backslash, the
// two bytes of a C1 control, the three of U+2028 or U+2029, and each byte
// that is not part of a well-formed UTF-8 character.
inline Unit UnitAt(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c >= 0x20 && c < 0x7f) return {1, c == '\\'};
    if (c < 0x80) return {1, c != '\t'};
    const size_t size = Utf8CharacterAt(text, i);
    if (size == 0) return {1, true};
    return {size, (c == 0xc2 && byte(i + 1) <= 0x9f) ||
                      (c == 0xe2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xa8 || byte(i + 2) == 0xa9))};
}

void AppendEscape(std::string& line, unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    switch (c) {
        case '\n': line += "\\n"; return;
        case '\r': line += "\\r"; return;
        case '\\': line += "\\\\"; return;
        default:
            line += "\\x";
            line += kHex[c >> 4];
            line += kHex[c & 0xf];
    }
}

// Whether `text` is written as it is: no byte to escape, not too long.
bool WrittenAsItIs(std::string_view text) {
    if (text.size() > Logger::kMaxValueBytes) return false;
    for (size_t i = 0; i < text.size();) {
        const Unit unit = UnitAt(text, i);
        if (unit.escaped) return false;
        i += unit.size;
    }
    return true;
}

}  // namespace

void Logger::AppendText(std::string& line, std::string_view value) {
    // Scrubbed before the cut, so that a secret across the cut leaves no piece of itself in clear.
    std::string scrubbed;
    if (SecretRegistry::Scrub(value, scrubbed)) value = scrubbed;
    AppendScrubbedText(line, value);
}

void Logger::AppendScrubbedText(std::string& line, std::string_view value) {
    const size_t whole = value.size();
    // Cut before the escaping: no escape is ever cut in half.
    if (whole > kMaxValueBytes) value = value.substr(0, CutAtCharacter(value, kMaxValueBytes));
    size_t written = 0;
    for (size_t i = 0; i < value.size();) {
        const Unit unit = UnitAt(value, i);
        if (!unit.escaped) {
            i += unit.size;
            continue;
        }
        line.append(value.data() + written, i - written);
        for (const size_t end = i + unit.size; i < end; ++i) AppendEscape(line, static_cast<unsigned char>(value[i]));
        written = i;
    }
    line.append(value.data() + written, value.size() - written);
    if (whole > value.size()) {
        line += "[... ";
        line += std::to_string(whole - value.size());
        line += " more bytes]";
    }
}

std::string Logger::to_string(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

std::string Logger::to_string(double d) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << d;
    return out.str();
}

std::string Logger::GetThreadIdAsString() {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%lx", static_cast<unsigned long>(pthread_self()));
    return buf;
}

std::string Logger::GetFileName() const {
    static const char* const kPrefix = "quarry_tid";
    return std::string(kPrefix) + threadId_ + "_" + std::to_string(counter_) + ".log";
}

std::string Logger::GetFilePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filePath_;
}

std::string Logger::FormatTimestampISO8601() const {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Not gmtime_r, whose time-zone lock a thread of the parent may hold at a fork (an OpenSSL
    // certificate check, the SDK's log): a forked child's first line would wait for ever.
    struct tm utc;
    Tav::Time::GMTimeWithoutLock(&utc, tv.tv_sec);
    char out[96];
    std::snprintf(out, sizeof(out), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>((tv.tv_usec / 1000) % 1000));
    return out;
}

namespace {
// The place LinePrefix keeps for the time stamp: as long as one ("2024-01-02T03:04:05.007Z"), so that
// the stamp takes it in place.
constexpr std::string_view kStampPlace = "0000-00-00T00:00:00.000Z";
}  // namespace

std::string Logger::LinePrefix(LogLevel level, const char* file, int line, const char* function) const {
    std::string base = file ? file : "";
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) {
        base = base.substr(slash + 1);
    } else {
        size_t back = base.rfind('\\');
        if (back != std::string::npos) base = base.substr(back + 1);
    }
    std::string text(kStampPlace);
    text += ": ";
    text += LogLevelToString(level);
    text += ": tid(";
    text += GetThreadIdAsString();
    text += "): ";
    text += base;
    text += "(";
    text += std::to_string(line);
    text += "): ";
    text += function ? function : "";
    text += ": ";
    return text;
}

void Logger::WriteStampedLocked(std::string& text) {
    text.replace(0, kStampPlace.size(), FormatTimestampISO8601());
    WriteLocked(text);
}

void Logger::CloseLocked() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

namespace {
// Opens the log file at `path` for appending, creating it readable and writable by its owner only:
// the lines hold query texts. Only a file of the driver's own is written to: a regular file of the
// effective user with a single name. Whatever else stands under that name is refused: a symbolic link
// (an attacker's pointer at another file), anything that is not a regular file (a FIFO or a device),
// a file someone else owns (made in advance in a shared folder, or put in place of the driver's) and a
// second name of a file (a hard link to another of the user's files). The checks are made on the
// opened descriptor, so nothing can be swapped in between. The open does not wait for a FIFO's
// reader. Returns the descriptor, or -1.
int OpenLogFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 || flags == -1 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

void Logger::CreateLogFileStream(const std::string& path) {
    CloseLocked();
    if (level_.load() == LogLevel::OFF) return;
    if (!path.empty()) fd_ = OpenLogFile(path);
    if (fd_ < 0) {
        // No file: logging stays off until a refresh of the settings opens one.
        level_.store(LogLevel::OFF);
        filePath_.clear();
    }
}

void Logger::WriteLocked(const std::string& text) {
    // A failed or short write loses the rest of the line; it never fails the caller.
    size_t done = 0;
    while (fd_ >= 0 && done < text.size()) {
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

void Logger::CheckForSizeAndIncrementPrefix() {
    if (fd_ < 0 || filePath_.empty()) return;
    // The name must still lead to the open file itself (a link put in its place is looked at, not
    // followed), so the size read is that of the file written to.
    struct stat st;
    struct stat current;
    const bool named = ::lstat(filePath_.c_str(), &st) == 0;
    const int error = errno;
    if (!named || ::fstat(fd_, &current) != 0 || st.st_dev != current.st_dev || st.st_ino != current.st_ino) {
        // The current file vanished (removed, moved away or replaced): say so once
        // and carry on in a new file under the same name, if one can be made there.
        if (named) {
            ReportFailure(("log file replaced: \"" + filePath_ + "\"").c_str());
        } else {
            ReportFailure(std::filesystem::filesystem_error("log file unavailable", filePath_,
                                                            std::error_code(error, std::generic_category()))
                              .what());
        }
        CreateLogFileStream(filePath_);
        return;
    }
    if (static_cast<std::uintmax_t>(st.st_size) < kMaxFileSize) return;
    CloseLocked();
    ++counter_;
    filePath_ = directory_ + GetFileName();
    CreateLogFileStream(filePath_);
}

bool Logger::QuietForExit() {
    return Tav::Utils::ProcessExit::HasBegun() && !Tav::Utils::ProcessExit::OnExitingThread();
}

void Logger::LogTavSdkInfo(std::string&& text) {
    if (QuietForExit()) return;
    std::string_view body(text);
    const bool ended = !body.empty() && body.back() == '\n';
    if (ended) body.remove_suffix(1);
    std::string scrubbed;
    const bool secret = SecretRegistry::Scrub(body, scrubbed);
    if (secret) body = scrubbed;
    std::string escaped;
    if (secret || !ended || !WrittenAsItIs(body)) {
        escaped.reserve(body.size() + 16);
        AppendScrubbedText(escaped, body);
        escaped += '\n';
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (QuietForExit()) return;  // the exit may have begun while this thread waited (Logger::log)
    CheckForSizeAndIncrementPrefix();
    WriteLocked(escaped.empty() ? text : escaped);
}

void Logger::RefreshSettings() {
    const std::string logLevel = reader_("LogLevel");
    const std::string logPath = reader_("LogPath");
    std::lock_guard<std::mutex> lock(mutex_);
    if (!logLevel.empty()) level_.store(ParseStringToLogLevel(logLevel));
    if (logPath.empty()) return;
    directory_ = DeriveDirectory(logPath);
    filePath_ = directory_ + GetFileName();
    CreateLogFileStream(filePath_);
}

void Logger::ReportFailure(const std::exception* e) noexcept {
    ReportFailure(e ? e->what() : nullptr);
}

void Logger::ReportFailure(const char* text) noexcept {
    try {
        if (text) {
            std::string line = "Exception from logger: ";
            AppendText(line, text);
            std::cerr << line << std::endl;
        } else {
            std::cerr << "Unknown exception from logger" << std::endl;
        }
    } catch (...) {
    }
}
