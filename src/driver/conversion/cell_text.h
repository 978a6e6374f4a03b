// The text parsers of the conversion engine: every reading of a cell's or a
// parameter's text (numbers, exact numerics, dates, times, timestamps, GUIDs,
// intervals) and the filling of cells from the service's text (`AssignData`,
// declared in converter.h). They run in the C locale, throw the engine's
// SqlExceptions after its TRACE line and record warnings in the context.
#ifndef QUARRY_DRIVER_CONVERSION_CELL_TEXT_H
#define QUARRY_DRIVER_CONVERSION_CELL_TEXT_H

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "conversion/converter.h"
#include "conversion/data_types_utils.h"

// ---------------------------------------------------------------------------
// Numbers (C locale)

// Core 64-bit parse (strtoll/strtoull rules, a minus sign refused for the
// unsigned form). Digits after the number other than ".", "." plus zeros,
// record the 01S07 warning.
template <typename T>
void StringToIntegralConvert(const std::string& text, T& value, ConversionContext& context);

// Strict path: core 64-bit parse of `Wide`, then narrowing into `Target`.
template <typename Target, typename Wide>
void StringToIntegralProxy(const std::string& text, Target& value, ConversionContext& context);

// Tolerant path: spaces stripped, syntax checked, exponent forms through a
// double.
template <typename Wide, typename Target>
void StringToIntegralProxyUnsafe(const std::string& text, Target& value, ConversionContext& context);

// Whole-text floating parse (strtod/strtof rules). Only overflow to
// infinity is a range error; subnormal and underflowed results are values.
template <typename T>
void StringToFloatConvert(const std::string& text, T& value);

// Text into a float or double: the service's own text unchanged, any other
// text with its spaces stripped.
template <typename T>
SQLRETURN FloatingFromText(const std::string& text, T& target, const ConversionContext& context);
// Text into an integer target: strict for the service's text, tolerant otherwise.
template <typename T>
SQLRETURN IntegerFromText(const std::string& text, T& target, ConversionContext& context);
// The service's decimal text into an integer target: a fraction of zeros is
// dropped silently, another fraction with 01S07; other trailing text is 22018.
template <typename T>
SQLRETURN DecimalTextToInteger(const std::string& text, T& target, ConversionContext& context);

// Shape check of the tolerant integer parse; `is_scientific` is written only
// when the result is true.
bool IsValidNumber(const std::string& text, bool& is_scientific);

// ---------------------------------------------------------------------------
// Exact numeric values

// Parses plain or exponent notation ("-12.50", "1.5E+3") into `holder`.
// Throws 22018 for anything else (and for an exponent above 1000).
void BuildFromScientificNotation(const std::string& text, NumericHolder& holder);

// Logs "Invalid character value:" with the text and throws 22018.
[[noreturn]] void ThrowOnNumericParseError(const std::string& text);

// Text (a DECIMAL cell's, a numeric structure's, a character cell's) to a
// structure with the context's precision and scale, as any number is brought
// to a scale (RoundPrecisionAndScale: rounded half away from zero, 01S07
// where a digit other than zero is dropped, a zero never negative); 22018 as
// BuildFromScientificNotation. Returns the context's has_warning.
SQLRETURN TransformToNumeric(const std::string& text, tagSQL_NUMERIC_STRUCT& numeric, ConversionContext& context);

// ---------------------------------------------------------------------------
// A parameter's text toward a number

// A parameter's text (SQL_C_CHAR, SQL_C_WCHAR) toward an integer, a float or
// double, or a numeric structure, read as an SQL numeric literal: an optional
// sign, digits with an optional point and fraction ("5.", ".5"), optionally
// "e" or "E", an optional sign and digits ("1e3", "-2.5E-1"). Blanks (any
// white space) before it and spaces after it are dropped; any other text is
// 22018 ("0x10", "1e", "", "-"). The value, exactly:
// - into an integer, its fraction dropped, with 01S07 when a digit other
//   than zero is; 22003 beyond the type's range, and for a minus sign toward
//   an unsigned type;
// - into a numeric structure of the context's precision and scale, digits
//   beyond the scale dropped, not rounded, with 01S07 when one is not zero
//   (the caller refuses such a text); 22003 when the value has whole digits
//   and they and the scale exceed the precision; a zero never negative;
// - into a float or double, the nearest value, 22003 beyond the type's range
//   (an underflow is a value). The words for NaN and the infinities, "nan",
//   "inf" and "infinity" with either sign and in any letter case, are taken
//   too (the driver writes "nan", "-nan", "inf" and "-inf").
// An exponent is read no further than its outcome needs: "1e999999999" is
// 22003 at once, "1e-999999999" zero (with 01S07 toward an exact type).
template <typename T>
SQLRETURN NumericLiteralToNumber(const std::string& text, T& target, ConversionContext& context);

