#include "logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tav/core/utils/process_exit.h>
#include "support/blocked_thread.h"
#include "support/bounded_wait.h"

namespace {

// A temporary log directory and the settings a logger reads.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/quarry-logger-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    Logger::SettingReader Settings(const std::string& level, const std::string& path) {
        std::map<std::string, std::string> values{{"LogLevel", level}, {"LogPath", path}};
        return [values](const std::string& key) {
            auto it = values.find(key);
            return it == values.end() ? std::string() : it->second;
        };
    }

    static std::string Slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

    static mode_t Mode(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
    }
    // The log file of counter `n` in `dir`.
    static std::string FileIn(const std::string& dir, int n) {
        return dir + "/quarry_tid" + Logger::GetThreadIdAsString() + "_" + std::to_string(n) + ".log";
    }

    std::string dir_;
};

TEST_F(LoggerTest, LevelNames) {
    const std::pair<const char*, LogLevel> cases[] = {
        {"trace", LogLevel::TRACE}, {"Trace", LogLevel::TRACE}, {"TRACE", LogLevel::TRACE}, {" TRACE", LogLevel::OFF},
        {"TRACE ", LogLevel::OFF},  {"OFF", LogLevel::OFF},     {"verbose", LogLevel::OFF}, {"", LogLevel::OFF},
        {"error", LogLevel::ERROR}, {"Warn", LogLevel::WARN},   {"info", LogLevel::INFO},   {"dEbUg", LogLevel::DEBUG},
    };
    for (const auto& [text, level] : cases) EXPECT_EQ(ParseStringToLogLevel(text), level) << "'" << text << "'";
    EXPECT_STREQ(Logger::LogLevelToString(static_cast<LogLevel>(9)), "OFF");
}

TEST_F(LoggerTest, LevelNamesIndependentOfTheApplicationLocale) {
    // In a Turkish single-byte locale the C library's upper case of 'i' is
    // 0xDD (dotted capital I), which must not hide "info".
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    std::string dir = testing::TempDir() + "quarry-locale-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    const std::string command = "localedef -i tr_TR -f ISO-8859-9 " + dir + "/tr_TR.ISO-8859-9 >/dev/null 2>&1";
    if (std::system(command.c_str()) != -1) setenv("LOCPATH", dir.c_str(), 1);
    const bool turkish = std::setlocale(LC_ALL, "tr_TR.ISO-8859-9") != nullptr && std::toupper('i') != 'I';
    const LogLevel info = ParseStringToLogLevel("info");
    const LogLevel mixed = ParseStringToLogLevel("Info");
    std::setlocale(LC_ALL, previous.c_str());
    unsetenv("LOCPATH");
    if (!turkish) GTEST_SKIP() << "no Turkish locale available";
    EXPECT_EQ(LogLevel::INFO, info);
    EXPECT_EQ(LogLevel::INFO, mixed);
}

TEST_F(LoggerTest, ConstructionChoosesFileOrStaysOff) {
    EXPECT_THROW(
        {
            try {
                Logger logger(Settings("DEBUG", ""));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Log enabled but parameter LogPath is missing");
                throw;
            }
        },
        std::runtime_error);

    Logger off(Settings("OFF", dir_));
    EXPECT_FALSE(off.IsLoggingEnabled());
    EXPECT_EQ(off.GetFilePath(), "");

    Logger missingDir(Settings("TRACE", dir_ + "/does-not-exist"));
    EXPECT_FALSE(missingDir.IsLoggingEnabled());

    // The path is used as given: no character is cut off, "/" is added.
    Logger noSlash(Settings("INFO", dir_));
    EXPECT_TRUE(noSlash.IsLoggingEnabled());
    EXPECT_EQ(noSlash.GetFilePath(), dir_ + "/quarry_tid" + Logger::GetThreadIdAsString() + "_0.log");
    Logger slash(Settings("INFO", dir_ + "/"));
    EXPECT_EQ(slash.GetFilePath(), noSlash.GetFilePath());
}

