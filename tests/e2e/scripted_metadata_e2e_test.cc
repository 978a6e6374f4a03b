// Connect, SQLGetInfo, SQLGetTypeInfo and SQLGetFunctions through iODBC over
// the scripted query service.
#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "direct_driver_support.h"
#include "driver_constants.h"
#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

using Metadata = ScriptedE2e;

// Connects with the fixture's settings, checks that they come back in the output string, then
// connects with that string alone and checks that its own output is the same. Both rounds of the
// loop reconnect through the ANSI call; only the first connect varies.
TEST_F(Metadata, DriverConnectOutputStringParsesBackToTheSameSettings) {
    const auto input = ParseConnectionString(ConnectionString());
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "ANSI");
        std::string out;
        ASSERT_EQ(Connect(SQL_OV_ODBC3, wide, &out), SQL_SUCCESS) << FirstState(SQL_HANDLE_DBC, dbc_);
        const auto settings = ParseConnectionString(out);
        // Looks only for the keys that were sent, so extra keys in the output are accepted.
        // "<missing>" tells an absent key from one with an empty value.
        for (const auto& [key, value] : input) {
            if (key == "DRIVER") continue;
            EXPECT_EQ(settings.count(key) ? settings.at(key) : "<missing>", value) << key;
        }
        // The output string alone (it names the driver) connects again to
        // the same settings.
        Disconnect();
        // The handles go into the fixture's members rather than locals, so Disconnect frees them
        // in the next round or in TearDown.
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
        ASSERT_EQ(settings.count("DRIVER"), 1u);
        const std::string again = out;
        SQLCHAR buffer[2048] = {0};
        SQLSMALLINT length = 0;
        ASSERT_EQ(SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(again.c_str())), SQL_NTS,
                                   buffer, sizeof(buffer), &length, SQL_DRIVER_NOPROMPT),
                  SQL_SUCCESS);
        // Here the whole maps are compared, DRIVER and any added keys included, so the output
        // string must be stable when it is fed back.
        EXPECT_EQ(ParseConnectionString(reinterpret_cast<char*>(buffer)), settings);
    }
}

TEST_F(Metadata, DataSourceConnectAnsiAndWide) {
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "ANSI");
        // The handles are allocated directly below rather than by Connect, so the previous round's
        // must be released first or they would be overwritten and leak.
        Disconnect();
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
        SQLRETURN rc;
        if (wide) {
            // The wide call takes non-const pointers, so the texts are held in local wstrings
            // whose data() is writable and stays valid through the call.
            std::wstring dsn = Wide(kScriptedDsn), uid = L"QKEYTESTID01", pwd = L"example";
            rc = SQLConnectW(dbc_, reinterpret_cast<SQLWCHAR*>(dsn.data()), SQL_NTS,
                             reinterpret_cast<SQLWCHAR*>(uid.data()), SQL_NTS, reinterpret_cast<SQLWCHAR*>(pwd.data()),
                             SQL_NTS);
        } else {
            rc = SQLConnect(dbc_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kScriptedDsn)), SQL_NTS,
                            reinterpret_cast<SQLCHAR*>(const_cast<char*>("QKEYTESTID01")), SQL_NTS,
                            reinterpret_cast<SQLCHAR*>(const_cast<char*>("example")), SQL_NTS);
        }
        ASSERT_EQ(rc, SQL_SUCCESS) << FirstState(SQL_HANDLE_DBC, dbc_);
        SQLCHAR name[64] = {0};
        ASSERT_EQ(SQLGetInfo(dbc_, SQL_DATA_SOURCE_NAME, name, sizeof(name), nullptr), SQL_SUCCESS);
        EXPECT_STREQ(reinterpret_cast<char*>(name), kScriptedDsn);
        // Neither call passes a catalog, so the expected name can only come from the data source's
        // entry in odbc.ini. The buffer size is given in bytes, as SQLGetInfoW expects, not in
        // characters.
        SQLWCHAR catalog[64] = {0};
        ASSERT_EQ(SQLGetInfoW(dbc_, SQL_DATABASE_NAME, catalog, sizeof(catalog), nullptr), SQL_SUCCESS);
        EXPECT_EQ(std::wstring(catalog), L"ScriptedCatalog");
    }
}

