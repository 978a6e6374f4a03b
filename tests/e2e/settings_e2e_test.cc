// Connection settings through the driver manager: a data source read from a
// temporary odbc.ini, the required-key check of driver-connect, the
// completion string of browse-connect, connection attribute read-backs and
// what the driver log shows of the settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "direct_driver_support.h"
#include "odbc_e2e_support.h"
#include "support/loopback_port.h"

namespace {

struct Diag {
    std::string state;
    std::string message;
};

std::vector<Diag> Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<Diag> records;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {0};
        SQLCHAR message[1024] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (SQLGetDiagRec(type, handle, i, state, &native, message, sizeof(message), &length) != SQL_SUCCESS) break;
        records.push_back({reinterpret_cast<char*>(state), reinterpret_cast<char*>(message)});
    }
    return records;
}

const char* kCompletionDefaultType =
    "TavRegion:TavRegion=?;UID:UID=?;PWD:PWD=?;*ResultFetcher:ResultFetcher=?;"
    "*RowsToFetchPerBlock:RowsToFetchPerBlock=?;*CaskOutputEncOption:CaskOutputEncOption=?;"
    "*role_session_name:role_session_name=?;*UseProxy:UseProxy=?;*UseProxyForIdP:UseProxyForIdP=?;"
    "*NonProxyHost:NonProxyHost=?;*CorbelEnabled:CorbelEnabled=?;*QueryExternalCatalogs:QueryExternalCatalogs=?;"
    "*ProxyUID:ProxyUID=?;*ProxyPWD:ProxyPWD=?;*CaskOutputEncKeywardKey:CaskOutputEncKeywardKey=?;"
    "*CaskOutputLocation:CaskOutputLocation=?;*CaskResultBlockSize:CaskResultBlockSize=?;"
    "*UseSingleCatalogAndSchema:UseSingleCatalogAndSchema=?;*duration:duration=?;"
    "*AccessRoleLocus:AccessRoleLocus=?;*CustomerVsbApplicationLocus:CustomerVsbApplicationLocus=?;"
    "*Scope:Scope=?;*IdpResponseTimeout:IdpResponseTimeout=?;*listen_port:listen_port=?;";

quarry_e2e::IniOptions SettingsIni() {
    quarry_e2e::IniOptions options;
    // The driver reads its driver-wide settings once per process: the same
    // ones as the harness's files.
    options.wideSettings = {
        {"LogLevel", "TRACE"}, {"LogPath", quarry_e2e::DefaultIni().LogDir()}, {"UseTavLogger", "0"}};
    options.dataSources["QuarryE2E"] = {{"Workgroup", "wg-e2e"}, {"UID", "QKEYTESTID01"}, {"EnableCaskFetcher", "1"}};
    return options;
}

// A data source "QuarryE2E" without a region, installed for the test; the
// harness's process-wide files are installed again afterwards.
class SettingsE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        // The driver manager keeps a few small allocations of failed connects
        // and attribute calls until the process ends: LeakSanitizer leaves
        // them out (tests/e2e/iodbc_leaks.supp), and still reports the
        // driver's own.
        ini_ = std::make_unique<quarry_e2e::TempIni>(SettingsIni());
        ini_->Install();
        handles_ = std::make_unique<quarry_e2e::Handles>();
        dbc_ = handles_->dbc;
        ASSERT_TRUE(dbc_ != SQL_NULL_HDBC);
    }
    void TearDown() override {
        handles_.reset();
        quarry_e2e::DefaultIni().Install();
        ini_.reset();
    }

    // Driver-connect without a region: fails in the region check, and
    // leaves the driver loaded for attribute calls.
    void FailedDriverConnect() {
        SQLCHAR out[512];
        SQLSMALLINT outLength = 0;
        const SQLRETURN rc =
            SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)"DSN=QuarryE2E;PWD={hunt;er2};SessionToken=tok-9f8e", SQL_NTS,
                             out, sizeof(out), &outLength, SQL_DRIVER_NOPROMPT);
        EXPECT_EQ(SQL_ERROR, rc);
    }

    std::string ReadLog() {
        std::string text;
        for (const std::string& line : quarry_e2e::ReadLogLines(quarry_e2e::DefaultIni().LogDir())) text += line + "\n";
        return text;
    }

    std::unique_ptr<quarry_e2e::TempIni> ini_;
    std::unique_ptr<quarry_e2e::Handles> handles_;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
};

