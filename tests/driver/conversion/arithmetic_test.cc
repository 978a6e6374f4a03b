// Conversions between arithmetic values, numbers parsed from text, and the
// bit rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "conversion/cell_text.h"
#include "conversion/converter.h"
#include "conversion/data_types_utils.h"
#include "conversion_support.h"

namespace {

// What one conversion into a 64-bit-or-narrower integer, a float, a double
// or a bit gives: the value written (as a double) and the outcome.
struct Case {
    ColumnW cell;
    SQLSMALLINT c_type;
    // Compared only when the outcome is a success or a warning. Rows that expect an error put 0
    // here and nothing reads it.
    double expected;
    Outcome outcome;
};

// Chooses the C++ type whose size matches the C type, since the conversion writes that many bytes,
// and widens the result to double so that one table can hold rows of every type. Each call makes
// its own context, so a warning from one row cannot reach the next. `service_text` switches text
// cells from the tolerant parse to the strict one.
double Read(const ColumnW& cell, SQLSMALLINT c_type, Outcome& o, bool service_text = false) {
    ConversionContext context;
    context.service_text = service_text;
    switch (c_type) {
        case SQL_C_STINYINT: return ConvertTo<signed char>(cell, c_type, &o, &context);
        case SQL_C_UTINYINT:
        // A bit is written as one whole byte, so it shares the unsigned char read. Only `c_type`
        // tells the converter to apply the bit rule.
        case SQL_C_BIT: return ConvertTo<unsigned char>(cell, c_type, &o, &context);
        case SQL_C_SSHORT: return ConvertTo<short>(cell, c_type, &o, &context);
        case SQL_C_USHORT: return ConvertTo<unsigned short>(cell, c_type, &o, &context);
        case SQL_C_SLONG: return ConvertTo<int>(cell, c_type, &o, &context);
        case SQL_C_ULONG: return ConvertTo<unsigned int>(cell, c_type, &o, &context);
        // A double holds 53 significant bits, so large 64-bit results are rounded here:
        // 9223372036854775807 becomes 2^63. The expected literals round the same way, so such rows
        // match, but they cannot tell the maximum from its near neighbours.
        case SQL_C_SBIGINT: return static_cast<double>(ConvertTo<long>(cell, c_type, &o, &context));
        case SQL_C_UBIGINT: return static_cast<double>(ConvertTo<unsigned long>(cell, c_type, &o, &context));
        case SQL_C_FLOAT: return ConvertTo<float>(cell, c_type, &o, &context);
        case SQL_C_DOUBLE: return ConvertTo<double>(cell, c_type, &o, &context);
    }
    // A non-fatal failure: the row is reported and the remaining rows still run.
    ADD_FAILURE() << "unexpected C type " << c_type;
    return 0;
}

// Runs every row even after a mismatch, and names the failing one by its zero-based position in
// the table. Inserting a row therefore shifts the numbers of those after it.
void RunCases(const std::vector<Case>& cases, bool service_text = false) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Outcome o;
        const double value = Read(c.cell, c.c_type, o, service_text);
        EXPECT_EQ(o, c.outcome) << "case " << i;
        // Success and success with a warning are non-negative return codes, so a truncated value
        // is checked as well as its warning. The comparison is by `==`, so it does not see the
        // sign of a zero, and a row expecting NaN could never pass.
        if (o.rc >= 0) {
            EXPECT_EQ(value, c.expected) << "case " << i;
        }
    }
}

const Outcome kRangeError = Error("22003", kRange);
const Outcome kInvalidError = Error("22018", kInvalid);
const Outcome kFractionWarning = Warning("01S07", kFraction);

