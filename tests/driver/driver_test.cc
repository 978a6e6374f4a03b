// The driver object, the dispatch wrapper and the dispatch functions, with
// the real environment and connection handles behind them.
#include "driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db_client.h"
#include "driver/connect_without_service.h"
#include "driver/trace_log.h"
#include "driver_overrides.h"
#include "odbc_api.h"
#include "odbc_handles/connection_handle.h"
#include "odbc_handles/descriptor_handle.h"
#include "odbc_handles/environment_handle.h"
#include "odbc_handles/statement_handle.h"
#include "support/bounded_wait.h"
#include "support/reap.h"
#include "support/scoped_env.h"

namespace {

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_ENV, nullptr, &env_), SQL_SUCCESS);
        ASSERT_EQ(api::DriverSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_DBC, env_, &dbc_), SQL_SUCCESS);
    }
    void TearDown() override {
        if (env_) api::DriverFreeHandle(SQL_HANDLE_ENV, env_);
        Driver::Overrides().SetConnectFactories({});
    }

    // Connects dbc_ over a client that needs no service: statements and
    // descriptors are allocated on an open connection only.
    void OpenDbc() { ASSERT_TRUE(quarry_driver_test::OpenWithoutTheService(dbc_)); }

    // Records of a handle as (state, message).
    std::vector<std::pair<std::string, std::string>> Records(SQLSMALLINT type, SQLHANDLE handle) {
        std::vector<std::pair<std::string, std::string>> out;
        for (SQLSMALLINT i = 1;; ++i) {
            SQLCHAR state[6];
            SQLCHAR message[512];
            SQLINTEGER native;
            SQLSMALLINT length;
            if (api::DriverGetDiagRec<SQLCHAR>(type, handle, i, state, &native, message, sizeof(message), &length) !=
                SQL_SUCCESS) {
                break;
            }
            out.emplace_back(reinterpret_cast<char*>(state), reinterpret_cast<char*>(message));
        }
        return out;
    }

    SQLHANDLE env_ = nullptr;
    SQLHANDLE dbc_ = nullptr;
};

TEST_F(DispatchTest, AllocationArgumentsAndKinds) {
    EXPECT_EQ(api::DriverAllocHandle(SQL_HANDLE_DBC, env_, nullptr), SQL_ERROR);
    SQLHANDLE out = reinterpret_cast<SQLHANDLE>(0x1234);
    EXPECT_EQ(api::DriverAllocHandle(5, env_, &out), SQL_ERROR);
    EXPECT_EQ(out, reinterpret_cast<SQLHANDLE>(0x1234));

    // Statements and descriptors come from an open connection only.
    SQLHANDLE stmt = reinterpret_cast<SQLHANDLE>(0x1234);
    EXPECT_EQ(api::DriverAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_ERROR);
    EXPECT_EQ(stmt, nullptr);
    EXPECT_EQ(api::DriverAllocHandle(SQL_HANDLE_DESC, dbc_, &stmt), SQL_ERROR);
    EXPECT_EQ(Records(SQL_HANDLE_DBC, dbc_),
              (std::vector<std::pair<std::string, std::string>>{{"08003", "Connection not open"}}));
    OpenDbc();
    ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_SUCCESS);
    // A connection's parent must be an environment; a descriptor's a connection.
    EXPECT_EQ(api::DriverAllocHandle(SQL_HANDLE_DBC, stmt, &out), SQL_INVALID_HANDLE);
    EXPECT_EQ(api::DriverAllocHandle(SQL_HANDLE_DESC, stmt, &out), SQL_INVALID_HANDLE);
    EXPECT_EQ(out, reinterpret_cast<SQLHANDLE>(0x1234));
    SQLHANDLE desc = nullptr;
    ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_DESC, dbc_, &desc), SQL_SUCCESS);
    EXPECT_TRUE(Driver::instance().IsRegistered(SQL_HANDLE_DESC, desc));

    EXPECT_EQ(api::DriverFreeHandle(SQL_HANDLE_STMT, nullptr), SQL_ERROR);
    EXPECT_EQ(api::DriverFreeHandle(7, stmt), SQL_ERROR);
    EXPECT_EQ(api::DriverFreeHandle(SQL_HANDLE_DBC, stmt), SQL_INVALID_HANDLE);
    EXPECT_EQ(api::DriverFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
    EXPECT_EQ(api::DriverFreeHandle(SQL_HANDLE_STMT, stmt), SQL_INVALID_HANDLE);
}

// A refused handle's ERROR line says why: a kind outside 1..4, a value that
// names a handle of another kind, or a value that names none (never made, or
// freed already: by SQLFreeHandle, by its connection's disconnect).
TEST_F(DispatchTest, ARefusedHandleLogsWhyItWasRefused) {
    constexpr const char* kNone = "Invalid handle: not allocated, or already freed.";
    constexpr const char* kOtherKind = "Handle type does not match.";
    OpenDbc();
    SQLHANDLE freed = nullptr;
    SQLHANDLE disconnected = nullptr;
    ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_STMT, dbc_, &freed), SQL_SUCCESS);
    ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_STMT, dbc_, &disconnected), SQL_SUCCESS);
    ASSERT_EQ(api::DriverFreeHandle(SQL_HANDLE_STMT, freed), SQL_SUCCESS);
    ASSERT_EQ(api::DriverDisconnect(dbc_), SQL_SUCCESS);
    int never = 0;
    const struct {
        const char* name;
        SQLSMALLINT kind;
        SQLHANDLE handle;
        std::vector<const char*> lines;
    } cases[] = {
        {"a statement freed", SQL_HANDLE_STMT, freed, {kNone}},
        {"a statement its connection's disconnect freed", SQL_HANDLE_STMT, disconnected, {kNone}},
        {"a value never made", SQL_HANDLE_STMT, &never, {kNone}},
        {"a null handle", SQL_HANDLE_STMT, nullptr, {kNone}},
        {"a connection named as a statement", SQL_HANDLE_STMT, dbc_, {kOtherKind}},
        {"a kind outside 1..4", 5, dbc_, {"Unknown handle type.", kOtherKind}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quarry_driver_test::TraceLog log("ERROR");
        EXPECT_EQ(Driver::instance().call([](auto&) -> SQLRETURN { return SQL_SUCCESS; }, c.kind, c.handle, true),
                  SQL_INVALID_HANDLE);
        const std::string text = log.Text();
        for (const char* line : {kNone, kOtherKind, "Unknown handle type."}) {
            const bool wanted = std::find(c.lines.begin(), c.lines.end(), std::string(line)) != c.lines.end();
            EXPECT_EQ(text.find(line) != std::string::npos, wanted) << line << " in:\n" << text;
        }
    }
}

