// What every exported entry point answers on a handle the process has forgotten (Driver::Forgotten):
// one that a forked child inherited from its parent, or one that the exit work took out.
// SQL_INVALID_HANDLE, as for a handle the driver never made, except the frees (SQLFreeHandle,
// SQLFreeStmt with SQL_DROP, SQLFreeConnect, SQLFreeEnv) and SQLDisconnect, which answer SQL_SUCCESS
// and touch nothing. The entry points are the exported ones themselves (odbc.cc and
// odbc_w.cc are linked into this program), each in one row of a table with harmless arguments, and
// the table is checked against the export map, so that a new entry point gets its row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "driver/connect_without_service.h"
#include "driver/trace_log.h"
#include "support/blocked_thread.h"
#include "support/reap.h"

// Not declared by every driver manager's headers (odbc.cc defines it).
extern "C" SQLRETURN SQL_API SQLCancelHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle);

namespace {

using namespace std::chrono_literals;

// Buffers the calls may write, should one run on an object after all.
struct Scratch {
    SQLHANDLE handle = nullptr;
    SQLCHAR text[256] = {};
    SQLWCHAR wide[256] = {};
    SQLSMALLINT small = 0;
    SQLUSMALLINT usmall = 0;
    SQLINTEGER integer = 0;
    SQLLEN len = 0;
    SQLULEN ulen = 0;
    SQLUSMALLINT status[256] = {};
    SQLPOINTER pointer = nullptr;
} g;

SQLCHAR kName[] = "alice";
SQLWCHAR kWideName[] = L"alice";
SQLCHAR kQuery[] = "SELECT 1";
SQLWCHAR kWideQuery[] = L"SELECT 1";
SQLCHAR kConnection[] = "Driver=Quarry;TavRegion=us-east-1;";
SQLWCHAR kWideConnection[] = L"Driver=Quarry;TavRegion=us-east-1;";

// One entry point's call on handle `h`: `name` as the report shows it (the exported name first).
struct Row {
    const char* name;
    SQLRETURN (*call)(SQLHANDLE h);
};

// On an environment (one a forked child inherited answers through its stand-in instead:
// tests/driver/threads/fork_lock_test.cc).
const Row kEnvironmentRows[] = {
    {"SQLAllocConnect", [](SQLHANDLE h) { return SQLAllocConnect(h, &g.handle); }},
    {"SQLAllocHandle(SQL_HANDLE_DBC)", [](SQLHANDLE h) { return SQLAllocHandle(SQL_HANDLE_DBC, h, &g.handle); }},
    {"SQLGetEnvAttr", [](SQLHANDLE h) { return SQLGetEnvAttr(h, SQL_ATTR_ODBC_VERSION, &g.integer, 0, nullptr); }},
    {"SQLSetEnvAttr",
     [](SQLHANDLE h) {
         return SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
     }},
};

// On a connection.
const Row kConnectionRows[] = {
    {"SQLAllocHandle(SQL_HANDLE_STMT)", [](SQLHANDLE h) { return SQLAllocHandle(SQL_HANDLE_STMT, h, &g.handle); }},
    {"SQLAllocHandle(SQL_HANDLE_DESC)", [](SQLHANDLE h) { return SQLAllocHandle(SQL_HANDLE_DESC, h, &g.handle); }},
    {"SQLAllocStmt", [](SQLHANDLE h) { return SQLAllocStmt(h, &g.handle); }},
    {"SQLBrowseConnect",
     [](SQLHANDLE h) { return SQLBrowseConnect(h, kConnection, SQL_NTS, g.text, sizeof g.text, &g.small); }},
    {"SQLBrowseConnectW",
     [](SQLHANDLE h) { return SQLBrowseConnectW(h, kWideConnection, SQL_NTS, g.wide, 256, &g.small); }},
    {"SQLCancelHandle(SQL_HANDLE_DBC)", [](SQLHANDLE h) { return SQLCancelHandle(SQL_HANDLE_DBC, h); }},
    {"SQLConnect", [](SQLHANDLE h) { return SQLConnect(h, kName, SQL_NTS, kName, SQL_NTS, kName, SQL_NTS); }},
    {"SQLConnectW",
     [](SQLHANDLE h) { return SQLConnectW(h, kWideName, SQL_NTS, kWideName, SQL_NTS, kWideName, SQL_NTS); }},
    {"SQLDriverConnect",
     [](SQLHANDLE h) {
         return SQLDriverConnect(h, nullptr, kConnection, SQL_NTS, g.text, sizeof g.text, &g.small,
                                 SQL_DRIVER_NOPROMPT);
     }},
    {"SQLDriverConnectW",
     [](SQLHANDLE h) {
         return SQLDriverConnectW(h, nullptr, kWideConnection, SQL_NTS, g.wide, 256, &g.small, SQL_DRIVER_NOPROMPT);
     }},
    {"SQLGetConnectAttr",
     [](SQLHANDLE h) { return SQLGetConnectAttr(h, SQL_ATTR_LOGIN_TIMEOUT, &g.integer, 0, nullptr); }},
    {"SQLGetConnectAttrW",
     [](SQLHANDLE h) { return SQLGetConnectAttrW(h, SQL_ATTR_LOGIN_TIMEOUT, &g.integer, 0, nullptr); }},
    {"SQLGetFunctions", [](SQLHANDLE h) { return SQLGetFunctions(h, SQL_API_SQLFETCH, &g.usmall); }},
    {"SQLGetInfo", [](SQLHANDLE h) { return SQLGetInfo(h, SQL_DRIVER_NAME, g.text, sizeof g.text, &g.small); }},
    {"SQLGetInfoW", [](SQLHANDLE h) { return SQLGetInfoW(h, SQL_DRIVER_NAME, g.wide, sizeof g.wide, &g.small); }},
    {"SQLNativeSql", [](SQLHANDLE h) { return SQLNativeSql(h, kQuery, SQL_NTS, g.text, sizeof g.text, &g.integer); }},
    {"SQLNativeSqlW", [](SQLHANDLE h) { return SQLNativeSqlW(h, kWideQuery, SQL_NTS, g.wide, 256, &g.integer); }},
    {"SQLSetConnectAttr",
     [](SQLHANDLE h) {
         return SQLSetConnectAttr(h, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), SQL_IS_UINTEGER);
     }},
    {"SQLSetConnectAttrW",
     [](SQLHANDLE h) {
         return SQLSetConnectAttrW(h, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), SQL_IS_UINTEGER);
     }},
};

