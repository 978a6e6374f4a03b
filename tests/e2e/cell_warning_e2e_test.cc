// A cell whose service text its column reads with a loss, through iODBC and
// the production driver on every road: the service's pages, its streamed rows,
// the result file in the object store, and the result file written as
// tab-separated lines. The local Quarry service (tests/fakes/quarry_service.py,
// "SELECT TEXTS ...") gives an integer and a bigint column the same text per
// row; the strict parse reads "7x" as 7, "12abc" as 12 and "7.5" as 7, each
// with 01S07 ("Fractional data truncated while performing conversion."), which
// the cell keeps beside its value and every read of it gives: a bound row is
// SQL_ROW_SUCCESS_WITH_INFO with a record naming its row and column, and
// SQLGetData answers SQL_SUCCESS_WITH_INFO with the value. A plain text in the
// same cell on the next row reads without a warning.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "cask_query_support.h"
#include "odbc_e2e_support.h"
#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

// The rows of the result: the text of both integer columns, the value it reads as, and whether it
// reads with a loss. A plain text follows texts read with a loss in the same cell, and so does a text
// the parse reads whole off its fast path ("7.0"); in arrays of three the texts read with a loss lie
// at every place of a row set.
const struct Text {
    const char* text;
    SQLBIGINT value;
    bool loss;
} kTexts[] = {
    {"7x", 7, true}, {"8", 8, false},   {"12abc", 12, true}, {"7.5", 7, true}, {"7.0", 7, false},
    {"7x", 7, true}, {"-9", -9, false}, {"12abc", 12, true}, {"7.5", 7, true},
};
constexpr int kRows = static_cast<int>(std::size(kTexts));
constexpr const char* kLoss = "Fractional data truncated while performing conversion.";

// The four roads: the reader the connection names, the tail of the query, and where the rows come
// from.
enum class Source { kPages, kStream, kFile };
const struct Road {
    const char* fetcher;
    const char* tail;
    Source source;
} kRoads[] = {
    {"GetQueryResults", "", Source::kPages},
    {"GetQueryResultsStream", "", Source::kStream},
    {"Cask", "", Source::kFile},
    {"Cask", " TABBED", Source::kFile},
};

std::string Query(const Road& road) {
    std::string query = "SELECT TEXTS ";
    for (int i = 0; i < kRows; ++i) query += std::string(i == 0 ? "'" : ",'") + kTexts[i].text + "'";
    return query + road.tail;
}

// The records of the statement as RowRecords gives them; every 01S07 record carries the loss's
// message.
std::vector<std::string> Records(SQLHSTMT stmt) {
    std::vector<std::string> messages;
    const std::vector<std::string> out = RowRecords(stmt, &messages);
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i].rfind("01S07 ", 0) == 0) {
            EXPECT_NE(messages[i].find(kLoss), std::string::npos) << messages[i];
        }
    }
    return out;
}

// The connection of the CaskQuery tests, result files under cask://results/warned.
class CellWarning : public CaskQueryTest {
protected:
    // Whether the rows of the queries since the last call came from where `road` takes them.
    void ExpectRowsFrom(const Road& road) {
        bool fileRead = false;
        for (const auto& r : store_->Requests()) fileRead = fileRead || r.method == "GET";
        const std::string requests = service_->Requests();
        const size_t streamed = requests.find("\"method\": \"GET\"", streamedBefore_);
        EXPECT_EQ(fileRead, road.source == Source::kFile);
        EXPECT_EQ(streamed != std::string::npos, road.source == Source::kStream);
        store_->ClearRequests();
        streamedBefore_ = requests.size();
    }

    SQLRETURN Connect(const char* fetcher) { return CaskQueryTest::Connect(fetcher, "cask://results/warned"); }

    size_t streamedBefore_ = 0;
};