// A thread finds the handle it used last without the registry; a freed
// handle is still refused, on that thread and on any other.
TEST_F(DispatchTest, AFreedHandleIsRefusedAfterRepeatedUse) {
    Driver& driver = Driver::instance();
    auto onStatement = [](Statement&) -> SQLRETURN { return SQL_SUCCESS; };
    auto onDescriptor = [](Descriptor&) -> SQLRETURN { return SQL_SUCCESS; };
    SQLHANDLE stmt = nullptr;
    OpenDbc();
    ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_SUCCESS);
    std::thread other([&] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(driver.call(onStatement, stmt), SQL_SUCCESS);
    });
    other.join();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(driver.call(onStatement, stmt), SQL_SUCCESS);
    // Asked as another kind, the remembered handle is refused.
    EXPECT_EQ(driver.call(onDescriptor, stmt), SQL_INVALID_HANDLE);
    EXPECT_EQ(driver.call(onStatement, stmt), SQL_SUCCESS);

    ASSERT_EQ(api::DriverFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
    EXPECT_EQ(driver.call(onStatement, stmt), SQL_INVALID_HANDLE);
    std::thread later([&] { EXPECT_EQ(driver.call(onStatement, stmt), SQL_INVALID_HANDLE); });
    later.join();

    // Whatever takes the freed address next is found as what it is.
    SQLHANDLE desc = nullptr;
    ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_DESC, dbc_, &desc), SQL_SUCCESS);
    EXPECT_EQ(driver.call(onDescriptor, desc), SQL_SUCCESS);
    if (desc == stmt) {
        EXPECT_EQ(driver.call(onStatement, stmt), SQL_INVALID_HANDLE);
    }
    EXPECT_EQ(api::DriverFreeHandle(SQL_HANDLE_DESC, desc), SQL_SUCCESS);
    EXPECT_EQ(driver.call(onDescriptor, desc), SQL_INVALID_HANDLE);
}

TEST_F(DispatchTest, FreeingTheEnvironmentReleasesEveryChild) {
    SQLHANDLE stmt = nullptr;
    SQLHANDLE desc = nullptr;
    OpenDbc();
    ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_SUCCESS);
    ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_DESC, dbc_, &desc), SQL_SUCCESS);
    ASSERT_EQ(api::DriverFreeHandle(SQL_HANDLE_ENV, env_), SQL_SUCCESS);
    for (auto [kind, handle] : {std::pair<SQLSMALLINT, SQLHANDLE>{SQL_HANDLE_ENV, env_},
                                {SQL_HANDLE_DBC, dbc_},
                                {SQL_HANDLE_STMT, stmt},
                                {SQL_HANDLE_DESC, desc}}) {
        EXPECT_FALSE(Driver::instance().IsRegistered(kind, handle)) << kind;
    }
    EXPECT_EQ(api::DriverDisconnect(dbc_), SQL_INVALID_HANDLE);
    env_ = nullptr;
}

TEST_F(DispatchTest, WrapperTurnsExceptionsIntoRecords) {
    Driver& driver = Driver::instance();
    struct Case {
        std::function<SQLRETURN(Environment&)> op;
        SQLRETURN rc;
        std::string state;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](Environment&) -> SQLRETURN { throw SqlException("Function sequence error", "HY010", SQL_ERROR); },
         SQL_ERROR, "HY010", "Function sequence error"},
        {[](Environment&) -> SQLRETURN { throw SqlException("Option value changed", "01S02", 1); }, 1, "01S02",
         "Option value changed"},
        {[](Environment&) -> SQLRETURN { throw std::runtime_error("plain text"); }, SQL_ERROR, "HY000", "plain text"},
        {[](Environment&) -> SQLRETURN { throw 42; }, SQL_ERROR, "HY000", "Unknown exception is thrown."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver.call(c.op, SQL_HANDLE_ENV, env_, true), c.rc) << c.state;
        const auto records = Records(SQL_HANDLE_ENV, env_);
        ASSERT_EQ(records.size(), 1u) << c.state;
        EXPECT_EQ(records[0].first, c.state);
        EXPECT_EQ(records[0].second, c.message);
        EXPECT_EQ(driver.Lookup<Environment>(env_)->GetReturnCode(), c.rc);
    }
    // post_diag off: the records of the last call stay, whatever happens.
    EXPECT_EQ(
        driver.call([](Environment&) -> SQLRETURN { throw std::runtime_error("x"); }, SQL_HANDLE_ENV, env_, false),
        SQL_ERROR);
    EXPECT_EQ(Records(SQL_HANDLE_ENV, env_).size(), 1u);
    // A successful call clears them.
    EXPECT_EQ(driver.call([](Environment&) -> SQLRETURN { return SQL_SUCCESS; }, SQL_HANDLE_ENV, env_, true),
              SQL_SUCCESS);
    EXPECT_TRUE(Records(SQL_HANDLE_ENV, env_).empty());
    // Kinds outside 1..4 and wrong kinds never reach the operation.
    bool ran = false;
    auto mark = [&](auto&) -> SQLRETURN {
        ran = true;
        return SQL_SUCCESS;
    };
    EXPECT_EQ(driver.call(mark, 0, env_, true), SQL_INVALID_HANDLE);
    EXPECT_EQ(driver.call(mark, 5, env_, true), SQL_INVALID_HANDLE);
    EXPECT_EQ(driver.call(mark, SQL_HANDLE_DBC, env_, true), SQL_INVALID_HANDLE);
    EXPECT_EQ(driver.call(mark, SQL_HANDLE_ENV, nullptr, true), SQL_INVALID_HANDLE);
    EXPECT_FALSE(ran);
}

