// Helpers shared by the conversion routines of converter.cc and the text
// parsers of cell_text.cc: type families, the warning and range helpers, and
// the number-to-integer rules both use.
#ifndef QUARRY_DRIVER_CONVERSION_CONVERSION_INTERNAL_H
#define QUARRY_DRIVER_CONVERSION_CONVERSION_INTERNAL_H

#include <sql.h>
#include <sqlext.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "conversion/conversion_log.h"
#include "conversion/converter.h"
#include "conversion/data_types_utils.h"

namespace conversion_internal {

template <typename T>
constexpr bool kIsInteger =
    std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> || std::is_same_v<T, short> ||
    std::is_same_v<T, unsigned short> || std::is_same_v<T, int> || std::is_same_v<T, unsigned int> ||
    std::is_same_v<T, long> || std::is_same_v<T, unsigned long>;

template <typename T>
constexpr bool kIsFloating = std::is_same_v<T, float> || std::is_same_v<T, double>;

template <typename T>
constexpr bool kIsArithmetic = kIsInteger<T> || kIsFloating<T>;

// The 64-bit type the text parsers read an integer target through.
template <typename T>
using WideOf = std::conditional_t<std::is_signed_v<T>, long, unsigned long>;

inline void WarnFraction(ConversionContext& context) {
    WarnConversion(context, FRACTIONAL_TRUNCATION_MESSAGE_, FRACTIONAL_TRUNCATION_CODE_);
}

inline SQLRETURN Pending(const ConversionContext& context) {
    return context.has_warning ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

[[noreturn]] inline void Refuse(const char* function = "convert") {
    CONVERSION_THROW(function, DATA_TYPE_VIOLATION_MESSAGE_, DATA_TYPE_VIOLATION_CODE_);
}

[[noreturn]] inline void OutOfRange(const char* function = "convert") {
    CONVERSION_THROW(function, OUT_OF_RANGE_MESSAGE_, OUT_OF_RANGE_CODE_);
}

// Whether integer `value` is representable in T.
template <typename T, typename S>
bool InRange(S value) {
    if constexpr (std::is_signed_v<S>) {
        if (value < 0) {
            if constexpr (std::is_unsigned_v<T>) {
                return false;
            } else {
                return static_cast<long long>(value) >= static_cast<long long>(std::numeric_limits<T>::min());
            }
        }
    }
    return static_cast<unsigned long long>(value) <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
}

// Floating to integer: range test on the exact value, truncation toward
// zero, 01S07 when a fraction is dropped. NaN is out of range.
template <typename T>
SQLRETURN FloatingToInteger(double value, T& target, ConversionContext& context) {
    bool out;
    if (std::isnan(value)) {
        out = true;
    } else if constexpr (sizeof(T) == 8) {
        const double upper = std::ldexp(1.0, std::is_signed_v<T> ? 63 : 64);
        out = value >= upper || value < static_cast<double>(std::numeric_limits<T>::min());
    } else {
        out = value > static_cast<double>(std::numeric_limits<T>::max()) ||
              value < static_cast<double>(std::numeric_limits<T>::min());
    }
    if (out) OutOfRange();
    target = static_cast<T>(std::trunc(value));
    if (value != std::floor(value)) {
        WarnFraction(context);
        return SQL_SUCCESS_WITH_INFO;
    }
    return Pending(context);
}

// "00" to "99", two characters each.
struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
inline constexpr DigitPairs kDigitPairs{};

// The two digits of `value` (0 to 99) at `out`.
inline void PutDigitPair(char* out, unsigned value) {
    std::memcpy(out, kDigitPairs.text + 2 * value, 2);
}

// The largest value of an interval field.
constexpr long long kMaxField = 4294967295LL;

}  // namespace conversion_internal

#endif