// On a statement.
const Row kStatementRows[] = {
    {"SQLBindCol", [](SQLHANDLE h) { return SQLBindCol(h, 1, SQL_C_CHAR, g.text, sizeof g.text, &g.len); }},
    {"SQLBindParameter",
     [](SQLHANDLE h) {
         return SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, g.text, sizeof g.text, &g.len);
     }},
    {"SQLCancel", [](SQLHANDLE h) { return SQLCancel(h); }},
    {"SQLCancelHandle(SQL_HANDLE_STMT)", [](SQLHANDLE h) { return SQLCancelHandle(SQL_HANDLE_STMT, h); }},
    {"SQLCloseCursor", [](SQLHANDLE h) { return SQLCloseCursor(h); }},
    {"SQLColAttribute",
     [](SQLHANDLE h) { return SQLColAttribute(h, 1, SQL_DESC_NAME, g.text, sizeof g.text, &g.small, &g.len); }},
    {"SQLColAttributeW",
     [](SQLHANDLE h) { return SQLColAttributeW(h, 1, SQL_DESC_NAME, g.wide, sizeof g.wide, &g.small, &g.len); }},
    {"SQLColumnPrivileges",
     [](SQLHANDLE h) { return SQLColumnPrivileges(h, nullptr, 0, nullptr, 0, kName, SQL_NTS, nullptr, 0); }},
    {"SQLColumnPrivilegesW",
     [](SQLHANDLE h) { return SQLColumnPrivilegesW(h, nullptr, 0, nullptr, 0, kWideName, SQL_NTS, nullptr, 0); }},
    {"SQLColumns", [](SQLHANDLE h) { return SQLColumns(h, nullptr, 0, nullptr, 0, kName, SQL_NTS, nullptr, 0); }},
    {"SQLColumnsW", [](SQLHANDLE h) { return SQLColumnsW(h, nullptr, 0, nullptr, 0, kWideName, SQL_NTS, nullptr, 0); }},
    {"SQLDescribeCol",
     [](SQLHANDLE h) {
         return SQLDescribeCol(h, 1, g.text, sizeof g.text, &g.small, &g.small, &g.ulen, &g.small, &g.small);
     }},
    {"SQLDescribeColW",
     [](SQLHANDLE h) { return SQLDescribeColW(h, 1, g.wide, 256, &g.small, &g.small, &g.ulen, &g.small, &g.small); }},
    {"SQLExecDirect", [](SQLHANDLE h) { return SQLExecDirect(h, kQuery, SQL_NTS); }},
    {"SQLExecDirectW", [](SQLHANDLE h) { return SQLExecDirectW(h, kWideQuery, SQL_NTS); }},
    {"SQLExecute", [](SQLHANDLE h) { return SQLExecute(h); }},
    {"SQLExtendedFetch", [](SQLHANDLE h) { return SQLExtendedFetch(h, SQL_FETCH_NEXT, 0, &g.ulen, g.status); }},
    {"SQLFetch", [](SQLHANDLE h) { return SQLFetch(h); }},
    {"SQLFetchScroll", [](SQLHANDLE h) { return SQLFetchScroll(h, SQL_FETCH_NEXT, 0); }},
    {"SQLForeignKeys",
     [](SQLHANDLE h) {
         return SQLForeignKeys(h, nullptr, 0, nullptr, 0, kName, SQL_NTS, nullptr, 0, nullptr, 0, nullptr, 0);
     }},
    {"SQLForeignKeysW",
     [](SQLHANDLE h) {
         return SQLForeignKeysW(h, nullptr, 0, nullptr, 0, kWideName, SQL_NTS, nullptr, 0, nullptr, 0, nullptr, 0);
     }},
    {"SQLFreeStmt(SQL_CLOSE)", [](SQLHANDLE h) { return SQLFreeStmt(h, SQL_CLOSE); }},
    {"SQLFreeStmt(SQL_UNBIND)", [](SQLHANDLE h) { return SQLFreeStmt(h, SQL_UNBIND); }},
    {"SQLFreeStmt(SQL_RESET_PARAMS)", [](SQLHANDLE h) { return SQLFreeStmt(h, SQL_RESET_PARAMS); }},
    {"SQLGetCursorName", [](SQLHANDLE h) { return SQLGetCursorName(h, g.text, sizeof g.text, &g.small); }},
    {"SQLGetCursorNameW", [](SQLHANDLE h) { return SQLGetCursorNameW(h, g.wide, 256, &g.small); }},
    {"SQLGetData", [](SQLHANDLE h) { return SQLGetData(h, 1, SQL_C_CHAR, g.text, sizeof g.text, &g.len); }},
    {"SQLGetStmtAttr", [](SQLHANDLE h) { return SQLGetStmtAttr(h, SQL_ATTR_APP_ROW_DESC, &g.pointer, 0, nullptr); }},
    {"SQLGetStmtAttrW", [](SQLHANDLE h) { return SQLGetStmtAttrW(h, SQL_ATTR_APP_ROW_DESC, &g.pointer, 0, nullptr); }},
    {"SQLGetTypeInfo", [](SQLHANDLE h) { return SQLGetTypeInfo(h, SQL_ALL_TYPES); }},
    {"SQLGetTypeInfoW", [](SQLHANDLE h) { return SQLGetTypeInfoW(h, SQL_ALL_TYPES); }},
    {"SQLMoreResults", [](SQLHANDLE h) { return SQLMoreResults(h); }},
    {"SQLNumParams", [](SQLHANDLE h) { return SQLNumParams(h, &g.small); }},
    {"SQLNumResultCols", [](SQLHANDLE h) { return SQLNumResultCols(h, &g.small); }},
    {"SQLParamData", [](SQLHANDLE h) { return SQLParamData(h, &g.pointer); }},
    {"SQLPrepare", [](SQLHANDLE h) { return SQLPrepare(h, kQuery, SQL_NTS); }},
    {"SQLPrepareW", [](SQLHANDLE h) { return SQLPrepareW(h, kWideQuery, SQL_NTS); }},
    {"SQLPrimaryKeys", [](SQLHANDLE h) { return SQLPrimaryKeys(h, nullptr, 0, nullptr, 0, kName, SQL_NTS); }},
    {"SQLPrimaryKeysW", [](SQLHANDLE h) { return SQLPrimaryKeysW(h, nullptr, 0, nullptr, 0, kWideName, SQL_NTS); }},
    {"SQLProcedureColumns",
     [](SQLHANDLE h) { return SQLProcedureColumns(h, nullptr, 0, nullptr, 0, kName, SQL_NTS, nullptr, 0); }},
    {"SQLProcedureColumnsW",
     [](SQLHANDLE h) { return SQLProcedureColumnsW(h, nullptr, 0, nullptr, 0, kWideName, SQL_NTS, nullptr, 0); }},
    {"SQLProcedures", [](SQLHANDLE h) { return SQLProcedures(h, nullptr, 0, nullptr, 0, kName, SQL_NTS); }},
    {"SQLProceduresW", [](SQLHANDLE h) { return SQLProceduresW(h, nullptr, 0, nullptr, 0, kWideName, SQL_NTS); }},
    {"SQLPutData", [](SQLHANDLE h) { return SQLPutData(h, g.text, 0); }},
    {"SQLRowCount", [](SQLHANDLE h) { return SQLRowCount(h, &g.len); }},
    {"SQLSetCursorName", [](SQLHANDLE h) { return SQLSetCursorName(h, kName, SQL_NTS); }},
    {"SQLSetCursorNameW", [](SQLHANDLE h) { return SQLSetCursorNameW(h, kWideName, SQL_NTS); }},
    {"SQLSetStmtAttr",
     [](SQLHANDLE h) { return SQLSetStmtAttr(h, SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(5), 0); }},
    {"SQLSetStmtAttrW",
     [](SQLHANDLE h) { return SQLSetStmtAttrW(h, SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(5), 0); }},
    {"SQLSpecialColumns",
     [](SQLHANDLE h) {
         return SQLSpecialColumns(h, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, kName, SQL_NTS, SQL_SCOPE_CURROW,
                                  SQL_NULLABLE);
     }},
    {"SQLSpecialColumnsW",
     [](SQLHANDLE h) {
         return SQLSpecialColumnsW(h, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, kWideName, SQL_NTS, SQL_SCOPE_CURROW,
                                   SQL_NULLABLE);
     }},
    {"SQLStatistics",
     [](SQLHANDLE h) { return SQLStatistics(h, nullptr, 0, nullptr, 0, kName, SQL_NTS, SQL_INDEX_ALL, SQL_QUICK); }},
    {"SQLStatisticsW",
     [](SQLHANDLE h) {
         return SQLStatisticsW(h, nullptr, 0, nullptr, 0, kWideName, SQL_NTS, SQL_INDEX_ALL, SQL_QUICK);
     }},
    {"SQLTablePrivileges", [](SQLHANDLE h) { return SQLTablePrivileges(h, nullptr, 0, nullptr, 0, kName, SQL_NTS); }},
    {"SQLTablePrivilegesW",
     [](SQLHANDLE h) { return SQLTablePrivilegesW(h, nullptr, 0, nullptr, 0, kWideName, SQL_NTS); }},
    {"SQLTables", [](SQLHANDLE h) { return SQLTables(h, nullptr, 0, nullptr, 0, kName, SQL_NTS, nullptr, 0); }},
    {"SQLTablesW", [](SQLHANDLE h) { return SQLTablesW(h, nullptr, 0, nullptr, 0, kWideName, SQL_NTS, nullptr, 0); }},
};