TEST_F(DispatchTest, GetDiagRecAndFieldWidths) {
    Driver::instance().call([](Connection&) -> SQLRETURN { throw SqlException("0123456789", "HY010", SQL_ERROR); },
                            SQL_HANDLE_DBC, dbc_, true);
    SQLCHAR state[6];
    SQLCHAR message[11];
    SQLINTEGER native = 7;
    SQLSMALLINT length = 0;
    EXPECT_EQ(api::DriverGetDiagRec<SQLCHAR>(SQL_HANDLE_DBC, dbc_, 1, state, &native, message, 11, &length),
              SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(state), "HY010");
    EXPECT_EQ(native, 0);
    EXPECT_EQ(api::DriverGetDiagRec<SQLCHAR>(SQL_HANDLE_DBC, dbc_, 1, state, &native, message, 10, &length),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_STREQ(reinterpret_cast<char*>(message), "012345678");
    EXPECT_EQ(length, 10);
    EXPECT_EQ(api::DriverGetDiagRec<SQLCHAR>(SQL_HANDLE_DBC, dbc_, 1, nullptr, nullptr, nullptr, 0, &length),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(api::DriverGetDiagRec<SQLCHAR>(SQL_HANDLE_DBC, dbc_, 2, state, &native, message, 11, &length),
              SQL_NO_DATA);
    EXPECT_EQ(api::DriverGetDiagRec<SQLCHAR>(SQL_HANDLE_DBC, dbc_, 0, state, &native, message, 11, &length), SQL_ERROR);
    native = 7;
    EXPECT_EQ(api::DriverGetDiagRec<SQLCHAR>(SQL_HANDLE_DBC, dbc_, 1, state, &native, message, -1, &length), SQL_ERROR);
    EXPECT_EQ(native, 7);

    SQLWCHAR wstate[6];
    SQLWCHAR wmessage[11];
    EXPECT_EQ(api::DriverGetDiagRec<SQLWCHAR>(SQL_HANDLE_DBC, dbc_, 1, wstate, &native, wmessage, 11, &length),
              SQL_SUCCESS);
    EXPECT_EQ(std::wstring(wstate), L"HY010");
    EXPECT_EQ(std::wstring(wmessage), L"0123456789");
    EXPECT_EQ(length, 10);

    // Field widths: 2, 4 and 8 bytes; text lengths in bytes, four per wide character.
    unsigned char raw[8];
    SQLSMALLINT got = 0;
    EXPECT_EQ(api::DriverGetDiagField(SQL_HANDLE_DBC, dbc_, 0, SQL_DIAG_RETURNCODE, raw, 0, &got, false), SQL_SUCCESS);
    EXPECT_EQ(got, 2);
    EXPECT_EQ(api::DriverGetDiagField(SQL_HANDLE_DBC, dbc_, 0, SQL_DIAG_NUMBER, raw, 0, &got, false), SQL_SUCCESS);
    EXPECT_EQ(got, 4);
    EXPECT_EQ(api::DriverGetDiagField(SQL_HANDLE_DBC, dbc_, 1, SQL_DIAG_ROW_NUMBER, raw, 0, &got, false), SQL_SUCCESS);
    EXPECT_EQ(got, 8);
    SQLWCHAR wide[11];
    EXPECT_EQ(api::DriverGetDiagField(SQL_HANDLE_DBC, dbc_, 1, SQL_DIAG_MESSAGE_TEXT, wide, 44, &got, true),
              SQL_SUCCESS);
    EXPECT_EQ(got, 40);
    EXPECT_EQ(api::DriverGetDiagField(SQL_HANDLE_DBC, dbc_, 1, SQL_DIAG_MESSAGE_TEXT, wide, 40, &got, true),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(std::wstring(wide), L"012345678");
    EXPECT_EQ(api::DriverGetDiagField(SQL_HANDLE_DBC, dbc_, 1, SQL_DIAG_SQLSTATE, nullptr, 0, &got, false),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(got, 5);
    EXPECT_EQ(api::DriverGetDiagField(SQL_HANDLE_DBC, dbc_, 0, SQL_DIAG_CURSOR_ROW_COUNT, raw, 0, &got, false),
              SQL_ERROR);
    EXPECT_EQ(api::DriverGetDiagField(SQL_HANDLE_STMT, dbc_, 0, SQL_DIAG_NUMBER, raw, 0, &got, false),
              SQL_INVALID_HANDLE);
    // None of these changed the area.
    EXPECT_EQ(Records(SQL_HANDLE_DBC, dbc_).size(), 1u);
    EXPECT_EQ(Driver::instance().Lookup<Connection>(dbc_)->GetReturnCode(), SQL_ERROR);
}

TEST_F(DispatchTest, FunctionSupportComesFromOneTable) {
    SQLUSMALLINT list[100];
    SQLUSMALLINT bitmap[SQL_API_ODBC3_ALL_FUNCTIONS_SIZE];
    ASSERT_EQ(api::DriverGetFunctions(dbc_, SQL_API_ALL_FUNCTIONS, list), SQL_SUCCESS);
    ASSERT_EQ(api::DriverGetFunctions(dbc_, SQL_API_ODBC3_ALL_FUNCTIONS, bitmap), SQL_SUCCESS);
    for (SQLUSMALLINT id = 1; id < SQL_API_ODBC3_ALL_FUNCTIONS_SIZE * 16; ++id) {
        if (id == SQL_API_ODBC3_ALL_FUNCTIONS) continue;
        SQLUSMALLINT single = 9;
        ASSERT_EQ(api::DriverGetFunctions(dbc_, id, &single), SQL_SUCCESS);
        EXPECT_EQ(single, SQL_FUNC_EXISTS(bitmap, id) ? SQL_TRUE : SQL_FALSE) << id;
        if (id < 100) {
            EXPECT_EQ(list[id], single) << id;
        }
    }
    const std::pair<SQLUSMALLINT, SQLUSMALLINT> known[] = {
        {SQL_API_SQLSETPOS, SQL_FALSE},
        {SQL_API_SQLDESCRIBEPARAM, SQL_FALSE},
        {SQL_API_SQLERROR, SQL_FALSE},
        {SQL_API_SQLFETCHSCROLL, SQL_TRUE},
        {SQL_API_SQLALLOCCONNECT, SQL_TRUE},
        {SQL_API_SQLGETDIAGREC, SQL_TRUE},
        {1550, SQL_TRUE},
        {SQL_API_SQLBINDPARAM, SQL_FALSE},
    };
    for (const auto& [id, expected] : known) {
        SQLUSMALLINT single = 9;
        api::DriverGetFunctions(dbc_, id, &single);
        EXPECT_EQ(single, expected) << id;
    }
    EXPECT_EQ(api::DriverGetFunctions(dbc_, SQL_API_ALL_FUNCTIONS, nullptr), SQL_SUCCESS);
    EXPECT_EQ(api::DriverGetFunctions(dbc_, SQL_API_SQLFETCH, nullptr), SQL_SUCCESS);
}

TEST_F(DispatchTest, ConnectValuesCannotAddKeys) {
    const char* dsn = "x};UID=evil;PWD={p";
    api::DriverConnect<SQLCHAR>(dbc_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(dsn)), SQL_NTS, nullptr, 0, nullptr,
                                0);
    Connection* con = Driver::instance().Lookup<Connection>(dbc_);
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(con->GetConnectionSettings().GetParameter("DSN"), dsn);
    EXPECT_EQ(con->GetConnectionSettings().GetParameter("UID"), "");
}

TEST_F(DispatchTest, TextOutputsCutShortAreWarnings) {
    const char* query = "SELECT 1";
    SQLCHAR out[4];
    SQLINTEGER length = 0;
    EXPECT_EQ(api::DriverNativeSql<SQLCHAR>(dbc_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(query)), SQL_NTS, out,
                                            sizeof(out), &length),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_STREQ(reinterpret_cast<char*>(out), "SEL");
    EXPECT_EQ(length, 8);
    const auto records = Records(SQL_HANDLE_DBC, dbc_);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, "01004");
    SQLWCHAR wout[9];
    std::wstring wquery = L"SELECT 1";
    EXPECT_EQ(api::DriverNativeSql<SQLWCHAR>(dbc_, wquery.data(), SQL_NTS, wout, 9, &length), SQL_SUCCESS);
    EXPECT_EQ(std::wstring(wout), wquery);
    EXPECT_EQ(length, 8);
}

TEST_F(DispatchTest, CursorNameCutShortIsAWarning) {
    SQLHANDLE stmt = nullptr;
    OpenDbc();
    ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_SUCCESS);
    SQLCHAR name[3];
    SQLSMALLINT length = 0;
    EXPECT_EQ(api::DriverGetCursorName<SQLCHAR>(stmt, name, sizeof(name), &length), SQL_SUCCESS_WITH_INFO);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "AC");
    EXPECT_EQ(length, 7);
    auto records = Records(SQL_HANDLE_STMT, stmt);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, "01004");

    SQLWCHAR wide[8];
    EXPECT_EQ(api::DriverGetCursorName<SQLWCHAR>(stmt, wide, 8, &length), SQL_SUCCESS);
    EXPECT_EQ(std::wstring(wide), L"ACURSOR");
    EXPECT_EQ(length, 7);
    EXPECT_TRUE(Records(SQL_HANDLE_STMT, stmt).empty());
    EXPECT_EQ(api::DriverGetCursorName<SQLCHAR>(stmt, name, -1, &length), SQL_ERROR);
    records = Records(SQL_HANDLE_STMT, stmt);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, "HY090");
}

