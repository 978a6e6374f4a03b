// Statements through iODBC over the scripted query service: direct
// execution, result description, bound and row-array fetches, piecewise
// SQLGetData and prepared execution with data sent at execution time; and
// the free of an implicit descriptor, which iODBC does not pass on, on the
// driver's own entry points.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "direct_driver_support.h"
#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

// The select list fixes the ordinals the tests use: 1 is id, 2 is name and 3 is note. The text is
// also compared with the query the service records, so changing a column or its place means
// changing the expectations in the tests that use it.
const char* kSelectPeople = "SELECT id, name, note FROM people";

// Each test gets its own connection and one statement on it. A fatal failure in SetUp makes
// GoogleTest skip the test body, so the tests use `stmt_` without checking the connection again.
class Query : public ScriptedE2e {
protected:
    void SetUp() override {
        ScriptedE2e::SetUp();
        ASSERT_EQ(Connect(), SQL_SUCCESS) << FirstState(SQL_HANDLE_DBC, dbc_);
        stmt_ = NewStatement();
    }

    // Sends the same text through the wide or the ANSI entry point and hands back the raw return
    // code, so the caller decides what counts as success. The wide copy is a local that lives
    // until the call returns. ODBC declares the text as non-const, hence the cast on the ANSI
    // side.
    SQLRETURN ExecDirect(const std::string& text, bool wide) {
        if (wide) {
            std::wstring w = Wide(text);
            return SQLExecDirectW(stmt_, reinterpret_cast<SQLWCHAR*>(w.data()), SQL_NTS);
        }
        return SQLExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
    }

    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
};

// Turns UTF-8 into one wchar_t per character. The lead byte 0xC3 covers U+00C0 to U+00FF, where
// the code point is the second byte plus 0x40: 0xC3 0xAB gives 0x40 + 0xAB = 0xEB. Any other byte
// is widened as it stands, so a name with another lead byte would come out wrong and needs this
// function extended first.
std::wstring Utf32(const char* utf8) {
    // The scripted names hold ASCII and U+00EB only.
    std::wstring out;
    for (const char* p = utf8; *p; ++p) {
        if (static_cast<unsigned char>(*p) == 0xC3) {
            // The increment consumes the continuation byte here, and the loop's own increment then
            // moves on to the next character. A 0xC3 must therefore be followed by its second
            // byte.
            out += static_cast<wchar_t>(0x40 + static_cast<unsigned char>(*++p));
        } else {
            out += static_cast<wchar_t>(*p);
        }
    }
    return out;
}

TEST_F(Query, ExecDirectDescribesAndFetchesBoundColumns) {
    // Expected descriptions in select-list order. ODBC numbers columns from 1, so column i is
    // compared with entry i - 1.
    const struct {
        const char* name;
        SQLSMALLINT type;
        SQLULEN size;
    } columns[] = {{"id", SQL_INTEGER, 10},
                   {"name", SQL_VARCHAR, 64},
                   {"note", SQL_VARCHAR, 32767}};  // no precision: the widest text
    // Both passes run on the same statement, so the second also shows that the statement can be
    // used again once its bindings and cursor are gone.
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
                // The wide call counts the buffer in characters, so it takes 64 and not
                // sizeof(buffer).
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
            // The reported length excludes the terminator and counts characters, so the same check
            // holds for the ANSI and the wide form of these ASCII names.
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
        // The columns are bound after the execution, which is early enough because the addresses
        // are used at each fetch. Each SQLFetch below then overwrites the same three buffers with
        // the next row.
        ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_SLONG, &id, 0, &idInd), SQL_SUCCESS);
        // SQLBindCol takes the buffer size in bytes even for wide text: 32 characters are 128
        // bytes where SQLWCHAR has four.
        ASSERT_EQ(SQLBindCol(stmt_, 2, SQL_C_WCHAR, name, sizeof(name), &nameInd), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(stmt_, 3, SQL_C_CHAR, note, sizeof(note), &noteInd), SQL_SUCCESS);
        for (const PersonRow& row : kPeople) {
            SCOPED_TRACE(row.id);
            ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
            EXPECT_EQ(id, std::stoi(row.id));
            const std::wstring expectedName = Utf32(row.name);
            EXPECT_EQ(std::wstring(name), expectedName);
            // The indicator of a wide cell is in bytes without the terminator: the three
            // characters of "Zoë" give 12 with a four-byte SQLWCHAR.
            EXPECT_EQ(nameInd, static_cast<SQLLEN>(expectedName.size() * sizeof(SQLWCHAR)));
            // For NULL the indicator is the whole answer. The buffer is not compared, since it may
            // still hold the text of an earlier row.
            if (row.note == nullptr) {
                EXPECT_EQ(noteInd, SQL_NULL_DATA);
            } else {
                EXPECT_STREQ(reinterpret_cast<char*>(note), row.note);
            }
        }
        EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
        // The bound buffers are locals of this pass, so the statement must drop their addresses
        // before they go out of scope. Closing the cursor then lets the next pass execute on the
        // same statement, since reaching SQL_NO_DATA does not close it.
        SQLFreeStmt(stmt_, SQL_UNBIND);
        SQLFreeStmt(stmt_, SQL_CLOSE);
    }

    // A statement without a result set reports its update count.
    ASSERT_EQ(ExecDirect("INSERT INTO people VALUES (6, 'Edsger', NULL)", true), SQL_SUCCESS);
    SQLLEN rows = 0;
    ASSERT_EQ(SQLRowCount(stmt_, &rows), SQL_SUCCESS);
    // The statement text inserts one row, yet 2 is expected: the count has to come from the
    // service's scripted answer and not from the driver reading the SQL.
    EXPECT_EQ(rows, 2);
    // Starts at -1 so that a call which leaves the output untouched cannot pass for the expected
    // 0.
    SQLSMALLINT count = -1;
    ASSERT_EQ(SQLNumResultCols(stmt_, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 0);
}

