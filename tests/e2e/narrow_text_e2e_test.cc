// Narrow text that the program's locale cannot read, through iODBC, at the log levels INFO and ERROR.
//
// iODBC hands a narrow call's text to the driver's wide entry point after converting it with the
// program's locale (mbstowcs into a buffer of its own). A program that never called setlocale runs in
// the C locale, which reads no byte above 0x7F: the conversion stops at the first such byte, and from
// there to the text's end the driver is handed whatever that buffer held. In a release build that is
// whatever the process freed there before, which the log level changes (zeros at ERROR: the text cut
// after "caf"; at INFO four bytes of a freed log line, no Unicode character); here it is the
// sanitizer's fill, 0xbebebebe, no Unicode character either. A text that is not Unicode gets the one
// refusal that says why, at every level, and nothing is sent; a text cut short or ending in Unicode
// characters reaches the driver as a text it cannot tell from the application's own (the README's
// "What this build does not do").
//
// The driver reads its log settings once per process, so each level runs in a child process (this
// test program again, with a filter that selects the child part), which prints its answers.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "direct_driver_support.h"
#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "scripted_e2e_support.h"
#include "support/child_process.h"

namespace {

const std::string kRefusal =
    "HY000 The query text is not valid in the encoding the driver manager passed it in (UTF-8 for narrow text, "
    "UTF-32 for wide text). Through iODBC's narrow calls the program must run in a UTF-8 locale "
    "(setlocale(LC_ALL, \"\") with LANG=C.UTF-8); from pyodbc through unixODBC, set pyodbc's encodings "
    "(setencoding, setdecoding).";

// The child's answers: its lines that start with "answer ".
std::vector<std::string> RunChildAt(const std::string& level) {
    quarry_e2e::IniOptions options;
    options.wideSettings = {{"LogLevel", level}, {"LogPath", "@LOGDIR@"}};
    options.dataSources["QuarryTest"] = {{"TavRegion", "us-east-1"}};
    quarry_e2e::TempIni ini(options);
    const std::string errPath = ini.Dir() + "/stderr";
    quarry_test::ChildProcess process;
    EXPECT_TRUE(process.Start({"quarry_e2e_tests", "--gtest_filter=NarrowTextChild.*"},
                              quarry_e2e::ThisProgramAsChild(&ini, quarry_test::ChildStream::kNull,
                                                             quarry_test::ChildStream::kPipe, errPath)));
    const std::string output = process.ReadAll();
    std::ifstream errors(errPath);
    std::stringstream errorText;
    errorText << errors.rdbuf();
    EXPECT_EQ(process.Wait(std::chrono::seconds(20)), 0) << output << errorText.str();
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    std::vector<std::string> answers;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("answer ", 0) == 0) answers.push_back(line);
    }
    return answers;
}

// The narrow calls get the same answer at INFO and at ERROR: SQLExecDirect and SQLPrepare the refusal,
// on the data source and on a DRIVER= connection string alike, and so does the driver's own narrow
// SQLExecDirect; the service is sent no query (the child checks that). SQLNativeSql shows the limit:
// iODBC converts a connection's text into a buffer it zeroes first, so the driver is handed the text
// cut at the first byte the locale cannot read, which it cannot tell from a text the application
// wrote so, and translates that.
TEST(NarrowTextE2e, OneAnswerAtEveryLogLevel) {
    const std::vector<std::string> info = RunChildAt("INFO");
    const std::vector<std::string> error = RunChildAt("ERROR");
    EXPECT_EQ(info, error);
    ASSERT_EQ(info.size(), 7u);
    for (const std::string& answer : info) {
        const std::string outcome = answer.substr(answer.find(": ") + 2);
        if (answer.find("SQLNativeSql") != std::string::npos) {
            EXPECT_EQ(outcome, "0 SELECT 'caf");
        } else {
            EXPECT_EQ(outcome, "-1 " + kRefusal) << answer;
        }
    }
}