// The range is checked on the value before its fraction is cut. 2147483647.5 is refused for a
// 32-bit integer although cutting it would give 2147483647, which fits, and -0.5 is refused for an
// unsigned type although it would give 0. -0.0 passes because it is not less than zero.
TEST(ConversionArithmetic, IntegerRangesAndFloatingTruncation) {
    // 2^63 is exact as a double and one past the largest signed 64-bit value, while -2^63 is
    // exactly the smallest. The largest value itself rounds up to 2^63 as a double, so a plain
    // "greater than the maximum" test would let 2^63 through. The float rows at 2^31 and 2^32
    // probe the same edge for 32-bit types.
    const double two63 = std::ldexp(1.0, 63);
    RunCases({
        {Cell<int>(70000), SQL_C_SSHORT, 0, kRangeError},
        {Cell<short>(-1), SQL_C_USHORT, 0, kRangeError},
        {Cell<unsigned long>(1UL << 63), SQL_C_SBIGINT, 0, kRangeError},
        {Cell<long>(-1), SQL_C_UBIGINT, 0, kRangeError},
        {Cell<unsigned char>(200), SQL_C_STINYINT, 0, kRangeError},
        {Cell<unsigned char>(200), SQL_C_SLONG, 200, kOk},
        {Cell<short>(-32768), SQL_C_SLONG, -32768, kOk},
        {Cell<unsigned long>(18446744073709551615UL), SQL_C_DOUBLE, 18446744073709551615.0, kOk},
        {Cell<double>(2.5), SQL_C_SLONG, 2, kFractionWarning},
        {Cell<double>(-2.5), SQL_C_SLONG, -2, kFractionWarning},
        {Cell<double>(3.0), SQL_C_SLONG, 3, kOk},
        {Cell<double>(2147483647.5), SQL_C_SLONG, 0, kRangeError},
        {Cell<float>(2147483648.0f), SQL_C_SLONG, 0, kRangeError},
        {Cell<float>(4294967296.0f), SQL_C_ULONG, 0, kRangeError},
        {Cell<double>(two63), SQL_C_SBIGINT, 0, kRangeError},
        {Cell<double>(-two63), SQL_C_SBIGINT, -two63, kOk},
        {Cell<double>(std::ldexp(1.0, 64)), SQL_C_UBIGINT, 0, kRangeError},
        {Cell<double>(-0.5), SQL_C_ULONG, 0, kRangeError},
        {Cell<double>(-0.0), SQL_C_ULONG, 0, kOk},
        {Cell<double>(INFINITY), SQL_C_SBIGINT, 0, kRangeError},
        {Cell<double>(-INFINITY), SQL_C_STINYINT, 0, kRangeError},
        {Cell<double>(INFINITY), SQL_C_FLOAT, 0, kRangeError},
        {Cell<double>(1e39), SQL_C_FLOAT, 0, kRangeError},
        {Cell<double>(0.1), SQL_C_FLOAT, 0.1f, kOk},
        // Not a number has no integer value.
        {Cell<double>(NAN), SQL_C_SLONG, 0, kRangeError},
        {Cell<float>(NAN), SQL_C_UBIGINT, 0, kRangeError},
        {Cell(BooleanType{1}), SQL_C_DOUBLE, 1, kOk},
    });
}

// A 64-bit integer, a 32-bit integer and a double into their own C types
// (the pairs a bound fetch meets most, converted without the dispatch):
// the value's bytes, the indicator at the type's size, and a buffer or an
// indicator left out is simply not written.
template <typename T>
void ExpectSameValueOut(const std::vector<T>& values, const std::vector<SQLSMALLINT>& c_types) {
    for (const T value : values) {
        for (const SQLSMALLINT c_type : c_types) {
            const std::string where = std::to_string(value) + " into " + std::to_string(c_type);
            // All four combinations run, including the one with neither buffer nor indicator,
            // which must still succeed.
            for (const bool withBuffer : {true, false}) {
                for (const bool withIndicator : {true, false}) {
                    T out;
                    // Filled with a known pattern, so that a write of too few bytes shows up in
                    // the comparison below.
                    std::memset(&out, 0x5A, sizeof out);
                    T untouched;
                    std::memset(&untouched, 0x5A, sizeof untouched);
                    // -9 is neither the size of a value nor SQL_NULL_DATA (-1), so it remains only
                    // if the indicator was not written.
                    SQLLEN indicator = -9;
                    const Outcome o = Convert(Cell<T>(value), c_type, withBuffer ? &out : nullptr, sizeof out,
                                              withIndicator ? &indicator : nullptr);
                    EXPECT_EQ(o, kOk) << where;
                    // Bytes are compared instead of values because NaN is unequal to itself and
                    // -0.0 equals 0.0. With `==`, the first would fail for a correct copy and the
                    // second would hide a lost sign.
                    EXPECT_EQ(std::memcmp(&out, withBuffer ? &value : &untouched, sizeof out), 0) << where;
                    EXPECT_EQ(indicator, withIndicator ? static_cast<SQLLEN>(sizeof(T)) : -9) << where;
                }
            }
        }
    }
}

