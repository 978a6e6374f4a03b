// Queries through iODBC and the production driver whose rows come from the
// result file in the object store: the local Quarry service
// (tests/fakes/quarry_service.py) stores each query's result file in the
// loopback object store (tests/fakes/cask_service.py, signed path-style
// requests), under the output location cask://<bucket>/<prefix>/<id>.csv.
// With both fakes running, a test can also read the same result from the
// service's pages and streamed rows and compare the three roads.
// The diagnostics header's row counts, which an application cannot read through iODBC, are read from
// the driver loaded directly.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "cask_query_support.h"
#include "direct_driver_support.h"
#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "result_set_fetcher/result_set_fetcher_base.h"
#include "scripted_e2e_support.h"
#include "support/cask_fake.h"
#include "support/hex.h"

namespace quarry_e2e {
namespace {

using QuarryTest::LocalQuarryService;

std::string ReadDriverLog() {
    std::string text;
    for (const std::string& line : ReadLogLines(DefaultIni().LogDir())) text += line + "\n";
    return text;
}

class CaskQuery : public CaskQueryTest {
protected:
    // Every row through SQLGetData, NULL as "<null>"; the cursor is closed after.
    std::vector<std::vector<std::string>> FetchAll() {
        std::vector<std::vector<std::string>> rows = FetchAllAsText(stmt_);
        SQLCloseCursor(stmt_);
        return rows;
    }