TEST_F(Metadata, FailedWorkGroupCheckRefusesTheConnect) {
    // Replaces the script SetUp installed, and must come before Connect because the check is part
    // of connecting. Connect leaves dbc_ allocated on failure, which is what lets FirstState read
    // the SQLSTATE.
    InstallScript(/*failCheck=*/true);
    EXPECT_EQ(Connect(), SQL_ERROR);
    EXPECT_EQ(FirstState(SQL_HANDLE_DBC, dbc_), "28000");
}

// ---------------------------------------------------------------------------
// SQLGetInfo: every information type of the driver's list, ANSI and wide.

enum class Width { U16, I16, U32, I32, Text };

// One expected answer. Numbers of all four widths share one unsigned field, and the width decides
// how many bytes the test reads back; text cases leave the number at 0.
struct InfoCase {
    SQLUSMALLINT type;
    const char* name;
    Width width;
    uint32_t number;
    std::string text;      // for Text; "@Catalog" / "@DSN": that setting
    bool answered = true;  // false: answered by the driver manager, not the driver
};

// The common form of the four text answers defined as macros below, so that TEXT_CASE can store a
// constant, a setting, the DBMS version or an unanswered entry in the same way.
struct TextExpect {
    std::string text;
    bool answered;
};

// Builds the table by expanding the driver's own lists, once for each width. Each list applies the
// macro it is given to its (code, answer) pairs, so an entry added to a list is tested without a
// change here.
std::vector<InfoCase> InfoCases() {
    std::vector<InfoCase> cases;
#define TEXT(constant) TextExpect{std::string(constant), true}
// The '@' marks a value that is known only once connected. The test replaces "@Catalog" by the
// CATALOG value of the output connection string.
#define SETTING(key)                 \
    TextExpect {                     \
        std::string("@") + key, true \
    }
#define DBMS_VERSION             \
    TextExpect {                 \
        kScriptDbmsVersion, true \
    }
#define UNANSWERED \
    TextExpect {   \
        "", false  \
    }
// Expands to a lambda that is called on the spot. The argument is pasted after Width::, so it must
// be the name of an enumerator, such as U16.
#define QUARRY_NUMBER_(w)                                         \
    [&](SQLUSMALLINT code, const char* name, uint32_t value) {    \
        cases.push_back({code, name, Width::w, value, "", true}); \
    }
// #code turns the constant's name, not its value, into the text that a failure shows. The closing
// semicolon is part of the macro because the lists put the expansions one after another.
#define U16_CASE(code, answer) QUARRY_NUMBER_(U16)(code, #code, static_cast<uint32_t>(answer));
#define I16_CASE(code, answer) QUARRY_NUMBER_(I16)(code, #code, static_cast<uint32_t>(answer));
#define U32_CASE(code, answer) QUARRY_NUMBER_(U32)(code, #code, static_cast<uint32_t>(answer));
// The cast keeps the bits of a negative answer: -1 becomes 0xFFFFFFFF, the same value the test
// gets by copying the four bytes of the answer.
#define I32_CASE(code, answer) QUARRY_NUMBER_(I32)(code, #code, static_cast<uint32_t>(answer));
// The braces give each expansion its own scope, so the local can be declared again for the next
// entry.
#define TEXT_CASE(code, answer)                                             \
    {                                                                       \
        const TextExpect e = answer;                                        \
        cases.push_back({code, #code, Width::Text, 0, e.text, e.answered}); \
    }
    // The answer macros must be defined by this point, since they are expanded here and not where
    // the lists are defined. They are undefined right afterwards, which keeps short names such as
    // TEXT out of the rest of the file.
    QUARRY_INFO_USMALLINT_LIST(U16_CASE)
    QUARRY_INFO_SMALLINT_LIST(I16_CASE)
    QUARRY_INFO_UINTEGER_LIST(U32_CASE)
    QUARRY_INFO_INTEGER_LIST(I32_CASE)
    QUARRY_INFO_STRING_LIST(TEXT_CASE)
#undef TEXT
#undef SETTING
#undef DBMS_VERSION
#undef UNANSWERED
#undef QUARRY_NUMBER_
#undef U16_CASE
#undef I16_CASE
#undef U32_CASE
#undef I32_CASE
#undef TEXT_CASE
    return cases;
}

// Asks for each answered type through both the ANSI and the wide call. The buffers and lengths
// start with values that a right answer would not leave in place, so an output the call did not
// write shows up as a mismatch.
TEST_F(Metadata, GetInfoAnswersEveryListedTypeWithItsValueAndWidth) {
    std::string out;
    ASSERT_EQ(Connect(SQL_OV_ODBC3, false, &out), SQL_SUCCESS);
    const auto settings = ParseConnectionString(out);
    const std::vector<InfoCase> cases = InfoCases();
    // Guards against a table that came out empty or short, with which the loop below would pass
    // while checking little.
    ASSERT_GT(cases.size(), 150u);
    for (const InfoCase& c : cases) {
        // These entries are the driver manager's to answer, so the list holds no value to compare.
        if (!c.answered) continue;
        SCOPED_TRACE(c.name);
        if (c.width == Width::Text) {
            std::string expected = c.text;
            // "@Catalog" becomes the key CATALOG, because ParseConnectionString upper-cases its
            // keys. A setting that the output string does not name is expected as an empty text.
            if (!expected.empty() && expected[0] == '@') {
                std::string key = expected.substr(1);
                for (char& ch : key) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
                expected = settings.count(key) ? settings.at(key) : "";
            }
            SQLCHAR ansi[512];
            // With a non-zero fill, the comparison matches only if the call wrote the terminator
            // itself.
            std::memset(ansi, 0x5A, sizeof(ansi));
            SQLSMALLINT length = -1;
            ASSERT_EQ(SQLGetInfo(dbc_, c.type, ansi, sizeof(ansi), &length), SQL_SUCCESS);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(ansi)), expected);
            EXPECT_EQ(length, static_cast<SQLSMALLINT>(expected.size()));
            SQLWCHAR wide[512];
            length = -1;
            ASSERT_EQ(SQLGetInfoW(dbc_, c.type, wide, sizeof(wide), &length), SQL_SUCCESS);
            EXPECT_EQ(std::wstring(wide), Wide(expected));
            // The wide call reports its length in bytes and without the terminator: with a 4-byte
            // SQLWCHAR, a text of 10 characters gives 40. Counting from the narrow text is right
            // only while the expected texts are ASCII.
            EXPECT_EQ(length, static_cast<SQLSMALLINT>(expected.size() * sizeof(SQLWCHAR)));
            continue;
        }
        const size_t width = (c.width == Width::U16 || c.width == Width::I16) ? 2 : 4;
        for (bool wideCall : {false, true}) {
            SCOPED_TRACE(wideCall ? "wide" : "ANSI");
            // Eight bytes leave room behind the widest answer of four, so an overlong write lands
            // in the 0xEE fill. The last check looks at the first byte after the answer: buffer[2]
            // for a 16-bit type, buffer[4] for a 32-bit one.
            unsigned char buffer[8];
            std::memset(buffer, 0xEE, sizeof(buffer));
            SQLSMALLINT length = -1;
            const SQLRETURN rc = wideCall ? SQLGetInfoW(dbc_, c.type, buffer, sizeof(buffer), &length)
                                          : SQLGetInfo(dbc_, c.type, buffer, sizeof(buffer), &length);
            ASSERT_EQ(rc, SQL_SUCCESS);
            uint32_t value = 0;
            // Only two bytes belong to the answer; copying four would mix the fill into the value.
            // The 16-bit value is widened with zeros, so the number expected for such a type must
            // lie between 0 and 65535.
            if (width == 2) {
                uint16_t v16;
                std::memcpy(&v16, buffer, 2);
                value = v16;
            } else {
                std::memcpy(&value, buffer, 4);
            }
            EXPECT_EQ(value, c.number);
            EXPECT_EQ(length, static_cast<SQLSMALLINT>(width));
            EXPECT_EQ(buffer[width], 0xEE) << "written past the answer's width";
        }
    }
}

