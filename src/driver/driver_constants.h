// Shared table of driver constants.
//
// Named, read-only values that the handles, the type rules, the driver
// information answers, the type-information result and the catalog functions
// agree on: literal affixes, SQL and service type names, the texts and the
// width classes of SQLGetInfo, catalog result column names, table types, the
// catalog kind that lists tables by query, and the service type map.
//
// Every constant is a constexpr inline variable: texts are std::string_view,
// sets and maps are arrays. One object for the whole library, fixed at
// compile time, nothing built at load and nothing destroyed at exit, so a
// call still running on another thread while the process exits reads them as
// at any other time (driver.h, "Process exit"). Any thread reads them without
// a lock.
#ifndef QUARRY_DRIVER_DRIVER_CONSTANTS_H
#define QUARRY_DRIVER_DRIVER_CONSTANTS_H

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "metadata_fetcher/info_type_list.h"

// Literal affixes and creation parameters of the type descriptions.
inline constexpr std::string_view EMPTY_PREFIX = "";
inline constexpr std::string_view EMPTY_SUFFIX = "";
inline constexpr std::string_view LITERAL_VARBINARY_PREFIX = "0x'";
inline constexpr std::string_view LITERAL_CHAR_PREFIX = "'";
inline constexpr std::string_view LITERAL_CHAR_SUFFIX = "'";
inline constexpr std::string_view CREATE_CHAR_PARAMS = "length";

// Printable names of the ODBC SQL types.
namespace SQL_TYPES {
inline constexpr std::string_view BIT = "BIT";
inline constexpr std::string_view TINYINT = "TINYINT";
inline constexpr std::string_view SMALLINT = "SMALLINT";
inline constexpr std::string_view INTEGER = "INTEGER";
inline constexpr std::string_view BIGINT = "BIGINT";
inline constexpr std::string_view REAL = "REAL";
inline constexpr std::string_view FLOAT = "FLOAT";
inline constexpr std::string_view DOUBLE = "DOUBLE";
inline constexpr std::string_view NUMERIC = "NUMERIC";
inline constexpr std::string_view DECIMAL = "DECIMAL";
inline constexpr std::string_view DATE = "DATE";
inline constexpr std::string_view TIME = "TIME";
inline constexpr std::string_view TIMESTAMP = "TIMESTAMP";
inline constexpr std::string_view CHAR = "CHAR";
inline constexpr std::string_view WCHAR = "WCHAR";
inline constexpr std::string_view VARCHAR = "VARCHAR";
inline constexpr std::string_view WVARCHAR = "WVARCHAR";
inline constexpr std::string_view LONGVARCHAR = "LONGVARCHAR";
inline constexpr std::string_view WLONGVARCHAR = "WLONGVARCHAR";
inline constexpr std::string_view BINARY = "BINARY";
inline constexpr std::string_view VARBINARY = "VARBINARY";
inline constexpr std::string_view GUID = "GUID";
inline constexpr std::string_view UNKNOWN = "UNKNOWN";
}  // namespace SQL_TYPES

// Texts of the driver information answers. SQL_INFO_DB_NAME is also the
// connection and server name of every diagnostic record.
inline constexpr std::string_view SQL_INFO_SUPPORTED = "Y";
inline constexpr std::string_view SQL_INFO_NOT_SUPPORTED = "N";
inline constexpr std::string_view SQL_INFO_CATALOG = "catalog";
inline constexpr std::string_view SQL_INFO_SCHEMA = "schema";
inline constexpr std::string_view SQL_INFO_TABLE = "table";
inline constexpr std::string_view SQL_INFO_DB_NAME = "Corvane Quarry";
inline constexpr std::string_view DRIVER_NAME = "Corvane Quarry ODBC Driver";
inline constexpr std::string_view DRIVER_VERSION = "2.0.6.0";
inline constexpr std::string_view CATALOG_SEPARATOR = ".";
inline constexpr std::string_view IDENTIFIER_QUOTE_CHAR = "\"";
inline constexpr std::string_view ESCAPE_SEARCH_CHAR = "\\";
inline constexpr std::string_view ODBC_VERSION_SUPPORT = "03.80";
inline constexpr std::string_view DEFAULT_CHARACTER_SET = "UTF-8_BINARY";
inline constexpr std::string_view ENGINE_VERSION_PREFIX = "Quarry engine version ";
inline constexpr std::string_view EMPTY_INFO_TEXT = "";

// Width classes of the information types: the set that holds a type decides
// the width and signedness of its answer; a type in none is not answered
// (IsInfoTypeIn).
#define QUARRY_INFO_CODE_(code, answer) static_cast<int32_t>(code),
inline constexpr int32_t SQL_GET_INFO_SMALLINT[] = {QUARRY_INFO_SMALLINT_LIST(QUARRY_INFO_CODE_)};
inline constexpr int32_t SQL_GET_INFO_INTEGER[] = {QUARRY_INFO_INTEGER_LIST(QUARRY_INFO_CODE_)};
inline constexpr int32_t SQL_GET_INFO_STRING[] = {QUARRY_INFO_STRING_LIST(QUARRY_INFO_CODE_)};
inline constexpr int32_t SQL_GET_INFO_USMALLINT[] = {QUARRY_INFO_USMALLINT_LIST(QUARRY_INFO_CODE_)};
inline constexpr int32_t SQL_GET_INFO_UINTEGER[] = {QUARRY_INFO_UINTEGER_LIST(QUARRY_INFO_CODE_)};
#undef QUARRY_INFO_CODE_