// On a descriptor.
const Row kDescriptorRows[] = {
    {"SQLCopyDesc", [](SQLHANDLE h) { return SQLCopyDesc(h, h); }},
    {"SQLGetDescField",
     [](SQLHANDLE h) { return SQLGetDescField(h, 0, SQL_DESC_COUNT, &g.small, sizeof g.small, nullptr); }},
    {"SQLGetDescFieldW",
     [](SQLHANDLE h) { return SQLGetDescFieldW(h, 0, SQL_DESC_COUNT, &g.small, sizeof g.small, nullptr); }},
    {"SQLGetDescRec",
     [](SQLHANDLE h) {
         return SQLGetDescRec(h, 1, g.text, sizeof g.text, &g.small, &g.small, &g.small, &g.len, &g.small, &g.small,
                              &g.small);
     }},
    {"SQLGetDescRecW",
     [](SQLHANDLE h) {
         return SQLGetDescRecW(h, 1, g.wide, 256, &g.small, &g.small, &g.small, &g.len, &g.small, &g.small, &g.small);
     }},
    {"SQLSetDescField",
     [](SQLHANDLE h) { return SQLSetDescField(h, 0, SQL_DESC_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0); }},
    {"SQLSetDescFieldW",
     [](SQLHANDLE h) { return SQLSetDescFieldW(h, 0, SQL_DESC_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0); }},
    {"SQLSetDescRec",
     [](SQLHANDLE h) { return SQLSetDescRec(h, 1, SQL_C_CHAR, 0, sizeof g.text, 0, 0, g.text, &g.len, &g.len); }},
};

