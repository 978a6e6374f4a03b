// Entry lines of the exports at each driver log level, and a log folder where
// someone else has put a file under the driver's name. The driver reads its
// log settings once per process, so each case runs in a child process (this
// test program again, with a filter that selects the child part).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "direct_driver_support.h"
#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "scripted_e2e_support.h"
#include "support/child_process.h"

namespace {

// Runs LogLevelsChild.CallExports in a fresh process against `ini`; its
// standard error goes to `errPath`.
int RunChild(const quarry_e2e::TempIni& ini, const std::string& errPath) {
    quarry_test::ChildProcess child;
    if (!child.Start({"quarry_e2e_tests", "--gtest_filter=LogLevelsChild.CallExports"},
                     quarry_e2e::ThisProgramAsChild(&ini, quarry_test::ChildStream::kInherit,
                                                    quarry_test::ChildStream::kNull, errPath))) {
        return -1;
    }
    return child.Wait(std::chrono::seconds(20));
}

// "file(line): function" of every line the export files wrote.
std::set<std::string> ExportLines(const std::string& dir) {
    std::set<std::string> out;
    const std::regex exportLine(R"(: tid\(0x[0-9a-f]+\): (odbc(_w)?\.cc\(\d+\): \w+):)");
    for (const auto& line : quarry_e2e::ReadLogLines(dir)) {
        std::smatch m;
        if (std::regex_search(line, m, exportLine)) out.insert(m[1]);
    }
    return out;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

quarry_e2e::IniOptions AtLevel(const std::string& level) {
    quarry_e2e::IniOptions options;
    options.wideSettings = {{"LogLevel", level}, {"LogPath", "@LOGDIR@"}};
    return options;
}

TEST(LogLevelsE2e, DebugWritesOnlyTheWideDebugEntryLines) {
    quarry_e2e::TempIni ini(AtLevel("debug"));
    ASSERT_EQ(RunChild(ini, ini.Dir() + "/stderr"), 0) << Slurp(ini.Dir() + "/stderr");
    const std::set<std::string> expected = {
        "odbc_w.cc(35): SQLDriverConnectW", "odbc_w.cc(115): SQLExecDirectW",    "odbc_w.cc(222): SQLPrepareW",
        "odbc_w.cc(200): SQLGetTypeInfoW",  "odbc_w.cc(136): SQLGetCursorNameW", "odbc_w.cc(281): SQLTablesW",
    };
    EXPECT_EQ(ExportLines(ini.LogDir()), expected);
}

TEST(LogLevelsE2e, TraceWritesEveryEntryLine) {
    quarry_e2e::TempIni ini(AtLevel("TRACE"));
    ASSERT_EQ(RunChild(ini, ini.Dir() + "/stderr"), 0) << Slurp(ini.Dir() + "/stderr");
    const std::set<std::string> lines = ExportLines(ini.LogDir());
    for (const char* line :
         {"odbc.cc(45): SQLAllocHandle", "odbc_w.cc(231): SQLSetConnectAttrW", "odbc_w.cc(115): SQLExecDirectW",
          "odbc.cc(228): SQLFreeHandle", "odbc_w.cc(35): SQLDriverConnectW"}) {
        EXPECT_EQ(lines.count(line), 1u) << line;
    }
    // Exports without an entry line.
    for (const char* name : {"SQLGetInfoW", "SQLSetStmtAttrW", "SQLFetch"}) {
        for (const auto& line : lines) EXPECT_EQ(line.find(name), std::string::npos) << line;
    }
}

TEST(LogLevelsE2e, OffWritesNothingAnywhere) {
    quarry_e2e::TempIni ini(AtLevel("OFF"));
    ASSERT_EQ(RunChild(ini, ini.Dir() + "/stderr"), 0);
    EXPECT_TRUE(quarry_e2e::ReadLogLines(ini.LogDir()).empty());
    EXPECT_EQ(Slurp(ini.Dir() + "/stderr").find("logger"), std::string::npos);
}

TEST(LogLevelsE2e, UseTavLoggerRule) {
    for (const auto& [value, on] : {std::pair<std::string, bool>{"1", true}, {"10", true}, {"true", false}}) {
        quarry_e2e::IniOptions options = AtLevel("TRACE");
        options.wideSettings["UseTavLogger"] = value;
        quarry_e2e::TempIni ini(options);
        ASSERT_EQ(RunChild(ini, ini.Dir() + "/stderr"), 0) << Slurp(ini.Dir() + "/stderr");
        bool logged = false;
        for (const auto& line : quarry_e2e::ReadLogLines(ini.LogDir())) {
            if (line.find("ensureInitialized: TAV SDK logging enabled at level TRACE ") != std::string::npos) {
                logged = true;
            }
        }
        EXPECT_EQ(logged, on) << value;
    }
}

// With UseTavLogger=1 the SDK's lines (its own, and the runtime's that its runtime log system hands
// to the same bridge) follow LogLevel: after a connect and a plain query, none below WARN at WARN; at
// TRACE they come, down to TRACE. An SDK line starts with its level in brackets, "[INFO] 2024-...".
TEST(LogLevelsE2e, SdkLinesFollowTheLogLevel) {
    const std::set<std::string> belowWarn = {"[INFO]", "[DEBUG]", "[TRACE]"};
    for (const char* level : {"WARN", "TRACE"}) {
        SCOPED_TRACE(level);
        quarry_e2e::IniOptions options = AtLevel(level);
        options.wideSettings["UseTavLogger"] = "1";
        quarry_e2e::TempIni ini(options);
        ASSERT_EQ(RunChild(ini, ini.Dir() + "/stderr"), 0) << Slurp(ini.Dir() + "/stderr");
        std::map<std::string, size_t> sdkLines;  // by level
        std::string firstBelowWarn;
        for (const auto& line : quarry_e2e::ReadLogLines(ini.LogDir())) {
            if (line.empty() || line[0] != '[') continue;
            const std::string sdkLevel = line.substr(0, line.find(']') + 1);
            ++sdkLines[sdkLevel];
            if (belowWarn.count(sdkLevel) != 0 && firstBelowWarn.empty()) firstBelowWarn = line;
        }
        if (std::string(level) == "WARN") {
            EXPECT_EQ(firstBelowWarn, "") << "an SDK line below WARN";
        } else {
            EXPECT_GT(sdkLines["[TRACE]"], 0u);
            EXPECT_GT(sdkLines["[DEBUG]"] + sdkLines["[INFO]"], 0u);
        }
    }
}

// The owner the planted file is given: someone other than the user the driver runs as.
uid_t OtherUser() {
    return geteuid() == 65534 ? 65533 : 65534;
}

TEST(LogLevelsE2e, AnotherUsersFileUnderTheDriversNameGetsNoLine) {
    // Only a user who may give files away can plant one for the child.
    char probe[] = "/tmp/quarry-chown-XXXXXX";
    const int fd = mkstemp(probe);
    ASSERT_GE(fd, 0);
    const bool canChown = fchown(fd, OtherUser(), OtherUser()) == 0;
    close(fd);
    unlink(probe);
    if (!canChown) GTEST_SKIP() << "cannot give a file to uid " << OtherUser();

    const std::string errPath = testing::TempDir() + "quarry-planted-child-stderr-" + std::to_string(getpid());
    quarry_test::ChildProcess child;
    ASSERT_TRUE(child.Start({"quarry_e2e_tests", "--gtest_filter=LogPlantedChild.*"},
                            quarry_e2e::ThisProgramAsChild(nullptr, quarry_test::ChildStream::kNull,
                                                           quarry_test::ChildStream::kPipe, errPath)));
    const std::string output = child.ReadAll();
    EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0) << output << Slurp(errPath);
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
    unlink(errPath.c_str());
}

// The child part of the test above: a connection and a query through the driver manager, with a file
// of another user's, open to all, standing where the driver opens its log. The driver reads its
// settings and names its file at its first call, made on this thread.
class LogPlantedChild : public quarry_e2e::ScriptedE2e {
protected:
    void SetUp() override {
        if (getenv("QUARRY_E2E_CHILD") == nullptr) GTEST_SKIP() << "runs as a child of LogLevelsE2e";
        child_ = true;
        char tid[32];
        std::snprintf(tid, sizeof(tid), "0x%lx", static_cast<unsigned long>(pthread_self()));
        planted_ = quarry_e2e::DefaultIni().LogDir() + "/quarry_tid" + tid + "_0.log";
        std::ofstream(planted_) << "planted\n";
        ASSERT_EQ(chmod(planted_.c_str(), 0666), 0);
        ASSERT_EQ(chown(planted_.c_str(), OtherUser(), OtherUser()), 0);
        ScriptedE2e::SetUp();
    }
    void TearDown() override {
        if (child_) ScriptedE2e::TearDown();
    }