// The child part: the narrow calls of a program that never called setlocale.
TEST(NarrowTextChild, NarrowCallsOfTextTheLocaleCannotRead) {
    if (getenv("QUARRY_E2E_CHILD") == nullptr) GTEST_SKIP() << "runs as a child of NarrowTextE2e";
    ASSERT_EQ(MB_CUR_MAX, 1u) << "the program runs in the C locale";
    QuarryTest::LocalQuarryService service;
    // As the user ran them, one after the other on one statement: UTF-8, then one byte of Latin-1.
    const std::string texts[] = {
        "SELECT 'Gr\xC3\xBC\xC3\x9F"
        "e, \xE4\xB8\xAD\xE6\x96\x87' AS \xC3\xBC",
        "SELECT 'caf\xE9' AS x"};
    const std::string roads[] = {
        quarry_e2e::ServiceConnectionString(service.Endpoint(), service.Endpoint(), "GetQueryResults", ""),
        std::string("DRIVER={Quarry};TavRegion=us-east-1;UID=") + QuarryTest::LocalQuarryService::kAccessKey +
            ";PWD=" + QuarryTest::LocalQuarryService::kSecretKey + ";EndpointOverride=" + service.Endpoint() +
            ";StreamingEndpointOverride=" + service.Endpoint(),
    };
    for (const std::string& road : roads) {
        const char* name = road.rfind("DSN=", 0) == 0 ? "DSN" : "DRIVER";
        quarry_e2e::Handles handles;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(handles.dbc, nullptr, quarry_child::Text(road), SQL_NTS, nullptr, 0,
                                                   nullptr, SQL_DRIVER_NOPROMPT)))
            << quarry_e2e::FirstRecord(SQL_HANDLE_DBC, handles.dbc);
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, handles.dbc, &stmt), SQL_SUCCESS);
        for (const std::string& text : texts) {
            const SQLRETURN rc = SQLExecDirect(stmt, quarry_child::Text(text), SQL_NTS);
            std::cout << "answer " << name << " SQLExecDirect: " << rc << " "
                      << quarry_e2e::FirstRecord(SQL_HANDLE_STMT, stmt) << std::endl;
        }
        if (std::string(name) == "DSN") {
            const SQLRETURN prepared = SQLPrepare(stmt, quarry_child::Text(texts[1]), SQL_NTS);
            std::cout << "answer DSN SQLPrepare: " << prepared << " " << quarry_e2e::FirstRecord(SQL_HANDLE_STMT, stmt)
                      << std::endl;
            SQLCHAR native[256];
            SQLINTEGER length = 0;
            const SQLRETURN translated =
                SQLNativeSql(handles.dbc, quarry_child::Text(texts[1]), SQL_NTS, native, sizeof native, &length);
            std::cout << "answer DSN SQLNativeSql: " << translated << " "
                      << (SQL_SUCCEEDED(translated) ? std::string(reinterpret_cast<char*>(native), length)
                                                    : quarry_e2e::FirstRecord(SQL_HANDLE_DBC, handles.dbc))
                      << std::endl;
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
    // The driver's own narrow entry point, loaded directly, is handed the bytes as they are: refused
    // the same way.
    quarry_e2e::DirectDriver driver(QUARRY_DRIVER_PATH);
    ASSERT_TRUE(driver.Loaded()) << driver.Error();
    SQLHANDLE env = SQL_NULL_HANDLE, dbc = SQL_NULL_HANDLE, stmt = SQL_NULL_HANDLE;
    QUARRY_DIRECT_ENTRY(driver, SQLAllocHandle)(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    QUARRY_DIRECT_ENTRY(driver, SQLSetEnvAttr)(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    QUARRY_DIRECT_ENTRY(driver, SQLAllocHandle)(SQL_HANDLE_DBC, env, &dbc);
    ASSERT_TRUE(SQL_SUCCEEDED(QUARRY_DIRECT_ENTRY(driver, SQLDriverConnect)(
        dbc, nullptr, quarry_child::Text(roads[1]), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
    QUARRY_DIRECT_ENTRY(driver, SQLAllocHandle)(SQL_HANDLE_STMT, dbc, &stmt);
    const SQLRETURN direct = QUARRY_DIRECT_ENTRY(driver, SQLExecDirect)(stmt, quarry_child::Text(texts[1]), SQL_NTS);
    SQLCHAR state[6] = {}, message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    auto diagnostic = QUARRY_DIRECT_ENTRY(driver, SQLGetDiagRec);
    diagnostic(SQL_HANDLE_STMT, stmt, 1, state, &native, message, sizeof message, &length);
    std::cout << "answer direct SQLExecDirect: " << direct << " " << reinterpret_cast<char*>(state) << " "
              << reinterpret_cast<char*>(message) << std::endl;
    QUARRY_DIRECT_ENTRY(driver, SQLFreeHandle)(SQL_HANDLE_STMT, stmt);
    QUARRY_DIRECT_ENTRY(driver, SQLDisconnect)(dbc);
    QUARRY_DIRECT_ENTRY(driver, SQLFreeHandle)(SQL_HANDLE_DBC, dbc);
    QUARRY_DIRECT_ENTRY(driver, SQLFreeHandle)(SQL_HANDLE_ENV, env);

    // The service saw the connects, and no query: neither the texts nor any text made of them.
    const std::string requests = service.Requests("POST");
    EXPECT_NE(requests.find("GetWorkGroup"), std::string::npos) << requests.substr(0, 2000);
    EXPECT_EQ(requests.find("StartQueryExecution"), std::string::npos) << requests.substr(0, 2000);
}

}  // namespace