// On a handle of any kind: the diagnostics (`kind` is the handle's).
template <SQLSMALLINT kind>
const Row kDiagnosticRows[] = {
    {"SQLGetDiagRec",
     [](SQLHANDLE h) {
         return SQLGetDiagRec(kind, h, 1, g.text, &g.integer, g.text + 8, sizeof g.text - 8, &g.small);
     }},
    {"SQLGetDiagRecW",
     [](SQLHANDLE h) { return SQLGetDiagRecW(kind, h, 1, g.wide, &g.integer, g.wide + 8, 248, &g.small); }},
    {"SQLGetDiagField",
     [](SQLHANDLE h) { return SQLGetDiagField(kind, h, 0, SQL_DIAG_NUMBER, &g.integer, 0, nullptr); }},
    {"SQLGetDiagFieldW",
     [](SQLHANDLE h) { return SQLGetDiagFieldW(kind, h, 0, SQL_DIAG_NUMBER, &g.integer, 0, nullptr); }},
};

// The frees and SQLDisconnect: SQL_SUCCESS, nothing touched. Each may come more than once (a driver
// manager's own clean-up after the application's): a forgotten handle stays forgotten.
const Row kConnectionFrees[] = {
    {"SQLDisconnect", [](SQLHANDLE h) { return SQLDisconnect(h); }},
    {"SQLFreeConnect", [](SQLHANDLE h) { return SQLFreeConnect(h); }},
    {"SQLFreeHandle(SQL_HANDLE_DBC)", [](SQLHANDLE h) { return SQLFreeHandle(SQL_HANDLE_DBC, h); }},
};
const Row kStatementFrees[] = {
    {"SQLFreeStmt(SQL_DROP)", [](SQLHANDLE h) { return SQLFreeStmt(h, SQL_DROP); }},
    {"SQLFreeHandle(SQL_HANDLE_STMT)", [](SQLHANDLE h) { return SQLFreeHandle(SQL_HANDLE_STMT, h); }},
};
const Row kDescriptorFrees[] = {
    {"SQLFreeHandle(SQL_HANDLE_DESC)", [](SQLHANDLE h) { return SQLFreeHandle(SQL_HANDLE_DESC, h); }},
};
const Row kEnvironmentFrees[] = {
    {"SQLFreeEnv", [](SQLHANDLE h) { return SQLFreeEnv(h); }},
    {"SQLFreeHandle(SQL_HANDLE_ENV)", [](SQLHANDLE h) { return SQLFreeHandle(SQL_HANDLE_ENV, h); }},
};

