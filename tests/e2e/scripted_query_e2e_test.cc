// Statements through iODBC over the scripted query service: direct
// execution, result description, bound and row-array fetches, piecewise
// SQLGetData and prepared execution with data sent at execution time.
#include <cstring>
#include <string>
#include <vector>

#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

const char* kSelectPeople = "SELECT id, name, note FROM people";

class Query : public ScriptedE2e {
protected:
    void SetUp() override {
        ScriptedE2e::SetUp();
        ASSERT_EQ(Connect(), SQL_SUCCESS) << FirstState(SQL_HANDLE_DBC, dbc_);
        stmt_ = NewStatement();
    }

    SQLRETURN ExecDirect(const std::string& text, bool wide) {
        if (wide) {
            std::wstring w = Wide(text);
            return SQLExecDirectW(stmt_, reinterpret_cast<SQLWCHAR*>(w.data()), SQL_NTS);
        }
        return SQLExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
    }

    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
};

std::wstring Utf32(const char* utf8) {
    // The scripted names hold ASCII and U+00EB only.
    std::wstring out;
    for (const char* p = utf8; *p; ++p) {
        if (static_cast<unsigned char>(*p) == 0xC3) {
            out += static_cast<wchar_t>(0x40 + static_cast<unsigned char>(*++p));
        } else {
            out += static_cast<wchar_t>(*p);
        }
    }
    return out;
}

TEST_F(Query, ExecDirectDescribesAndFetchesBoundColumns) {
    const struct {
        const char* name;
        SQLSMALLINT type;
        SQLULEN size;
    } columns[] = {{"id", SQL_INTEGER, 10}, {"name", SQL_VARCHAR, 64}, {"note", SQL_VARCHAR, 32767}};  // no precision: the widest text
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "ANSI");
        ASSERT_EQ(ExecDirect(kSelectPeople, wide), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
        SQLSMALLINT count = 0;
        ASSERT_EQ(SQLNumResultCols(stmt_, &count), SQL_SUCCESS);
        ASSERT_EQ(count, 3);
        for (SQLUSMALLINT i = 1; i <= 3; ++i) {
            const auto& expected = columns[i - 1];
            SCOPED_TRACE(expected.name);
            SQLSMALLINT nameLength = 0, type = 0, digits = -1, nullable = -1;
            SQLULEN size = 0;
            std::string name;
            if (wide) {
                SQLWCHAR buffer[64] = {0};
                ASSERT_EQ(SQLDescribeColW(stmt_, i, buffer, 64, &nameLength, &type, &size, &digits, &nullable),
                          SQL_SUCCESS);
                name = Narrow(buffer, 64);
            } else {
                SQLCHAR buffer[64] = {0};
                ASSERT_EQ(SQLDescribeCol(stmt_, i, buffer, 64, &nameLength, &type, &size, &digits, &nullable),
                          SQL_SUCCESS);
                name = reinterpret_cast<char*>(buffer);
            }
            EXPECT_EQ(name, expected.name);
            EXPECT_EQ(nameLength, static_cast<SQLSMALLINT>(name.size()));
            EXPECT_EQ(type, expected.type);
            EXPECT_EQ(size, expected.size);
            EXPECT_EQ(digits, 0);
            EXPECT_EQ(nullable, SQL_NULLABLE);  // whatever the service says
        }

        SQLINTEGER id = 0;
        SQLWCHAR name[32];
        SQLCHAR note[32];
        SQLLEN idInd = 0, nameInd = 0, noteInd = 0;
        ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_SLONG, &id, 0, &idInd), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(stmt_, 2, SQL_C_WCHAR, name, sizeof(name), &nameInd), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(stmt_, 3, SQL_C_CHAR, note, sizeof(note), &noteInd), SQL_SUCCESS);
        for (const PersonRow& row : kPeople) {
            SCOPED_TRACE(row.id);
            ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
            EXPECT_EQ(id, std::stoi(row.id));
            const std::wstring expectedName = Utf32(row.name);
            EXPECT_EQ(std::wstring(name), expectedName);
            EXPECT_EQ(nameInd, static_cast<SQLLEN>(expectedName.size() * sizeof(SQLWCHAR)));
            if (row.note == nullptr) {
                EXPECT_EQ(noteInd, SQL_NULL_DATA);
            } else {
                EXPECT_STREQ(reinterpret_cast<char*>(note), row.note);
            }
        }
        EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
        SQLFreeStmt(stmt_, SQL_UNBIND);
        SQLFreeStmt(stmt_, SQL_CLOSE);
    }

    // A statement without a result set reports its update count.
    ASSERT_EQ(ExecDirect("INSERT INTO people VALUES (6, 'Edsger', NULL)", true), SQL_SUCCESS);
    SQLLEN rows = 0;
    ASSERT_EQ(SQLRowCount(stmt_, &rows), SQL_SUCCESS);
    EXPECT_EQ(rows, 2);
    SQLSMALLINT count = -1;
    ASSERT_EQ(SQLNumResultCols(stmt_, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 0);
}