TEST(ConversionArithmetic, ValuesIntoTheirOwnCTypes) {
    ExpectSameValueOut<long>({std::numeric_limits<long>::min(), -1, 0, 1, std::numeric_limits<long>::max()},
                             {SQL_C_SBIGINT});
    ExpectSameValueOut<int>({std::numeric_limits<int>::min(), -1, 0, 7, std::numeric_limits<int>::max()},
                            {SQL_C_SLONG, SQL_C_LONG});
    // Values whose bits are easily lost on the way: both zeros, the smallest subnormal, infinity
    // and a quiet NaN. None may be normalised or refused, because source and target are the same
    // type.
    ExpectSameValueOut<double>({-0.0, 0.0, 0.8571428571428572, -1e308, std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()},
                               {SQL_C_DOUBLE});
}

TEST(ConversionArithmetic, DecimalTextAndBytes) {
    // Dropped digits give a warning only if one of them is not zero: "12.50" warns and "12.00"
    // does not. Binary cells are taken as the raw bytes of the target, so their length must equal
    // its size: 01 00 00 00 reads as 1 on a little-endian machine, while three bytes for an int or
    // none for a double are refused. The explicit length 4 keeps the string from ending at its
    // first zero byte.
    RunCases({
        {Cell(NumericType{"12.50"}), SQL_C_SLONG, 12, kFractionWarning},
        {Cell(NumericType{"12.00"}), SQL_C_SLONG, 12, kOk},
        {Cell(NumericType{"12"}), SQL_C_SLONG, 12, kOk},
        {Cell(NumericType{"1e-5"}), SQL_C_SLONG, 0, kInvalidError},
        {Cell(NumericType{"abc"}), SQL_C_SLONG, 0, kInvalidError},
        {Cell(NumericType{"-12.5"}), SQL_C_DOUBLE, -12.5, kOk},
        {Cell(NumericType{"300"}), SQL_C_STINYINT, 0, kRangeError},
        {Cell(BinaryType{std::string("\x01\x00\x00\x00", 4)}), SQL_C_SLONG, 1, kOk},
        {Cell(BinaryType{"abc"}), SQL_C_SLONG, 0, Error("22003", kSize)},
        {Cell(BinaryType{""}), SQL_C_DOUBLE, 0, Error("22003", kSize)},
    });
}

TEST(ConversionArithmetic, BitRule) {
    // For numbers the fraction is cut first and the result must be 0 or 1, so 1.5 gives 1 with a
    // warning and 2.0 is out of range. That makes -0.5 a 0 with a warning here, though it is a
    // range error for SQL_C_ULONG. 300 must be refused before it is narrowed, as its low byte
    // alone would be 44. A binary cell skips the rule and its byte is copied as it is, here 5.
    RunCases({
        {Cell<int>(1), SQL_C_BIT, 1, kOk},
        {Cell<int>(2), SQL_C_BIT, 0, kRangeError},
        {Cell<int>(300), SQL_C_BIT, 0, kRangeError},
        {Cell<signed char>(-1), SQL_C_BIT, 0, kRangeError},
        {Cell<double>(1.5), SQL_C_BIT, 1, kFractionWarning},
        {Cell<double>(0.5), SQL_C_BIT, 0, kFractionWarning},
        {Cell<double>(-0.5), SQL_C_BIT, 0, kFractionWarning},
        {Cell<double>(2.0), SQL_C_BIT, 0, kRangeError},
        {Cell(BinaryType{"\x05"}), SQL_C_BIT, 5, kOk},
        {Cell(NumericType{"1.0"}), SQL_C_BIT, 1, kOk},
        {TextCell(" 1 "), SQL_C_BIT, 1, kOk},
        {Cell(tagDATE_STRUCT{2024, 1, 1}), SQL_C_BIT, 0, Error("07006", kUnsupported)},
    });
}