    // Whether the service streamed rows (GET of the streaming interface) since it started.
    bool ServiceStreamedRows() const { return service_->Requests().find("\"method\": \"GET\"") != std::string::npos; }
};

TEST_F(CaskQuery, RowsComeFromTheResultFile) {
    for (const char* fetcher : {"Cask", "auto"}) {
        SCOPED_TRACE(fetcher);
        StartService();
        store_->ClearRequests();
        ASSERT_EQ(Connect(fetcher, "cask://results/prefix/run"), SQL_SUCCESS)
            << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);

        ASSERT_EQ(Exec("SELECT ROWS 5 COLS 3"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        std::vector<std::vector<std::string>> expected;
        for (int i = 1; i <= 5; ++i) {
            std::vector<std::string> row;
            for (int j = 1; j <= 3; ++j) row.push_back("r" + std::to_string(i) + "c" + std::to_string(j));
            expected.push_back(row);
        }
        EXPECT_EQ(FetchAll(), expected);

        // NULL versus the empty string, quotes and line feeds inside a value.
        ASSERT_EQ(Exec("SELECT NULLS"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(FetchAll(), (std::vector<std::vector<std::string>>{{"", "<null>", "x"}}));
        ASSERT_EQ(Exec("SELECT MULTILINE"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(FetchAll(), (std::vector<std::vector<std::string>>{{"a\"b\nc", "<null>", "d"}}));
        // Lines outside the CSV dialect are read as tab-separated text.
        ASSERT_EQ(Exec("SELECT TABBED ROWS 2"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(FetchAll(), (std::vector<std::vector<std::string>>{{"r1c1", "r1c2"}, {"r2c1", "r2c2"}}));
        ASSERT_EQ(Exec("SELECT 42"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        SQLINTEGER value = 0;
        SQLLEN length = 0;
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS);
        ASSERT_EQ(SQLGetData(stmt_, 1, SQL_C_SLONG, &value, 0, &length), SQL_SUCCESS);
        EXPECT_EQ(value, 42);
        EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
        SQLCloseCursor(stmt_);

        // An update count needs no result file.
        ASSERT_EQ(Exec("INSERT INTO t VALUES (1)"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        SQLLEN count = 0;
        ASSERT_EQ(SQLRowCount(stmt_, &count), SQL_SUCCESS);
        EXPECT_EQ(count, 3);

        EXPECT_FALSE(ServiceStreamedRows());
        const std::string requests = service_->Requests();
        // The service gave one page of one row per result: the column metadata.
        EXPECT_NE(requests.find("MaxResults\\\":\\t1"), std::string::npos) << requests.substr(0, 3000);
        EXPECT_EQ(requests.find("MaxResults\\\":\\t1000"), std::string::npos);

        // The object store saw signed requests for the bucket up to the first "/" and the key with its
        // prefix path: per result file a HEAD, then one ranged GET of the default block size + 1.
        const auto seen = store_->Requests();
        int heads = 0;
        int gets = 0;
        for (const auto& r : seen) {
            EXPECT_EQ(r.bucket, "results");
            EXPECT_EQ(r.key.rfind("prefix/run/", 0), 0u) << r.key;
            EXPECT_EQ(r.key.substr(r.key.size() - 4), ".csv") << r.key;
            EXPECT_EQ(r.access_key, LocalQuarryService::kAccessKey);
            EXPECT_LT(r.status, 300) << r.method << " " << r.path;
            if (r.method == "HEAD") ++heads;
            if (r.method == "GET") {
                ++gets;
                EXPECT_EQ(r.Header("range"), "bytes=0-67108864");
            }
        }
        EXPECT_EQ(heads, 5);  // five result files; the INSERT's update count needs none
        EXPECT_EQ(gets, 5);
        Disconnect();
    }
    EXPECT_NE(ReadDriverLog().find("Cask result file located - cask://results/prefix/run/"), std::string::npos);
}

// The diagnostics header after an execution, read from the driver loaded directly (through iODBC an
// application cannot read the header's row counts: CaskQuery.TheHeadersRowCountsAreOutOfReachThroughIodbc):
// on each road, SQL_DIAG_CURSOR_ROW_COUNT is -1 after a query with rows and after one with an update
// count, and SQL_DIAG_ROW_COUNT is -1 and the update count; after SQLPrepare of a query with rows
// (its shape read from the service) both are -1.
TEST_F(CaskQuery, TheDriversDiagnosticsHeaderGivesNoCursorRowCount) {
    DirectDriver driver(QUARRY_DRIVER_PATH);
    ASSERT_TRUE(driver.Loaded()) << driver.Error();
    const auto allocHandle = QUARRY_DIRECT_ENTRY(driver, SQLAllocHandle);
    const auto freeHandle = QUARRY_DIRECT_ENTRY(driver, SQLFreeHandle);
    const auto setEnvAttr = QUARRY_DIRECT_ENTRY(driver, SQLSetEnvAttr);
    const auto driverConnect = QUARRY_DIRECT_ENTRY(driver, SQLDriverConnectW);
    const auto disconnect = QUARRY_DIRECT_ENTRY(driver, SQLDisconnect);
    const auto execDirect = QUARRY_DIRECT_ENTRY(driver, SQLExecDirectW);
    const auto prepare = QUARRY_DIRECT_ENTRY(driver, SQLPrepareW);
    const auto freeStmt = QUARRY_DIRECT_ENTRY(driver, SQLFreeStmt);
    const auto diagField = QUARRY_DIRECT_ENTRY(driver, SQLGetDiagFieldW);
    const auto diagRec = QUARRY_DIRECT_ENTRY(driver, SQLGetDiagRecW);
    ASSERT_EQ(driver.Error(), "");
    // The first record of a handle, for a failed assertion.
    const auto firstRecord = [&](SQLSMALLINT type, SQLHANDLE handle) {
        SQLWCHAR state[6] = {0}, message[512] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(diagRec(type, handle, 1, state, &native, message, 512, &length))) return std::string();
        return Narrow(state, 5) + " " + Narrow(message, 512);
    };

    SQLHANDLE env = SQL_NULL_HANDLE;
    ASSERT_EQ(allocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    ASSERT_EQ(setEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_SUCCESS);
    const struct {
        const char* query;
        SQLLEN rowCount;
    } statements[] = {{"SELECT ROWS 5 COLS 3", -1}, {"INSERT INTO t VALUES (1)", 3}};
    for (const char* fetcher : {"GetQueryResults", "GetQueryResultsStream", "Cask"}) {
        SCOPED_TRACE(fetcher);
        SQLHANDLE dbc = SQL_NULL_HANDLE, stmt = SQL_NULL_HANDLE;
        ASSERT_EQ(allocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
        std::wstring text =
            Wide(ServiceConnectionString(service_->Endpoint(), store_->Endpoint(), fetcher, "cask://results/header"));
        SQLWCHAR out[1024];
        SQLSMALLINT outLength = 0;
        ASSERT_EQ(driverConnect(dbc, nullptr, text.data(), SQL_NTS, out, 1024, &outLength, SQL_DRIVER_NOPROMPT),
                  SQL_SUCCESS)
            << firstRecord(SQL_HANDLE_DBC, dbc);
        ASSERT_EQ(allocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
        for (const auto& statement : statements) {
            SCOPED_TRACE(statement.query);
            std::wstring query = Wide(statement.query);
            ASSERT_EQ(execDirect(stmt, query.data(), SQL_NTS), SQL_SUCCESS) << firstRecord(SQL_HANDLE_STMT, stmt);
            SQLLEN cursorRows = 77, rows = 77;
            EXPECT_EQ(diagField(SQL_HANDLE_STMT, stmt, 0, SQL_DIAG_CURSOR_ROW_COUNT, &cursorRows, 0, nullptr),
                      SQL_SUCCESS);
            EXPECT_EQ(cursorRows, -1);
            EXPECT_EQ(diagField(SQL_HANDLE_STMT, stmt, 0, SQL_DIAG_ROW_COUNT, &rows, 0, nullptr), SQL_SUCCESS);
            EXPECT_EQ(rows, statement.rowCount);
            EXPECT_EQ(freeStmt(stmt, SQL_CLOSE), SQL_SUCCESS);
        }
        std::wstring query = Wide("SELECT ROWS 5 COLS 3");
        ASSERT_EQ(prepare(stmt, query.data(), SQL_NTS), SQL_SUCCESS) << firstRecord(SQL_HANDLE_STMT, stmt);
        SQLLEN cursorRows = 77, rows = 77;
        EXPECT_EQ(diagField(SQL_HANDLE_STMT, stmt, 0, SQL_DIAG_CURSOR_ROW_COUNT, &cursorRows, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(cursorRows, -1) << "after SQLPrepare";
        EXPECT_EQ(diagField(SQL_HANDLE_STMT, stmt, 0, SQL_DIAG_ROW_COUNT, &rows, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(rows, -1) << "after SQLPrepare";
        EXPECT_EQ(freeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
        EXPECT_EQ(disconnect(dbc), SQL_SUCCESS);
        EXPECT_EQ(freeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
    }
    EXPECT_EQ(freeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

// Through iODBC (3.52) an application cannot read the diagnostics header's row counts nor its dynamic
// function: iODBC passes these four fields to the driver's SQLGetDiagFieldW with HandleType
// SQL_HANDLE_DBC and the statement's handle, which the driver refuses as a handle of another kind
// (SQL_INVALID_HANDLE, one refusal in its log each). SQLRowCount gives the update count. The driver's
// own answers: TheDriversDiagnosticsHeaderGivesNoCursorRowCount.
TEST_F(CaskQuery, TheHeadersRowCountsAreOutOfReachThroughIodbc) {
    const auto refusals = [] {
        const std::string text = ReadDriverLog();
        int count = 0;
        for (size_t at = text.find("Handle type does not match."); at != std::string::npos;
             at = text.find("Handle type does not match.", at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_EQ(Connect("GetQueryResults", "cask://results/header"), SQL_SUCCESS)
        << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    ASSERT_EQ(Exec("INSERT INTO t VALUES (1)"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
    const int before = refusals();
    for (const SQLSMALLINT field : {SQL_DIAG_ROW_COUNT, SQL_DIAG_CURSOR_ROW_COUNT, SQL_DIAG_DYNAMIC_FUNCTION_CODE}) {
        SQLLEN value = 77;
        EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_STMT, stmt_, 0, field, &value, 0, nullptr), SQL_INVALID_HANDLE) << field;
        EXPECT_EQ(value, 77) << field;
    }
    SQLCHAR function[64] = "untouched";
    SQLSMALLINT length = 0;
    EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_STMT, stmt_, 0, SQL_DIAG_DYNAMIC_FUNCTION, function, sizeof function, &length),
              SQL_INVALID_HANDLE);
    EXPECT_EQ(refusals() - before, 4) << "the driver refused each field";
    SQLLEN count = 0;
    EXPECT_EQ(SQLRowCount(stmt_, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 3);
}

TEST_F(CaskQuery, AutoFallsBackToStreamedRowsOnlyWhenAccessIsDenied) {
    store_->Fail(R"({"bucket": "denied", "status": 403, "code": "AccessDenied", "message": "Access Denied"})");
    store_->Fail(R"({"bucket": "missing", "status": 404, "code": "NoSuchKey", "message": "gone"})");
    // Denied: "auto" streams the rows from the service instead.
    ASSERT_EQ(Connect("auto", "cask://denied/prefix"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    ASSERT_EQ(Exec("SELECT ROWS 3 COLS 2"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
    EXPECT_EQ(FetchAll(),
              (std::vector<std::vector<std::string>>{{"r1c1", "r1c2"}, {"r2c1", "r2c2"}, {"r3c1", "r3c2"}}));
    EXPECT_TRUE(ServiceStreamedRows());
    EXPECT_NE(ReadDriverLog().find("Falling back on StreamResultSetBlock because Cask returned an AccessDenied error."),
              std::string::npos);
    Disconnect();

    // "Cask" itself reports the refusal.
    ASSERT_EQ(Connect("Cask", "cask://denied/prefix"), SQL_SUCCESS);
    EXPECT_EQ(Exec("SELECT ROWS 3 COLS 2"), SQL_ERROR);
    std::vector<Diag> records = Diagnostics(SQL_HANDLE_STMT, stmt_);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].state, "HY000");
    EXPECT_EQ(records[0].message.rfind("[CorvaneQuarry][CaskClientError]: ExceptionName: ", 0), 0u)
        << records[0].message;
    EXPECT_NE(records[0].message.find(", ErrorType: 15, "), std::string::npos) << records[0].message;
    Disconnect();

    // Any other failure is no reason to fall back: "auto" reports it too.
    ASSERT_EQ(Connect("auto", "cask://missing/prefix"), SQL_SUCCESS);
    EXPECT_EQ(Exec("SELECT ROWS 3 COLS 2"), SQL_ERROR);
    records = Diagnostics(SQL_HANDLE_STMT, stmt_);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].state, "HY000");
    EXPECT_NE(records[0].message.find("[CorvaneQuarry][CaskClientError]"), std::string::npos) << records[0].message;
    Disconnect();

    // A location the reader cannot split.
    ASSERT_EQ(Connect("Cask", "store://results/prefix"), SQL_SUCCESS);
    EXPECT_EQ(Exec("SELECT 1"), SQL_ERROR);
    EXPECT_EQ(FirstRecord(SQL_HANDLE_STMT, stmt_), "HY000 Couldn't parse Cask location");
}

// A result file of two blocks (the smallest block is 10 MiB): every row arrives across the block
// boundary, and a block that cannot be read is an error on every fetch from then on, never the end
// of the rows; the rows of the row set read before it are delivered and counted (that fetch
// returns SQL_SUCCESS_WITH_INFO with the error). The transfers' stall limit (RequestTimeout, 10 s
// by default) is set far beyond anything a loaded machine needs for a block, so that only a real
// stall could end one; the test program's watchdog ends a test that stalls.
TEST_F(CaskQuery, RowsAcrossBlocksAndALostBlock) {
    constexpr int kRows = 130000;  // eight columns: about 13.5 MB
    ASSERT_EQ(Connect("Cask", "cask://results/big", "CaskResultBlockSize=10485760;RequestTimeout=300000;"), SQL_SUCCESS)
        << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    constexpr SQLULEN kArray = 2000;
    std::vector<char> first(kArray * 16);
    std::vector<SQLLEN> firstLength(kArray);
    SQLULEN fetched = 0;
    ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)kArray, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_CHAR, first.data(), 16, firstLength.data()), SQL_SUCCESS);

    for (bool lose : {false, true}) {
        SCOPED_TRACE(lose ? "lost block" : "whole file");
        ASSERT_EQ(Exec("SELECT ROWS " + std::to_string(kRows) + " COLS 8"), SQL_SUCCESS)
            << FirstRecord(SQL_HANDLE_STMT, stmt_);
        // The first block is in memory; the store now refuses the rest.
        if (lose)
            store_->Fail(R"({"bucket": "results", "operation": "GetObject", "status": 403, "code": "AccessDenied"})");
        int rows = 0;
        int cutShort = 0;  // row sets ended by the lost block
        std::string last;
        SQLRETURN rc;
        while (SQL_SUCCEEDED(rc = SQLFetch(stmt_))) {
            if (rc == SQL_SUCCESS_WITH_INFO) {
                ++cutShort;
                EXPECT_LT(fetched, kArray);
                EXPECT_EQ(FirstState(SQL_HANDLE_STMT, stmt_), "HY000") << FirstRecord(SQL_HANDLE_STMT, stmt_);
            }
            ASSERT_GT(fetched, 0u);
            rows += static_cast<int>(fetched);
            last.assign(&first[(fetched - 1) * 16], static_cast<size_t>(firstLength[fetched - 1]));
        }
        // Every row delivered was counted, in order.
        EXPECT_EQ(last, "r" + std::to_string(rows) + "c1");
        if (!lose) {
            EXPECT_EQ(rc, SQL_NO_DATA) << FirstRecord(SQL_HANDLE_STMT, stmt_);
            EXPECT_EQ(rows, kRows);
            EXPECT_EQ(cutShort, 0);
        } else {
            EXPECT_EQ(rc, SQL_ERROR);
            EXPECT_GT(rows, 0);
            EXPECT_LT(rows, kRows);
            // The first block ends within a row set (after row 118,485): that set ends short, with
            // the rows read before the loss.
            EXPECT_EQ(cutShort, 1);
            EXPECT_NE(rows % static_cast<int>(kArray), 0);
            EXPECT_EQ(FirstState(SQL_HANDLE_STMT, stmt_), "HY000") << FirstRecord(SQL_HANDLE_STMT, stmt_);
            EXPECT_EQ(SQLFetch(stmt_), SQL_ERROR);
        }
        SQLCloseCursor(stmt_);
    }
}

// Every text of a result file of two blocks, read the three ways an application reads one: whole
// into a character buffer (handed out from where the row lies), into a character buffer in pieces
// smaller than the value, and as binary (through the row's cells); the rows that run over the
// block boundary included.
TEST_F(CaskQuery, EveryTextOfAResultOverTwoBlocks) {
    constexpr int kRows = 130000;  // eight columns: about 13.5 MB
    ASSERT_EQ(Connect("Cask", "cask://results/texts", "CaskResultBlockSize=10485760;RequestTimeout=300000;"),
              SQL_SUCCESS)
        << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    ASSERT_EQ(Exec("SELECT ROWS " + std::to_string(kRows) + " COLS 8"), SQL_SUCCESS)
        << FirstRecord(SQL_HANDLE_STMT, stmt_);
    int rows = 0;
    int wrong = 0;
    std::string firstWrong;
    SQLRETURN rc;
    while ((rc = SQLFetch(stmt_)) == SQL_SUCCESS) {
        ++rows;
        const std::string prefix = "r" + std::to_string(rows) + "c";
        char whole[32] = {};
        SQLLEN length = 0;
        SQLRETURN got = SQLGetData(stmt_, 1, SQL_C_CHAR, whole, sizeof(whole), &length);
        const std::string first = SQL_SUCCEEDED(got) ? std::string(whole, static_cast<size_t>(length)) : "<error>";
        std::string pieces;
        char piece[3];
        while ((got = SQLGetData(stmt_, 4, SQL_C_CHAR, piece, sizeof(piece), &length)) != SQL_NO_DATA) {
            if (!SQL_SUCCEEDED(got)) {
                pieces = "<error>";
                break;
            }
            pieces += piece;
        }
        unsigned char bytes[32] = {};
        got = SQLGetData(stmt_, 8, SQL_C_BINARY, bytes, sizeof(bytes), &length);
        const std::string binary =
            SQL_SUCCEEDED(got) ? std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(length)) : "<error>";
        if (first != prefix + "1" || pieces != prefix + "4" || binary != prefix + "8") {
            if (wrong++ == 0) firstWrong = "row " + std::to_string(rows) + ": " + first + " " + pieces + " " + binary;
        }
    }
    EXPECT_EQ(rc, SQL_NO_DATA) << FirstRecord(SQL_HANDLE_STMT, stmt_);
    EXPECT_EQ(rows, kRows);
    EXPECT_EQ(wrong, 0) << firstWrong;
}

// An interval column bound with SQLBindCol converts on every road exactly as SQLGetData converts the
// same cell into the same C type: the same bytes in a buffer filled with 0xA5, the same indicator,
// return code and diagnostics, row by row (SELECT INTERVALS: signs, leading fields of one to nine
// digits, fractions, NULL, totals beyond 32 bits). A leading or seconds precision the application
// writes into the ARD record itself is honoured. Each case binds anew for the next seven rows of
// one result per road.
TEST_F(CaskQuery, BoundIntervalColumnsConvertAsSqlGetDataOnEveryRoad) {
    constexpr SQLUSMALLINT kYearMonth = 1;
    constexpr SQLUSMALLINT kDaySecond = 2;
    constexpr int kRows = 7;  // per case
    struct Case {
        SQLUSMALLINT column;
        SQLSMALLINT cType;
        // Written into the ARD record after binding when not -1: SQL_DESC_DATETIME_INTERVAL_PRECISION
        // by SQLSetDescField; SQL_DESC_PRECISION by SQLSetDescRec, which then binds the column, when
        // `bindByRecord`, else by SQLSetDescField.
        SQLINTEGER leading = -1;
        SQLSMALLINT seconds = -1;
        bool bindByRecord = false;
        // With precisions set: each row's value, or its SQLSTATE.
        std::vector<std::string> expected = {};
        // SQL_DESC_PRECISION written before SQLBindCol, which sets the type and with it the field.
        bool secondsBeforeBinding = false;
    } cases[] = {
        // Every interval C type SQLGetData converts each column into, and the column's default.
        {kYearMonth, SQL_C_INTERVAL_YEAR},
        {kYearMonth, SQL_C_INTERVAL_MONTH},
        {kYearMonth, SQL_C_INTERVAL_YEAR_TO_MONTH},
        {kYearMonth, SQL_C_DEFAULT},
        {kDaySecond, SQL_C_INTERVAL_DAY},
        {kDaySecond, SQL_C_INTERVAL_HOUR},
        {kDaySecond, SQL_C_INTERVAL_MINUTE},
        {kDaySecond, SQL_C_INTERVAL_SECOND},
        {kDaySecond, SQL_C_INTERVAL_DAY_TO_SECOND},
        {kDaySecond, SQL_C_DEFAULT},
        // Precisions the application sets itself.
        {kYearMonth,
         SQL_C_INTERVAL_YEAR_TO_MONTH,
         2,
         -1,
         false,
         {"year 1 month 2", "-year 2 month 3", "-year 0 month 5", "year 2 month 0", "22003", "NULL", "22003"}},
        {kDaySecond,
         SQL_C_INTERVAL_SECOND,
         3,
         3,
         false,
         {"second 93784 fraction 500", "-second 273906 fraction 0", "second 0 fraction 1", "second 172800 fraction 0",
          "second 10713599 fraction 999", "NULL", "22003"}},
        {kDaySecond,
         SQL_C_INTERVAL_SECOND,
         4,
         0,
         true,
         {"second 93784 fraction 0 01S07", "-second 273906 fraction 0", "second 0 fraction 0 01S07",
          "second 172800 fraction 0", "second 10713599 fraction 0 01S07", "NULL", "22003"}},
        {kDaySecond, SQL_C_INTERVAL_SECOND, -1, 3, false, {}, true},
    };
    constexpr SQLLEN kUntouched = -7777;
    struct Cell {
        SQLRETURN rc;
        SQLLEN indicator;
        union {
            SQL_INTERVAL_STRUCT interval;
            unsigned char bytes[40];
        };
        std::vector<Diag> records;
    };
    static_assert(sizeof(SQL_INTERVAL_STRUCT) == 28, "the ODBC interval record");
    const auto describe = [](const Cell& cell) {
        std::string text = "rc " + std::to_string(cell.rc) + ", indicator " + std::to_string(cell.indicator) + ", " +
                           quarry_test::Hex(cell.bytes, sizeof cell.bytes);
        for (const Diag& d : cell.records) text += ", " + d.state + " " + d.message;
        return text;
    };
    // The value as the expectations of the cases write it, with a warning's SQLSTATE after it.
    const auto value = [](const Cell& cell) -> std::string {
        if (cell.rc == SQL_ERROR) return cell.records.empty() ? "error" : cell.records[0].state;
        if (cell.indicator == SQL_NULL_DATA) return "NULL";
        const SQL_INTERVAL_STRUCT& v = cell.interval;
        std::string text = v.interval_sign == SQL_TRUE ? "-" : "";
        if (v.interval_type == SQL_IS_YEAR_TO_MONTH) {
            text += "year " + std::to_string(v.intval.year_month.year) + " month " +
                    std::to_string(v.intval.year_month.month);
        } else if (v.interval_type == SQL_IS_SECOND) {
            text += "second " + std::to_string(v.intval.day_second.second) + " fraction " +
                    std::to_string(v.intval.day_second.fraction);
        } else {
            text += "kind " + std::to_string(v.interval_type);
        }
        if (cell.rc == SQL_SUCCESS_WITH_INFO && !cell.records.empty()) text += " " + cell.records[0].state;
        return text;
    };

    for (const char* road : {"GetQueryResults", "GetQueryResultsStream", "Cask"}) {
        ASSERT_EQ(Connect(road, "cask://results/intervals"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
        SQLHDESC ard = SQL_NULL_HDESC;
        ASSERT_EQ(SQLGetStmtAttr(stmt_, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr), SQL_SUCCESS);
        ASSERT_EQ(Exec("SELECT INTERVALS " + std::to_string(std::size(cases))), SQL_SUCCESS)
            << FirstRecord(SQL_HANDLE_STMT, stmt_);
        Cell bound;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road) + ", column " + std::to_string(c.column) + ", C type " +
                         std::to_string(c.cType) + ", leading " + std::to_string(c.leading) + ", seconds " +
                         std::to_string(c.seconds) + (c.bindByRecord ? " by SQLSetDescRec" : "") +
                         (c.secondsBeforeBinding ? " before binding" : ""));
            ASSERT_EQ(SQLFreeStmt(stmt_, SQL_UNBIND), SQL_SUCCESS);
            const auto setSeconds = [&]() {
                ASSERT_EQ(SQLSetDescField(ard, c.column, SQL_DESC_PRECISION, (SQLPOINTER)(intptr_t)c.seconds, 0),
                          SQL_SUCCESS);
            };
            if (c.secondsBeforeBinding) setSeconds();
            if (c.bindByRecord) {
                ASSERT_EQ(SQLSetDescRec(ard, c.column, c.cType, 0, sizeof bound.bytes, c.seconds, 0, bound.bytes,
                                        &bound.indicator, &bound.indicator),
                          SQL_SUCCESS)
                    << FirstRecord(SQL_HANDLE_DESC, ard);
            } else {
                ASSERT_EQ(SQLBindCol(stmt_, c.column, c.cType, bound.bytes, sizeof bound.bytes, &bound.indicator),
                          SQL_SUCCESS);
                if (c.seconds != -1 && !c.secondsBeforeBinding) setSeconds();
            }
            if (c.leading != -1) {
                ASSERT_EQ(SQLSetDescField(ard, c.column, SQL_DESC_DATETIME_INTERVAL_PRECISION,
                                          (SQLPOINTER)(intptr_t)c.leading, 0),
                          SQL_SUCCESS);
            }
            for (int row = 0; row < kRows; ++row) {
                std::memset(bound.bytes, 0xA5, sizeof bound.bytes);
                bound.indicator = kUntouched;
                bound.rc = SQLFetch(stmt_);
                bound.records = Diagnostics(SQL_HANDLE_STMT, stmt_);
                ASSERT_NE(bound.rc, SQL_NO_DATA) << "row " << row;
                if (!c.expected.empty()) {
                    EXPECT_EQ(value(bound), c.expected[static_cast<size_t>(row)]) << "row " << row;
                    for (size_t i = sizeof(SQL_INTERVAL_STRUCT); i < sizeof bound.bytes; ++i) {
                        EXPECT_EQ(bound.bytes[i], 0xA5) << "row " << row << ", byte " << i;
                    }
                    continue;
                }
                Cell got;
                std::memset(got.bytes, 0xA5, sizeof got.bytes);
                got.indicator = kUntouched;
                got.rc = SQLGetData(stmt_, c.column, c.cType, got.bytes, sizeof got.bytes, &got.indicator);
                got.records = Diagnostics(SQL_HANDLE_STMT, stmt_);
                EXPECT_EQ(describe(bound), describe(got)) << "row " << row;
            }
        }
        EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        ASSERT_EQ(SQLFreeStmt(stmt_, SQL_UNBIND), SQL_SUCCESS);
        Disconnect();
    }
}

// A result of eleven rows whose rows 2, 4, 8 and 9 hold, in each of six interval columns, a text that
// the column cannot take: in a year-to-month and in a day-to-second column each, a leading field
// beyond the 32 bits of an ODBC interval (22003), a bare number and a text of the other interval family
// (22018) (SELECT UNREADABLE 11 AT 2,4,8,9 YM '...' ... DS '...'). Rows 3, 5 and 7 besides have one
// value more than there are columns (WIDE 3,5,7), which every reader refuses. On every road, fetched
// one row at a time and in row-wise and column-wise arrays of three (so the bad rows lie at the
// first, a middle and the last place of a row set, and every row of the third set fails), with and
// without the interval columns bound (as their interval types, or as SQL_C_DEFAULT without a buffer
// length): every row arrives once and in order in its own slot, and no row set is short of three before the end. A bad
// cell fails only where it is read: its row SQL_ROW_ERROR with a record naming the row in the row set
// and the column. A refused row is SQL_ROW_ERROR in its slot, its buffers untouched, with HY000 naming
// its row and no column. The call returns SQL_SUCCESS_WITH_INFO while other rows of the set arrived,
// SQL_ERROR when none did. SQLGetData answers each cell of the current row (the last of the set), an
// unreadable one with its SQLSTATE, and nothing (HY109) of a refused row: never a cell of another row.
TEST_F(CaskQuery, AnUnreadableCellFailsOnlyWhereItIsReadOnEveryRoad) {
    constexpr int kRows = 11;
    constexpr SQLULEN kMaxSet = 3;
    const std::vector<int> bad = {2, 4, 8, 9};
    const std::vector<int> refused = {3, 5, 7};
    constexpr size_t kShapes = 6;
    const struct Shape {
        bool days;  // interval day to second (else year to month)
        const char* text;
        const char* state;
    } shapes[kShapes] = {
        {false, "4294967296-0", "22003"},           {false, "7", "22018"}, {false, "1 02:03:04.000", "22018"},
        {true, "4294967296 00:00:00.000", "22003"}, {true, "7", "22018"},  {true, "1-2", "22018"},
    };
    // Columns: 1 id, 2 .. 7 the intervals of the shapes, 8 name.
    constexpr SQLUSMALLINT kName = kShapes + 2;
    std::string query = "SELECT UNREADABLE 11 AT 2,4,8,9";
    for (const Shape& shape : shapes) query += std::string(shape.days ? " DS '" : " YM '") + shape.text + "'";
    // The leading field of an interval (a good row's id).
    const auto leading = [](const SQL_INTERVAL_STRUCT& iv) {
        return iv.interval_type == SQL_IS_DAY_TO_SECOND ? iv.intval.day_second.day : iv.intval.year_month.year;
    };
    enum Interval { kNotBound, kOwnType, kDefault };
    const struct Case {
        const char* what;
        SQLULEN rowset;
        bool rowWise;
        Interval interval;
    } cases[] = {
        {"one row, id bound", 1, false, kNotBound},
        {"one row, all bound", 1, false, kOwnType},
        {"row-wise, id bound", kMaxSet, true, kNotBound},
        {"row-wise, all bound", kMaxSet, true, kOwnType},
        {"column-wise, id bound", kMaxSet, false, kNotBound},
        {"column-wise, all bound", kMaxSet, false, kOwnType},
        {"column-wise, all bound, SQL_C_DEFAULT", kMaxSet, false, kDefault},
    };
    struct Row {
        SQLINTEGER id;
        SQLLEN idInd;
        SQL_INTERVAL_STRUCT iv[kShapes];
        SQLLEN ivInd[kShapes];
    };
    const struct {
        const char* fetcher;
        const char* tail;
    } roads[] = {
        {"GetQueryResults", " WIDE 3,5,7"},
        {"GetQueryResultsStream", " WIDE 3,5,7"},
        {"Cask", " WIDE 3,5,7"},
        {"Cask", " WIDE 3,5,7 TABBED"},
    };
    const auto has = [](const std::vector<int>& rows, int id) {
        return std::find(rows.begin(), rows.end(), id) != rows.end();
    };
    const auto untouched = [](const void* area, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(area);
        return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0xA5; });
    };
    for (const auto& road : roads) {
        ASSERT_EQ(Connect(road.fetcher, "cask://results/unreadable"), SQL_SUCCESS)
            << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
        // The rows in order, 0 for a refused one.
        std::vector<int> expected;
        for (int id = 1; id <= kRows; ++id) expected.push_back(has(refused, id) ? 0 : id);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.fetcher) + road.tail + ", " + c.what);
            const bool intervalsBound = c.interval != kNotBound;
            Row rows[kMaxSet];
            SQLINTEGER ids[kMaxSet];
            SQLLEN idInd[kMaxSet];
            SQL_INTERVAL_STRUCT ivs[kShapes][kMaxSet];
            SQLLEN ivInd[kShapes][kMaxSet];
            SQLUSMALLINT status[kMaxSet];
            SQLULEN fetched = 0;
            ASSERT_TRUE(SetRowArray(c.rowset, c.rowWise ? sizeof(Row) : SQL_BIND_BY_COLUMN, status, &fetched));
            ASSERT_EQ(c.rowWise ? SQLBindCol(stmt_, 1, SQL_C_SLONG, &rows[0].id, 0, &rows[0].idInd)
                                : SQLBindCol(stmt_, 1, SQL_C_SLONG, ids, 0, idInd),
                      SQL_SUCCESS);
            for (size_t k = 0; intervalsBound && k < kShapes; ++k) {
                const SQLUSMALLINT column = static_cast<SQLUSMALLINT>(k + 2);
                const SQLSMALLINT type = c.interval == kDefault ? SQL_C_DEFAULT
                                         : shapes[k].days       ? SQL_C_INTERVAL_DAY_TO_SECOND
                                                                : SQL_C_INTERVAL_YEAR_TO_MONTH;
                const SQLLEN length = c.interval == kDefault ? 0 : sizeof(SQL_INTERVAL_STRUCT);
                ASSERT_EQ(c.rowWise ? SQLBindCol(stmt_, column, type, &rows[0].iv[k], length, &rows[0].ivInd[k])
                                    : SQLBindCol(stmt_, column, type, ivs[k], length, ivInd[k]),
                          SQL_SUCCESS);
            }
            ASSERT_EQ(Exec(query + road.tail), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
            std::vector<int> seen;
            SQLRETURN rc;
            for (int calls = 0;; ++calls) {
                ASSERT_LT(calls, kRows + 1) << "the fetches never end";
                std::memset(static_cast<void*>(rows), 0xA5, sizeof rows);
                std::memset(static_cast<void*>(ivs), 0xA5, sizeof ivs);
                std::memset(ids, 0xA5, sizeof ids);
                std::fill(std::begin(status), std::end(status), static_cast<SQLUSMALLINT>(0xEEEE));
                fetched = 999;
                rc = SQLFetch(stmt_);
                if (rc == SQL_NO_DATA) break;
                // A full row set until the end of the result.
                const SQLULEN expectedCount = std::min<SQLULEN>(c.rowset, kRows - seen.size());
                ASSERT_EQ(fetched, expectedCount) << "rc " << rc << ", " << FirstRecord(SQL_HANDLE_STMT, stmt_);
                std::vector<std::string> expectedRecords;
                size_t errors = 0;
                for (SQLULEN r = 0; r < fetched; ++r) {
                    const std::string slot = " row " + std::to_string(r + 1);
                    const SQLINTEGER& got = c.rowWise ? rows[r].id : ids[r];
                    const int id = untouched(&got, sizeof got) ? 0 : got;
                    seen.push_back(id);
                    const auto interval = [&](size_t k) -> const SQL_INTERVAL_STRUCT& {
                        return c.rowWise ? rows[r].iv[k] : ivs[k][r];
                    };
                    if (id == 0) {
                        EXPECT_EQ(status[r], SQL_ROW_ERROR) << "row " << seen.size();
                        ++errors;
                        expectedRecords.push_back("HY000" + slot + " column -1");
                        for (size_t k = 0; k < kShapes; ++k) {
                            EXPECT_TRUE(untouched(&interval(k), sizeof(SQL_INTERVAL_STRUCT)))
                                << "row " << seen.size() << ", column " << k + 2;
                        }
                        continue;
                    }
                    const bool failed = intervalsBound && has(bad, id);
                    EXPECT_EQ(status[r], failed ? SQL_ROW_ERROR : SQL_ROW_SUCCESS) << "row " << id;
                    if (failed) ++errors;
                    for (size_t k = 0; intervalsBound && k < kShapes; ++k) {
                        if (failed) {
                            expectedRecords.push_back(shapes[k].state + slot + " column " + std::to_string(k + 2));
                            continue;
                        }
                        EXPECT_EQ(interval(k).interval_type,
                                  shapes[k].days ? SQL_IS_DAY_TO_SECOND : SQL_IS_YEAR_TO_MONTH)
                            << "row " << id << ", column " << k + 2;
                        EXPECT_EQ(leading(interval(k)), static_cast<SQLUINTEGER>(id))
                            << "row " << id << ", column " << k + 2;
                    }
                }
                for (SQLULEN r = fetched; r < c.rowset; ++r) EXPECT_EQ(status[r], SQL_ROW_NOROW);
                EXPECT_EQ(rc, errors == fetched ? SQL_ERROR : errors != 0 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
                EXPECT_EQ(RowRecords(stmt_), expectedRecords);
                // The current row (the last of the set) through SQLGetData: every cell of that row, and of
                // no other; nothing of a refused row.
                const int id = seen.back();
                SQLLEN length = 0;
                for (SQLUSMALLINT column = 1; column <= kName; ++column) {
                    SCOPED_TRACE("SQLGetData of row " + std::to_string(seen.size()) + ", column " +
                                 std::to_string(column));
                    char text[64] = {};
                    if (id == 0) {
                        EXPECT_EQ(SQLGetData(stmt_, column, SQL_C_CHAR, text, sizeof text, &length), SQL_ERROR) << text;
                        EXPECT_EQ(FirstState(SQL_HANDLE_STMT, stmt_), "HY109");
                    } else if (column == 1) {
                        SQLINTEGER gotId = 0;
                        EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_SLONG, &gotId, 0, &length), SQL_SUCCESS);
                        EXPECT_EQ(gotId, id);
                    } else if (column == kName) {
                        EXPECT_EQ(SQLGetData(stmt_, column, SQL_C_CHAR, text, sizeof text, &length), SQL_SUCCESS);
                        EXPECT_EQ(std::string(text), "r" + std::to_string(id));
                    } else {
                        SQL_INTERVAL_STRUCT iv;
                        std::memset(static_cast<void*>(&iv), 0xA5, sizeof iv);
                        const SQLRETURN read = SQLGetData(stmt_, column, SQL_C_DEFAULT, &iv, 0, &length);
                        if (has(bad, id)) {
                            EXPECT_EQ(read, SQL_ERROR);
                            EXPECT_EQ(FirstState(SQL_HANDLE_STMT, stmt_), shapes[column - 2].state);
                            EXPECT_TRUE(untouched(&iv, sizeof iv));
                        } else {
                            EXPECT_EQ(read, SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
                            EXPECT_EQ(leading(iv), static_cast<SQLUINTEGER>(id));
                        }
                    }
                }
            }
            EXPECT_EQ(seen, expected);
            SQLCloseCursor(stmt_);
        }
        ASSERT_EQ(SQLFreeStmt(stmt_, SQL_UNBIND), SQL_SUCCESS);
        Disconnect();
    }
}

// The next-batch tokens the service was sent for streamed rows, in order.
std::vector<std::string> SentTokens(const std::string& requests) {
    std::vector<std::string> tokens;
    static const std::string kKey = "\"NextToken\": \"";
    for (size_t at = requests.find(kKey); at != std::string::npos; at = requests.find(kKey, at)) {
        std::string token;
        for (at += kKey.size(); at < requests.size() && requests[at] != '"'; ++at) {
            if (requests[at] == '\\') ++at;  // an escaped quote or backslash
            token += requests[at];
        }
        tokens.push_back(token);
    }
    return tokens;
}

// A streamed batch ends at its first line that is no row. An empty line ends the result: the rows
// after it in the same batch are never delivered, fetched one at a time or three, however often the
// application fetches on. Any other such line is the next batch's token, sent whole as it was received,
// also when it starts as a row would, with "{" (the service refuses any other token).
TEST_F(CaskQuery, AStreamedBatchEndsAtItsFirstLineThatIsNoRow) {
    ASSERT_EQ(Connect("GetQueryResultsStream", "cask://results/streamed"), SQL_SUCCESS)
        << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    // The statement keeps the places of the status array and the count to the end.
    char values[3][16] = {};
    SQLLEN indicators[3] = {};
    SQLUSMALLINT status[3];
    SQLULEN fetched = 0;
    for (const SQLULEN rowset : {1ul, 3ul}) {
        SCOPED_TRACE("row sets of " + std::to_string(rowset));
        ASSERT_TRUE(SetRowArray(rowset, SQL_BIND_BY_COLUMN, status, &fetched));
        ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_CHAR, values, 16, indicators), SQL_SUCCESS);
        // The batch: a, an empty line, b, c.
        ASSERT_EQ(Exec("SELECT STREAMED a,,b,c"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(fetched, 1u);
        EXPECT_EQ(std::string(values[0]), "a");
        for (int later = 1; later <= 3; ++later) {
            fetched = 999;
            EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA)
                << "fetch " << later << " after a, which delivered " << fetched << " rows, the first " << values[0];
            EXPECT_EQ(fetched, 0u);
        }
        SQLCloseCursor(stmt_);
    }
    ASSERT_EQ(SQLFreeStmt(stmt_, SQL_UNBIND), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)1, 0), SQL_SUCCESS);

    const std::vector<std::string> endings = {R"({"data";[{"varCharValue":"b"}]})",
                                              R"({"nodata":[{"varCharValue":"b"}]})"};
    for (const std::string& ending : endings) {
        SCOPED_TRACE(ending);
        ASSERT_EQ(Exec("SELECT STREAMED a TOKEN " + quarry_test::Hex(ending.data(), ending.size()) + " THEN c"),
                  SQL_SUCCESS)
            << FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(FetchAll(), (std::vector<std::vector<std::string>>{{"a"}, {"c"}}));
    }
    EXPECT_EQ(SentTokens(service_->Requests()), endings);
}

// The records of the statement as RowRecords gives them, a refused row's (no column) with its message.
std::vector<std::string> RowRecordsWithRefusals(SQLHSTMT stmt) {
    std::vector<std::string> messages;
    std::vector<std::string> out = RowRecords(stmt, &messages);
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i].size() < 10 || out[i].compare(out[i].size() - 10, 10, " column -1") != 0) continue;
        out[i] += ": " + messages[i];
    }
    return out;
}

// The roads of ARowOfTheWrongNumberOfValuesTakesItsOwnSlot: each its own test, so that a slow machine
// reports its progress road by road.
constexpr const char* kMisfitServiceTail = " WIDE 1,11,21 NARROW 22,32,42 ONE 5,28";
// The first block of the result file holds its bytes 0 .. 10485760.
constexpr const char* kMisfitFileTail = " WIDE 1,11,21,22,32,42 CROSS 32 10485760";
// What the rows of SELECT SPLITS give on the service's roads: a split row's missing field is NULL, one
// of more fields than columns is refused, and so is a row of two values.
const std::vector<std::string> kServiceSplits = {
    "1|x1|y1",
    "2|x2|<null>",
    std::string("HY000 ") + kTabRowTooLongMessage,
    std::string("HY000 ") + kSingleColumnExpectedMessage,
    "5|x5|y5",
};
// A row the result file's tab form refuses, as splitRows and kTabRows show it.
const std::string kFileRefusal = std::string("HY000 ") + kUnexpectedColumnCountMessage;
const struct MisfitRoad {
    const char* name;  // the test's name
    const char* what;
    const char* fetcher;
    std::string tail;
    const char* refusal;  // the message of a refused row
    int lostAfter;        // with a page, batch or block lost: the rows delivered before the loss
    bool file;
    const char* splitForm;               // what SELECT SPLITS takes for this road
    std::vector<std::string> splitRows;  // what its rows give: values ("<null>" for NULL) or "HY000 <message>"
} kMisfitRoads[] = {
    {"Pages", "pages", "GetQueryResults", kMisfitServiceTail, kSingleColumnExpectedMessage, 6, false, "",
     kServiceSplits},
    {"StreamedRows", "streamed rows", "GetQueryResultsStream", kMisfitServiceTail, kSingleColumnExpectedMessage, 7,
     false, "", kServiceSplits},
    // A value holding tabs is one CSV field; a record of fewer fields leaves its last cells NULL.
    {"ResultFile",
     "result file",
     "Cask",
     kMisfitFileTail,
     kUnexpectedColumnCountMessage,
     31,
     true,
     "",
     {"1|x1|y1", "2\tx2|<null>|<null>", "3\tx3\ty3\tz3|<null>|<null>", "4|x4|<null>", "5|x5|y5"}},
    // A tab-separated line of any other number of fields than columns is refused.
    {"ResultFileTabSeparated",
     "result file, tab-separated",
     "Cask",
     std::string(kMisfitFileTail) + " TABBED",
     kUnexpectedColumnCountMessage,
     31,
     true,
     " TABBED",
     {"1|x1|y1", kFileRefusal, kFileRefusal, kFileRefusal, "5|x5|y5"}},
};

class CaskQueryRoad : public CaskQuery, public ::testing::WithParamInterface<size_t> {
protected:
    // Runs `query`, a result of `columns` varchar columns (at most 3), and fetches it to its end in
    // row sets of `rowset` (at most 3), every column bound as SQL_C_CHAR: each row as its values
    // joined by "|" ("<null>" for NULL, "\0" for a NUL), or a refused row as "HY000 <message>". A
    // refused row takes its own slot as SQL_ROW_ERROR with an HY000 record naming its place and no
    // column; every call answers as its slots say (all refused: SQL_ERROR; some:
    // SQL_SUCCESS_WITH_INFO) and the last SQL_NO_DATA. The cursor is closed after.
    std::vector<std::string> FetchRowsOrRefusals(const std::string& query, SQLUSMALLINT columns, SQLULEN rowset) {
        constexpr SQLULEN kMaxSet = 3;
        constexpr SQLLEN kValueSize = 16;
        std::vector<std::string> rows;
        if (columns > 3 || rowset > kMaxSet) {
            ADD_FAILURE() << "at most 3 columns in row sets of at most " << kMaxSet;
            return rows;
        }
        char values[3][kMaxSet][kValueSize];
        SQLLEN indicators[3][kMaxSet];
        SQLUSMALLINT status[kMaxSet];
        SQLULEN fetched = 0;
        EXPECT_TRUE(SetRowArray(rowset, SQL_BIND_BY_COLUMN, status, &fetched));
        for (SQLUSMALLINT c = 0; c < columns; ++c) {
            EXPECT_EQ(SQLBindCol(stmt_, c + 1, SQL_C_CHAR, values[c], kValueSize, indicators[c]), SQL_SUCCESS);
        }
        EXPECT_EQ(Exec(query), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        SQLRETURN rc = SQL_SUCCESS;
        for (int calls = 0; calls <= 10 && (rc = SQLFetch(stmt_)) != SQL_NO_DATA; ++calls) {
            EXPECT_LE(fetched, rowset) << "rc " << rc;
            if (fetched > rowset) break;
            std::vector<std::string> messages;
            const std::vector<std::string> records = RowRecords(stmt_, &messages);
            size_t errors = 0;
            for (SQLULEN r = 0; r < fetched; ++r) {
                if (status[r] == SQL_ROW_ERROR) {
                    ++errors;
                    const auto record =
                        std::find(records.begin(), records.end(), "HY000 row " + std::to_string(r + 1) + " column -1");
                    rows.push_back(record == records.end() ? "an error without its record"
                                                           : "HY000 " + messages[record - records.begin()]);
                    continue;
                }
                EXPECT_EQ(status[r], SQL_ROW_SUCCESS) << "row " << rows.size() + 1;
                std::string row;
                for (SQLUSMALLINT c = 0; c < columns; ++c) {
                    row += c == 0 ? "" : "|";
                    const SQLLEN length = indicators[c][r];
                    if (length == SQL_NULL_DATA) {
                        row += "<null>";
                        continue;
                    }
                    for (SQLLEN i = 0; i < std::min(length, kValueSize - 1); ++i) {
                        row += values[c][r][i] == '\0' ? std::string("\\0") : std::string(1, values[c][r][i]);
                    }
                }
                rows.push_back(row);
            }
            EXPECT_EQ(records.size(), errors) << "up to row " << rows.size();
            EXPECT_EQ(rc, errors == fetched ? SQL_ERROR
                          : errors != 0     ? SQL_SUCCESS_WITH_INFO
                                            : SQL_SUCCESS)
                << "up to row " << rows.size();
        }
        EXPECT_EQ(rc, SQL_NO_DATA) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        SQLCloseCursor(stmt_);
        EXPECT_EQ(SQLFreeStmt(stmt_, SQL_UNBIND), SQL_SUCCESS);
        return rows;
    }
};

// One rule for a row that cannot be read as a row, on every road: pages, streamed rows, the result
// file (CSV) and the result file as tab-separated lines. SELECT MISFITS 45 gives rows of three
// columns (id, name, note); rows 1, 11 and 21 hold a value too many and rows 22, 32 and 42 one too few
// (in the result file one too many as well: a short line there is read as its format reads it). In
// sets of three and of seven alike rows 1 and 22 are the first of their set, 11 and 32 in its middle,
// 21 and 42 its last, and 21 and 22 meet at the end of a set. Blocks of seven rows: the streamed
// batches end after rows 7, 14, 21, ... (22 opens one), the pages after rows 6, 13, 20, ... (21 and
// 42 open one); rows 5 and 28 arrive on those roads as one tab-separated value, a form that is read,
// not refused. The result file's first block (10 MiB and one byte) ends inside row 32. Fetched one
// row at a time and in row-wise and column-wise arrays of three and of seven: every good row arrives
// once and in order, each refused row takes its own slot as SQL_ROW_ERROR, its buffers untouched,
// with an HY000 record naming its place and no column, in the road's own words; no row set is short
// of its size before the end. SQLGetData reads the current row (the last of the set), and nothing
// (HY109) after a fetch that delivered no row that can be read: never a cell of another row. With a
// page, batch or block lost besides (BREAKPAGES; the object store refusing every block after the
// first), the rows before the loss arrive as before (a set the loss ends is short of them, its call
// SQL_SUCCESS_WITH_INFO with the loss's record, and SQLGetData still reads its last row), then every
// fetch fails and SQLGetData answers HY109.
TEST_P(CaskQueryRoad, ARowOfTheWrongNumberOfValuesTakesItsOwnSlot) {
    const MisfitRoad& road = kMisfitRoads[GetParam()];
    constexpr int kRows = 45;
    constexpr SQLULEN kMaxSet = 7;
    const std::vector<int> refused = {1, 11, 21, 22, 32, 42};
    const struct Mode {
        const char* what;
        SQLULEN rowset;
        bool rowWise;
    } modes[] = {
        {"one row", 1, false},    {"row-wise, 3", 3, true},     {"column-wise, 3", 3, false},
        {"row-wise, 7", 7, true}, {"column-wise, 7", 7, false},
    };
    struct Row {
        SQLINTEGER id;
        SQLLEN idInd;
        char name[16];
        SQLLEN nameInd;
    };
    const auto isRefused = [&](int id) { return std::find(refused.begin(), refused.end(), id) != refused.end(); };
    const auto untouched = [](const void* area, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(area);
        return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0xA5; });
    };
    // Column 1 of the current row through SQLGetData: its id, or the SQLSTATE of the failed read.
    const auto current = [this]() {
        SQLINTEGER id = 0;
        SQLLEN length = 0;
        if (SQLGetData(stmt_, 1, SQL_C_SLONG, &id, 0, &length) != SQL_SUCCESS)
            return FirstState(SQL_HANDLE_STMT, stmt_);
        return std::to_string(id);
    };
    ASSERT_EQ(Connect(road.fetcher, "cask://results/misfits",
                      "RowsToFetchPerBlock=7;CaskResultBlockSize=10485760;RequestTimeout=300000;"),
              SQL_SUCCESS)
        << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    for (const Mode& mode : modes) {
        for (bool lose : {false, true}) {
            SCOPED_TRACE(std::string(road.what) + ", " + mode.what + (lose ? ", with a loss" : ""));
            Row rows[kMaxSet];
            SQLINTEGER ids[kMaxSet];
            SQLLEN idInd[kMaxSet];
            char names[kMaxSet][16];
            SQLLEN nameInd[kMaxSet];
            SQLUSMALLINT status[kMaxSet];
            SQLULEN fetched = 0;
            ASSERT_TRUE(SetRowArray(mode.rowset, mode.rowWise ? sizeof(Row) : SQL_BIND_BY_COLUMN, status, &fetched));
            ASSERT_EQ(mode.rowWise ? SQLBindCol(stmt_, 1, SQL_C_SLONG, &rows[0].id, 0, &rows[0].idInd)
                                   : SQLBindCol(stmt_, 1, SQL_C_SLONG, ids, 0, idInd),
                      SQL_SUCCESS);
            ASSERT_EQ(mode.rowWise ? SQLBindCol(stmt_, 2, SQL_C_CHAR, rows[0].name, 16, &rows[0].nameInd)
                                   : SQLBindCol(stmt_, 2, SQL_C_CHAR, names, 16, nameInd),
                      SQL_SUCCESS);
            ASSERT_EQ(
                Exec("SELECT MISFITS " + std::to_string(kRows) + road.tail + (lose && !road.file ? " BREAKPAGES" : "")),
                SQL_SUCCESS)
                << FirstRecord(SQL_HANDLE_STMT, stmt_);
            // The first block is in memory; the store now refuses the rest.
            if (lose && road.file) {
                store_->Fail(
                    R"({"bucket": "results", "operation": "GetObject", "status": 403, "code": "AccessDenied"})");
            }
            const int end = lose ? road.lostAfter : kRows;
            std::vector<int> seen;  // every row delivered in order, 0 for a refused one
            bool lostPlace = false;
            SQLRETURN rc = SQL_SUCCESS;
            for (int calls = 0;; ++calls) {
                ASSERT_LT(calls, kRows + 1) << "the fetches never end";
                std::memset(static_cast<void*>(rows), 0xA5, sizeof rows);
                std::memset(ids, 0xA5, sizeof ids);
                std::memset(names, 0xA5, sizeof names);
                std::fill(std::begin(status), std::end(status), static_cast<SQLUSMALLINT>(0xEEEE));
                fetched = 999;
                rc = SQLFetch(stmt_);
                if (rc == SQL_NO_DATA) break;
                const SQLULEN expectedCount = std::min<SQLULEN>(mode.rowset, static_cast<SQLULEN>(end) - seen.size());
                const bool lostHere = lose && seen.size() + mode.rowset > static_cast<size_t>(end);
                if (expectedCount == 0) {
                    // Nothing left before the loss: the call fails whole.
                    EXPECT_TRUE(lostHere);
                    EXPECT_EQ(rc, SQL_ERROR);
                    EXPECT_EQ(fetched, 0u);
                    EXPECT_EQ(FirstState(SQL_HANDLE_STMT, stmt_), "HY000") << FirstRecord(SQL_HANDLE_STMT, stmt_);
                    break;
                }
                // A short row set loses its place: the case ends here, the next one goes on.
                EXPECT_EQ(fetched, expectedCount)
                    << "from row " << seen.size() + 1 << ", rc " << rc << ", " << FirstRecord(SQL_HANDLE_STMT, stmt_);
                if (fetched != expectedCount) {
                    lostPlace = true;
                    break;
                }
                std::vector<std::string> expectedRecords;
                size_t errors = 0;
                for (SQLULEN r = 0; r < fetched; ++r) {
                    const int id = static_cast<int>(seen.size()) + 1;
                    const SQLINTEGER& gotId = mode.rowWise ? rows[r].id : ids[r];
                    const char* gotName = mode.rowWise ? rows[r].name : names[r];
                    seen.push_back(untouched(&gotId, sizeof gotId) ? 0 : gotId);
                    if (isRefused(id)) {
                        ++errors;
                        EXPECT_EQ(status[r], SQL_ROW_ERROR) << "row " << id;
                        EXPECT_TRUE(untouched(gotName, 16)) << "row " << id;
                        expectedRecords.push_back("HY000 row " + std::to_string(r + 1) + " column -1: " + road.refusal);
                    } else {
                        EXPECT_EQ(status[r], SQL_ROW_SUCCESS) << "row " << id;
                        EXPECT_EQ(std::string(gotName), "r" + std::to_string(id)) << "row " << id;
                    }
                }
                for (SQLULEN r = fetched; r < mode.rowset; ++r) EXPECT_EQ(status[r], SQL_ROW_NOROW);
                // The loss's record knows no row: ODBC puts it before those of the rows.
                if (lostHere) expectedRecords.insert(expectedRecords.begin(), "HY000 row -2 column -2");
                EXPECT_EQ(rc, errors == fetched         ? SQL_ERROR
                              : errors != 0 || lostHere ? SQL_SUCCESS_WITH_INFO
                                                        : SQL_SUCCESS);
                EXPECT_EQ(RowRecordsWithRefusals(stmt_), expectedRecords);
                // The current row is the last of the set: a refused one reads as nothing. (Until a
                // fetch of the statement has succeeded, iODBC itself answers SQLGetData with 24000.)
                const int last = static_cast<int>(seen.size());
                const std::string nothing = rc == SQL_ERROR && calls == 0 ? "24000" : "HY109";
                EXPECT_EQ(current(), isRefused(last) ? nothing : std::to_string(last)) << "after row " << last;
                if (lostHere) {
                    EXPECT_EQ(SQLFetch(stmt_), SQL_ERROR);
                    EXPECT_EQ(fetched, 0u);
                    break;
                }
            }
            store_->ClearFailures();
            if (lostPlace) {
                SQLCloseCursor(stmt_);
                continue;
            }
            std::vector<int> expected;
            for (int id = 1; id <= end; ++id) expected.push_back(isRefused(id) ? 0 : id);
            EXPECT_EQ(seen, expected);
            if (lose) {
                // A result that could not be read to its end never ends: every fetch fails, and no
                // row is current.
                EXPECT_EQ(current(), "HY109");
                EXPECT_EQ(SQLFetch(stmt_), SQL_ERROR);
                EXPECT_EQ(FirstState(SQL_HANDLE_STMT, stmt_), "HY000");
                EXPECT_EQ(current(), "HY109");
            } else {
                EXPECT_EQ(rc, SQL_NO_DATA) << FirstRecord(SQL_HANDLE_STMT, stmt_);
            }
            SQLCloseCursor(stmt_);
        }
    }
    ASSERT_EQ(SQLFreeStmt(stmt_, SQL_UNBIND), SQL_SUCCESS);
    Disconnect();
}

// A row that arrives as one tab-separated value, on every road, fetched one row at a time and in
// arrays of three: SELECT SPLITS gives three columns over the rows 1,x1,y1 / one value 2<tab>x2 / one
// value 3<tab>x3<tab>y3<tab>z3 / two values 4,x4 / 5,x5,y5. Each row gives its values (NULL where the
// road reads none) or takes its own slot as SQL_ROW_ERROR with an HY000 record naming its place and
// no column, in the road's own words (splitRows). No value is ever dropped: a split row of more
// fields than columns is refused wherever it is split.
TEST_P(CaskQueryRoad, ASplitRowGivesEveryValueOrIsRefused) {
    const MisfitRoad& road = kMisfitRoads[GetParam()];
    ASSERT_EQ(Connect(road.fetcher, "cask://results/splits"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    for (const SQLULEN rowset : {1ul, 3ul}) {
        SCOPED_TRACE(std::string(road.what) + ", row sets of " + std::to_string(rowset));
        EXPECT_EQ(FetchRowsOrRefusals(std::string("SELECT SPLITS") + road.splitForm, 3, rowset), road.splitRows);
    }
}

// What the rows of SELECT TABROWS <m> (a<tab>b<tab>c<tab> / a<tab>b<tab> / a<tab> / <tab> /
// a<tab><tab>c / a, NUL, <tab>b<tab>c) give for m = 1, 2 and 3 columns, road by road in the order of
// kMisfitRoads. On pages and streamed rows a value is split only for a result of several columns: a
// tab at its end ends its last field, and the value ends at its NUL, as a cell's text does; so
// a<tab>b<tab>c<tab> gives three values and a<tab>b<tab> two, the third NULL.
const std::vector<std::string> kServiceTabRows[3] = {
    {"a\tb\tc\t", "a\tb\t", "a\t", "\t", "a\t\tc", "a"},
    {std::string("HY000 ") + kTabRowTooLongMessage, "a|b", "a|<null>", "|<null>",
     std::string("HY000 ") + kTabRowTooLongMessage, "a|<null>"},
    {"a|b|c", "a|b|<null>", "a|<null>|<null>", "|<null>|<null>", "a||c", "a|<null>|<null>"},
};
const std::vector<std::string> kTabRows[][3] = {
    {kServiceTabRows[0], kServiceTabRows[1], kServiceTabRows[2]},
    {kServiceTabRows[0], kServiceTabRows[1], kServiceTabRows[2]},
    // A value is one CSV field, NUL and tabs included; the cells after it are NULL.
    {{"a\tb\tc\t", "a\tb\t", "a\t", "\t", "a\t\tc", "a\\0\tb\tc"},
     {"a\tb\tc\t|<null>", "a\tb\t|<null>", "a\t|<null>", "\t|<null>", "a\t\tc|<null>", "a\\0\tb\tc|<null>"},
     {"a\tb\tc\t|<null>|<null>", "a\tb\t|<null>|<null>", "a\t|<null>|<null>", "\t|<null>|<null>",
      "a\t\tc|<null>|<null>", "a\\0\tb\tc|<null>|<null>"}},
    // A line holds as many fields as tabs and one more, the empty field after a tab at its end too.
    {{kFileRefusal, kFileRefusal, kFileRefusal, kFileRefusal, kFileRefusal, kFileRefusal},
     {kFileRefusal, kFileRefusal, "a|", "|", kFileRefusal, kFileRefusal},
     {kFileRefusal, "a|b|", kFileRefusal, kFileRefusal, "a||c", "a\\0|b|c"}},
};
static_assert(std::size(kTabRows) == std::size(kMisfitRoads), "one list of rows per road");

// A row that arrives as one tab-separated value ending with a tab (SELECT TABROWS, kTabRows), on
// every road, for one, two and three columns, fetched one row at a time and in arrays of three. No
// row is lost to a trailing tab on the service's roads; an empty field between two tabs or before
// the first is an empty text on every road; a value with a NUL reads on each road as that road
// reads a cell's text (pages and streamed rows up to the NUL, the result file with it).
TEST_P(CaskQueryRoad, ATrailingTabCostsNoRow) {
    const MisfitRoad& road = kMisfitRoads[GetParam()];
    ASSERT_EQ(Connect(road.fetcher, "cask://results/tabrows"), SQL_SUCCESS)
        << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    for (SQLUSMALLINT columns = 1; columns <= 3; ++columns) {
        for (const SQLULEN rowset : {1ul, 3ul}) {
            SCOPED_TRACE(std::string(road.what) + ", " + std::to_string(columns) + " columns, row sets of " +
                         std::to_string(rowset));
            EXPECT_EQ(
                FetchRowsOrRefusals("SELECT TABROWS " + std::to_string(columns) + road.splitForm, columns, rowset),
                kTabRows[GetParam()][columns - 1]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, CaskQueryRoad, ::testing::Range<size_t>(0, std::size(kMisfitRoads)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(kMisfitRoads[info.param].name);
                         });

}  // namespace
}  // namespace quarry_e2e
