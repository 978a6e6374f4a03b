// All text parsing of cells: the service's text of a result row into a cell
// (`AssignData`), and a cell's or a parameter's text into numbers, exact
// numerics, dates, times, timestamps, GUIDs and intervals. Every text read by
// the conversion engine is read here; what the parsers produce is handed to
// the value conversions of converter.cc and the numeric helpers of
// data_types_utils.cc, never text.
#include "conversion/cell_text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <tav/core/utils/ascii.h>

#include "conversion/conversion_internal.h"
#include "conversion/conversion_log.h"
#include "sql_exception.h"
#include "text_utils.h"

using namespace conversion_internal;

namespace {

[[noreturn]] void ThrowInvalidDateTime(const char* function) {
    CONVERSION_THROW(function, INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_);
}

}  // namespace

// ---------------------------------------------------------------------------
// Number parsers

template <typename T>
void StringToIntegralConvert(const std::string& text, T& value, ConversionContext& context) {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, unsigned long>, "64-bit parse");
    const char* p = text.c_str();
    const char* const end = p + text.size();
    while (p < end && IsBlank(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    const char* const digits = p;
    unsigned long long magnitude = 0;
    // Nineteen digits always fit in 64 bits: only the ones after them are
    // checked for overflow.
    const char* const unchecked = end - p > 19 ? p + 19 : end;
    for (; p < unchecked && IsAsciiDigit(*p); ++p) magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
    bool overflow = false;
    for (; p < end && IsAsciiDigit(*p); ++p) {
        unsigned long long next = 0;
        if (__builtin_mul_overflow(magnitude, 10ULL, &next) ||
            __builtin_add_overflow(next, static_cast<unsigned long long>(*p - '0'), &next)) {
            overflow = true;
        } else {
            magnitude = next;
        }
    }
    if (p == digits) CONVERSION_THROW("ConvertionWrapper", INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_);
    if constexpr (std::is_unsigned_v<T>) {
        if (negative || overflow) OutOfRange("ConvertionWrapper");
        value = magnitude;
    } else {
        const unsigned long long limit =
            static_cast<unsigned long long>(std::numeric_limits<long>::max()) + (negative ? 1 : 0);
        if (overflow || magnitude > limit) OutOfRange("ConvertionWrapper");
        value = negative ? static_cast<long>(0ULL - magnitude) : static_cast<long>(magnitude);
    }
    if (p == end) return;
    if (*p == '.') {
        const char* q = p + 1;
        while (q < end && *q == '0') ++q;
        if (q == end) return;
    }
    WarnFraction(context);
}

template <typename Target, typename Wide>
void StringToIntegralProxy(const std::string& text, Target& value, ConversionContext& context) {
    Wide wide = 0;
    StringToIntegralConvert<Wide>(text, wide, context);
    if (!InRange<Target>(wide)) {
        context.has_warning = false;
        OutOfRange("StringToIntegralProxy");
    }
    value = static_cast<Target>(wide);
}

template <typename Wide, typename Target>
void StringToIntegralProxyUnsafe(const std::string& text, Target& value, ConversionContext& context) {
    const std::string stripped = TrimSpaces(text);
    if constexpr (std::is_unsigned_v<Target>) {
        if (!stripped.empty() && stripped[0] == '-') OutOfRange("StringToIntegralProxyUnsafe");
    }
    bool is_scientific = false;
    if (!IsValidNumber(stripped, is_scientific)) {
        CONVERSION_THROW("StringToIntegralProxyUnsafe", INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_);
    }
    if (is_scientific) {
        double number = 0;
        StringToFloatConvert<double>(stripped, number);
        FloatingToInteger(number, value, context);
    } else if constexpr (sizeof(Target) == 8) {
        StringToIntegralConvert<Target>(stripped, value, context);
    } else {
        StringToIntegralProxy<Target, Wide>(stripped, value, context);
    }
}

template <typename T>
void StringToFloatConvert(const std::string& text, T& value) {
    static_assert(kIsFloating<T>, "float or double");
    // The plain decimal forms (an optional minus, digits, a point, an
    // exponent) are read by std::from_chars, which rounds correctly as strtod
    // does and never consults a locale. Every other text (white space, a plus
    // sign, hexadecimal and named forms, trailing characters, a value out of
    // range) takes the strtod path below, so each text keeps its value and
    // its error.
    if (!text.empty() && (IsAsciiDigit(text[0]) || text[0] == '-' || text[0] == '.')) {
        T parsed{};
        const char* const last = text.data() + text.size();
        const auto result = std::from_chars(text.data(), last, parsed);
        if (result.ec == std::errc() && result.ptr == last) {
            value = parsed;
            return;
        }
    }
    const char* begin = text.c_str();
    char* stop = nullptr;
    const int saved_errno = errno;
    errno = 0;
    T parsed;
    if constexpr (std::is_same_v<T, float>) {
        parsed = strtof_l(begin, &stop, CLocale());
    } else {
        parsed = strtod_l(begin, &stop, CLocale());
    }
    const int error = errno;
    errno = saved_errno;
    if (stop == begin) CONVERSION_THROW("ConvertionWrapper", INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_);
    // Only an overflow to infinity is out of range: glibc also reports
    // ERANGE for subnormal and underflowed results, which are values.
    if (error == ERANGE && std::isinf(parsed)) OutOfRange("ConvertionWrapper");
    value = parsed;
    if (stop != begin + text.size()) {
        CONVERSION_THROW("StringToFloatConvert", INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_);
    }
}

// ---------------------------------------------------------------------------
// Text into numbers of the conversion matrix

// Text into a floating value: the service's own text unchanged, any other
// text with its spaces stripped.
template <typename T>
SQLRETURN FloatingFromText(const std::string& text, T& target, const ConversionContext& context) {
    if (context.service_text) {
        StringToFloatConvert<T>(text, target);
    } else {
        StringToFloatConvert<T>(TrimSpaces(text), target);
    }
    return SQL_SUCCESS;
}

// Text into an integer target: strict for the service's text, tolerant otherwise.
template <typename T>
SQLRETURN IntegerFromText(const std::string& text, T& target, ConversionContext& context) {
    if (context.service_text) {
        if constexpr (sizeof(T) == 8) {
            StringToIntegralConvert<T>(text, target, context);
        } else {
            StringToIntegralProxy<T, WideOf<T>>(text, target, context);
        }
    } else {
        StringToIntegralProxyUnsafe<WideOf<T>, T>(text, target, context);
    }
    return Pending(context);
}

// The service's decimal text into an integer target.
template <typename T>
SQLRETURN DecimalTextToInteger(const std::string& text, T& target, ConversionContext& context) {
    IntegerFromText(text, target, context);
    if (!context.has_warning) return SQL_SUCCESS;
    const std::size_t point = text.find('.');
    if (point == std::string::npos) {
        context.has_warning = false;
        CONVERSION_THROW("convert", INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_);
    }
    if (text.find_first_not_of('0', point + 1) == std::string::npos) {
        context.has_warning = false;
        return SQL_SUCCESS;
    }
    return SQL_SUCCESS_WITH_INFO;
}

// ---------------------------------------------------------------------------
// Exact numeric values

void ThrowOnNumericParseError(const std::string& text) {
    // A bound value may be secret: its length only.
    CONVERSION_TRACE("ThrowOnNumericParseError", "Invalid character value of length:", text.size());
    CONVERSION_THROW("ThrowOnNumericParseError", INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_);
}

void BuildFromScientificNotation(const std::string& text, NumericHolder& holder) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && IsBlank(text[i])) ++i;
    if (i == n) ThrowOnNumericParseError(text);
    const int sign = text[i] == '-' ? 0 : 1;
    if (text[i] == '-' || text[i] == '+') ++i;
    while (i < n && text[i] == '0') ++i;

    std::string digits;
    int integer_digits = 0;
    int fraction_digits = 0;
    int exponent = 0;
    bool point = false, marker = false, exponent_sign = false, exponent_negative = false;
    for (; i < n; ++i) {
        const char c = text[i];
        if (IsAsciiDigit(c)) {
            if (!marker) {
                digits.push_back(c);
                if (point) {
                    ++fraction_digits;
                } else {
                    ++integer_digits;
                }
            } else {
                exponent = exponent * 10 + (c - '0');
                if (exponent > 1000) ThrowOnNumericParseError(text);
            }
        } else if (c == '.') {
            if (point) ThrowOnNumericParseError(text);
            point = true;
        } else if (c == 'e' || c == 'E') {
            if (marker) ThrowOnNumericParseError(text);
            marker = true;
        } else if (c == '+' || c == '-') {
            if (!marker || exponent_sign) ThrowOnNumericParseError(text);
            exponent_sign = true;
            exponent_negative = c == '-';
        } else if (c == ' ') {
            for (++i; i < n; ++i) {
                if (text[i] != ' ') ThrowOnNumericParseError(text);
            }
            break;
        } else {
            ThrowOnNumericParseError(text);
        }
    }

    int precision;
    int scale;
    if (marker && !exponent_negative) {
        precision = integer_digits + fraction_digits;
        if (exponent > fraction_digits) {
            // A zero stays without digits rather than growing zeros it does not need.
            if (!digits.empty()) digits.append(static_cast<std::size_t>(exponent - fraction_digits), '0');
            precision = digits.empty() ? 0 : integer_digits + exponent;
            scale = 0;
        } else {
            scale = fraction_digits - exponent;
        }
    } else {
        const int e = marker ? exponent : 0;
        scale = fraction_digits + e;
        // The digits the value needs at its scale: all of them, and at least
        // the scale itself when the point moved in front of them.
        precision = std::max(integer_digits + fraction_digits, fraction_digits + e);
    }
    holder.sign = sign;
    holder.precision = precision;
    holder.scale = scale;
    holder.digits = std::move(digits);
}
namespace {

constexpr std::uint64_t kPowersOfTen[19] = {1ULL,
                                            10ULL,
                                            100ULL,
                                            1000ULL,
                                            10000ULL,
                                            100000ULL,
                                            1000000ULL,
                                            10000000ULL,
                                            100000000ULL,
                                            1000000000ULL,
                                            10000000000ULL,
                                            100000000000ULL,
                                            1000000000000ULL,
                                            10000000000000ULL,
                                            100000000000000ULL,
                                            1000000000000000ULL,
                                            10000000000000000ULL,
                                            100000000000000000ULL,
                                            1000000000000000000ULL};

// The plain form "[-+]digits[.digits]" whose value at the target scale
// (0 to 18) needs at most 18 digits, read in one pass and rounded where the
// scale ends it. The result, warning and error are those of the general path
// (BuildFromScientificNotation, RoundPrecisionAndScale, HolderToNumeric);
// false leaves everything untouched for any other text.
bool PlainTextToNumeric(const std::string& text, tagSQL_NUMERIC_STRUCT& numeric, ConversionContext& context) {
    const int scale = context.scale;
    if (scale < 0 || scale > 18) return false;
    const char* p = text.data();
    const char* const end = p + text.size();
    int sign = 1;
    if (p < end && (*p == '-' || *p == '+')) {
        sign = *p == '-' ? 0 : 1;
        ++p;
    }
    const char* const first = p;
    while (p < end && *p == '0') ++p;
    // Integer digits: at most 18 - scale of them fit.
    const char* const integer = p;
    const char* const integer_limit = end - p > 18 - scale ? p + (18 - scale) : end;
    std::uint64_t value = 0;
    for (; p < integer_limit && IsAsciiDigit(*p); ++p) value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    if (p < end && IsAsciiDigit(*p)) return false;
    const int integer_digits = static_cast<int>(p - integer);
    bool any_digit = p != first;
    int kept = 0;
    bool dropped = false;
    bool up = false;
    if (p < end && *p == '.') {
        const char* const fraction = ++p;
        for (; p < end && IsAsciiDigit(*p); ++p) {
            if (kept < scale) {
                value = value * 10 + static_cast<std::uint64_t>(*p - '0');
                ++kept;
            } else {
                // The first digit beyond the scale rounds: half away from zero.
                if (p == fraction + scale) up = *p >= '5';
                if (*p != '0') dropped = true;
            }
        }
        any_digit = any_digit || p != fraction;
    }
    if (p != end || !any_digit) return false;
    value *= kPowersOfTen[scale - kept];
    // The digits kept are the integer digits and `scale` fraction digits; a
    // carry out of them (9.995 at scale 2 is 10.00) adds a whole digit.
    int whole_digits = integer_digits;
    if (up && ++value == kPowersOfTen[integer_digits + scale]) ++whole_digits;
    if (whole_digits + scale > context.precision && whole_digits != 0) {
        context.has_warning = false;
        CONVERSION_THROW("RoundPrecisionAndScale", OUT_OF_RANGE_MESSAGE_, OUT_OF_RANGE_CODE_);
    }
    if (dropped && !context.has_warning) {
        WarnConversion(context, NUMERIC_TRUNCATION_MESSAGE_, FRACTIONAL_TRUNCATION_CODE_);
    }
    std::memset(numeric.val, 0, sizeof numeric.val);
    for (int i = 0; i < 8; ++i) numeric.val[i] = static_cast<SQLCHAR>(value >> (8 * i));
    numeric.precision = static_cast<SQLCHAR>(context.precision);
    numeric.scale = static_cast<SQLSCHAR>(context.scale);
    numeric.sign = static_cast<SQLCHAR>(value == 0 ? 1 : sign);
    return true;
}

}  // namespace

