// The exported entry points of libquarryodbc.so, loaded directly (the same
// library instance the driver manager uses in this process).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "direct_driver_support.h"
#include "odbc_e2e_support.h"
#include "quarry_service_support.h"

namespace {

// The dynamic symbol table is read with nm, so a helper leaked from the library would break both
// the count and the prefix check. A missing export shows up as a count below 95.
TEST(ExportsE2e, ExactlyTheNinetyFiveOdbcNames) {
    FILE* pipe = popen("nm -D --defined-only " QUARRY_DRIVER_PATH " 2>/dev/null", "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof(line), pipe)) {
        std::string text(line);
        // The name is whatever follows the last space: a line ending in " T SQLFetch" yields
        // "SQLFetch". With no space, npos + 1 wraps to 0 and the whole line is kept.
        const auto space = text.find_last_of(' ');
        std::string name = text.substr(space + 1);
        name.erase(name.find_last_not_of("\n\r") + 1);
        names.insert(name);
    }
    // nm's stderr is discarded, so its exit status is what reveals a failed run.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(names.size(), 95u);
    // Searching backwards from position 0 can match only at the start, making this a prefix test.
    for (const auto& name : names) EXPECT_EQ(name.rfind("SQL", 0), 0u) << name;
    const size_t wide = std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.back() == 'W'; });
    EXPECT_EQ(wide, 31u);
    for (const char* must : {"SQLAllocHandle", "SQLGetDiagRecW", "SQLCancelHandle", "SQLDriverConnectW"}) {
        EXPECT_EQ(names.count(must), 1u) << must;
    }
}

class DirectExports : public ::testing::Test {
protected:
    void SetUp() override {
        quarry_e2e::DefaultIni();
        driver_.emplace(QUARRY_DRIVER_PATH);
        ASSERT_TRUE(driver_->Loaded()) << driver_->Error();
    }
    void TearDown() override { driver_.reset(); }
    // Optional, so that loading waits until SetUp has called DefaultIni and TearDown can drop the
    // driver explicitly.
    std::optional<quarry_e2e::DirectDriver> driver_;
};

TEST_F(DirectExports, FixedAnswersAndFreeStmtOptions) {
    quarry_e2e::DirectDriver& driver = *driver_;
    auto allocHandle = QUARRY_DIRECT_ENTRY(driver, SQLAllocHandle);
    auto freeHandle = QUARRY_DIRECT_ENTRY(driver, SQLFreeHandle);
    auto freeStmt = QUARRY_DIRECT_ENTRY(driver, SQLFreeStmt);
    auto getDiagRec = QUARRY_DIRECT_ENTRY(driver, SQLGetDiagRec);

    EXPECT_EQ(QUARRY_DIRECT_ENTRY(driver, SQLSetPos)(nullptr, 0, 0, 0), SQL_ERROR);
    EXPECT_EQ(QUARRY_DIRECT_ENTRY(driver, SQLEndTran)(SQL_HANDLE_ENV, nullptr, SQL_COMMIT), SQL_SUCCESS);
    // 77 is a marker: finding it unchanged afterwards proves the failing call did not write to its
    // output argument.
    SQLSMALLINT type = 77;
    EXPECT_EQ(QUARRY_DIRECT_ENTRY(driver, SQLDescribeParam)(nullptr, 1, &type, nullptr, nullptr, nullptr), SQL_ERROR);
    EXPECT_EQ(type, 77);

    SQLHANDLE env = nullptr, dbc = nullptr, stmt = nullptr;
    ASSERT_EQ(allocHandle(SQL_HANDLE_ENV, nullptr, &env), SQL_SUCCESS);
    ASSERT_EQ(allocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    // A statement comes from an open connection only: the local service's.
    QuarryTest::LocalQuarryService service;
    std::string connect =
        quarry_e2e::ServiceConnectionString(service.Endpoint(), service.Endpoint(), "GetQueryResults", "");
    ASSERT_TRUE(SQL_SUCCEEDED(QUARRY_DIRECT_ENTRY(driver, SQLDriverConnect)(
        dbc, nullptr, reinterpret_cast<SQLCHAR*>(connect.data()), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
    ASSERT_EQ(allocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    // ODBC defines options 0 to 3, so 4 is the first value past the range and 65535 the largest an
    // SQLUSMALLINT holds.
    for (SQLUSMALLINT option : {SQLUSMALLINT{4}, SQLUSMALLINT{65535}}) {
        EXPECT_EQ(freeStmt(stmt, option), SQL_ERROR) << option;
        SQLCHAR state[6];
        SQLINTEGER native;
        SQLSMALLINT length;
        // SQL_NO_DATA for record 1 means the rejected option left no diagnostic on the statement;
        // the error goes to the log, checked below.
        EXPECT_EQ(getDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, nullptr, 0, &length), SQL_NO_DATA);
    }
    EXPECT_EQ(freeStmt(stmt, SQL_DROP), SQL_SUCCESS);
    // The first SQL_DROP released the statement, so the driver must recognise the stale handle and
    // refuse it.
    EXPECT_EQ(freeStmt(stmt, SQL_DROP), SQL_INVALID_HANDLE);
    EXPECT_EQ(freeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);

    const auto lines = quarry_e2e::ReadLogLines(quarry_e2e::DefaultIni().LogDir());
    auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("TRACE: tid("));
    // The expected text includes the line number in odbc.cc, so moving that code means updating
    // these strings.
    EXPECT_TRUE(has("odbc.cc(544): SQLSetPos: Not implemented. "));
    EXPECT_TRUE(has("odbc.cc(666): SQLEndTran: Not supported by Corvane Quarry! "));
    EXPECT_TRUE(has("odbc.cc(676): SQLDescribeParam: Not supported by Corvane Quarry! "));
    EXPECT_TRUE(has("odbc.cc(260): SQLFreeStmt: Option is not supported: 65535 "));
    EXPECT_TRUE(has("odbc.cc(249): SQLFreeStmt: "));
}

}  // namespace
