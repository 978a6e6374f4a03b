// Exact numeric values: text into the numeric structure, the structure's
// text form, and conversions with the structure on either side.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "conversion/cell_text.h"
#include "conversion/converter.h"
#include "conversion/data_types_utils.h"
#include "conversion_support.h"

namespace {

using uint128 = unsigned __int128;

// Packs a magnitude into `val` with the least significant byte first: 12345 is 0x3039, so val[0]
// is 0x39 and val[1] is 0x30. Sign 1 means positive and 0 negative. Nothing checks that the digits
// fit the precision, which lets the tests build structures that contradict themselves, such as
// precision 2 with magnitude 12345.
tagSQL_NUMERIC_STRUCT Numeric(int precision, int scale, int sign, uint128 magnitude) {
    tagSQL_NUMERIC_STRUCT n{};
    n.precision = static_cast<SQLCHAR>(precision);
    n.scale = static_cast<SQLSCHAR>(scale);
    n.sign = static_cast<SQLCHAR>(sign);
    for (int i = 0; i < 16; ++i) n.val[i] = static_cast<SQLCHAR>(magnitude >> (8 * i));
    return n;
}

// The inverse of Numeric's byte loop: it starts at val[15], the most significant byte, and shifts
// each later one in below it. Precision, scale and sign play no part, so 1.0 and 10 give the same
// magnitude.
uint128 MagnitudeOf(const tagSQL_NUMERIC_STRUCT& n) {
    uint128 m = 0;
    for (int i = 15; i >= 0; --i) m = (m << 8) | n.val[i];
    return m;
}

// Exact up to n = 38. 10^39 is above the largest 128-bit value (about 3.4 * 10^38) and would wrap
// silently. Zero or a negative n gives 1.
uint128 Pow10(int n) {
    uint128 v = 1;
    while (n-- > 0) v *= 10;
    return v;
}

// One row: the source cell, the precision and scale requested through the context, and the
// expected result. Magnitude comes before sign here, the reverse of Numeric's argument order.
// Where the outcome is an error, magnitude and sign are only fillers, because the loop compares
// them only on success.
struct ToNumericCase {
    ColumnW cell;
    int precision;
    int scale;
    uint128 magnitude;
    int sign;
    Outcome outcome;
};

TEST(ConversionNumeric, IntoTheStructure) {
    // 2^128 - 1, the largest magnitude the 16 value bytes can hold. It has 39 digits, so the text
    // one above it also fits precision 39 and has to be refused because of the storage, not the
    // digit count.
    const uint128 max128 = ~static_cast<uint128>(0);
    // The expected magnitude is the value scaled by 10^scale after rounding: "123.456" at scale 2
    // is 12345.6, so 12346 with a warning, while "123.450" drops only a zero and gives no warning.
    // The precision limits the digits after rounding, so 99.995 at (4, 2) becomes 100.00, five
    // digits, and is out of range. A result of zero carries sign 1 even from a negative source
    // such as -0.004.
    const std::vector<ToNumericCase> cases = {
        {TextCell("123.45"), 10, 2, 12345, 1, kOk},
        {TextCell("123.456"), 10, 2, 12346, 1, Warning("01S07", kNumericFraction)},
        {TextCell("123.454"), 10, 2, 12345, 1, Warning("01S07", kNumericFraction)},
        {TextCell("123.450"), 10, 2, 12345, 1, kOk},
        {TextCell("12345.6"), 4, 0, 0, 1, Error("22003", kRange)},
        {TextCell("1.5E+3"), 10, 0, 1500, 1, kOk},
        {TextCell("1.5e3"), 10, 0, 1500, 1, kOk},
        {TextCell("15E2"), 10, 0, 1500, 1, kOk},
        {TextCell("1.5E-3"), 10, 4, 15, 1, kOk},
        {TextCell("12.5e-1"), 3, 2, 125, 1, kOk},
        {TextCell("1e1000"), 38, 0, 0, 1, Error("22003", kRange)},
        {TextCell("1e1001"), 38, 0, 0, 1, Error("22018", kInvalid)},
        {TextCell("-"), 38, 0, 0, 1, kOk},
        {TextCell("."), 38, 0, 0, 1, kOk},
        {TextCell(""), 38, 0, 0, 1, Error("22018", kInvalid)},
        {TextCell("  "), 38, 0, 0, 1, Error("22018", kInvalid)},
        {TextCell("1,5"), 38, 0, 0, 1, Error("22018", kInvalid)},
        {TextCell("5  "), 38, 0, 5, 1, kOk},
        {TextCell("5 6"), 38, 0, 0, 1, Error("22018", kInvalid)},
        {TextCell("-00012.50"), 10, 2, 1250, 0, kOk},
        {TextCell("0"), 2, 2, 0, 1, kOk},
        {TextCell("340282366920938463463374607431768211455"), 39, 0, max128, 1, kOk},
        {TextCell("340282366920938463463374607431768211456"), 39, 0, 0, 1, Error("22003", kRange)},
        {TextCell("1000000000000000000000000000000000000000"), 40, 0, 0, 1, Error("22003", kRange)},
        {Cell(NumericType{"-12.50"}), 5, 1, 125, 0, kOk},
        // A DECIMAL cell at a smaller scale (SQLGetData's default is 0) is rounded half away from zero,
        // as a floating value is, with 01S07 where a digit other than zero is dropped.
        {Cell(NumericType{"19.99"}), 38, 0, 20, 1, Warning("01S07", kNumericFraction)},
        {Cell(NumericType{"19.95"}), 38, 1, 200, 1, Warning("01S07", kNumericFraction)},
        {Cell(NumericType{"19.94"}), 38, 1, 199, 1, Warning("01S07", kNumericFraction)},
        {Cell(NumericType{"-19.99"}), 38, 0, 20, 0, Warning("01S07", kNumericFraction)},
        {Cell(NumericType{"-0.005"}), 10, 2, 1, 0, Warning("01S07", kNumericFraction)},
        {Cell(NumericType{"-0.004"}), 10, 2, 0, 1, Warning("01S07", kNumericFraction)},
        {Cell(NumericType{"0.999"}), 10, 0, 1, 1, Warning("01S07", kNumericFraction)},
        {Cell(NumericType{"99.995"}), 4, 2, 0, 1, Error("22003", kRange)},
        {Cell(NumericType{"1234567890123456789.5"}), 38, 0, 1234567890123456790ULL, 1,
         Warning("01S07", kNumericFraction)},
        // Integers: scale 0 keeps the magnitude, other scales refit it.
        {Cell<short>(-32768), 5, 0, 32768, 0, kOk},
        {Cell<short>(-32768), 4, 0, 0, 0, Error("22003", kRange)},
        {Cell<int>(12345), 10, 2, 1234500, 1, kOk},
        {Cell<int>(12345), 6, 2, 0, 1, Error("22003", kRange)},
        {Cell<int>(12345), 10, -2, 123, 1, Warning("01S07", kNumericFraction)},
        {Cell<int>(-12350), 10, -2, 124, 0, Warning("01S07", kNumericFraction)},
        {Cell<int>(0), 2, 2, 0, 1, kOk},
        {Cell<long>(-9223372036854775807L - 1), 19, 0, static_cast<uint128>(1) << 63, 0, kOk},
        {Cell<unsigned long>(18446744073709551615UL), 21, 1, static_cast<uint128>(18446744073709551615UL) * 10, 1, kOk},
        // Floating values are the shortest text they read back from (a float's own), rounded half away
        // from zero where the scale ends it; 01S07 when a dropped digit is not zero.
        {Cell<double>(0.5), 38, 0, 1, 1, Warning("01S07", kNumericFraction)},
        {Cell<double>(0.3), 10, 2, 30, 1, kOk},
        {Cell<double>(2.675), 10, 2, 268, 1, Warning("01S07", kNumericFraction)},  // binary 2.67499999...
        {Cell<double>(1.005), 10, 2, 101, 1, Warning("01S07", kNumericFraction)},  // binary 1.00499999...
        {Cell<double>(-2147483648.9), 38, 8, 214748364890000000ULL, 0, kOk},
        {Cell<double>(0.1), 38, 30, Pow10(29), 1, kOk},
        {Cell<double>(123456789.12345678), 38, 8, 12345678912345678ULL, 1, kOk},
        {Cell<double>(-0.0), 10, 2, 0, 1, kOk},
        {Cell<double>(-0.001), 10, 2, 0, 1, Warning("01S07", kNumericFraction)},
        {Cell<double>(5e-324), 38, 20, 0, 1, Warning("01S07", kNumericFraction)},
        {Cell<double>(0.5), 10, 3, 500, 1, kOk},
        {Cell<double>(1e20), 38, 0, Pow10(20), 1, kOk},
        {Cell<double>(99.995), 4, 2, 0, 1, Error("22003", kRange)},  // 100.00
        {Cell<double>(INFINITY), 38, 0, 0, 1, Error("22018", kInvalid)},
        {Cell<double>(NAN), 38, 0, 0, 1, Error("22018", kInvalid)},
        {Cell<float>(0.1f), 38, 20, Pow10(19), 1, kOk},
        {Cell<float>(2.675f), 10, 8, 267500000, 1, kOk},
        {Cell<float>(77551032.0f), 10, 0, 77551032, 1, kOk},
        {Cell<float>(-2.5f), 5, 1, 25, 0, kOk},
        // Byte strings must be exactly one structure.
        {Cell(BinaryType{std::string(18, '\0')}), 38, 0, 0, 1, Error("22003", kSize)},
        {Cell(BinaryType{std::string(20, '\0')}), 38, 0, 0, 1, Error("22003", kSize)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ToNumericCase& c = cases[i];
        // A new context for each row, since a has_warning left set by an earlier row would spoil
        // the check on the error branch.
        ConversionContext context;
        context.precision = static_cast<SQLSMALLINT>(c.precision);
        context.scale = static_cast<SQLSMALLINT>(c.scale);
        Outcome o;
        SQLLEN indicator = 0;
        tagSQL_NUMERIC_STRUCT result{};
        // The fill makes an untouched buffer recognisable: no row asks for a precision of 0xCC
        // (204), so finding that byte afterwards shows the failed conversion wrote no precision.
        std::memset(&result, 0xCC, sizeof result);
        o = Convert(c.cell, SQL_C_NUMERIC, &result, sizeof result, &indicator, &context);
        EXPECT_EQ(o, c.outcome) << "case " << i;
        // Checked before the branch, so the length is expected on failures as well: 19 is one byte
        // each for precision, scale and sign plus 16 of value.
        EXPECT_EQ(indicator, 19) << "case " << i;
        if (o.rc >= 0) {
            // The comparison is made inside EXPECT_TRUE so that gtest is not asked to print a
            // 128-bit integer; the case index, counted from 0, identifies the row.
            EXPECT_TRUE(MagnitudeOf(result) == c.magnitude) << "case " << i;
            EXPECT_EQ(result.sign, c.sign) << "case " << i;
            EXPECT_EQ(result.precision, c.precision) << "case " << i;
            EXPECT_EQ(result.scale, static_cast<SQLSCHAR>(c.scale)) << "case " << i;
        } else {
            EXPECT_EQ(result.precision, 0xCC) << "case " << i;  // the buffer is untouched
            // An error has to stand alone. For 99.995 at (4, 2) the rounding also drops a digit
            // other than zero, yet no warning may remain next to the 22003.
            EXPECT_FALSE(context.has_warning) << "case " << i;
        }
    }
}

// Plain decimal texts are read without the digit string of the general path: both give the same
// structure, warning and error for every scale and precision.
TEST(ConversionNumeric, PlainTextAgreesWithTheGeneralPath) {
    // Hides the Outcome used by the other tests. An empty `error` means that the run threw
    // nothing, and only then is `numeric` meaningful.
    struct Outcome {
        tagSQL_NUMERIC_STRUCT numeric{};
        bool warned = false;
        std::string error;
    };
    // Runs one text through either road under the same precision and scale. The general road takes
    // three steps in a fixed order: parse into a holder, round the holder to the context, then
    // write the structure from it. The other road is the single call to TransformToNumeric.
    auto run = [](const std::string& text, SQLSMALLINT precision, SQLSMALLINT scale, bool general) {
        Outcome out;
        // Both runs start from the same fill, so the later memcmp of the whole structure also
        // exposes a byte that one road writes and the other leaves alone.
        std::memset(&out.numeric, 0xAB, sizeof out.numeric);
        ConversionContext context;
        context.precision = precision;
        context.scale = scale;
        try {
            if (general) {
                NumericHolder holder;
                BuildFromScientificNotation(text, holder);
                RoundPrecisionAndScale(holder, context);
                HolderToNumeric(holder, context, out.numeric);
            } else {
                TransformToNumeric(text, out.numeric, context);
            }
        } catch (const SqlException& e) {
            out.error = e.getSqlState();
        }
        // Read after the try block, so a warning raised before an exception is recorded and
        // compared too.
        out.warned = context.has_warning;
        return out;
    };
    // The texts cover signs, a missing integer or fraction part, leading zeros, and lengths of 18
    // and 19 digits. Several carry when rounded: at scale 2, 19.995 becomes 20.00 and 99.995
    // becomes 100.00, which needs five digits and so exceeds precision 3 but not 10.
    const char* texts[] = {"0",
                           "-0",
                           "+7",
                           "007.50",
                           "12345.678",
                           "-12345.678",
                           ".5",
                           "5.",
                           "-.05",
                           "0.000",
                           "999999999999999999",
                           "1234567890123456789",
                           "100",
                           "1.23456789012345678",
                           "00000000000000000000012.5",
                           "19.995",
                           "-0.005",
                           "99.995",
                           "0.995",
                           "-999999999999999999.5"};
    for (const char* text : texts) {
        for (SQLSMALLINT scale : {0, 2, 5, 18}) {
            // Precision 3 is paired with scales 5 and 18 as well, so the roads must also agree
            // where the scale is larger than the precision.
            for (SQLSMALLINT precision : {3, 10, 38}) {
                SCOPED_TRACE(std::string(text) + " p" + std::to_string(precision) + " s" + std::to_string(scale));
                const Outcome fast = run(text, precision, scale, false);
                const Outcome general = run(text, precision, scale, true);
                EXPECT_EQ(general.error, fast.error);
                EXPECT_EQ(general.warned, fast.warned);
                // After an error the structure holds no result to compare; the check on `error`
                // above already requires both roads to fail alike.
                if (general.error.empty()) {
                    EXPECT_EQ(0, std::memcmp(&general.numeric, &fast.numeric, sizeof fast.numeric));
                }
            }
        }
    }
}

// The accepted counterpart of the 18-byte and 20-byte rows in IntoTheStructure. Comparing all 19
// bytes shows that the source's own precision, scale and negative sign arrive along with its
// magnitude.
TEST(ConversionNumeric, ByteStringOfOneStructureIsCopied) {
    const tagSQL_NUMERIC_STRUCT source = Numeric(7, 3, 0, 987654);
    const auto result = ConvertTo<tagSQL_NUMERIC_STRUCT>(
        Cell(BinaryType{std::string(reinterpret_cast<const char*>(&source), 19)}), SQL_C_NUMERIC);
    EXPECT_EQ(std::memcmp(&result, &source, 19), 0);
}

// The scale alone places the decimal point: magnitude 5 at scale 3 is padded to "0.005", and at
// scale -2 it gains two zeros, "500". The sign byte is printed even for zero, hence "-0".
TEST(ConversionNumeric, TextForm) {
    struct Case {
        tagSQL_NUMERIC_STRUCT numeric;
        const char* text;
    };
    for (const Case& c : {
             Case{Numeric(5, 2, 1, 12345), "123.45"},
             Case{Numeric(5, 3, 1, 5), "0.005"},
             Case{Numeric(4, 2, 1, 0), "0.00"},
             Case{Numeric(3, 0, 0, 0), "-0"},
             Case{Numeric(38, 0, 1, ~static_cast<uint128>(0)), "340282366920938463463374607431768211455"},
             // The precision byte does not cut digits.
             Case{Numeric(0, 0, 1, 42), "42"},
             Case{Numeric(2, 1, 1, 12345), "1234.5"},
             Case{Numeric(3, -2, 1, 5), "500"},
         }) {
        EXPECT_EQ(TransformNumericToString(c.numeric), c.text);
    }
    // NumericType's byte form is the structure built from its text.
    unsigned char bytes[19];
    SQLLEN indicator = 0;
    EXPECT_EQ(Convert(Cell(NumericType{"-12.50"}), SQL_C_BINARY, bytes, sizeof bytes, &indicator), kOk);
    EXPECT_EQ(indicator, 19);
    // The trailing zero of "12.50" counts: four digits at scale 2, magnitude 1250. That is 0x04E2,
    // so the low byte 0xE2 comes first and 0x04 second.
    EXPECT_EQ(bytes[0], 4);  // precision
    EXPECT_EQ(bytes[1], 2);  // scale
    EXPECT_EQ(bytes[2], 0);  // sign
    EXPECT_EQ(bytes[3], 1250 & 0xFF);
    EXPECT_EQ(bytes[4], 1250 >> 8);
}

TEST(ConversionNumeric, OutOfTheStructure) {
    const tagSQL_NUMERIC_STRUCT minus_123_45 = Numeric(5, 2, 0, 12345);
    Outcome o;
    EXPECT_EQ(ConvertTo<double>(Cell(minus_123_45), SQL_C_DOUBLE, &o), -123.45);
    EXPECT_EQ(o, kOk);
    EXPECT_EQ(ConvertTo<float>(Cell(minus_123_45), SQL_C_FLOAT, &o), -123.45f);
    // Integer targets cut the fraction toward zero and warn, whereas a structure target rounds
    // half away from zero.
    EXPECT_EQ(ConvertTo<int>(Cell(minus_123_45), SQL_C_SLONG, &o), -123);
    EXPECT_EQ(o, Warning("01S07", kFraction));
    ConvertTo<unsigned int>(Cell(minus_123_45), SQL_C_ULONG, &o);
    EXPECT_EQ(o, Error("22003", kRange));
    // 2^128 - 1 lies just above the largest finite float, 2^128 - 2^104, and would round to
    // infinity, so it has to be refused.
    ConvertTo<float>(Cell(Numeric(39, 0, 1, ~static_cast<uint128>(0))), SQL_C_FLOAT, &o);
    EXPECT_EQ(o, Error("22003", kRange));
    // Range by value, whatever the precision byte holds.
    for (SQLSMALLINT c_type : {SQL_C_STINYINT, SQL_C_UTINYINT, SQL_C_SSHORT, SQL_C_USHORT, SQL_C_SLONG, SQL_C_ULONG,
                               SQL_C_SBIGINT, SQL_C_UBIGINT, SQL_C_BIT}) {
        // Zeroed and eight bytes wide so that one variable serves every target: on a little-endian
        // machine a narrower write lands in the low bytes and the whole still reads as 1.
        long long value = 0;
        SQLLEN indicator = 0;
        EXPECT_EQ(Convert(Cell(Numeric(38, 0, 1, 1)), c_type, &value, 8, &indicator), kOk) << c_type;
        EXPECT_EQ(value, 1) << c_type;
    }
    EXPECT_EQ(ConvertTo<unsigned char>(Cell(Numeric(3, 0, 1, 200)), SQL_C_UTINYINT, &o), 200);
    ConvertTo<signed char>(Cell(Numeric(3, 0, 1, 200)), SQL_C_STINYINT, &o);
    EXPECT_EQ(o, Error("22003", kRange));
    // Signed 64-bit range is not symmetric: magnitude 2^63 is the minimum when negative, but one
    // too large when positive, as the next conversion checks.
    EXPECT_EQ(ConvertTo<long>(Cell(Numeric(20, 0, 0, static_cast<uint128>(1) << 63)), SQL_C_SBIGINT, &o),
              -9223372036854775807L - 1);
    EXPECT_EQ(o, kOk);
    ConvertTo<long>(Cell(Numeric(20, 0, 1, static_cast<uint128>(1) << 63)), SQL_C_SBIGINT, &o);
    EXPECT_EQ(o, Error("22003", kRange));
    // A negative scale multiplies: 7 at scale -2 is 7 * 10^2 = 700.
    EXPECT_EQ(ConvertTo<int>(Cell(Numeric(5, -2, 1, 7)), SQL_C_SLONG, &o), 700);
}

TEST(ConversionNumeric, IntoAnotherStructure) {
    ConversionContext context;
    context.precision = 5;
    context.scale = 3;
    // The same precision and scale copy the source, even one that breaks them.
    const tagSQL_NUMERIC_STRUCT odd = Numeric(5, 3, 1, 9999999);
    Outcome o;
    auto result = ConvertTo<tagSQL_NUMERIC_STRUCT>(Cell(odd), SQL_C_NUMERIC, &o, &context);
    EXPECT_EQ(o, kOk);
    EXPECT_EQ(std::memcmp(&result, &odd, 19), 0);
    // Toward a smaller scale the value is rounded half away from zero, as a floating value is.
    struct Case {
        tagSQL_NUMERIC_STRUCT source;
        int precision;
        int scale;
        uint128 magnitude;
        int sign;
        Outcome outcome;
    };
    // 12.345 at scale 2 becomes 12.35, magnitude 1235. The pair -0.005 and -0.004 lies on either
    // side of the half: the first rounds to -0.01 and keeps sign 0, the second to zero with sign
    // 1. Going from 1.250 to 1.25 loses only a zero and stays silent, and a larger scale appends
    // zeros, 12.5 to 12.500.
    for (const Case& c : {
             Case{Numeric(5, 3, 1, 12345), 5, 2, 1235, 1, Warning("01S07", kNumericFraction)},
             Case{Numeric(4, 3, 1, 1005), 10, 2, 101, 1, Warning("01S07", kNumericFraction)},
             Case{Numeric(4, 3, 0, 5), 10, 2, 1, 0, Warning("01S07", kNumericFraction)},
             Case{Numeric(4, 3, 0, 4), 10, 2, 0, 1, Warning("01S07", kNumericFraction)},
             Case{Numeric(4, 3, 1, 1250), 10, 2, 125, 1, kOk},
             Case{Numeric(5, 3, 1, 99995), 4, 2, 0, 1, Error("22003", kRange)},
             Case{Numeric(3, 1, 1, 125), 10, 3, 12500, 1, kOk},
         }) {
        SCOPED_TRACE(TransformNumericToString(c.source) + " at (" + std::to_string(c.precision) + "," +
                     std::to_string(c.scale) + ")");
        // The context is shared with the copy above and with earlier rows, so it is reset before
        // each conversion to drop their precision, scale and warning.
        context = ConversionContext{};
        context.precision = static_cast<SQLSMALLINT>(c.precision);
        context.scale = static_cast<SQLSMALLINT>(c.scale);
        result = ConvertTo<tagSQL_NUMERIC_STRUCT>(Cell(c.source), SQL_C_NUMERIC, &o, &context);
        EXPECT_EQ(o, c.outcome);
        if (o.rc >= 0) {
            EXPECT_TRUE(MagnitudeOf(result) == c.magnitude);
            EXPECT_EQ(result.sign, c.sign);
            EXPECT_EQ(result.scale, c.scale);
        }
    }
}

// Dates and times have no exact numeric form, so the pair of types itself is refused with 07006,
// unlike the 22018 and 22003 errors, which depend on the value. The converted results are ignored
// because only the outcome matters.
TEST(ConversionNumeric, RefusedSources) {
    Outcome o;
    ConvertTo<tagSQL_NUMERIC_STRUCT>(Cell(tagTIMESTAMP_STRUCT{2024, 1, 1, 0, 0, 0, 0}), SQL_C_NUMERIC, &o);
    EXPECT_EQ(o, Error("07006", kUnsupported));
    ConvertTo<tagSQL_NUMERIC_STRUCT>(Cell(TimeType{}), SQL_C_NUMERIC, &o);
    EXPECT_EQ(o, Error("07006", kUnsupported));
}

}  // namespace