TEST_F(Query, RowArrayFetchFillsEveryRowAndItsStatus) {
    constexpr SQLULEN kArray = 2;
    // Column-wise binding, the ODBC default: each column has an array of values and a parallel
    // array of indicators, both indexed by the row's place in the row set.
    SQLINTEGER ids[kArray];
    SQLCHAR notes[kArray][16];
    SQLLEN idInd[kArray], noteInd[kArray];
    SQLUSMALLINT status[kArray];
    SQLULEN fetched = 0;
    // The attribute is an integer, passed by value inside the pointer argument. The status and
    // count attributes below are real addresses, which the driver writes at every fetch, so those
    // variables must outlive the fetching.
    ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kArray), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, status, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    ASSERT_EQ(ExecDirect(kSelectPeople, false), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_SLONG, ids, 0, idInd), SQL_SUCCESS);
    // The length given here is that of one element, 16 bytes, and is also the distance from one
    // row's text to the next. Passing sizeof(notes) would put the second row in the wrong place.
    ASSERT_EQ(SQLBindCol(stmt_, 3, SQL_C_CHAR, notes, sizeof(notes[0]), noteInd), SQL_SUCCESS);
    size_t next = 0;
    while (next < kPeople.size()) {
        // SQL_ROW_SUCCESS is 0, so a status left over from the previous fetch could look like a
        // fresh success. Filling the array with 0xFF makes an entry the driver did not write fail
        // its check.
        std::memset(status, 0xFF, sizeof(status));
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
        // The last row set may be short: five rows would arrive as 2, 2 and 1. The loop condition
        // keeps `next` below the row count, so the unsigned subtraction cannot wrap.
        const size_t expected = std::min<size_t>(kArray, kPeople.size() - next);
        ASSERT_EQ(fetched, expected);
        // `next` advances for empty places too. With five rows the last pass takes it from 4 to 6,
        // which ends the outer loop.
        for (size_t i = 0; i < kArray; ++i, ++next) {
            // An empty place has a status but no row behind it, so it is checked before
            // `kPeople[next]` would read past the last row.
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

// A row set of no rows would make every fetch answer SQL_NO_DATA, an empty result in the
// application's eyes: every route to the row-set size refuses 0 with HY024 and keeps the size, and
// the next fetch still delivers a row set of that size.
TEST_F(Query, ARowSetSizeOfZeroIsRefusedOnEveryRoute) {
    // Neither 0 nor the default of 1, so a size that was reset instead of kept shows up in the
    // checks below.
    constexpr SQLULEN kSize = 2;
    // Each route sets a size of 0 and answers its return code and the first record of the handle
    // it called.
    struct Answer {
        // The code and the diagnostic are taken together inside the route, because the next call
        // on a handle replaces its diagnostics.
        SQLRETURN rc;
        std::string record;
    };
    // The lambdas capture nothing, which lets them convert to the plain function pointer in `set`.
    // A new route needs just another entry here; the loop below applies the same checks to it.
    const struct Route {
        const char* name;
        Answer (*set)(SQLHSTMT stmt);
    } routes[] = {
        {"SQLSetStmtAttr SQL_ATTR_ROW_ARRAY_SIZE",
         [](SQLHSTMT s) {
             const SQLRETURN rc = SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)0, 0);
             return Answer{rc, FirstRecord(SQL_HANDLE_STMT, s)};
         }},
        {"SQLSetStmtAttr SQL_ROWSET_SIZE",
         [](SQLHSTMT s) {
             // SQL_ROWSET_SIZE is the ODBC 2 row-set size that SQLExtendedFetch uses, a separate
             // attribute from SQL_ATTR_ROW_ARRAY_SIZE.
             const SQLRETURN rc = SQLSetStmtAttr(s, SQL_ROWSET_SIZE, (SQLPOINTER)0, 0);
             return Answer{rc, FirstRecord(SQL_HANDLE_STMT, s)};
         }},
        {"SQLSetStmtOption SQL_ROWSET_SIZE",
         [](SQLHSTMT s) {
             const SQLRETURN rc = SQLSetStmtOption(s, SQL_ROWSET_SIZE, 0);
             return Answer{rc, FirstRecord(SQL_HANDLE_STMT, s)};
         }},
        {"SQLSetDescField ARD SQL_DESC_ARRAY_SIZE",
         [](SQLHSTMT s) {
             SQLHDESC ard = SQL_NULL_HDESC;
             // If the descriptor cannot be had, -100 stands in for the return code. It differs
             // from SQL_ERROR, so the caller's check fails instead of mistaking this for the
             // expected refusal.
             if (SQLGetStmtAttr(s, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr) != SQL_SUCCESS) return Answer{-100, ""};
             const SQLRETURN rc = SQLSetDescField(ard, 0, SQL_DESC_ARRAY_SIZE, (SQLPOINTER)0, 0);
             // The failing call was made on the descriptor, so its record is read from the
             // descriptor and not from the statement.
             return Answer{rc, FirstRecord(SQL_HANDLE_DESC, ard)};
         }},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        // The previous route left its cursor open after one fetch, and a new execution needs it
        // closed. On the first pass no cursor is open and the call still succeeds.
        ASSERT_EQ(SQLFreeStmt(stmt_, SQL_CLOSE), SQL_SUCCESS);
        // Both sizes are set anew for each route, so no route depends on what an earlier one left
        // behind.
        ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)kSize, 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ROWSET_SIZE, (SQLPOINTER)kSize, 0), SQL_SUCCESS);
        const Answer answer = route.set(stmt_);
        EXPECT_EQ(answer.rc, SQL_ERROR);
        EXPECT_EQ(answer.record, "HY024 Invalid attribute value");
        SQLULEN size = 0;
        // The size is read back twice, as the statement attribute and as the header field of the
        // row descriptor. ODBC defines the two as the same value, so a refusal that altered one of
        // them would be caught.
        ASSERT_EQ(SQLGetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, &size, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(size, kSize);
        SQLHDESC ard = SQL_NULL_HDESC;
        ASSERT_EQ(SQLGetStmtAttr(stmt_, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr), SQL_SUCCESS);
        // Cleared so that the first reading cannot satisfy the second check.
        size = 0;
        ASSERT_EQ(SQLGetDescField(ard, 0, SQL_DESC_ARRAY_SIZE, &size, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(size, kSize);
        SQLULEN fetched = 0;
        ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
        ASSERT_EQ(ExecDirect(kSelectPeople, false), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
        // No column is bound here: the fetch still moves over a row set, and the row count alone
        // shows its size.
        EXPECT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(fetched, kSize);
        // `fetched` ends with this pass, so the statement must not keep its address.
        ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0), SQL_SUCCESS);
    }

    // A descriptor the application allocated follows the ARD rules until a statement adopts it.
    SQLHDESC own = SQL_NULL_HDESC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &own), SQL_SUCCESS);
    EXPECT_EQ(SQLSetDescField(own, 0, SQL_DESC_ARRAY_SIZE, (SQLPOINTER)0, 0), SQL_ERROR);
    EXPECT_EQ(FirstRecord(SQL_HANDLE_DESC, own), "HY024 Invalid attribute value");
    SQLULEN size = 0;
    ASSERT_EQ(SQLGetDescField(own, 0, SQL_DESC_ARRAY_SIZE, &size, 0, nullptr), SQL_SUCCESS);
    // 1 is the ODBC default for a new descriptor, so the refused 0 left it as it was allocated.
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, own), SQL_SUCCESS);
}