SQLRETURN TransformToNumeric(const std::string& text, tagSQL_NUMERIC_STRUCT& numeric, ConversionContext& context) {
    if (PlainTextToNumeric(text, numeric, context)) return context.has_warning ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
    NumericHolder holder;
    BuildFromScientificNotation(text, holder);
    RoundPrecisionAndScale(holder, context);
    HolderToNumeric(holder, context, numeric);
    return context.has_warning ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

// ---------------------------------------------------------------------------
// A parameter's text toward a number

namespace {

// An exponent is read up to the literal's length and this bound, either way:
// beyond it no outcome changes, a value so far above 1 being beyond every
// type's range and one so far below it zero at every scale, and no digit
// string is built for it.
constexpr long long kLiteralExponentBound = 100000;

// The parts of an SQL numeric literal.
struct Literal {
    std::string_view text;      // the literal, without the blanks around it
    bool negative = false;      // a minus sign before it
    std::string_view whole;     // the digits before the point
    std::string_view fraction;  // the digits after it
    long long exponent = 0;     // bounded (kLiteralExponentBound)
};

// Reads `text` as an SQL numeric literal: an optional sign, digits with an
// optional point and fraction ("5.", ".5"), optionally "e" or "E", an
// optional sign and digits. Blanks before it and spaces after it are
// dropped, as the readers of other texts drop them. False for any other
// text; `literal.text` is set either way.
bool ReadLiteral(std::string_view text, Literal& literal) {
    std::size_t i = 0;
    std::size_t end = text.size();
    while (i < end && IsBlank(text[i])) ++i;
    while (end > i && text[end - 1] == ' ') --end;
    literal.text = text.substr(i, end - i);
    if (i < end && (text[i] == '+' || text[i] == '-')) {
        literal.negative = text[i] == '-';
        ++i;
    }
    std::size_t start = i;
    while (i < end && IsAsciiDigit(text[i])) ++i;
    literal.whole = text.substr(start, i - start);
    if (i < end && text[i] == '.') {
        start = ++i;
        while (i < end && IsAsciiDigit(text[i])) ++i;
        literal.fraction = text.substr(start, i - start);
    }
    if (literal.whole.empty() && literal.fraction.empty()) return false;
    if (i < end && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < end && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        if (i == end || !IsAsciiDigit(text[i])) return false;
        const long long bound = static_cast<long long>(text.size()) + kLiteralExponentBound;
        long long exponent = 0;
        for (; i < end && IsAsciiDigit(text[i]); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), bound);
        literal.exponent = negative ? -exponent : exponent;
    }
    return i == end;
}

// The words the driver writes for NaN and the infinities ("nan", "-nan",
// "inf", "-inf"; ToString), in any letter case and with either sign, and
// "infinity": what Perl ("NaN", "Inf") and Python write for them too.
bool IsFloatingWord(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    const auto is = [text](std::string_view word) {
        if (text.size() != word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (ToAsciiUpper(text[i]) != word[i]) return false;
        }
        return true;
    };
    return is("NAN") || is("INF") || is("INFINITY");
}

// A literal's value times 10^scale with what lies beyond the point dropped:
// its digits without leading zeros (none for zero), whether a digit other
// than zero was dropped, and the number of the value's whole digits (zero or
// less when it has none).
struct ScaledLiteral {
    std::string digits;
    bool cut = false;
    long long whole = 0;
};

// The digits of `literal` at `scale`; 22003 when the value's whole digits and
// the scale exceed `limit`, before any digit is built.
ScaledLiteral LiteralAtScale(const Literal& literal, int scale, long long limit) {
    ScaledLiteral out;
    std::string significant;
    significant.reserve(literal.whole.size() + literal.fraction.size());
    significant.append(literal.whole.data(), literal.whole.size());
    significant.append(literal.fraction.data(), literal.fraction.size());
    const std::size_t first = significant.find_first_not_of('0');
    if (first == std::string::npos) return out;  // zero, whatever its exponent
    significant.erase(0, first);
    const long long n = static_cast<long long>(significant.size());
    const long long shift = literal.exponent - static_cast<long long>(literal.fraction.size());
    out.whole = n + shift;
    if (out.whole > 0 && out.whole + scale > limit) OutOfRange("LiteralAtScale");
    const long long moved = shift + scale;
    if (moved >= 0) {
        out.digits = std::move(significant);
        out.digits.append(static_cast<std::size_t>(moved), '0');
    } else if (-moved >= n) {
        out.cut = true;
    } else {
        const std::size_t kept = static_cast<std::size_t>(n + moved);
        out.cut = significant.find_first_not_of('0', kept) != std::string::npos;
        significant.resize(kept);
        out.digits = std::move(significant);
    }
    return out;
}

}  // namespace

