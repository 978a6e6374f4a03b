// Shared helpers of the conversion engine: exact decimal numbers
// (`NumericHolder` and the SQL_NUMERIC_STRUCT packing), the bit rule, date
// and time formatting, and the interval helpers. The text parsers live in
// cell_text.h.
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

// The 01S07 text of digits dropped to fit a scale.
extern const char* const NUMERIC_TRUNCATION_MESSAGE_;  // "Data converted with truncation of fractional digits."

// Fits `holder` to the context's precision and scale: the one rule of every
// number brought to a smaller scale (a floating value's shortest text, a
// numeric structure of a larger scale, a DECIMAL cell, an integer toward a
// negative scale). Digits beyond the scale are rounded half away from zero
// ("1.005" at scale 2 is 1.01, "-0.005" -0.01, "19.99" at scale 0 20), with
// 01S07 "Data converted with truncation of fractional digits." when one of
// them is not zero (recorded over no pending warning); zeros are appended
// for a larger scale. Throws 22003 (the pending warning cleared) when the
// value has whole digits and they and the scale exceed the precision (a
// carry may add one: "99.995" at (4,2)). Integer targets do not come here:
// they drop the fraction.
void RoundPrecisionAndScale(NumericHolder& holder, ConversionContext& context);

// `holder`, fitted to the context's scale, into `numeric` with the context's
// precision and scale: its digits packed (PackNumericDigits, 22003 beyond
// 2^128 - 1), its sign, a zero never negative.
void HolderToNumeric(const NumericHolder& holder, const ConversionContext& context, tagSQL_NUMERIC_STRUCT& numeric);

// Packs at most 18 digits into the low eight value bytes.
void TransformToNumeric64(const NumericHolder& holder, tagSQL_NUMERIC_STRUCT& numeric);
// Packs up to 39 digits into the 16 value bytes; 22003 beyond 2^128 - 1.
void TransformToNumeric128(const NumericHolder& holder, tagSQL_NUMERIC_STRUCT& numeric);
// Clears the value bytes and packs the digits with whichever of the two
// fits their count.
void PackNumericDigits(const NumericHolder& holder, tagSQL_NUMERIC_STRUCT& numeric);

// Decimal text of a structure, from its magnitude and scale alone (the
// precision byte is not trusted): (scale 2, 12345) "123.45", (scale -2, 5)
// "500", negative sign "-". Never fails.
std::string TransformNumericToString(tagSQL_NUMERIC_STRUCT numeric);

// ---------------------------------------------------------------------------
// Bits

// 0 and 1 pass; anything else clears the pending warning and throws 22003.
void CheckBooleanAndThrow(signed char value, ConversionContext& context);

// ---------------------------------------------------------------------------
// Dates and times

// Today's local date into year, month and day; std::runtime_error "Can't
// retrieve the current date." when the clock cannot be broken down.
void FillTimestampCurrentTime(tagTIMESTAMP_STRUCT& timestamp);
std::tm GetCurrentTimeStruct();

// `width` digits, zero-padded, the most significant cut: (2, 123) "23";
// a negative value gives zeros.
std::string GetFormatedNumber(int width, int value);
// The same digits written at `out`; returns the end (out + width).
char* PutFormatedNumber(char* out, int width, int value);
// Milliseconds of a nanosecond fraction, at least three digits.
std::string GetFormattedFraction(SQLUINTEGER fraction);
// All fraction digits of a nanosecond fraction: nine digits with trailing
// zeros removed down to at least three ("005", "123456789", "0000005").
std::string GetFullFraction(SQLUINTEGER fraction);
// The same digits written at `out` (at most ten); returns their end.
char* PutFullFraction(char* out, SQLUINTEGER fraction);

// ---------------------------------------------------------------------------
// Intervals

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