// The exported names with no row: SQLAllocEnv, which takes no handle, and those that answer without
// reading their handle (not supported).
const std::set<std::string> kNoRow = {"SQLAllocEnv", "SQLEndTran", "SQLSetPos", "SQLDescribeParam"};

// A forgotten handle, and what it is for the report.
struct Forgotten {
    const char* what;
    SQLHANDLE handle;
};

// A handle tree the process forgot: an environment (none in a forked child, whose inherited
// environment has a stand-in), a connection on it, a statement and two descriptors (an explicit one
// and the statement's implicit ARD).
struct Tree {
    Forgotten env;
    Forgotten dbc;
    Forgotten stmt;
    Forgotten descs[2];
};

// Runs `rows` on `handle`; a line on standard error for each answer other than `expected`. The
// number of such answers.
template <size_t n>
int Check(const Row (&rows)[n], const Forgotten& handle, SQLRETURN expected) {
    int wrong = 0;
    for (const Row& row : rows) {
        const SQLRETURN rc = row.call(handle.handle);
        if (rc == expected) continue;
        ++wrong;
        std::fprintf(stderr, "%s on %s answered %d, not %d\n", row.name, handle.what, rc, expected);
    }
    return wrong;
}

// Every entry point on each handle of `tree`: every other call first, then the frees, then every
// other call again (a free that freed something would leave a call that finds it gone, or crash).
// The number of wrong answers.
int CallEveryEntryPoint(const Tree& tree) {
    int wrong = 0;
    for (int round = 0; round < 2; ++round) {
        if (tree.env.handle != nullptr) {
            wrong += Check(kEnvironmentRows, tree.env, SQL_INVALID_HANDLE);
            wrong += Check(kDiagnosticRows<SQL_HANDLE_ENV>, tree.env, SQL_INVALID_HANDLE);
        }
        wrong += Check(kConnectionRows, tree.dbc, SQL_INVALID_HANDLE);
        wrong += Check(kDiagnosticRows<SQL_HANDLE_DBC>, tree.dbc, SQL_INVALID_HANDLE);
        wrong += Check(kStatementRows, tree.stmt, SQL_INVALID_HANDLE);
        wrong += Check(kDiagnosticRows<SQL_HANDLE_STMT>, tree.stmt, SQL_INVALID_HANDLE);
        for (const Forgotten& desc : tree.descs) {
            wrong += Check(kDescriptorRows, desc, SQL_INVALID_HANDLE);
            wrong += Check(kDiagnosticRows<SQL_HANDLE_DESC>, desc, SQL_INVALID_HANDLE);
        }
        // The frees, children before their parents.
        for (const Forgotten& desc : tree.descs) wrong += Check(kDescriptorFrees, desc, SQL_SUCCESS);
        wrong += Check(kStatementFrees, tree.stmt, SQL_SUCCESS);
        wrong += Check(kConnectionFrees, tree.dbc, SQL_SUCCESS);
        if (tree.env.handle != nullptr) wrong += Check(kEnvironmentFrees, tree.env, SQL_SUCCESS);
    }
    return wrong;
}

