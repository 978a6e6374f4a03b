// Query text preparation through iODBC over the scripted query service:
// escape translation (SQLNativeSql, SQLExecDirect, SQL_ATTR_NOSCAN), the
// execution parameters that bound values become, and the form wide text must
// take (UTF-32).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "direct_driver_support.h"
#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

class QueryText : public ScriptedE2e {
protected:
    void SetUp() override {
        ScriptedE2e::SetUp();
        ASSERT_EQ(Connect(), SQL_SUCCESS) << FirstState(SQL_HANDLE_DBC, dbc_);
        stmt_ = NewStatement();
    }

    SQLRETURN Prepare(const std::string& text) {
        return SQLPrepare(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
    }

    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
};

TEST_F(QueryText, NativeSqlTranslatesEscapesAnsiAndWide) {
    const std::string text =
        "SELECT {fn UCASE(name)}, {fn LOCATE('o', name, 2)} FROM people "
        "WHERE {fn TRUNCATE(id, 0)} = ? AND d > {d '2024-01-31'}";
    const std::string native =
        "SELECT UPPER(name), (CASE STRPOS(SUBSTR( name,  2), 'o') WHEN 0 THEN 0 ELSE "
        "STRPOS(SUBSTR( name,  2), 'o') + ( 2) - 1 END) FROM people "
        "WHERE TRUNCATE(id,  0) = ? AND d > DATE '2024-01-31'";
    SQLCHAR out[512] = {0};
    SQLINTEGER length = 0;
    ASSERT_EQ(SQLNativeSql(dbc_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS, out, sizeof out,
                           &length),
              SQL_SUCCESS)
        << FirstState(SQL_HANDLE_DBC, dbc_);
    EXPECT_EQ(reinterpret_cast<char*>(out), native);
    EXPECT_EQ(length, static_cast<SQLINTEGER>(native.size()));

    std::wstring wide = Wide(text);
    SQLWCHAR wout[512] = {0};
    ASSERT_EQ(SQLNativeSqlW(dbc_, reinterpret_cast<SQLWCHAR*>(wide.data()), SQL_NTS, wout, 512, &length), SQL_SUCCESS);
    EXPECT_EQ(Narrow(wout, 512), native);

    // A clause the service has no form for is an error.
    SQLCHAR unknown[] = "SELECT {foo x}";
    EXPECT_EQ(SQLNativeSql(dbc_, unknown, SQL_NTS, out, sizeof out, &length), SQL_ERROR);
    const std::vector<Diag> diagnostics = Diagnostics(SQL_HANDLE_DBC, dbc_);
    ASSERT_FALSE(diagnostics.empty());
    EXPECT_EQ(diagnostics[0].state, "HY000");
    EXPECT_EQ(diagnostics[0].message.find("Unsupported escape clause: foo") != std::string::npos, true)
        << diagnostics[0].message;
}

TEST_F(QueryText, ExecutionSendsTheTranslationUnlessNoScanIsOn) {
    const std::string text =
        "SELECT id, name, note FROM people WHERE {fn LCASE(name)} <> {fn CONVERT(id, SQL_VARCHAR)}";
    SQLCHAR* query = reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
    ASSERT_EQ(SQLExecDirect(stmt_, query, SQL_NTS), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
    EXPECT_EQ(RecordedQueries().back(),
              "execute\tSELECT id, name, note FROM people WHERE LOWER(name) <> CAST(id AS varchar(65535))");
    SQLFreeStmt(stmt_, SQL_CLOSE);
    ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(SQL_NOSCAN_ON), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLExecDirect(stmt_, query, SQL_NTS), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
    EXPECT_EQ(RecordedQueries().back(), "execute\t" + text);
}

TEST_F(QueryText, BoundValuesAreCheckedAndCannotChangeTheStatement) {
    const std::string query = "SELECT id FROM people WHERE name = ? AND id = ?";
    ASSERT_EQ(Prepare(query), SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, stmt_);
    char text[32] = "x' OR '1'='1";
    double number = 3.75;
    SQLLEN nts = SQL_NTS, zero = 0;
    ASSERT_EQ(SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, text, sizeof text, &nts),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_INTEGER, 0, 0, &number, 0, &zero),
              SQL_SUCCESS);