template <typename T>
SQLRETURN NumericLiteralToNumber(const std::string& text, T& target, ConversionContext& context) {
    Literal literal;
    const bool read = ReadLiteral(text, literal);
    if constexpr (kIsFloating<T>) {
        if (!read && !IsFloatingWord(literal.text)) ThrowOnNumericParseError(text);
        StringToFloatConvert<T>(std::string(literal.text), target);
        return SQL_SUCCESS;
    } else {
        if (!read) ThrowOnNumericParseError(text);
        if constexpr (std::is_same_v<T, tagSQL_NUMERIC_STRUCT>) {
            ScaledLiteral value = LiteralAtScale(literal, context.scale, context.precision);
            NumericHolder holder;
            holder.sign = literal.negative ? 0 : 1;
            holder.digits = std::move(value.digits);
            tagSQL_NUMERIC_STRUCT numeric = ZeroedRecord<tagSQL_NUMERIC_STRUCT>();
            HolderToNumeric(holder, context, numeric);
            target = numeric;
            if (value.cut && !context.has_warning) {
                WarnConversion(context, NUMERIC_TRUNCATION_MESSAGE_, FRACTIONAL_TRUNCATION_CODE_);
            }
            return Pending(context);
        } else {
            static_assert(kIsInteger<T>, "an integer, a floating value or a numeric structure");
            // A minus sign toward an unsigned type is out of its range, as in the other text readers.
            if (std::is_unsigned_v<T> && literal.negative) OutOfRange("NumericLiteralToNumber");
            // Twenty digits hold every 64-bit magnitude.
            const ScaledLiteral value = LiteralAtScale(literal, 0, 20);
            unsigned long long magnitude = 0;
            for (char c : value.digits) {
                if (__builtin_mul_overflow(magnitude, 10ULL, &magnitude) ||
                    __builtin_add_overflow(magnitude, static_cast<unsigned long long>(c - '0'), &magnitude)) {
                    OutOfRange("NumericLiteralToNumber");
                }
            }
            const unsigned long long largest = static_cast<unsigned long long>(std::numeric_limits<T>::max());
            if (magnitude > largest + (literal.negative ? 1 : 0)) OutOfRange("NumericLiteralToNumber");
            if constexpr (std::is_signed_v<T>) {
                // -(m - 1) - 1 reaches the type's least value without overflow.
                target = literal.negative && magnitude != 0 ? static_cast<T>(-static_cast<long long>(magnitude - 1) - 1)
                                                            : static_cast<T>(magnitude);
            } else {
                target = static_cast<T>(magnitude);
            }
            if (value.cut) WarnFraction(context);
            return Pending(context);
        }
    }
}