// Makes an environment, a connection (connected without a service), a statement and a descriptor, and reads the
// statement's ARD.
// False when one could not be made.
bool MakeTree(Tree& tree) {
    tree = {{"an environment", nullptr},
            {"a connection", nullptr},
            {"a statement", nullptr},
            {{"an explicit descriptor", nullptr}, {"a statement's implicit ARD", nullptr}}};
    return SQLAllocHandle(SQL_HANDLE_ENV, nullptr, &tree.env.handle) == SQL_SUCCESS &&
           SQLSetEnvAttr(tree.env.handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0) ==
               SQL_SUCCESS &&
           SQLAllocHandle(SQL_HANDLE_DBC, tree.env.handle, &tree.dbc.handle) == SQL_SUCCESS &&
           quarry_driver_test::OpenWithoutTheService(tree.dbc.handle) &&
           SQLAllocHandle(SQL_HANDLE_STMT, tree.dbc.handle, &tree.stmt.handle) == SQL_SUCCESS &&
           SQLAllocHandle(SQL_HANDLE_DESC, tree.dbc.handle, &tree.descs[0].handle) == SQL_SUCCESS &&
           SQLGetStmtAttr(tree.stmt.handle, SQL_ATTR_APP_ROW_DESC, &tree.descs[1].handle, 0, nullptr) == SQL_SUCCESS;
}

// True when `text`, a log, says of each free that it was forgotten and of none that it deallocated.
bool SaysForgotten(const std::string& text, bool environment) {
    bool says = text.find("deallocated successfully") == std::string::npos;
    for (const char* kind : {"Environment", "Connection", "Statement", "Descriptor"}) {
        if (!environment && std::string(kind) == "Environment") continue;
        says = says && text.find(std::string(kind) + " handle forgotten, nothing deallocated") != std::string::npos;
    }
    if (!says) std::fprintf(stderr, "the log does not say the frees were forgotten\n");
    return says;
}

// Every exported name that takes a handle has a row.
TEST(ForgottenHandles, EveryExportedEntryPointHasARow) {
    std::ifstream map(QUARRY_EXPORT_MAP);
    ASSERT_TRUE(map) << QUARRY_EXPORT_MAP;
    const std::string text((std::istreambuf_iterator<char>(map)), std::istreambuf_iterator<char>());
    std::set<std::string> rows;
    const auto add = [&rows](const auto& table) {
        for (const Row& row : table) rows.insert(std::string(row.name).substr(0, std::string(row.name).find('(')));
    };
    add(kEnvironmentRows);
    add(kConnectionRows);
    add(kStatementRows);
    add(kDescriptorRows);
    add(kDiagnosticRows<SQL_HANDLE_DBC>);
    add(kConnectionFrees);
    add(kStatementFrees);
    add(kDescriptorFrees);
    add(kEnvironmentFrees);
    int exported = 0;
    const std::regex name("\\bSQL[A-Za-z]+\\b");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
        ++exported;
        const std::string entry = it->str();
        EXPECT_TRUE(rows.count(entry) == 1 || kNoRow.count(entry) == 1) << entry << " has no row";
    }
    EXPECT_EQ(exported, 95);
}