// Reads one long cell twice, as narrow and as wide text, by calling SQLGetData until it answers
// SQL_NO_DATA. What is still missing from `read` decides which answer each call must give.
TEST_F(Query, GetDataReadsALongTextInPieces) {
    const std::string text = LongText();
    // `unit` is the size of one character in bytes. It scales the buffer lengths and indicators,
    // and also selects the wide or the ANSI entry point for the query.
    const struct {
        SQLSMALLINT cType;
        size_t unit;
    } kinds[] = {{SQL_C_CHAR, 1}, {SQL_C_WCHAR, sizeof(SQLWCHAR)}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.cType);
        ASSERT_EQ(ExecDirect("SELECT body FROM documents", kind.unit != 1), SQL_SUCCESS);
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS);
        // One place goes to the terminator, so a full piece brings 299 characters. A text of 700
        // would arrive as 299, 299 and 102, followed by SQL_NO_DATA.
        constexpr size_t kChars = 300;  // with the terminator
        std::string read;
        for (int piece = 0;; ++piece) {
            // Stops a driver that never reports the end. Ten calls allow nine pieces and the
            // closing SQL_NO_DATA, so a scripted text beyond 9 * 299 = 2691 characters would need
            // a higher limit.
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
                // The last piece reports its own length in bytes, not that of the whole text: 102
                // wide characters of four bytes give 408.
                EXPECT_EQ(indicator, static_cast<SQLLEN>(remaining * kind.unit));
            }
            // Counts the characters without the terminator, which each piece carries and which
            // must not end up in the joined text.
            const size_t got = std::min(remaining, kChars - 1);
            for (size_t i = 0; i < got; ++i) {
                // Narrowing a wide character to char keeps its value just for ASCII, so the
                // scripted text has to stay within it.
                read += kind.unit == 1 ? static_cast<char>(buffer[i])
                                       : static_cast<char>(reinterpret_cast<SQLWCHAR*>(buffer)[i]);
            }
        }
        EXPECT_EQ(read, text);
        EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
        SQLFreeStmt(stmt_, SQL_CLOSE);
    }
}

// Follows the ODBC sequence for data at execution: SQLExecute asks for data, SQLParamData names
// the parameter, SQLPutData delivers its pieces, and a second SQLParamData ends the value and runs
// the query.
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

        // With data at execution, the bound address is a token handed back to the application and
        // not a place to read the value from. The 42 must not reach the query.
        int token = 42;
        // The macro gives -100 for a length of 0, which marks the parameter as supplied later. The
        // driver is given the address of this variable, so it must stay alive until SQLExecute has
        // read it.
        SQLLEN indicator = SQL_LEN_DATA_AT_EXEC(0);
        const SQLSMALLINT cType = wide ? SQL_C_WCHAR : SQL_C_CHAR;
        ASSERT_EQ(SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, cType, SQL_VARCHAR, 64, 0, &token, 0, &indicator),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLExecute(stmt_), SQL_NEED_DATA);
        SQLPOINTER asked = nullptr;
        ASSERT_EQ(SQLParamData(stmt_, &asked), SQL_NEED_DATA);
        // The same address comes back, which is how an application with several such parameters
        // knows which one is wanted.
        EXPECT_EQ(asked, &token);
        // The split lies after the quote, so the pieces have to be joined into one value before it
        // is quoted.
        for (const char* piece : {"O'Bri", "en"}) {
            if (wide) {
                std::wstring w = Wide(piece);
                // The wide form passes the length in bytes, 20 for the five characters of the
                // first piece with a four-byte SQLWCHAR. The ANSI form relies on the terminator,
                // so both ways of giving a length are exercised.
                ASSERT_EQ(SQLPutData(stmt_, w.data(), static_cast<SQLLEN>(w.size() * sizeof(SQLWCHAR))), SQL_SUCCESS);
            } else {
                ASSERT_EQ(SQLPutData(stmt_, const_cast<char*>(piece), SQL_NTS), SQL_SUCCESS);
            }
        }
        ASSERT_EQ(SQLParamData(stmt_, &asked), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
        const std::vector<std::string> recorded = RecordedQueries();
        ASSERT_FALSE(recorded.empty());
        // The record is the word execute, the query and the literal, parted by tabs. The quote is
        // doubled inside the literal, while CHAR(7) counts the characters of the value itself,
        // O'Brien.
        EXPECT_EQ(recorded.back(), "execute\t" + query + "\tCAST('O''Brien' AS CHAR(7))");
        size_t rows = 0;
        while (SQLFetch(stmt_) == SQL_SUCCESS) ++rows;
        // The service answers with its scripted rows and does not apply the WHERE clause, so all
        // people are expected and not just a matching one.
        EXPECT_EQ(rows, kPeople.size());
        SQLFreeStmt(stmt_, SQL_CLOSE);
        // `token` and `indicator` are locals of this pass, so the statement must release their
        // addresses before the next one binds its own.
        SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    }
}