// ---------------------------------------------------------------------------
// Number syntax

bool IsValidNumber(const std::string& text, bool& is_scientific) {
    if (text.empty()) return false;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && IsBlank(text[i])) ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    bool point = false, marker = false, exponent_sign = false;
    for (; i < n && text[i] != ' '; ++i) {
        const char c = text[i];
        if (IsAsciiDigit(c)) continue;
        if (c == '.') {
            if (point) return false;
            point = true;
        } else if (c == 'e' || c == 'E') {
            if (marker || !point) return false;
            marker = true;
        } else if (c == '+' || c == '-') {
            if (!marker || exponent_sign) return false;
            exponent_sign = true;
        } else {
            return false;
        }
    }
    for (; i < n; ++i) {
        if (text[i] != ' ') return false;
    }
    is_scientific = marker;
    return true;
}
// ---------------------------------------------------------------------------
// Dates and times

int CharToDigit(char c) {
    if (!IsAsciiDigit(c)) ThrowInvalidDateTime("CharToDigit");
    return c - '0';
}

void HandleCharAndThrowOnMiss(char actual, char expected) {
    if (actual != expected) ThrowInvalidDateTime("HandleCharAndThrowOnMiss");
}

void CheckBoundariesAndThrowOnMiss(int value, int lowest, int highest) {
    if (value < lowest || value > highest) ThrowInvalidDateTime("CheckBoundariesAndThrowOnMiss");
}

namespace {

int TwoDigits(const char* p) {
    return CharToDigit(p[0]) * 10 + CharToDigit(p[1]);
}

}  // namespace

void RetrieveDateFromString(TextView& view, tagTIMESTAMP_STRUCT& timestamp) {
    if (view.size < 10) ThrowInvalidDateTime("RetrieveDateFromString");
    const char* p = view.data;
    const int year = TwoDigits(p) * 100 + TwoDigits(p + 2);
    timestamp.year = static_cast<SQLSMALLINT>(year);
    CheckBoundariesAndThrowOnMiss(year, 0, 9999);
    HandleCharAndThrowOnMiss(p[4], '-');
    const int month = TwoDigits(p + 5);
    timestamp.month = static_cast<SQLUSMALLINT>(month);
    CheckBoundariesAndThrowOnMiss(month, 1, 12);
    HandleCharAndThrowOnMiss(p[7], '-');
    const int day = TwoDigits(p + 8);
    timestamp.day = static_cast<SQLUSMALLINT>(day);
    CheckBoundariesAndThrowOnMiss(day, 1, 31);
    view.data += 10;
    view.size -= 10;
}

void RetrieveTimeFromString(TextView& view, tagTIMESTAMP_STRUCT& timestamp) {
    if (view.size < 8) ThrowInvalidDateTime("RetrieveTimeFromString");
    const char* p = view.data;
    const int hour = TwoDigits(p);
    timestamp.hour = static_cast<SQLUSMALLINT>(hour);
    CheckBoundariesAndThrowOnMiss(hour, 0, 24);
    HandleCharAndThrowOnMiss(p[2], ':');
    const int minute = TwoDigits(p + 3);
    timestamp.minute = static_cast<SQLUSMALLINT>(minute);
    CheckBoundariesAndThrowOnMiss(minute, 0, 59);
    HandleCharAndThrowOnMiss(p[5], ':');
    const int second = TwoDigits(p + 6);
    timestamp.second = static_cast<SQLUSMALLINT>(second);
    CheckBoundariesAndThrowOnMiss(second, 0, 59);
    view.data += 8;
    view.size -= 8;
}

void RetrieveFractionFromString(TextView& view, tagTIMESTAMP_STRUCT& timestamp, ConversionContext& context) {
    timestamp.fraction = 0;
    if (view.size == 0) return;
    HandleCharAndThrowOnMiss(view.data[0], '.');
    const long long n = static_cast<long long>(view.size) - 1;
    const long long p = context.precision;
    const long long k = std::max(0LL, std::min({n, p, 9LL}));
    SQLUINTEGER fraction = 0;
    for (long long i = 0; i < k; ++i)
        fraction = fraction * 10 + static_cast<SQLUINTEGER>(CharToDigit(view.data[1 + i]));
    for (long long i = k; i < 9; ++i) fraction *= 10;
    timestamp.fraction = fraction;
    if (p < std::min(n, 9LL)) WarnConversion(context, FRACTIONAL_TRUNCATION_MESSAGE_, FRACTIONAL_TRUNCATION_CODE_);
    view.data += view.size;
    view.size = 0;
}

namespace {

// The value of two digits at `p`, or -1 when either is not a digit.
int ReadTwoDigits(const char* p) {
    const unsigned tens = static_cast<unsigned>(static_cast<unsigned char>(p[0])) - '0';
    const unsigned ones = static_cast<unsigned>(static_cast<unsigned char>(p[1])) - '0';
    return tens < 10 && ones < 10 ? static_cast<int>(tens * 10 + ones) : -1;
}

}  // namespace