// Unlike the list test, whose expected values come from the driver's own lists, this one spells
// its answers out, so a changed list entry is noticed here.
TEST_F(Metadata, GetInfoNamedAnswersAndUnknownTypeRefusal) {
    ASSERT_EQ(Connect(), SQL_SUCCESS);
    const struct {
        SQLUSMALLINT type;
        const char* text;
    } texts[] = {
        {SQL_DRIVER_NAME, "Corvane Quarry ODBC Driver"},
        {SQL_DRIVER_VER, "2.0.6.0"},
        {SQL_DRIVER_ODBC_VER, "03.80"},
        {SQL_IDENTIFIER_QUOTE_CHAR, "\""},
        {SQL_DBMS_VER, "03.00.0000"},
        {SQL_DBMS_NAME, "Corvane Quarry"},
    };
    for (const auto& t : texts) {
        SQLCHAR ansi[128] = {0};
        SQLWCHAR wide[128] = {0};
        SQLSMALLINT length = 0;
        ASSERT_EQ(SQLGetInfo(dbc_, t.type, ansi, sizeof(ansi), &length), SQL_SUCCESS) << t.type;
        EXPECT_STREQ(reinterpret_cast<char*>(ansi), t.text);
        ASSERT_EQ(SQLGetInfoW(dbc_, t.type, wide, sizeof(wide), &length), SQL_SUCCESS) << t.type;
        EXPECT_EQ(std::wstring(wide), Wide(t.text));
    }
    const struct {
        SQLUSMALLINT type;
        SQLUINTEGER mask;
    } masks[] = {
        {SQL_NUMERIC_FUNCTIONS, 0xFFFFFF},        {SQL_STRING_FUNCTIONS, 0x955FFF}, {SQL_TIMEDATE_FUNCTIONS, 0x1FFFFF},
        {SQL_CONVERT_FUNCTIONS, SQL_FN_CVT_CAST}, {SQL_AGGREGATE_FUNCTIONS, 127},   {SQL_SYSTEM_FUNCTIONS, 0},
    };
    for (const auto& m : masks) {
        // The fill differs from each expected mask. That matters most for SQL_SYSTEM_FUNCTIONS,
        // where an untouched zero would look like the right answer.
        SQLUINTEGER value = 0xDEADBEEF;
        ASSERT_EQ(SQLGetInfoW(dbc_, m.type, &value, sizeof(value), nullptr), SQL_SUCCESS) << m.type;
        EXPECT_EQ(value, m.mask) << m.type;
    }
    // An unknown type: refused without a record, the buffer untouched.
    for (SQLUSMALLINT type : {SQLUSMALLINT{9999}, SQLUSMALLINT{SQL_DRIVER_HDESC}}) {
        for (bool wideCall : {false, true}) {
            SCOPED_TRACE(type);
            SQLCHAR buffer[64];
            std::memset(buffer, 0x5A, sizeof(buffer));
            // A value no successful call would report, so finding it again proves that the length
            // was left alone along with the buffer.
            SQLSMALLINT length = -7;
            EXPECT_EQ(wideCall ? SQLGetInfoW(dbc_, type, buffer, sizeof(buffer), &length)
                               : SQLGetInfo(dbc_, type, buffer, sizeof(buffer), &length),
                      SQL_ERROR);
            EXPECT_EQ(buffer[0], 0x5A);
            EXPECT_EQ(length, -7);
            EXPECT_TRUE(Diagnostics(SQL_HANDLE_DBC, dbc_).empty());
        }
    }
}