// The parent makes its handles, then forks; the child calls every entry point on each (but the
// environment, which has a stand-in in the child), reads its log, and ends. Writes what happened on
// standard error and ends the process.
[[noreturn]] void ForkAfterHandlesAreMade() {
    std::string report = "the parent's handles could not be made";
    {
        quarry_driver_test::TraceLog log("INFO");
        Tree tree;
        if (MakeTree(tree)) {
            Tree inherited = tree;
            inherited.env.handle = nullptr;
            // The connect started the SDK's event loop threads: under load one may still be starting,
            // inside the allocator, whose lock the child would then wait for for ever.
            if (!quarry_test::AwaitOtherThreadsBlocked(10s)) std::fprintf(stderr, "other threads still at work\n");
            const pid_t pid = fork();
            if (pid == 0) {
                const int wrong = CallEveryEntryPoint(inherited);
                const bool logged = SaysForgotten(log.Text(), false);
                std::fflush(stderr);
                syscall(SYS_exit_group, wrong == 0 && logged ? 0 : 1);
            }
            const quarry_test::ChildEnd end = quarry_test::ReapWithin(pid, 10s);
            // The parent's own handles are untouched: each is freed once, and for real.
            const bool parent = SQLFreeHandle(SQL_HANDLE_DESC, tree.descs[0].handle) == SQL_SUCCESS &&
                                SQLFreeHandle(SQL_HANDLE_STMT, tree.stmt.handle) == SQL_SUCCESS &&
                                SQLFreeHandle(SQL_HANDLE_DBC, tree.dbc.handle) == SQL_SUCCESS &&
                                SQLFreeHandle(SQL_HANDLE_ENV, tree.env.handle) == SQL_SUCCESS &&
                                log.Has("Statement handle deallocated successfully");
            report =
                "the child: " + quarry_test::Describe(end) + "; the parent's frees " + (parent ? "freed" : "failed");
        }
    }
    std::fprintf(stderr, "%s\n", report.c_str());
    std::fflush(stderr);
    std::_Exit(0);
}

// In a process of its own (a death test re-runs the program for this test alone), so that no other
// thread is inside the allocator at the fork: the program's only other threads are the SDK's event
// loops, which the fork waits to find at rest.
TEST(ForgottenHandlesDeathTest, AForkedChildsInheritedHandlesAnswerOneWay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ForkAfterHandlesAreMade(), ::testing::ExitedWithCode(0),
                ::testing::HasSubstr("the child: exit 0; the parent's frees freed"));
}

// What the application left open at its exit, and the log its exit handler reads.
struct LeftAtExit {
    quarry_driver_test::TraceLog* log = nullptr;
    Tree tree;
} g_left;

// The application's exit handler, registered before its first call of the driver, so that it runs
// after the driver's exit work, which took every handle out: calls every entry point on each.
void CallsAfterTheExitWork() {
    const int wrong = CallEveryEntryPoint(g_left.tree);
    const bool logged = SaysForgotten(g_left.log->Text(), true);
    delete g_left.log;
    std::fprintf(stderr, "after the exit work: %d wrong answers; the log %s\n", wrong,
                 logged ? "says forgotten" : "does not say forgotten");
    std::fflush(stderr);
    std::_Exit(0);
}

// In a process of its own: the exit work runs once, at the process's end.
TEST(ForgottenHandlesDeathTest, AfterTheExitWorkEveryEntryPointAnswersOneWay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(CallsAfterTheExitWork);
            g_left.log = new quarry_driver_test::TraceLog("INFO");  // the driver's first call
            if (!MakeTree(g_left.tree)) {
                std::fprintf(stderr, "no handles\n");
                std::_Exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::HasSubstr("after the exit work: 0 wrong answers; the log says forgotten"));
}

}  // namespace
