// Catalog functions through iODBC and the production driver against the
// local Quarry service and its catalog model (tests/fakes/quarry_catalog.json):
// catalogs, schemas, table types, tables on the listing and the SHOW TABLES
// roads, columns, the fixed empty results, and how catalog results describe
// themselves.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

using QuarryTest::LocalQuarryService;
using Rows = std::vector<std::vector<std::string>>;

// Marks SQL NULL in fetched rows, so that a NULL schema and an empty REMARKS compare as different
// texts.
const char* const kNull = "<null>";

// The sanitizer runtimes this process has loaded, each path once: gcc's
// (libasan, libubsan, libtsan) or clang's shared ones (libclang_rt.asan-*,
// ...), so that a child program can load the same ones first.
std::vector<std::string> LoadedSanitizerRuntimes() {
    // These are beginnings of file names, so a version or architecture after them does not matter:
    // "libasan.so" also finds "libasan.so.8".
    static const char* const kPrefixes[] = {"libasan.so",       "libubsan.so",       "libtsan.so",
                                            "libclang_rt.asan", "libclang_rt.ubsan", "libclang_rt.tsan"};
    std::vector<std::string> paths;
    // The kernel lists one line per mapping, not per library, so one runtime appears several times
    // and its path has to be checked for duplicates.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // The first slash starts the path and the last one the file name: "/usr/lib/libasan.so.8"
        // at the end of a line gives that path and "libasan.so.8". Anonymous mappings and entries
        // such as [heap] have no slash and are skipped.
        const size_t start = line.find('/');
        const size_t slash = line.rfind('/');
        if (start == std::string::npos) continue;
        const std::string name = line.substr(slash + 1);
        const std::string path = line.substr(start);
        for (const char* prefix : kPrefixes) {
            // Comparing only the first strlen(prefix) characters makes this a starts-with test; a
            // name shorter than the prefix compares as different. Paths keep the order in which
            // the process maps them.
            if (name.compare(0, std::strlen(prefix), prefix) == 0 &&
                std::find(paths.begin(), paths.end(), path) == paths.end()) {
                paths.push_back(path);
            }
        }
    }
    return paths;
}