// Text into integers: the tolerant path (application text) and the strict
// path (the service's own rendering).
TEST(ConversionTextToNumber, TolerantPath) {
    // Blanks and tabs around a number are dropped, but not inside it. For integers an exponent
    // counts only after a decimal point: "1.0e5" is 100000 and "1e5" is invalid, though a double
    // takes both. A minus sign for an unsigned target is a range error before the digits are
    // looked at, so "-0" and even "-abc" give 22003. Range also wins over a lost fraction, as
    // "99999.5" into a short shows.
    RunCases({
        {TextCell(" 42 "), SQL_C_SLONG, 42, kOk},
        {TextCell("\t42"), SQL_C_SLONG, 42, kOk},
        {TextCell("4 2"), SQL_C_SLONG, 0, kInvalidError},
        {TextCell(""), SQL_C_SLONG, 0, kInvalidError},
        {TextCell("   "), SQL_C_SLONG, 0, kInvalidError},
        {TextCell(".5"), SQL_C_SLONG, 0, kInvalidError},
        {TextCell("-"), SQL_C_SLONG, 0, kInvalidError},
        {TextCell("12.00"), SQL_C_SLONG, 12, kOk},
        {TextCell("12."), SQL_C_SLONG, 12, kOk},
        {TextCell("12.50"), SQL_C_SLONG, 12, kFractionWarning},
        {TextCell("1e5"), SQL_C_SLONG, 0, kInvalidError},
        {TextCell("1.0e5"), SQL_C_SLONG, 100000, kOk},
        {TextCell("1.5E+2"), SQL_C_SLONG, 150, kOk},
        {TextCell("1.5e-3"), SQL_C_SLONG, 0, kFractionWarning},
        {TextCell("-0"), SQL_C_ULONG, 0, kRangeError},
        {TextCell("-5"), SQL_C_USHORT, 0, kRangeError},
        {TextCell("-abc"), SQL_C_ULONG, 0, kRangeError},
        {TextCell("\t-5"), SQL_C_UBIGINT, 0, kRangeError},
        {TextCell("+7"), SQL_C_UTINYINT, 7, kOk},
        {TextCell("32767"), SQL_C_SSHORT, 32767, kOk},
        {TextCell("32768"), SQL_C_SSHORT, 0, kRangeError},
        {TextCell("-32768"), SQL_C_SSHORT, -32768, kOk},
        {TextCell("99999.5"), SQL_C_SSHORT, 0, kRangeError},
        {TextCell("9223372036854775807"), SQL_C_SBIGINT, 9223372036854775807.0, kOk},
        {TextCell("9223372036854775808"), SQL_C_SBIGINT, 0, kRangeError},
        {TextCell("18446744073709551615"), SQL_C_UBIGINT, 18446744073709551615.0, kOk},
        {TextCell("18446744073709551616"), SQL_C_UBIGINT, 0, kRangeError},
        {TextCell("1,5"), SQL_C_SLONG, 0, kInvalidError},
        {TextCell(" 2.5 "), SQL_C_DOUBLE, 2.5, kOk},
        {TextCell("1e5"), SQL_C_DOUBLE, 100000, kOk},
        {TextCell("1e400"), SQL_C_DOUBLE, 0, kRangeError},
        {TextCell("-1e400"), SQL_C_DOUBLE, 0, kRangeError},
        {TextCell("1e39"), SQL_C_FLOAT, 0, kRangeError},
        {TextCell("inf"), SQL_C_DOUBLE, INFINITY, kOk},
        {TextCell("2.5x"), SQL_C_DOUBLE, 0, kInvalidError},
        {TextCell("x"), SQL_C_DOUBLE, 0, kInvalidError},
        // Subnormal and underflowed results are values, not range errors.
        {TextCell("4.9e-324"), SQL_C_DOUBLE, 4.9e-324, kOk},
        {TextCell("1e-400"), SQL_C_DOUBLE, 0, kOk},
        {TextCell("1e-40"), SQL_C_FLOAT, 1e-40f, kOk},
    });
}