TEST_F(LoggerTest, LineFormatAndArguments) {
    Logger logger(Settings("TRACE", dir_));
    void* null = nullptr;
    const std::string text = "str";
    logger.log(LogLevel::DEBUG, "/src/driver/some_file.cc", 123, "Function", "literal", null, true, 42, -7L, text,
               std::string_view("view"), static_cast<unsigned short>(65535));
    logger.log(LogLevel::TRACE, "win\\path\\other.cc", 7, "Bare");
    logger.log(LogLevel::INFO, "plain.cc", 8, "Third", "x");
    std::istringstream lines(Slurp(logger.GetFilePath()));
    std::string first, second, third;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    const std::string tid = Logger::GetThreadIdAsString();
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z: )");
    EXPECT_TRUE(std::regex_search(first, stamp)) << first;
    EXPECT_EQ(first.substr(26),
              "DEBUG: tid(" + tid + "): some_file.cc(123): Function: literal 0x0 1 42 -7 str view 65535 ");
    EXPECT_EQ(second.substr(26), "TRACE: tid(" + tid + "): other.cc(7): Bare: ");
    EXPECT_EQ(third.substr(26), "INFO: tid(" + tid + "): plain.cc(8): Third: x ");
}

TEST_F(LoggerTest, LevelFilterAndSdkText) {
    Logger logger(Settings("ERROR", dir_));
    logger.log(LogLevel::WARN, "a.cc", 1, "F", "hidden");
    logger.log(LogLevel::ERROR, "a.cc", 2, "F", "shown");
    logger.LogTavSdkInfo("[INFO] raw sdk text\n");
    const std::string content = Slurp(logger.GetFilePath());
    EXPECT_EQ(content.find("hidden"), std::string::npos);
    EXPECT_NE(content.find("ERROR: "), std::string::npos);
    EXPECT_NE(content.find("\n[INFO] raw sdk text\n"), std::string::npos);
}

// Once the process's exit has begun, the log takes the exiting thread's lines only: another thread's
// (a call the application goes on making, a runtime thread that stops) are dropped, both forms.
TEST_F(LoggerTest, FromTheExitOnOnlyTheExitingThreadWrites) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Logger logger(Settings("TRACE", dir_));
            const auto write = [&logger](const char* who) {
                logger.log(LogLevel::ERROR, "a.cc", 1, "F", who);
                logger.LogTavSdkInfo(std::string("[ERROR] sdk ") + who + "\n");
            };
            std::thread([&] { write("before"); }).join();
            Tav::Utils::ProcessExit::Begin();
            std::thread([&] { write("other"); }).join();
            write("exiting");
            const std::string content = Slurp(logger.GetFilePath());
            std::fprintf(stderr, "before %d, other %d, exiting %d\n",
                         static_cast<int>(content.find("before") != std::string::npos) +
                             static_cast<int>(content.find("sdk before") != std::string::npos),
                         static_cast<int>(content.find("other") != std::string::npos) +
                             static_cast<int>(content.find("sdk other") != std::string::npos),
                         static_cast<int>(content.find("exiting") != std::string::npos) +
                             static_cast<int>(content.find("sdk exiting") != std::string::npos));
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::HasSubstr("before 2, other 0, exiting 2"));
}