// ---------------------------------------------------------------------------
// Dates, times and GUIDs

// Read position over a text.
struct TextView {
    const char* data;
    std::size_t size;
};

// Reads "hh:mm:ss", "YYYY-MM-DD" or "YYYY-MM-DD hh:mm:ss[.f...]" (spaces
// around it allowed) into `timestamp`, which the caller zeroed. A time alone
// gets today's local date. Fraction digits beyond the context's precision
// are dropped with 01S07. Throws 22018 for anything else.
void RetrieveTimestampData(std::string_view text, tagTIMESTAMP_STRUCT& timestamp, ConversionContext& context);
// The same reading, quicker, for the forms the service writes:
// "YYYY-MM-DD", alone or followed by " hh:mm:ss" and optionally "." and one
// to nine digits, nothing around it, every field in range. False, with
// nothing written, for any other text, which RetrieveTimestampData then
// reads (the date and time parsers try this one first).
bool ReadServiceTimestamp(std::string_view text, tagTIMESTAMP_STRUCT& timestamp, ConversionContext& context);
void RetrieveDateFromString(TextView& view, tagTIMESTAMP_STRUCT& timestamp);
void RetrieveTimeFromString(TextView& view, tagTIMESTAMP_STRUCT& timestamp);
void RetrieveFractionFromString(TextView& view, tagTIMESTAMP_STRUCT& timestamp, ConversionContext& context);
int CharToDigit(char c);
void HandleCharAndThrowOnMiss(char actual, char expected);
void CheckBoundariesAndThrowOnMiss(int value, int lowest, int highest);

// Text to a time record (SQL_TIME_STRUCT or TimeType: hour, minute, second).
// 22018 when the text holds no ":"; 01S07 when a non-zero fraction is dropped.
// The service's own text (`service_text`) into a TimeType keeps its fraction
// as a timestamp's is kept (the context's precision in digits), without a
// warning.
SQLRETURN ConvertFromStringToTime(const std::string& text, tagTIME_STRUCT& time, ConversionContext& context);
SQLRETURN ConvertFromStringToTime(const std::string& text, TimeType& time, ConversionContext& context);

// "YYYY-MM-DD" (or a timestamp text at midnight) into a date; a time part
// that is not zero warns 01S07; 22018 for a text without "-".
SQLRETURN TextToDate(std::string_view text, tagDATE_STRUCT& date, ConversionContext& context);
SQLRETURN TextToTimestamp(std::string_view text, tagTIMESTAMP_STRUCT& target, ConversionContext& context);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (spaces around it allowed); 22003 otherwise.
SQLRETURN TextToGuid(const std::string& text, tagSQLGUID& guid);

// ---------------------------------------------------------------------------
// Intervals

// True when the first non-white-space character is "-"; 22018 for a text of
// white space only.
bool IsNegativeInterval(const std::string& text);
// Characters after the first "." (all must be digits: otherwise "01000"
// "Failed to parse numeric string.").
std::size_t GetStringFractionDigits(const std::string& text);
// Scales a fraction read from `text` to microseconds (01S07 when digits are lost).
SQLUINTEGER GetIntervalFractionFromString(const std::string& text, SQLUINTEGER fraction, ConversionContext& context);
// A year-to-month ("Y-M"), day-to-second ("D H:M:S[.F]") or single-number
// text into the interval C type of the context's target.
SQLRETURN TextToInterval(const std::string& text, tagSQL_INTERVAL_STRUCT& target, ConversionContext& context);

#endif
