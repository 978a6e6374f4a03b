// An application that ends without freeing its handles, as many do: through the driver manager it
// connects with the connection string argv[1], executes argv[2], fetches three rows, prints each
// row's first column on a line of its own and returns from main with the environment, the
// connection and the statement still allocated and the rest of the result unread. The driver tears
// them down from its exit work. Exit codes: 0 when the three rows came, 2 to 5 for the call that
// failed (with its record on standard error). Run by tests/e2e/exit/exit_e2e_test.cc.
#include <sql.h>
#include <sqlext.h>

#include <cstdio>

namespace {

int Failed(int code, const char* what, SQLSMALLINT type, SQLHANDLE handle) {
    SQLCHAR state[6] = {};
    SQLCHAR message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length);
    std::fprintf(stderr, "exit child: %s failed: %s %s\n", what, reinterpret_cast<const char*>(state),
                 reinterpret_cast<const char*>(message));
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <connection string> <query>\n", argv[0]);
        return 2;
    }
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)) ||
        !SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) ||
        !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        std::fprintf(stderr, "exit child: no environment or connection handle\n");
        return 2;
    }
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(argv[1]), SQL_NTS, nullptr, 0, nullptr,
                                        SQL_DRIVER_NOPROMPT))) {
        return Failed(3, "SQLDriverConnect", SQL_HANDLE_DBC, dbc);
    }
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)) ||
        !SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(argv[2]), SQL_NTS))) {
        return Failed(4, "SQLExecDirect", SQL_HANDLE_STMT, stmt);
    }
    for (int row = 0; row < 3; ++row) {
        SQLCHAR value[64] = {};
        SQLLEN length = 0;
        if (!SQL_SUCCEEDED(SQLFetch(stmt)) ||
            !SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_CHAR, value, sizeof value, &length))) {
            return Failed(5, "SQLFetch", SQL_HANDLE_STMT, stmt);
        }
        std::printf("%s\n", reinterpret_cast<const char*>(value));
    }
    std::fflush(stdout);
    return 0;  // every handle still allocated
}

// The driver manager's own handles, never freed by this program, are not the driver's leaks; and
// the summary of what was left out stays off standard error, which is empty unless something went
// wrong.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libiodbc.so\nleak:libiodbcinst.so\n";
}
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
    return "print_suppressions=0";
}