TEST_F(Query, FailedQueryReportsItsDiagnosticAnsiAndWide) {
    ASSERT_EQ(ExecDirect("SELECT 1 FROM nowhere", true), SQL_ERROR);
    SQLCHAR state[6] = {0}, message[256] = {0};
    SQLINTEGER native = -1;
    SQLSMALLINT length = 0;
    ASSERT_EQ(SQLGetDiagRec(SQL_HANDLE_STMT, stmt_, 1, state, &native, message, sizeof(message), &length), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(state), "HY000");
    const std::string text = reinterpret_cast<char*>(message);
    // The service's words are searched for inside the message, which leaves room for text the
    // driver puts around them.
    EXPECT_NE(text.find("No scripted result for the query"), std::string::npos) << text;
    EXPECT_EQ(length, static_cast<SQLSMALLINT>(text.size()));
    SQLWCHAR wstate[6] = {0}, wmessage[256] = {0};
    // Reading a record does not remove it, so record 1 can be fetched again in wide form and
    // compared with the ANSI text. The wide call takes its buffer size in characters.
    ASSERT_EQ(SQLGetDiagRecW(SQL_HANDLE_STMT, stmt_, 1, wstate, &native, wmessage, 256, &length), SQL_SUCCESS);
    EXPECT_EQ(std::wstring(wstate), L"HY000");
    EXPECT_EQ(std::wstring(wmessage), Wide(text));
    EXPECT_EQ(length, static_cast<SQLSMALLINT>(text.size()));
    // Asking for record 2 shows that the failure left exactly one record.
    EXPECT_EQ(SQLGetDiagRec(SQL_HANDLE_STMT, stmt_, 2, state, &native, message, sizeof(message), &length), SQL_NO_DATA);
}

TEST_F(Query, ColumnAttributesAnsiAndWide) {
    ASSERT_EQ(ExecDirect(kSelectPeople, false), SQL_SUCCESS);
    // Expected attributes of column 2. The table, schema and catalog names are those the scripted
    // result carries, which is why the table is "t" although the query reads from people.
    const struct {
        SQLUSMALLINT field;
        const char* text;  // nullptr: a number
        SQLLEN number;
    } fields[] = {
        {SQL_DESC_NAME, "name", 0},
        {SQL_DESC_LABEL, "name", 0},
        {SQL_DESC_TYPE_NAME, "varchar", 0},
        {SQL_DESC_TABLE_NAME, "t", 0},
        {SQL_DESC_SCHEMA_NAME, "e2e", 0},
        {SQL_DESC_CATALOG_NAME, "scripted", 0},
        {SQL_DESC_CONCISE_TYPE, nullptr, SQL_VARCHAR},
        {SQL_DESC_LENGTH, nullptr, 64},
        {SQL_DESC_NULLABLE, nullptr, SQL_NULLABLE},
        {SQL_DESC_UNNAMED, nullptr, SQL_NAMED},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.field);
        // Numbers come back through the last argument and text through the buffer, so the two
        // kinds of field need different calls.
        if (f.text == nullptr) {
            for (bool wide : {false, true}) {
                SQLLEN number = -99;
                const SQLRETURN rc = wide ? SQLColAttributeW(stmt_, 2, f.field, nullptr, 0, nullptr, &number)
                                          : SQLColAttribute(stmt_, 2, f.field, nullptr, 0, nullptr, &number);
                ASSERT_EQ(rc, SQL_SUCCESS);
                EXPECT_EQ(number, f.number);
            }
            continue;
        }
        SQLCHAR ansi[64] = {0};
        SQLSMALLINT length = -1;
        ASSERT_EQ(SQLColAttribute(stmt_, 2, f.field, ansi, sizeof(ansi), &length, nullptr), SQL_SUCCESS);
        EXPECT_STREQ(reinterpret_cast<char*>(ansi), f.text);
        EXPECT_EQ(length, static_cast<SQLSMALLINT>(std::strlen(f.text)));
        SQLWCHAR wide[64] = {0};
        // Unlike SQLDescribeColW, this call counts in bytes both ways: the buffer size is
        // sizeof(wide), and "name" reports 16 with a four-byte SQLWCHAR, against 4 in the ANSI
        // form.
        ASSERT_EQ(SQLColAttributeW(stmt_, 2, f.field, wide, sizeof(wide), &length, nullptr), SQL_SUCCESS);
        EXPECT_EQ(std::wstring(wide), Wide(f.text));
        EXPECT_EQ(length, static_cast<SQLSMALLINT>(std::strlen(f.text) * sizeof(SQLWCHAR)));
    }
}

TEST_F(Query, OdbcTwoApplicationFetchesRowsets) {
    // Connects again as an ODBC 2 application. The statement from SetUp was made for the earlier
    // connection, so the test allocates its own and drops it at the end.
    ASSERT_EQ(Connect(SQL_OV_ODBC2), SQL_SUCCESS);
    SQLHSTMT statement = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocStmt(dbc_, &statement), SQL_SUCCESS);
    // SQLExtendedFetch takes its row count from SQL_ROWSET_SIZE and not from
    // SQL_ATTR_ROW_ARRAY_SIZE, so this is the size that matters below.
    ASSERT_EQ(SQLSetStmtOption(statement, SQL_ROWSET_SIZE, 2), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, statement);
    ASSERT_EQ(SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSelectPeople)), SQL_NTS),
              SQL_SUCCESS);
    SQLINTEGER ids[2] = {0};
    SQLLEN idInd[2] = {0};
    ASSERT_EQ(SQLBindCol(statement, 1, SQL_C_SLONG, ids, 0, idInd), SQL_SUCCESS);
    SQLULEN fetched = 0;
    SQLUSMALLINT status[2] = {0};
    // This call receives the row count and the status array as arguments, where SQLFetch writes to
    // the addresses set as statement attributes.
    ASSERT_EQ(SQLExtendedFetch(statement, SQL_FETCH_NEXT, 0, &fetched, status), SQL_SUCCESS)
        << FirstState(SQL_HANDLE_STMT, statement);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 2);
    SQLCHAR name[32] = {0};
    SQLLEN length = 0;
    ASSERT_EQ(SQLColAttributes(statement, 2, SQL_COLUMN_NAME, name, sizeof(name), nullptr, nullptr), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "name");
    // The octet length of a varchar(64): the bytes of its longest text, 4 a character.
    ASSERT_EQ(SQLColAttributes(statement, 2, SQL_COLUMN_LENGTH, nullptr, 0, nullptr, &length), SQL_SUCCESS);
    EXPECT_EQ(length, 256);
    EXPECT_EQ(SQLFreeStmt(statement, SQL_DROP), SQL_SUCCESS);
}