TEST_F(Query, RowArrayFetchFillsEveryRowAndItsStatus) {
    constexpr SQLULEN kArray = 2;
    SQLINTEGER ids[kArray];
    SQLCHAR notes[kArray][16];
    SQLLEN idInd[kArray], noteInd[kArray];
    SQLUSMALLINT status[kArray];
    SQLULEN fetched = 0;
    ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kArray), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, status, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    ASSERT_EQ(ExecDirect(kSelectPeople, false), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_SLONG, ids, 0, idInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(stmt_, 3, SQL_C_CHAR, notes, sizeof(notes[0]), noteInd), SQL_SUCCESS);
    size_t next = 0;
    while (next < kPeople.size()) {
        std::memset(status, 0xFF, sizeof(status));
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
        const size_t expected = std::min<size_t>(kArray, kPeople.size() - next);
        ASSERT_EQ(fetched, expected);
        for (size_t i = 0; i < kArray; ++i, ++next) {
            if (i >= expected) {
                EXPECT_EQ(status[i], SQL_ROW_NOROW);
                continue;
            }
            const PersonRow& row = kPeople[next];
            SCOPED_TRACE(row.id);
            EXPECT_EQ(status[i], SQL_ROW_SUCCESS);
            EXPECT_EQ(ids[i], std::stoi(row.id));
            if (row.note == nullptr) {
                EXPECT_EQ(noteInd[i], SQL_NULL_DATA);
            } else {
                EXPECT_STREQ(reinterpret_cast<char*>(notes[i]), row.note);
                EXPECT_EQ(noteInd[i], static_cast<SQLLEN>(std::strlen(row.note)));
            }
        }
    }
    EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
}

TEST_F(Query, GetDataReadsALongTextInPieces) {
    const std::string text = LongText();
    const struct {
        SQLSMALLINT cType;
        size_t unit;
    } kinds[] = {{SQL_C_CHAR, 1}, {SQL_C_WCHAR, sizeof(SQLWCHAR)}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.cType);
        ASSERT_EQ(ExecDirect("SELECT body FROM documents", kind.unit != 1), SQL_SUCCESS);
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS);
        constexpr size_t kChars = 300;  // with the terminator
        std::string read;
        for (int piece = 0;; ++piece) {
            ASSERT_LT(piece, 10);
            unsigned char buffer[kChars * sizeof(SQLWCHAR)];
            SQLLEN indicator = 0;
            const SQLRETURN rc =
                SQLGetData(stmt_, 1, kind.cType, buffer, static_cast<SQLLEN>(kChars * kind.unit), &indicator);
            const size_t remaining = text.size() - read.size();
            if (remaining == 0) {
                EXPECT_EQ(rc, SQL_NO_DATA);
                break;
            }
            // A truncated piece reports no total; the last one its length.
            if (remaining >= kChars) {
                ASSERT_EQ(rc, SQL_SUCCESS_WITH_INFO);
                EXPECT_EQ(FirstState(SQL_HANDLE_STMT, stmt_), "01004");
                EXPECT_EQ(indicator, SQL_NO_TOTAL);
            } else {
                ASSERT_EQ(rc, SQL_SUCCESS);
                EXPECT_EQ(indicator, static_cast<SQLLEN>(remaining * kind.unit));
            }
            const size_t got = std::min(remaining, kChars - 1);
            for (size_t i = 0; i < got; ++i) {
                read += kind.unit == 1 ? static_cast<char>(buffer[i])
                                       : static_cast<char>(reinterpret_cast<SQLWCHAR*>(buffer)[i]);
            }
        }
        EXPECT_EQ(read, text);
        EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
        SQLFreeStmt(stmt_, SQL_CLOSE);
    }
}

TEST_F(Query, PreparedExecutionTakesDataAtExecutionInPieces) {
    const std::string query = "SELECT id, name FROM people WHERE name = ?";
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "ANSI");
        if (wide) {
            std::wstring w = Wide(query);
            ASSERT_EQ(SQLPrepareW(stmt_, reinterpret_cast<SQLWCHAR*>(w.data()), SQL_NTS), SQL_SUCCESS);
        } else {
            ASSERT_EQ(SQLPrepare(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(query.c_str())), SQL_NTS),
                      SQL_SUCCESS);
        }
        SQLSMALLINT parameters = 0;
        ASSERT_EQ(SQLNumParams(stmt_, &parameters), SQL_SUCCESS);
        EXPECT_EQ(parameters, 1);
        SQLSMALLINT columns = 0;
        ASSERT_EQ(SQLNumResultCols(stmt_, &columns), SQL_SUCCESS);
        EXPECT_EQ(columns, 3);  // the scripted shape

        int token = 42;
        SQLLEN indicator = SQL_LEN_DATA_AT_EXEC(0);
        const SQLSMALLINT cType = wide ? SQL_C_WCHAR : SQL_C_CHAR;
        ASSERT_EQ(SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, cType, SQL_VARCHAR, 64, 0, &token, 0, &indicator),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLExecute(stmt_), SQL_NEED_DATA);
        SQLPOINTER asked = nullptr;
        ASSERT_EQ(SQLParamData(stmt_, &asked), SQL_NEED_DATA);
        EXPECT_EQ(asked, &token);
        for (const char* piece : {"O'Bri", "en"}) {
            if (wide) {
                std::wstring w = Wide(piece);
                ASSERT_EQ(SQLPutData(stmt_, w.data(), static_cast<SQLLEN>(w.size() * sizeof(SQLWCHAR))), SQL_SUCCESS);
            } else {
                ASSERT_EQ(SQLPutData(stmt_, const_cast<char*>(piece), SQL_NTS), SQL_SUCCESS);
            }
        }
        ASSERT_EQ(SQLParamData(stmt_, &asked), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
        const std::vector<std::string> recorded = RecordedQueries();
        ASSERT_FALSE(recorded.empty());
        EXPECT_EQ(recorded.back(), "execute\t" + query + "\t'O''Brien'");
        size_t rows = 0;
        while (SQLFetch(stmt_) == SQL_SUCCESS) ++rows;
        EXPECT_EQ(rows, kPeople.size());
        SQLFreeStmt(stmt_, SQL_CLOSE);
        SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    }
}

}  // namespace
}  // namespace quarry_e2e
