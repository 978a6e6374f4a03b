// What SQLGetData reads after a fetch whose last row the reader refused, through iODBC and the
// production driver on every road: the service's pages, its streamed rows, the result file in the
// object store, and the result file written as tab-separated lines. The local Quarry service
// (tests/fakes/quarry_service.py, "SELECT MISFITS ...") gives rows of the columns id (integer: i),
// name ("r<i>") and note; a WIDE row holds four values for the three columns, and a WIDE row given
// as ONE value is one text of four tab-separated fields, which every road that splits it refuses
// (the result file's CSV form reads a value holding tabs as one field: not refused there).
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "cask_query_support.h"
#include "odbc_e2e_support.h"
#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

// The four roads: the reader the connection names, the tail of the query, and whether a row given
// as one value of four tab-separated fields is refused on it.
const struct Road {
    const char* name;  // the test's name
    const char* fetcher;
    const char* tail;
    bool splitsOneValue;
} kRoads[] = {
    {"Pages", "GetQueryResults", "", true},
    {"StreamedRows", "GetQueryResultsStream", "", true},
    {"ResultFile", "Cask", "", false},
    {"ResultFileTabSeparated", "Cask", " TABBED", true},
};

// The results: rows 1..rows, the refused ones among them.
const struct Case {
    const char* what;
    int rows;
    std::vector<int> refused;
} kCases[] = {
    {"rows 1-3 good, row 4 refused", 4, {4}}, {"row 1 good, row 2 refused", 2, {2}},
    {"the last of 21 refused", 21, {21}},     {"the last two of 5 refused", 5, {4, 5}},
    {"row 4 of 5 refused", 5, {4}},
};

class RefusedLastRow : public CaskQueryTest, public ::testing::WithParamInterface<size_t> {
protected:
    // Columns 1 and 2 of the current row through SQLGetData: "<id> <name>", or the SQLSTATE of the
    // failed read.
    std::string Current() {
        SQLINTEGER id = 0;
        char name[16] = {};
        SQLLEN length = 0;
        if (SQLGetData(stmt_, 1, SQL_C_SLONG, &id, 0, &length) != SQL_SUCCESS)
            return FirstState(SQL_HANDLE_STMT, stmt_);
        if (SQLGetData(stmt_, 2, SQL_C_CHAR, name, sizeof name, &length) != SQL_SUCCESS)
            return FirstState(SQL_HANDLE_STMT, stmt_);
        return std::to_string(id) + " " + name;
    }
};

// After a fetch whose last row was refused SQLGetData answers HY109 and reads no cell of another row:
// when that row ends a full row set, and when it ends a short last set, where the reader went on to
// find the end of the rows in the same call. After a good last row it reads that row. Nothing bound,
// one row at a time and in arrays of 3 and 7; blocks (pages, streamed batches) of three rows. After
// SQL_NO_DATA no row is current (24000).
TEST_P(RefusedLastRow, SqlGetDataReadsNothingOfARefusedLastRow) {
    const Road& road = kRoads[GetParam()];
    constexpr SQLULEN kMaxSet = 7;
    ASSERT_EQ(Connect(road.fetcher, "cask://results/refused", "RowsToFetchPerBlock=3;"), SQL_SUCCESS)
        << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    SQLUSMALLINT status[kMaxSet];
    SQLULEN fetched = 0;
    for (const bool oneValue : {false, true}) {
        if (oneValue && !road.splitsOneValue) continue;
        for (const Case& c : kCases) {
            const auto isRefused = [&c](int id) {
                return std::find(c.refused.begin(), c.refused.end(), id) != c.refused.end();
            };
            std::string refused;
            for (const int id : c.refused) refused += (refused.empty() ? "" : ",") + std::to_string(id);
            const std::string query = "SELECT MISFITS " + std::to_string(c.rows) + " WIDE " + refused +
                                      (oneValue ? " ONE " + refused : std::string()) + road.tail;
            for (const SQLULEN rowset : {1ul, 3ul, kMaxSet}) {
                SCOPED_TRACE(query + ", sets of " + std::to_string(rowset));
                ASSERT_TRUE(SetRowArray(rowset, SQL_BIND_BY_COLUMN, status, &fetched));
                ASSERT_EQ(Exec(query), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
                int next = 1;
                for (int calls = 0;; ++calls) {
                    ASSERT_LE(calls, c.rows) << "the fetches never end";
                    std::fill(std::begin(status), std::end(status), static_cast<SQLUSMALLINT>(0xEEEE));
                    fetched = 999;
                    const SQLRETURN rc = SQLFetch(stmt_);
                    if (next > c.rows) {
                        EXPECT_EQ(rc, SQL_NO_DATA) << FirstRecord(SQL_HANDLE_STMT, stmt_);
                        EXPECT_EQ(Current(), "24000");
                        break;
                    }
                    const int last = std::min(next + static_cast<int>(rowset) - 1, c.rows);
                    ASSERT_EQ(fetched, static_cast<SQLULEN>(last - next + 1))
                        << "from row " << next << ", rc " << rc << ", " << FirstRecord(SQL_HANDLE_STMT, stmt_);
                    int errors = 0;
                    for (int id = next; id <= last; ++id) {
                        EXPECT_EQ(status[id - next], isRefused(id) ? SQL_ROW_ERROR : SQL_ROW_SUCCESS) << "row " << id;
                        if (isRefused(id)) ++errors;
                    }
                    EXPECT_EQ(rc, errors == last - next + 1 ? SQL_ERROR
                                  : errors != 0             ? SQL_SUCCESS_WITH_INFO
                                                            : SQL_SUCCESS)
                        << "from row " << next;
                    EXPECT_EQ(Current(), isRefused(last) ? "HY109" : std::to_string(last) + " r" + std::to_string(last))
                        << "after row " << last;
                    next = last + 1;
                }
                SQLCloseCursor(stmt_);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, RefusedLastRow, ::testing::Range<size_t>(0, std::size(kRoads)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(kRoads[info.param].name);
                         });

}  // namespace
}  // namespace quarry_e2e
