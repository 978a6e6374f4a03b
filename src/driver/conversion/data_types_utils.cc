/*
 * Converts between SQL_NUMERIC_STRUCT values and decimal digits, and formats or checks date,
 * fraction and interval parts. A number on its way to a structure is held as a NumericHolder:
 * RoundPrecisionAndScale fits it to the context, then HolderToNumeric packs its digits into the 16
 * value bytes, while TransformNumericToString goes the other way. HolderToNumeric stamps the
 * context's scale without rescaling, so the fitting has to come first. Nothing is kept between
 * calls: warnings go into the ConversionContext passed in, and errors are thrown.
 */
#include "conversion/data_types_utils.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "conversion/conversion_internal.h"
#include "conversion/conversion_log.h"
#include "text_utils.h"

namespace {

using uint128 = unsigned __int128;

// The value bytes are little-endian, so the walk starts at the last byte and shifts each lower one
// in behind it: val[0] = 0x39 and val[1] = 0x30 give 0x3039, which is 12345.
uint128 Magnitude(const tagSQL_NUMERIC_STRUCT& numeric) {
    uint128 m = 0;
    for (int i = SQL_MAX_NUMERIC_LEN - 1; i >= 0; --i) m = (m << 8) | numeric.val[i];
    return m;
}

std::string DecimalDigits(uint128 m) {
    // The largest 128-bit value has 39 decimal digits, so 48 characters hold any input.
    char buffer[48];
    std::size_t n = 0;
    // The body runs once even for zero, which gives "0" rather than an empty text. Digits come out
    // lowest first and are reversed afterwards.
    do {
        buffer[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    std::reverse(buffer, buffer + n);
    return std::string(buffer, n);
}

}  // namespace

const char* const NUMERIC_TRUNCATION_MESSAGE_ = "Data converted with truncation of fractional digits.";

// Replaces a warning already in the context. A caller that wants to keep the earlier one tests
// has_warning first, as RoundPrecisionAndScale does.
void WarnConversion(ConversionContext& context, const char* message, const char* state) {
    context.has_warning = true;
    context.warning_message = message;
    context.warning_state = state;
}

// ---------------------------------------------------------------------------
// Exact numeric values

void RoundPrecisionAndScale(NumericHolder& holder, ConversionContext& context) {
    // May be negative: 1250 at scale -2 drops two digits, keeps "12", and the dropped '5' rounds
    // it up to "13".
    const int target_scale = context.scale;
    std::string& digits = holder.digits;
    if (target_scale < holder.scale) {
        const std::size_t dropped = static_cast<std::size_t>(holder.scale - target_scale);
        // Past the digits lie the leading zeros the digits do not hold: a
        // first dropped digit there is a zero, which rounds down.
        const std::size_t kept = dropped < digits.size() ? digits.size() - dropped : 0;
        // The size test comes first because it also guards the index: with empty digits, or more
        // dropped than held, there is no digit to look at.
        const bool up = dropped <= digits.size() && digits[kept] >= '5';
        // Has to look before the resize below, which discards the digits being tested.
        if (digits.find_first_not_of('0', kept) != std::string::npos && !context.has_warning) {
            WarnConversion(context, NUMERIC_TRUNCATION_MESSAGE_, FRACTIONAL_TRUNCATION_CODE_);
        }
        digits.resize(kept);
        if (up) {
            // Carries through trailing nines: "1999" cut to "19" becomes "10" in the loop, then
            // "20" by the increment. If every kept digit was a nine, or none was kept, a new
            // leading '1' is inserted, so "9999" becomes "10000".
            std::size_t i = digits.size();
            while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
            if (i == 0) {
                digits.insert(digits.begin(), '1');
            } else {
                ++digits[i - 1];
            }
        }
        holder.scale = target_scale;
        holder.precision = static_cast<int>(digits.size());
    } else if (target_scale > holder.scale) {
        digits.append(static_cast<std::size_t>(target_scale - holder.scale), '0');
        holder.scale = target_scale;
        holder.precision = static_cast<int>(digits.size());
    }
    if (digits.empty()) digits = "0";
    // Tested after rounding, so a digit gained by a carry counts. A precision equal to the scale,
    // as for "123" at scale 3, means there are no whole digits, and the value passes.
    if (holder.precision > context.precision && holder.precision != holder.scale) {
        context.has_warning = false;
        CONVERSION_THROW("RoundPrecisionAndScale", OUT_OF_RANGE_MESSAGE_, OUT_OF_RANGE_CODE_);
    }
}

void HolderToNumeric(const NumericHolder& holder, const ConversionContext& context, tagSQL_NUMERIC_STRUCT& numeric) {
    PackNumericDigits(holder, numeric);
    // Looks for a nonzero digit instead of testing for empty, because a zero can be held as "0" or
    // "000". Thus -0.004 rounded to scale 2 gets sign 1.
    const bool zero = holder.digits.find_first_not_of('0') == std::string::npos;
    numeric.precision = static_cast<SQLCHAR>(context.precision);
    numeric.scale = static_cast<SQLSCHAR>(context.scale);
    numeric.sign = static_cast<SQLCHAR>(zero ? 1 : holder.sign);
}

// Writes the low eight bytes and leaves the upper eight as they are, so the caller clears them
// first. Eighteen digits stay below 10^18 and cannot overflow the 64-bit value.
void TransformToNumeric64(const NumericHolder& holder, tagSQL_NUMERIC_STRUCT& numeric) {
    std::uint64_t value = 0;
    for (char c : holder.digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    for (int i = 0; i < 8; ++i) numeric.val[i] = static_cast<SQLCHAR>(value >> (8 * i));
}

void TransformToNumeric128(const NumericHolder& holder, tagSQL_NUMERIC_STRUCT& numeric) {
    if (holder.digits.size() >= 40) {
        CONVERSION_THROW("TransformToNumeric128", OUT_OF_RANGE_MESSAGE_, OUT_OF_RANGE_CODE_);
    }
    if (holder.digits.empty()) return;
    const uint128 max = ~static_cast<uint128>(0);
    // Continues from the number already in the value bytes, so they must be zero for the digits to
    // stand alone; PackNumericDigits sees to that.
    uint128 value = Magnitude(numeric);
    for (char c : holder.digits) {
        const unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. The condition
        // is value * 10 + d > max, rearranged so that it cannot itself overflow.
        if (value > (max - d) / 10) {
            CONVERSION_THROW("TransformToNumeric128", OUT_OF_RANGE_MESSAGE_, OUT_OF_RANGE_CODE_);
        }
        value = value * 10 + d;
    }
    for (int i = 0; i < SQL_MAX_NUMERIC_LEN; ++i) numeric.val[i] = static_cast<SQLCHAR>(value >> (8 * i));
}

void PackNumericDigits(const NumericHolder& holder, tagSQL_NUMERIC_STRUCT& numeric) {
    std::memset(numeric.val, 0, sizeof numeric.val);
    if (holder.digits.size() <= 18) {
        TransformToNumeric64(holder, numeric);
    } else {
        TransformToNumeric128(holder, numeric);
    }
}

std::string TransformNumericToString(tagSQL_NUMERIC_STRUCT numeric) {
    const uint128 m = Magnitude(numeric);
    const std::string digits = DecimalDigits(m);
    const int n = static_cast<int>(digits.size());
    const int s = numeric.scale;
    std::string text;
    // The extra four cover the sign, a leading zero and the point.
    text.reserve(digits.size() + 4 + static_cast<std::size_t>(s < 0 ? -s : s));
    if (numeric.sign == 0) text.push_back('-');
    if (s <= 0) {
        text += digits;
        // A zero is left as "0" instead of growing into "000".
        if (s < 0 && m != 0) text.append(static_cast<std::size_t>(-s), '0');
        return text;
    }
    // Number of digits before the point. For 12345, scale 2 gives k = 3 and "123.45"; scale 7
    // gives k = -2, so two zeros follow the point: "0.0012345".
    const int k = n - s;
    if (k <= 0) {
        text.push_back('0');
    } else {
        text.append(digits, 0, static_cast<std::size_t>(k));
    }
    text.push_back('.');
    if (k < 0) text.append(static_cast<std::size_t>(-k), '0');
    text.append(digits, static_cast<std::size_t>(std::max(k, 0)), std::string::npos);
    return text;
}

// ---------------------------------------------------------------------------
// Bits

void CheckBooleanAndThrow(signed char value, ConversionContext& context) {
    // The cast maps negative values to 128..255, so one comparison rejects them too: -1 becomes
    // 255.
    if (static_cast<unsigned char>(value) > 1) {
        context.has_warning = false;
        CONVERSION_THROW("CheckBooleanAndThrow", OUT_OF_RANGE_MESSAGE_, OUT_OF_RANGE_CODE_);
    }
}

// ---------------------------------------------------------------------------
// Dates and times

std::tm GetCurrentTimeStruct() {
    std::tm result;
    std::memset(&result, 0, sizeof result);
    const std::time_t now = std::time(nullptr);
    // localtime_r fills the caller's own structure, so concurrent calls do not share a buffer as
    // they would with localtime.
    if (localtime_r(&now, &result) == nullptr) throw std::runtime_error("Can't retrieve the current date.");
    return result;
}

// Sets the three date fields and leaves the time fields as the caller had them. tm_year counts
// from 1900 and tm_mon from 0, hence the offsets.
void FillTimestampCurrentTime(tagTIMESTAMP_STRUCT& timestamp) {
    const std::tm now = GetCurrentTimeStruct();
    timestamp.year = static_cast<SQLSMALLINT>(now.tm_year + 1900);
    timestamp.month = static_cast<SQLUSMALLINT>(now.tm_mon + 1);
    timestamp.day = static_cast<SQLUSMALLINT>(now.tm_mday);
}

char* PutFormatedNumber(char* out, int width, int value) {
    // The usual two-digit fields (month, day, hour, ...) without a loop.
    if (width == 2 && value >= 0 && value < 100) {
        out[0] = static_cast<char>('0' + value / 10);
        out[1] = static_cast<char>('0' + value % 10);
        return out + 2;
    }
    // Fills from the right, so digits beyond the width are lost at the front: (3, 1234) gives
    // "234", (4, 56) gives "0056". No terminator is written.
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + (value > 0 ? value % 10 : 0));
        if (value > 0) value /= 10;
    }
    return out + std::max(width, 0);
}

std::string GetFormatedNumber(int width, int value) {
    char digits[16];
    // Compared as int so that a negative width takes the short path and yields an empty string.
    if (width > static_cast<int>(sizeof(digits))) {
        std::string text(static_cast<std::size_t>(width), '0');
        PutFormatedNumber(text.data(), width, value);
        return text;
    }
    return std::string(digits, PutFormatedNumber(digits, width, value));
}

std::string GetFormattedFraction(SQLUINTEGER fraction) {
    // Cuts rather than rounds: 999999999 gives "999", and 5000000 gives "005" after padding.
    std::string text = std::to_string(fraction / 1000000);
    if (text.size() < 3) text.insert(0, 3 - text.size(), '0');
    return text;
}

char* PutFullFraction(char* out, SQLUINTEGER fraction) {
    // All nine digits are written before trimming, so `out` needs that room even for a short
    // result: 123400000 is written in full and returned as "1234".
    if (fraction < 1000000000) {
        // Nine digits, then the trailing zeros beyond the third dropped.
        const SQLUINTEGER rest = fraction % 100000000;
        out[0] = static_cast<char>('0' + fraction / 100000000);
        conversion_internal::PutDigitPair(out + 1, rest / 1000000);
        conversion_internal::PutDigitPair(out + 3, rest / 10000 % 100);
        conversion_internal::PutDigitPair(out + 5, rest / 100 % 100);
        conversion_internal::PutDigitPair(out + 7, rest % 100);
        std::size_t length = 9;
        while (length > 3 && out[length - 1] == '0') --length;
        return out + length;
    }
    char digits[16];
    const char* const end = std::to_chars(digits, digits + sizeof(digits), fraction).ptr;
    std::size_t length = static_cast<std::size_t>(end - digits);
    // Nine digits at least, leading zeros first.
    const std::size_t pad = length < 9 ? 9 - length : 0;
    std::memset(out, '0', pad);
    std::memcpy(out + pad, digits, length);
    length += pad;
    while (length > 3 && out[length - 1] == '0') --length;
    return out + length;
}

std::string GetFullFraction(SQLUINTEGER fraction) {
    char text[16];
    return std::string(text, PutFullFraction(text, fraction));
}

// ---------------------------------------------------------------------------
// Intervals

void VerifyLeadingPrecisionAndThrow(SQLUINTEGER value, SQLUINTEGER precision) {
    // Starts at one because zero takes a digit as well; a precision of 0 therefore rejects every
    // value.
    SQLUINTEGER digits = 1;
    for (SQLUINTEGER v = value; v >= 10; v /= 10) ++digits;
    if (digits > precision) {
        CONVERSION_THROW("VerifyLeadingPrecisionAndThrow", OUT_OF_RANGE_MESSAGE_, OUT_OF_RANGE_CODE_);
    }
}

SQLINTERVAL GetIntervalSubType(SQLSMALLINT c_type) {
    if (c_type < 101 || c_type > 113) throw std::runtime_error("Not an interval type:" + std::to_string(c_type));
    // ODBC numbers its interval type codes as 100 plus the interval code: day to second is 110 and
    // 10.
    return static_cast<SQLINTERVAL>(c_type - 100);
}

SQLSMALLINT ConvertIntervalToCType(int kind) {
    if (kind < 1 || kind > 13) return -1;
    return static_cast<SQLSMALLINT>(kind + 100);
}

std::string GetDayToSecondStringPattern(const ConversionContext& context) {
    // A precision of 3 gives "%d %02d:%02d:%02d.%03d".
    return "%d %02d:%02d:%02d.%0" + std::to_string(context.fraction_precision) + "d";
}

SQLUINTEGER GetFractionWithPrecision(SQLUINTEGER fraction, int digits, ConversionContext& context) {
    const int p = context.fraction_precision;
    const int m = std::min(p, 6);
    if (p == 0) {
        if (fraction != 0) WarnConversion(context, FRACTIONAL_TRUNCATION_MESSAGE_, FRACTIONAL_TRUNCATION_CODE_);
        return 0;
    }
    if (m == digits) return fraction;
    // Surplus digits are cut, not rounded: 123456 with six digits at precision 3 is divided by
    // 1000, giving 123, and the remainder 456 raises the warning.
    if (m < digits) {
        SQLUINTEGER divisor = 1;
        for (int i = m; i < digits; ++i) divisor *= 10;
        if (fraction % divisor != 0)
            WarnConversion(context, FRACTIONAL_TRUNCATION_MESSAGE_, FRACTIONAL_TRUNCATION_CODE_);
        return fraction / divisor;
    }
    // Too few digits are scaled up: 123 with three digits becomes 123000 at precision 6 or more.
    for (int i = digits; i < m; ++i) fraction *= 10;
    return fraction;
}
