// Shared table of driver constants.
//
// Named, read-only values that the handles, the type rules, the driver
// information answers, the type-information result and the catalog functions
// agree on: literal affixes, SQL and service type names, the texts and the
// width classes of SQLGetInfo, catalog result column names, table types, the
// catalog kind that lists tables by query, and the service type map.
//
// Every constant is an inline variable: one object for the whole library,
// initialised at load before any ODBC call, in the order written here, and
// never changed afterwards. Any thread reads them without a lock.
#ifndef QUARRY_DRIVER_DRIVER_CONSTANTS_H
#define QUARRY_DRIVER_DRIVER_CONSTANTS_H

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "metadata_fetcher/info_type_list.h"

// Literal affixes and creation parameters of the type descriptions.
inline const std::string EMPTY_PREFIX = "";
inline const std::string EMPTY_SUFFIX = "";
inline const std::string LITERAL_VARBINARY_PREFIX = "0x'";
inline const std::string LITERAL_CHAR_PREFIX = "'";
inline const std::string LITERAL_CHAR_SUFFIX = "'";
inline const std::string CREATE_CHAR_PARAMS = "length";

// Printable names of the ODBC SQL types.
namespace SQL_TYPES {
inline const std::string BIT = "BIT";
inline const std::string TINYINT = "TINYINT";
inline const std::string SMALLINT = "SMALLINT";
inline const std::string INTEGER = "INTEGER";
inline const std::string BIGINT = "BIGINT";
inline const std::string REAL = "REAL";
inline const std::string FLOAT = "FLOAT";
inline const std::string DOUBLE = "DOUBLE";
inline const std::string NUMERIC = "NUMERIC";
inline const std::string DECIMAL = "DECIMAL";
inline const std::string DATE = "DATE";
inline const std::string TIME = "TIME";
inline const std::string TIMESTAMP = "TIMESTAMP";
inline const std::string CHAR = "CHAR";
inline const std::string WCHAR = "WCHAR";
inline const std::string VARCHAR = "VARCHAR";
inline const std::string WVARCHAR = "WVARCHAR";
inline const std::string LONGVARCHAR = "LONGVARCHAR";
inline const std::string WLONGVARCHAR = "WLONGVARCHAR";
inline const std::string BINARY = "BINARY";
inline const std::string VARBINARY = "VARBINARY";
inline const std::string GUID = "GUID";
inline const std::string UNKNOWN = "UNKNOWN";
}  // namespace SQL_TYPES

// Texts of the driver information answers. SQL_INFO_DB_NAME is also the
// connection and server name of every diagnostic record.
inline const std::string SQL_INFO_SUPPORTED = "Y";
inline const std::string SQL_INFO_NOT_SUPPORTED = "N";
inline const std::string SQL_INFO_CATALOG = "catalog";
inline const std::string SQL_INFO_SCHEMA = "schema";
inline const std::string SQL_INFO_TABLE = "table";
inline const std::string SQL_INFO_DB_NAME = "Corvane Quarry";
inline const std::string DRIVER_NAME = "Corvane Quarry ODBC Driver";
inline const std::string DRIVER_VERSION = "2.0.6.0";
inline const std::string CATALOG_SEPARATOR = ".";
inline const std::string IDENTIFIER_QUOTE_CHAR = "\"";
inline const std::string ESCAPE_SEARCH_CHAR = "\\";
inline const std::string ODBC_VERSION_SUPPORT = "03.80";
inline const std::string DEFAULT_CHARACTER_SET = "UTF-8_BINARY";
inline const std::string ENGINE_VERSION_PREFIX = "Quarry engine version ";
inline const std::string EMPTY_INFO_TEXT = "";