TEST_F(DispatchTest, ColumnNamesCutShortAreWarnings) {
    SQLHANDLE stmt = nullptr;
    OpenDbc();
    ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_SUCCESS);
    ASSERT_EQ(api::DriverGetTypeInfo(stmt, SQL_ALL_TYPES), SQL_SUCCESS);
    SQLCHAR name[4];
    SQLSMALLINT length = 0;
    SQLSMALLINT type = 0;
    EXPECT_EQ(api::DriverDescribeCol<SQLCHAR>(stmt, 1, name, sizeof(name), &length, &type, nullptr, nullptr, nullptr),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "TYP");
    EXPECT_EQ(length, 9);  // TYPE_NAME
    EXPECT_NE(type, 0);
    auto records = Records(SQL_HANDLE_STMT, stmt);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, "01004");
    // Without a length pointer the cut is still reported.
    EXPECT_EQ(api::DriverDescribeCol<SQLCHAR>(stmt, 1, name, sizeof(name), nullptr, nullptr, nullptr, nullptr, nullptr),
              SQL_SUCCESS_WITH_INFO);

    SQLHANDLE ird = nullptr;
    ASSERT_EQ(api::DriverGetStmtAttr(stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr), SQL_SUCCESS);
    SQLWCHAR wide[4];
    EXPECT_EQ(
        api::DriverGetDescRec<SQLWCHAR>(ird, 1, wide, 4, &length, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(std::wstring(wide), L"TYP");
    EXPECT_EQ(length, 9);
    records = Records(SQL_HANDLE_DESC, ird);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, "01004");
    SQLWCHAR whole[10];
    EXPECT_EQ(api::DriverGetDescRec<SQLWCHAR>(ird, 1, whole, 10, &length, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr),
              SQL_SUCCESS);
}

TEST_F(DispatchTest, CatalogNullRuleAndCancelKinds) {
    SQLHANDLE stmt = nullptr;
    OpenDbc();
    ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_SUCCESS);
    // Identifier mode: a null name is refused before the statement sees it.
    Driver::instance().Lookup<Statement>(stmt)->GetStatementAttributes().SetAttribute(
        SQL_ATTR_METADATA_ID, static_cast<unsigned long>(SQL_TRUE));
    SQLCHAR name[] = "t";
    EXPECT_EQ(api::DriverGetTables<SQLCHAR>(stmt, name, SQL_NTS, name, SQL_NTS, name, SQL_NTS, nullptr, 0), SQL_ERROR);
    const auto records = Records(SQL_HANDLE_STMT, stmt);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], std::make_pair(std::string("HY009"), std::string("Invalid use of null pointer")));
    EXPECT_EQ(api::DriverCloseCursor(nullptr), SQL_ERROR);
    EXPECT_EQ(api::DriverCancelHandle(SQL_HANDLE_ENV, env_), SQL_ERROR);
    EXPECT_EQ(api::DriverCancelHandle(SQL_HANDLE_DBC, dbc_), SQL_SUCCESS);
}