TEST_F(SettingsE2ETest, DriverConnectWithoutRegionFailsWithTheRequiredKeyMessage) {
    SQLCHAR out[512];
    SQLSMALLINT outLength = 0;
    EXPECT_EQ(SQL_ERROR, SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)"DSN=QuarryE2E;PWD=p", SQL_NTS, out, sizeof(out),
                                          &outLength, SQL_DRIVER_NOPROMPT));
    std::vector<Diag> records = Diagnostics(SQL_HANDLE_DBC, dbc_);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("HY000", records[0].state);
    EXPECT_NE(std::string::npos, records[0].message.find("Required connection parameter is missing: TavRegion"))
        << records[0].message;

    // The wide entry point, and COMPLETE, which fails without any record
    // because the driver would have to show a dialog.
    SQLWCHAR wideOut[512];
    EXPECT_EQ(SQL_ERROR, SQLDriverConnectW(dbc_, nullptr, (SQLWCHAR*)L"DSN=QuarryE2E;PWD=p", SQL_NTS, wideOut, 512,
                                           &outLength, SQL_DRIVER_COMPLETE));
    EXPECT_TRUE(Diagnostics(SQL_HANDLE_DBC, dbc_).empty());

    // A malformed string is reported with the parser's text.
    EXPECT_EQ(SQL_ERROR, SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)"DSN=QuarryE2E;PWD={p", SQL_NTS, out, sizeof(out),
                                          &outLength, SQL_DRIVER_NOPROMPT));
    records = Diagnostics(SQL_HANDLE_DBC, dbc_);
    ASSERT_EQ(1u, records.size());
    EXPECT_NE(std::string::npos, records[0].message.find("Parsing error: brace couldn't be found!"));
}

// A number outside its key's range fails the connect before the sign-in: every number key holds a
// 32-bit number, the column sizes reported as unsigned lengths may not be negative, the proxy's port
// is 0 to 65535. (A negative time-out is taken: ServiceQuery.NegativeTimeOutsAreTheLongestWait.) The service address is a closed loopback port: a connect that went on
// would fail there, after its retries, and never leave the machine.
TEST_F(SettingsE2ETest, NumbersOutsideTheirKeysRangeFailTheConnect) {
    const std::string base = "DSN=QuarryE2E;TavRegion=us-east-1;PWD=p;EndpointOverride=http://127.0.0.1:" +
                             std::to_string(quarry_test::FreeLoopbackPort()) + ";";
    const struct {
        const char* keys;
        const char* message;
    } cases[] = {
        {"RequestTimeout=4294967297",  // the 32-bit check, in its own words
         "Invalid value for connection parameter RequestTimeout: 4294967297 is not a whole number in the 32-bit "
         "range"},
        {"ProxyPort=-1", "Invalid value for connection parameter ProxyPort: -1 is not a whole number from 0 to 65535"},
        {"ProxyPort=65536",
         "Invalid value for connection parameter ProxyPort: 65536 is not a whole number from 0 to 65535"},
        {"StringColumnLength=-1",
         "Invalid value for connection parameter StringColumnLength: -1 is not a whole number from 0 to 2147483647"},
        {"ComplexTypeColumnLength=-255",
         "Invalid value for connection parameter ComplexTypeColumnLength: -255 is not a whole number from 0 to "
         "2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // A connection of its own: a failed connect keeps the keys it was given.
        quarry_e2e::Handles handles;
        SQLCHAR out[1024];
        SQLSMALLINT outLength = 0;
        const std::string text = base + c.keys;
        EXPECT_EQ(SQL_ERROR, SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, out, sizeof(out),
                                              &outLength, SQL_DRIVER_NOPROMPT));
        const std::vector<Diag> records = Diagnostics(SQL_HANDLE_DBC, handles.dbc);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("HY000", records[0].state);
        EXPECT_EQ(c.message, records[0].message);
    }
}

