// Cells of the service's typed columns read into the C types a program asks for, through iODBC and
// the production driver, on every road: the service's pages, its streamed rows, the result file in
// the object store, and the result file written as tab-separated lines. The local Quarry service
// (tests/fakes/quarry_service.py, "SELECT CELLS <type> ...") gives a column "v" of the type the test
// names the texts the test names, one row each. A fixed-size value's bytes into a SQL_C_BINARY
// buffer shorter than they are fail with 22003 and nothing written, bound (the row SQL_ROW_ERROR
// with a record naming its row and column) and through SQLGetData, so that a loop that reads while
// SQLGetData warns ends. A TIME keeps the fraction the service sent: its text, a timestamp's
// fraction, and 01S07 as SQL_C_TYPE_TIME, which has none. A VARBINARY, whose text the service writes
// as hexadecimal pairs, reads as the bytes they name in SQL_C_BINARY, in parts through SQLGetData,
// and as their text in SQL_C_CHAR and SQL_C_WCHAR; a text that is not hexadecimal pairs fails with
// 22018 only where it is read.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cask_query_support.h"
#include "odbc_e2e_support.h"
#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

class TypedCell : public CaskQueryTest {
protected:
    SQLRETURN Connect(const char* fetcher) { return CaskQueryTest::Connect(fetcher, "cask://results/typed"); }

    // The statement's first record as "<SQLSTATE> row <row> column <column>"; "<none>" without one.
    std::string Record() {
        const std::vector<std::string> records = RowRecords(stmt_);
        return records.empty() ? "<none>" : records.front();
    }

    // Closes the cursor and unbinds.
    void Reset() {
        SQLFreeStmt(stmt_, SQL_CLOSE);
        ASSERT_EQ(SQLFreeStmt(stmt_, SQL_UNBIND), SQL_SUCCESS);
    }
};

// The value of each type, its bytes (the C type's record), and the record's size.
struct FixedValue {
    const char* type;
    const char* text;
    std::vector<unsigned char> bytes;
};

template <typename T>
std::vector<unsigned char> BytesOf(const T& value) {
    const auto* p = reinterpret_cast<const unsigned char*>(&value);
    return std::vector<unsigned char>(p, p + sizeof value);
}

std::vector<FixedValue> FixedValues() {
    SQL_TIMESTAMP_STRUCT stamp;
    std::memset(&stamp, 0, sizeof stamp);
    stamp.year = 2024;
    stamp.month = 1;
    stamp.day = 2;
    stamp.hour = 3;
    stamp.minute = 4;
    stamp.second = 5;
    stamp.fraction = 123000000;
    SQL_DATE_STRUCT date;
    std::memset(&date, 0, sizeof date);
    date.year = 2024;
    date.month = 2;
    date.day = 29;
    return {
        {"DOUBLE", "0.30000000000000004", BytesOf(0.30000000000000004)},
        {"BIGINT", "-9223372036854775808", BytesOf(static_cast<SQLBIGINT>(-9223372036854775807LL - 1))},
        {"DATE", "2024-02-29", BytesOf(date)},
        {"TIMESTAMP", "2024-01-02 03:04:05.123", BytesOf(stamp)},
        {"INTEGER", "-7", BytesOf(static_cast<SQLINTEGER>(-7))},
    };
}

