/* A small ODBC client for scripts/demo.sh: drives the Quarry driver through
 * the iODBC driver manager and prints what the driver answers.
 *
 *   quarry_demo <path of libquarryodbc.so>    the driver manager's answers, then the driver's own
 *   quarry_demo --query <dsn> <sql>             one query: its columns and rows
 *   quarry_demo --tables <dsn>                  the catalog browse: every table SQLTables lists
 *
 * The query and the browse exit 0 only when every call succeeded and rows came back; the rows they
 * print are what scripts/demo/check-demo.py compares with what the local service serves.
 *
 * ODBCINI / ODBCINSTINI must point at the files demo.sh wrote (data source
 * "QuarryDemo"). iODBC answers SQLGetInfo and SQLGetFunctions itself until a
 * connection is open, so the driver's own information answers are also shown
 * by loading the library directly. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

static void print_diagnostics(const char *what, SQLSMALLINT type, SQLHANDLE handle) {
    SQLCHAR state[6];
    SQLCHAR message[512];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1;
         SQLGetDiagRec(type, handle, i, state, &native, message, sizeof(message), &length) == SQL_SUCCESS;
         ++i) {
        printf("    %s diagnostic %d: SQLSTATE %s, native %d: %s\n", what, i, state, (int)native, message);
    }
}

/* Whether a call failed the way the demo shows it failing on purpose: SQL_ERROR, and a first record
 * whose SQLSTATE is one of `states` (separated by spaces) and whose message holds `text`. */
static int failed_as_expected(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char *states, const char *text) {
    SQLCHAR state[6] = {0};
    SQLCHAR message[512] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (rc != SQL_ERROR ||
        SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof(message), &length) != SQL_SUCCESS)
        return 0;
    return state[0] != 0 && strstr(states, (const char *)state) != NULL && strstr((const char *)message, text) != NULL;
}

/* The first two failures are on purpose (each labelled so when it fails as it should): a function
 * the driver manager answers only on an open connection, and a data source that names no region or
 * keys, whose browse and connect show what is still needed. */
static int through_driver_manager(void) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLRETURN rc;
    printf("Through the iODBC driver manager:\n");
    rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    printf("  SQLAllocHandle(ENV)                      -> %d\n", rc);
    rc = SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    printf("  SQLSetEnvAttr(ODBC_VERSION, 3)            -> %d\n", rc);
    rc = SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    printf("  SQLAllocHandle(DBC)                      -> %d\n", rc);

    SQLUSMALLINT supported = 0;
    rc = SQLGetFunctions(dbc, SQL_API_SQLFETCHSCROLL, &supported);
    printf(
        "  SQLGetFunctions(SQLFetchScroll) before connect -> %d%s\n",
        rc,
        failed_as_expected(rc, SQL_HANDLE_DBC, dbc, "S1010 HY010", "sequence")
            ? " (expected: no connection is open yet)"
            : "");
    print_diagnostics("SQLGetFunctions", SQL_HANDLE_DBC, dbc);

    SQLCHAR out[1024];
    SQLSMALLINT out_length = 0;
    /* The wide form: iODBC hands an ANSI caller no completion string while
     * keys are still missing. */
    SQLWCHAR wide_in[] = L"DSN=QuarryDemo;";
    SQLWCHAR wide_out[1024];
    rc = SQLBrowseConnectW(dbc, wide_in, SQL_NTS, wide_out, 1024, &out_length);
    printf("  SQLBrowseConnectW(DSN=QuarryDemo)         -> %d%s\n", rc, rc == SQL_NEED_DATA ? " (SQL_NEED_DATA)" : "");
    if (rc == SQL_NEED_DATA || rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        char narrow[1024];
        size_t i = 0;
        for (; i + 1 < sizeof(narrow) && wide_out[i] != 0; ++i)
            narrow[i] = (char)wide_out[i];
        narrow[i] = 0;
        printf("    keys still needed: %s\n", narrow);
    }
    print_diagnostics("SQLBrowseConnect", SQL_HANDLE_DBC, dbc);
    SQLDisconnect(dbc);

    rc = SQLDriverConnect(
        dbc, NULL, (SQLCHAR *)"DSN=QuarryDemo;", SQL_NTS, out, sizeof(out), &out_length, SQL_DRIVER_NOPROMPT);
    printf(
        "  SQLDriverConnect(DSN=QuarryDemo)          -> %d%s\n",
        rc,
        failed_as_expected(rc, SQL_HANDLE_DBC, dbc, "HY000", "is missing")
            ? " (expected: QuarryDemo names no region or keys; the query below uses QuarryLocal)"
            : "");
    print_diagnostics("SQLDriverConnect", SQL_HANDLE_DBC, dbc);
    if (SQL_SUCCEEDED(rc))
        SQLDisconnect(dbc);

    rc = SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    printf("  SQLFreeHandle(DBC)                       -> %d\n", rc);
    rc = SQLFreeHandle(SQL_HANDLE_ENV, env);
    printf("  SQLFreeHandle(ENV)                       -> %d\n", rc);
    return 0;
}

