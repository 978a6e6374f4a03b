// A value read into the buffer its column asks for, through iODBC and the production driver, on
// every road: the service's pages, its streamed rows, the result file in the object store, and the
// result file written as tab-separated lines. The local Quarry service (tests/fakes/quarry_service.py,
// "SELECT CELLS <type>(<p>,<s>) ...") gives a column of the declared type the texts the test names. A
// program that sizes its buffer by the column, its display size plus one (as isql and DBD::ODBC do),
// reads every value whole: a negative decimal whose digits are all after its point (its sign, a zero
// and the point before them) and a character column's UTF-8 text, up to four bytes a character,
// while the column size stays the declared one.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <string>
#include <vector>

#include "cask_query_support.h"
#include "odbc_e2e_support.h"
#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

const struct Column {
    const char* type;  // as the scripted query names it
    SQLULEN columnSize;
    SQLLEN displaySize;
    std::vector<std::string> texts;  // the service's, in UTF-8
} kColumns[] = {
    {"decimal(4,4)", 4, 7, {"-0.0025", "-0.9999", "0.0025"}},
    {"decimal(10,10)", 10, 13, {"-0.0000000001"}},
    {"decimal(38,38)", 38, 41, {"-0.12345678901234567890123456789012345678"}},
    {"decimal(10,2)", 10, 12, {"-99999999.99"}},
    {"varchar(6)", 6, 24, {"Müller", "城市城市城市"}},
    {"char(6)", 6, 24, {"Straße"}},
};

// UTF-8 text as iODBC's wide characters (UTF-32).
std::wstring Widened(const std::string& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const int extra = byte < 0x80 ? 0 : byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
        wchar_t c = extra == 0 ? byte : byte & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out += c;
        i += 1 + extra;
    }
    return out;
}

class ColumnSize : public CaskQueryTest {};

TEST_F(ColumnSize, EveryValueReadsWholeIntoItsDisplaySizePlusOne) {
    for (const FetchRoad& road : kFetchRoads) {
        ASSERT_EQ(Connect(road.fetcher, "cask://results/sizes"), SQL_SUCCESS)
            << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
        for (const Column& column : kColumns) {
            SCOPED_TRACE(std::string(road.fetcher) + road.tail + ", " + column.type);
            std::string query = std::string("SELECT CELLS ") + column.type + " ";
            for (size_t i = 0; i < column.texts.size(); ++i) query += (i == 0 ? "'" : ",'") + column.texts[i] + "'";
            // The text beyond ASCII goes wide: a narrow call through iODBC needs a UTF-8 locale.
            std::wstring wideQuery = Widened(query + road.tail);
            ASSERT_EQ(SQLExecDirectW(stmt_, reinterpret_cast<SQLWCHAR*>(wideQuery.data()), SQL_NTS), SQL_SUCCESS)
                << FirstRecord(SQL_HANDLE_STMT, stmt_);
            SQLLEN display = 0;
            ASSERT_EQ(SQLColAttribute(stmt_, 1, SQL_DESC_DISPLAY_SIZE, nullptr, 0, nullptr, &display), SQL_SUCCESS);
            EXPECT_EQ(display, column.displaySize);
            SQLCHAR name[8];
            SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
            SQLULEN size = 0;
            ASSERT_EQ(SQLDescribeCol(stmt_, 1, name, sizeof name, &nameLength, &type, &size, &digits, &nullable),
                      SQL_SUCCESS);
            EXPECT_EQ(size, column.columnSize);
            // Bound narrow, the buffer the display size asks for, then read again wide into as many
            // characters.
            std::vector<char> bound(static_cast<size_t>(display) + 1);
            SQLLEN boundLength = 0;
            ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_CHAR, bound.data(), static_cast<SQLLEN>(bound.size()), &boundLength),
                      SQL_SUCCESS);
            for (const std::string& text : column.texts) {
                SCOPED_TRACE(text);
                ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
                EXPECT_EQ(std::string(bound.data()), text);
                EXPECT_EQ(boundLength, static_cast<SQLLEN>(text.size()));
                std::vector<SQLWCHAR> wide(bound.size());
                SQLLEN wideLength = 0;
                EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_WCHAR, wide.data(),
                                     static_cast<SQLLEN>(wide.size() * sizeof(SQLWCHAR)), &wideLength),
                          SQL_SUCCESS)
                    << FirstRecord(SQL_HANDLE_STMT, stmt_);
                EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(wide.data())), Widened(text));
            }
            EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
            SQLCloseCursor(stmt_);
            ASSERT_EQ(SQLFreeStmt(stmt_, SQL_UNBIND), SQL_SUCCESS);
        }
        Disconnect();
    }
}

}  // namespace
}  // namespace quarry_e2e