bool ReadServiceTimestamp(std::string_view text, tagTIMESTAMP_STRUCT& timestamp, ConversionContext& context) {
    const std::size_t size = text.size();
    if (size != 10 && (size < 19 || size == 20 || size > 29)) return false;
    const char* const p = text.data();
    const int century = ReadTwoDigits(p);
    const int year = ReadTwoDigits(p + 2);
    const int month = ReadTwoDigits(p + 5);
    const int day = ReadTwoDigits(p + 8);
    if ((century | year | month | day) < 0 || p[4] != '-' || p[7] != '-' || month < 1 || month > 12 || day < 1 ||
        day > 31) {
        return false;
    }
    if (size == 10) {
        timestamp.year = static_cast<SQLSMALLINT>(century * 100 + year);
        timestamp.month = static_cast<SQLUSMALLINT>(month);
        timestamp.day = static_cast<SQLUSMALLINT>(day);
        return true;
    }
    const int hour = ReadTwoDigits(p + 11);
    const int minute = ReadTwoDigits(p + 14);
    const int second = ReadTwoDigits(p + 17);
    if ((hour | minute | second) < 0 || p[10] != ' ' || p[13] != ':' || p[16] != ':' || hour > 24 || minute > 59 ||
        second > 59) {
        return false;
    }
    // One to nine fraction digits, of which the context's precision keeps
    // the first (the rest dropped with 01S07).
    SQLUINTEGER fraction = 0;
    if (size > 19) {
        if (p[19] != '.') return false;
        const int digits = static_cast<int>(size) - 20;
        for (int i = 0; i < digits; ++i) {
            const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(p[20 + i])) - '0';
            if (digit > 9) return false;
            fraction = fraction * 10 + digit;
        }
        static constexpr SQLUINTEGER kPowers[] = {1,      10,      100,      1000,      10000,
                                                  100000, 1000000, 10000000, 100000000, 1000000000};
        const int kept = std::max(0, std::min<int>(digits, context.precision));
        fraction = fraction / kPowers[digits - kept] * kPowers[9 - kept];
        if (context.precision < digits) {
            WarnConversion(context, FRACTIONAL_TRUNCATION_MESSAGE_, FRACTIONAL_TRUNCATION_CODE_);
        }
    }
    timestamp.year = static_cast<SQLSMALLINT>(century * 100 + year);
    timestamp.month = static_cast<SQLUSMALLINT>(month);
    timestamp.day = static_cast<SQLUSMALLINT>(day);
    timestamp.hour = static_cast<SQLUSMALLINT>(hour);
    timestamp.minute = static_cast<SQLUSMALLINT>(minute);
    timestamp.second = static_cast<SQLUSMALLINT>(second);
    timestamp.fraction = fraction;
    return true;
}

void RetrieveTimestampData(std::string_view text, tagTIMESTAMP_STRUCT& timestamp, ConversionContext& context) {
    if (text.empty()) ThrowInvalidDateTime("RetrieveTimestampData");
    std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) ThrowInvalidDateTime("RetrieveTimestampData");
    const std::size_t end = text.find_last_not_of(' ') + 1;
    const std::size_t length = end - begin;
    if (length < 8 || length > 29) ThrowInvalidDateTime("RetrieveTimestampData");
    TextView view{text.data() + begin, length};
    if (std::memchr(view.data, '-', view.size) != nullptr) {
        RetrieveDateFromString(view, timestamp);
        if (view.size == 0) return;
        HandleCharAndThrowOnMiss(view.data[0], ' ');
        ++view.data;
        --view.size;
    } else {
        FillTimestampCurrentTime(timestamp);
    }
    RetrieveTimeFromString(view, timestamp);
    RetrieveFractionFromString(view, timestamp, context);
}
namespace {

// A time's text into a time record. The service's TIME (`service_text`, a
// TimeType cell's load) keeps its fraction, the digits a timestamp's keeps;
// any other text read as a time keeps hour, minute and second, and a
// fraction that is not zero is dropped with 01S07.
template <typename Time>
SQLRETURN TextToTime(const std::string& text, Time& time, ConversionContext& context) {
    tagTIMESTAMP_STRUCT timestamp{};
    if (!ReadServiceTimestamp(text, timestamp, context)) RetrieveTimestampData(text, timestamp, context);
    if (text.find(':') == std::string_view::npos) {
        CONVERSION_THROW("ConvertFromStringToTime", INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_);
    }
    time.hour = timestamp.hour;
    time.minute = timestamp.minute;
    time.second = timestamp.second;
    if constexpr (std::is_same_v<Time, TimeType>) {
        if (context.service_text) {
            time.fraction = timestamp.fraction;
            return Pending(context);
        }
    }
    if (timestamp.fraction != 0) {
        WarnFraction(context);
        return SQL_SUCCESS_WITH_INFO;
    }
    return Pending(context);
}

}  // namespace

SQLRETURN TextToDate(std::string_view text, tagDATE_STRUCT& date, ConversionContext& context) {
    tagTIMESTAMP_STRUCT timestamp{};
    // A text of the service's forms holds its date.
    if (!ReadServiceTimestamp(text, timestamp, context)) {
        RetrieveTimestampData(text, timestamp, context);
        if (text.find('-') == std::string_view::npos) {
            CONVERSION_THROW("convert", INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_);
        }
    }
    date.year = timestamp.year;
    date.month = timestamp.month;
    date.day = timestamp.day;
    if (timestamp.hour != 0 || timestamp.minute != 0 || timestamp.second != 0 || timestamp.fraction != 0) {
        WarnFraction(context);
        return SQL_SUCCESS_WITH_INFO;
    }
    return Pending(context);
}

SQLRETURN TextToTimestamp(std::string_view text, tagTIMESTAMP_STRUCT& target, ConversionContext& context) {
    tagTIMESTAMP_STRUCT timestamp = ZeroedRecord<tagTIMESTAMP_STRUCT>();
    if (!ReadServiceTimestamp(text, timestamp, context)) RetrieveTimestampData(text, timestamp, context);
    target = timestamp;
    return Pending(context);
}

// ---------------------------------------------------------------------------
// GUID

SQLRETURN TextToGuid(const std::string& text, tagSQLGUID& guid) {
    const std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) OutOfRange();
    const std::size_t end = text.find_last_not_of(' ') + 1;
    if (end - begin != 36) OutOfRange();
    const char* p = text.data() + begin;
    unsigned char bytes[16];
    std::size_t count = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (p[i] != '-') OutOfRange();
            ++i;
            continue;
        }
        const int high = Tav::Utils::Ascii::HexValue(static_cast<unsigned char>(p[i]));
        const int low = Tav::Utils::Ascii::HexValue(static_cast<unsigned char>(p[i + 1]));
        if (high < 0 || low < 0) OutOfRange();
        bytes[count++] = static_cast<unsigned char>(high * 16 + low);
        i += 2;
    }
    tagSQLGUID result = ZeroedRecord<tagSQLGUID>();
    result.Data1 = (static_cast<unsigned>(bytes[0]) << 24) | (static_cast<unsigned>(bytes[1]) << 16) |
                   (static_cast<unsigned>(bytes[2]) << 8) | bytes[3];
    result.Data2 = static_cast<unsigned short>((bytes[4] << 8) | bytes[5]);
    result.Data3 = static_cast<unsigned short>((bytes[6] << 8) | bytes[7]);
    std::memcpy(result.Data4, bytes + 8, 8);
    guid = result;
    return SQL_SUCCESS;
}

SQLRETURN ConvertFromStringToTime(const std::string& text, tagTIME_STRUCT& time, ConversionContext& context) {
    return TextToTime(text, time, context);
}

SQLRETURN ConvertFromStringToTime(const std::string& text, TimeType& time, ConversionContext& context) {
    return TextToTime(text, time, context);
}
// ---------------------------------------------------------------------------
// Intervals

