// SQLGetInfo answers: value and width of every information type.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "connection_settings.h"
#include "driver_constants.h"
#include "metadata_fetcher/metadata_utils.h"
#include "odbc_requests.h"

namespace {

// The numbers are the positions of the alternatives in GeneralInfoValue: uint16_t, int16_t,
// uint32_t, int32_t, then std::string. The tests compare them directly with value.index(), so
// reordering either the variant or this list without the other breaks every width check.
enum Width { kUSmall = 0, kSmall = 1, kUInt = 2, kInt = 3, kText = 4 };

// An expected answer for one information type. `width` decides which of the other two fields
// counts: `text` for kText rows, `number` for the rest. Text rows carry 0 as their number and
// numeric rows a null text, so a kText row must have a real string, even if it is empty. Signed
// answers are also kept in the unsigned `number` and cast back when compared.
struct InfoCase {
    SQLUSMALLINT type;
    Width width;
    uint32_t number;
    const char* text;
};

// Serves two tests: one compares each answer with its row, the other searches the table by type to
// prove that each classified type has an expectation. Row order therefore does not matter.
// SQL_DATABASE_NAME, SQL_DBMS_VER and SQL_ODBC_VER have no row, since the first two depend on the
// connection and the last is refused. Supporting another fixed type means adding a row here and
// raising both its set's count and the total below, for example 100 to 101 and 173 to 174 for a
// kUInt type.
const InfoCase kInfoCases[] = {
    {SQL_DRIVER_NAME, kText, 0, "Corvane Quarry ODBC Driver"},
    {SQL_DRIVER_VER, kText, 0, "2.0.6.0"},
    {SQL_DRIVER_ODBC_VER, kText, 0, "03.80"},
    {SQL_DBMS_NAME, kText, 0, "Corvane Quarry"},
    {SQL_SERVER_NAME, kText, 0, "Corvane Quarry"},
    {SQL_IDENTIFIER_QUOTE_CHAR, kText, 0, "\""},
    {SQL_SEARCH_PATTERN_ESCAPE, kText, 0, "\\"},
    {SQL_CATALOG_NAME_SEPARATOR, kText, 0, "."},
    {SQL_CATALOG_TERM, kText, 0, "catalog"},
    {SQL_SCHEMA_TERM, kText, 0, "schema"},
    {SQL_TABLE_TERM, kText, 0, "table"},
    {SQL_COLLATION_SEQ, kText, 0, "UTF-8_BINARY"},
    {SQL_DATA_SOURCE_READ_ONLY, kText, 0, "Y"},
    {SQL_CATALOG_NAME, kText, 0, "Y"},
    {SQL_PROCEDURES, kText, 0, "N"},
    {SQL_MULT_RESULT_SETS, kText, 0, "N"},
    {SQL_USER_NAME, kText, 0, ""},
    {SQL_PROCEDURE_TERM, kText, 0, ""},
    {SQL_KEYWORDS, kText, 0, ""},
    {SQL_SPECIAL_CHARACTERS, kText, 0, ""},
    {SQL_MAX_SCHEMA_NAME_LEN, kUSmall, 256, nullptr},
    {SQL_MAX_IDENTIFIER_LEN, kUSmall, 255, nullptr},
    {SQL_MAX_TABLE_NAME_LEN, kUSmall, 0, nullptr},
    {SQL_CORRELATION_NAME, kUSmall, SQL_CN_ANY, nullptr},
    {SQL_IDENTIFIER_CASE, kUSmall, SQL_IC_MIXED, nullptr},
    {SQL_QUOTED_IDENTIFIER_CASE, kUSmall, SQL_IC_SENSITIVE, nullptr},
    {SQL_CURSOR_COMMIT_BEHAVIOR, kUSmall, SQL_CB_CLOSE, nullptr},
    {SQL_TXN_CAPABLE, kUSmall, SQL_TC_NONE, nullptr},
    {SQL_GROUP_BY, kUSmall, SQL_GB_GROUP_BY_CONTAINS_SELECT, nullptr},
    {SQL_NULL_COLLATION, kUSmall, SQL_NC_LOW, nullptr},
    {SQL_CATALOG_LOCATION, kUSmall, SQL_CL_START, nullptr},
    {SQL_ODBC_API_CONFORMANCE, kSmall, SQL_OAC_LEVEL2, nullptr},
    {SQL_ODBC_SQL_CONFORMANCE, kSmall, SQL_OSC_CORE, nullptr},
    {SQL_FETCH_DIRECTION, kInt, SQL_FD_FETCH_NEXT, nullptr},
    {SQL_SCROLL_CONCURRENCY, kInt, SQL_SCCO_READ_ONLY, nullptr},
    {SQL_LOCK_TYPES, kInt, SQL_LCK_EXCLUSIVE, nullptr},
    {SQL_STATIC_SENSITIVITY, kInt, SQL_SS_ADDITIONS | SQL_SS_DELETIONS, nullptr},
    {SQL_POSITIONED_STATEMENTS, kInt, 0, nullptr},
    {SQL_SCROLL_OPTIONS, kUInt, SQL_SO_FORWARD_ONLY, nullptr},
    {SQL_DEFAULT_TXN_ISOLATION, kUInt, SQL_TXN_READ_UNCOMMITTED, nullptr},
    {SQL_GETDATA_EXTENSIONS, kUInt, SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER | SQL_GD_BLOCK | SQL_GD_BOUND, nullptr},
    {SQL_NUMERIC_FUNCTIONS, kUInt, 0xFFFFFF, nullptr},
    {SQL_TIMEDATE_FUNCTIONS, kUInt, 0x1FFFFF, nullptr},
    {SQL_STRING_FUNCTIONS, kUInt,
     SQL_FN_STR_CONCAT | SQL_FN_STR_INSERT | SQL_FN_STR_LEFT | SQL_FN_STR_LTRIM | SQL_FN_STR_LENGTH |
         SQL_FN_STR_LOCATE | SQL_FN_STR_LCASE | SQL_FN_STR_REPEAT | SQL_FN_STR_REPLACE | SQL_FN_STR_RIGHT |
         SQL_FN_STR_RTRIM | SQL_FN_STR_SUBSTRING | SQL_FN_STR_UCASE | SQL_FN_STR_CHAR | SQL_FN_STR_LOCATE_2 |
         SQL_FN_STR_SPACE | SQL_FN_STR_CHAR_LENGTH | SQL_FN_STR_POSITION,
     nullptr},
    {SQL_CONVERT_FUNCTIONS, kUInt, SQL_FN_CVT_CAST, nullptr},
    {SQL_SYSTEM_FUNCTIONS, kUInt, 0, nullptr},
    {SQL_CONVERT_INTEGER, kUInt,
     SQL_CVT_DECIMAL | SQL_CVT_INTEGER | SQL_CVT_SMALLINT | SQL_CVT_DOUBLE | SQL_CVT_VARCHAR | SQL_CVT_BIT |
         SQL_CVT_TINYINT | SQL_CVT_BIGINT | SQL_CVT_WVARCHAR,
     nullptr},
    {SQL_CONVERT_CHAR, kUInt, SQL_CVT_CHAR | SQL_CVT_VARCHAR | SQL_CVT_WCHAR | SQL_CVT_WVARCHAR, nullptr},
    {SQL_CONVERT_DATE, kUInt, SQL_CVT_VARCHAR | SQL_CVT_DATE | SQL_CVT_WVARCHAR, nullptr},
    {SQL_CONVERT_TIMESTAMP, kUInt, SQL_CVT_VARCHAR | SQL_CVT_DATE | SQL_CVT_TIMESTAMP | SQL_CVT_WVARCHAR, nullptr},
    {SQL_CONVERT_VARBINARY, kUInt, SQL_CVT_VARBINARY, nullptr},
    {SQL_CONVERT_VARCHAR, kUInt,
     SQL_CVT_CHAR | SQL_CVT_DECIMAL | SQL_CVT_INTEGER | SQL_CVT_SMALLINT | SQL_CVT_DOUBLE | SQL_CVT_VARCHAR |
         SQL_CVT_VARBINARY | SQL_CVT_BIT | SQL_CVT_TINYINT | SQL_CVT_BIGINT | SQL_CVT_DATE | SQL_CVT_TIMESTAMP |
         SQL_CVT_WCHAR | SQL_CVT_WVARCHAR,
     nullptr},
    {SQL_CONVERT_GUID, kUInt,
     SQL_CVT_CHAR | SQL_CVT_VARCHAR | SQL_CVT_LONGVARCHAR | SQL_CVT_BINARY | SQL_CVT_VARBINARY | SQL_CVT_WCHAR |
         SQL_CVT_WLONGVARCHAR | SQL_CVT_WVARCHAR | SQL_CVT_GUID,
     nullptr},
    {SQL_CONVERT_REAL, kUInt, 0, nullptr},
    {SQL_MAX_BINARY_LITERAL_LEN, kUInt, 32767, nullptr},
    {SQL_OJ_CAPABILITIES, kUInt,
     SQL_OJ_LEFT | SQL_OJ_RIGHT | SQL_OJ_FULL | SQL_OJ_NESTED | SQL_OJ_NOT_ORDERED | SQL_OJ_INNER |
         SQL_OJ_ALL_COMPARISON_OPS,
     nullptr},
    {SQL_SQL92_PREDICATES, kUInt,
     SQL_SP_EXISTS | SQL_SP_ISNOTNULL | SQL_SP_ISNULL | SQL_SP_UNIQUE | SQL_SP_LIKE | SQL_SP_IN | SQL_SP_BETWEEN |
         SQL_SP_COMPARISON | SQL_SP_QUANTIFIED_COMPARISON,
     nullptr},
    {SQL_SQL92_RELATIONAL_JOIN_OPERATORS, kUInt,
     SQL_SRJO_CROSS_JOIN | SQL_SRJO_FULL_OUTER_JOIN | SQL_SRJO_INNER_JOIN | SQL_SRJO_LEFT_OUTER_JOIN |
         SQL_SRJO_RIGHT_OUTER_JOIN,
     nullptr},
    {SQL_AGGREGATE_FUNCTIONS, kUInt,
     SQL_AF_AVG | SQL_AF_COUNT | SQL_AF_MAX | SQL_AF_MIN | SQL_AF_SUM | SQL_AF_DISTINCT | SQL_AF_ALL, nullptr},
    {SQL_SUBQUERIES, kUInt,
     SQL_SQ_COMPARISON | SQL_SQ_EXISTS | SQL_SQ_IN | SQL_SQ_QUANTIFIED | SQL_SQ_CORRELATED_SUBQUERIES, nullptr},
    {SQL_DROP_SCHEMA, kUInt, SQL_DS_DROP_SCHEMA | SQL_DS_RESTRICT | SQL_DS_CASCADE, nullptr},
    {SQL_ALTER_TABLE, kUInt, SQL_AT_ADD_COLUMN_DEFAULT, nullptr},
    {SQL_PARAM_ARRAY_SELECTS, kUInt, SQL_PAS_NO_SELECT, nullptr},
    {SQL_ASYNC_MODE, kUInt, SQL_AM_STATEMENT, nullptr},
    {SQL_DATETIME_LITERALS, kUInt, SQL_DL_SQL92_DATE | SQL_DL_SQL92_TIMESTAMP, nullptr},
    {SQL_STANDARD_CLI_CONFORMANCE, kUInt, SQL_SCC_ISO92_CLI, nullptr},
    {SQL_DRIVER_AWARE_POOLING_SUPPORTED, kUInt, 0, nullptr},
    // The rest of the answers, each as a literal.
    {SQL_ACCESSIBLE_PROCEDURES, kText, 0, "Y"},
    {SQL_ACCESSIBLE_TABLES, kText, 0, "Y"},
    {SQL_DESCRIBE_PARAMETER, kText, 0, "N"},
    {SQL_MULTIPLE_ACTIVE_TXN, kText, 0, "N"},
    {SQL_NEED_LONG_DATA_LEN, kText, 0, "N"},
    {SQL_MAX_ROW_SIZE_INCLUDES_LONG, kText, 0, "N"},
    {SQL_COLUMN_ALIAS, kText, 0, "Y"},
    {SQL_EXPRESSIONS_IN_ORDERBY, kText, 0, "Y"},
    {SQL_INTEGRITY, kText, 0, "N"},
    {SQL_LIKE_ESCAPE_CLAUSE, kText, 0, "Y"},
    {SQL_ORDER_BY_COLUMNS_IN_SELECT, kText, 0, "Y"},
    {SQL_OUTER_JOINS, kText, 0, "Y"},
    {SQL_DATA_SOURCE_NAME, kText, 0, ""},
    {SQL_ROW_UPDATES, kText, 0, "N"},
    {SQL_CONCAT_NULL_BEHAVIOR, kUSmall, 0, nullptr},
    {SQL_CURSOR_ROLLBACK_BEHAVIOR, kUSmall, 1, nullptr},
    {SQL_FILE_USAGE, kUSmall, 0, nullptr},
    {SQL_MAX_CATALOG_NAME_LEN, kUSmall, 0, nullptr},
    {SQL_MAX_COLUMN_NAME_LEN, kUSmall, 0, nullptr},
    {SQL_MAX_COLUMNS_IN_GROUP_BY, kUSmall, 0, nullptr},
    {SQL_MAX_COLUMNS_IN_INDEX, kUSmall, 0, nullptr},
    {SQL_MAX_COLUMNS_IN_ORDER_BY, kUSmall, 0, nullptr},
    {SQL_MAX_COLUMNS_IN_SELECT, kUSmall, 0, nullptr},
    {SQL_MAX_COLUMNS_IN_TABLE, kUSmall, 0, nullptr},
    {SQL_MAX_CONCURRENT_ACTIVITIES, kUSmall, 0, nullptr},
    {SQL_MAX_CURSOR_NAME_LEN, kUSmall, 0, nullptr},
    {SQL_MAX_DRIVER_CONNECTIONS, kUSmall, 0, nullptr},
    {SQL_MAX_PROCEDURE_NAME_LEN, kUSmall, 0, nullptr},
    {SQL_MAX_TABLES_IN_SELECT, kUSmall, 0, nullptr},
    {SQL_MAX_USER_NAME_LEN, kUSmall, 0, nullptr},
    {SQL_NON_NULLABLE_COLUMNS, kUSmall, 0, nullptr},
    {SQL_ACTIVE_ENVIRONMENTS, kUSmall, 0, nullptr},
    {SQL_CONVERT_BIGINT, kUInt, 0x80719C, nullptr},
    {SQL_CONVERT_SMALLINT, kUInt, 0x80719C, nullptr},
    {SQL_CONVERT_TINYINT, kUInt, 0x80719C, nullptr},
    {SQL_CONVERT_DECIMAL, kUInt, 0x80719C, nullptr},
    {SQL_CONVERT_DOUBLE, kUInt, 0x80719C, nullptr},
    {SQL_CONVERT_BIT, kUInt, 0x80719C, nullptr},
    {SQL_CONVERT_INTERVAL_YEAR_MONTH, kUInt, 0, nullptr},
    {SQL_CONVERT_INTERVAL_DAY_TIME, kUInt, 0, nullptr},
    {SQL_CONVERT_TIME, kUInt, 0, nullptr},
    {SQL_CONVERT_NUMERIC, kUInt, 0, nullptr},
    {SQL_CONVERT_BINARY, kUInt, 0, nullptr},
    {SQL_CONVERT_FLOAT, kUInt, 0, nullptr},
    {SQL_CONVERT_LONGVARCHAR, kUInt, 0, nullptr},
    {SQL_CONVERT_LONGVARBINARY, kUInt, 0, nullptr},
    {SQL_MAX_CHAR_LITERAL_LEN, kUInt, 0, nullptr},
    {SQL_MAX_STATEMENT_LEN, kUInt, 0, nullptr},
    {SQL_MAX_INDEX_SIZE, kUInt, 0, nullptr},
    {SQL_MAX_ROW_SIZE, kUInt, 0, nullptr},
    {SQL_TIMEDATE_ADD_INTERVALS, kUInt, 0, nullptr},
    {SQL_TIMEDATE_DIFF_INTERVALS, kUInt, 0, nullptr},
    {SQL_CREATE_ASSERTION, kUInt, 0, nullptr},
    {SQL_CREATE_CHARACTER_SET, kUInt, 0, nullptr},
    {SQL_CREATE_COLLATION, kUInt, 0, nullptr},
    {SQL_CREATE_DOMAIN, kUInt, 0, nullptr},
    {SQL_CREATE_TRANSLATION, kUInt, 0, nullptr},
    {SQL_CREATE_VIEW, kUInt, 0, nullptr},
    {SQL_CREATE_SCHEMA, kUInt, SQL_CS_CREATE_SCHEMA, nullptr},
    {SQL_CREATE_TABLE, kUInt, SQL_CT_CREATE_TABLE, nullptr},
    {SQL_DDL_INDEX, kUInt, 0, nullptr},
    {SQL_DROP_ASSERTION, kUInt, 0, nullptr},
    {SQL_DROP_CHARACTER_SET, kUInt, 0, nullptr},
    {SQL_DROP_COLLATION, kUInt, 0, nullptr},
    {SQL_DROP_DOMAIN, kUInt, 0, nullptr},
    {SQL_DROP_TRANSLATION, kUInt, 0, nullptr},
    {SQL_DROP_VIEW, kUInt, 0, nullptr},
    {SQL_DROP_TABLE, kUInt, SQL_DT_DROP_TABLE, nullptr},
    {SQL_ALTER_DOMAIN, kUInt, 0, nullptr},
    {SQL_BOOKMARK_PERSISTENCE, kUInt, 0, nullptr},
    {SQL_BATCH_ROW_COUNT, kUInt, 0, nullptr},
    {SQL_BATCH_SUPPORT, kUInt, 0, nullptr},
    {SQL_DYNAMIC_CURSOR_ATTRIBUTES1, kUInt, 0, nullptr},
    {SQL_DYNAMIC_CURSOR_ATTRIBUTES2, kUInt, 0, nullptr},
    {SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1, kUInt, 0, nullptr},
    {SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2, kUInt, 0, nullptr},
    {SQL_KEYSET_CURSOR_ATTRIBUTES1, kUInt, 0, nullptr},
    {SQL_KEYSET_CURSOR_ATTRIBUTES2, kUInt, 0, nullptr},
    {SQL_STATIC_CURSOR_ATTRIBUTES1, kUInt, 0, nullptr},
    {SQL_STATIC_CURSOR_ATTRIBUTES2, kUInt, 0, nullptr},
    {SQL_INFO_SCHEMA_VIEWS, kUInt, 0, nullptr},
    {SQL_MAX_ASYNC_CONCURRENT_STATEMENTS, kUInt, 0, nullptr},
    {SQL_POS_OPERATIONS, kUInt, 0, nullptr},
    {SQL_INDEX_KEYWORDS, kUInt, SQL_IK_NONE, nullptr},
    {SQL_CATALOG_USAGE, kUInt, SQL_CU_DML_STATEMENTS | SQL_CU_TABLE_DEFINITION, nullptr},
    {SQL_SCHEMA_USAGE, kUInt, SQL_SU_DML_STATEMENTS | SQL_SU_TABLE_DEFINITION, nullptr},
    {SQL_INSERT_STATEMENT, kUInt, SQL_IS_INSERT_LITERALS | SQL_IS_INSERT_SEARCHED | SQL_IS_SELECT_INTO, nullptr},
    {SQL_SQL_CONFORMANCE, kUInt, SQL_SC_SQL92_ENTRY, nullptr},
    {SQL_UNION, kUInt, SQL_U_UNION | SQL_U_UNION_ALL, nullptr},
    {SQL_CURSOR_SENSITIVITY, kUInt, SQL_UNSPECIFIED, nullptr},
    {SQL_TXN_ISOLATION_OPTION, kUInt, SQL_TXN_READ_UNCOMMITTED, nullptr},
    {SQL_ASYNC_NOTIFICATION, kUInt, 0, nullptr},
    {SQL_ODBC_INTERFACE_CONFORMANCE, kUInt, SQL_OIC_CORE, nullptr},
    {SQL_PARAM_ARRAY_ROW_COUNTS, kUInt, SQL_PARC_BATCH, nullptr},
    {SQL_SQL92_DATETIME_FUNCTIONS, kUInt, SQL_SDF_CURRENT_DATE | SQL_SDF_CURRENT_TIME | SQL_SDF_CURRENT_TIMESTAMP,
     nullptr},
    {SQL_SQL92_FOREIGN_KEY_DELETE_RULE, kUInt, 0, nullptr},
    {SQL_SQL92_FOREIGN_KEY_UPDATE_RULE, kUInt, 0, nullptr},
    {SQL_SQL92_GRANT, kUInt, SQL_SG_WITH_GRANT_OPTION, nullptr},
    {SQL_SQL92_NUMERIC_VALUE_FUNCTIONS, kUInt, 0, nullptr},
    {SQL_SQL92_REVOKE, kUInt, SQL_SR_GRANT_OPTION_FOR, nullptr},
    {SQL_SQL92_ROW_VALUE_CONSTRUCTOR, kUInt,
     SQL_SRVC_VALUE_EXPRESSION | SQL_SRVC_NULL | SQL_SRVC_DEFAULT | SQL_SRVC_ROW_SUBQUERY, nullptr},
    {SQL_SQL92_STRING_FUNCTIONS, kUInt, SQL_SSF_LOWER | SQL_SSF_UPPER, nullptr},
    {SQL_SQL92_VALUE_EXPRESSIONS, kUInt, SQL_SVE_CASE | SQL_SVE_CAST | SQL_SVE_COALESCE | SQL_SVE_NULLIF, nullptr},
};

// Asks for each row's type with untouched settings, so the answers here are those of a connection
// without parameters; that is why SQL_DATA_SOURCE_NAME is expected to be empty. The return code is
// checked first, then the width, then the value.
TEST(DriverInformationTest, AnswersValueAndWidth) {
    ConnectionSettings settings;
    for (const InfoCase& c : kInfoCases) {
        // Adds the numeric type code to any failure message in this iteration; without it a failed
        // comparison would not tell which row it came from.
        SCOPED_TRACE(c.type);
        // Start from a text so that every answer must replace the alternative.
        GeneralInfoValue value = std::string("previous");
        ASSERT_EQ(PassDriverAndDataSourceInfoToUser(c.type, value, settings), SQL_SUCCESS);
        // Must come before the switch and must be an ASSERT: std::get throws
        // std::bad_variant_access when the variant holds another alternative, so going on after a
        // wrong width would end the test with an exception instead of a clear message. For numeric
        // rows this check also catches a call that reports success but leaves the starting text in
        // place.
        ASSERT_EQ(value.index(), static_cast<size_t>(c.width));
        switch (c.width) {
            case kUSmall: EXPECT_EQ(std::get<uint16_t>(value), c.number); break;
            // The cast brings the unsigned table entry to the type of the answer, so that both
            // sides have the same signedness and width. kInt rows do the same below.
            case kSmall: EXPECT_EQ(std::get<int16_t>(value), static_cast<int16_t>(c.number)); break;
            case kUInt: EXPECT_EQ(std::get<uint32_t>(value), c.number); break;
            case kInt: EXPECT_EQ(std::get<int32_t>(value), static_cast<int32_t>(c.number)); break;
            // Compares contents, not pointers, because the left side is a std::string. A text
            // answer left at "previous" fails here, as its width alone would look right.
            case kText: EXPECT_EQ(std::get<std::string>(value), c.text); break;
        }
    }
}

// Works from the driver's own classification sets instead of the table, so it catches what the
// table cannot: a type listed in two sets, a type whose answer has another width than its set
// promises, and a type nobody wrote an expectation for.
TEST(DriverInformationTest, EveryClassifiedTypeHasOneAnswerOfItsWidth) {
    // Copies a set into a vector of int32_t. Taking the argument as `auto` lets one lambda accept
    // all five sets whatever their container types, and the common result type lets them sit in
    // one array.
    const auto members = [](const auto& set) { return std::vector<int32_t>(std::begin(set), std::end(set)); };
    const std::pair<std::vector<int32_t>, Width> sets[] = {
        {members(SQL_GET_INFO_USMALLINT), kUSmall}, {members(SQL_GET_INFO_SMALLINT), kSmall},
        {members(SQL_GET_INFO_UINTEGER), kUInt},    {members(SQL_GET_INFO_INTEGER), kInt},
        {members(SQL_GET_INFO_STRING), kText},
    };
    // The sizes are fixed on purpose: adding or removing a classified type fails here until the
    // count is updated. Together they give 2 + 5 + 37 + 29 + 100 = 173, the total expected at the
    // end of the test.
    EXPECT_EQ(std::size(SQL_GET_INFO_SMALLINT), 2u);
    EXPECT_EQ(std::size(SQL_GET_INFO_INTEGER), 5u);
    EXPECT_EQ(std::size(SQL_GET_INFO_STRING), 37u);
    EXPECT_EQ(std::size(SQL_GET_INFO_USMALLINT), 29u);
    EXPECT_EQ(std::size(SQL_GET_INFO_UINTEGER), 100u);
    ConnectionSettings settings;
    // Collects the codes from all five sets across the outer loop, so a duplicate is found even
    // when its two entries are in different sets.
    std::set<int32_t> all;
    for (const auto& [set, width] : sets) {
        for (int32_t code : set) {
            // insert() returns false in `second` when the code was already there. This is an
            // EXPECT, so the loop goes on and can report further duplicates in the same run.
            EXPECT_TRUE(all.insert(code).second) << "in two sets: " << code;
            GeneralInfoValue value;
            SQLRETURN rc = PassDriverAndDataSourceInfoToUser(static_cast<SQLUSMALLINT>(code), value, settings);
            // Classified as a text but not answered: the call must return SQL_ERROR. The
            // `continue` skips the width and table checks, which need an answer, while the code
            // has already been added to `all` and so still counts towards the total.
            if (code == SQL_ODBC_VER) {
                EXPECT_EQ(rc, SQL_ERROR);
                continue;
            }
            // Stops the whole test at the first classified type without an answer, since the width
            // of a value that was not filled in says nothing.
            ASSERT_EQ(rc, SQL_SUCCESS) << code;
            EXPECT_EQ(value.index(), static_cast<size_t>(width)) << code;
            // Every fixed answer stands as a literal in the table above; the
            // two texts that follow the connection have their own tests.
            if (code != SQL_DATABASE_NAME && code != SQL_DBMS_VER) {
                // A linear search by type only; the value itself is compared in the test above. A
                // code without a row is reported by number, and the loop carries on to list the
                // others.
                EXPECT_TRUE(std::any_of(std::begin(kInfoCases), std::end(kInfoCases),
                                        [code](const InfoCase& c) { return c.type == code; }))
                    << "no expected answer for " << code;
            }
        }
    }
    // Equals the sum of the five sizes only if no code occurs twice, so it confirms the duplicate
    // check: one code in two sets would leave 172.
    EXPECT_EQ(all.size(), 173u);
}

// The refusal contract: for a type it does not answer, the function returns SQL_ERROR and writes
// nothing to the value, so a caller's earlier content survives.
TEST(DriverInformationTest, UnansweredTypesLeaveTheValueAlone) {
    ConnectionSettings settings;
    // The list mixes known information types with 65535, the largest code an SQLUSMALLINT can
    // hold. The loop variable is an int because the macros are int constants, and each is narrowed
    // only at the call.
    for (int type : {SQL_ODBC_VER, SQL_XOPEN_CLI_YEAR, SQL_DM_VER, SQL_CONVERT_WCHAR, SQL_CONVERT_WVARCHAR,
                     SQL_CONVERT_WLONGVARCHAR, SQL_DRIVER_HDESC, SQL_ASYNC_DBC_FUNCTIONS, 65535}) {
        GeneralInfoValue value = std::string("untouched");
        EXPECT_EQ(PassDriverAndDataSourceInfoToUser(static_cast<SQLUSMALLINT>(type), value, settings), SQL_ERROR)
            << type;
        // Checks two things at once: std::get would throw if the variant had switched to another
        // alternative, and the comparison fails if the text had changed.
        EXPECT_EQ(std::get<std::string>(value), "untouched");
    }
}

// Uses the overload that takes a request object: infoType goes in and the answer comes back in the
// same object's value. The first call is made before any parameter is set and expects an empty
// text with SQL_SUCCESS, so a missing DSN is not an error.
TEST(DriverInformationTest, ConnectionDependentTexts) {
    ConnectionSettings settings;
    GetGeneralInfoRequest request;
    request.infoType = SQL_DATA_SOURCE_NAME;
    ASSERT_EQ(PassDriverAndDataSourceInfoToUser(request, settings), SQL_SUCCESS);
    EXPECT_EQ(std::get<std::string>(request.value), "");

    // Changes the same settings object that was queried above, so the answers have to be read from
    // the settings at call time.
    settings.SetParameter("DSN", "Quarry Sales");
    settings.SetParameter("Catalog", "SprocketCatalog");
    settings.SetParameter("UID", "someone");
    // Two answers follow their parameters, DSN and Catalog. SQL_USER_NAME stays empty although UID
    // has just been set to "someone", so the user is not reported through this call.
    const std::pair<SQLUSMALLINT, const char*> expected[] = {
        {SQL_DATA_SOURCE_NAME, "Quarry Sales"},
        {SQL_DATABASE_NAME, "SprocketCatalog"},
        {SQL_USER_NAME, ""},
    };
    for (const auto& [type, text] : expected) {
        // A new request for each type, so that no answer from the previous round can pass for the
        // current one.
        GetGeneralInfoRequest r;
        r.infoType = type;
        ASSERT_EQ(PassDriverAndDataSourceInfoToUser(r, settings), SQL_SUCCESS);
        EXPECT_EQ(std::get<std::string>(r.value), text) << type;
    }
}

// The number after the engine prefix becomes the major part, padded to two digits, followed by a
// fixed ".00.0000": 3 gives "03.00.0000" and 12 gives "12.00.0000". Text after the number is
// ignored, as in "3 (preview)". An empty string, a bare prefix, a shorter text or a non-digit
// after the prefix gives "00.00.0000", still with SQL_SUCCESS.
TEST(DriverInformationTest, DbmsVersionFromEngineVersion) {
    const std::pair<const char*, const char*> cases[] = {
        {"Quarry engine version 3", "03.00.0000"},
        {"Quarry engine version 2", "02.00.0000"},
        {"Quarry engine version 12", "12.00.0000"},
        {"Quarry engine version 3 (preview)", "03.00.0000"},
        {"", "00.00.0000"},
        {"Quarry engine version ", "00.00.0000"},
        {"Quarry", "00.00.0000"},
        {"Quarry engine version x", "00.00.0000"},
    };
    // Shared by all rows, so each SetEngineVersion must replace the one before. The empty string
    // comes after "3 (preview)", and would show "03.00.0000" if the earlier version lingered.
    ConnectionSettings settings;
    for (const auto& [engine, dbms] : cases) {
        settings.SetEngineVersion(engine);
        GeneralInfoValue value;
        ASSERT_EQ(PassDriverAndDataSourceInfoToUser(SQL_DBMS_VER, value, settings), SQL_SUCCESS);
        EXPECT_EQ(std::get<std::string>(value), dbms) << "'" << engine << "'";
    }
}

TEST(DriverConstantsTest, ServiceTypeMapIsExact) {
    // Fixes the number of entries, so a type name added to or dropped from the map has to be
    // acknowledged here.
    EXPECT_EQ(std::size(quarry_to_sql), 27u);
    // "int" and "integer" are separate keys with one result. Further down, "float" maps to
    // SQL_REAL and "time with time zone" to SQL_VARCHAR, which the names alone would not suggest.
    EXPECT_EQ(QuarryToSqlType("int"), SQL_INTEGER);
    EXPECT_EQ(QuarryToSqlType("integer"), SQL_INTEGER);
    EXPECT_EQ(QuarryToSqlType("float"), SQL_REAL);
    EXPECT_EQ(QuarryToSqlType("time with time zone"), SQL_VARCHAR);
    // Lookup is by exact text: neither upper case nor a length suffix is tolerated, so "VARCHAR"
    // and "varchar(10)" are both unknown. An unknown name gives an empty optional instead of a
    // default type, and callers have to handle that.
    EXPECT_EQ(QuarryToSqlType("VARCHAR"), std::nullopt);
    EXPECT_EQ(QuarryToSqlType("varchar(10)"), std::nullopt);
    EXPECT_EQ(QuarryToSqlType("interval year"), std::nullopt);
    EXPECT_EQ(TABLE_TYPES::SYSTEM_TABLE, "SYSTEM TABLE");
    // 22 is also the length of "Quarry engine version " with its trailing blank, the form used in
    // the version cases above; without the blank it would be 21.
    EXPECT_EQ(ENGINE_VERSION_PREFIX.size(), 22u);
    EXPECT_EQ(CATALOG_METADATA_COLUMN_NAMES::TABLE_CAT, "TABLE_CAT");
    EXPECT_EQ(CATALOG_METADATA_COLUMN_NAMES::PROCEDURE_TYPE, "PROCEDURE_TYPE");
}

}  // namespace