// Bound as SQL_C_SLONG (integer) and SQL_C_SBIGINT (bigint), one row at a time and in row-wise and
// column-wise arrays of three: every value as read; a row with a loss SQL_ROW_SUCCESS_WITH_INFO with
// one 01S07 record per column naming its row in the row set and the column, the others
// SQL_ROW_SUCCESS; the call SQL_SUCCESS_WITH_INFO when a row of its set had a loss, else SQL_SUCCESS.
TEST_F(CellWarning, ABoundCellReadWithALossGivesItsWarningOnEveryRoad) {
    constexpr SQLULEN kMaxSet = 3;
    const struct Case {
        const char* what;
        SQLULEN rowset;
        bool rowWise;
    } cases[] = {
        {"one row", 1, false},
        {"row-wise arrays", kMaxSet, true},
        {"column-wise arrays", kMaxSet, false},
    };
    struct Row {
        SQLINTEGER i;
        SQLLEN iInd;
        SQLBIGINT b;
        SQLLEN bInd;
        SQLCHAR name[16];
        SQLLEN nameInd;
    };
    for (const Road& road : kRoads) {
        ASSERT_EQ(Connect(road.fetcher), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.fetcher) + road.tail + ", " + c.what);
            Row rows[kMaxSet];
            SQLINTEGER is[kMaxSet];
            SQLLEN iInd[kMaxSet];
            SQLBIGINT bs[kMaxSet];
            SQLLEN bInd[kMaxSet];
            SQLCHAR names[kMaxSet][16];
            SQLLEN nameInd[kMaxSet];
            SQLUSMALLINT status[kMaxSet];
            SQLULEN fetched = 0;
            ASSERT_TRUE(SetRowArray(c.rowset, c.rowWise ? sizeof(Row) : SQL_BIND_BY_COLUMN, status, &fetched));
            if (c.rowWise) {
                ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_SLONG, &rows[0].i, 0, &rows[0].iInd), SQL_SUCCESS);
                ASSERT_EQ(SQLBindCol(stmt_, 2, SQL_C_SBIGINT, &rows[0].b, 0, &rows[0].bInd), SQL_SUCCESS);
                ASSERT_EQ(SQLBindCol(stmt_, 3, SQL_C_CHAR, rows[0].name, sizeof rows[0].name, &rows[0].nameInd),
                          SQL_SUCCESS);
            } else {
                ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_SLONG, is, 0, iInd), SQL_SUCCESS);
                ASSERT_EQ(SQLBindCol(stmt_, 2, SQL_C_SBIGINT, bs, 0, bInd), SQL_SUCCESS);
                ASSERT_EQ(SQLBindCol(stmt_, 3, SQL_C_CHAR, names, sizeof names[0], nameInd), SQL_SUCCESS);
            }
            ASSERT_EQ(Exec(Query(road)), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
            int seen = 0;
            for (int calls = 0;; ++calls) {
                ASSERT_LE(calls, kRows) << "the fetches never end";
                std::memset(static_cast<void*>(rows), 0xA5, sizeof rows);
                std::memset(is, 0xA5, sizeof is);
                std::memset(bs, 0xA5, sizeof bs);
                fetched = 999;
                const SQLRETURN rc = SQLFetch(stmt_);
                if (rc == SQL_NO_DATA) break;
                ASSERT_EQ(fetched, std::min<SQLULEN>(c.rowset, kRows - seen))
                    << "rc " << rc << ", " << FirstRecord(SQL_HANDLE_STMT, stmt_);
                std::vector<std::string> expectedRecords;
                bool anyLoss = false;
                for (SQLULEN r = 0; r < fetched; ++r, ++seen) {
                    const Text& t = kTexts[seen];
                    SCOPED_TRACE(std::string("row ") + std::to_string(seen + 1) + " \"" + t.text + "\"");
                    EXPECT_EQ(c.rowWise ? rows[r].i : is[r], t.value);
                    EXPECT_EQ(c.rowWise ? rows[r].b : bs[r], t.value);
                    const char* name = reinterpret_cast<const char*>(c.rowWise ? rows[r].name : names[r]);
                    EXPECT_EQ(std::string(name), "r" + std::to_string(seen + 1));
                    EXPECT_EQ(status[r], t.loss ? SQL_ROW_SUCCESS_WITH_INFO : SQL_ROW_SUCCESS);
                    if (!t.loss) continue;
                    anyLoss = true;
                    const std::string slot = "01S07 row " + std::to_string(r + 1);
                    expectedRecords.push_back(slot + " column 1");
                    expectedRecords.push_back(slot + " column 2");
                }
                EXPECT_EQ(rc, anyLoss ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
                EXPECT_EQ(Records(stmt_), expectedRecords);
            }
            EXPECT_EQ(seen, kRows);
            SQLCloseCursor(stmt_);
        }
        ASSERT_EQ(SQLFreeStmt(stmt_, SQL_UNBIND), SQL_SUCCESS);
        Disconnect();
        ExpectRowsFrom(road);
    }
}