// A line whose writer waits for the log's mutex as the exit begins is dropped too: the exit's own first
// line is the first of the exit in the file, with no other thread's after it.
TEST_F(LoggerTest, ALineThatWaitedForTheMutexAsTheExitBeganIsDropped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Logger logger(Settings("TRACE", dir_));
            logger.LockForFork();  // the writers below pass the first look and wait for the mutex
            std::atomic<long> plainTid{0};
            std::atomic<long> sdkTid{0};
            std::thread plain([&] {
                plainTid = quarry_test::ThisThreadId();
                logger.log(LogLevel::ERROR, "a.cc", 1, "F", "waited");
            });
            std::thread sdk([&] {
                sdkTid = quarry_test::ThisThreadId();
                logger.LogTavSdkInfo("[ERROR] sdk waited\n");
            });
            const bool blocked = quarry_test::PollUntil(
                [&] {
                    return plainTid != 0 && sdkTid != 0 && quarry_test::BlockedIn(plainTid, SYS_futex) &&
                           quarry_test::BlockedIn(sdkTid, SYS_futex);
                },
                "both writers to wait for the log's mutex");
            Tav::Utils::ProcessExit::Begin();
            logger.UnlockAfterFork();
            plain.join();
            sdk.join();
            logger.log(LogLevel::ERROR, "a.cc", 2, "F", "exiting");
            const std::string content = Slurp(logger.GetFilePath());
            std::fprintf(stderr, "blocked %d, waited %d, exiting %d\n", static_cast<int>(blocked),
                         static_cast<int>(content.find("waited") != std::string::npos),
                         static_cast<int>(content.find("exiting") != std::string::npos));
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::HasSubstr("blocked 1, waited 0, exiting 1"));
}

