// Shared parsers, checks and text helpers of the conversion engine: exact
// decimal numbers (`NumericHolder` and the SQL_NUMERIC_STRUCT packing), the
// number syntax check, the bit rule, date/time text parsing and formatting,
// and the interval helpers.
//
// All routines are pure functions of their arguments (the date helpers read
// the local clock) and run in the C locale. Errors are thrown as SqlException
// with return code -1 after the TRACE line of the engine's convention;
// warnings are recorded in the ConversionContext.
#ifndef QUARRY_DRIVER_CONVERSION_DATA_TYPES_UTILS_H
#define QUARRY_DRIVER_CONVERSION_DATA_TYPES_UTILS_H

#include <sql.h>
#include <sqlext.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "conversion/converter.h"


// Records a warning (message and SQLSTATE) in the context; the dispatch
// reports it with SQL_SUCCESS_WITH_INFO.
void WarnConversion(ConversionContext& context, const char* message, const char* state);

// ---------------------------------------------------------------------------
// Exact numeric values

// A parsed decimal number: the integer `digits` divided by 10^scale,
// negative when `sign` is 0.
struct NumericHolder {
    int sign = 0;        // 1 positive, 0 negative
    int precision = 0;   // decimal digits the value needs
    int scale = 0;       // digits of `digits` after the decimal point
    std::string digits;  // magnitude, most significant first; may be empty (zero)
};

// Parses plain or exponent notation ("-12.50", "1.5E+3") into `holder`.
// Throws 22018 for anything else (and for an exponent above 1000).
void BuildFromScientificNotation(const std::string& text, NumericHolder& holder);

// Logs "Invalid character value:" with the text and throws 22018.
[[noreturn]] void ThrowOnNumericParseError(const std::string& text);

// Fits `holder` to the context's precision and scale: zeros appended for a
// larger scale, digits dropped (truncated, never rounded; 01S07 "Data
// converted with truncation of fractional digits." for a dropped non-zero)
// for a smaller one. Throws 22003 when the digits exceed the precision.
void AdjustPrecisionAndScale(NumericHolder& holder, ConversionContext& context);

// Packs at most 18 digits into the low eight value bytes.
void TransformToNumeric64(const NumericHolder& holder, tagSQL_NUMERIC_STRUCT& numeric);
// Packs up to 39 digits into the 16 value bytes; 22003 beyond 2^128 - 1.
void TransformToNumeric128(const NumericHolder& holder, tagSQL_NUMERIC_STRUCT& numeric);
// Clears the value bytes and packs the digits with whichever of the two
// fits their count.
void PackNumericDigits(const NumericHolder& holder, tagSQL_NUMERIC_STRUCT& numeric);

// Text to structure with the context's precision and scale; returns the
// context's has_warning.
SQLRETURN TransformToNumeric(const std::string& text, tagSQL_NUMERIC_STRUCT& numeric,
                             ConversionContext& context);

// Decimal text of a structure, from its magnitude and scale alone (the
// precision byte is not trusted): (scale 2, 12345) "123.45", (scale -2, 5)
// "500", negative sign "-". Never fails.
std::string TransformNumericToString(tagSQL_NUMERIC_STRUCT numeric);

// ---------------------------------------------------------------------------
// Numbers and bits

// Shape check of the tolerant integer parse; `is_scientific` is written only
// when the result is true.
bool IsValidNumber(const std::string& text, bool& is_scientific);

// 0 and 1 pass; anything else clears the pending warning and throws 22003.
void CheckBooleanAndThrow(signed char value, ConversionContext& context);

// ---------------------------------------------------------------------------
// Dates and times

// Read position over a text.
struct TextView {
    const char* data;
    std::size_t size;
};

// Reads "hh:mm:ss", "YYYY-MM-DD" or "YYYY-MM-DD hh:mm:ss[.f...]" (spaces
// around it allowed) into `timestamp`, which the caller zeroed. A time alone
// gets today's local date. Fraction digits beyond the context's precision
// are dropped with 01S07. Throws 22018 for anything else.
void RetrieveTimestampData(const std::string& text, tagTIMESTAMP_STRUCT& timestamp, ConversionContext& context);
void RetrieveDateFromString(TextView& view, tagTIMESTAMP_STRUCT& timestamp);
void RetrieveTimeFromString(TextView& view, tagTIMESTAMP_STRUCT& timestamp);
void RetrieveFractionFromString(TextView& view, tagTIMESTAMP_STRUCT& timestamp, ConversionContext& context);
int CharToDigit(char c);
void HandleCharAndThrowOnMiss(char actual, char expected);
void CheckBoundariesAndThrowOnMiss(int value, int lowest, int highest);

// Today's local date into year, month and day; std::runtime_error "Can't
// retrieve the current date." when the clock cannot be broken down.
void FillTimestampCurrentTime(tagTIMESTAMP_STRUCT& timestamp);
std::tm GetCurrentTimeStruct();

// `width` digits, zero-padded, the most significant cut: (2, 123) "23";
// a negative value gives zeros.
std::string GetFormatedNumber(int width, int value);
// Milliseconds of a nanosecond fraction, at least three digits.
std::string GetFormattedFraction(SQLUINTEGER fraction);
// All fraction digits of a nanosecond fraction: nine digits with trailing
// zeros removed down to at least three ("005", "123456789", "0000005").
std::string GetFullFraction(SQLUINTEGER fraction);

// ---------------------------------------------------------------------------
// Intervals

// True when the first non-white-space character is "-"; 22018 for a text of
// white space only.
bool IsNegativeInterval(const std::string& text);
// Characters after the first "." (all must be digits: otherwise "01000"
// "Failed to parse numeric string.").
std::size_t GetStringFractionDigits(const std::string& text);
// Scales a fraction read from `text` to microseconds (01S07 when digits are lost).
SQLUINTEGER GetIntervalFractionFromString(const std::string& text, SQLUINTEGER fraction,
                                          ConversionContext& context);
// 22003 when `value` has more decimal digits than `precision` allows.
void VerifyLeadingPrecisionAndThrow(SQLUINTEGER value, SQLUINTEGER precision);
// 101..113 -> 1..13; std::runtime_error "Not an interval type:<code>" otherwise.
SQLINTERVAL GetIntervalSubType(SQLSMALLINT c_type);
// 1..13 -> 101..113; -1 otherwise.
SQLSMALLINT ConvertIntervalToCType(int kind);
// "%d %02d:%02d:%02d.%0<fraction_precision>d", built for the given context.
std::string GetDayToSecondStringPattern(const ConversionContext& context);
// Rescales a fraction of `digits` digits to min(fraction_precision, 6) digits.
SQLUINTEGER GetFractionWithPrecision(SQLUINTEGER fraction, int digits, ConversionContext& context);

#endif