// Through SQLGetData, nothing bound: each integer cell as SQL_C_SLONG, SQL_C_SBIGINT and SQL_C_CHAR
// gives its value, SQL_SUCCESS_WITH_INFO and one 01S07 record for a text read with a loss, and
// SQL_SUCCESS without a record for the others, however often it is read. Into a byte buffer too short
// for it, the read's own error (22003, nothing written) is the one given. The text column, which the
// streamed and result-file readers hand out without a cell, reads as ever.
TEST_F(CellWarning, SQLGetDataOfACellReadWithALossGivesItsWarningOnEveryRoad) {
    for (const Road& road : kRoads) {
        ASSERT_EQ(Connect(road.fetcher), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
        SCOPED_TRACE(std::string(road.fetcher) + road.tail);
        ASSERT_EQ(Exec(Query(road)), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        for (int row = 0; row < kRows; ++row) {
            const Text& t = kTexts[row];
            SCOPED_TRACE(std::string("row ") + std::to_string(row + 1) + " \"" + t.text + "\"");
            ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
            const SQLRETURN expectedRc = t.loss ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
            // A record of SQLGetData names no row or column in a row set.
            const std::string unnumbered = " row " + std::to_string(SQL_ROW_NUMBER_UNKNOWN) + " column " +
                                           std::to_string(SQL_COLUMN_NUMBER_UNKNOWN);
            const std::vector<std::string> expectedRecords =
                t.loss ? std::vector<std::string>{"01S07" + unnumbered} : std::vector<std::string>{};
            for (SQLUSMALLINT column : {1, 2}) {
                SCOPED_TRACE("column " + std::to_string(column));
                for (int pass = 0; pass < 2; ++pass) {
                    SQLINTEGER i = 0x5A5A5A5A;
                    SQLLEN length = 0;
                    EXPECT_EQ(SQLGetData(stmt_, column, SQL_C_SLONG, &i, 0, &length), expectedRc);
                    EXPECT_EQ(i, t.value);
                    EXPECT_EQ(Records(stmt_), expectedRecords);
                }
                SQLBIGINT b = 0x5A5A5A5A;
                SQLLEN length = 0;
                EXPECT_EQ(SQLGetData(stmt_, column, SQL_C_SBIGINT, &b, 0, &length), expectedRc);
                EXPECT_EQ(b, t.value);
                EXPECT_EQ(Records(stmt_), expectedRecords);
                char text[16] = {};
                EXPECT_EQ(SQLGetData(stmt_, column, SQL_C_CHAR, text, sizeof text, &length), expectedRc);
                EXPECT_EQ(std::string(text), std::to_string(t.value));
                EXPECT_EQ(Records(stmt_), expectedRecords);
                unsigned char bytes[2] = {0x5A, 0x5A};
                EXPECT_EQ(SQLGetData(stmt_, column, SQL_C_BINARY, bytes, sizeof bytes, &length), SQL_ERROR);
                EXPECT_EQ(bytes[0], 0x5A);
                EXPECT_EQ(Records(stmt_), std::vector<std::string>{"22003" + unnumbered});
            }
            char name[16] = {};
            SQLLEN length = 0;
            EXPECT_EQ(SQLGetData(stmt_, 3, SQL_C_CHAR, name, sizeof name, &length), SQL_SUCCESS);
            EXPECT_EQ(std::string(name), "r" + std::to_string(row + 1));
        }
        EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
        SQLCloseCursor(stmt_);
        Disconnect();
        ExpectRowsFrom(road);
    }
}

// A DECIMAL cell read as SQL_C_NUMERIC at a smaller scale than its text's is rounded half away from
// zero, as a DOUBLE cell is, with 01S07 where a digit other than zero is dropped: through SQLGetData
// at the ARD's default scale, 0, and bound with the ARD's precision and scale. A program reading money
// so is told of the rounding.
TEST_F(CellWarning, ADecimalCellAtASmallerScaleIsRoundedWithItsWarning) {
    const char* const kRounded = "Data converted with truncation of fractional digits.";
    const struct {
        const char* text;
        SQLCHAR sign;
        unsigned atScale0;   // the magnitude at scale 0 (SQLGetData)
        unsigned atScale1;   // at scale 1 (bound)
        bool warnsAtScale1;  // 01S07 at scale 1 (always at scale 0)
    } rows[] = {
        {"19.99", 1, 20, 200, true}, {"19.95", 1, 20, 200, true}, {"19.49", 1, 19, 195, true},
        {"19.94", 1, 20, 199, true}, {"-0.5", 0, 1, 5, false},
    };
    std::string query = "SELECT CELLS DECIMAL ";
    for (const auto& row : rows) query += std::string(query.back() == ' ' ? "'" : ",'") + row.text + "'";
    const auto magnitude = [](const SQL_NUMERIC_STRUCT& n) { return n.val[0] | n.val[1] << 8 | n.val[2] << 16; };
    ASSERT_EQ(Connect("GetQueryResults"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    const std::string unnumbered =
        " row " + std::to_string(SQL_ROW_NUMBER_UNKNOWN) + " column " + std::to_string(SQL_COLUMN_NUMBER_UNKNOWN);

    ASSERT_EQ(Exec(query), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("SQLGetData of ") + row.text);
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        SQL_NUMERIC_STRUCT value;
        std::memset(&value, 0xA5, sizeof value);
        SQLLEN length = 0;
        EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_NUMERIC, &value, sizeof value, &length), SQL_SUCCESS_WITH_INFO);
        std::vector<std::string> messages;
        EXPECT_EQ(RowRecords(stmt_, &messages), std::vector<std::string>{"01S07" + unnumbered});
        EXPECT_NE(messages.at(0).find(kRounded), std::string::npos) << messages[0];
        EXPECT_EQ(magnitude(value), row.atScale0);
        EXPECT_EQ(value.scale, 0);
        EXPECT_EQ(value.sign, row.sign);
    }
    SQLCloseCursor(stmt_);

    SQLHDESC ard = SQL_NULL_HDESC;
    ASSERT_EQ(SQLGetStmtAttr(stmt_, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr), SQL_SUCCESS);
    SQL_NUMERIC_STRUCT bound;
    SQLLEN length = 0;
    ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_NUMERIC, &bound, sizeof bound, &length), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_PRECISION, reinterpret_cast<SQLPOINTER>(10), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_SCALE, reinterpret_cast<SQLPOINTER>(1), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_DATA_PTR, &bound, 0), SQL_SUCCESS);
    ASSERT_EQ(Exec(query), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("bound ") + row.text);
        std::memset(&bound, 0xA5, sizeof bound);
        EXPECT_EQ(SQLFetch(stmt_), row.warnsAtScale1 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
        EXPECT_EQ(RowRecords(stmt_),
                  row.warnsAtScale1 ? std::vector<std::string>{"01S07 row 1 column 1"} : std::vector<std::string>{});
        EXPECT_EQ(magnitude(bound), row.atScale1);
        EXPECT_EQ(bound.precision, 10);
        EXPECT_EQ(bound.scale, 1);
        EXPECT_EQ(bound.sign, row.sign);
    }
    EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
    SQLCloseCursor(stmt_);
    ASSERT_EQ(SQLFreeStmt(stmt_, SQL_UNBIND), SQL_SUCCESS);
}

}  // namespace
}  // namespace quarry_e2e