TEST_F(TypedCell, FixedSizeValueIntoAShortBinaryBuffer) {
    for (const FetchRoad& road : kFetchRoads) {
        ASSERT_EQ(Connect(road.fetcher), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
        for (const FixedValue& value : FixedValues()) {
            SCOPED_TRACE(std::string(road.fetcher) + road.tail + ", " + value.type);
            const std::string query = std::string("SELECT CELLS ") + value.type + " '" + value.text + "'" + road.tail;
            const bool fits = value.bytes.size() <= 4;
            // Bound into 4 bytes: the bytes whole, or the row SQL_ROW_ERROR with its record and nothing
            // written.
            SQLUSMALLINT status = 0;
            ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, &status, 0), SQL_SUCCESS);
            unsigned char four[4] = {'#', '#', '#', '#'};
            SQLLEN length = -9;
            ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_BINARY, four, sizeof four, &length), SQL_SUCCESS);
            ASSERT_EQ(Exec(query), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
            if (fits) {
                EXPECT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << Record();
                EXPECT_EQ(status, SQL_ROW_SUCCESS);
                EXPECT_EQ(std::vector<unsigned char>(four, four + 4), value.bytes);
                EXPECT_EQ(length, 4);
            } else {
                EXPECT_EQ(SQLFetch(stmt_), SQL_ERROR);
                EXPECT_EQ(RowRecords(stmt_), std::vector<std::string>{"22003 row 1 column 1"});
                EXPECT_EQ(status, SQL_ROW_ERROR);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 4), "####");
                EXPECT_EQ(length, -9);
            }
            ASSERT_NO_FATAL_FAILURE(Reset());
            ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0), SQL_SUCCESS);

            // Through SQLGetData into 4 bytes, as a program that reads while SQLGetData warns: one
            // call, 22003, nothing written; into a buffer of the value's size, the bytes.
            ASSERT_EQ(Exec(query), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
            ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << Record();
            std::vector<SQLRETURN> calls;
            SQLRETURN rc = SQL_SUCCESS_WITH_INFO;
            std::memset(four, '#', sizeof four);
            length = -9;
            while (rc == SQL_SUCCESS_WITH_INFO && calls.size() < 10) {
                rc = SQLGetData(stmt_, 1, SQL_C_BINARY, four, sizeof four, &length);
                calls.push_back(rc);
            }
            if (fits) {
                EXPECT_EQ(calls, std::vector<SQLRETURN>{SQL_SUCCESS});
                EXPECT_EQ(std::vector<unsigned char>(four, four + 4), value.bytes);
                EXPECT_EQ(length, 4);
            } else {
                EXPECT_EQ(calls, std::vector<SQLRETURN>{SQL_ERROR});
                const std::string record = FirstRecord(SQL_HANDLE_STMT, stmt_);
                EXPECT_EQ(record.substr(0, 5), "22003");
                EXPECT_NE(record.find("Numeric value out of range."), std::string::npos) << record;
                EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 4), "####");
                EXPECT_EQ(length, -9);
            }
            unsigned char whole[32];
            std::memset(whole, '#', sizeof whole);
            EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_BINARY, whole, sizeof whole, &length), SQL_SUCCESS) << Record();
            EXPECT_EQ(std::vector<unsigned char>(whole, whole + value.bytes.size()), value.bytes);
            EXPECT_EQ(length, static_cast<SQLLEN>(value.bytes.size()));
            EXPECT_EQ(whole[value.bytes.size()], '#');
            EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
            ASSERT_NO_FATAL_FAILURE(Reset());
        }
        Disconnect();
    }
}

TEST_F(TypedCell, TimeKeepsItsFraction) {
    const struct {
        const char* text;
        SQLUINTEGER fraction;
    } rows[] = {{"13:45:30.123", 123000000}, {"13:45:30.000", 0}};
    for (const FetchRoad& road : kFetchRoads) {
        SCOPED_TRACE(std::string(road.fetcher) + road.tail);
        ASSERT_EQ(Connect(road.fetcher), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
        char bound[32];
        SQLLEN boundLength = 0;
        ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_CHAR, bound, sizeof bound, &boundLength), SQL_SUCCESS);
        ASSERT_EQ(Exec(std::string("SELECT CELLS TIME '13:45:30.123','13:45:30'") + road.tail), SQL_SUCCESS)
            << FirstRecord(SQL_HANDLE_STMT, stmt_);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.text);
            ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << Record();
            EXPECT_STREQ(bound, row.text);
            EXPECT_EQ(boundLength, 12);
            // In parts of 11 bytes: cut in its fraction with 01004, then the rest.
            char part[11];
            SQLLEN length = 0;
            EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_CHAR, part, sizeof part, &length), SQL_SUCCESS_WITH_INFO);
            EXPECT_EQ(Record().substr(0, 5), "01004");
            EXPECT_EQ(std::string(part) + " " + std::to_string(length), std::string(row.text, 10) + " 12");
            EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_CHAR, part, sizeof part, &length), SQL_SUCCESS);
            EXPECT_EQ(std::string(part) + " " + std::to_string(length), std::string(row.text + 10) + " 2");
            EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_CHAR, part, sizeof part, &length), SQL_NO_DATA);
            SQLWCHAR wide[32] = {};
            EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_WCHAR, wide, sizeof wide, &length), SQL_SUCCESS) << Record();
            EXPECT_EQ(Narrow(wide, 32), row.text);
            SQL_TIMESTAMP_STRUCT stamp = {};
            EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_TYPE_TIMESTAMP, &stamp, sizeof stamp, &length), SQL_SUCCESS)
                << Record();
            EXPECT_EQ(std::to_string(stamp.hour) + ":" + std::to_string(stamp.minute) + ":" +
                          std::to_string(stamp.second) + "." + std::to_string(stamp.fraction),
                      "13:45:30." + std::to_string(row.fraction));
            SQL_TIME_STRUCT time = {};
            EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_TYPE_TIME, &time, sizeof time, &length),
                      row.fraction != 0 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
            EXPECT_EQ(Record().substr(0, 5), row.fraction != 0 ? "01S07" : "<none");
            EXPECT_EQ(time.hour * 10000 + time.minute * 100 + time.second, 134530);
        }
        EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
        ASSERT_NO_FATAL_FAILURE(Reset());
        Disconnect();
    }
}