// The lines of one file, without their line feeds.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Text from outside (a service's message, a result record, a peer's reply) never starts a line of
// its own, nor reaches the reader's terminal as control bytes: every value is written escaped, at
// every level, whatever type carries it, one line per call.
TEST_F(LoggerTest, EveryValueIsWrittenEscapedOnOneLine) {
    struct Case {
        std::string value;
        std::string written;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"two\nlines", "two\\nlines"},
        {"crlf\r\nend", "crlf\\r\\nend"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"del\x7f", "del\\x7f"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0b\\x0c\\x1f"},
        {"tab\tkept", "tab\tkept"},
        // The backslash is escaped too, so "\n" in the log is always an escaped line end.
        {"back\\slash\\n", "back\\\\slash\\\\n"},
        // C1 controls (NEL, CSI) and the line and paragraph separators, byte by byte.
        {"nel\xc2\x85"
         "csi\xc2\x9b"
         "ls\xe2\x80\xa8"
         "ps\xe2\x80\xa9",
         "nel\\xc2\\x85csi\\xc2\\x9bls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9"},
        // Other well-formed UTF-8 as it is, up to the last character and four-byte ones.
        {"caf\xc3\xa9 \xe2\x82\xac \xc2\xa0 \xef\xbf\xbd \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "caf\xc3\xa9 \xe2\x82\xac \xc2\xa0 \xef\xbf\xbd \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        // A byte outside a well-formed sequence is escaped on its own, wherever it stands: NEL and
        // CSI of Latin-1 or an 8-bit terminal alone, bytes that start nothing, overlong forms (a
        // line feed in two bytes, a slash in three and four), surrogates, values above U+10FFFF, a
        // sequence cut short by an ASCII byte, by another sequence or by the value's end.
        {"nel\x85"
         "csi\x9b[2J\xa0",
         "nel\\x85csi\\x9b[2J\\xa0"},
        {"\xc0\x8a\xc1\xbf\xe0\x80\xaf\xf0\x80\x80\xaf", "\\xc0\\x8a\\xc1\\xbf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
        {"\xed\xa0\x80\xed\xbf\xbf\xf4\x90\x80\x80\xf5\x80\xfe\xff",
         "\\xed\\xa0\\x80\\xed\\xbf\\xbf\\xf4\\x90\\x80\\x80\\xf5\\x80\\xfe\\xff"},
        {"\xc3x\xe2\x82\xe2\x82\xac\xf0\x9f\x98\xc2\x85 \xe2\x80",
         "\\xc3x\\xe2\\x82\xe2\x82\xac\\xf0\\x9f\\x98\\xc2\\x85 \\xe2\\x80"},
        {"x\n2024-01-02T03:04:05.007Z: ERROR: tid(0x1): forged.cc(1): F: owned",
         "x\\n2024-01-02T03:04:05.007Z: ERROR: tid(0x1): forged.cc(1): F: owned"},
    };
    const LogLevel levels[] = {LogLevel::ERROR, LogLevel::WARN, LogLevel::INFO, LogLevel::DEBUG, LogLevel::TRACE};
    Logger logger(Settings("TRACE", dir_));
    std::vector<std::string> expected;
    for (const LogLevel level : levels) {
        for (const Case& c : cases) {
            logger.log(level, "a.cc", 1, "F", c.value, std::string_view(c.value), c.value.c_str());
            // A C string ends at its first NUL.
            const std::string cString = c.value.find('\0') == std::string::npos ? c.written : "nul";
            expected.push_back(std::string(Logger::LogLevelToString(level)) + ": tid(" + Logger::GetThreadIdAsString() +
                               "): a.cc(1): F: " + c.written + " " + c.written + " " + cString + " ");
        }
        logger.log(level, "a.cc", 2, "F", '\n', '\t', 'x');
        expected.push_back(std::string(Logger::LogLevelToString(level)) + ": tid(" + Logger::GetThreadIdAsString() +
                           "): a.cc(2): F: \\n \t x ");
    }
    const std::vector<std::string> lines = LinesOf(Slurp(logger.GetFilePath()));
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(26), expected[i]) << i;
}

// A value is cut where SQLGetDiagRec cuts a message, on a character boundary, and says how much
// was left out; each value of a line on its own.
TEST_F(LoggerTest, ALongValueIsCutAtTheDiagnosticLength) {
    constexpr size_t kCap = Logger::kMaxValueBytes;
    EXPECT_EQ(kCap, 32766u);
    struct Case {
        std::string value;
        std::string written;
    };
    const std::string euro = "\xe2\x82\xac";
    const Case cases[] = {
        {std::string(kCap, 'a'), std::string(kCap, 'a')},
        {std::string(kCap + 1, 'b'), std::string(kCap, 'b') + "[... 1 more bytes]"},
        // Escaped after the cut: the line end inside is kept, the ESC beyond is not.
        {"l\n" + std::string(99997, 'c') + "\x1b", "l\\n" + std::string(kCap - 2, 'c') + "[... 67234 more bytes]"},
        // A three-byte character across the cut stays whole, out of the line.
        {std::string(kCap - 1, 'd') + euro + "tail", std::string(kCap - 1, 'd') + "[... 7 more bytes]"},
        {std::string(kCap - 3, 'e') + euro + "tail", std::string(kCap - 3, 'e') + euro + "[... 4 more bytes]"},
        {std::string(kCap - 2, 'f') + "\xf0\x9f\x98\x80", std::string(kCap - 2, 'f') + "[... 4 more bytes]"},
        // Bytes outside a well-formed sequence are no character to keep whole: the cut falls at the
        // length, and a byte before it is escaped whole.
        {std::string(kCap - 1, 'g') + "\x9b[2J", std::string(kCap - 1, 'g') + "\\x9b[... 3 more bytes]"},
        {std::string(kCap - 2, 'h') + "\x85\x85\x85", std::string(kCap - 2, 'h') + "\\x85\\x85[... 1 more bytes]"},
        {std::string(kCap - 1, 'i') + "\xc0\x8a", std::string(kCap - 1, 'i') + "\\xc0[... 1 more bytes]"},
        {std::string(kCap - 2, 'j') + "\xe2\x82x", std::string(kCap - 2, 'j') + "\\xe2\\x82[... 1 more bytes]"},
    };
    Logger logger(Settings("ERROR", dir_));
    for (const Case& c : cases) logger.log(LogLevel::ERROR, "a.cc", 1, "F", c.value, "next");
    const std::vector<std::string> lines = LinesOf(Slurp(logger.GetFilePath()));
    ASSERT_EQ(lines.size(), std::size(cases));
    const std::string prefix = "ERROR: tid(" + Logger::GetThreadIdAsString() + "): a.cc(1): F: ";
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].substr(26) == prefix + cases[i].written + " next ")
            << i << ": " << lines[i].size() << " bytes, ends " << lines[i].substr(lines[i].size() - 40);
    }
}