// Shares one service among the tests and gives each test its own connection and statement. A test
// connects, makes a catalog call and reads the rows with Fetch or FetchColumn, which run the
// cursor to its end. The service's request log grows from test to test, so a test that looks at it
// notes the length first and compares only what came later.
class CatalogE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new LocalQuarryService(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    void SetUp() override { DefaultIni(); }
    void TearDown() override { Disconnect(); }

    // Connects with static keys to the local service; `extra` keys follow
    // the fixture's own.
    void Connect(const std::string& extra = "", SQLINTEGER odbcVersion = SQL_OV_ODBC3) {
        // A failed ASSERT leaves only this method, not the test. The handles made so far are
        // already in the members, where Disconnect finds them.
        ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_));
        // The version must be set before a connection is allocated on the environment. ODBC takes
        // the integer itself in the pointer argument, not its address.
        ASSERT_EQ(SQL_SUCCESS, SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION,
                                             reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(odbcVersion)), 0));
        ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_));
        const std::string text = ConnectionString() + extra;
        const SQLRETURN rc =
            SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        // Only plain SQL_SUCCESS passes, so a connection that succeeds with a warning fails the
        // test and shows its SQLSTATE.
        ASSERT_EQ(SQL_SUCCESS, rc) << FirstState(SQL_HANDLE_DBC, dbc_);
        connected_ = true;
        ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_));
    }

    void Disconnect() {
        // Handles go child first: statement, connection, environment, and the connection must be
        // closed before its handle can be freed. Each step has its own check, so this also works
        // after a Connect that stopped halfway.
        if (stmt_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
        if (connected_) SQLDisconnect(dbc_);
        if (dbc_ != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        if (env_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env_);
        // With the members back at null, a second call does nothing, so TearDown may follow a
        // test's own Disconnect, and Connect can be used again in the same test.
        stmt_ = SQL_NULL_HSTMT;
        dbc_ = SQL_NULL_HDBC;
        env_ = SQL_NULL_HENV;
        connected_ = false;
    }

    // A name argument: nullptr stays a null pointer.
    static SQLCHAR* Arg(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }
    // SQL_NTS keeps an empty string an argument of its own, apart from a null one. The tests
    // depend on the difference: "%" with empty schema and table lists catalogs, while nulls leave
    // the names unrestricted.
    static SQLSMALLINT Len(const char* text) { return text == nullptr ? 0 : SQL_NTS; }

    SQLRETURN Tables(const char* catalog, const char* schema, const char* table, const char* type) {
        // SQLTables fails with 24000 while a result is open, so the previous one is closed first.
        // With no open cursor the close itself fails; that result is ignored, and the next call
        // replaces its diagnostics.
        SQLCloseCursor(stmt_);
        return SQLTables(stmt_, Arg(catalog), Len(catalog), Arg(schema), Len(schema), Arg(table), Len(table), Arg(type),
                         Len(type));
    }

    SQLRETURN Columns(const char* catalog, const char* schema, const char* table, const char* column) {
        // Closing here lets a test ask for columns straight after another result, even one it
        // never read to the end.
        SQLCloseCursor(stmt_);
        return SQLColumns(stmt_, Arg(catalog), Len(catalog), Arg(schema), Len(schema), Arg(table), Len(table),
                          Arg(column), Len(column));
    }

    // Every row through SQLGetData as text, NULL as kNull.
    Rows Fetch() {
        SQLSMALLINT count = 0;
        EXPECT_EQ(SQL_SUCCESS, SQLNumResultCols(stmt_, &count));
        Rows rows;
        SQLRETURN rc;
        // Any return but plain SQL_SUCCESS ends the loop. An error or a warning in the middle
        // therefore fails the SQL_NO_DATA check below instead of passing for a short result.
        while ((rc = SQLFetch(stmt_)) == SQL_SUCCESS) {
            std::vector<std::string> row;
            for (SQLUSMALLINT c = 1; c <= count; ++c) {
                char buffer[512];
                // Values have to fit in 511 bytes and a terminator, because length counts the full
                // value and decides how much of buffer is copied.
                SQLLEN length = 0;
                EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt_, c, SQL_C_CHAR, buffer, sizeof(buffer), &length)));
                // SQL_NULL_DATA is negative, so it has to be tested before length is turned into a
                // size.
                row.push_back(length == SQL_NULL_DATA ? kNull : std::string(buffer, static_cast<size_t>(length)));
            }
            rows.push_back(row);
        }
        EXPECT_EQ(SQL_NO_DATA, rc) << FirstState(SQL_HANDLE_STMT, stmt_);
        return rows;
    }

    // One column of every row.
    std::vector<std::string> FetchColumn(size_t index) {
        std::vector<std::string> out;
        // The index counts from 0 while ODBC columns count from 1, so 2 means TABLE_NAME in a
        // table listing. A row that is too short throws and fails the test.
        for (const auto& row : Fetch()) out.push_back(row.at(index));
        return out;
    }

    std::vector<std::string> ColumnNames() {
        SQLSMALLINT count = 0;
        // Names come from the result's description alone. No row is fetched, so a caller can still
        // check the first SQLFetch afterwards.
        SQLNumResultCols(stmt_, &count);
        std::vector<std::string> names;
        for (SQLUSMALLINT c = 1; c <= count; ++c) {
            SQLCHAR name[128];
            SQLSMALLINT length = 0;
            SQLDescribeCol(stmt_, c, name, sizeof(name), &length, nullptr, nullptr, nullptr, nullptr);
            names.emplace_back(reinterpret_cast<char*>(name), static_cast<size_t>(length));
        }
        return names;
    }

    // Every SHOW TABLES statement the service has received, in order.
    static std::vector<std::string> ShowTablesSent() {
        // Each request body is a JSON text inside the JSON list, so its quotes read \".
        static const std::string kOpen = R"(\"SHOW TABLES)";
        // An opening and a closing quotation mark read the same in the log, so the search for the
        // end has to start behind the opening one.
        static const std::string kClose = R"(\")";
        const std::string requests = service_->Requests();
        std::vector<std::string> statements;
        // In \"SHOW TABLES in sales\" the opening mark takes two characters and the statement 20,
        // so end is at + 22 and the substring is 22 - 2 = 20 characters long. Searching on from at
        // + 1 finds the next statement and not this one again.
        for (size_t at = requests.find(kOpen); at != std::string::npos; at = requests.find(kOpen, at + 1)) {
            const size_t end = requests.find(kClose, at + kClose.size());
            statements.push_back(requests.substr(at + kClose.size(), end - at - kClose.size()));
        }
        return statements;
    }

    // The statements sent since `before` statements had been.
    static std::vector<std::string> ShowTablesSentSince(size_t before) {
        // The minimum keeps the start iterator inside the list, so a `before` larger than the log
        // gives an empty result.
        const std::vector<std::string> all = ShowTablesSent();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                                        all.end());
    }

    static std::string ConnectionString() {
        // Both endpoints lead to the one local service. The text ends in a semicolon, so Connect
        // can append further keys directly.
        return std::string("DSN=QuarryTest;AuthenticationType=Warden Credentials;UID=") +
               LocalQuarryService::kAccessKey + ";PWD=" + LocalQuarryService::kSecretKey +
               ";EndpointOverride=" + service_->Endpoint() + ";StreamingEndpointOverride=" + service_->Endpoint() +
               ";MinQueryExecutionPollingInterval=1;";
    }

    static LocalQuarryService* service_;
    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    bool connected_ = false;
};

LocalQuarryService* CatalogE2e::service_ = nullptr;