TEST_F(SettingsE2ETest, ConnectValuesCannotSetOtherKeys) {
    // A password holding "}" and ";" stays one value: no region is injected.
    EXPECT_EQ(SQL_ERROR, SQLConnect(dbc_, (SQLCHAR*)"QuarryE2E", SQL_NTS, (SQLCHAR*)"u", SQL_NTS,
                                    (SQLCHAR*)"p}};TavRegion=evil;x={", SQL_NTS));
    const std::vector<Diag> records = Diagnostics(SQL_HANDLE_DBC, dbc_);
    ASSERT_EQ(1u, records.size());
    EXPECT_NE(std::string::npos, records[0].message.find("Required connection parameter is missing: TavRegion"))
        << records[0].message;
}

TEST_F(SettingsE2ETest, BrowseConnectAnswersTheCompletionString) {
    SQLWCHAR out[2048];
    SQLSMALLINT outLength = 0;
    EXPECT_EQ(SQL_NEED_DATA, SQLBrowseConnectW(dbc_, (SQLWCHAR*)L"DSN=QuarryE2E", SQL_NTS, out, 2048, &outLength));
    const std::wstring completion(out);
    const std::string expected = kCompletionDefaultType;
    EXPECT_EQ(std::wstring(expected.begin(), expected.end()), completion);
    EXPECT_EQ(static_cast<SQLSMALLINT>(expected.size()), outLength);
    EXPECT_TRUE(Diagnostics(SQL_HANDLE_DBC, dbc_).empty());

    // A buffer too small keeps SQL_NEED_DATA and adds the truncation warning.
    SQLWCHAR small[10];
    EXPECT_EQ(SQL_NEED_DATA, SQLBrowseConnectW(dbc_, (SQLWCHAR*)L"UID=u", SQL_NTS, small, 10, &outLength));
    EXPECT_EQ(static_cast<SQLSMALLINT>(expected.size()), outLength);
    EXPECT_EQ(std::wstring(L"TavRegion"), std::wstring(small));
    const std::vector<Diag> records = Diagnostics(SQL_HANDLE_DBC, dbc_);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("01004", records[0].state);
}