// The SDK's lines and the logger's own notices on standard error follow the same rule: one SDK line
// is one line of the log, its line feed added when it has none.
TEST_F(LoggerTest, SdkLinesAndNoticesAreEscapedAndCutToo) {
    Logger logger(Settings("TRACE", dir_));
    logger.LogTavSdkInfo("[ERROR] 2024-01-02 03:04:05.006 Tag [0x1] message\r\n[FATAL] forged \x1b[2J\n");
    logger.LogTavSdkInfo("[INFO] 2024-01-02 03:04:05.006 Tag [0x1] as it is\n");
    logger.LogTavSdkInfo("[INFO] no line feed");
    logger.LogTavSdkInfo("[DEBUG] " + std::string(40000, 'z') + "\n");
    const std::vector<std::string> lines = LinesOf(Slurp(logger.GetFilePath()));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[ERROR] 2024-01-02 03:04:05.006 Tag [0x1] message\\r\\n[FATAL] forged \\x1b[2J");
    EXPECT_EQ(lines[1], "[INFO] 2024-01-02 03:04:05.006 Tag [0x1] as it is");
    EXPECT_EQ(lines[2], "[INFO] no line feed");
    EXPECT_EQ(lines[3], "[DEBUG] " + std::string(Logger::kMaxValueBytes - 8, 'z') + "[... 7242 more bytes]");

    testing::internal::CaptureStderr();
    Logger::ReportFailure("log file replaced: \"/tmp/x\n2024-01-02T03:04:05.007Z: ERROR: forged\"");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Exception from logger: log file replaced: \"/tmp/x\\n2024-01-02T03:04:05.007Z: ERROR: forged\"\n");
}

TEST_F(LoggerTest, RollsOverAtThirtyMebibytes) {
    Logger logger(Settings("TRACE", dir_));
    const std::string first = logger.GetFilePath();
    ASSERT_EQ(truncate(first.c_str(), Logger::kMaxFileSize - 1), 0);
    logger.log(LogLevel::TRACE, "a.cc", 1, "F", "goes into the full file");
    EXPECT_EQ(logger.GetFilePath(), first);
    logger.log(LogLevel::TRACE, "a.cc", 2, "F", "starts the next file");
    const std::string next = dir_ + "/quarry_tid" + Logger::GetThreadIdAsString() + "_1.log";
    EXPECT_EQ(logger.GetFilePath(), next);
    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    EXPECT_GT(static_cast<uintmax_t>(st.st_size), Logger::kMaxFileSize);
    EXPECT_NE(Slurp(next).find("starts the next file"), std::string::npos);
}