// True when `set` (one of the width classes) holds the information type.
template <size_t N>
bool IsInfoTypeIn(const int32_t (&set)[N], int32_t code) {
    return std::find(std::begin(set), std::end(set), code) != std::end(set);
}

// Column names of every catalog result set, ODBC 2 names included; each
// constant's value is its own name.
// clang-format off
#define QUARRY_CATALOG_COLUMN_LIST(X)                                                    \
    X(TABLE_CAT) X(TABLE_QUALIFIER) X(TABLE_OWNER) X(TABLE_SCHEM) X(TABLE_NAME)          \
    X(COLUMN_NAME) X(DATA_TYPE) X(TYPE_NAME) X(COLUMN_SIZE) X(PRECISION) X(LENGTH)       \
    X(BUFFER_LENGTH) X(SCALE) X(DECIMAL_DIGITS) X(RADIX) X(NUM_PREC_RADIX) X(NULLABLE)   \
    X(REMARKS) X(COLUMN_DEF) X(SQL_DATA_TYPE) X(SQL_DATETIME_SUB) X(CHAR_OCTET_LENGTH)   \
    X(SEQ_IN_INDEX) X(ORDINAL_POSITION) X(IS_NULLABLE) X(TABLE_TYPE) X(LITERAL_PREFIX)   \
    X(LITERAL_SUFFIX) X(CREATE_PARAMS) X(CASE_SENSITIVE) X(SEARCHABLE)                   \
    X(UNSIGNED_ATTRIBUTE) X(MONEY) X(FIXED_PREC_SCALE) X(AUTO_INCREMENT)                 \
    X(AUTO_UNIQUE_VALUE) X(LOCAL_TYPE_NAME) X(MINIMUM_SCALE) X(MAXIMUM_SCALE)            \
    X(INTERVAL_PRECISION) X(NON_UNIQUE) X(INDEX_QUALIFIER) X(INDEX_NAME) X(TYPE)         \
    X(ASC_OR_DESC) X(COLLATION) X(CARDINALITY) X(PAGES) X(FILTER_CONDITION) X(KEY_SEQ)   \
    X(PK_NAME) X(PKTABLE_CAT) X(PKTABLE_SCHEM) X(PKTABLE_NAME) X(PKCOLUMN_NAME)          \
    X(FKTABLE_CAT) X(FKTABLE_SCHEM) X(FKTABLE_NAME) X(FKCOLUMN_NAME) X(UPDATE_RULE)      \
    X(DELETE_RULE) X(FK_NAME) X(DEFERRABILITY) X(PKTABLE_QUALIFIER) X(PKTABLE_OWNER)     \
    X(FKTABLE_QUALIFIER) X(FKTABLE_OWNER) X(GRANTOR) X(GRANTEE) X(PRIVILEGE)             \
    X(IS_GRANTABLE) X(SCOPE) X(PSEUDO_COLUMN) X(PROCEDURE_CAT) X(PROCEDURE_QUALIFIER)    \
    X(PROCEDURE_SCHEM) X(PROCEDURE_OWNER) X(PROCEDURE_NAME) X(COLUMN_TYPE)               \
    X(NUM_INPUT_PARAMS) X(NUM_OUTPUT_PARAMS) X(NUM_RESULT_SETS) X(PROCEDURE_TYPE)
// clang-format on

namespace CATALOG_METADATA_COLUMN_NAMES {
#define QUARRY_COLUMN_NAME_(name) inline constexpr std::string_view name = #name;
QUARRY_CATALOG_COLUMN_LIST(QUARRY_COLUMN_NAME_)
#undef QUARRY_COLUMN_NAME_
}  // namespace CATALOG_METADATA_COLUMN_NAMES