// Width classes of the information types: the set that holds a type decides
// the width and signedness of its answer; a type in none is not answered.
#define QUARRY_INFO_CODE_(code, answer) static_cast<int32_t>(code),
inline const std::unordered_set<int32_t> SQL_GET_INFO_SMALLINT = {QUARRY_INFO_SMALLINT_LIST(QUARRY_INFO_CODE_)};
inline const std::unordered_set<int32_t> SQL_GET_INFO_INTEGER = {QUARRY_INFO_INTEGER_LIST(QUARRY_INFO_CODE_)};
inline const std::unordered_set<int32_t> SQL_GET_INFO_STRING = {QUARRY_INFO_STRING_LIST(QUARRY_INFO_CODE_)};
inline const std::unordered_set<int32_t> SQL_GET_INFO_USMALLINT = {QUARRY_INFO_USMALLINT_LIST(QUARRY_INFO_CODE_)};
inline const std::unordered_set<int32_t> SQL_GET_INFO_UINTEGER = {QUARRY_INFO_UINTEGER_LIST(QUARRY_INFO_CODE_)};
#undef QUARRY_INFO_CODE_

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
#define QUARRY_COLUMN_NAME_(name) inline const std::string name = #name;
QUARRY_CATALOG_COLUMN_LIST(QUARRY_COLUMN_NAME_)
#undef QUARRY_COLUMN_NAME_
}  // namespace CATALOG_METADATA_COLUMN_NAMES

// Type names as the query service spells them.
namespace QUARRY_TYPES {
inline const std::string BOOLEAN = "boolean";
inline const std::string TINYINT = "tinyint";
inline const std::string SMALLINT = "smallint";
inline const std::string INT = "int";
inline const std::string INTEGER = "integer";
inline const std::string BIGINT = "bigint";
inline const std::string DOUBLE = "double";
inline const std::string FLOAT = "float";
inline const std::string REAL = "real";
inline const std::string DECIMAL = "decimal";
inline const std::string CHAR = "char";
inline const std::string VARCHAR = "varchar";
inline const std::string STRING = "string";
inline const std::string BINARY = "binary";
inline const std::string DATE = "date";
inline const std::string TIMESTAMP = "timestamp";
inline const std::string ARRAY = "array";
inline const std::string MAP = "map";
inline const std::string STRUCT = "struct";
inline const std::string ROW = "row";
inline const std::string UNKNOWN = "unknown";
inline const std::string TIME_WITH_TZ = "time with time zone";
inline const std::string TIMESTAMP_WITH_TZ = "timestamp with time zone";
inline const std::string TIME = "time";
inline const std::string VARBINARY = "varbinary";
inline const std::string INTERVAL_Y_M = "interval year to month";
inline const std::string INTERVAL_D_S = "interval day to second";
inline const std::string YEAR = "interval year";
inline const std::string MONTH = "interval month";
inline const std::string DAY = "interval day";
inline const std::string HOUR = "interval hour";
inline const std::string MINUTE = "interval minute";
inline const std::string SECOND = "interval second";
}  // namespace QUARRY_TYPES

// The service names listed, in this order, for SQL_VARCHAR and SQL_WVARCHAR
// in the type-information result.
inline const std::vector<std::string> VARCHAR_TYPES = {QUARRY_TYPES::VARCHAR, QUARRY_TYPES::STRING, QUARRY_TYPES::ARRAY,
                                                       QUARRY_TYPES::MAP, QUARRY_TYPES::STRUCT};

// SQL types for which the type-information result has no rows.
inline const std::unordered_set<int32_t> UNSUPPORTED_SQL_DATA_TYPES = {
    SQL_TYPE_TIME, SQL_NUMERIC, SQL_LONGVARCHAR, SQL_GUID, SQL_FLOAT, SQL_WLONGVARCHAR, SQL_BINARY, SQL_LONGVARBINARY};

// Table types, in the order the table-type listing returns them.
namespace TABLE_TYPES {
inline const std::string TABLE = "TABLE";
inline const std::string VIEW = "VIEW";
inline const std::string EXTERNAL_TABLE = "EXTERNAL_TABLE";
inline const std::string MANAGED_TABLE = "MANAGED_TABLE";
inline const std::string SYSTEM_TABLE = "SYSTEM TABLE";
inline const std::string VIRTUAL_VIEW = "VIRTUAL_VIEW";
}  // namespace TABLE_TYPES

// The data catalog kind whose tables are listed with a query.
namespace CATALOG_TYPE {
inline const std::string SPROCKET = "SPROCKET";
}  // namespace CATALOG_TYPE

// Service type name -> ODBC SQL type. Exact, case-sensitive keys; the
// interval field types have no entry.
inline const std::unordered_map<std::string, int16_t> quarry_to_sql = {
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

#endif