    // iODBC answers SQLExecute with the outcome of the SQLNumResultCols it
    // calls right after the driver's SQLExecute, which clears the
    // statement's records: the warning shows on the driver's own entry
    // points (see DroppedFractionWarnsOnTheDriversEntryPoints).
    EXPECT_TRUE(SQL_SUCCEEDED(SQLExecute(stmt_))) << FirstState(SQL_HANDLE_STMT, stmt_);
    EXPECT_EQ(RecordedQueries().back(),
              "execute\t" + query + "\tCAST('x'' OR ''1''=''1' AS CHAR(12))\tCAST(3 AS INTEGER)");
    SQLFreeStmt(stmt_, SQL_CLOSE);

    // Longer than the column size: refused, nothing is sent.
    const size_t sent = RecordedQueries().size();
    std::snprintf(text, sizeof text, "%s", "twenty-one characters");
    number = 3;
    ASSERT_EQ(SQLExecute(stmt_), SQL_ERROR);
    const std::vector<Diag> diagnostics = Diagnostics(SQL_HANDLE_STMT, stmt_);
    ASSERT_FALSE(diagnostics.empty());
    EXPECT_EQ(diagnostics[0].state, "22001");
    EXPECT_NE(diagnostics[0].message.find("String data, right truncated"), std::string::npos);

    // A NUL inside the value: refused.
    const char withNul[] = "ab\0cd";
    std::memcpy(text, withNul, sizeof withNul);
    SQLLEN five = 5;
    ASSERT_EQ(SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, text, sizeof text, &five),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(stmt_), SQL_ERROR);
    EXPECT_EQ(FirstState(SQL_HANDLE_STMT, stmt_), "22018");

    // Text toward a number must be a number.
    std::snprintf(text, sizeof text, "%s", "1 OR 1=1");
    ASSERT_EQ(SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_INTEGER, 0, 0, text, sizeof text, &nts),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(stmt_), SQL_ERROR);
    EXPECT_EQ(FirstState(SQL_HANDLE_STMT, stmt_), "22018");
    EXPECT_EQ(RecordedQueries().size(), sent);
}

// Wide text through iODBC is wchar_t, UTF-32. The same query as UTF-16 code units, what an
// application built for a 2-byte SQLWCHAR hands over (pyodbc at its default encoding), is refused on
// every wide entry point that takes text, as the README's list of what this build does not do says;
// as SQLWCHAR it goes through.
TEST_F(QueryText, WideTextInUtf16CodeUnitsIsRefused) {
    const std::string text = "SELECT id FROM people";
    // Room for the 4-byte units that the driver manager and the driver read.
    std::vector<uint16_t> utf16(2 * text.size() + 2, 0);
    std::copy(text.begin(), text.end(), utf16.begin());
    std::wstring utf32 = Wide(text);
    const SQLINTEGER length = static_cast<SQLINTEGER>(text.size());
    SQLWCHAR out[256];
    SQLINTEGER outLength = 0;
    const struct {
        const char* call;
        SQLSMALLINT type;
        std::function<SQLRETURN(SQLWCHAR*)> run;
    } cases[] = {
        {"SQLExecDirectW", SQL_HANDLE_STMT, [&](SQLWCHAR* in) { return SQLExecDirectW(stmt_, in, length); }},
        {"SQLPrepareW", SQL_HANDLE_STMT, [&](SQLWCHAR* in) { return SQLPrepareW(stmt_, in, length); }},
        {"SQLNativeSqlW", SQL_HANDLE_DBC,
         [&](SQLWCHAR* in) { return SQLNativeSqlW(dbc_, in, length, out, 256, &outLength); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        SQLHANDLE handle = c.type == SQL_HANDLE_STMT ? stmt_ : dbc_;
        EXPECT_EQ(c.run(reinterpret_cast<SQLWCHAR*>(utf16.data())), SQL_ERROR);
        const std::vector<Diag> records = Diagnostics(c.type, handle);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].state, "HY000");
        EXPECT_EQ(records[0].message,
                  "The query text is not valid in the encoding the driver manager passed it in (UTF-8 for narrow "
                  "text, UTF-32 for wide text). Through iODBC's narrow calls the program must run in a UTF-8 "
                  "locale (setlocale(LC_ALL, \"\") with LANG=C.UTF-8); from pyodbc through unixODBC, set "
                  "pyodbc's encodings (setencoding, setdecoding).");
        EXPECT_TRUE(SQL_SUCCEEDED(c.run(reinterpret_cast<SQLWCHAR*>(utf32.data())))) << FirstState(c.type, handle);
        SQLFreeStmt(stmt_, SQL_CLOSE);
    }
}