// The narrow SQLBrowseConnect: the driver's own narrow export answers the completion string in
// full. iODBC, which hands an ANSI application's browse to the driver's wide export, gives the
// application the right length and an empty string (the README's list of what this build does not
// do says so): should iODBC start passing the string on, this test fails and that line goes.
TEST_F(SettingsE2ETest, NarrowBrowseConnectAnswersTheCompletionStringFromTheDriver) {
    const std::string expected = kCompletionDefaultType;
    SQLSMALLINT length = 0;
    {
        // The driver loaded directly, given back before the call through the driver manager.
        quarry_e2e::DirectDriver driver(QUARRY_DRIVER_PATH);
        ASSERT_TRUE(driver.Loaded()) << driver.Error();
        auto allocHandle = QUARRY_DIRECT_ENTRY(driver, SQLAllocHandle);
        auto freeHandle = QUARRY_DIRECT_ENTRY(driver, SQLFreeHandle);
        auto browseConnect = QUARRY_DIRECT_ENTRY(driver, SQLBrowseConnect);
        ASSERT_TRUE(allocHandle && freeHandle && browseConnect) << driver.Error();
        SQLHANDLE env = nullptr, dbc = nullptr;
        ASSERT_EQ(allocHandle(SQL_HANDLE_ENV, nullptr, &env), SQL_SUCCESS);
        ASSERT_EQ(allocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
        SQLCHAR direct[2048] = {0};
        EXPECT_EQ(SQL_NEED_DATA,
                  browseConnect(dbc, (SQLCHAR*)"DSN=QuarryE2E", SQL_NTS, direct, sizeof(direct), &length));
        EXPECT_EQ(expected, reinterpret_cast<char*>(direct));
        EXPECT_EQ(static_cast<SQLSMALLINT>(expected.size()), length);
        EXPECT_EQ(freeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
        EXPECT_EQ(freeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
    }
    // The same call through the driver manager.
    SQLCHAR managed[2048];
    std::memset(managed, 'x', sizeof(managed));
    length = 0;
    EXPECT_EQ(SQL_NEED_DATA,
              SQLBrowseConnect(dbc_, (SQLCHAR*)"DSN=QuarryE2E", SQL_NTS, managed, sizeof(managed), &length));
    EXPECT_EQ(static_cast<SQLSMALLINT>(expected.size()), length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(managed), 8), "xxxxxxxx") << "iODBC now writes the string";
}

TEST_F(SettingsE2ETest, ConnectionAttributesReadBack) {
    FailedDriverConnect();
    struct Case {
        SQLINTEGER attribute;
        SQLUINTEGER value;
    };
    const Case defaults[] = {
        {SQL_ATTR_ACCESS_MODE, SQL_MODE_READ_WRITE},
        {SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_ON},
        {SQL_ATTR_TXN_ISOLATION, SQL_TXN_READ_UNCOMMITTED},
        {SQL_ATTR_CONNECTION_TIMEOUT, 0},
        {SQL_ATTR_CONNECTION_DEAD, SQL_CD_TRUE},
    };
    for (const Case& c : defaults) {
        SQLUINTEGER value = 77;
        EXPECT_EQ(SQL_SUCCESS, SQLGetConnectAttr(dbc_, c.attribute, &value, 0, nullptr)) << c.attribute;
        EXPECT_EQ(c.value, value) << c.attribute;
    }

    EXPECT_EQ(SQL_SUCCESS, SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0));
    SQLUINTEGER value = 0;
    EXPECT_EQ(SQL_SUCCESS, SQLGetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, &value, 0, nullptr));
    EXPECT_EQ(static_cast<SQLUINTEGER>(SQL_AUTOCOMMIT_ON), value);

    EXPECT_EQ(SQL_SUCCESS, SQLSetConnectAttr(dbc_, SQL_ATTR_PACKET_SIZE, (SQLPOINTER)4096, 0));
    EXPECT_EQ(SQL_SUCCESS, SQLGetConnectAttr(dbc_, SQL_ATTR_PACKET_SIZE, &value, 0, nullptr));
    EXPECT_EQ(4096u, value);

    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLSetConnectAttr(dbc_, SQL_ATTR_CURSOR_TYPE, (SQLPOINTER)SQL_CURSOR_STATIC, 0));
    std::vector<Diag> records = Diagnostics(SQL_HANDLE_DBC, dbc_);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("01S02", records[0].state);
    EXPECT_NE(std::string::npos, records[0].message.find("Option value changed"));
    EXPECT_EQ(SQL_ERROR, SQLGetConnectAttr(dbc_, SQL_ATTR_CURSOR_TYPE, &value, 0, nullptr));
    records = Diagnostics(SQL_HANDLE_DBC, dbc_);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("HY092", records[0].state);
    EXPECT_EQ(SQL_ERROR, SQLSetConnectAttr(dbc_, SQL_ATTR_TRACE, (SQLPOINTER)SQL_OPT_TRACE_ON, 0));

    // The current catalog, narrow in, wide out (lengths in bytes).
    EXPECT_EQ(SQL_SUCCESS, SQLSetConnectAttr(dbc_, SQL_ATTR_CURRENT_CATALOG, (SQLCHAR*)"sales", SQL_NTS));
    SQLWCHAR wide[32];
    SQLINTEGER length = 0;
    EXPECT_EQ(SQL_SUCCESS, SQLGetConnectAttrW(dbc_, SQL_ATTR_CURRENT_CATALOG, wide, sizeof(wide), &length));
    EXPECT_EQ(std::wstring(L"sales"), std::wstring(wide));
    EXPECT_EQ(static_cast<SQLINTEGER>(5 * sizeof(SQLWCHAR)), length);
}

// The log lines of a connect: secrets masked, the deprecated key explained.
// Runs in a fresh process, so that the log holds only this connect.
TEST_F(SettingsE2ETest, LogMasksSecretsAndExplainsDeprecatedKeys) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FailedDriverConnect();
            const std::string log = ReadLog();
            int problems = 0;
            for (const char* expected :
                 {"Set attribute: PWD to value: *****", "Set attribute: SessionToken to value: *****",
                  "Set attribute: UID to value: *****", "Set attribute: Workgroup to value: wg-e2e",
                  "Deprecated parameter EnableCaskFetcher used, this will be interpreted as ResultFetcher=Cask."}) {
                if (log.find(expected) == std::string::npos) {
                    fprintf(stderr, "missing: %s\n", expected);
                    ++problems;
                }
            }
            for (const char* secret : {"hunt", "tok-9f8e", "QKEYTESTID01"}) {
                if (log.find(secret) != std::string::npos) {
                    fprintf(stderr, "secret in log: %s\n", secret);
                    ++problems;
                }
            }
            std::exit(problems == 0 && !log.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