TEST_F(Query, QueryTextArrivesWholeWithTerminatorOrLength) {
    const std::string text = kSelectPeople;
    // The added words lie beyond the length given to the driver. For the 33 characters of the
    // query, a driver that ignored the length and read on to the terminator would send " WHERE
    // junk" as well, and the recorded text would show it.
    const std::string padded = text + " WHERE junk";
    // Covers direct execution with a terminator and with a length, and preparation with a length,
    // each in ANSI and wide form. The length counts characters, so the same number serves both
    // forms.
    const struct {
        bool wide;
        bool prepared;
        SQLINTEGER length;  // SQL_NTS or the characters of `padded` to take
    } forms[] = {{false, false, SQL_NTS},
                 {true, false, SQL_NTS},
                 {false, false, static_cast<SQLINTEGER>(text.size())},
                 {true, false, static_cast<SQLINTEGER>(text.size())},
                 {false, true, static_cast<SQLINTEGER>(text.size())},
                 {true, true, static_cast<SQLINTEGER>(text.size())}};
    for (const auto& f : forms) {
        SCOPED_TRACE(std::string(f.wide ? "wide " : "ANSI ") + (f.prepared ? "prepared " : "direct ") +
                     std::to_string(f.length));
        // The terminated forms must use the plain text, since nothing but the terminator ends it
        // for them.
        const std::string& source = f.length == SQL_NTS ? text : padded;
        std::wstring w = Wide(source);
        SQLCHAR* a = reinterpret_cast<SQLCHAR*>(const_cast<char*>(source.c_str()));
        SQLWCHAR* wp = reinterpret_cast<SQLWCHAR*>(w.data());
        SQLRETURN rc;
        if (f.prepared) {
            rc = f.wide ? SQLPrepareW(stmt_, wp, f.length) : SQLPrepare(stmt_, a, f.length);
            ASSERT_EQ(rc, SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
            rc = SQLExecute(stmt_);
        } else {
            rc = f.wide ? SQLExecDirectW(stmt_, wp, f.length) : SQLExecDirect(stmt_, a, f.length);
        }
        ASSERT_EQ(rc, SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
        // Without parameters the record ends after the query, with no further tab. An exact
        // comparison therefore also catches surplus or missing characters at the end.
        EXPECT_EQ(RecordedQueries().back(), "execute\t" + text);
        SQLLEN rows = 0;
        ASSERT_EQ(SQLRowCount(stmt_, &rows), SQL_SUCCESS);
        // For a query with a result set the driver gives -1, meaning that the number of rows is
        // not known.
        EXPECT_EQ(rows, -1);
        EXPECT_EQ(SQLMoreResults(stmt_), SQL_NO_DATA);
        SQLFreeStmt(stmt_, SQL_CLOSE);
        // The driver manager refuses this one itself (its own "S1010").
        EXPECT_EQ(SQLFetch(stmt_), SQL_ERROR);
    }
}

TEST_F(Query, TextOutputsTruncateWithWarning) {
    // Room for ten characters and the terminator, less than the 26 of the full name, which forces
    // the truncation.
    SQLCHAR ansi[11];
    SQLSMALLINT length = 0;
    ASSERT_EQ(SQLGetInfo(dbc_, SQL_DRIVER_NAME, ansi, sizeof(ansi), &length), SQL_SUCCESS_WITH_INFO);
    EXPECT_STREQ(reinterpret_cast<char*>(ansi), "Corvane Qu");
    // No check of the ANSI length: iODBC reaches the wide entry point and
    // reports the length of what it copied back (10), not the driver's 26.
    EXPECT_EQ(FirstState(SQL_HANDLE_DBC, dbc_), "01004");
    SQLWCHAR wide[11];
    ASSERT_EQ(SQLGetInfoW(dbc_, SQL_DRIVER_NAME, wide, sizeof(wide), &length), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(std::wstring(wide), L"Corvane Qu");
    // The wide call reports the full length in bytes in spite of the truncation, 104 with a
    // four-byte SQLWCHAR, so an application can size a second attempt from it.
    EXPECT_EQ(length, 26 * static_cast<SQLSMALLINT>(sizeof(SQLWCHAR)));

    ASSERT_EQ(ExecDirect(kSelectPeople, false), SQL_SUCCESS);
    SQLCHAR column[3];
    // A buffer of three holds "na" and the terminator. The length still tells the full 4, in
    // characters here and in the wide call after it.
    ASSERT_EQ(SQLDescribeCol(stmt_, 2, column, sizeof(column), &length, nullptr, nullptr, nullptr, nullptr),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_STREQ(reinterpret_cast<char*>(column), "na");
    EXPECT_EQ(length, 4);
    SQLWCHAR wcolumn[3];
    ASSERT_EQ(SQLDescribeColW(stmt_, 2, wcolumn, 3, &length, nullptr, nullptr, nullptr, nullptr),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(std::wstring(wcolumn), L"na");
    EXPECT_EQ(length, 4);

    SQLCHAR catalog[64] = {0};
    SQLINTEGER attrLength = 0;
    ASSERT_EQ(SQLGetConnectAttr(dbc_, SQL_ATTR_CURRENT_CATALOG, catalog, sizeof(catalog), &attrLength), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(catalog), "TavDataCatalog");
    EXPECT_EQ(attrLength, 14);
    SQLWCHAR wcatalog[64] = {0};
    // Connection attributes are measured in bytes: the 14 characters give 14 in the ANSI call and
    // 56 in the wide one with a four-byte SQLWCHAR.
    ASSERT_EQ(SQLGetConnectAttrW(dbc_, SQL_ATTR_CURRENT_CATALOG, wcatalog, sizeof(wcatalog), &attrLength), SQL_SUCCESS);
    EXPECT_EQ(std::wstring(wcatalog), L"TavDataCatalog");
    EXPECT_EQ(attrLength, 14 * static_cast<SQLINTEGER>(sizeof(SQLWCHAR)));
}

TEST_F(Query, NonAsciiTextAsNarrowAndWideCells) {
    ASSERT_EQ(ExecDirect(kSelectPeople, false), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS);  // "Zoë"
    SQLCHAR narrow[16] = {0};
    SQLLEN indicator = 0;
    ASSERT_EQ(SQLGetData(stmt_, 2, SQL_C_CHAR, narrow, sizeof(narrow), &indicator), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(narrow), kPeople[1].name);
    // Narrow text arrives as UTF-8, so the three characters of "Zoë" take four bytes.
    EXPECT_EQ(indicator, 4);
    // Read whole: the same column again has nothing more.
    EXPECT_EQ(SQLGetData(stmt_, 2, SQL_C_CHAR, narrow, sizeof(narrow), &indicator), SQL_NO_DATA);
    // A read of another column restarts it.
    SQLINTEGER id = 0;
    ASSERT_EQ(SQLGetData(stmt_, 1, SQL_C_SLONG, &id, 0, &indicator), SQL_SUCCESS);
    EXPECT_EQ(id, 2);
    // Cleared so that the text of the first read cannot pass for the result of the second.
    std::memset(narrow, 0, sizeof(narrow));
    ASSERT_EQ(SQLGetData(stmt_, 2, SQL_C_CHAR, narrow, sizeof(narrow), &indicator), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(narrow), kPeople[1].name);
    // The next row as wide characters.
    ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS);
    SQLWCHAR wide[16] = {0};
    ASSERT_EQ(SQLGetData(stmt_, 2, SQL_C_WCHAR, wide, sizeof(wide), &indicator), SQL_SUCCESS);
    EXPECT_EQ(std::wstring(wide), Utf32(kPeople[2].name));
    // strlen counts bytes, so this expectation holds as long as the third person's name is plain
    // ASCII; the second one's name would need the length of its wide form.
    EXPECT_EQ(indicator, static_cast<SQLLEN>(std::strlen(kPeople[2].name) * sizeof(SQLWCHAR)));
}

// Binds one value after another to the same prepared query and compares the literal the service
// receives, which shows that the driver writes the parameters out as SQL text beside the query.
TEST_F(Query, BoundParametersBecomeLiterals) {
    SQLINTEGER integer = -42;
    double real = 1.5;
    SQL_DATE_STRUCT date = {2024, 2, 29};
    SQL_TIMESTAMP_STRUCT stamp = {2024, 2, 29, 23, 59, 1, 0};
    char text[] = "it's";
    wchar_t wide[] = {L'Z', L'o', 0xEB, 0};
    // Three indicators shared by the cases: terminated text, NULL, and 0 for the fixed-size types,
    // whose length follows from the C type.
    SQLLEN nts = SQL_NTS, null = SQL_NULL_DATA, zero = 0;
    // The CHAR length counts characters of the value: it's has four although its quote is doubled,
    // and Zoë has three although it takes four bytes. The NULL cases point at the same filled
    // variables, so the indicator must win over the value, and a NULL text becomes VARCHAR without
    // a length.
    const struct {
        SQLSMALLINT cType;
        SQLSMALLINT sqlType;
        void* value;
        SQLLEN* indicator;
        const char* literal;
    } cases[] = {
        {SQL_C_SLONG, SQL_INTEGER, &integer, &zero, "CAST(-42 AS INTEGER)"},
        {SQL_C_DOUBLE, SQL_DOUBLE, &real, &zero, "DOUBLE '1.5'"},
        {SQL_C_CHAR, SQL_VARCHAR, text, &nts, "CAST('it''s' AS CHAR(4))"},
        {SQL_C_WCHAR, SQL_WVARCHAR, wide, &nts, "CAST('Zo\xC3\xAB' AS CHAR(3))"},
        {SQL_C_TYPE_DATE, SQL_TYPE_DATE, &date, &zero, "CAST('2024-02-29' AS DATE)"},
        {SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, &stamp, &zero, "CAST('2024-02-29 23:59:01' AS TIMESTAMP)"},
        {SQL_C_SLONG, SQL_INTEGER, &integer, &null, "CAST(NULL AS INTEGER)"},
        {SQL_C_DOUBLE, SQL_DOUBLE, &real, &null, "CAST(NULL AS DOUBLE)"},
        {SQL_C_CHAR, SQL_VARCHAR, text, &null, "CAST(NULL AS VARCHAR)"},
    };
    const std::string query = "SELECT id FROM people WHERE id = ?";
    ASSERT_EQ(SQLPrepare(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(query.c_str())), SQL_NTS), SQL_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        // Binding again replaces the previous parameter without a new preparation. The column size
        // is 0, so the length in a text literal has to come from the value.
        ASSERT_EQ(SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, c.cType, c.sqlType, 0, 0, c.value, 0, c.indicator),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLExecute(stmt_), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(RecordedQueries().back(), "execute\t" + query + "\t" + c.literal);
        // The execution opened a cursor, which must be closed before the statement can execute
        // again.
        SQLFreeStmt(stmt_, SQL_CLOSE);
    }
}

TEST_F(Query, DescriptorsThroughTheDriverManager) {
    ASSERT_EQ(ExecDirect(kSelectPeople, false), SQL_SUCCESS);
    SQLHDESC ird = SQL_NULL_HDESC;
    // The implementation row descriptor describes the result columns, so it is read after an
    // execution has filled it.
    ASSERT_EQ(SQLGetStmtAttr(stmt_, SQL_ATTR_IMP_ROW_DESC, &ird, SQL_IS_POINTER, nullptr), SQL_SUCCESS);
    ASSERT_NE(ird, nullptr);
    SQLSMALLINT count = 0;
    // Record 0 addresses the descriptor's header, where the count is kept; the columns start at
    // record 1.
    ASSERT_EQ(SQLGetDescField(ird, 0, SQL_DESC_COUNT, &count, SQL_IS_SMALLINT, nullptr), SQL_SUCCESS);
    EXPECT_EQ(count, 3);
    SQLCHAR name[32] = {0};
    SQLINTEGER length = 0;
    ASSERT_EQ(SQLGetDescField(ird, 2, SQL_DESC_NAME, name, sizeof(name), &length), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "name");
    EXPECT_EQ(length, 4);
    SQLWCHAR wname[32] = {0};
    ASSERT_EQ(SQLGetDescFieldW(ird, 2, SQL_DESC_NAME, wname, sizeof(wname), &length), SQL_SUCCESS);
    EXPECT_EQ(std::wstring(wname), L"name");
    // SQLGetDescFieldW measures in bytes, while SQLGetDescRecW below takes its buffer size and
    // returns the name length in characters, hence 2 for "id".
    EXPECT_EQ(length, 4 * static_cast<SQLINTEGER>(sizeof(SQLWCHAR)));
    SQLSMALLINT nameLength = 0, type = 0, subType = -1, precision = -1, scale = -1, nullable = -1;
    SQLLEN octets = 0;
    ASSERT_EQ(SQLGetDescRecW(ird, 1, wname, 32, &nameLength, &type, &subType, &octets, &precision, &scale, &nullable),
              SQL_SUCCESS);
    EXPECT_EQ(std::wstring(wname), L"id");
    EXPECT_EQ(nameLength, 2);
    EXPECT_EQ(type, SQL_INTEGER);
    EXPECT_EQ(octets, 4);
    EXPECT_EQ(nullable, SQL_NULLABLE);
    SQLFreeStmt(stmt_, SQL_CLOSE);

    // An explicitly allocated row descriptor carries the binding.
    SQLHDESC ard = SQL_NULL_HDESC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &ard), SQL_SUCCESS);
    // From here on the statement takes its bindings from this descriptor instead of its implicit
    // one.
    ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_APP_ROW_DESC, ard, SQL_IS_POINTER), SQL_SUCCESS);
    SQLINTEGER id = 0;
    SQLLEN indicator = 0;
    // Does the work of SQLBindCol through the descriptor: type, size, data address and a single
    // variable for both length and NULL indicator. No SQLBindCol follows, so the ids fetched below
    // can arrive through this record alone.
    ASSERT_EQ(SQLSetDescRec(ard, 1, SQL_C_SLONG, 0, sizeof(id), 0, 0, &id, &indicator, &indicator), SQL_SUCCESS)
        << FirstState(SQL_HANDLE_DESC, ard);
    ASSERT_EQ(ExecDirect(kSelectPeople, true), SQL_SUCCESS);
    for (const PersonRow& row : kPeople) {
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(id, std::stoi(row.id));
    }
    EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
    SQLFreeStmt(stmt_, SQL_CLOSE);
    // The application allocated this descriptor and has to free it. ODBC then returns the
    // statement to its implicit row descriptor.
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, ard), SQL_SUCCESS);
}