TEST_F(TypedCell, VarbinaryReadsAsItsBytes) {
    constexpr char kNoPairs[] = "The service's text of a binary value is not pairs of hexadecimal digits.";
    for (const FetchRoad& road : kFetchRoads) {
        SCOPED_TRACE(std::string(road.fetcher) + road.tail);
        ASSERT_EQ(Connect(road.fetcher), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
        const std::string query =
            std::string("SELECT CELLS VARBINARY '68 65 6c 6c 6f','68 65 6c 6c 6f','68 65 6c 6c 6f','6'") + road.tail;
        // Bound: the bytes, then the row whose text is no pairs SQL_ROW_ERROR, nothing written.
        SQLUSMALLINT status = 0;
        ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, &status, 0), SQL_SUCCESS);
        char bound[16];
        SQLLEN boundLength = 0;
        ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_BINARY, bound, sizeof bound, &boundLength), SQL_SUCCESS);
        ASSERT_EQ(Exec(query), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        for (int row = 1; row <= 3; ++row) {
            std::memset(bound, '#', sizeof bound);
            ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << Record();
            EXPECT_EQ(std::string(bound, 6), "hello#");
            EXPECT_EQ(boundLength, 5);
        }
        std::memset(bound, '#', sizeof bound);
        boundLength = -9;
        EXPECT_EQ(SQLFetch(stmt_), SQL_ERROR);
        std::vector<std::string> messages;
        EXPECT_EQ(RowRecords(stmt_, &messages), std::vector<std::string>{"22018 row 1 column 1"});
        ASSERT_FALSE(messages.empty());
        EXPECT_NE(messages.front().find(kNoPairs), std::string::npos) << messages.front();
        EXPECT_EQ(status, SQL_ROW_ERROR);
        EXPECT_EQ(std::string(bound, 2) + std::to_string(boundLength), "##-9");
        ASSERT_NO_FATAL_FAILURE(Reset());
        ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0), SQL_SUCCESS);

        // Through SQLGetData: the bytes in parts of 2, their text narrow and wide.
        ASSERT_EQ(Exec(query), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << Record();
        std::vector<std::string> calls;
        for (SQLRETURN rc = SQL_SUCCESS; rc != SQL_NO_DATA && SQL_SUCCEEDED(rc) && calls.size() < 10;) {
            char two[2];
            SQLLEN length = 0;
            rc = SQLGetData(stmt_, 1, SQL_C_BINARY, two, sizeof two, &length);
            std::string call = std::to_string(rc);
            if (SQL_SUCCEEDED(rc))
                call += " " + std::string(two, std::min<SQLLEN>(length, 2)) + " " + std::to_string(length);
            if (rc == SQL_SUCCESS_WITH_INFO) call += " " + Record().substr(0, 5);
            calls.push_back(call);
        }
        EXPECT_EQ(calls, (std::vector<std::string>{"1 he 5 01004", "1 ll 3 01004", "0 o 1", "100"}));
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << Record();
        char narrow[16];
        SQLLEN length = 0;
        EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_CHAR, narrow, sizeof narrow, &length), SQL_SUCCESS) << Record();
        EXPECT_STREQ(narrow, "68656C6C6F");
        EXPECT_EQ(length, 10);
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << Record();
        SQLWCHAR wide[16] = {};
        EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_WCHAR, wide, sizeof wide, &length), SQL_SUCCESS) << Record();
        EXPECT_EQ(Narrow(wide, 16), "68656C6C6F");
        EXPECT_EQ(length, static_cast<SQLLEN>(10 * sizeof(SQLWCHAR)));
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << Record();
        std::memset(narrow, '#', sizeof narrow);
        length = -9;
        EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_BINARY, narrow, sizeof narrow, &length), SQL_ERROR);
        const std::string record = FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(record.substr(0, 5), "22018");
        EXPECT_NE(record.find(kNoPairs), std::string::npos) << record;
        EXPECT_EQ(std::string(narrow, 2) + std::to_string(length), "##-9");
        EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
        ASSERT_NO_FATAL_FAILURE(Reset());
        Disconnect();
    }
}

}  // namespace
}  // namespace quarry_e2e