// ---------------------------------------------------------------------------
// SQLGetTypeInfo

struct TypeInfoResult {
    // Stays 0 if the column count cannot be read, which then fails the callers' comparison with 19
    // or 15.
    SQLSMALLINT columns = 0;
    std::vector<SQLSMALLINT> dataTypes;
    std::vector<std::string> typeNames;
};

// Runs the call, collects type name and data type of each row, and closes the cursor at the end.
// That close is what lets the callers use one statement for several calls in a row.
TypeInfoResult ReadTypeInfo(SQLHSTMT statement, SQLSMALLINT type, bool wide) {
    TypeInfoResult result;
    const SQLRETURN rc = wide ? SQLGetTypeInfoW(statement, type) : SQLGetTypeInfo(statement, type);
    EXPECT_EQ(rc, SQL_SUCCESS) << FirstState(SQL_HANDLE_STMT, statement);
    SQLNumResultCols(statement, &result.columns);
    for (;;) {
        const SQLRETURN fetched = SQLFetch(statement);
        if (fetched == SQL_NO_DATA) break;
        EXPECT_EQ(fetched, SQL_SUCCESS);
        // Without this exit, a fetch that keeps failing would loop forever, since EXPECT_EQ only
        // records the failure. SQL_SUCCESS_WITH_INFO is recorded as a failure too, but its row is
        // still read.
        if (!SQL_SUCCEEDED(fetched)) break;
        SQLCHAR name[128] = {0};
        SQLSMALLINT dataType = 0;
        SQLLEN indicator = 0;
        // Columns 1 and 2 are TYPE_NAME and DATA_TYPE. They are read in ascending order, which
        // ODBC lets a driver insist on.
        SQLGetData(statement, 1, SQL_C_CHAR, name, sizeof(name), &indicator);
        SQLGetData(statement, 2, SQL_C_SSHORT, &dataType, 0, &indicator);
        result.typeNames.push_back(reinterpret_cast<char*>(name));
        result.dataTypes.push_back(dataType);
    }
    SQLFreeStmt(statement, SQL_CLOSE);
    return result;
}

