// Type rules, catalog arguments and driver information.
//
// Stateless functions over the constant tables of driver_constants.h:
//  - the mapping of the service's type texts (bare names, decimal(p,s),
//    varchar(n), nested array<..>/map(..)/row(..)) to ODBC SQL types and the
//    sizes, precisions, display and octet lengths, default C types and
//    descriptor defaults derived from them;
//  - the attribute cells of catalog and type-information rows;
//  - the translation of catalog arguments (search patterns, identifiers,
//    table-type lists) into whole-name regular expressions;
//  - the SQLGetInfo answers.
//
// Every function may be called from any thread at any time. Failures are
// thrown: SqlException where the application is to see an SQLSTATE, a
// standard exception (reported as "HY000") otherwise. Texts returned by
// reference are constants that live as long as the library.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_METADATA_UTILS_H
#define QUARRY_DRIVER_METADATA_FETCHER_METADATA_UTILS_H

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

class ConnectionSettings;
struct ColumnW;

// Limits of the scale columns of type information rows.
inline constexpr int16_t MIN_INT_SCALE = 0;
inline constexpr int16_t MAX_INT_SCALE = 0;
inline constexpr int16_t MAX_DECIMAL_PRECISION_SCALE = 38;
inline constexpr int16_t MIN_TIMESTAMP_DATE_SCALE = 3;
inline constexpr int16_t MAX_TIMESTAMP_DATE_SCALE = 3;

// ---------------------------------------------------------------------------
// Service types
// ---------------------------------------------------------------------------

// SQL type of a bare service type name (exact, case-sensitive). Unknown
// name: ERROR log "Unknown Quarry data type:" and SqlException
// "Invalid data type", "HY000", SQL_ERROR.
int16_t MapQuarryTypeToSqlType(const std::string& name);

// The bare name of a type text: everything before the first '<' or '('
// (whichever comes first), else the whole text. map(varchar, array<int>)
// gives "map".
std::string RemoveOtherInfoFromType(const std::string& text);

// True when the text names a nested type ("array", "struct", "map" or "row"
// anywhere in it).
bool IsComplexType(const std::string& text);

// (precision, scale) of a column of SQL type t and service type text; S and
// X are the StringColumnLength and ComplexTypeColumnLength settings. Every
// service type of the type map has an answer; a type without one throws
// std::runtime_error "Unknown data type!".
std::pair<int32_t, int32_t> GetPrecScaleFromQuarryType(int16_t t, const std::string& text, int32_t S, int32_t X);

// (precision, scale) of decimal(p,s). No '(' or no ',' after it:
// std::runtime_error "Can not parse data type: " + text; a part that is not
// a number: std::invalid_argument / std::out_of_range.
std::pair<int32_t, int32_t> GetDecimalPrecScale(const std::string& text);

// Length of a character or nested column: S for "string...", X for nested
// types, n for name(n), 1 for a bare "char", 65535 otherwise.
int32_t GetCharacterPrecision(const std::string& text, int32_t S, int32_t X);

// Precision of a fixed-size numeric type; other codes throw
// std::runtime_error "Unknown data type!".
int32_t GetIntegralPrecision(int16_t t);

// Largest length of a character type for type information: X for nested
// types, S for "string", 65535 for "varchar", 255 for "char"; otherwise
// std::runtime_error "Not a character type: " + text.
int32_t GetMaxCharacterLength(const std::string& text, int32_t S, int32_t X);

// SQL_CODE_DATE/TIME/TIMESTAMP (1, 2, 3) for the date, time and timestamp
// types (ODBC 2 and 3 codes), 0 otherwise.
int16_t GetDateTimeSubCode(int16_t t);

// True for the six character types, narrow and wide.
bool IsCharacterType(int16_t t);

// The verbose form of a type code: SQL_DATETIME (9) for the date and
// timestamp codes 9, 11, 91 and 93, the code itself for every other code
// (the time codes 10 and 92 included).
int16_t GetVerboseType(int16_t t);