TEST_F(LoggerTest, VanishedFileIsReportedAndReplaced) {
    Logger logger(Settings("TRACE", dir_));
    logger.log(LogLevel::TRACE, "a.cc", 1, "F", "before");
    ASSERT_EQ(unlink(logger.GetFilePath().c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(logger.log(LogLevel::TRACE, "a.cc", 2, "F", "after"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Exception from logger: ", 0), 0u) << err;
    EXPECT_TRUE(logger.IsLoggingEnabled());
    EXPECT_NE(Slurp(logger.GetFilePath()).find("after"), std::string::npos);
}

TEST_F(LoggerTest, NewFilesAreReadableByTheOwnerOnly) {
    // No umask of the application's narrows what is asked for here.
    const mode_t previous = umask(0);
    {
        Logger logger(Settings("TRACE", dir_));
        const std::string first = logger.GetFilePath();
        EXPECT_EQ(Mode(first) & 07777, 0600u);

        ASSERT_EQ(unlink(first.c_str()), 0);
        testing::internal::CaptureStderr();
        logger.log(LogLevel::TRACE, "a.cc", 1, "F", "recreated");
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(logger.GetFilePath(), first);
        EXPECT_EQ(Mode(first) & 07777, 0600u);
        EXPECT_NE(Slurp(first).find("recreated"), std::string::npos);

        ASSERT_EQ(truncate(first.c_str(), Logger::kMaxFileSize), 0);
        logger.log(LogLevel::TRACE, "a.cc", 2, "F", "rotated");
        ASSERT_EQ(logger.GetFilePath(), FileIn(dir_, 1));
        EXPECT_EQ(Mode(FileIn(dir_, 1)) & 07777, 0600u);
    }
    // An existing file of the name is appended to and keeps its mode.
    const std::string older = dir_ + "/older";
    ASSERT_EQ(mkdir(older.c_str(), 0700), 0);
    std::ofstream(FileIn(older, 0)) << "earlier run\n";
    ASSERT_EQ(chmod(FileIn(older, 0).c_str(), 0640), 0);
    {
        Logger logger(Settings("INFO", older));
        logger.log(LogLevel::INFO, "a.cc", 3, "F", "appended");
    }
    umask(previous);
    const std::string content = Slurp(FileIn(older, 0));
    EXPECT_EQ(content.rfind("earlier run\n", 0), 0u);
    EXPECT_NE(content.find("appended"), std::string::npos);
    EXPECT_EQ(Mode(FileIn(older, 0)) & 07777, 0640u);
}

TEST_F(LoggerTest, ALinkInPlaceOfTheFileIsNeverFollowed) {
    // Another user who can write to the log directory puts a symbolic link where the next file will
    // be opened; the file it points at must stay as it is (or not come into being), and the
    // operation that logs goes on.
    enum class When { AtStart, AfterRemoval, AtRotation };
    const struct {
        const char* what;
        When when;
        bool targetExists;
    } cases[] = {
        {"at start, to a file", When::AtStart, true},           {"at start, dangling", When::AtStart, false},
        {"after removal, to a file", When::AfterRemoval, true}, {"after removal, dangling", When::AfterRemoval, false},
        {"at rotation, to a file", When::AtRotation, true},     {"at rotation, dangling", When::AtRotation, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = dir_ + "/case" + std::to_string(n++);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const std::string target = dir + "/target";
        if (c.targetExists) std::ofstream(target) << "precious\n";
        const std::string link = FileIn(dir, c.when == When::AtRotation ? 1 : 0);
        if (c.when == When::AtStart) {
            ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        }

        testing::internal::CaptureStderr();
        {
            Logger logger(Settings("TRACE", dir));
            logger.log(LogLevel::TRACE, "a.cc", 1, "F", "first");
            if (c.when == When::AfterRemoval) {
                ASSERT_EQ(unlink(FileIn(dir, 0).c_str()), 0);
            }
            if (c.when == When::AtRotation) {
                ASSERT_EQ(truncate(FileIn(dir, 0).c_str(), Logger::kMaxFileSize), 0);
            }
            if (c.when != When::AtStart) {
                ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
            }
            EXPECT_NO_THROW(logger.log(LogLevel::TRACE, "a.cc", 2, "F", "second"));
            EXPECT_NO_THROW(logger.LogTavSdkInfo("third\n"));
            EXPECT_FALSE(logger.IsLoggingEnabled());
        }
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(S_ISLNK(Mode(link)));
        if (c.targetExists) {
            EXPECT_EQ(Slurp(target), "precious\n");
        } else {
            EXPECT_EQ(Mode(target), 0u) << "the link's target was created";
        }
    }

    // Nor is anything else that is not a regular file written to: a FIFO with a reader at the name.
    const std::string fifoDir = dir_ + "/fifo";
    ASSERT_EQ(mkdir(fifoDir.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(FileIn(fifoDir, 0).c_str(), 0600), 0);
    const int reader = open(FileIn(fifoDir, 0).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    {
        Logger logger(Settings("TRACE", fifoDir));
        EXPECT_FALSE(logger.IsLoggingEnabled());
        logger.log(LogLevel::ERROR, "a.cc", 1, "F", "not for the FIFO");
    }
    char byte;
    EXPECT_LE(read(reader, &byte, 1), 0);
    close(reader);
}

TEST_F(LoggerTest, AFileThatIsNotTheDriversOwnIsNeverWrittenTo) {
    // Someone who can write to the log folder puts a regular file where the driver opens one: a file of
    // their own, open to all as in a shared folder, or a hard link to another file of the user's. It may
    // stand there from the start, wait under the name of the next file of a rollover (predictable once
    // the first one is seen), or be swapped in under the name of the file being written. It must never
    // receive a line, and the calls that log go on as usual. (The folders here are not sticky, so the
    // kernel's protection of files in shared sticky folders does not refuse the open for the driver.)
    enum class Kind { AnotherUsersFile, HardLink };
    enum class When { AtStart, AtRotation, Swapped };
    const struct {
        const char* what;
        Kind kind;
        When when;
    } cases[] = {
        {"another user's file at start", Kind::AnotherUsersFile, When::AtStart},
        {"another user's file made in advance for the rollover", Kind::AnotherUsersFile, When::AtRotation},
        {"another user's file swapped in", Kind::AnotherUsersFile, When::Swapped},
        {"a hard link at start", Kind::HardLink, When::AtStart},
        {"a hard link made in advance for the rollover", Kind::HardLink, When::AtRotation},
        {"a hard link swapped in", Kind::HardLink, When::Swapped},
    };
    const uid_t other = geteuid() == 65534 ? 65533 : 65534;
    std::string noChown;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = dir_ + "/case" + std::to_string(n++);
        ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
        // The planted file, made under a name of its own and then moved to where the driver opens.
        const std::string planted = dir + "/planted";
        const std::string plantedText = c.kind == Kind::HardLink ? "the user's own notes\n" : "planted\n";
        std::ofstream(planted) << plantedText;
        if (c.kind == Kind::AnotherUsersFile) {
            ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
            if (chown(planted.c_str(), other, other) != 0) {
                noChown = std::strerror(errno);
                continue;
            }
        }
        const std::string name = FileIn(dir, c.when == When::AtRotation ? 1 : 0);
        const auto plant = [&] {
            if (c.kind == Kind::HardLink) {
                const std::string second = dir + "/second-name";
                ASSERT_EQ(link(planted.c_str(), second.c_str()), 0);
                ASSERT_EQ(rename(second.c_str(), name.c_str()), 0);
            } else {
                ASSERT_EQ(rename(planted.c_str(), name.c_str()), 0);
            }
        };
        const std::string holder = c.kind == Kind::HardLink ? planted : name;

        if (c.when != When::Swapped) plant();
        testing::internal::CaptureStderr();
        {
            Logger logger(Settings("TRACE", dir));
            EXPECT_NO_THROW(logger.log(LogLevel::TRACE, "a.cc", 1, "F", "SELECT first"));
            // Until then the driver writes to a file of its own.
            EXPECT_EQ(logger.IsLoggingEnabled(), c.when != When::AtStart);
            if (c.when == When::AtRotation) {
                ASSERT_EQ(truncate(FileIn(dir, 0).c_str(), Logger::kMaxFileSize), 0);
            }
            if (c.when == When::Swapped) plant();
            EXPECT_NO_THROW(logger.log(LogLevel::TRACE, "a.cc", 2, "F", "SELECT second"));
            EXPECT_NO_THROW(logger.LogTavSdkInfo("third\n"));
            EXPECT_FALSE(logger.IsLoggingEnabled());
            EXPECT_EQ(logger.GetFilePath(), "");
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(Slurp(holder), plantedText);
    }
    if (!noChown.empty())
        GTEST_SKIP() << "cannot give a file to uid " << other << " (" << noChown
                     << "): the cases of another user's file did not run";
}

TEST_F(LoggerTest, GuardedStatementSurvivesAFailingLog) {
    // The driver's own log: the macros must never throw, whatever its state.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(LOG_TRACE("nothing", 1));
    EXPECT_NO_THROW(LOG_ERROR("nothing either"));
    testing::internal::GetCapturedStderr();
    EXPECT_THROW(THROW_SQL_EXCEPTION("Boom", "HY010", SQL_ERROR), SqlException);
}

}  // namespace
