// A floating cell read as text through iODBC and the production driver, on every road: the service's
// pages, its streamed rows, the result file in the object store, and the result file written as
// tab-separated lines. The local Quarry service (tests/fakes/quarry_service.py, "SELECT FLOATS ...")
// gives a double, a real or a float column the texts the test names. Every road reads the text into
// a number, and the number is written again in the driver's own notation (ToString in
// src/driver/conversion/converter.cc: that of %g at 15 digits, 8 for a float, with the fewest digits
// that read back as the value, every whole digit in fixed notation). Each text here is already in
// that notation, so the program reads it back unchanged, bound narrow and through SQLGetData wide,
// and as SQL_C_DOUBLE or SQL_C_FLOAT the value it names, bit for bit; a text in another notation
// (1E15, 1.50) reads in the driver's (1e+15, 1.5).
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "cask_query_support.h"
#include "odbc_e2e_support.h"
#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

// The columns: the service's type name and the texts of its rows.
const struct Column {
    const char* type;
    bool isDouble;
    std::vector<const char*> texts;
} kColumns[] = {
    {"DOUBLE",
     true,
     {"3.141592653589793", "0.30000000000000004", "0.3333333333333333", "123456789.12345678", "9.007199254740992e+15",
      "5e-324", "2.5e-310", "1.7976931348623157e+308", "-1.7976931348623157e+308", "-0", "0.1",
      "0.010162231512367725"}},
    {"REAL", false, {"3.1415927", "0.0101622315", "16777216", "1e-45", "2.5e-40", "3.4028235e+38", "-1.23456795e-20"}},
    {"FLOAT", false, {"0.1", "0.33333334", "-0"}},
};

std::string Query(const Column& column, const FetchRoad& road) {
    std::string query = std::string("SELECT FLOATS ") + column.type + " ";
    for (size_t i = 0; i < column.texts.size(); ++i) query += std::string(i == 0 ? "'" : ",'") + column.texts[i] + "'";
    return query + road.tail;
}

// Whether the value in `bytes` (a double or a float) is the one `text` names, bit for bit.
::testing::AssertionResult IsValueOf(const void* bytes, bool isDouble, const std::string& text) {
    const char* const end = text.data() + text.size();
    if (isDouble) {
        double named = 0;
        if (std::from_chars(text.data(), end, named).ec != std::errc()) return ::testing::AssertionFailure() << text;
        if (std::memcmp(bytes, &named, sizeof named) == 0) return ::testing::AssertionSuccess();
    } else {
        float named = 0;
        if (std::from_chars(text.data(), end, named).ec != std::errc()) return ::testing::AssertionFailure() << text;
        if (std::memcmp(bytes, &named, sizeof named) == 0) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "another value than " << text;
}

class FloatingCell : public CaskQueryTest {
protected:
    SQLRETURN Connect(const char* fetcher) { return CaskQueryTest::Connect(fetcher, "cask://results/floating"); }
};

TEST_F(FloatingCell, ReadsAsTheServicesTextOnEveryRoad) {
    for (const FetchRoad& road : kFetchRoads) {
        ASSERT_EQ(Connect(road.fetcher), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
        for (const Column& column : kColumns) {
            SCOPED_TRACE(std::string(road.fetcher) + road.tail + ", " + column.type);
            // Bound as text: each row's text in the narrow buffer.
            char bound[32];
            SQLLEN boundLength = 0;
            ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_CHAR, bound, sizeof bound, &boundLength), SQL_SUCCESS);
            ASSERT_EQ(Exec(Query(column, road)), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
            for (const char* text : column.texts) {
                SCOPED_TRACE(text);
                std::memset(bound, 'x', sizeof bound);
                ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
                EXPECT_EQ(std::string(bound), text);
                EXPECT_EQ(boundLength, static_cast<SQLLEN>(std::strlen(text)));
                // Read again, wide and as a number.
                SQLWCHAR wide[32] = {};
                SQLLEN length = 0;
                EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_WCHAR, wide, sizeof wide, &length), SQL_SUCCESS);
                std::string narrowed;
                for (const SQLWCHAR* c = wide; *c != 0; ++c) narrowed += static_cast<char>(*c);
                EXPECT_EQ(narrowed, text);
                unsigned char value[8] = {};
                EXPECT_EQ(SQLGetData(stmt_, 1, column.isDouble ? SQL_C_DOUBLE : SQL_C_FLOAT, value, 0, &length),
                          SQL_SUCCESS);
                EXPECT_TRUE(IsValueOf(value, column.isDouble, text));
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