// Takes SQLTables through its three special enumerations, first over the whole service and then in
// single catalog and schema mode. A "%" in one argument with empty strings in the other names
// selects what is listed.
TEST_F(CatalogE2e, CatalogsSchemasAndTableTypes) {
    Connect("Catalog=hive_cat;");
    // Catalogs span two service pages; only TABLE_CAT is set.
    ASSERT_EQ(SQL_SUCCESS, Tables("%", "", "", nullptr));
    EXPECT_EQ((Rows{{"SprocketDataCatalog", kNull, kNull, kNull, kNull},
                    {"hive_cat", kNull, kNull, kNull, kNull},
                    {"mortar_cat", kNull, kNull, kNull, kNull}}),
              Fetch());
    // The schemas of the connection's catalog, over two pages.
    ASSERT_EQ(SQL_SUCCESS, Tables("", "%", "", nullptr));
    // Schemas keep the service's order, since web comes before logs, and TABLE_CAT stays NULL
    // although the connection names the catalog.
    EXPECT_EQ((Rows{{kNull, "web", kNull, kNull, kNull},
                    {kNull, "logs", kNull, kNull, kNull},
                    {kNull, "empty", kNull, kNull, kNull}}),
              Fetch());
    // The type "%" with three empty names asks for the table types. They stand in TABLE_TYPE,
    // which is index 3, and come sorted.
    ASSERT_EQ(SQL_SUCCESS, Tables("", "", "", "%"));
    EXPECT_EQ(
        (std::vector<std::string>{"EXTERNAL_TABLE", "MANAGED_TABLE", "SYSTEM TABLE", "TABLE", "VIEW", "VIRTUAL_VIEW"}),
        FetchColumn(3));
    // Connect overwrites the handle members, so the first connection has to be released before the
    // second is made.
    Disconnect();

    // Single catalog and schema mode: the catalog as the service spells it,
    // the schema setting without asking the service.
    Connect("UseSingleCatalogAndSchema=1;Catalog=HIVE_CAT;Schema=web;");
    ASSERT_EQ(SQL_SUCCESS, Tables("%", "", "", nullptr));
    // One row instead of three: the setting HIVE_CAT narrows the list to its catalog, returned in
    // the service's lower case.
    EXPECT_EQ((std::vector<std::string>{"hive_cat"}), FetchColumn(0));
    ASSERT_EQ(SQL_SUCCESS, Tables("", "%", "", nullptr));
    EXPECT_EQ((std::vector<std::string>{"web"}), FetchColumn(1));
    // Nulls normally restrict nothing, but in this mode the connection's catalog and schema still
    // apply, so only the four tables of hive_cat.web come back.
    ASSERT_EQ(SQL_SUCCESS, Tables(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ((std::vector<std::string>{"all_types", "t.1", "tx1", "line\nbreak"}), FetchColumn(2));
}

TEST_F(CatalogE2e, TablesOnTheListingAndTheQueryRoads) {
    Connect("UseQueryToListTables=1;");
    // Earlier tests may have left statements in the shared service's log, so only those after this
    // point count. The listing should add two, one for each Sprocket schema, and none for the
    // other catalogs.
    const size_t before = ShowTablesSent().size();
    ASSERT_EQ(SQL_SUCCESS, Tables(nullptr, nullptr, nullptr, nullptr)) << FirstState(SQL_HANDLE_STMT, stmt_);
    // The Sprocket catalog is listed by SHOW TABLES (sorted by name, in byte
    // order), the others by the table listing (service order), where any
    // schema name serves.
    const Rows expected = {
        {"SprocketDataCatalog", "default", "t1", "TABLE", ""},
        {"SprocketDataCatalog", "default", "t2", "TABLE", ""},
        {"SprocketDataCatalog", "sales", "Order_items", "TABLE", ""},
        {"SprocketDataCatalog", "sales", "a%b", "TABLE", ""},
        {"SprocketDataCatalog", "sales", "axb", "TABLE", ""},
        {"SprocketDataCatalog", "sales", "orders", "TABLE", ""},
        {"hive_cat", "web", "all_types", "TABLE", ""},
        {"hive_cat", "web", "t.1", "TABLE", ""},
        {"hive_cat", "web", "tx1", "TABLE", ""},
        {"hive_cat", "web", "line\nbreak", "TABLE", ""},
        {"hive_cat", "logs", "events", "TABLE", ""},
        {"mortar_cat", "fn", "f1", "TABLE", ""},
        {"mortar_cat", "odd\"schema'", "quoted", "TABLE", ""},
    };
    // Byte order puts "Order_items" first in sales because O (0x4F) is below a (0x61), and "a%b"
    // before "axb" because % is below x. The rows of hive_cat.web are not sorted: tx1 stands
    // before the name with the line break.
    EXPECT_EQ(expected, Fetch());
    // The service's own form: the schema bare, no table pattern.
    EXPECT_EQ((std::vector<std::string>{"SHOW TABLES in default", "SHOW TABLES in sales"}),
              ShowTablesSentSince(before));
    Disconnect();

    Connect("UseQueryToListTables=0;");
    // With the setting off, the same schema comes from the table listing, so orders now leads and
    // "Order_items" follows it, in the service's order.
    ASSERT_EQ(SQL_SUCCESS, Tables("SprocketDataCatalog", "sales", "%", "TABLE"));
    EXPECT_EQ((std::vector<std::string>{"orders", "Order_items", "a%b", "axb"}), FetchColumn(2));
}

// Checks how the name arguments select tables, as patterns and as identifiers. An underscore
// stands for exactly one character, even a dot or a line break, so "t_1" finds both "t.1" and
// "tx1". A backslash makes the next wildcard literal: "a\%b" finds only "a%b", while "a%b" finds
// "axb" as well.
TEST_F(CatalogE2e, NamePatternsMatchWholeNamesSafely) {
    struct Case {
        const char* catalog;
        const char* schema;
        const char* table;
        // Null leaves the type open. A list may put its types in single quotes, and one matching
        // type is enough: 'VIEW', 'TABLE' still finds the tables.
        const char* types;
        // SQL_FALSE treats the names as case-sensitive patterns, SQL_TRUE as identifiers without
        // regard to case or wildcards. That is why ORDERS finds nothing under the first and orders
        // under the second.
        SQLULEN metadataId;
        // The expected TABLE_NAME values, in result order; an empty list means the call succeeds
        // without rows.
        std::vector<std::string> tables;
    } cases[] = {
        {"hive_cat", "web", "t.1", nullptr, SQL_FALSE, {"t.1"}},  // a dot is itself
        {"hive_cat", "web", "t_1", nullptr, SQL_FALSE, {"t.1", "tx1"}},
        {"hive_cat", "web", "line_break", nullptr, SQL_FALSE, {"line\nbreak"}},
        {"hive_cat", "web", "line%", nullptr, SQL_FALSE, {"line\nbreak"}},
        {"hive_cat", "web", "t", nullptr, SQL_FALSE, {}},  // whole names only
        {"hive%", "%", "all\\_types", nullptr, SQL_FALSE, {"all_types"}},
        {"SprocketDataCatalog", "sales", "a\\%b", nullptr, SQL_FALSE, {"a%b"}},
        {"SprocketDataCatalog", "sales", "a%b", nullptr, SQL_FALSE, {"a%b", "axb"}},
        {"SprocketDataCatalog", "sales", "ORDERS", nullptr, SQL_FALSE, {}},
        {"SprocketDataCatalog", "sales", "ORDERS", "TABLE", SQL_TRUE, {"orders"}},
        {"SprocketDataCatalog", "sales", "o%", "TABLE", SQL_TRUE, {}},  // identifiers are literal
        {"HIVE_CAT", "WEB", "T.1", "TABLE", SQL_TRUE, {"t.1"}},
        {"%", "%", "%", "VIEW", SQL_FALSE, {}},  // the table-type gate
        {"hive_cat", "web", "t%", "'VIEW', 'TABLE'", SQL_FALSE, {"t.1", "tx1"}},
    };
    Connect();
    for (const Case& c : cases) {
        // The three names are joined into a string here, so a case may not use null for them; only
        // types may be null.
        SCOPED_TRACE(std::string(c.catalog) + "|" + c.schema + "|" + c.table);
        // The attribute stays on the statement, and all cases share one statement, so every case
        // sets it, including those that want SQL_FALSE.
        ASSERT_EQ(SQL_SUCCESS,
                  SQLSetStmtAttr(stmt_, SQL_ATTR_METADATA_ID, reinterpret_cast<SQLPOINTER>(c.metadataId), 0));
        ASSERT_EQ(SQL_SUCCESS, Tables(c.catalog, c.schema, c.table, c.types)) << FirstState(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(c.tables, FetchColumn(2));
    }
}

// No pattern ever reaches SHOW TABLES: the driver matches the names itself.
TEST_F(CatalogE2e, TablePatternsStayWithTheDriver) {
    Connect("UseQueryToListTables=1;");
    const size_t before = ShowTablesSent().size();
    // The patterns cover a wildcard, a prefix, quotation marks that would change the statement if
    // they were copied into it, and an escaped underscore. All four have to lead to the same bare
    // statement.
    for (const char* pattern : {"a%b", "ord%", "x' OR '1'='1", "Order\\_items"}) {
        ASSERT_EQ(SQL_SUCCESS, Tables("SprocketDataCatalog", "sales", pattern, nullptr)) << pattern;
        // The rows do not matter here; reading them completes the listing before the log is
        // compared.
        Fetch();
    }
    // Four calls give four statements, so the table list is asked for again each time and not kept
    // from the call before.
    EXPECT_EQ(std::vector<std::string>(4, "SHOW TABLES in sales"), ShowTablesSentSince(before));
}

// A schema the service would not read unquoted is refused with a message
// that names it and the setting, and no statement is sent.
TEST_F(CatalogE2e, ASchemaThatCannotBeSentUnquotedIsRefused) {
    // Single mode makes the connection's schema the one to list, so the null arguments below reach
    // the odd name.
    Connect("UseQueryToListTables=1;UseSingleCatalogAndSchema=1;Catalog=SprocketDataCatalog;Schema=odd\"schema';");
    const size_t before = ShowTablesSent().size();
    // SQLColumns depends on the same table listing, so it has to be refused in the same way as
    // SQLTables.
    for (const bool columns : {false, true}) {
        SCOPED_TRACE(columns ? "columns" : "tables");
        EXPECT_EQ(SQL_ERROR,
                  columns ? Columns(nullptr, nullptr, nullptr, nullptr) : Tables(nullptr, nullptr, nullptr, nullptr));
        const std::vector<Diag> records = Diagnostics(SQL_HANDLE_STMT, stmt_);
        // The checks below index the first record, so the count is asserted, and the refusal may
        // not bring further records with it.
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("HY000", records[0].state);
        // The schema is put between quotation marks as it stands, without escaping the one inside,
        // so the text reads schema "odd"schema'".
        EXPECT_NE(std::string::npos, records[0].message.find("schema \"odd\"schema'\"")) << records[0].message;
        EXPECT_NE(std::string::npos, records[0].message.find("UseQueryToListTables=0")) << records[0].message;
    }
    EXPECT_TRUE(ShowTablesSentSince(before).empty());

    // The service reads a quoted schema as a name with its quotation marks.
    SQLCloseCursor(stmt_);
    // This shows why the driver cannot simply add quotation marks: even the existing schema sales
    // is not found once it is quoted.
    EXPECT_EQ(SQL_ERROR, SQLExecDirect(stmt_, (SQLCHAR*)"SHOW TABLES in \"sales\"", SQL_NTS));
    const std::vector<Diag> records = Diagnostics(SQL_HANDLE_STMT, stmt_);
    ASSERT_FALSE(records.empty());
    EXPECT_NE(std::string::npos, records[0].message.find("Schema '\"sales\"' does not exist")) << records[0].message;
}

TEST_F(CatalogE2e, ColumnsOfEveryServiceType) {
    Connect();
    // Character types allow four bytes per character: char(10) gives 40, a string of 255 gives
    // 1020, and 65535 gives 262140. The decimal's buffer of 12 is its 10 digits plus 2. Dates and
    // timestamps split their type into 9 and a subcode, 91 into 9 and 1, 93 into 9 and 3, while
    // time keeps 92 with no subcode.
    ASSERT_EQ(SQL_SUCCESS, Columns("hive_cat", "web", "all_types", nullptr)) << FirstState(SQL_HANDLE_STMT, stmt_);
    // COLUMN_NAME TYPE_NAME DATA_TYPE COLUMN_SIZE BUFFER_LENGTH DECIMAL_DIGITS
    // NUM_PREC_RADIX NULLABLE SQL_DATA_TYPE SQL_DATETIME_SUB CHAR_OCTET_LENGTH
    // ORDINAL_POSITION IS_NULLABLE
    const Rows expected = {
        {"c_boolean", "boolean", "-7", "1", "1", kNull, kNull, "1", "-7", kNull, kNull, "1", "YES"},
        {"c_tinyint", "tinyint", "-6", "3", "1", "0", "10", "1", "-6", kNull, kNull, "2", "YES"},
        {"c_smallint", "smallint", "5", "5", "2", "0", "10", "1", "5", kNull, kNull, "3", "YES"},
        {"c_int", "integer", "4", "10", "4", "0", "10", "1", "4", kNull, kNull, "4", "YES"},
        {"c_integer", "integer", "4", "10", "4", "0", "10", "1", "4", kNull, kNull, "5", "YES"},
        {"c_bigint", "bigint", "-5", "19", "8", "0", "10", "1", "-5", kNull, kNull, "6", "YES"},
        {"c_float", "float", "7", "24", "4", kNull, "2", "1", "7", kNull, kNull, "7", "YES"},
        {"c_real", "real", "7", "24", "4", kNull, "2", "1", "7", kNull, kNull, "8", "YES"},
        {"c_double", "double", "8", "53", "8", kNull, "2", "1", "8", kNull, kNull, "9", "YES"},
        {"c_decimal", "decimal", "3", "10", "12", "2", "10", "1", "3", kNull, kNull, "10", "YES"},
        {"c_char10", "char", "1", "10", "40", kNull, kNull, "1", "1", kNull, "40", "11", "YES"},
        {"c_char", "char", "1", "1", "4", kNull, kNull, "1", "1", kNull, "4", "12", "YES"},
        {"c_varchar100", "varchar", "12", "100", "400", kNull, kNull, "1", "12", kNull, "400", "13", "YES"},
        {"c_varchar", "varchar", "12", "65535", "262140", kNull, kNull, "1", "12", kNull, "262140", "14", "YES"},
        {"c_string", "string", "12", "255", "1020", kNull, kNull, "1", "12", kNull, "1020", "15", "YES"},
        {"c_binary", "binary", "-2", "0", "0", kNull, kNull, "1", "-2", kNull, kNull, "16", "YES"},
        {"c_date", "date", "91", "10", "6", kNull, kNull, "1", "9", "1", kNull, "17", "YES"},
        {"c_timestamp", "timestamp", "93", "32", "16", "3", kNull, "1", "9", "3", kNull, "18", "YES"},
        {"c_timestamp3", "timestamp", "93", "32", "16", "3", kNull, "1", "9", "3", kNull, "19", "YES"},
        {"c_timestamp3tz", "timestamp", "93", "32", "16", "3", kNull, "1", "9", "3", kNull, "20", "YES"},
        {"c_time", "time", "92", "21", "6", kNull, kNull, "1", "92", kNull, kNull, "21", "YES"},
        {"c_time3tz", "time", "92", "21", "6", kNull, kNull, "1", "92", kNull, kNull, "22", "YES"},
        {"c_array", "array", "12", "65535", "262140", kNull, kNull, "1", "12", kNull, "262140", "23", "YES"},
        {"c_map", "map", "12", "65535", "262140", kNull, kNull, "1", "12", kNull, "262140", "24", "YES"},
        {"c_struct", "struct", "12", "65535", "262140", kNull, kNull, "1", "12", kNull, "262140", "25", "YES"},
        {"c_row", "row", "12", "65535", "262140", kNull, kNull, "1", "12", kNull, "262140", "26", "YES"},
    };
    const Rows rows = Fetch();
    // Asserted before the loop because 26 of these rows have a full expectation and the other six
    // are checked only in part.
    ASSERT_EQ(32u, rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        EXPECT_EQ("hive_cat", r[0]);
        EXPECT_EQ("", r[11]);     // REMARKS
        EXPECT_EQ(kNull, r[12]);  // COLUMN_DEF
        // Picks 13 of the 18 columns in the order of the expected rows. TYPE_NAME (index 5) goes
        // before DATA_TYPE (index 4), and the names and the two columns checked above are left
        // out.
        const std::vector<std::string> got = {r[3],  r[5],  r[4],  r[6],  r[7],  r[8], r[9],
                                              r[10], r[13], r[14], r[15], r[16], r[17]};
        // Rows past the expected list are held only to their ordinal, which got[11] carries; the
        // 27th row must say 27.
        if (i < expected.size()) {
            EXPECT_EQ(expected[i], got);
        } else {
            // The types without a fixed size rule still list (varbinary,
            // unknown, the intervals, the time-zone types without a
            // precision).
            EXPECT_EQ(std::to_string(i + 1), got[11]) << got[0];
        }
    }
}

// The ordinal is the column's place in the table and not its rank among the matches: "b%" returns
// b1 with 2 and b2 with 4. Partition keys count on after the ordinary columns, so dt and region
// get 5 and 6 behind four columns. An empty column name matches nothing, unlike "%".
TEST_F(CatalogE2e, PartitionKeysFollowTheColumnsOnEveryRoad) {
    Connect();
    struct Case {
        const char* catalog;
        const char* schema;
        const char* table;
        const char* column;
        Rows names;  // COLUMN_NAME, ORDINAL_POSITION
    } cases[] = {
        {"hive_cat",
         "logs",
         "events",
         "%",
         {{"a", "1"}, {"b1", "2"}, {"c", "3"}, {"b2", "4"}, {"dt", "5"}, {"region", "6"}}},
        {"hive_cat", "logs", "events", "b%", {{"b1", "2"}, {"b2", "4"}}},
        // Listed by SHOW TABLES, so the columns come from the table's metadata.
        {"SprocketDataCatalog", "sales", "orders", "%", {{"id", "1"}, {"total", "2"}, {"dt", "3"}}},
        {"SprocketDataCatalog", "sales", "orders", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "|" + c.column);
        ASSERT_EQ(SQL_SUCCESS, Columns(c.catalog, c.schema, c.table, c.column)) << FirstState(SQL_HANDLE_STMT, stmt_);
        Rows names;
        // Index 3 is COLUMN_NAME and index 16 is ORDINAL_POSITION.
        for (const auto& row : Fetch()) names.push_back({row[3], row[16]});
        EXPECT_EQ(c.names, names);
    }
}

TEST_F(CatalogE2e, FailedListingsReportTheServiceError) {
    struct Case {
        const char* workGroup;
        bool columns;
    } cases[] = {{"fail-second-page", false}, {"fail-second-page", true}, {"fail-table-metadata", true}};
    // The workgroup is all that tells the service which request to fail, and it is a connection
    // setting, so each case connects anew.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.workGroup);
        Connect(std::string("Workgroup=") + c.workGroup + ";");
        // The catalog call itself has to fail, not a later SQLFetch. A listing whose second page
        // fails may not hand out the rows of its first.
        const SQLRETURN rc =
            c.columns ? Columns("SprocketDataCatalog", "sales", "orders", "%") : Tables("%", "%", "%", nullptr);
        EXPECT_EQ(SQL_ERROR, rc);
        const std::vector<Diag> records = Diagnostics(SQL_HANDLE_STMT, stmt_);
        // One service failure gives exactly one record; the count also guards the indexing below.
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("HY000", records[0].state);
        EXPECT_NE(std::string::npos, records[0].message.find("[CorvaneQuarry][QuarryClientError]: ExceptionName: "))
            << records[0].message;
        Disconnect();
    }
}

TEST_F(CatalogE2e, EmptyResultsInBothOdbcVersions) {
    using Names = std::vector<std::string>;
    // The same result under its ODBC 3 and its ODBC 2 column names; the order is part of the
    // expectation.
    struct Expected {
        Names v3;
        Names v2;
    };
    // Version 2 keeps the 13 columns and renames four of them, for example ORDINAL_POSITION to
    // SEQ_IN_INDEX.
    const Expected statistics = {
        {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "NON_UNIQUE", "INDEX_QUALIFIER", "INDEX_NAME", "TYPE",
         "ORDINAL_POSITION", "COLUMN_NAME", "ASC_OR_DESC", "CARDINALITY", "PAGES", "FILTER_CONDITION"},
        {"TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "NON_UNIQUE", "INDEX_QUALIFIER", "INDEX_NAME", "TYPE",
         "SEQ_IN_INDEX", "COLUMN_NAME", "COLLATION", "CARDINALITY", "PAGES", "FILTER_CONDITION"}};
    const Expected primaryKeys = {
        {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "KEY_SEQ", "PK_NAME"},
        {"TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "COLUMN_NAME", "KEY_SEQ", "PK_NAME"}};
    // The catalog and schema names change on both sides of the key, PKTABLE and FKTABLE alike.
    const Expected foreignKeys = {{"PKTABLE_CAT", "PKTABLE_SCHEM", "PKTABLE_NAME", "PKCOLUMN_NAME", "FKTABLE_CAT",
                                   "FKTABLE_SCHEM", "FKTABLE_NAME", "FKCOLUMN_NAME", "KEY_SEQ", "UPDATE_RULE",
                                   "DELETE_RULE", "FK_NAME", "PK_NAME", "DEFERRABILITY"},
                                  {"PKTABLE_QUALIFIER", "PKTABLE_OWNER", "PKTABLE_NAME", "PKCOLUMN_NAME",
                                   "FKTABLE_QUALIFIER", "FKTABLE_OWNER", "FKTABLE_NAME", "FKCOLUMN_NAME", "KEY_SEQ",
                                   "UPDATE_RULE", "DELETE_RULE", "FK_NAME", "PK_NAME", "DEFERRABILITY"}};
    const Expected columnPrivileges = {
        {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "GRANTOR", "GRANTEE", "PRIVILEGE", "IS_GRANTABLE"},
        {"TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "COLUMN_NAME", "GRANTOR", "GRANTEE", "PRIVILEGE",
         "IS_GRANTABLE"}};
    const Expected tablePrivileges = {
        {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "GRANTOR", "GRANTEE", "PRIVILEGE", "IS_GRANTABLE"},
        {"TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "GRANTOR", "GRANTEE", "PRIVILEGE", "IS_GRANTABLE"}};
    // There is no table name in this result, so only the three size columns are renamed.
    const Expected specialColumns = {
        {"SCOPE", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "COLUMN_SIZE", "BUFFER_LENGTH", "DECIMAL_DIGITS",
         "PSEUDO_COLUMN"},
        {"SCOPE", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "PRECISION", "LENGTH", "SCALE", "PSEUDO_COLUMN"}};
    // Both versions have 19 columns, so here too only names differ.
    const Expected procedureColumns = {
        {"PROCEDURE_CAT", "PROCEDURE_SCHEM", "PROCEDURE_NAME", "COLUMN_NAME", "COLUMN_TYPE", "DATA_TYPE", "TYPE_NAME",
         "COLUMN_SIZE", "BUFFER_LENGTH", "DECIMAL_DIGITS", "NUM_PREC_RADIX", "NULLABLE", "REMARKS", "COLUMN_DEF",
         "SQL_DATA_TYPE", "SQL_DATETIME_SUB", "CHAR_OCTET_LENGTH", "ORDINAL_POSITION", "IS_NULLABLE"},
        {"PROCEDURE_QUALIFIER", "PROCEDURE_OWNER", "PROCEDURE_NAME", "COLUMN_NAME", "COLUMN_TYPE", "DATA_TYPE",
         "TYPE_NAME", "PRECISION", "LENGTH", "SCALE", "RADIX", "NULLABLE", "REMARKS", "COLUMN_DEF", "SQL_DATA_TYPE",
         "SQL_DATETIME_SUB", "CHAR_OCTET_LENGTH", "ORDINAL_POSITION", "IS_NULLABLE"}};
    const Expected procedures = {{"PROCEDURE_CAT", "PROCEDURE_SCHEM", "PROCEDURE_NAME", "NUM_INPUT_PARAMS",
                                  "NUM_OUTPUT_PARAMS", "NUM_RESULT_SETS", "REMARKS", "PROCEDURE_TYPE"},
                                 {"PROCEDURE_QUALIFIER", "PROCEDURE_OWNER", "PROCEDURE_NAME", "NUM_INPUT_PARAMS",
                                  "NUM_OUTPUT_PARAMS", "NUM_RESULT_SETS", "REMARKS", "PROCEDURE_TYPE"}};
    // This is the one result whose width depends on the version: 18 columns in version 3 and 12 in
    // version 2, which ends at REMARKS.
    const Expected columns = {
        {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "COLUMN_SIZE",
         "BUFFER_LENGTH", "DECIMAL_DIGITS", "NUM_PREC_RADIX", "NULLABLE", "REMARKS", "COLUMN_DEF", "SQL_DATA_TYPE",
         "SQL_DATETIME_SUB", "CHAR_OCTET_LENGTH", "ORDINAL_POSITION", "IS_NULLABLE"},
        {"TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "PRECISION", "LENGTH",
         "SCALE", "RADIX", "NULLABLE", "REMARKS"}};

    // The version belongs to the environment handle, so each round needs a complete new
    // connection.
    for (SQLINTEGER version : {SQL_OV_ODBC3, SQL_OV_ODBC2}) {
        SCOPED_TRACE(version);
        Connect("", version);
        SQLCHAR t[] = "orders";
        const bool v2 = version == SQL_OV_ODBC2;
        // Names are compared before the fetch, and SQL_NO_DATA then proves the result empty. The
        // cursor is left open on purpose for the next call. A failed ASSERT leaves only this
        // lambda, so the remaining functions are still checked.
        auto check = [&](SQLRETURN rc, const Expected& e, const char* what) {
            SCOPED_TRACE(what);
            ASSERT_EQ(SQL_SUCCESS, rc) << FirstState(SQL_HANDLE_STMT, stmt_);
            EXPECT_EQ(v2 ? e.v2 : e.v3, ColumnNames());
            EXPECT_EQ(SQL_NO_DATA, SQLFetch(stmt_));
        };
        // The fixed results replace an open result without closing it first.
        check(SQLStatistics(stmt_, nullptr, 0, nullptr, 0, t, SQL_NTS, SQL_INDEX_ALL, SQL_QUICK), statistics,
              "statistics");
        check(SQLPrimaryKeys(stmt_, nullptr, 0, nullptr, 0, t, SQL_NTS), primaryKeys, "primary keys");
        // The table is given as the primary-key side, and the foreign-key side stays null.
        check(SQLForeignKeys(stmt_, nullptr, 0, nullptr, 0, t, SQL_NTS, nullptr, 0, nullptr, 0, nullptr, 0),
              foreignKeys, "foreign keys");
        check(SQLColumnPrivileges(stmt_, nullptr, 0, nullptr, 0, t, SQL_NTS, nullptr, 0), columnPrivileges,
              "column privileges");
        check(SQLTablePrivileges(stmt_, nullptr, 0, nullptr, 0, t, SQL_NTS), tablePrivileges, "table privileges");
        check(SQLSpecialColumns(stmt_, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, t, SQL_NTS, SQL_SCOPE_SESSION,
                                SQL_NULLABLE),
              specialColumns, "special columns");
        check(SQLProcedureColumns(stmt_, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), procedureColumns,
              "procedure columns");
        check(SQLProcedures(stmt_, nullptr, 0, nullptr, 0, nullptr, 0), procedures, "procedures");
        // Unlike the direct calls above, the helper closes the open result first. No table matches
        // "none", so the usual column listing comes back empty but with its full set of names.
        check(Columns("mortar_cat", "fn", "none", nullptr), columns, "columns");
        // The table types do return rows, so this result cannot go through check; its first column
        // name is enough to show the version.
        ASSERT_EQ(SQL_SUCCESS, Tables("", "", "", "%"));
        EXPECT_EQ(v2 ? "TABLE_QUALIFIER" : "TABLE_CAT", ColumnNames().at(0));
        Disconnect();
    }
}

TEST_F(CatalogE2e, CatalogResultsDescribeThemselves) {
    Connect();
    // An earlier result with more columns leaves nothing behind.
    ASSERT_EQ(SQL_SUCCESS, SQLExecDirect(stmt_, (SQLCHAR*)"SELECT ROWS 1 COLS 30", SQL_NTS));
    // The helper closes the 30-column result before it asks for the columns.
    ASSERT_EQ(SQL_SUCCESS, Columns("mortar_cat", "fn", "f1", "%"));
    SQLSMALLINT count = 0;
    SQLNumResultCols(stmt_, &count);
    EXPECT_EQ(18, count);

    // One attribute of one column with its expected value. Display sizes count a sign and the
    // digits: 6 for a SMALLINT of up to five digits, 11 for an INTEGER of up to ten. VARCHAR
    // counts as unsigned because it is not numeric.
    struct Field {
        SQLUSMALLINT column;
        SQLUSMALLINT field;
        // Compared only when text is null; the text rows carry 0 here without meaning.
        SQLLEN number;
        const char* text;  // nullptr: a numeric field
    } fields[] = {
        {1, SQL_DESC_NAME, 0, "TABLE_CAT"},
        {1, SQL_DESC_LABEL, 0, "TABLE_CAT"},
        {1, SQL_DESC_CONCISE_TYPE, SQL_VARCHAR, nullptr},
        {1, SQL_DESC_LENGTH, 1024, nullptr},
        {1, SQL_DESC_NULLABLE, SQL_NULLABLE, nullptr},
        {1, SQL_DESC_TYPE_NAME, 0, "VARCHAR"},
        {1, SQL_DESC_NUM_PREC_RADIX, 0, nullptr},
        {1, SQL_DESC_UNSIGNED, SQL_TRUE, nullptr},
        {1, SQL_DESC_LITERAL_PREFIX, 0, "'"},
        {1, SQL_DESC_LITERAL_SUFFIX, 0, "'"},
        {1, SQL_DESC_CATALOG_NAME, 0, ""},
        {1, SQL_DESC_SCHEMA_NAME, 0, ""},
        {1, SQL_DESC_TABLE_NAME, 0, ""},
        {1, SQL_DESC_SEARCHABLE, SQL_PRED_NONE, nullptr},
        {1, SQL_DESC_UPDATABLE, SQL_ATTR_READONLY, nullptr},
        {3, SQL_DESC_NULLABLE, SQL_NO_NULLS, nullptr},
        {2, SQL_DESC_LENGTH, 256, nullptr},
        {5, SQL_DESC_NAME, 0, "DATA_TYPE"},
        {5, SQL_DESC_TYPE_NAME, 0, "SMALLINT"},
        {5, SQL_DESC_NUM_PREC_RADIX, 10, nullptr},
        {5, SQL_DESC_UNSIGNED, SQL_FALSE, nullptr},
        {5, SQL_DESC_DISPLAY_SIZE, 6, nullptr},
        {5, SQL_DESC_OCTET_LENGTH, 2, nullptr},
        {5, SQL_DESC_LITERAL_PREFIX, 0, ""},
        {17, SQL_DESC_CONCISE_TYPE, SQL_INTEGER, nullptr},
        {17, SQL_DESC_DISPLAY_SIZE, 11, nullptr},
        {17, SQL_DESC_OCTET_LENGTH, 4, nullptr},
        {13, SQL_DESC_LENGTH, 4000, nullptr},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(std::to_string(f.column) + "/" + std::to_string(f.field));
        SQLCHAR text[64] = {0};
        SQLSMALLINT length = 0;
        // No expected number is -1, so an attribute the driver leaves unwritten fails even where 0
        // is expected.
        SQLLEN number = -1;
        // Both outputs are passed every time; the field decides whether the driver fills the text
        // or the number.
        ASSERT_EQ(SQL_SUCCESS, SQLColAttribute(stmt_, f.column, f.field, text, sizeof(text), &length, &number));
        if (f.text != nullptr) {
            EXPECT_EQ(f.text, std::string(reinterpret_cast<char*>(text), static_cast<size_t>(length)));
        } else {
            EXPECT_EQ(f.number, number);
        }
    }
    SQLCHAR name[32];
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT type = 0;
    // Both expected values are 0 (SQL_NO_NULLS is 0 as well), so starting at -1 shows that the
    // driver really wrote them.
    SQLSMALLINT digits = -1;
    SQLSMALLINT nullable = -1;
    SQLULEN size = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLDescribeCol(stmt_, 4, name, sizeof(name), &nameLength, &type, &size, &digits, &nullable));
    EXPECT_EQ("COLUMN_NAME", std::string(reinterpret_cast<char*>(name), static_cast<size_t>(nameLength)));
    EXPECT_EQ(SQL_VARCHAR, type);
    EXPECT_EQ(1024u, size);
    EXPECT_EQ(0, digits);
    EXPECT_EQ(SQL_NO_NULLS, nullable);

    // A catalog result is an open result set.
    EXPECT_EQ(SQL_ERROR, SQLTables(stmt_, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
    // SQLTables is called directly because the Tables helper would close the cursor and hide this
    // state. 24000 is the invalid cursor state; the fixed empty results, in contrast, replace an
    // open one.
    EXPECT_EQ("24000", FirstState(SQL_HANDLE_STMT, stmt_));
}

// Drives the driver from a separate program through the shell, so it also covers loading it into a
// process that was not built with the tests.
TEST_F(CatalogE2e, IodbctestBrowsesTheTables) {
    const char* tool = "/usr/bin/iodbctest";
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "iodbctest is not installed";
    // A sanitized driver needs its runtime loaded ahead of the tool.
    std::string preload;
    // Paths are joined with colons and none in front, so two runtimes give "first:second". Without
    // a sanitizer the value stays empty and preloads nothing.
    for (const std::string& path : LoadedSanitizerRuntimes()) preload += (preload.empty() ? "" : ":") + path;
    // The doubled backslashes leave \n for printf, which sends the tool two lines, tables and
    // quit. Single quotes keep the semicolons of the connection string from ending the shell
    // command, so the string may not contain a single quote itself. The two variables apply to the
    // tool and not to printf, and leak detection is off so that leaks at exit cannot change its
    // status.
    const std::string command = "printf 'tables\\nquit\\n' | ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD='" + preload +
                                "' " + tool + " '" + ConnectionString() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    // The output is read to its end first, so the tool cannot block on a full pipe. The status of
    // a pipeline is that of its last command, here the tool.
    EXPECT_EQ(0, pclose(pipe)) << output;
    // The 13 rows are the tables of all catalogs, six in the Sprocket catalog, five in hive_cat
    // and two in mortar_cat; a table added to the model changes this number.
    EXPECT_NE(std::string::npos, output.find("result set 1 returned 13 rows.")) << output;
    EXPECT_NE(std::string::npos, output.find("Order_items")) << output;
}

}  // namespace
}  // namespace quarry_e2e
