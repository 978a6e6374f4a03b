#include "conversion/data_types_utils.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "conversion/conversion_log.h"
#include "text_utils.h"

namespace {

using uint128 = unsigned __int128;

const char* const kNumericTruncation = "Data converted with truncation of fractional digits.";

[[noreturn]] void ThrowInvalidDateTime(const char* function) {
    CONVERSION_THROW(function, INVALID_CHAR_MESSAGE_, INVALID_CHAR_CODE_);
}

uint128 Magnitude(const tagSQL_NUMERIC_STRUCT& numeric) {
    uint128 m = 0;
    for (int i = SQL_MAX_NUMERIC_LEN - 1; i >= 0; --i) m = (m << 8) | numeric.val[i];
    return m;
}

std::string DecimalDigits(uint128 m) {
    char buffer[48];
    std::size_t n = 0;
    do {
        buffer[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    std::reverse(buffer, buffer + n);
    return std::string(buffer, n);
}

}  // namespace

void WarnConversion(ConversionContext& context, const char* message, const char* state) {
    context.has_warning = true;
    context.warning_message = message;
    context.warning_state = state;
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

void AdjustPrecisionAndScale(NumericHolder& holder, ConversionContext& context) {
    const int target_scale = context.scale;
    const int target_precision = context.precision;
    if (target_scale > holder.scale) {
        holder.digits.append(static_cast<std::size_t>(target_scale - holder.scale), '0');
        holder.scale = target_scale;
        holder.precision = static_cast<int>(holder.digits.size());
    } else if (target_scale < holder.scale) {
        while (holder.scale > target_scale && !holder.digits.empty()) {
            if (holder.digits.back() != '0' && !context.has_warning) {
                WarnConversion(context, kNumericTruncation, FRACTIONAL_TRUNCATION_CODE_);
            }
            holder.digits.pop_back();
            --holder.precision;
            --holder.scale;
        }
    }
    if (holder.digits.empty()) holder.digits = "0";
    if (holder.precision > target_precision && holder.precision != holder.scale) {
        context.has_warning = false;
        CONVERSION_THROW("AdjustPrecisionAndScale", OUT_OF_RANGE_MESSAGE_, OUT_OF_RANGE_CODE_);
    }
}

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
    uint128 value = Magnitude(numeric);
    for (char c : holder.digits) {
        const unsigned d = static_cast<unsigned>(c - '0');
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

SQLRETURN TransformToNumeric(const std::string& text, tagSQL_NUMERIC_STRUCT& numeric, ConversionContext& context) {
    NumericHolder holder;
    BuildFromScientificNotation(text, holder);
    AdjustPrecisionAndScale(holder, context);
    PackNumericDigits(holder, numeric);
    numeric.precision = static_cast<SQLCHAR>(context.precision);
    numeric.scale = static_cast<SQLSCHAR>(context.scale);
    numeric.sign = static_cast<SQLCHAR>(holder.sign);
    return context.has_warning ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

std::string TransformNumericToString(tagSQL_NUMERIC_STRUCT numeric) {
    const uint128 m = Magnitude(numeric);
    const std::string digits = DecimalDigits(m);
    const int n = static_cast<int>(digits.size());
    const int s = numeric.scale;
    std::string text;
    text.reserve(digits.size() + 4 + static_cast<std::size_t>(s < 0 ? -s : s));
    if (numeric.sign == 0) text.push_back('-');
    if (s <= 0) {
        text += digits;
        if (s < 0 && m != 0) text.append(static_cast<std::size_t>(-s), '0');
        return text;
    }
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
// Numbers and bits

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

void CheckBooleanAndThrow(signed char value, ConversionContext& context) {
    if (static_cast<unsigned char>(value) > 1) {
        context.has_warning = false;
        CONVERSION_THROW("CheckBooleanAndThrow", OUT_OF_RANGE_MESSAGE_, OUT_OF_RANGE_CODE_);
    }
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

int TwoDigits(const char* p) { return CharToDigit(p[0]) * 10 + CharToDigit(p[1]); }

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
    for (long long i = 0; i < k; ++i) fraction = fraction * 10 + static_cast<SQLUINTEGER>(CharToDigit(view.data[1 + i]));
    for (long long i = k; i < 9; ++i) fraction *= 10;
    timestamp.fraction = fraction;
    if (p < std::min(n, 9LL)) WarnConversion(context, FRACTIONAL_TRUNCATION_MESSAGE_, FRACTIONAL_TRUNCATION_CODE_);
    view.data += view.size;
    view.size = 0;
}

void RetrieveTimestampData(const std::string& text, tagTIMESTAMP_STRUCT& timestamp, ConversionContext& context) {
    if (text.empty()) ThrowInvalidDateTime("RetrieveTimestampData");
    std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) ThrowInvalidDateTime("RetrieveTimestampData");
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

std::tm GetCurrentTimeStruct() {
    std::tm result;
    std::memset(&result, 0, sizeof result);
    const std::time_t now = std::time(nullptr);
    if (localtime_r(&now, &result) == nullptr) throw std::runtime_error("Can't retrieve the current date.");
    return result;
}

void FillTimestampCurrentTime(tagTIMESTAMP_STRUCT& timestamp) {
    const std::tm now = GetCurrentTimeStruct();
    timestamp.year = static_cast<SQLSMALLINT>(now.tm_year + 1900);
    timestamp.month = static_cast<SQLUSMALLINT>(now.tm_mon + 1);
    timestamp.day = static_cast<SQLUSMALLINT>(now.tm_mday);
}

std::string GetFormatedNumber(int width, int value) {
    std::string text(static_cast<std::size_t>(std::max(width, 0)), '0');
    for (int i = width - 1; i >= 0 && value > 0; --i, value /= 10) {
        text[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    }
    return text;
}

std::string GetFormattedFraction(SQLUINTEGER fraction) {
    std::string text = std::to_string(fraction / 1000000);
    if (text.size() < 3) text.insert(0, 3 - text.size(), '0');
    return text;
}

std::string GetFullFraction(SQLUINTEGER fraction) {
    std::string text = std::to_string(fraction);
    if (text.size() < 9) text.insert(0, 9 - text.size(), '0');
    std::size_t keep = text.size();
    while (keep > 3 && text[keep - 1] == '0') --keep;
    text.resize(keep);
    return text;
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

void VerifyLeadingPrecisionAndThrow(SQLUINTEGER value, SQLUINTEGER precision) {
    SQLUINTEGER digits = 1;
    for (SQLUINTEGER v = value; v >= 10; v /= 10) ++digits;
    if (digits > precision) {
        CONVERSION_THROW("VerifyLeadingPrecisionAndThrow", OUT_OF_RANGE_MESSAGE_, OUT_OF_RANGE_CODE_);
    }
}

SQLINTERVAL GetIntervalSubType(SQLSMALLINT c_type) {
    if (c_type < 101 || c_type > 113) throw std::runtime_error("Not an interval type:" + std::to_string(c_type));
    return static_cast<SQLINTERVAL>(c_type - 100);
}

SQLSMALLINT ConvertIntervalToCType(int kind) {
    if (kind < 1 || kind > 13) return -1;
    return static_cast<SQLSMALLINT>(kind + 100);
}

std::string GetDayToSecondStringPattern(const ConversionContext& context) {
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
    if (m < digits) {
        SQLUINTEGER divisor = 1;
        for (int i = m; i < digits; ++i) divisor *= 10;
        if (fraction % divisor != 0) WarnConversion(context, FRACTIONAL_TRUNCATION_MESSAGE_, FRACTIONAL_TRUNCATION_CODE_);
        return fraction / divisor;
    }
    for (int i = digits; i < m; ++i) fraction *= 10;
    return fraction;
}