// COLUMN_SIZE, display size, BUFFER_LENGTH (octet length) of a column and
// the COLUMN_SIZE of a type-information row. P is the precision, D the scale
// (consulted by a decimal's display size and octet length alone), X the
// complex-type length, S the string length. The display size is the length
// of the longest text the driver writes for a value of the column, in bytes
// of UTF-8: a character column's is 4 bytes a character, as its octet length
// is (the bytes of its UTF-8 or UTF-32 text), while its column size counts
// characters; a decimal's is P + 2, P + 3 when all P digits are after the
// point (-0.0025). A type without a size throws std::runtime_error "Unknown
// data type: " + text ("Unknown data type:" + text for GetBufferLength).
int32_t GetColumnSize(int16_t t, const std::string& text, int32_t P, int32_t D, int32_t X);
int32_t GetDisplaySize(int16_t t, const std::string& text, int32_t P, int32_t D, int32_t X);
int32_t GetBufferLength(int16_t t, const std::string& text, int32_t P, int32_t D, int32_t X);
int32_t GetMaximumTypeSize(int16_t t, const std::string& text, int32_t S, int32_t X);

// SQL_DESC_PRECISION of a result column: 0 for character and binary types,
// else min(P, 32767).
int16_t GetColumnPrecision(int16_t t, int32_t P);

// The C type that SQL_C_DEFAULT stands for; unknown code: TRACE log and
// std::runtime_error "Unknown sql data type!".
int16_t GetDefaultCTypeFromSqlType(int16_t t);

// Descriptor defaults of an SQL type (0 for unknown codes).
int32_t GetSqlTypeDescLength(int16_t t);
int16_t GetSqlTypeDescPrecision(int16_t t);
int16_t GetSqlTypeDescScale(int16_t t);
int32_t GetSqlTypeOctetLength(int16_t t);

// Descriptor defaults of a C type (0 for unknown codes).
int32_t GetCtypeDescLengthDefault(int16_t c);
int16_t GetCtypeDescPrecision(int16_t c);

// Octet length of a bound C type; n is the application's buffer length.
// Unknown code: TRACE log and std::runtime_error "Unknown data type!".
int64_t GetBufferLenghtForCType(int16_t c, int64_t n);

// Printable name of an SQL type; "UNKNOWN" (logged at TRACE) for a code
// without one. Never throws.
std::string GetSqlTypeName(int16_t t);

// Service type name of an SQL type for the type-information rows (all but
// the variable-length character types); other codes throw
// std::runtime_error "Unknown data type: " + the code.
std::string_view GetNotVarcharQuarryTypeFromSqlType(int16_t t);

// ---------------------------------------------------------------------------
// Attribute cells of catalog and type-information rows
// ---------------------------------------------------------------------------

// Stores a value into a prepared cell, keeping the cell's kind, and marks it
// set: a number goes into any of the ten plain numeric kinds (converted), a
// text only into the text kind. Any other pairing throws std::runtime_error
// "Failed to assign data, data types do not match!".
void AssignDataDirectly(ColumnW& cell, int64_t value);
void AssignDataDirectly(ColumnW& cell, std::string_view value);

// Each setter stores the attribute of SQL type t into the cell, or marks the
// cell NULL where the type has no such attribute.
void SetDecimalDigits(ColumnW& cell, int16_t t, const std::string& text, int32_t P, int32_t D);
void SetNumPrecRadix(ColumnW& cell, int16_t t);
// `octets` is the column's octet length (GetBufferLength), written for the
// character types only.
void SetCharOctetLength(ColumnW& cell, int16_t t, const std::string& text, int32_t octets);
// v is the row's SQL_DATA_TYPE: the sub-code is given only for 9 (SQL_DATETIME).
void SetDateTimeSub(ColumnW& cell, int16_t t, int16_t v);
void SetLiteralPrefix(ColumnW& cell, int16_t t);
void SetLiteralSuffix(ColumnW& cell, int16_t t);
void SetCreateParams(ColumnW& cell, int16_t t);
void SetUnsignedAttribute(ColumnW& cell, int16_t t);
void SetMinimumScale(ColumnW& cell, int16_t t);
void SetMaximumScale(ColumnW& cell, int16_t t);

// ---------------------------------------------------------------------------
// Catalog arguments
// ---------------------------------------------------------------------------

// The arguments of one catalog function, as whole-name expressions.
struct MetadataParameters {
    std::regex catalog;
    std::regex schema;
    std::regex table;
    std::string tableText;
    std::regex tableType;
    std::regex column;
    std::regex fkCatalog;
    std::regex fkSchema;
    std::regex fkTable;
    std::regex procedure;
    int16_t dataType = 0;
    bool identifierMode = false;
    uint16_t unique = 0;
    uint16_t reserved = 0;

