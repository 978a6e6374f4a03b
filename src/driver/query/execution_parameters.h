// Execution parameters: the values bound to a statement's parameter markers
// rendered as the SQL literal texts that travel beside the unchanged query
// text, one per marker in marker order (for example CAST(12 AS INTEGER),
// DECIMAL '1.50', DOUBLE '2.5', CAST('abc' AS CHAR(3)), CAST(NULL AS DATE)).
//
// Each value is converted from the kind of its C type into the kind of the
// parameter's SQL type with the conversions of conversion/converter.h,
// written as text in the C locale whatever locale the application set, and
// wrapped into the literal form of the SQL type. A floating value is written
// as ToString writes it: the fewest digits that read back as it (DOUBLE
// '0.30000000000000004', REAL '0.1', a float as a float), save that without
// an exponent every whole digit is written, so that a float from 2^25 to
// 10^8 is its exact integer, which may have a digit more than the fewest
// (REAL '77551032', where 77551030 reads back as the same float).
// Toward DECIMAL and NUMERIC a number of a larger scale, a floating value's
// text or a numeric structure, is rounded half away from zero at the
// parameter's scale (1.005 at scale 2 is DECIMAL '1.01'; 01S07 when a digit
// other than zero was dropped; a zero never negative); toward an integer type
// its fraction is dropped (01S07). A character value toward a number is read
// as an SQL numeric literal (NumericLiteralToNumber: "1e3" is 1000, "0x10" is
// refused); toward DECIMAL, NUMERIC or an integer type (scale 0) one with
// digits other than zeros beyond the scale is refused, neither cut nor
// rounded. Character values are always quoted with every "'" doubled, and
// refused when they hold a NUL character, so a bound value can never change
// the statement; every other literal is written by the driver from a
// converted value. Literals are never written to the driver log; only their
// SQL type and length are.
//
// Failures are thrown as SqlException with its SQLSTATE and SQL_ERROR. The
// first failure ends the call. A refusal of a parameter's value names the
// parameter in front of its text, the conversion's own as well: "The value of
// parameter 2: String data, right truncated" (22001), "The value of
// parameter 1: Numeric value out of range." (22003); a standard exception
// from the conversion becomes HY000 in the same form.
//
// Thread safety: called under the owning statement's mutex; no shared state.
#ifndef QUARRY_DRIVER_QUERY_EXECUTION_PARAMETERS_H
#define QUARRY_DRIVER_QUERY_EXECUTION_PARAMETERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "conversion/converter.h"

// One literal per parameter. `parameters[i]` holds the application's value
// in the kind of its C type (read by AssignSqlDataToColumn); `contexts[i]`
// describes it: target_type the SQL type, source_type the C type, buffer and
// indicator the application's pointers, buffer_length the column size,
// precision and scale from the implementation descriptor, `append` set for a
// value sent with SQLPutData. Four passes over all parameters, each finished
// before the next starts:
//   1. a null data pointer without data at execution needs an indicator of
//      SQL_NULL_DATA or SQL_DEFAULT_PARAM: else "HY009" "Data buffer is NULL,
//      and SQL_DEFAULT_PARAM/SQL_NULL_DATA not set.";
//   2. conversion into the SQL type's kind (SQL_DEFAULT_PARAM keeps the
//      kind's empty value), after a SQL_C_CHAR value, whole now, is checked
//      to be UTF-8: else "HY000" "The value of parameter <n> is not UTF-8
//      (narrow text, SQL_C_CHAR)." (ThrowUnreadableText, with the origin
//      TextOrigin::ProgramBuffer); a character value longer than a non-zero column
//      size (in characters, not for data at execution) fails with "22001"
//      "String data, right truncated"; one holding a NUL character with
//      "22018"; a SQL_C_CHAR or SQL_C_WCHAR value toward a number that is
//      no SQL numeric literal with "22018", and one toward SQL_DECIMAL,
//      SQL_NUMERIC, SQL_TINYINT, SQL_SMALLINT, SQL_INTEGER or SQL_BIGINT
//      whose digits beyond the scale are not all zeros ("19.995" at scale 2,
//      "1.5e0" toward SQL_INTEGER; "19.990" is 19.99) with "22001" "String
//      data, right truncated".
//      Warnings such as "01S07" stay recorded in the context;
//   3. the value's text;
//   4. the literal; NULL values become typed NULLs (CAST(NULL AS INTEGER),
//      CAST(NULL AS DOUBLE), CAST(NULL AS VARCHAR), ...); a SQL type
//      without a literal form throws "HY000" "Invalid SQL type requested.
//      SQL type: SQL_GUID (-11)." (the type's name and code).
// "HY000" "Column not initialized." for a value that was never read. Each of
// these messages comes after "The value of parameter <n>: ", but the UTF-8
// refusal's, which names the parameter itself.
std::vector<std::string> ContructExecutionParameters(std::vector<ExecutionParameter>& parameters,
                                                     std::vector<ConversionContext>& contexts);

// `count` texts "NULL".
std::vector<std::string> BuildNullExecutionParameters(uint64_t count);

// SqlException "Column not initialized." ("HY000") unless the value is set.
void CheckIfDataIsSetOrThrow(const ColumnW& value);

// A warning that a conversion recorded in a parameter's context.
struct ParameterWarning {
    std::string state;
    std::string message;
};

// The recorded warnings, in marker order; each context's warning is cleared.
std::vector<ParameterWarning> TakeParameterWarnings(std::vector<ConversionContext>& contexts);

#endif