// A statement's implicit ARD that the application frees, on the driver's own entry points: through
// iODBC (3.52.9) the free never reaches the driver. iODBC answers it SQL_INVALID_HANDLE itself and
// frees its own record of the descriptor, which it frees a second time as the statement is freed
// (a double free; measured with AddressSanitizer), so an application on iODBC must not free one. On
// the driver the free succeeds and changes nothing for the statement: the descriptor answers,
// SQL_ATTR_APP_ROW_DESC still names it and the bound rows arrive through it; freed again it
// succeeds with the driver's WARN line, and it goes with its statement, whose free adds none.
TEST_F(ScriptedE2e, AnImplicitRowDescriptorFreedOnTheDriverServesItsStatementUntilItIsFreed) {
    // Works on the base fixture and not on Query, so no connection through iODBC is opened first.
    // The handles below come from the driver itself and must be passed to these entry points, not
    // to the linked ODBC functions.
    DirectDriver driver(QUARRY_E2E_DRIVER_PATH);
    ASSERT_TRUE(driver.Loaded()) << driver.Error();
    const auto allocHandle = QUARRY_DIRECT_ENTRY(driver, SQLAllocHandle);
    const auto freeHandle = QUARRY_DIRECT_ENTRY(driver, SQLFreeHandle);
    const auto setEnvAttr = QUARRY_DIRECT_ENTRY(driver, SQLSetEnvAttr);
    const auto driverConnect = QUARRY_DIRECT_ENTRY(driver, SQLDriverConnectW);
    const auto disconnect = QUARRY_DIRECT_ENTRY(driver, SQLDisconnect);
    const auto getStmtAttr = QUARRY_DIRECT_ENTRY(driver, SQLGetStmtAttrW);
    const auto getDescField = QUARRY_DIRECT_ENTRY(driver, SQLGetDescFieldW);
    const auto bindCol = QUARRY_DIRECT_ENTRY(driver, SQLBindCol);
    const auto execDirect = QUARRY_DIRECT_ENTRY(driver, SQLExecDirectW);
    const auto fetch = QUARRY_DIRECT_ENTRY(driver, SQLFetch);
    // The lookups are checked together, before the first of the pointers is called.
    ASSERT_EQ(driver.Error(), "");
    const std::string notHeld = "Attempted to deallocate non-existent descriptor handle";
    // Reads the log afresh at each call and counts the matching lines. The log may already hold
    // some, so the checks compare with the count in `before` instead of expecting fixed numbers.
    const auto notHeldLines = [&] {
        const std::vector<std::string> lines = ReadLogLines(DefaultIni().LogDir());
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(notHeld) != std::string::npos; });
    };

    SQLHANDLE env = SQL_NULL_HANDLE, dbc = SQL_NULL_HANDLE, stmt = SQL_NULL_HANDLE;
    ASSERT_EQ(allocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    // ODBC requires the version to be set on the environment before a connection is allocated from
    // it, so this step cannot move down.
    ASSERT_EQ(setEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_SUCCESS);
    ASSERT_EQ(allocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    std::wstring in = Wide(ConnectionString());
    SQLWCHAR out[1024];
    SQLSMALLINT outLength = 0;
    ASSERT_EQ(driverConnect(dbc, nullptr, in.data(), SQL_NTS, out, 1024, &outLength, SQL_DRIVER_NOPROMPT), SQL_SUCCESS);
    ASSERT_EQ(allocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    SQLHDESC ard = SQL_NULL_HDESC;
    ASSERT_EQ(getStmtAttr(stmt, SQL_ATTR_APP_ROW_DESC, &ard, SQL_IS_POINTER, nullptr), SQL_SUCCESS);
    const auto before = notHeldLines();

    EXPECT_EQ(freeHandle(SQL_HANDLE_DESC, ard), SQL_SUCCESS);
    SQLHDESC current = SQL_NULL_HDESC;
    ASSERT_EQ(getStmtAttr(stmt, SQL_ATTR_APP_ROW_DESC, &current, SQL_IS_POINTER, nullptr), SQL_SUCCESS);
    EXPECT_EQ(current, ard);
    SQLINTEGER id = 0;
    SQLLEN indicator = 0;
    // The binding is made after the free on purpose: it has to land in the same descriptor, which
    // the data address read back from `ard` confirms.
    ASSERT_EQ(bindCol(stmt, 1, SQL_C_SLONG, &id, 0, &indicator), SQL_SUCCESS);
    SQLPOINTER data = nullptr;
    ASSERT_EQ(getDescField(ard, 1, SQL_DESC_DATA_PTR, &data, SQL_IS_POINTER, nullptr), SQL_SUCCESS);
    EXPECT_EQ(data, static_cast<SQLPOINTER>(&id));
    std::wstring query = Wide(kSelectPeople);
    ASSERT_EQ(execDirect(stmt, query.data(), SQL_NTS), SQL_SUCCESS);
    for (const PersonRow& row : kPeople) {
        ASSERT_EQ(fetch(stmt), SQL_SUCCESS);
        EXPECT_EQ(id, std::stoi(row.id));
    }
    EXPECT_EQ(fetch(stmt), SQL_NO_DATA);
    // Covers the first free and everything done since: none of it may log the line.
    EXPECT_EQ(notHeldLines(), before);

    EXPECT_EQ(freeHandle(SQL_HANDLE_DESC, ard), SQL_SUCCESS);
    // The second free returns the same code as the first, so the log line is the one visible
    // difference between them.
    EXPECT_EQ(notHeldLines(), before + 1);
    // The statement's own free of it is legal: no line.
    EXPECT_EQ(freeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
    EXPECT_EQ(notHeldLines(), before + 1);
    SQLSMALLINT count = 0;
    // The handle value is kept past the statement's end to show that the descriptor went with it:
    // the driver no longer knows the handle.
    EXPECT_EQ(getDescField(ard, 0, SQL_DESC_COUNT, &count, SQL_IS_SMALLINT, nullptr), SQL_INVALID_HANDLE);
    // Handles are released from the inside out: the connection is closed, then freed, and the
    // environment goes last.
    EXPECT_EQ(disconnect(dbc), SQL_SUCCESS);
    EXPECT_EQ(freeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
    EXPECT_EQ(freeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

TEST_F(Query, CursorNamesAnsiAndWide) {
    SQLCHAR name[64] = {0};
    SQLSMALLINT length = 0;
    // Before an execution or a name of its own the driver manager answers
    // itself ("S1015"); after one, the driver's default name shows.
    ASSERT_EQ(ExecDirect(kSelectPeople, false), SQL_SUCCESS);
    ASSERT_EQ(SQLGetCursorName(stmt_, name, sizeof(name), &length), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "ACURSOR");
    // ODBC does not allow a cursor name to be set while the cursor is open, so it is closed first.
    SQLFreeStmt(stmt_, SQL_CLOSE);
    std::wstring chosen = L"people_cursor";
    ASSERT_EQ(SQLSetCursorNameW(stmt_, reinterpret_cast<SQLWCHAR*>(chosen.data()), SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLGetCursorName(stmt_, name, sizeof(name), &length), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "people_cursor");
    EXPECT_EQ(length, 13);
    SQLWCHAR wide[64] = {0};
    // Cursor names are measured in characters in the wide call too, so the length is 13 in both
    // forms, unlike the byte counts of the attribute calls.
    ASSERT_EQ(SQLGetCursorNameW(stmt_, wide, 64, &length), SQL_SUCCESS);
    EXPECT_EQ(std::wstring(wide), chosen);
    EXPECT_EQ(length, 13);
}

// Known fault, kept disabled until the statement is mended: after a text
// column was read and then a column that is not read in pieces (here the
// integer id), the text column is still taken as the column of the running
// piecewise read, so reading it again in another C type is refused with
// "HY000" "Data type was changed." instead of starting afresh.
TEST_F(Query, EarlierTextColumnReadAgainInAnotherType) {
    ASSERT_EQ(ExecDirect(kSelectPeople, false), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS);
    SQLCHAR narrow[16] = {0};
    SQLLEN indicator = 0;
    ASSERT_EQ(SQLGetData(stmt_, 2, SQL_C_CHAR, narrow, sizeof(narrow), &indicator), SQL_SUCCESS);
    SQLINTEGER id = 0;
    ASSERT_EQ(SQLGetData(stmt_, 1, SQL_C_SLONG, &id, 0, &indicator), SQL_SUCCESS);
    SQLWCHAR wide[16] = {0};
    ASSERT_EQ(SQLGetData(stmt_, 2, SQL_C_WCHAR, wide, sizeof(wide), &indicator), SQL_SUCCESS)
        << FirstState(SQL_HANDLE_STMT, stmt_);
    EXPECT_EQ(std::wstring(wide), L"Ada");
}

}  // namespace
}  // namespace quarry_e2e
