// What a program reads about a result that does not arrive whole, through iODBC against the local
// Quarry service (tests/fakes/quarry_service.py, "SELECT TYPED ..."): the records of a bound row that
// holds a number out of range beside a cut one, in ODBC's order (the error first, whatever its
// column).
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <string>
#include <vector>

#include "cask_query_support.h"
#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

class ResultDiagnostics : public CaskQueryTest {
protected:
    void SetUp() override {
        CaskQueryTest::SetUp();
        ASSERT_TRUE(SQL_SUCCEEDED(Connect("GetQueryResults", "cask://results/diagnostics")))
            << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    }
};

// A row whose first column's fraction is cut (01004) and whose second column's whole digits do not fit
// (22003): the row fails, and its first record is the 22003, the cut after it, each naming its column.
TEST_F(ResultDiagnostics, ARowsErrorComesBeforeTheCutBesideIt) {
    ASSERT_EQ(SQL_SUCCESS, Exec("SELECT TYPED part double '1.25', whole double '12345.5'"))
        << FirstRecord(SQL_HANDLE_STMT, stmt_);
    SQLCHAR part[3] = {}, whole[3] = {};
    SQLLEN partLength = 0, wholeLength = 0;
    SQLUSMALLINT status = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, &status, 0));
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_CHAR, part, sizeof part, &partLength));
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 2, SQL_C_CHAR, whole, sizeof whole, &wholeLength));
    EXPECT_EQ(SQL_ERROR, SQLFetch(stmt_));
    EXPECT_EQ(SQL_ROW_ERROR, status);
    EXPECT_EQ(std::string("1."), reinterpret_cast<char*>(part));
    std::vector<std::string> messages;
    EXPECT_EQ((std::vector<std::string>{"22003 row 1 column 2", "01004 row 1 column 1"}), RowRecords(stmt_, &messages));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ("Numeric value out of range.", messages[0]);
}

}  // namespace
}  // namespace quarry_e2e