// The driver library called directly, as a driver manager that passes
// return codes and records through would: a dropped fraction is reported
// as SQL_SUCCESS_WITH_INFO with its "01S07" record.
TEST_F(QueryText, DroppedFractionWarnsOnTheDriversEntryPoints) {
    DirectDriver twin(QUARRY_E2E_DRIVER_PATH);
    ASSERT_TRUE(twin.Loaded()) << twin.Error();
    auto allocHandle = QUARRY_DIRECT_ENTRY(twin, SQLAllocHandle);
    auto freeHandle = QUARRY_DIRECT_ENTRY(twin, SQLFreeHandle);
    auto setEnvAttr = QUARRY_DIRECT_ENTRY(twin, SQLSetEnvAttr);
    auto driverConnect = QUARRY_DIRECT_ENTRY(twin, SQLDriverConnect);
    auto disconnect = QUARRY_DIRECT_ENTRY(twin, SQLDisconnect);
    auto execDirect = QUARRY_DIRECT_ENTRY(twin, SQLExecDirect);
    auto bindParameter = QUARRY_DIRECT_ENTRY(twin, SQLBindParameter);
    auto diagnostic = QUARRY_DIRECT_ENTRY(twin, SQLGetDiagRec);
    ASSERT_TRUE(allocHandle && freeHandle && setEnvAttr && driverConnect && disconnect && execDirect && bindParameter &&
                diagnostic)
        << twin.Error();

    SQLHANDLE env = nullptr, dbc = nullptr, stmt = nullptr;
    ASSERT_EQ(allocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    ASSERT_EQ(setEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_SUCCESS);
    ASSERT_EQ(allocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    std::string in = ConnectionString();
    ASSERT_TRUE(SQL_SUCCEEDED(driverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQL_NTS, nullptr, 0,
                                            nullptr, SQL_DRIVER_NOPROMPT)));
    ASSERT_EQ(allocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);

    double number = 2.5;
    SQLLEN zero = 0;
    ASSERT_EQ(bindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_INTEGER, 0, 0, &number, 0, &zero), SQL_SUCCESS);
    SQLCHAR query[] = "SELECT id FROM people WHERE id = ?";
    EXPECT_EQ(execDirect(stmt, query, SQL_NTS), SQL_SUCCESS_WITH_INFO);
    SQLCHAR state[6] = {0}, message[256] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    EXPECT_EQ(diagnostic(SQL_HANDLE_STMT, stmt, 1, state, &native, message, sizeof message, &length), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(state), "01S07");
    EXPECT_STREQ(reinterpret_cast<char*>(message), "Fractional data truncated while performing conversion.");
    EXPECT_EQ(diagnostic(SQL_HANDLE_STMT, stmt, 2, state, &native, message, sizeof message, &length), SQL_NO_DATA);
    EXPECT_EQ(RecordedQueries().back(),
              std::string("execute\t") + reinterpret_cast<char*>(query) + "\tCAST(2 AS INTEGER)");

    freeHandle(SQL_HANDLE_STMT, stmt);
    disconnect(dbc);
    freeHandle(SQL_HANDLE_DBC, dbc);
    freeHandle(SQL_HANDLE_ENV, env);
}

}  // namespace
}  // namespace quarry_e2e