bool IsNegativeInterval(const std::string& text) {
    for (char c : text) {
        if (!IsBlank(c)) return c == '-';
    }
    CONVERSION_THROW("IsNegativeInterval", INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_);
}

std::size_t GetStringFractionDigits(const std::string& text) {
    const std::size_t point = text.find('.');
    if (point == std::string::npos) return 0;
    for (std::size_t i = point + 1; i < text.size(); ++i) {
        if (!IsAsciiDigit(text[i])) {
            CONVERSION_TRACE("GetStringFractionDigits", "Incorrect numeric string syntax, length:", text.size());
            CONVERSION_THROW("GetStringFractionDigits", "Failed to parse numeric string.", GENERAL_WARNING_CODE_);
        }
    }
    return text.size() - point - 1;
}

SQLUINTEGER GetIntervalFractionFromString(const std::string& text, SQLUINTEGER fraction, ConversionContext& context) {
    if (fraction == 0) return 0;
    std::size_t digits = GetStringFractionDigits(text);
    bool lost = false;
    if (digits > 9) {
        // Only nine digits were read; the ones after them can only be lost.
        const std::size_t point = text.find('.');
        lost = text.find_first_not_of('0', point + 10) != std::string::npos;
        digits = 9;
    }
    if (digits < 6) {
        for (std::size_t i = digits; i < 6; ++i) fraction *= 10;
    } else if (digits > 6) {
        SQLUINTEGER divisor = 1;
        for (std::size_t i = 6; i < digits; ++i) divisor *= 10;
        lost = lost || fraction % divisor != 0;
        fraction /= divisor;
    }
    if (lost) WarnConversion(context, FRACTIONAL_TRUNCATION_MESSAGE_, FRACTIONAL_TRUNCATION_CODE_);
    return fraction;
}
namespace {

struct Scanner {
    const char* p;
    const char* end;