// Stands in for the query-service client: connected at once.
TEST_F(DispatchTest, OutputConnectionStringCutShortIsA01004Warning) {
    quarry_driver_test::ConnectWithoutTheService();
    const std::string in = "TavRegion=us-test-1;UID=someone;PWD=secret";
    SQLCHAR out[8];
    SQLSMALLINT length = 0;
    EXPECT_EQ(
        api::DriverDriverConnect<SQLCHAR>(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(in.c_str())),
                                          SQL_NTS, out, sizeof(out), &length, SQL_DRIVER_NOPROMPT),
        SQL_SUCCESS_WITH_INFO);
    EXPECT_GT(length, 8);
    EXPECT_EQ(std::strlen(reinterpret_cast<char*>(out)), 7u);
    auto records = Records(SQL_HANDLE_DBC, dbc_);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, "01004");
    EXPECT_EQ(records[0].second, "String data, right-truncated");
    EXPECT_EQ(api::DriverDisconnect(dbc_), SQL_SUCCESS);

    std::wstring win(in.begin(), in.end());
    SQLWCHAR wout[4];
    EXPECT_EQ(
        api::DriverDriverConnect<SQLWCHAR>(dbc_, nullptr, win.data(), SQL_NTS, wout, 4, &length, SQL_DRIVER_NOPROMPT),
        SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(std::wcslen(wout), 3u);
    records = Records(SQL_HANDLE_DBC, dbc_);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, "01004");
    Driver::Overrides().SetConnectFactories({});
}