// Type names as the query service spells them.
namespace QUARRY_TYPES {
inline constexpr std::string_view BOOLEAN = "boolean";
inline constexpr std::string_view TINYINT = "tinyint";
inline constexpr std::string_view SMALLINT = "smallint";
inline constexpr std::string_view INT = "int";
inline constexpr std::string_view INTEGER = "integer";
inline constexpr std::string_view BIGINT = "bigint";
inline constexpr std::string_view DOUBLE = "double";
inline constexpr std::string_view FLOAT = "float";
inline constexpr std::string_view REAL = "real";
inline constexpr std::string_view DECIMAL = "decimal";
inline constexpr std::string_view CHAR = "char";
inline constexpr std::string_view VARCHAR = "varchar";
inline constexpr std::string_view STRING = "string";
inline constexpr std::string_view BINARY = "binary";
inline constexpr std::string_view DATE = "date";
inline constexpr std::string_view TIMESTAMP = "timestamp";
inline constexpr std::string_view ARRAY = "array";
inline constexpr std::string_view MAP = "map";
inline constexpr std::string_view STRUCT = "struct";
inline constexpr std::string_view ROW = "row";
inline constexpr std::string_view UNKNOWN = "unknown";
inline constexpr std::string_view TIME_WITH_TZ = "time with time zone";
inline constexpr std::string_view TIMESTAMP_WITH_TZ = "timestamp with time zone";
inline constexpr std::string_view TIME = "time";
inline constexpr std::string_view VARBINARY = "varbinary";
inline constexpr std::string_view INTERVAL_Y_M = "interval year to month";
inline constexpr std::string_view INTERVAL_D_S = "interval day to second";
inline constexpr std::string_view YEAR = "interval year";
inline constexpr std::string_view MONTH = "interval month";
inline constexpr std::string_view DAY = "interval day";
inline constexpr std::string_view HOUR = "interval hour";
inline constexpr std::string_view MINUTE = "interval minute";
inline constexpr std::string_view SECOND = "interval second";
}  // namespace QUARRY_TYPES

// The service names listed, in this order, for SQL_VARCHAR and SQL_WVARCHAR
// in the type-information result.
inline constexpr std::string_view VARCHAR_TYPES[] = {QUARRY_TYPES::VARCHAR, QUARRY_TYPES::STRING, QUARRY_TYPES::ARRAY,
                                                     QUARRY_TYPES::MAP, QUARRY_TYPES::STRUCT};

// Table types, in the order the table-type listing returns them.
namespace TABLE_TYPES {
inline constexpr std::string_view TABLE = "TABLE";
inline constexpr std::string_view VIEW = "VIEW";
inline constexpr std::string_view EXTERNAL_TABLE = "EXTERNAL_TABLE";
inline constexpr std::string_view MANAGED_TABLE = "MANAGED_TABLE";
inline constexpr std::string_view SYSTEM_TABLE = "SYSTEM TABLE";
inline constexpr std::string_view VIRTUAL_VIEW = "VIRTUAL_VIEW";
}  // namespace TABLE_TYPES

// The data catalog kind whose tables are listed with a query.
namespace CATALOG_TYPE {
inline constexpr std::string_view SPROCKET = "SPROCKET";
}  // namespace CATALOG_TYPE

// Service type name -> ODBC SQL type. Exact, case-sensitive keys; the
// interval field types have no entry (QuarryToSqlType).
inline constexpr std::pair<std::string_view, int16_t> quarry_to_sql[] = {
    {QUARRY_TYPES::BOOLEAN, SQL_BIT},
    {QUARRY_TYPES::TINYINT, SQL_TINYINT},
    {QUARRY_TYPES::SMALLINT, SQL_SMALLINT},
    {QUARRY_TYPES::INTEGER, SQL_INTEGER},
    {QUARRY_TYPES::INT, SQL_INTEGER},
    {QUARRY_TYPES::BIGINT, SQL_BIGINT},
    {QUARRY_TYPES::FLOAT, SQL_REAL},
    {QUARRY_TYPES::REAL, SQL_REAL},
    {QUARRY_TYPES::DOUBLE, SQL_DOUBLE},
    {QUARRY_TYPES::DECIMAL, SQL_DECIMAL},
    {QUARRY_TYPES::DATE, SQL_TYPE_DATE},
    {QUARRY_TYPES::TIMESTAMP, SQL_TYPE_TIMESTAMP},
    {QUARRY_TYPES::TIME, SQL_TYPE_TIME},
    {QUARRY_TYPES::CHAR, SQL_CHAR},
    {QUARRY_TYPES::STRING, SQL_VARCHAR},
    {QUARRY_TYPES::VARCHAR, SQL_VARCHAR},
    {QUARRY_TYPES::ARRAY, SQL_VARCHAR},
    {QUARRY_TYPES::MAP, SQL_VARCHAR},
    {QUARRY_TYPES::STRUCT, SQL_VARCHAR},
    {QUARRY_TYPES::ROW, SQL_VARCHAR},
    {QUARRY_TYPES::UNKNOWN, SQL_VARCHAR},
    {QUARRY_TYPES::TIME_WITH_TZ, SQL_VARCHAR},
    {QUARRY_TYPES::TIMESTAMP_WITH_TZ, SQL_VARCHAR},
    {QUARRY_TYPES::VARBINARY, SQL_VARBINARY},
    {QUARRY_TYPES::BINARY, SQL_BINARY},
    {QUARRY_TYPES::INTERVAL_Y_M, SQL_INTERVAL_YEAR_TO_MONTH},
    {QUARRY_TYPES::INTERVAL_D_S, SQL_INTERVAL_DAY_TO_SECOND},
};

// The SQL type quarry_to_sql gives the service type `name`; none for a name
// it does not hold.
inline std::optional<int16_t> QuarryToSqlType(std::string_view name) {
    for (const auto& [key, type] : quarry_to_sql) {
        if (key == name) return type;
    }
    return std::nullopt;
}

#endif