TEST(ConversionTextToNumber, StrictPath) {
    // Integers keep the leading number and warn about the rest, so "12abc" gives 12 with 01S07.
    // Floating targets must use up the whole text: a leading blank is accepted, a trailing blank
    // or newline is not. Some rows sit at rounding edges: 2.2250738585072011e-308 lies just below
    // the smallest normal double, and 3.4028236e38 just above the largest float.
    RunCases(
        {
            {TextCell("12abc"), SQL_C_SLONG, 12, kFractionWarning},
            {TextCell("abc"), SQL_C_SLONG, 0, kInvalidError},
            {TextCell("70000.5"), SQL_C_SSHORT, 0, kRangeError},
            {TextCell(" 2.5 "), SQL_C_DOUBLE, 0, kInvalidError},
            {TextCell("-1"), SQL_C_UBIGINT, 0, kRangeError},
            // The service's floating text: plain decimal forms and the forms only
            // strtod knows give the same values and errors.
            {TextCell("-.5e1"), SQL_C_DOUBLE, -5, kOk},
            {TextCell("5."), SQL_C_DOUBLE, 5, kOk},
            {TextCell("0.1000000000000000055511151231257827"), SQL_C_DOUBLE, 0.1, kOk},
            {TextCell("2.2250738585072011e-308"), SQL_C_DOUBLE, 2.2250738585072011e-308, kOk},
            {TextCell("4.9e-324"), SQL_C_DOUBLE, 4.9e-324, kOk},
            {TextCell("1e-400"), SQL_C_DOUBLE, 0, kOk},
            {TextCell("1e400"), SQL_C_DOUBLE, 0, kRangeError},
            {TextCell("3.4028236e38"), SQL_C_FLOAT, 0, kRangeError},
            {TextCell("+2.5"), SQL_C_DOUBLE, 2.5, kOk},
            {TextCell(" 2.5"), SQL_C_DOUBLE, 2.5, kOk},
            {TextCell("0x1p3"), SQL_C_DOUBLE, 8, kOk},
            {TextCell("-0x10"), SQL_C_DOUBLE, -16, kOk},
            {TextCell("-inf"), SQL_C_DOUBLE, -INFINITY, kOk},
            {TextCell("1e"), SQL_C_DOUBLE, 0, kInvalidError},
            {TextCell("-"), SQL_C_DOUBLE, 0, kInvalidError},
            {TextCell("."), SQL_C_DOUBLE, 0, kInvalidError},
            {TextCell("1.5\n"), SQL_C_DOUBLE, 0, kInvalidError},
        },
        /*service_text=*/true);
}

TEST(ConversionTextToNumber, FailedNarrowingDropsThePendingWarning) {
    ConversionContext context;
    short value = 0;
    // The text first reads as the long 99999 with a fraction lost, which on its own is a warning,
    // and then fails to fit a short, whose maximum is 32767. The extra parentheses keep the macro
    // from splitting its argument at the template's comma.
    EXPECT_THROW((StringToIntegralProxy<short, long>("99999.5", value, context)), SqlException);
    // The caller gets the error alone. A warning left in the context would still be pending after
    // the failure.
    EXPECT_FALSE(context.has_warning);
}

// The check looks at the shape of the text and does not ask for a digit: "+" and two tabs pass, so
// a true result does not promise a number. An exponent needs a point before it, and may hold one
// sign, even at its end, but not two: "1.5e3-" passes and "1.5e+3-" does not. Empty text and bytes
// outside ASCII are refused.
TEST(ConversionTextToNumber, SyntaxCheck) {
    struct Shape {
        const char* text;
        bool valid;
        bool scientific;
    };
    for (const Shape& s : {Shape{"1.0e5", true, true}, Shape{"1.E5", true, true}, Shape{"1e5", false, false},
                           Shape{"+", true, false}, Shape{"\t\t", true, false}, Shape{"1.5e3-", true, true},
                           Shape{"1.5e+3-", false, false}, Shape{"12  ", true, false}, Shape{"1..2", false, false},
                           Shape{"1\xC3\xA9", false, false}, Shape{"", false, false}}) {
        // Set anew for each text, so that a true from the one before cannot satisfy this one.
        bool scientific = false;
        EXPECT_EQ(IsValidNumber(s.text, scientific), s.valid) << s.text;
        // For a refused text the flag has no agreed value, so it is not compared.
        if (s.valid) {
            EXPECT_EQ(scientific, s.scientific) << s.text;
        }
    }
}

}  // namespace