TEST_F(Metadata, TypeInfoColumnsFollowTheApplicationsOdbcVersion) {
    const struct {
        SQLINTEGER version;
        SQLSMALLINT columns;
        const char* thirdColumn;
    } versions[] = {{SQL_OV_ODBC3, 19, "COLUMN_SIZE"}, {SQL_OV_ODBC2, 15, "PRECISION"}};
    for (const auto& v : versions) {
        SCOPED_TRACE(v.version);
        // The version is an attribute of the environment, so each round needs a new one; Connect
        // frees the old handles before it allocates.
        ASSERT_EQ(Connect(v.version), SQL_SUCCESS);
        SQLHSTMT statement = NewStatement();
        for (bool wide : {false, true}) {
            const TypeInfoResult all = ReadTypeInfo(statement, SQL_ALL_TYPES, wide);
            EXPECT_EQ(all.columns, v.columns);
            EXPECT_GE(all.dataTypes.size(), 17u);
            // Compares neighbours, starting from the second row. Equal values are allowed because
            // one type may have several rows, as SQL_VARCHAR does with five.
            for (size_t i = 1; i < all.dataTypes.size(); ++i) {
                EXPECT_LE(all.dataTypes[i - 1], all.dataTypes[i]) << "rows ordered by DATA_TYPE";
            }
        }
        // ReadTypeInfo has closed its cursor, so the call is made once more to have a result whose
        // third column can be described.
        ASSERT_EQ(SQLGetTypeInfo(statement, SQL_ALL_TYPES), SQL_SUCCESS);
        SQLCHAR name[64] = {0};
        ASSERT_EQ(SQLDescribeCol(statement, 3, name, sizeof(name), nullptr, nullptr, nullptr, nullptr, nullptr),
                  SQL_SUCCESS);
        EXPECT_STREQ(reinterpret_cast<char*>(name), v.thirdColumn);
        SQLFreeStmt(statement, SQL_CLOSE);
        SQLFreeHandle(SQL_HANDLE_STMT, statement);
    }
}

TEST_F(Metadata, TypeInfoOfOneTypeAndOfAnUnsupportedType) {
    ASSERT_EQ(Connect(), SQL_SUCCESS);
    SQLHSTMT statement = NewStatement();
    const TypeInfoResult integer = ReadTypeInfo(statement, SQL_INTEGER, true);
    ASSERT_EQ(integer.dataTypes.size(), 1u);
    EXPECT_EQ(integer.dataTypes[0], SQL_INTEGER);
    const TypeInfoResult varchar = ReadTypeInfo(statement, SQL_VARCHAR, false);
    // Compares the whole vector, so there must be five rows and each must carry SQL_VARCHAR.
    EXPECT_EQ(varchar.dataTypes, std::vector<SQLSMALLINT>(5, SQL_VARCHAR));
    // A type without rows is not an error: ReadTypeInfo still expects SQL_SUCCESS, and the empty
    // result has its full 19 columns.
    const TypeInfoResult guid = ReadTypeInfo(statement, SQL_GUID, false);
    EXPECT_EQ(guid.columns, 19);
    EXPECT_TRUE(guid.dataTypes.empty());
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
}