    bool child_ = false;
    std::string planted_;
};

TEST_F(LogPlantedChild, QueryRunsAndThePlantedFileStaysAsItWas) {
    ASSERT_EQ(Connect(), SQL_SUCCESS) << quarry_e2e::FirstState(SQL_HANDLE_DBC, dbc_);
    SQLHSTMT stmt = NewStatement();
    SQLCHAR query[] = "SELECT id, name, note FROM people";
    ASSERT_EQ(SQLExecDirect(stmt, query, SQL_NTS), SQL_SUCCESS) << quarry_e2e::FirstState(SQL_HANDLE_STMT, stmt);
    SQLINTEGER id = 0;
    SQLLEN indicator = 0;
    ASSERT_EQ(SQLBindCol(stmt, 1, SQL_C_SLONG, &id, 0, &indicator), SQL_SUCCESS);
    size_t rows = 0;
    for (SQLRETURN rc; (rc = SQLFetch(stmt)) != SQL_NO_DATA; ++rows) {
        ASSERT_EQ(rc, SQL_SUCCESS) << quarry_e2e::FirstState(SQL_HANDLE_STMT, stmt);
        ASSERT_LT(rows, quarry_e2e::kPeople.size());
        EXPECT_EQ(std::to_string(id), quarry_e2e::kPeople[rows].id);
    }
    EXPECT_EQ(rows, quarry_e2e::kPeople.size());
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
    Disconnect();

    const std::string planted = Slurp(planted_);
    EXPECT_TRUE(planted == "planted\n") << "the planted file received the log; it begins:\n" << planted.substr(0, 400);
    // Nor did the log go anywhere else in the folder.
    size_t logLines = 0;
    std::string first;
    for (const std::string& line : quarry_e2e::ReadLogLines(quarry_e2e::DefaultIni().LogDir())) {
        if (line == "planted") continue;
        if (logLines++ == 0) first = line;
    }
    EXPECT_EQ(logLines, 0u) << "log lines in the folder, the first: " << first;
}

// The child part: calls a set of exports of the driver loaded directly.
TEST(LogLevelsChild, CallExports) {
    if (getenv("QUARRY_E2E_CHILD") == nullptr) GTEST_SKIP() << "runs as a child of LogLevelsE2e";
    quarry_e2e::DirectDriver driver(QUARRY_DRIVER_PATH);
    ASSERT_TRUE(driver.Loaded()) << driver.Error();
    // The connection and statement stay open to the process's end.
    driver.KeepLoaded();
    SQLHANDLE env = nullptr, dbc = nullptr, stmt = nullptr;
    ASSERT_EQ(QUARRY_DIRECT_ENTRY(driver, SQLAllocHandle)(SQL_HANDLE_ENV, nullptr, &env), SQL_SUCCESS);
    ASSERT_EQ(QUARRY_DIRECT_ENTRY(driver, SQLAllocHandle)(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    // A statement comes from an open connection only: the local service's.
    QuarryTest::LocalQuarryService service;
    std::wstring connect = quarry_e2e::Wide(quarry_e2e::ServiceConnectionString(
        service.Endpoint(), service.Endpoint(), "GetQueryResults", "", "TavRegion=us-east-1;"));
    ASSERT_TRUE(SQL_SUCCEEDED(QUARRY_DIRECT_ENTRY(driver, SQLDriverConnectW)(
        dbc, nullptr, connect.data(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
    QUARRY_DIRECT_ENTRY(driver, SQLSetConnectAttrW)(dbc, SQL_ATTR_ACCESS_MODE, nullptr, 0);
    SQLWCHAR info[64];
    QUARRY_DIRECT_ENTRY(driver, SQLGetInfoW)(dbc, SQL_DRIVER_NAME, info, sizeof(info), nullptr);
    ASSERT_EQ(QUARRY_DIRECT_ENTRY(driver, SQLAllocHandle)(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    std::wstring query = L"SELECT 1";
    QUARRY_DIRECT_ENTRY(driver, SQLPrepareW)(stmt, query.data(), SQL_NTS);
    QUARRY_DIRECT_ENTRY(driver, SQLExecDirectW)(stmt, query.data(), SQL_NTS);
    QUARRY_DIRECT_ENTRY(driver, SQLSetStmtAttrW)(stmt, SQL_ATTR_MAX_ROWS, nullptr, 0);
    QUARRY_DIRECT_ENTRY(driver, SQLGetTypeInfoW)(stmt, SQL_ALL_TYPES);
    QUARRY_DIRECT_ENTRY(driver, SQLFetch)(stmt);
    SQLWCHAR cursor[16];
    QUARRY_DIRECT_ENTRY(driver, SQLGetCursorNameW)(stmt, cursor, 16, nullptr);
    QUARRY_DIRECT_ENTRY(driver, SQLCloseCursor)(stmt);
    std::wstring type = L"TABLE";
    QUARRY_DIRECT_ENTRY(driver, SQLTablesW)(stmt, nullptr, 0, nullptr, 0, nullptr, 0, type.data(), SQL_NTS);
    EXPECT_EQ(QUARRY_DIRECT_ENTRY(driver, SQLFreeHandle)(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

}  // namespace