typedef SQLRETURN (*AllocHandleFn)(SQLSMALLINT, SQLHANDLE, SQLHANDLE *);
typedef SQLRETURN (*SetEnvAttrFn)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
typedef SQLRETURN (*GetInfoFn)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT *);
typedef SQLRETURN (*FreeHandleFn)(SQLSMALLINT, SQLHANDLE);

static int loaded_directly(const char *path) {
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        printf("cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    AllocHandleFn alloc_handle = (AllocHandleFn)dlsym(lib, "SQLAllocHandle");
    SetEnvAttrFn set_env_attr = (SetEnvAttrFn)dlsym(lib, "SQLSetEnvAttr");
    GetInfoFn get_info = (GetInfoFn)dlsym(lib, "SQLGetInfo");
    FreeHandleFn free_handle = (FreeHandleFn)dlsym(lib, "SQLFreeHandle");
    if (!alloc_handle || !set_env_attr || !get_info || !free_handle) {
        printf("missing entry points in %s\n", path);
        return 1;
    }
    printf("The driver loaded directly (SQLGetInfo before any connect):\n");
    SQLHANDLE env = NULL;
    SQLHANDLE dbc = NULL;
    alloc_handle(SQL_HANDLE_ENV, NULL, &env);
    set_env_attr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    alloc_handle(SQL_HANDLE_DBC, env, &dbc);
    static const struct {
        SQLUSMALLINT type;
        const char *name;
    } infos[] = {
        {SQL_DRIVER_NAME, "SQL_DRIVER_NAME"},
        {SQL_DRIVER_VER, "SQL_DRIVER_VER"},
        {SQL_DRIVER_ODBC_VER, "SQL_DRIVER_ODBC_VER"},
        {SQL_DBMS_NAME, "SQL_DBMS_NAME"}};
    for (size_t i = 0; i < sizeof(infos) / sizeof(infos[0]); ++i) {
        char value[256] = {0};
        SQLSMALLINT length = 0;
        SQLRETURN rc = get_info(dbc, infos[i].type, value, sizeof(value), &length);
        printf("  %-20s -> %d  \"%s\"\n", infos[i].name, rc, SQL_SUCCEEDED(rc) ? value : "");
    }
    free_handle(SQL_HANDLE_DBC, dbc);
    free_handle(SQL_HANDLE_ENV, env);
    return 0;
}

/* Prints a cell's text in double quotes: a double quote and a backslash after a backslash, a line
 * feed and a tab as \n and \t, every other control byte (and DEL) as \xHH, any other byte as it is;
 * so a row reads back exactly whatever its cells hold (scripts/demo/check-demo.py reads it so). */
static void print_cell(const char *value) {
    printf(" \"");
    for (const unsigned char *p = (const unsigned char *)value; *p != 0; ++p) {
        if (*p == '"' || *p == '\\')
            printf("\\%c", *p);
        else if (*p == '\n')
            printf("\\n");
        else if (*p == '\t')
            printf("\\t");
        else if (*p < 0x20 || *p == 0x7f)
            printf("\\x%02x", *p);
        else
            putchar(*p);
    }
    printf("\"");
}

/* Prints the columns and every row of the statement's result (each cell as print_cell writes it,
 * NULL bare); returns the number of rows, or -1 when a fetch fails. */
static long print_result(SQLHSTMT stmt) {
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    printf("  columns:");
    for (SQLUSMALLINT c = 1; c <= columns; ++c) {
        SQLCHAR name[128];
        SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        SQLDescribeCol(stmt, c, name, sizeof(name), &length, &type, &size, &digits, &nullable);
        printf(" %s(type %d)", name, type);
    }
    printf("\n");
    long rows = 0;
    SQLRETURN rc;
    while (SQL_SUCCEEDED(rc = SQLFetch(stmt))) {
        printf("  row %ld:", ++rows);
        for (SQLUSMALLINT c = 1; c <= columns; ++c) {
            char value[256];
            SQLLEN indicator = 0;
            SQLRETURN got = SQLGetData(stmt, c, SQL_C_CHAR, value, sizeof(value), &indicator);
            if (!SQL_SUCCEEDED(got)) {
                print_diagnostics("SQLGetData", SQL_HANDLE_STMT, stmt);
                return -1;
            }
            if (indicator == SQL_NULL_DATA)
                printf(" NULL");
            else
                print_cell(value);
        }
        printf("\n");
    }
    if (rc != SQL_NO_DATA) {
        printf("  SQLFetch -> %d\n", rc);
        print_diagnostics("SQLFetch", SQL_HANDLE_STMT, stmt);
        return -1;
    }
    printf("  %ld rows\n", rows);
    return rows;
}

/* Connects to a data source and either runs one query (`query` set) or lists its tables
 * (SQLTables over every catalog, schema and table), printing the columns and rows. Returns 0 when
 * every call succeeded and at least one row came back. */
static int run_on_source(const char *dsn, const char *query) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    char connect[256];
    snprintf(connect, sizeof(connect), "DSN=%s;", dsn);
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    SQLRETURN rc = SQLDriverConnect(dbc, NULL, (SQLCHAR *)connect, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
    printf("  SQLDriverConnect(%s) -> %d\n", connect, rc);
    print_diagnostics("SQLDriverConnect", SQL_HANDLE_DBC, dbc);
    long rows = -1;
    if (SQL_SUCCEEDED(rc)) {
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
        if (query != NULL) {
            rc = SQLExecDirect(stmt, (SQLCHAR *)query, SQL_NTS);
            printf("  SQLExecDirect(%s) -> %d\n", query, rc);
            print_diagnostics("SQLExecDirect", SQL_HANDLE_STMT, stmt);
        } else {
            rc = SQLTables(stmt, NULL, 0, NULL, 0, NULL, 0, NULL, 0);
            printf("  SQLTables(every catalog, schema and table) -> %d\n", rc);
            print_diagnostics("SQLTables", SQL_HANDLE_STMT, stmt);
        }
        if (SQL_SUCCEEDED(rc))
            rows = print_result(stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        SQLDisconnect(dbc);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return rows > 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <libquarryodbc.so> | --query <dsn> <sql> | --tables <dsn>\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    if (strcmp(argv[1], "--query") == 0)
        return argc < 4 ? 2 : run_on_source(argv[2], argv[3]);
    if (strcmp(argv[1], "--tables") == 0)
        return argc < 3 ? 2 : run_on_source(argv[2], NULL);
    through_driver_manager();
    printf("\n");
    return loaded_directly(argv[1]);
}