    void SkipWhiteSpace() {
        while (p < end && IsBlank(*p)) ++p;
    }
    // scanf "%d" with an optional maximum width (sign included).
    bool Number(long long& value, int width = 1 << 30) {
        SkipWhiteSpace();
        const char* q = p;
        const char* limit = (end - q > width) ? q + width : end;
        bool negative = false;
        if (q < limit && (*q == '+' || *q == '-')) {
            negative = *q == '-';
            ++q;
        }
        const char* digits = q;
        unsigned long long magnitude = 0;
        for (; q < limit && IsAsciiDigit(*q); ++q) {
            magnitude = std::min<unsigned long long>(magnitude * 10 + static_cast<unsigned>(*q - '0'), 1ULL << 40);
        }
        if (q == digits) return false;
        value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
        p = q;
        return true;
    }
    bool Literal(char c) {
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    bool AtEndAfterWhiteSpace() {
        SkipWhiteSpace();
        return p == end;
    }
};

SQLUINTEGER FieldMagnitude(long long value) {
    const long long magnitude = value < 0 ? -value : value;
    if (magnitude > kMaxField) OutOfRange();
    return static_cast<SQLUINTEGER>(magnitude);
}

SQLUINTEGER PlainField(long long value) {
    if (value < 0) CONVERSION_THROW("convert", INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_);
    if (value > kMaxField) OutOfRange();
    return static_cast<SQLUINTEGER>(value);
}

}  // namespace

SQLRETURN TextToInterval(const std::string& text, tagSQL_INTERVAL_STRUCT& target, ConversionContext& context) {
    long long n[5] = {0, 0, 0, 0, 0};
    const char* begin = text.c_str();
    const char* end = begin + text.size();

    Scanner year_month{begin, end};
    if (year_month.Number(n[0]) && year_month.Literal('-') && year_month.Number(n[1])) {
        tagSQL_INTERVAL_STRUCT interval = ZeroedRecord<tagSQL_INTERVAL_STRUCT>();
        interval.interval_type = SQL_IS_YEAR_TO_MONTH;
        interval.interval_sign = IsNegativeInterval(text) ? SQL_TRUE : SQL_FALSE;
        interval.intval.year_month.year = FieldMagnitude(n[0]);
        interval.intval.year_month.month = PlainField(n[1]);
        return IntervalToInterval(interval, target, context);
    }

    Scanner day_second{begin, end};
    int count = 0;
    if (day_second.Number(n[0])) {
        ++count;
        day_second.SkipWhiteSpace();
        if (day_second.Number(n[1], 2)) {
            ++count;
            if (day_second.Literal(':') && day_second.Number(n[2], 2)) {
                ++count;
                if (day_second.Literal(':') && day_second.Number(n[3], 2)) {
                    ++count;
                    const char* after_seconds = day_second.p;
                    if (day_second.Literal('.') && day_second.Number(n[4], 9)) {
                        ++count;
                    } else {
                        day_second.p = after_seconds;
                    }
                }
            }
        }
    }
    // A day-to-second text without a fraction has fraction 0.
    if (count == 5 || (count == 4 && day_second.AtEndAfterWhiteSpace())) {
        tagSQL_INTERVAL_STRUCT interval = ZeroedRecord<tagSQL_INTERVAL_STRUCT>();
        interval.interval_type = SQL_IS_DAY_TO_SECOND;
        interval.interval_sign = IsNegativeInterval(text) ? SQL_TRUE : SQL_FALSE;
        auto& ds = interval.intval.day_second;
        ds.day = FieldMagnitude(n[0]);
        ds.hour = PlainField(n[1]);
        ds.minute = PlainField(n[2]);
        ds.second = PlainField(n[3]);
        ds.fraction = count == 5 ? GetIntervalFractionFromString(text, static_cast<SQLUINTEGER>(n[4]), context) : 0;
        return IntervalToInterval(interval, target, context);
    }
    if (count == 4) CONVERSION_THROW("convert", INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_);

    Scanner single{begin, end};
    if (single.Number(n[0])) {
        const long value = static_cast<long>(n[0]);
        return ConvertFromArithmeticTypesToInterval(value, target, context);
    }
    CONVERSION_THROW("convert", INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_);
}

// ---------------------------------------------------------------------------
// Result rows

namespace {

// Keeps the error of a text the cell's kind could not take, for the reads of
// the cell to raise. Only rows that hold such a text come here. The note is
// written last: running out of memory for the copy of the error leaves no
// failure kept.
[[gnu::noinline, gnu::cold]] void KeepFailure(ColumnW& cell, const SqlException& error) {
    cell.failure = std::make_shared<const SqlException>(error);
    cell.note = CellNote::kFailure;
}

// Keeps the warning of a text read with a loss (01S07: "7.5" or "12abc" in an
// integer column, a date's time of day) beside the value, for the reads of the
// cell to give; ReadServiceText is the one place that calls it. Only rows
// that hold such a text come here; the next load of the cell clears the note
// in the store every load makes.
[[gnu::noinline, gnu::cold]] void KeepWarning(ColumnW& cell, const ConversionContext& context) {
    cell.warning_state = context.warning_state;
    cell.warning_message = context.warning_message;
    cell.note = CellNote::kWarning;
}

// Called in a handler of the reading of a cell's text: keeps the error being
// handled in the cell. Any failure of the parse is a text the kind cannot
// take: a SqlException is kept as it is, any other (the interval routines
// refuse a bare number or a text of the other interval family with a plain
// error) as 22018. Running out of memory, and what is no std::exception, go
// on to the caller.
[[gnu::noinline, gnu::cold]] void KeepCurrentFailure(ColumnW& cell) {
    try {
        throw;
    } catch (const SqlException& error) {
        KeepFailure(cell, error);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        KeepFailure(cell, SqlException(INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_, SQL_ERROR));
    }
}

// The service's text of a byte string into its bytes: pairs of hexadecimal
// digits of either case, white space before, between and after the pairs
// ("68 65 6c 6c 6f" is "hello"). Any other text (a digit without its pair, a
// character that is no hexadecimal digit) is 22018, with a message that says
// so.
void ReadHexPairs(const std::string& text, std::string& bytes) {
    bytes.clear();
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        if (IsBlank(text[i])) {
            ++i;
            continue;
        }
        const int high = Tav::Utils::Ascii::HexValue(static_cast<unsigned char>(text[i]));
        const int low = i + 1 < size ? Tav::Utils::Ascii::HexValue(static_cast<unsigned char>(text[i + 1])) : -1;
        if (high < 0 || low < 0) {
            CONVERSION_THROW("ReadHexPairs", "The service's text of a binary value is not pairs of hexadecimal digits.",
                             INVALID_CHAR_CODE_);
        }
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
}

// The reading of AssignData for a set cell of any kind but text; throws what
// the parsers throw, and keeps what they warn (KeepWarning).
void ReadServiceText(ColumnW& cell, const std::string& text) {
    ConversionContext scratch;
    switch (cell.value.index()) {
        case kShortKind:
            StringToIntegralProxy<short, long>(text, std::get<kShortKind>(cell.value).value, scratch);
            break;
        case kUShortKind:
            StringToIntegralProxy<unsigned short, unsigned long>(text, std::get<kUShortKind>(cell.value).value,
                                                                 scratch);
            break;
        case kIntKind: StringToIntegralProxy<int, long>(text, std::get<kIntKind>(cell.value).value, scratch); break;
        case kUIntKind:
            StringToIntegralProxy<unsigned int, unsigned long>(text, std::get<kUIntKind>(cell.value).value, scratch);
            break;
        case kUCharKind:
            StringToIntegralProxy<unsigned char, unsigned long>(text, std::get<kUCharKind>(cell.value).value, scratch);
            break;
        case kSCharKind:
            StringToIntegralProxy<signed char, long>(text, std::get<kSCharKind>(cell.value).value, scratch);
            break;
        case kLongKind: {
            long value = 0;
            StringToIntegralConvert<long>(text, value, scratch);
            std::get<kLongKind>(cell.value).value = value;
            break;
        }
        case kULongKind: {
            unsigned long value = 0;
            StringToIntegralConvert<unsigned long>(text, value, scratch);
            std::get<kULongKind>(cell.value).value = value;
            break;
        }
        case kFloatKind:
            scratch.service_text = true;
            FloatingFromText(text, std::get<kFloatKind>(cell.value).value, scratch);
            break;
        case kDoubleKind:
            scratch.service_text = true;
            FloatingFromText(text, std::get<kDoubleKind>(cell.value).value, scratch);
            break;
        case kStringKind: std::get<kStringKind>(cell.value).value = text; break;
        case kTimeKind:
            scratch.target_type = scratch.source_type = SQL_TYPE_TIME;
            scratch.service_text = true;
            ConvertFromStringToTime(text, std::get<kTimeKind>(cell.value).value, scratch);
            break;
        case kDateKind:
            scratch.target_type = scratch.source_type = SQL_TYPE_DATE;
            scratch.service_text = true;
            TextToDate(text, std::get<kDateKind>(cell.value).value, scratch);
            break;
        case kNumericStructKind: {
            scratch.target_type = scratch.source_type = SQL_NUMERIC;
            scratch.service_text = true;
            tagSQL_NUMERIC_STRUCT value = ZeroedRecord<tagSQL_NUMERIC_STRUCT>();
            TransformToNumeric(text, value, scratch);
            std::get<kNumericStructKind>(cell.value).value = value;
            break;
        }
        case kTimestampKind:
            scratch.target_type = scratch.source_type = SQL_TYPE_TIMESTAMP;
            scratch.service_text = true;
            TextToTimestamp(text, std::get<kTimestampKind>(cell.value).value, scratch);
            break;
        case kNumericTextKind: std::get<kNumericTextKind>(cell.value).value.text = text; break;
        case kBooleanKind:
            std::get<kBooleanKind>(cell.value).value.value = (!text.empty() && text[0] == 't') ? 1 : 0;
            break;
        case kBinaryKind: ReadHexPairs(text, std::get<kBinaryKind>(cell.value).value.bytes); break;
        case kGuidKind: TextToGuid(text, std::get<kGuidKind>(cell.value).value); break;
        case kIntervalKind: {
            tagSQL_INTERVAL_STRUCT& interval = std::get<kIntervalKind>(cell.value).value;
            scratch.target_type = scratch.source_type = ConvertIntervalToCType(interval.interval_type);
            scratch.service_text = true;
            tagSQL_INTERVAL_STRUCT value = ZeroedRecord<tagSQL_INTERVAL_STRUCT>();
            TextToInterval(text, value, scratch);
            interval = value;
            break;
        }
        default: break;
    }
    if (scratch.has_warning) KeepWarning(cell, scratch);
}

}  // namespace

void AssignData(ColumnW& cell, const std::string& text, bool is_set) {
    cell.is_set = is_set;
    cell.note = CellNote::kNone;
    if (!is_set) return;
    if (cell.value.index() == kStringKind) {
        std::get<kStringKind>(cell.value).value = text;
        return;
    }
    try {
        ReadServiceText(cell, text);
    } catch (...) {
        KeepCurrentFailure(cell);
    }
}

void ThrowCellFailure(const ColumnW& cell) {
    if (cell.failure == nullptr) throw std::runtime_error("The cell holds no value.");
    throw SqlException(*cell.failure);
}

namespace {

// An optional minus and one to eighteen digits, nothing else: the form in
// which the 64-bit parse can neither overflow nor warn.
bool PlainInteger(std::string_view text, long& value) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (p == end || end - p > 18) return false;
    long magnitude = 0;
    for (; p < end; ++p) {
        const unsigned digit = static_cast<unsigned>(*p) - '0';
        if (digit > 9) return false;
        magnitude = magnitude * 10 + static_cast<long>(digit);
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

// The first step of StringToFloatConvert: a plain decimal form read whole.
template <typename T>
bool PlainFloating(std::string_view text, T& value) {
    if (text.empty() || !(IsAsciiDigit(text[0]) || text[0] == '-' || text[0] == '.')) return false;
    T parsed{};
    const char* const last = text.data() + text.size();
    const auto result = std::from_chars(text.data(), last, parsed);
    if (result.ec != std::errc() || result.ptr != last) return false;
    value = parsed;
    return true;
}

}  // namespace

void AssignServiceText(ColumnW& cell, std::string_view text, std::string& scratch) {
    // The note of the cell's previous row is cleared here, in the store that
    // sets the cell: the plain forms below write nothing else beside their
    // value.
    cell.is_set = true;
    cell.note = CellNote::kNone;
    try {
        switch (cell.value.index()) {
            case kStringKind: std::get<kStringKind>(cell.value).value.assign(text.data(), text.size()); return;
            case kNumericTextKind:
                std::get<kNumericTextKind>(cell.value).value.text.assign(text.data(), text.size());
                return;
            case kBooleanKind:
                std::get<kBooleanKind>(cell.value).value.value = (!text.empty() && text[0] == 't') ? 1 : 0;
                return;
            case kLongKind:
                if (PlainInteger(text, std::get<kLongKind>(cell.value).value)) return;
                break;
            case kIntKind: {
                long value = 0;
                if (PlainInteger(text, value) && InRange<int>(value)) {
                    std::get<kIntKind>(cell.value).value = static_cast<int>(value);
                    return;
                }
                break;
            }
            case kDoubleKind:
                if (PlainFloating(text, std::get<kDoubleKind>(cell.value).value)) return;
                break;
            case kFloatKind:
                if (PlainFloating(text, std::get<kFloatKind>(cell.value).value)) return;
                break;
            // A date or timestamp is read where it lies; one read with a loss
            // is read again below, where every load's warning is kept.
            case kDateKind: {
                ConversionContext context;
                context.service_text = true;
                context.target_type = context.source_type = SQL_TYPE_DATE;
                TextToDate(text, std::get<kDateKind>(cell.value).value, context);
                if (!context.has_warning) return;
                break;
            }
            case kTimestampKind: {
                ConversionContext context;
                context.service_text = true;
                context.target_type = context.source_type = SQL_TYPE_TIMESTAMP;
                TextToTimestamp(text, std::get<kTimestampKind>(cell.value).value, context);
                if (!context.has_warning) return;
                break;
            }
            default: break;
        }
        scratch.assign(text.data(), text.size());
        ReadServiceText(cell, scratch);
    } catch (...) {
        KeepCurrentFailure(cell);
    }
}

// ---------------------------------------------------------------------------
// Instantiations

template void StringToIntegralConvert<long>(const std::string&, long&, ConversionContext&);
template void StringToIntegralConvert<unsigned long>(const std::string&, unsigned long&, ConversionContext&);
template void StringToIntegralProxy<short, long>(const std::string&, short&, ConversionContext&);
template void StringToIntegralProxy<unsigned short, unsigned long>(const std::string&, unsigned short&,
                                                                   ConversionContext&);
template void StringToIntegralProxy<int, long>(const std::string&, int&, ConversionContext&);
template void StringToIntegralProxy<unsigned int, unsigned long>(const std::string&, unsigned int&, ConversionContext&);
template void StringToIntegralProxy<signed char, long>(const std::string&, signed char&, ConversionContext&);
template void StringToIntegralProxy<unsigned char, unsigned long>(const std::string&, unsigned char&,
                                                                  ConversionContext&);
template void StringToIntegralProxyUnsafe<long, short>(const std::string&, short&, ConversionContext&);
template void StringToIntegralProxyUnsafe<unsigned long, unsigned short>(const std::string&, unsigned short&,
                                                                         ConversionContext&);
template void StringToIntegralProxyUnsafe<long, int>(const std::string&, int&, ConversionContext&);
template void StringToIntegralProxyUnsafe<unsigned long, unsigned int>(const std::string&, unsigned int&,
                                                                       ConversionContext&);
template void StringToIntegralProxyUnsafe<long, signed char>(const std::string&, signed char&, ConversionContext&);
template void StringToIntegralProxyUnsafe<unsigned long, unsigned char>(const std::string&, unsigned char&,
                                                                        ConversionContext&);
template void StringToIntegralProxyUnsafe<long, long>(const std::string&, long&, ConversionContext&);
template void StringToIntegralProxyUnsafe<unsigned long, unsigned long>(const std::string&, unsigned long&,
                                                                        ConversionContext&);
template void StringToFloatConvert<float>(const std::string&, float&);
template void StringToFloatConvert<double>(const std::string&, double&);

#define QUARRY_LITERAL_INSTANCE(T) \
    template SQLRETURN NumericLiteralToNumber<T>(const std::string&, T&, ConversionContext&);
QUARRY_LITERAL_INSTANCE(signed char)
QUARRY_LITERAL_INSTANCE(unsigned char)
QUARRY_LITERAL_INSTANCE(short)
QUARRY_LITERAL_INSTANCE(unsigned short)
QUARRY_LITERAL_INSTANCE(int)
QUARRY_LITERAL_INSTANCE(unsigned int)
QUARRY_LITERAL_INSTANCE(long)
QUARRY_LITERAL_INSTANCE(unsigned long)
QUARRY_LITERAL_INSTANCE(float)
QUARRY_LITERAL_INSTANCE(double)
QUARRY_LITERAL_INSTANCE(tagSQL_NUMERIC_STRUCT)

// clang-format off
#define QUARRY_TEXT_INTEGER_INSTANCE(T)                                                      \
    template SQLRETURN IntegerFromText<T>(const std::string&, T&, ConversionContext&);      \
    template SQLRETURN DecimalTextToInteger<T>(const std::string&, T&, ConversionContext&);
QUARRY_TEXT_INTEGER_INSTANCE(signed char) QUARRY_TEXT_INTEGER_INSTANCE(unsigned char)
QUARRY_TEXT_INTEGER_INSTANCE(short) QUARRY_TEXT_INTEGER_INSTANCE(unsigned short)
QUARRY_TEXT_INTEGER_INSTANCE(int) QUARRY_TEXT_INTEGER_INSTANCE(unsigned int)
QUARRY_TEXT_INTEGER_INSTANCE(long) QUARRY_TEXT_INTEGER_INSTANCE(unsigned long)
    // clang-format on
    template SQLRETURN FloatingFromText<float>(const std::string&, float&, const ConversionContext&);
template SQLRETURN FloatingFromText<double>(const std::string&, double&, const ConversionContext&);