    MetadataParameters() = default;
    MetadataParameters(const MetadataParameters&) = delete;
    MetadataParameters& operator=(const MetadataParameters&) = delete;
    MetadataParameters(MetadataParameters&&) = default;
    MetadataParameters& operator=(MetadataParameters&&) = default;
};

// Builds the expressions of SQLTables/SQLColumns. metadataId non-zero
// (SQL_ATTR_METADATA_ID) compares names literally and without case;
// otherwise the arguments are search patterns, compared with case. Never
// fails on the application's text.
MetadataParameters GetCatalogParameters(const std::string& catalog, const std::string& schema, const std::string& table,
                                        const std::string& column, std::string tableTypes, int32_t metadataId);

// Expression text of a search pattern: '%' -> any run, '_' -> any one
// character, '\' escapes '%', '_' and itself; every other character,
// regular-expression metacharacters included, stands for itself.
std::string ConvertOdbcPatternToECMAScript(const std::string& pattern);

// Expression text of an identifier: the text between the first pair of
// double quotation marks, else the argument without trailing white space;
// every character stands for itself.
std::string ConvertOdbcCatalogParamToIdentifier(const std::string& argument);

// Expression text of a table-type list: "%" alone matches everything;
// otherwise the comma-separated items, blanks around them and apostrophes
// removed, each standing for itself, as alternatives.
std::string ConvertOdbcArgumentListToECMAScriptPattern(const std::string& list);

// A regular expression with the given text that matches characters for
// themselves under the classic locale; caseInsensitive folds ASCII case.
std::regex CompileCatalogExpression(const std::string& text, bool caseInsensitive);

// A regular expression that matches exactly the given name: every character,
// pattern and regular-expression characters included, stands for itself.
std::regex CompileCatalogName(const std::string& name);

// A regular expression for a search-pattern argument (see
// ConvertOdbcPatternToECMAScript).
std::regex CompileCatalogPattern(const std::string& pattern);

// True when the whole name matches the expression.
bool IsResultMatchFilter(const std::string& name, const std::regex& expression);

// ---------------------------------------------------------------------------
// Driver and data-source information (SQLGetInfo)
// ---------------------------------------------------------------------------

// An answer: 16-bit unsigned, 16-bit signed, 32-bit unsigned, 32-bit signed
// or text, in this order of alternatives (the value type of
// GetGeneralInfoRequest, odbc_requests.h).
using GeneralInfoValue = std::variant<uint16_t, int16_t, uint32_t, int32_t, std::string>;
struct GetGeneralInfoRequest;

// The entry point of Connection::RetrieveInformation (SQLGetInfo): answers
// request.infoType into request.value, as the overload below.
SQLRETURN PassDriverAndDataSourceInfoToUser(GetGeneralInfoRequest& request, const ConnectionSettings& settings);

// Answers one information type for a connection: stores the answer, in the
// alternative of its width, into `value` and returns SQL_SUCCESS; a type the
// driver does not answer logs at ERROR, leaves `value` untouched and returns
// SQL_ERROR (no diagnostic record). Reads the "DSN" and "Catalog" settings
// and the engine version, each under the settings' mutex.
SQLRETURN PassDriverAndDataSourceInfoToUser(SQLUSMALLINT infoType, GeneralInfoValue& value,
                                            const ConnectionSettings& settings);

// The per-width answers (same contract; a type outside their width gives
// SQL_ERROR).
SQLRETURN PassDriverAndDataSourceStringInfoToUser(SQLUSMALLINT infoType, GeneralInfoValue& value,
                                                  const ConnectionSettings& settings);
SQLRETURN PassDriverAndDataSourceUSmallintInfoToUser(SQLUSMALLINT infoType, GeneralInfoValue& value,
                                                     const ConnectionSettings& settings);
SQLRETURN PassDriverAndDataSourceSmallintInfoToUser(SQLUSMALLINT infoType, GeneralInfoValue& value,
                                                    const ConnectionSettings& settings);
SQLRETURN PassDriverAndDataSourceIntInfoToUser(SQLUSMALLINT infoType, GeneralInfoValue& value,
                                               const ConnectionSettings& settings);
SQLRETURN PassDriverAndDataSourceUIntInfoToUser(SQLUSMALLINT infoType, GeneralInfoValue& value,
                                                const ConnectionSettings& settings);

// SQL_DBMS_VER from the engine-version text ("Quarry engine version 3" ->
// "03.00.0000"); "00.00.0000" when the text holds no version number.
std::string BuildDbmsVersion(const std::string& engineVersion);

#endif