// The twin exports the driver's names plus its hooks; the production library
// never carries them.
TEST(ScriptedTwin, ExportsTheDriverNamesAndOnlyTheTwinHasTheHook) {
    // The path is joined to the command as a string literal and read by the shell, so it must
    // contain no spaces or shell characters.
    FILE* pipe = popen("nm -D --defined-only " QUARRY_E2E_DRIVER_PATH " 2>/dev/null", "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> others;
    size_t sqlNames = 0;
    char line[512];
    while (fgets(line, sizeof(line), pipe)) {
        std::string name(line);
        // Takes the last field of a line: "00001a20 T SQLFetch" gives "SQLFetch". In a line
        // without a space, npos + 1 wraps to 0 and the whole line is kept.
        name = name.substr(name.find_last_of(' ') + 1);
        name.erase(name.find_last_not_of("\n\r") + 1);
        if (name.rfind("SQL", 0) == 0) {
            ++sqlNames;
        } else {
            others.push_back(name);
        }
    }
    // The status is that of nm, so a missing tool or library is reported here and not as a wrong
    // count below.
    ASSERT_EQ(pclose(pipe), 0);
    // An exact count: adding or removing an exported SQL function in the twin means changing this
    // number.
    EXPECT_EQ(sqlNames, 95u);
    // Sorted so that the comparison does not depend on the order in which nm prints the symbols.
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<std::string>{"quarry_e2e_install_script", "quarry_e2e_set_azure_ad_base_url"}));
    DirectDriver production(QUARRY_DRIVER_PATH);
    ASSERT_TRUE(production.Loaded()) << production.Error();
    EXPECT_EQ(production.Symbol("quarry_e2e_install_script"), nullptr);
    EXPECT_EQ(production.Symbol("quarry_e2e_set_azure_ad_base_url"), nullptr);
}

// ---------------------------------------------------------------------------
// SQLGetFunctions: the answers match the entry points the library exports
// and implements.

