// Text from outside in the driver log, through iODBC: a query the service fails with a message, a
// ranged read of the result file the object store refuses with an error reply, and a result-file
// record the reader refuses, each carrying a line that forges one of the driver's (time stamp,
// level, thread, place), ESC, CR and 100,000 characters more; the record also bytes that are not
// UTF-8. At ERROR and at TRACE, with the SDK's own log routed into the driver log, every line of the
// log is one of the writers' own lines, none holds a control byte or a byte beyond ASCII, and none is
// longer than a value cut where SQLGetDiagRec cuts a message.
//
// The driver reads its log settings once per process, so each level runs in a child process (this
// test program again, with a filter that selects the child part) against a configuration of its
// own; the parent reads the log the child left.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "logger.h"
#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "scripted_e2e_support.h"
#include "support/cask_fake.h"
#include "support/child_process.h"
#include "support/hex.h"

namespace {

// A time stamp the driver never writes: a line that starts with it was forged.
constexpr const char* kForgedStamp = "1999-12-31T23:59:59.999Z";
// The text from outside: a line end, a forged line of the driver's, ESC (the start of a terminal
// command that clears the screen), CR, then 100,000 characters.
const std::string kForgedLine =
    std::string("\n") + kForgedStamp + ": ERROR: tid(0x1): forged.cc(1): Forged: owned \x1b[2J\r";
const std::string kOutsideText = "outside" + kForgedLine + std::string(100000, 'x');
// The same as a log line writes it.
const std::string kEscapedForgedLine =
    std::string("\\n") + kForgedStamp + ": ERROR: tid(0x1): forged.cc(1): Forged: owned \\x1b[2J\\r";
// Bytes outside any well-formed UTF-8 sequence, which the refused record carries after the forged
// line: NEL and CSI to a reader that takes the log as Latin-1 or an 8-bit terminal (a line end, and
// a command that clears the screen), and a line feed in an overlong form. Then as a line writes them.
const std::string kStrayBytes =
    "\x85"
    "\x9b[2J\xc0\x8a";
const std::string kEscapedStrayBytes = "\\x85\\x9b[2J\\xc0\\x8a";

// The longest line the log may hold: a line's prefix (time stamp, level, thread, place) and a few
// words, and one value cut at Logger::kMaxValueBytes, its escapes included.
constexpr size_t kLongestLine = Logger::kMaxValueBytes + 1024;

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs LogLinesChild.* in a fresh process against a configuration at `level` and returns the log it
// left, line by line.
std::vector<std::string> RunChildAt(const std::string& level) {
    quarry_e2e::IniOptions options;
    options.wideSettings = {{"LogLevel", level}, {"LogPath", "@LOGDIR@"}, {"UseTavLogger", "1"}};
    options.dataSources["QuarryTest"] = {{"TavRegion", "us-east-1"}};
    quarry_e2e::TempIni ini(options);
    const std::string errPath = ini.Dir() + "/stderr";
    quarry_test::ChildProcess process;
    EXPECT_TRUE(process.Start({"quarry_e2e_tests", "--gtest_filter=LogLinesChild.*"},
                              quarry_e2e::ThisProgramAsChild(&ini, quarry_test::ChildStream::kNull,
                                                             quarry_test::ChildStream::kPipe, errPath)));
    const std::string output = process.ReadAll();
    EXPECT_EQ(process.Wait(std::chrono::seconds(20)), 0) << output << Slurp(errPath);
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    return quarry_e2e::ReadLogLines(ini.LogDir());
}

// Checks every line of the log; returns the number of lines that carry the outside text.
size_t CheckLines(const std::vector<std::string>& lines) {
    // The driver's own lines and the SDK's.
    const std::regex driverLine(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z: (ERROR|WARN|INFO|DEBUG|TRACE): tid\(0x[0-9a-f]+\): )");
    const std::regex sdkLine(R"(^\[(FATAL|ERROR|WARN|INFO|DEBUG|TRACE)\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    size_t longest = 0;
    size_t carrying = 0;
    size_t forged = 0;
    size_t notALine = 0;
    size_t controls = 0;
    std::string firstBad;
    for (const std::string& line : lines) {
        longest = std::max(longest, line.size());
        const bool isLine = std::regex_search(line, driverLine) || std::regex_search(line, sdkLine);
        // Every text of the run is ASCII but the stray bytes, which a line writes escaped: so no
        // byte of a line is beyond ASCII either.
        bool control = false;
        for (const char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            control = control || (byte < 0x20 && c != '\t') || byte >= 0x7f;
        }
        // The outside text and its forged line stay on one line, as the writer quoted it (the SDK
        // hands a reply's message on with its line ends as XML references and without ESC).
        const size_t outside = line.find("outside");
        const size_t stamp = line.find(kForgedStamp);
        const bool isForged = stamp != std::string::npos && (outside == std::string::npos || outside > stamp);
        if (outside != std::string::npos && stamp != std::string::npos) ++carrying;
        forged += isForged;
        notALine += !isLine;
        controls += control;
        if ((isForged || !isLine || control) && firstBad.empty()) firstBad = line.substr(0, 300);
    }
    std::cout << "log: " << lines.size() << " lines, the longest " << longest << " bytes, " << carrying
              << " carrying the outside text, " << forged << " forged" << std::endl;
    EXPECT_EQ(forged, 0u) << firstBad;
    EXPECT_EQ(notALine, 0u) << firstBad;
    EXPECT_EQ(controls, 0u) << firstBad;
    EXPECT_LE(longest, kLongestLine);
    return carrying;
}

// At ERROR: the failure lines of the failed query and of the refused read carry the text, cut and
// escaped, and name the call they end (a refused record's error does not quote the record).
TEST(LogLinesE2e, OutsideTextForgesNoLineAtError) {
    const std::vector<std::string> lines = RunChildAt("ERROR");
    EXPECT_GE(CheckLines(lines), 2u);
    size_t failureLines = 0;
    for (const std::string& line : lines) {
        // Both failures end SQLExecDirect, which the line names.
        if (line.find(": ERROR: ") != std::string::npos &&
            line.find("): DriverExecDirect: Exception:  ") != std::string::npos &&
            line.find("outside") != std::string::npos && line.find(kForgedStamp) != std::string::npos &&
            line.find(" more bytes]") != std::string::npos) {
            ++failureLines;
        }
    }
    EXPECT_EQ(failureLines, 2u);
}

// At TRACE: every line that quotes the text (failure lines, the throw sites' lines, the SDK's lines
// of the replies, the reader's line of the refused record) keeps it on one bounded line.
TEST(LogLinesE2e, OutsideTextForgesNoLineAtTrace) {
    const std::vector<std::string> lines = RunChildAt("TRACE");
    EXPECT_GE(CheckLines(lines), 3u);
    bool recordLine = false;
    for (const std::string& line : lines) {
        recordLine = recordLine || (line.find(": TRACE: ") != std::string::npos &&
                                    line.find("Wrong # of columns in line: \"r2c1\",\"outside" + kEscapedForgedLine +
                                              kEscapedStrayBytes + "xxx") != std::string::npos);
    }
    EXPECT_TRUE(recordLine);
}

// The child part: the three failures through iODBC, on the result-file road.
TEST(LogLinesChild, ThreeFailuresCarryingOutsideText) {
    if (getenv("QUARRY_E2E_CHILD") == nullptr) GTEST_SKIP() << "runs as a child of LogLinesE2e";
    using QuarryTest::LocalQuarryService;
    quarry_test::CaskFake store(QUARRY_FAKES_DIR "/cask_service.py");
    LocalQuarryService service({"--cask-control", store.Endpoint()});
    quarry_e2e::Handles handles;
    const std::string connect =
        quarry_e2e::ServiceConnectionString(service.Endpoint(), store.Endpoint(), "Cask", "cask://results/lines");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)connect.c_str(), SQL_NTS, nullptr, 0,
                                               nullptr, SQL_DRIVER_NOPROMPT)))
        << quarry_e2e::FirstRecord(SQL_HANDLE_DBC, handles.dbc);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, handles.dbc, &stmt), SQL_SUCCESS);
    const auto exec = [&](const std::string& text) { return SQLExecDirect(stmt, (SQLCHAR*)text.c_str(), SQL_NTS); };
    const std::string forgedHex = quarry_test::Hex(kForgedLine.data(), kForgedLine.size());
    const std::string outsideHex = quarry_test::Hex("outside", 7) + forgedHex;

    // The service fails the query with the text as its message.
    EXPECT_EQ(exec("FAIL TEXT " + outsideHex + " PAD 100000"), SQL_ERROR);
    EXPECT_NE(quarry_e2e::FirstRecord(SQL_HANDLE_STMT, stmt).find("outside" + kForgedLine + "xxxx"), std::string::npos);

    // The store refuses the ranged read of the result file with the text in its error reply.
    std::string json;
    for (const char c : kOutsideText) {
        char escaped[8];
        if (static_cast<unsigned char>(c) < 0x20) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            json += escaped;
        } else {
            json += c;
        }
    }
    store.Fail(
        R"({"bucket": "results", "operation": "GetObject", "status": 403, "code": "AccessDenied", "message": ")" +
        json + "\"}");
    EXPECT_EQ(exec("SELECT ROWS 3 COLS 2"), SQL_ERROR);
    const std::string refusal = quarry_e2e::FirstRecord(SQL_HANDLE_STMT, stmt);
    EXPECT_NE(refusal.find("outside"), std::string::npos) << refusal.substr(0, 300);
    EXPECT_NE(refusal.find(std::string(500, 'x')), std::string::npos) << refusal.substr(0, 300);
    store.ClearFailures();

    // The result file holds a record of one value too many whose second value is the text and the
    // stray bytes: the rows around it are read, it fails its own fetch.
    const std::string strayHex = quarry_test::Hex(kStrayBytes.data(), kStrayBytes.size());
    ASSERT_EQ(exec("SELECT REFUSED RECORD " + outsideHex + strayHex + " PAD 100000"), SQL_SUCCESS)
        << quarry_e2e::FirstRecord(SQL_HANDLE_STMT, stmt);
    std::vector<std::string> fetched;
    for (int i = 0; i < 6; ++i) {
        const SQLRETURN rc = SQLFetch(stmt);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) {
            fetched.push_back(quarry_e2e::FirstState(SQL_HANDLE_STMT, stmt));
            continue;
        }
        char value[16] = {};
        SQLLEN length = 0;
        EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_CHAR, value, sizeof value, &length)));
        fetched.push_back(value);
    }
    EXPECT_EQ(fetched, (std::vector<std::string>{"r1c1", "HY000", "r3c1"}));
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(handles.dbc);
}

}  // namespace
