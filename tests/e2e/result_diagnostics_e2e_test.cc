// What a program reads about a result that does not arrive whole, through iODBC against the local
// Quarry service (tests/fakes/quarry_service.py, "SELECT TYPED ..."): the records of a bound row that
// holds a number out of range beside a cut one, in ODBC's rank (the error first, whatever its
// column), and the refusal of a result column of a type the driver does not know, which names the
// column and the type.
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

// The query fails with a message that names the column, by its name and place, and its type as the
// service sent it, and says how to read it.
TEST_F(ResultDiagnostics, AColumnOfATypeTheDriverDoesNotKnowIsNamed) {
    EXPECT_EQ(SQL_ERROR, Exec("SELECT TYPED price double '1.5', id uuid '6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f'"));
    EXPECT_EQ(
        "HY000 Invalid data type: the result column \"id\" (column 2) has the type \"uuid\", which the driver cannot "
        "read (cast the column to varchar in the query)",
        FirstRecord(SQL_HANDLE_STMT, stmt_));
}

}  // namespace
}  // namespace quarry_e2e