TEST_F(Metadata, GetFunctionsMatchesTheExports) {
    // Connecting first gives SQLGetFunctions a connection handle to ask about.
    ASSERT_EQ(Connect(), SQL_SUCCESS);
    // RTLD_NOLOAD yields a handle only if the library is already in the process. The symbols are
    // thus looked up in the copy that SetUp loaded, and no other copy is brought in.
    DirectDriver twin(QUARRY_E2E_DRIVER_PATH, RTLD_NOLOAD);
    ASSERT_TRUE(twin.Loaded()) << twin.Error();
    const struct {
        SQLUSMALLINT id;
        const char* name;
        bool implemented;
    } functions[] = {
        {SQL_API_SQLALLOCHANDLE, "SQLAllocHandle", true},
        {SQL_API_SQLBINDCOL, "SQLBindCol", true},
        {SQL_API_SQLBINDPARAMETER, "SQLBindParameter", true},
        {SQL_API_SQLCANCEL, "SQLCancel", true},
        {SQL_API_SQLCLOSECURSOR, "SQLCloseCursor", true},
        {SQL_API_SQLCOLATTRIBUTE, "SQLColAttribute", true},
        {SQL_API_SQLCOLUMNS, "SQLColumns", true},
        {SQL_API_SQLCONNECT, "SQLConnect", true},
        {SQL_API_SQLCOPYDESC, "SQLCopyDesc", true},
        {SQL_API_SQLDESCRIBECOL, "SQLDescribeCol", true},
        {SQL_API_SQLDISCONNECT, "SQLDisconnect", true},
        {SQL_API_SQLDRIVERCONNECT, "SQLDriverConnect", true},
        {SQL_API_SQLENDTRAN, "SQLEndTran", true},
        {SQL_API_SQLEXECDIRECT, "SQLExecDirect", true},
        {SQL_API_SQLEXECUTE, "SQLExecute", true},
        {SQL_API_SQLEXTENDEDFETCH, "SQLExtendedFetch", true},
        {SQL_API_SQLFETCH, "SQLFetch", true},
        {SQL_API_SQLFETCHSCROLL, "SQLFetchScroll", true},
        {SQL_API_SQLFOREIGNKEYS, "SQLForeignKeys", true},
        {SQL_API_SQLFREEHANDLE, "SQLFreeHandle", true},
        {SQL_API_SQLFREESTMT, "SQLFreeStmt", true},
        {SQL_API_SQLGETCONNECTATTR, "SQLGetConnectAttr", true},
        {SQL_API_SQLGETCURSORNAME, "SQLGetCursorName", true},
        {SQL_API_SQLGETDATA, "SQLGetData", true},
        {SQL_API_SQLGETDESCFIELD, "SQLGetDescField", true},
        {SQL_API_SQLGETDESCREC, "SQLGetDescRec", true},
        {SQL_API_SQLGETDIAGFIELD, "SQLGetDiagField", true},
        {SQL_API_SQLGETDIAGREC, "SQLGetDiagRec", true},
        {SQL_API_SQLGETENVATTR, "SQLGetEnvAttr", true},
        {SQL_API_SQLGETFUNCTIONS, "SQLGetFunctions", true},
        {SQL_API_SQLGETINFO, "SQLGetInfo", true},
        {SQL_API_SQLGETSTMTATTR, "SQLGetStmtAttr", true},
        {SQL_API_SQLGETTYPEINFO, "SQLGetTypeInfo", true},
        {SQL_API_SQLMORERESULTS, "SQLMoreResults", true},
        {SQL_API_SQLNATIVESQL, "SQLNativeSql", true},
        {SQL_API_SQLNUMPARAMS, "SQLNumParams", true},
        {SQL_API_SQLNUMRESULTCOLS, "SQLNumResultCols", true},
        {SQL_API_SQLPARAMDATA, "SQLParamData", true},
        {SQL_API_SQLPREPARE, "SQLPrepare", true},
        {SQL_API_SQLPRIMARYKEYS, "SQLPrimaryKeys", true},
        {SQL_API_SQLPUTDATA, "SQLPutData", true},
        {SQL_API_SQLROWCOUNT, "SQLRowCount", true},
        {SQL_API_SQLSETCONNECTATTR, "SQLSetConnectAttr", true},
        {SQL_API_SQLSETCURSORNAME, "SQLSetCursorName", true},
        {SQL_API_SQLSETDESCFIELD, "SQLSetDescField", true},
        {SQL_API_SQLSETDESCREC, "SQLSetDescRec", true},
        {SQL_API_SQLSETENVATTR, "SQLSetEnvAttr", true},
        {SQL_API_SQLSETSTMTATTR, "SQLSetStmtAttr", true},
        {SQL_API_SQLSPECIALCOLUMNS, "SQLSpecialColumns", true},
        {SQL_API_SQLSTATISTICS, "SQLStatistics", true},
        {SQL_API_SQLTABLES, "SQLTables", true},
        {SQL_API_SQLBROWSECONNECT, "SQLBrowseConnect", true},
        {SQL_API_SQLPROCEDURES, "SQLProcedures", true},
        {SQL_API_SQLPROCEDURECOLUMNS, "SQLProcedureColumns", true},
        {SQL_API_SQLCOLUMNPRIVILEGES, "SQLColumnPrivileges", true},
        {SQL_API_SQLTABLEPRIVILEGES, "SQLTablePrivileges", true},
        // Exported, but they refuse every call.
        {SQL_API_SQLSETPOS, "SQLSetPos", false},
        {SQL_API_SQLDESCRIBEPARAM, "SQLDescribeParam", false},
        {SQL_API_SQLBULKOPERATIONS, "SQLBulkOperations", false},
    };
    // One bit for each function id, 16 to a word, read with SQL_FUNC_EXISTS: id 1001
    // (SQLAllocHandle) is bit 9 of word 62, as 62 * 16 + 9 = 1001.
    SQLUSMALLINT bitmap[SQL_API_ODBC3_ALL_FUNCTIONS_SIZE] = {0};
    ASSERT_EQ(SQLGetFunctions(dbc_, SQL_API_ODBC3_ALL_FUNCTIONS, bitmap), SQL_SUCCESS);
    // This older form has one element for each id and covers only ids below 100, which is why the
    // loop tests the id before it indexes the array.
    SQLUSMALLINT list[100] = {0};
    ASSERT_EQ(SQLGetFunctions(dbc_, SQL_API_ALL_FUNCTIONS, list), SQL_SUCCESS);
    for (const auto& f : functions) {
        SCOPED_TRACE(f.name);
        // The export is required only of functions marked as implemented; for the others just the
        // answer SQL_FALSE is checked.
        if (f.implemented) {
            EXPECT_NE(twin.Symbol(f.name), nullptr) << "answered as supported but not exported";
        }
        // 77 is neither SQL_TRUE nor SQL_FALSE, so an answer that was never written fails in both
        // cases.
        SQLUSMALLINT supported = 77;
        ASSERT_EQ(SQLGetFunctions(dbc_, f.id, &supported), SQL_SUCCESS);
        EXPECT_EQ(supported, f.implemented ? SQL_TRUE : SQL_FALSE);
        EXPECT_EQ(SQL_FUNC_EXISTS(bitmap, f.id), f.implemented ? SQL_TRUE : SQL_FALSE);
        if (f.id < 100) {
            EXPECT_EQ(list[f.id], f.implemented ? SQL_TRUE : SQL_FALSE);
        }
    }
}

}  // namespace
}  // namespace quarry_e2e