// Texts longer than a 16-bit length reports (a service error quoting a long
// query, a long connection value) are cut so that the length fits and says
// what the buffer got; bytes that are not UTF-8 read as U+FFFD on both roads.
TEST_F(DispatchTest, LongAndIllFormedTextsKeepTheirLengthsTrue) {
    const std::string message = "\xff\xfe" + std::string(39998, 'q');  // 40,000 characters
    Driver::instance().call([&](Connection&) -> SQLRETURN { throw SqlException(message, "42000", SQL_ERROR); },
                            SQL_HANDLE_DBC, dbc_, true);
    const std::string replaced = "\xEF\xBF\xBD\xEF\xBF\xBD" + std::string(39998, 'q');
    const std::wstring wideReplaced = L"\uFFFD\uFFFD" + std::wstring(39998, L'q');
    for (SQLSMALLINT bufferLength : {32767, 1024}) {
        SCOPED_TRACE(bufferLength);
        std::vector<SQLCHAR> narrow(32767, '#');
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = -1;
        EXPECT_EQ(api::DriverGetDiagRec<SQLCHAR>(SQL_HANDLE_DBC, dbc_, 1, state, &native, narrow.data(), bufferLength,
                                                 &length),
                  SQL_SUCCESS_WITH_INFO);
        EXPECT_STREQ(reinterpret_cast<char*>(state), "42000");
        EXPECT_EQ(length, 32766);  // bytes
        std::string got(reinterpret_cast<char*>(narrow.data()));
        EXPECT_EQ(got.size(), std::min<size_t>(32766, bufferLength - 1));
        EXPECT_EQ(got, replaced.substr(0, got.size()));

        std::vector<SQLWCHAR> wide(32767, L'#');
        SQLWCHAR wstate[6] = {};
        length = -1;
        EXPECT_EQ(api::DriverGetDiagRec<SQLWCHAR>(SQL_HANDLE_DBC, dbc_, 1, wstate, &native, wide.data(), bufferLength,
                                                  &length),
                  SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(std::wstring(wstate), L"42000");
        EXPECT_EQ(length, 32766);  // characters
        std::wstring wgot(wide.data());
        EXPECT_EQ(wgot.size(), std::min<size_t>(32766, bufferLength - 1));
        EXPECT_EQ(wgot, wideReplaced.substr(0, wgot.size()));

        // SQLGetDiagField counts bytes on both roads.
        length = -1;
        EXPECT_EQ(api::DriverGetDiagField(SQL_HANDLE_DBC, dbc_, 1, SQL_DIAG_MESSAGE_TEXT, narrow.data(), bufferLength,
                                          &length, false),
                  SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(length, 32766);
        EXPECT_EQ(std::strlen(reinterpret_cast<char*>(narrow.data())), std::min<size_t>(32766, bufferLength - 1));
        length = -1;
        EXPECT_EQ(api::DriverGetDiagField(SQL_HANDLE_DBC, dbc_, 1, SQL_DIAG_MESSAGE_TEXT, wide.data(), bufferLength,
                                          &length, true),
                  SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(length, 32760);  // 8,190 characters of 4 bytes
        EXPECT_EQ(std::wcslen(wide.data()), std::min<size_t>(8190, bufferLength / 4 - 1));
        EXPECT_EQ(std::wstring(wide.data()), wideReplaced.substr(0, std::wcslen(wide.data())));
    }

    quarry_driver_test::ConnectWithoutTheService();
    const std::string in = "TavRegion=us-test-1;UID=someone;PWD=secret;Remark=" + std::string(40000, 'v');
    std::vector<SQLCHAR> out(32767);
    SQLSMALLINT length = -1;
    EXPECT_EQ(
        api::DriverDriverConnect<SQLCHAR>(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(in.c_str())),
                                          SQL_NTS, out.data(), 32767, &length, SQL_DRIVER_NOPROMPT),
        SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(length, 32766);
    EXPECT_EQ(std::strlen(reinterpret_cast<char*>(out.data())), 32766u);
    EXPECT_EQ(api::DriverDisconnect(dbc_), SQL_SUCCESS);
    std::wstring win(in.begin(), in.end());
    std::vector<SQLWCHAR> wout(32767);
    length = -1;
    EXPECT_EQ(api::DriverDriverConnect<SQLWCHAR>(dbc_, nullptr, win.data(), SQL_NTS, wout.data(), 32767, &length,
                                                 SQL_DRIVER_NOPROMPT),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(length, 32766);
    EXPECT_EQ(std::wcslen(wout.data()), 32766u);
    const auto records = Records(SQL_HANDLE_DBC, dbc_);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, "01004");
    EXPECT_EQ(api::DriverDisconnect(dbc_), SQL_SUCCESS);
    Driver::Overrides().SetConnectFactories({});
}

// A client that answers no query itself and has no service clients behind
// it refuses every road into query execution with HYC00.
TEST_F(DispatchTest, QueriesOnAClientWithoutServiceClientsAreRefused) {
    quarry_driver_test::ConnectWithoutTheService();
    SQLCHAR in[] = "TavRegion=us-test-1;UID=someone;PWD=secret";
    ASSERT_TRUE(SQL_SUCCEEDED(
        api::DriverDriverConnect<SQLCHAR>(dbc_, nullptr, in, SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
    const struct {
        const char* road;
        SQLRETURN (*call)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
    } roads[] = {{"execute", api::DriverExecDirect<SQLCHAR>},
                 {"prepare (reads the result's shape)", api::DriverPrepare<SQLCHAR>}};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        SQLHANDLE stmt = nullptr;
        ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_SUCCESS);
        SQLCHAR text[] = "SELECT 1";
        EXPECT_EQ(road.call(stmt, text, SQL_NTS), SQL_ERROR);
        const auto records = Records(SQL_HANDLE_STMT, stmt);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].first, "HYC00");
        EXPECT_EQ(records[0].second, "Optional feature not implemented");
        EXPECT_EQ(api::DriverFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
    }
    EXPECT_EQ(api::DriverDisconnect(dbc_), SQL_SUCCESS);
    Driver::Overrides().SetConnectFactories({});
}

TEST_F(DispatchTest, OdbcVersionThreeEightyIsAccepted) {
    EXPECT_EQ(api::DriverSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(380), 0), SQL_SUCCESS);
    EXPECT_TRUE(Records(SQL_HANDLE_ENV, env_).empty());
    char version[16] = {0};
    SQLSMALLINT length = 0;
    ASSERT_EQ(api::DriverGetInfo(dbc_, SQL_DRIVER_ODBC_VER, version, sizeof(version), &length, false), SQL_SUCCESS);
    EXPECT_STREQ(version, "03.80");
}

// What an application left open when it called exit, and the log its exit
// handler reads.
struct LeftAtExit {
    quarry_driver_test::TraceLog* log = nullptr;
    SQLHANDLE env = nullptr;
    SQLHANDLE dbc = nullptr;
    SQLHANDLE stmt = nullptr;
};

LeftAtExit& Left() {
    static LeftAtExit left;
    return left;
}

// The application's exit handler, registered before its first call of the
// driver, so that it runs after the driver's exit work: it frees what it
// left, makes and frees an environment, and reports each answer and how many
// refusals the log holds.
void CallsAfterTheExitWork() {
    LeftAtExit& left = Left();
    SQLINTEGER version = 0;
    // The exit work has run: what it took out answers no call.
    const SQLRETURN call = api::DriverGetEnvAttr(left.env, SQL_ATTR_ODBC_VERSION, &version, 0, nullptr);
    const SQLRETURN stmtAsDbc = api::DriverFreeHandle(SQL_HANDLE_DBC, left.stmt);
    const SQLRETURN stmt = api::DriverFreeHandle(SQL_HANDLE_STMT, left.stmt);
    const SQLRETURN disconnect = api::DriverDisconnect(left.dbc);
    const SQLRETURN dbc = api::DriverFreeHandle(SQL_HANDLE_DBC, left.dbc);
    const SQLRETURN env = api::DriverFreeHandle(SQL_HANDLE_ENV, left.env);
    SQLHANDLE made = nullptr;
    const SQLRETURN allocated = api::DriverAllocHandle(SQL_HANDLE_ENV, nullptr, &made);
    const SQLRETURN madeCall =
        api::DriverSetEnvAttr(made, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    const SQLRETURN madeFreed = api::DriverFreeHandle(SQL_HANDLE_ENV, made);
    int never = 0;
    const SQLRETURN neverMade = api::DriverFreeHandle(SQL_HANDLE_ENV, &never);
    const std::string text = left.log->Text();
    delete left.log;
    int refusals = 0;
    for (size_t at = text.find("Invalid handle: not allocated, or already freed."); at != std::string::npos;
         at = text.find("Invalid handle: not allocated, or already freed.", at + 1)) {
        ++refusals;
    }
    std::fprintf(stderr,
                 "a call %d; freed: statement %d, connection %d, environment %d; disconnected %d; made after: %d, "
                 "a call %d, freed %d; a statement freed as a connection %d; a value never made %d; refusals "
                 "logged %d\n",
                 call, stmt, dbc, env, disconnect, allocated, madeCall, madeFreed, stmtAsDbc, neverMade, refusals);
    std::fflush(stderr);
    std::_Exit(0);
}

// After the exit work every handle is forgotten: SQLFreeHandle and
// SQLDisconnect on what it took out, and on an environment made afterwards
// (never registered), answer SQL_SUCCESS whatever address the allocator gave
// it, and log no refusal; every other call, a free under another kind and a
// value the driver never made answer SQL_INVALID_HANDLE with the ERROR line
// of a value that names no handle (the registry is empty). In a process of its own: the exit work runs once, at the process's end.
TEST(DriverExitDeathTest, ForgottenHandlesAnswerOneWay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(CallsAfterTheExitWork);
            LeftAtExit& left = Left();
            left.log = new quarry_driver_test::TraceLog();  // the driver's first call
            if (api::DriverAllocHandle(SQL_HANDLE_ENV, nullptr, &left.env) != SQL_SUCCESS ||
                api::DriverSetEnvAttr(left.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0) !=
                    SQL_SUCCESS ||
                api::DriverAllocHandle(SQL_HANDLE_DBC, left.env, &left.dbc) != SQL_SUCCESS ||
                !quarry_driver_test::OpenWithoutTheService(left.dbc) ||
                api::DriverAllocHandle(SQL_HANDLE_STMT, left.dbc, &left.stmt) != SQL_SUCCESS) {
                std::fprintf(stderr, "no handles\n");
                std::_Exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::HasSubstr("a call -2; freed: statement 0, connection 0, environment 0; disconnected 0; made "
                             "after: 0, a call -2, freed 0; a statement freed as a connection -2; a value never "
                             "made -2; refusals logged 4"));
}

// A thread that allocates an environment while the program exits on another,
// stopped right after the environment entered the driver's table (the release
// probe) until the exit work has run.
struct AllocatingAtExit {
    std::atomic<void*> entered{nullptr};  // the handle the probe saw
    std::atomic<bool> exitWorkDone{false};
    std::atomic<bool> returned{false};
    SQLHANDLE env = nullptr;
    SQLRETURN rc = SQL_ERROR;
};

AllocatingAtExit& Allocating() {
    static AllocatingAtExit allocating;
    return allocating;
}

// Waits in the death test's process for `done`, read every millisecond for
// at most 10 s. One of the waits is the application's exit handler's, which
// exit runs after the destructors of every static built since the handler
// was registered, Allocating()'s among them: a condition variable in it
// would be destroyed by then, so the signals are atomic flags (trivially
// destructible: nothing happens to them at exit), and the waits poll them.
// The bound keeps a fault from hanging the test: the wait gives up, the
// child goes on and reports what it saw, and that line fails the match of
// EXPECT_EXIT (the parent sees only the child's exit status and standard
// error, so the child reports rather than asserts).
template <typename Done>
void WaitInChild(Done done) {
    for (int i = 0; i < 10000 && !done(); ++i) usleep(1000);
}

// The application's exit handler, run after the driver's exit work: takes
// the destroyed environment's block back, filled, then lets the allocation go
// on and reports what it answered. The allocator hands a freed block of a
// size to the next request of that size, so a handle read from the destroyed
// environment reads the filling in any build, not only where AddressSanitizer
// stops the read (its quarantine keeps the block from the filled ones).
void ReportTheAllocationAfterTheExitWork() {
    AllocatingAtExit& a = Allocating();
    for (int i = 0; i < 64; ++i) std::memset(::operator new(sizeof(Environment)), 0xA5, sizeof(Environment));
    a.exitWorkDone.store(true);
    WaitInChild([&] { return a.returned.load(); });
    std::fprintf(stderr, "the allocation %s, answered %d, %s\n", a.returned.load() ? "returned" : "never returned",
                 a.rc, a.env == a.entered.load() ? "the handle entered" : "another value");
    std::fflush(stderr);
    std::_Exit(0);
}

// The exit work destroys an environment that a thread has just entered in the
// table (an allocation is no call inside it): the allocation still answers
// SQL_SUCCESS with the handle it entered, read before the exit work began
// (read after, from the destroyed environment, it is the filling of the
// blocks the exit handler took, or AddressSanitizer stops on it).
TEST(DriverExitDeathTest, AnEnvironmentAllocatedAsTheProgramExitsAnswersTheHandleEntered) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(ReportTheAllocationAfterTheExitWork);
            Driver::instance().SetReleaseProbe([](ReleasePoint point, void* handle) {
                if (point != ReleasePoint::Entered) return;
                Allocating().entered.store(handle);
                WaitInChild([] { return Allocating().exitWorkDone.load(); });
            });
            std::thread([] {
                AllocatingAtExit& a = Allocating();
                a.rc = api::DriverAllocHandle(SQL_HANDLE_ENV, nullptr, &a.env);
                a.returned.store(true);
            }).detach();
            WaitInChild([] { return Allocating().entered.load() != nullptr; });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::HasSubstr("the allocation returned, answered 0, the handle entered"));
}

// What a program whose exit handler forks had made before it called exit:
// handles the exit work destroys, and an environment it leaves to a call
// still inside (a thread stopped at the release probe).
struct ForkedByAnExitHandler {
    pid_t parent = 0;
    SQLHANDLE env = nullptr;
    SQLHANDLE dbc = nullptr;
    SQLHANDLE stmt = nullptr;
    SQLHANDLE busyEnv = nullptr;
};

ForkedByAnExitHandler& Forked() {
    static ForkedByAnExitHandler forked;
    return forked;
}

// The forked child's calls, each answer in a line on standard error.
void CallsOfAChildForkedAfterTheExitWork() {
    const ForkedByAnExitHandler& forked = Forked();
    // Its own handles. The environment is made again until it takes the
    // value of the parent's, which the exit work destroyed (the allocator
    // gives back freed memory; AddressSanitizer's with no quarantine, as the
    // test asks of it), so that a value the exit work forgot names one of the
    // child's handles for a while.
    std::vector<SQLHANDLE> others;
    SQLHANDLE env = nullptr;
    SQLRETURN allocated = SQL_ERROR;
    for (int i = 0; i < 256; ++i) {
        if (env != nullptr) others.push_back(env);
        allocated = api::DriverAllocHandle(SQL_HANDLE_ENV, nullptr, &env);
        if (allocated != SQL_SUCCESS || env == forked.env) break;
    }
    const bool atTheParentsValue = env == forked.env;
    const SQLRETURN version =
        api::DriverSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHANDLE dbc = nullptr;
    SQLHANDLE stmt = nullptr;
    SQLHANDLE desc = nullptr;
    const SQLRETURN dbcAllocated = api::DriverAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    SQLCHAR in[] = "TavRegion=us-test-1;UID=someone;PWD=secret";
    const SQLRETURN connect =
        api::DriverDriverConnect<SQLCHAR>(dbc, nullptr, in, SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    SQLCHAR state[6] = {};
    SQLCHAR message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    api::DriverGetDiagRec<SQLCHAR>(SQL_HANDLE_DBC, dbc, 1, state, &native, message, sizeof message, &length);
    const bool refused = std::strcmp(reinterpret_cast<char*>(state), "HY000") == 0 &&
                         std::strcmp(reinterpret_cast<char*>(message), kForkedChildMessage) == 0;
    // Its connection is not open: no statement or descriptor comes from it.
    const SQLRETURN stmtAllocated = api::DriverAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    const SQLRETURN descAllocated = api::DriverAllocHandle(SQL_HANDLE_DESC, dbc, &desc);
    const SQLRETURN dbcFreed = api::DriverFreeHandle(SQL_HANDLE_DBC, dbc);
    const SQLRETURN envFreed = api::DriverFreeHandle(SQL_HANDLE_ENV, env);
    SQLRETURN othersFreed = SQL_SUCCESS;
    for (SQLHANDLE other : others) {
        const SQLRETURN rc = api::DriverFreeHandle(SQL_HANDLE_ENV, other);
        if (rc != SQL_SUCCESS) othersFreed = rc;
    }
    // The parent's handles, as the parent's exit work left them: forgotten,
    // the environment left to a call inside among them, whose calls answer
    // SQL_INVALID_HANDLE and whose frees succeed. The parent's environment's
    // value still succeeds to a free after the child's environment there has
    // gone: a driver manager may still hold the parent's.
    SQLINTEGER read = 0;
    SQLHANDLE made = nullptr;
    const SQLRETURN busyCall = api::DriverGetEnvAttr(forked.busyEnv, SQL_ATTR_ODBC_VERSION, &read, 0, nullptr);
    const SQLRETURN busyDbc = api::DriverAllocHandle(SQL_HANDLE_DBC, forked.busyEnv, &made);
    const SQLRETURN busyFreed = api::DriverFreeHandle(SQL_HANDLE_ENV, forked.busyEnv);
    const SQLRETURN parentsCall = api::DriverGetEnvAttr(forked.env, SQL_ATTR_ODBC_VERSION, &read, 0, nullptr);
    const SQLRETURN parentsStmt = api::DriverFreeHandle(SQL_HANDLE_STMT, forked.stmt);
    const SQLRETURN parentsDisconnect = api::DriverDisconnect(forked.dbc);
    const SQLRETURN parentsDbc = api::DriverFreeHandle(SQL_HANDLE_DBC, forked.dbc);
    const SQLRETURN parentsEnv = api::DriverFreeHandle(SQL_HANDLE_ENV, forked.env);
    std::fprintf(stderr,
                 "child: own environment %d (at the parent's value %d), version %d; connection %d, connect %d "
                 "refused as a forked child's %d; statement %d, descriptor %d; freed %d %d, the others %d. "
                 "Left with a call inside: a call %d, a connection %d, freed %d. The parent's: a call %d; freed: "
                 "statement %d, connection %d, environment %d; disconnected %d\n",
                 allocated, atTheParentsValue, version, dbcAllocated, connect, refused, stmtAllocated, descAllocated,
                 dbcFreed, envFreed, othersFreed, busyCall, busyDbc, busyFreed, parentsCall, parentsStmt, parentsDbc,
                 parentsEnv, parentsDisconnect);
    std::fflush(stderr);
}

// The application's exit handler, registered before its first call of the
// driver, so that it runs after the driver's exit work: forks, and reports
// how the child ended.
void ForkAfterTheExitWork() {
    const pid_t pid = fork();
    if (pid == 0) {
        CallsOfAChildForkedAfterTheExitWork();
        std::_Exit(0);
    }
    const quarry_test::ChildEnd end = quarry_test::ReapWithin(pid, std::chrono::seconds(10));
    std::fprintf(stderr, "child ended: %d\n", end.kind == quarry_test::ChildEnd::kExited && end.code == 0);
    std::fflush(stderr);
    std::_Exit(0);
}

// A child forked by an exit handler after the exit work has begun no exit of
// its own (the SDK's exit state is fresh in it, and so is the driver's): its
// own handles, made at any value, are registered and answer as in any forked
// child (the connect refused with the forked child's message, every free
// SQL_SUCCESS); what its parent's exit work forgot stays forgotten, the
// environment left to a call inside included (no stand-in: the parent had
// forgotten it). In a process of its own: the exit work runs once, at the
// process's end; it waits its bound for the call inside (2 s).
TEST(DriverExitDeathTest, AChildForkedAfterTheExitWorkMakesHandlesOfItsOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Freed memory comes back to the next allocation of its size at once.
    const char* options = std::getenv("ASAN_OPTIONS");
    quarry_test::ScopedEnv asan("ASAN_OPTIONS", std::string(options != nullptr ? options : "") +
                                                    ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    EXPECT_EXIT(
        {
            std::atexit(ForkAfterTheExitWork);
            ForkedByAnExitHandler& forked = Forked();
            forked.parent = getpid();
            SQLHANDLE busyEnv = nullptr;
            if (api::DriverAllocHandle(SQL_HANDLE_ENV, nullptr, &forked.env) != SQL_SUCCESS ||
                api::DriverSetEnvAttr(forked.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                                      0) != SQL_SUCCESS ||
                api::DriverAllocHandle(SQL_HANDLE_DBC, forked.env, &forked.dbc) != SQL_SUCCESS ||
                !quarry_driver_test::OpenWithoutTheService(forked.dbc) ||
                api::DriverAllocHandle(SQL_HANDLE_STMT, forked.dbc, &forked.stmt) != SQL_SUCCESS ||
                api::DriverAllocHandle(SQL_HANDLE_ENV, nullptr, &busyEnv) != SQL_SUCCESS ||
                api::DriverSetEnvAttr(busyEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0) !=
                    SQL_SUCCESS) {
                std::fprintf(stderr, "no handles\n");
                std::_Exit(1);
            }
            forked.busyEnv = busyEnv;
            // A call stays inside the busy environment to the process's end.
            static std::atomic<bool> inside{false};
            Driver::instance().SetReleaseProbe([busyEnv](ReleasePoint point, void* handle) {
                if (point != ReleasePoint::Found || handle != busyEnv || getpid() != Forked().parent) return;
                inside.store(true);
                for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
            });
            std::thread([busyEnv] {
                SQLINTEGER version = 0;
                api::DriverGetEnvAttr(busyEnv, SQL_ATTR_ODBC_VERSION, &version, 0, nullptr);
            }).detach();
            if (!quarry_test::PollUntil([] { return inside.load(); }, "the call inside the busy environment")) {
                std::_Exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(
            ::testing::HasSubstr("child: own environment 0 (at the parent's value 1), version 0; connection 0, "
                                 "connect -1 refused as a forked child's 1; statement -1, descriptor -1; freed 0 0, "
                                 "the others 0. Left with a call inside: a call -2, a connection -2, freed 0. The "
                                 "parent's: a call -2; freed: statement 0, connection 0, environment 0; "
                                 "disconnected 0"),
            ::testing::HasSubstr("child ended: 1")));
}

TEST(DriverInstance, ConcurrentFirstUseBuildsOneObject) {
    std::vector<Driver*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &Driver::instance(); });
    for (auto& t : threads) t.join();
    for (Driver* d : seen) EXPECT_EQ(d, seen[0]);
}

TEST(DriverCache, StoreGetRemove) {
    struct Entry : CacheEntry {
        explicit Entry(int v) : value(v) {}
        int value;
    };
    DriverCache cache;
    cache.store("k", std::make_shared<Entry>(1));
    cache.store("k", std::make_shared<Entry>(2));
    auto held = cache.get("k");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(static_cast<Entry&>(*held).value, 2);
    cache.remove("k");
    EXPECT_EQ(cache.get("k"), nullptr);
    EXPECT_EQ(static_cast<Entry&>(*held).value, 2);
    EXPECT_EQ(cache.get("K"), nullptr);
}

}  // namespace
