// Cells, the dispatch of a cell into an application buffer and the
// conversion cells of the matrix.
#include "conversion/converter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "conversion/conversion_log.h"
#include "conversion/cell_text.h"
#include "conversion/conversion_internal.h"
#include "conversion/data_types_utils.h"
#include "text_utils.h"

const char* const OUT_OF_RANGE_MESSAGE_ = "Numeric value out of range.";
const char* const OUT_OF_RANGE_CODE_ = "22003";
// ODBC's standard text for "22018".
const char* const INVALID_CHAR_MESSAGE_ =
    "Invalid character value for cast "
    "specifi"
    "cation.";
const char* const INVALID_CHAR_CODE_ = "22018";
const char* const DATA_TYPE_VIOLATION_MESSAGE_ = "Data conversion not supported.";
const char* const DATA_TYPE_VIOLATION_CODE_ = "07006";
const char* const STRING_TRUCNCATION_MESSAGE_ = "Output string data right truncation.";
const char* const STRING_TRUCNCATION_CODE_ = "01004";
const char* const INCOMPATIBE_SIZE_MESSAGE_ = "Binary size doesn't match type size.";
const char* const INCOMPATIBLE_SIZE_ = "22003";
const char* const GENERAL_WARNING_CODE_ = "01000";
const char* const FRACTIONAL_TRUNCATION_MESSAGE_ = "Fractional data truncated while performing conversion.";
const char* const FRACTIONAL_TRUNCATION_CODE_ = "01S07";

using namespace conversion_internal;

namespace {

template <std::size_t Kind>
void ResetTo(ColumnW& cell) {
    using Wrapper = std::variant_alternative_t<Kind, ColumnValue>;
    if (cell.value.index() == Kind) {
        std::get<Kind>(cell.value) = Wrapper{};
    } else {
        cell.value.template emplace<Kind>();
    }
}

void ResetInterval(ColumnW& cell, SQLINTERVAL type) {
    ResetTo<kIntervalKind>(cell);
    std::get<kIntervalKind>(cell.value).value.interval_type = type;
}

}  // namespace

void BuildDataColumn(ColumnW& cell, SQLSMALLINT type, bool numeric_struct) {
    switch (type) {
        case SQL_SMALLINT:
        case SQL_C_SSHORT: ResetTo<kShortKind>(cell); break;
        case SQL_C_USHORT: ResetTo<kUShortKind>(cell); break;
        case SQL_INTEGER:
        case SQL_C_SLONG: ResetTo<kIntKind>(cell); break;
        case SQL_C_ULONG: ResetTo<kUIntKind>(cell); break;
        case SQL_REAL: ResetTo<kFloatKind>(cell); break;
        case SQL_FLOAT:
        case SQL_DOUBLE: ResetTo<kDoubleKind>(cell); break;
        case SQL_C_UTINYINT: ResetTo<kUCharKind>(cell); break;
        case SQL_TINYINT:
        case SQL_C_STINYINT: ResetTo<kSCharKind>(cell); break;
        case SQL_BIGINT:
        case SQL_C_SBIGINT: ResetTo<kLongKind>(cell); break;
        case SQL_C_UBIGINT: ResetTo<kULongKind>(cell); break;
        case SQL_TIME:
        case SQL_TYPE_TIME: ResetTo<kTimeKind>(cell); break;
        case SQL_DATE:
        case SQL_TYPE_DATE: ResetTo<kDateKind>(cell); break;
        case SQL_NUMERIC:
        case SQL_DECIMAL:
            if (numeric_struct) {
                ResetTo<kNumericStructKind>(cell);
            } else {
                ResetTo<kNumericTextKind>(cell);
            }
            break;
        case SQL_TIMESTAMP:
        case SQL_TYPE_TIMESTAMP: ResetTo<kTimestampKind>(cell); break;
        case SQL_BIT: ResetTo<kBooleanKind>(cell); break;
        case SQL_BINARY:
        case SQL_VARBINARY: ResetTo<kBinaryKind>(cell); break;
        case SQL_GUID: ResetTo<kGuidKind>(cell); break;
        case SQL_INTERVAL_YEAR_TO_MONTH: ResetInterval(cell, SQL_IS_YEAR_TO_MONTH); break;
        case SQL_INTERVAL_DAY_TO_SECOND: ResetInterval(cell, SQL_IS_DAY_TO_SECOND); break;
        default: ResetTo<kStringKind>(cell); break;
    }
    cell.note = CellNote::kNone;
    cell.failure.reset();
}

// ---------------------------------------------------------------------------
// Helpers shared by the cells

namespace {

// Integer to integer: exact or 22003.
template <typename T, typename S>
SQLRETURN IntegerToInteger(S value, T& target) {
    if (!InRange<T>(value)) OutOfRange();
    target = static_cast<T>(value);
    return SQL_SUCCESS;
}

SQLRETURN DoubleToFloat(double value, float& target) {
    if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) OutOfRange();
    target = static_cast<float>(value);
    return SQL_SUCCESS;
}

using uint128 = unsigned __int128;

uint128 Magnitude(const tagSQL_NUMERIC_STRUCT& numeric) {
    uint128 m = 0;
    for (int i = SQL_MAX_NUMERIC_LEN - 1; i >= 0; --i) m = (m << 8) | numeric.val[i];
    return m;
}

// Numeric structure to integer: the value truncated toward zero, range-checked
// by the value itself (whatever the precision byte says).
template <typename T>
SQLRETURN NumericToInteger(const tagSQL_NUMERIC_STRUCT& numeric, T& target, ConversionContext& context) {
    const uint128 magnitude = Magnitude(numeric);
    uint128 quotient = magnitude;
    uint128 remainder = 0;
    const int scale = numeric.scale;
    if (scale > 0) {
        if (scale >= 39) {
            quotient = 0;
            remainder = magnitude;
        } else {
            uint128 divisor = 1;
            for (int i = 0; i < scale; ++i) divisor *= 10;
            quotient = magnitude / divisor;
            remainder = magnitude % divisor;
        }
    } else {
        for (int i = 0; i < -scale; ++i) {
            if (quotient > std::numeric_limits<std::uint64_t>::max()) OutOfRange();
            quotient *= 10;
        }
    }
    const bool negative = numeric.sign == 0 && quotient != 0;
    if (negative) {
        if constexpr (std::is_unsigned_v<T>) {
            OutOfRange();
        } else {
            const uint128 limit = static_cast<uint128>(std::numeric_limits<T>::max()) + 1;
            if (quotient > limit) OutOfRange();
            target = static_cast<T>(-static_cast<long long>(static_cast<unsigned long long>(quotient - 1)) - 1);
        }
    } else {
        if (quotient > static_cast<uint128>(std::numeric_limits<T>::max())) OutOfRange();
        target = static_cast<T>(quotient);
    }
    if (remainder != 0) {
        WarnFraction(context);
        return SQL_SUCCESS_WITH_INFO;
    }
    return Pending(context);
}

template <typename T>
SQLRETURN NumericToFloating(const tagSQL_NUMERIC_STRUCT& numeric, T& target) {
    StringToFloatConvert<T>(TransformNumericToString(numeric), target);
    return SQL_SUCCESS;
}

// Integer into a numeric structure of the context's precision and scale.
template <typename S>
SQLRETURN IntegerToNumeric(S value, tagSQL_NUMERIC_STRUCT& numeric, ConversionContext& context) {
    const bool negative = value < 0;
    unsigned long long m;
    if constexpr (std::is_signed_v<S>) {
        m = negative ? 0ULL - static_cast<unsigned long long>(static_cast<long long>(value))
                     : static_cast<unsigned long long>(value);
    } else {
        m = value;
    }
    if (context.scale != 0) {
        // A negative scale drops whole digits: rounded, as any number is.
        NumericHolder holder;
        holder.sign = negative ? 0 : 1;
        if (m != 0) holder.digits = std::to_string(m);  // zero needs no digit of its own
        holder.precision = static_cast<int>(holder.digits.size());
        holder.scale = 0;
        RoundPrecisionAndScale(holder, context);
        HolderToNumeric(holder, context, numeric);
        return Pending(context);
    }
    int digits = 1;
    for (unsigned long long v = m; v >= 10; v /= 10) ++digits;
    if (digits > context.precision) OutOfRange();
    std::memset(numeric.val, 0, sizeof numeric.val);
    for (int i = 0; i < 8; ++i) numeric.val[i] = static_cast<SQLCHAR>(m >> (8 * i));
    numeric.precision = static_cast<SQLCHAR>(context.precision);
    numeric.scale = 0;
    numeric.sign = negative ? 0 : 1;
    return SQL_SUCCESS;
}

// Floating value into a numeric structure of the context's precision and
// scale: the text the value is sent as when bound as a floating type
// (ToString: a float's own shortest digits, not those of the double it
// widens to), rounded half away from zero at the scale, 22003 beyond the
// precision: 1.005 at scale 2 is 1.01, 2.675f at scale 8 is 2.67500000.
// 01S07 when the rounding dropped a digit that is not zero. A zero is never
// negative. Infinity and NaN have no digits: 22018, as their text gives.
template <typename S>
SQLRETURN FloatingToNumeric(S value, tagSQL_NUMERIC_STRUCT& numeric, ConversionContext& context) {
    const std::string text = ToString(value);
    if (!std::isfinite(value)) ThrowOnNumericParseError(text);
    NumericHolder holder;
    BuildFromScientificNotation(text, holder);
    RoundPrecisionAndScale(holder, context);
    HolderToNumeric(holder, context, numeric);
    return Pending(context);
}

// A numeric structure into one of the context's precision and scale: the
// same precision and scale copy it; any other is its text fitted by the
// rule of every number (RoundPrecisionAndScale, through TransformToNumeric):
// 1.005 (scale 3) at scale 2 is 1.01, -0.005 -0.01, with 01S07.
SQLRETURN NumericToNumeric(const tagSQL_NUMERIC_STRUCT& source, tagSQL_NUMERIC_STRUCT& target,
                           ConversionContext& context) {
    if (source.precision == static_cast<SQLCHAR>(context.precision) &&
        source.scale == static_cast<SQLSCHAR>(context.scale)) {
        target = source;
        return SQL_SUCCESS;
    }
    tagSQL_NUMERIC_STRUCT result = ZeroedRecord<tagSQL_NUMERIC_STRUCT>();
    const SQLRETURN rc = TransformToNumeric(TransformNumericToString(source), result, context);
    target = result;
    return rc;
}

// ---------------------------------------------------------------------------
// Text and byte forms

template <typename T>
std::string IntegerText(T value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

char* PutDate(char* out, const tagDATE_STRUCT& date) {
    if (date.year >= 0 && date.year <= 9999 && date.month <= 99 && date.day <= 99) {
        PutDigitPair(out, static_cast<unsigned>(date.year) / 100);
        PutDigitPair(out + 2, static_cast<unsigned>(date.year) % 100);
        out[4] = '-';
        PutDigitPair(out + 5, date.month);
        out[7] = '-';
        PutDigitPair(out + 8, date.day);
        return out + 10;
    }
    out = PutFormatedNumber(out, 4, date.year);
    *out++ = '-';
    out = PutFormatedNumber(out, 2, date.month);
    *out++ = '-';
    return PutFormatedNumber(out, 2, date.day);
}

char* PutClock(char* out, unsigned hour, unsigned minute, unsigned second) {
    if (hour <= 99 && minute <= 99 && second <= 99) {
        PutDigitPair(out, hour);
        out[2] = ':';
        PutDigitPair(out + 3, minute);
        out[5] = ':';
        PutDigitPair(out + 6, second);
        return out + 8;
    }
    out = PutFormatedNumber(out, 2, static_cast<int>(hour));
    *out++ = ':';
    out = PutFormatedNumber(out, 2, static_cast<int>(minute));
    *out++ = ':';
    return PutFormatedNumber(out, 2, static_cast<int>(second));
}

// "YYYY-MM-DD hh:mm:ss" and, when the fraction is not zero, "." and its nine
// digits; at most 40 characters.
char* PutTimestamp(char* out, const tagTIMESTAMP_STRUCT& value) {
    out = PutDate(out, tagDATE_STRUCT{value.year, value.month, value.day});
    *out++ = ' ';
    out = PutClock(out, value.hour, value.minute, value.second);
    if (value.fraction != 0) {
        *out++ = '.';
        out = PutFullFraction(out, value.fraction);
    }
    return out;
}

// "hh:mm:ss", "." and the fraction as a timestamp's is written (nine digits,
// the trailing zeros beyond the third dropped: ".000" for none); at most 18
// characters for a fraction below one second.
char* PutTime(char* out, const TimeType& value) {
    out = PutClock(out, value.hour, value.minute, value.second);
    *out++ = '.';
    return PutFullFraction(out, value.fraction);
}

std::string DateText(const tagDATE_STRUCT& date) {
    char text[16];
    return std::string(text, PutDate(text, date));
}

std::string GuidText(const tagSQLGUID& guid) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    auto put = [&](std::uint64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i) text += kHex[(value >> (4 * i)) & 0xF];
    };
    put(guid.Data1, 8);
    text += '-';
    put(guid.Data2, 4);
    text += '-';
    put(guid.Data3, 4);
    text += '-';
    put(guid.Data4[0], 2);
    put(guid.Data4[1], 2);
    text += '-';
    for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
    if (text.size() != 36) throw std::runtime_error("Failed to convert GUID to string!");
    return text;
}

// A byte string's text: two upper-case hexadecimal digits a byte
// ("68656C6C6F" for "hello").
std::string HexText(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text[2 * i] = kHex[byte >> 4];
        text[2 * i + 1] = kHex[byte & 0xF];
    }
    return text;
}

std::string PaddedNumber(unsigned value, int width) {
    std::string text = std::to_string(value);
    if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
    return text;
}

std::string IntervalText(const tagSQL_INTERVAL_STRUCT& interval, const ConversionContext& context) {
    std::string text;
    if (context.source_type == SQL_INTERVAL_YEAR_TO_MONTH) {
        text = std::to_string(interval.intval.year_month.year) + "-" + std::to_string(interval.intval.year_month.month);
    } else if (context.source_type == SQL_INTERVAL_DAY_TO_SECOND) {
        // The day-to-second pattern of this conversion's seconds precision.
        const auto& ds = interval.intval.day_second;
        text = std::to_string(ds.day) + " " + PaddedNumber(ds.hour, 2) + ":" + PaddedNumber(ds.minute, 2) + ":" +
               PaddedNumber(ds.second, 2) + "." + PaddedNumber(ds.fraction, context.fraction_precision);
    }
    if (interval.interval_sign == SQL_TRUE) text.insert(0, 1, '-');
    return text;
}

template <typename S>
std::string TextForm(const S& value, const ConversionContext& context) {
    if constexpr (std::is_same_v<S, short> || std::is_same_v<S, unsigned short> || std::is_same_v<S, int> ||
                  std::is_same_v<S, signed char> || std::is_same_v<S, unsigned char>) {
        return IntegerText(static_cast<int>(value));
    } else if constexpr (kIsInteger<S>) {
        return IntegerText(value);
    } else if constexpr (kIsFloating<S>) {
        return ToString<S>(value);
    } else if constexpr (std::is_same_v<S, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<S, TimeType>) {
        char text[48];
        return std::string(text, PutTime(text, value));
    } else if constexpr (std::is_same_v<S, tagDATE_STRUCT>) {
        return DateText(value);
    } else if constexpr (std::is_same_v<S, tagSQL_NUMERIC_STRUCT>) {
        return TransformNumericToString(value);
    } else if constexpr (std::is_same_v<S, tagTIMESTAMP_STRUCT>) {
        char text[48];
        return std::string(text, PutTimestamp(text, value));
    } else if constexpr (std::is_same_v<S, NumericType>) {
        return value.text;
    } else if constexpr (std::is_same_v<S, BooleanType>) {
        return value.value == 1 ? "1" : "0";
    } else if constexpr (std::is_same_v<S, BinaryType>) {
        return value.bytes;
    } else if constexpr (std::is_same_v<S, tagSQLGUID>) {
        return GuidText(value);
    } else if constexpr (std::is_same_v<S, tagSQL_INTERVAL_STRUCT>) {
        return IntervalText(value, context);
    } else {
        static_assert(sizeof(S) == 0, "no text form");
    }
}

template <typename T>
std::string RawBytes(const T& value, std::size_t size = sizeof(T)) {
    return std::string(reinterpret_cast<const char*>(&value), size);
}

template <typename S>
std::string ByteForm(const S& value) {
    if constexpr (kIsArithmetic<S> || std::is_same_v<S, tagDATE_STRUCT> || std::is_same_v<S, tagSQL_NUMERIC_STRUCT> ||
                  std::is_same_v<S, tagTIMESTAMP_STRUCT> || std::is_same_v<S, tagSQLGUID> ||
                  std::is_same_v<S, tagSQL_INTERVAL_STRUCT>) {
        return RawBytes(value);
    } else if constexpr (std::is_same_v<S, TimeType>) {
        const tagTIME_STRUCT time{value.hour, value.minute, value.second};
        return RawBytes(time);
    } else if constexpr (std::is_same_v<S, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<S, NumericType>) {
        BinaryType bytes;
        ConversionContext context;
        transform_data<BinaryType, NumericType>::convert(value, bytes, context);
        return bytes.bytes;
    } else if constexpr (std::is_same_v<S, BooleanType>) {
        return RawBytes(value.value);
    } else if constexpr (std::is_same_v<S, BinaryType>) {
        return value.bytes;
    } else {
        static_assert(sizeof(S) == 0, "no byte form");
    }
}

// ---------------------------------------------------------------------------
// Output into character and binary buffers

// The text form of `value` as TextForm gives it, without a string where the
// value holds the text or the form is short: made in `small` or `made`.
template <typename S>
std::string_view TextFormView(const S& value, const ConversionContext& context, char (&small)[48], std::string& made) {
    if constexpr (std::is_same_v<S, tagTIMESTAMP_STRUCT>) {
        return std::string_view(small, static_cast<std::size_t>(PutTimestamp(small, value) - small));
    } else if constexpr (std::is_same_v<S, tagDATE_STRUCT>) {
        return std::string_view(small, static_cast<std::size_t>(PutDate(small, value) - small));
    } else if constexpr (std::is_same_v<S, TimeType>) {
        return std::string_view(small, static_cast<std::size_t>(PutTime(small, value) - small));
    } else if constexpr (std::is_same_v<S, NumericType>) {
        return value.text;
    } else if constexpr (std::is_same_v<S, BooleanType>) {
        return value.value == 1 ? std::string_view("1") : std::string_view("0");
    } else if constexpr (std::is_same_v<S, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<S, BinaryType>) {
        return value.bytes;
    } else {
        made = TextForm(value, context);
        return made;
    }
}

// Copies `text` to `out`: the few bytes of a usual cell without a call.
inline void CopyShortText(unsigned char* out, std::string_view text) {
    const std::size_t size = text.size();
    const char* const in = text.data();
    if (size >= 8 && size <= 16) {
        // Two eight-byte words that overlap for fewer than sixteen bytes.
        std::uint64_t head;
        std::uint64_t tail;
        std::memcpy(&head, in, 8);
        std::memcpy(&tail, in + size - 8, 8);
        std::memcpy(out, &head, 8);
        std::memcpy(out + size - 8, &tail, 8);
    } else if (size >= 4 && size < 8) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, in, 4);
        std::memcpy(&tail, in + size - 4, 4);
        std::memcpy(out, &head, 4);
        std::memcpy(out + size - 4, &tail, 4);
    } else if (size < 4) {
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(in[i]);
    } else if (size <= 32) {
        struct Block {
            char bytes[16];
        };
        Block head;
        Block tail;
        std::memcpy(&head, in, 16);
        std::memcpy(&tail, in + size - 16, 16);
        std::memcpy(out, &head, 16);
        std::memcpy(out + size - 16, &tail, 16);
    } else {
        std::memcpy(out, in, size);
    }
}

// The usual narrow output, read whole into a buffer with room for the text
// and its terminator: the text, the terminator and its length, as the fill
// routine writes them. False, with nothing written, otherwise.
bool PutWholeNarrowText(std::string_view text, const ConversionContext& context) {
    if (context.buffer == nullptr || context.buffer_length <= 0 ||
        static_cast<std::uint64_t>(context.buffer_length) <= text.size()) {
        return false;
    }
    auto* const buffer = static_cast<unsigned char*>(context.buffer);
    CopyShortText(buffer, text);
    buffer[text.size()] = 0;
    if (context.indicator != nullptr) *context.indicator = static_cast<SQLLEN>(text.size());
    return true;
}

// The usual wide output, as PutWholeNarrowText: a text never decodes to
// more characters than it has bytes, so a buffer of more characters than
// that holds it whole, written by the fill routine. False, with nothing
// written, otherwise.
bool PutWholeWideText(std::string_view text, const ConversionContext& context) {
    if (context.buffer == nullptr || context.buffer_length <= 0 ||
        text.size() >= static_cast<std::uint64_t>(context.buffer_length) / sizeof(wchar_t)) {
        return false;
    }
    FillUserStringBuffer<wchar_t, SQLLEN, SQLLEN>(text, static_cast<wchar_t*>(context.buffer), context.buffer_length,
                                                  context.indicator, FillScheme::Bytes);
    return true;
}

void CheckBufferLength(const ConversionContext& context) {
    if (context.buffer != nullptr && context.buffer_length < 0) {
        ThrowInvalidBufferLength();
    }
}

// What of a value's text a character buffer too short for it may hold, by
// ODBC's rule for the value's SQL type.
enum class TextCut {
    kAnywhere,    // character data: its first characters, with 01004
    kAfterPoint,  // numbers, intervals, times, timestamps: only what follows the point, with 01004
    kNever,       // dates, GUIDs, bits: nothing (22003)
};

template <typename S>
constexpr TextCut kTextCut =
    std::is_same_v<S, std::string> || std::is_same_v<S, BinaryType> ? TextCut::kAnywhere
    : kIsArithmetic<S> || std::is_same_v<S, NumericType> || std::is_same_v<S, tagSQL_NUMERIC_STRUCT> ||
            std::is_same_v<S, tagSQL_INTERVAL_STRUCT> || std::is_same_v<S, TimeType> ||
            std::is_same_v<S, tagTIMESTAMP_STRUCT>
        ? TextCut::kAfterPoint
        : TextCut::kNever;

// The characters `text` gives in a buffer of CharT: its bytes for narrow
// text, the characters it decodes to for wide.
template <typename CharT>
std::uint64_t OutputCharacters(std::string_view text) {
    if constexpr (sizeof(CharT) == 1) {
        return text.size();
    } else {
        SQLLEN bytes = 0;
        FillUserStringBuffer<CharT, SQLLEN, SQLLEN>(text, nullptr, 0, &bytes, FillScheme::Bytes);
        return static_cast<std::uint64_t>(bytes) / sizeof(CharT);
    }
}

// A value's text into a character buffer that may be too short for it: the
// whole text when it fits with its terminator. Otherwise, as `cut` allows:
// the text's first characters that fit, the terminator and the whole length
// with 01004 (SQL_SUCCESS_WITH_INFO); or 22003 with nothing written. After
// the point (TextCut::kAfterPoint) only a text whose characters before its
// point fit with the terminator is cut, and never one with an exponent
// ("1e+300"), where a cut would change the magnitude. Off the usual road:
// OutputNarrow and OutputWide write a text that fits themselves.
template <typename CharT>
[[gnu::noinline]] SQLRETURN OutputShortText(std::string_view text, TextCut cut, ConversionContext& context) {
    CheckBufferLength(context);
    if (cut != TextCut::kAnywhere) {
        // A negative length with no buffer reads as a very large one, as in the fill routine.
        const std::uint64_t capacity = static_cast<std::uint64_t>(context.buffer_length) / sizeof(CharT);
        if (OutputCharacters<CharT>(text) >= capacity) {
            const std::size_t point = text.find('.');
            if (cut == TextCut::kNever || point == std::string_view::npos ||
                text.find_first_of("eE") != std::string_view::npos ||
                OutputCharacters<CharT>(text.substr(0, point)) >= capacity) {
                OutOfRange();
            }
        }
    }
    if (FillUserStringBuffer<CharT, SQLLEN, SQLLEN>(text, static_cast<CharT*>(context.buffer), context.buffer_length,
                                                    context.indicator, FillScheme::Bytes) == 1) {
        WarnConversion(context, STRING_TRUCNCATION_MESSAGE_, STRING_TRUCNCATION_CODE_);
        return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_SUCCESS;
}

template <typename S>
SQLRETURN OutputNarrow(const S& value, ConversionContext& context) {
    char small[48];
    std::string made;
    const std::string_view text = TextFormView(value, context, small, made);
    if (PutWholeNarrowText(text, context)) return SQL_SUCCESS;
    return OutputShortText<unsigned char>(text, kTextCut<S>, context);
}

template <typename S>
SQLRETURN OutputWide(const S& value, ConversionContext& context) {
    char small[48];
    std::string made;
    const std::string_view text = TextFormView(value, context, small, made);
    if (PutWholeWideText(text, context)) return SQL_SUCCESS;
    return OutputShortText<wchar_t>(text, kTextCut<S>, context);
}

// A value's text into a character buffer, read by SQLGetData in parts:
// `context.offset` counts the characters given by the calls before (the
// texts of the kinds that come here are ASCII, a byte a character). The
// first part is what OutputNarrow and OutputWide write (a text too long for
// the buffer as `cut` allows, or 22003 with nothing given); each later one
// the next characters, cut anywhere, since only the point and the digits
// after it remain. The indicator is the length of what remains, 01004 while
// more does; the part that ends the text completes the read. A call without
// a buffer gives nothing.
template <typename CharT>
SQLRETURN OutputTextPiece(std::string_view text, TextCut cut, ConversionContext& context) {
    const std::uint64_t given = std::min<std::uint64_t>(context.offset, text.size());
    const std::string_view rest = text.substr(given);
    // What remains, whole, as OutputNarrow and OutputWide write a text that fits.
    const bool whole = sizeof(CharT) == 1 ? PutWholeNarrowText(rest, context) : PutWholeWideText(rest, context);
    if (whole) {
        context.offset = text.size();
        context.data_complete = true;
        return SQL_SUCCESS;
    }
    const SQLRETURN rc = OutputShortText<CharT>(rest, given == 0 ? cut : TextCut::kAnywhere, context);
    if (context.buffer == nullptr) return rc;
    if (rc == SQL_SUCCESS) {
        context.offset = text.size();
        context.data_complete = true;
    } else {
        const std::uint64_t capacity = static_cast<std::uint64_t>(context.buffer_length) / sizeof(CharT);
        if (capacity > 0) context.offset = given + std::min<std::uint64_t>(capacity - 1, rest.size());
    }
    return rc;
}

// Bytes into a binary buffer: no terminator; min(n, L) bytes, the indicator
// n, the 01004 warning when they do not all fit. With `position` the output
// continues where the previous piece stopped.
SQLRETURN WriteBytes(const std::string& bytes, ConversionContext& context, std::uint64_t* position) {
    CheckBufferLength(context);
    const std::uint64_t start = position ? std::min<std::uint64_t>(*position, bytes.size()) : 0;
    const std::uint64_t remainder = bytes.size() - start;
    const std::uint64_t length = context.buffer_length < 0 ? 0 : static_cast<std::uint64_t>(context.buffer_length);
    const std::uint64_t copy = std::min(remainder, length);
    if (context.buffer != nullptr) {
        if (copy != 0) std::memcpy(context.buffer, bytes.data() + start, copy);
        if (position) *position = start + copy;
    }
    if (context.indicator) *context.indicator = static_cast<SQLLEN>(remainder);
    if (remainder > length) {
        WarnConversion(context, STRING_TRUCNCATION_MESSAGE_, STRING_TRUCNCATION_CODE_);
        return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_SUCCESS;
}

// A value's bytes into a binary buffer. A text's or a byte string's are cut
// with 01004, as WriteBytes cuts them. A fixed-size value's (a number's, a
// date's, a time's, a decimal's, ...) go whole, or 22003 with nothing
// written when the buffer is shorter than they are: a part of a value's
// bytes is no value, and a read in parts would give the same first bytes at
// every call. A call without a buffer asks only for the length, which
// WriteBytes answers as for any bytes.
template <typename S>
SQLRETURN OutputBinary(const S& value, ConversionContext& context) {
    CheckBufferLength(context);
    const std::string bytes = ByteForm(value);
    if constexpr (!std::is_same_v<S, std::string> && !std::is_same_v<S, BinaryType>) {
        if (context.buffer != nullptr && static_cast<std::uint64_t>(context.buffer_length) < bytes.size()) {
            OutOfRange("OutputBinary");
        }
    }
    const SQLRETURN rc = WriteBytes(bytes, context, nullptr);
    if constexpr (std::is_same_v<S, TimeType>) {
        // A time's bytes are a SQL_TIME_STRUCT, which has no fraction.
        if (context.buffer != nullptr && value.fraction != 0) {
            WarnFraction(context);
            return SQL_SUCCESS_WITH_INFO;
        }
    }
    return rc;
}

// Text and byte-string cells into character buffers: the fill routine with
// the read position of a piecewise read.
template <typename CharT>
SQLRETURN OutputLongText(std::string_view text, ConversionContext& context) {
    if constexpr (sizeof(CharT) == 1) {
        if (!context.long_data && PutWholeNarrowText(text, context)) {
            context.data_complete = true;
            return SQL_SUCCESS;
        }
    }
    std::uint64_t* position = context.long_data ? &context.offset : nullptr;
    const SQLRETURN rc =
        FillUserStringBuffer<CharT, SQLLEN, SQLLEN>(text, static_cast<CharT*>(context.buffer), context.buffer_length,
                                                    context.indicator, FillScheme::Bytes, position);
    if (rc == 1) {
        WarnConversion(context, STRING_TRUCNCATION_MESSAGE_, STRING_TRUCNCATION_CODE_);
        return SQL_SUCCESS_WITH_INFO;
    }
    context.data_complete = true;
    return SQL_SUCCESS;
}

SQLRETURN OutputLongBytes(const std::string& bytes, ConversionContext& context) {
    const SQLRETURN rc = WriteBytes(bytes, context, context.long_data ? &context.offset : nullptr);
    if (rc == SQL_SUCCESS) context.data_complete = true;
    return rc;
}

// ---------------------------------------------------------------------------
// The conversion matrix for fixed-size and text targets

// Sources that no fixed-size target of their family takes: dates, times,
// timestamps, GUIDs and intervals.
template <typename S>
constexpr bool kRefusedCellSource =
    std::is_same_v<S, TimeType> || std::is_same_v<S, tagDATE_STRUCT> || std::is_same_v<S, tagTIMESTAMP_STRUCT> ||
    std::is_same_v<S, tagSQLGUID> || std::is_same_v<S, tagSQL_INTERVAL_STRUCT>;

template <typename T, typename S>
SQLRETURN ConvertCell(const S& source, T& target, ConversionContext& context);

// Into an integer target.
template <typename T, typename S>
SQLRETURN ConvertToInteger(const S& source, T& target, ConversionContext& context) {
    if constexpr (kIsInteger<S>) {
        return IntegerToInteger(source, target);
    } else if constexpr (kIsFloating<S>) {
        return FloatingToInteger(static_cast<double>(source), target, context);
    } else if constexpr (std::is_same_v<S, NumericType>) {
        return DecimalTextToInteger(source.text, target, context);
    } else if constexpr (std::is_same_v<S, BinaryType>) {
        ConvertToPODTypes(source, target);
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, BooleanType>) {
        target = static_cast<T>(source.value);
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, std::string>) {
        return IntegerFromText(source, target, context);
    } else if constexpr (std::is_same_v<S, tagSQL_NUMERIC_STRUCT>) {
        return NumericToInteger(source, target, context);
    } else {
        static_assert(kRefusedCellSource<S>);
        Refuse();
    }
}

// Into a float or double target.
template <typename T, typename S>
SQLRETURN ConvertToFloating(const S& source, T& target, ConversionContext& context) {
    if constexpr (kIsInteger<S>) {
        target = static_cast<T>(source);
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, T>) {
        target = source;
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, float>) {
        target = static_cast<double>(source);
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, double>) {
        return DoubleToFloat(source, target);
    } else if constexpr (std::is_same_v<S, NumericType>) {
        return FloatingFromText(source.text, target, context);
    } else if constexpr (std::is_same_v<S, BinaryType>) {
        ConvertToPODTypes(source, target);
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, BooleanType>) {
        target = static_cast<T>(source.value);
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, std::string>) {
        return FloatingFromText(source, target, context);
    } else if constexpr (std::is_same_v<S, tagSQL_NUMERIC_STRUCT>) {
        return NumericToFloating(source, target);
    } else {
        static_assert(kRefusedCellSource<S>);
        Refuse();
    }
}

// Into a bit: the bit rule, source by source.
template <typename T, typename S>
SQLRETURN ConvertToBit(const S& source, T& target, ConversionContext& context) {
    signed char value = 0;
    SQLRETURN rc;
    if constexpr (std::is_same_v<S, signed char>) {
        value = source;
        CheckBooleanAndThrow(value, context);
        rc = Pending(context);
    } else if constexpr (std::is_same_v<S, BooleanType>) {
        value = source.value;
        rc = SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, BinaryType>) {
        ConvertToPODTypes(source, value);
        rc = SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, tagSQL_NUMERIC_STRUCT>) {
        ConversionContext scratch = context;
        NumericToInteger(source, value, scratch);
        value = value != 0 ? 1 : 0;
        rc = SQL_SUCCESS;
    } else if constexpr (kIsArithmetic<S> || std::is_same_v<S, NumericType> || std::is_same_v<S, std::string>) {
        ConvertCell(source, value, context);
        CheckBooleanAndThrow(value, context);
        rc = Pending(context);
    } else {
        static_assert(kRefusedCellSource<S>);
        Refuse();
    }
    target.value = value;
    return rc;
}

// Into a numeric structure.
template <typename T, typename S>
SQLRETURN ConvertToNumeric(const S& source, T& target, ConversionContext& context) {
    if constexpr (kIsInteger<S>) {
        return IntegerToNumeric(source, target, context);
    } else if constexpr (kIsFloating<S>) {
        return FloatingToNumeric(source, target, context);
    } else if constexpr (std::is_same_v<S, BinaryType>) {
        ConvertToPODTypes(source, target);
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, tagSQL_NUMERIC_STRUCT>) {
        return NumericToNumeric(source, target, context);
    } else if constexpr (std::is_same_v<S, std::string>) {
        return TransformToNumeric(source, target, context);
    } else if constexpr (std::is_same_v<S, NumericType>) {
        return TransformToNumeric(source.text, target, context);
    } else if constexpr (std::is_same_v<S, BooleanType>) {
        return IntegerToNumeric(source.value, target, context);
    } else {
        static_assert(kRefusedCellSource<S>);
        Refuse();
    }
}

// Into a date.
template <typename T, typename S>
SQLRETURN ConvertToDate(const S& source, T& target, ConversionContext& context) {
    if constexpr (std::is_same_v<S, std::string>) {
        return TextToDate(source, target, context);
    } else if constexpr (std::is_same_v<S, BinaryType>) {
        ConvertToPODTypes(source, target);
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, tagDATE_STRUCT>) {
        target = source;
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, tagTIMESTAMP_STRUCT>) {
        target.year = source.year;
        target.month = source.month;
        target.day = source.day;
        if (source.hour != 0 || source.minute != 0 || source.second != 0 || source.fraction != 0) {
            WarnFraction(context);
            return SQL_SUCCESS_WITH_INFO;
        }
        return Pending(context);
    } else {
        Refuse();
    }
}

// Into a time.
template <typename T, typename S>
SQLRETURN ConvertToTime(const S& source, T& target, ConversionContext& context) {
    if constexpr (std::is_same_v<S, std::string>) {
        return ConvertFromStringToTime(source, target, context);
    } else if constexpr (std::is_same_v<S, BinaryType> && std::is_same_v<T, tagTIME_STRUCT>) {
        ConvertToPODTypes(source, target);
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, TimeType>) {
        target.hour = source.hour;
        target.minute = source.minute;
        target.second = source.second;
        if constexpr (std::is_same_v<T, TimeType>) {
            target.fraction = source.fraction;
        } else if (source.fraction != 0) {
            // SQL_TIME_STRUCT has no fraction.
            WarnFraction(context);
            return SQL_SUCCESS_WITH_INFO;
        }
        return Pending(context);
    } else if constexpr (std::is_same_v<S, tagTIMESTAMP_STRUCT>) {
        target.hour = source.hour;
        target.minute = source.minute;
        target.second = source.second;
        if (source.fraction != 0) {
            WarnFraction(context);
            return SQL_SUCCESS_WITH_INFO;
        }
        return Pending(context);
    } else {
        Refuse();
    }
}

// Into a timestamp.
template <typename T, typename S>
SQLRETURN ConvertToTimestamp(const S& source, T& target, ConversionContext& context) {
    if constexpr (std::is_same_v<S, std::string>) {
        return TextToTimestamp(source, target, context);
    } else if constexpr (std::is_same_v<S, BinaryType>) {
        ConvertToPODTypes(source, target);
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, TimeType>) {
        FillTimestampCurrentTime(target);
        target.hour = source.hour;
        target.minute = source.minute;
        target.second = source.second;
        target.fraction = source.fraction;
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, tagDATE_STRUCT>) {
        target = tagTIMESTAMP_STRUCT{source.year, source.month, source.day, 0, 0, 0, 0};
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, tagTIMESTAMP_STRUCT>) {
        target = source;
        return SQL_SUCCESS;
    } else {
        Refuse();
    }
}

// Into a GUID.
template <typename T, typename S>
SQLRETURN ConvertToGuid(const S& source, T& target, ConversionContext& context) {
    if constexpr (std::is_same_v<S, std::string>) {
        return TextToGuid(source, target);
    } else if constexpr (std::is_same_v<S, BinaryType>) {
        ConvertToPODTypes(source, target);
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, tagSQLGUID>) {
        target = source;
        return SQL_SUCCESS;
    } else {
        Refuse();
    }
}

// Into an interval record.
template <typename T, typename S>
SQLRETURN ConvertToInterval(const S& source, T& target, ConversionContext& context) {
    // A fraction dropped from a floating source is reported by the dispatch.
    if constexpr (kIsArithmetic<S>) {
        ConvertFromArithmeticTypesToInterval(source, target, context);
        return Pending(context);
    } else if constexpr (std::is_same_v<S, NumericType>) {
        double value = 0;
        FloatingFromText(source.text, value, context);
        ConvertFromArithmeticTypesToInterval(value, target, context);
        return Pending(context);
    } else if constexpr (std::is_same_v<S, BooleanType>) {
        ConvertFromArithmeticTypesToInterval(source.value, target, context);
        return Pending(context);
    } else if constexpr (std::is_same_v<S, std::string>) {
        return TextToInterval(source, target, context);
    } else if constexpr (std::is_same_v<S, BinaryType>) {
        ConvertToPODTypes(source, target);
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<S, tagSQL_INTERVAL_STRUCT>) {
        return IntervalToInterval(source, target, context);
    } else {
        Refuse();
    }
}

// The conversion matrix for fixed-size and text targets: one routine per
// kind of target.
template <typename T, typename S>
SQLRETURN ConvertCell(const S& source, T& target, ConversionContext& context) {
    if constexpr (kIsInteger<T>) {
        return ConvertToInteger(source, target, context);
    } else if constexpr (kIsFloating<T>) {
        return ConvertToFloating(source, target, context);
    } else if constexpr (std::is_same_v<T, BooleanType>) {
        return ConvertToBit(source, target, context);
    } else if constexpr (std::is_same_v<T, tagSQL_NUMERIC_STRUCT>) {
        return ConvertToNumeric(source, target, context);
    } else if constexpr (std::is_same_v<T, tagDATE_STRUCT>) {
        return ConvertToDate(source, target, context);
    } else if constexpr (std::is_same_v<T, tagTIME_STRUCT> || std::is_same_v<T, TimeType>) {
        return ConvertToTime(source, target, context);
    } else if constexpr (std::is_same_v<T, tagTIMESTAMP_STRUCT>) {
        return ConvertToTimestamp(source, target, context);
    } else if constexpr (std::is_same_v<T, tagSQLGUID>) {
        return ConvertToGuid(source, target, context);
    } else if constexpr (std::is_same_v<T, tagSQL_INTERVAL_STRUCT>) {
        return ConvertToInterval(source, target, context);
    } else if constexpr (std::is_same_v<T, std::string>) {
        target = TextForm(source, context);
        return SQL_SUCCESS;
    } else if constexpr (std::is_same_v<T, BinaryType>) {
        target.bytes = ByteForm(source);
        return SQL_SUCCESS;
    } else {
        static_assert(sizeof(T) == 0, "not a conversion target");
    }
}

// ---------------------------------------------------------------------------
// Dispatch of one cell into the application's buffer

template <typename T, typename S>
SQLRETURN Fixed(const S& source, ConversionContext& context) {
    T local = ZeroedRecord<T>();
    if (context.indicator) *context.indicator = static_cast<SQLLEN>(sizeof(T));
    const SQLRETURN rc = ConvertCell(source, local, context);
    if (context.buffer) std::memcpy(context.buffer, &local, sizeof(T));
    if (context.indicator) *context.indicator = static_cast<SQLLEN>(sizeof(T));
    return rc;
}

template <typename S>
SQLRETURN Dispatch(const S& source, ConversionContext& context) {
    switch (context.target_type) {
        case SQL_C_CHAR:
            if constexpr (std::is_same_v<S, std::string>) {
                return OutputLongText<unsigned char>(source, context);
            } else if constexpr (std::is_same_v<S, BinaryType>) {
                return OutputLongText<unsigned char>(HexText(source.bytes), context);
            } else {
                return OutputNarrow(source, context);
            }
        case SQL_C_WCHAR:
            if constexpr (std::is_same_v<S, std::string>) {
                return OutputLongText<wchar_t>(source, context);
            } else if constexpr (std::is_same_v<S, BinaryType>) {
                return OutputLongText<wchar_t>(HexText(source.bytes), context);
            } else {
                return OutputWide(source, context);
            }
        case SQL_C_BINARY:
            if constexpr (std::is_same_v<S, std::string>) {
                return OutputLongBytes(source, context);
            } else if constexpr (std::is_same_v<S, BinaryType>) {
                return OutputLongBytes(source.bytes, context);
            } else {
                return OutputBinary(source, context);
            }
        case SQL_C_BIT: {
            BooleanType bit;
            if (context.indicator) *context.indicator = 1;
            const SQLRETURN rc = ConvertCell(source, bit, context);
            if (context.buffer) std::memcpy(context.buffer, &bit.value, 1);
            if (context.indicator) *context.indicator = 1;
            return rc;
        }
        case SQL_C_STINYINT:
        case SQL_C_TINYINT: return Fixed<signed char>(source, context);
        case SQL_C_UTINYINT: return Fixed<unsigned char>(source, context);
        case SQL_C_SSHORT:
        case SQL_C_SHORT: return Fixed<short>(source, context);
        case SQL_C_USHORT: return Fixed<unsigned short>(source, context);
        case SQL_C_SLONG:
        case SQL_C_LONG: return Fixed<int>(source, context);
        case SQL_C_ULONG: return Fixed<unsigned int>(source, context);
        case SQL_C_SBIGINT: return Fixed<long>(source, context);
        case SQL_C_UBIGINT: return Fixed<unsigned long>(source, context);
        case SQL_C_FLOAT: return Fixed<float>(source, context);
        case SQL_C_DOUBLE: return Fixed<double>(source, context);
        case SQL_C_NUMERIC:
            if constexpr (std::is_same_v<S, BooleanType>) {
                context.precision = 1;
                context.scale = 0;
            }
            return Fixed<tagSQL_NUMERIC_STRUCT>(source, context);
        case SQL_C_DATE:
        case SQL_C_TYPE_DATE: return Fixed<tagDATE_STRUCT>(source, context);
        case SQL_C_TIME:
        case SQL_C_TYPE_TIME: return Fixed<tagTIME_STRUCT>(source, context);
        case SQL_C_TIMESTAMP:
        case SQL_C_TYPE_TIMESTAMP: return Fixed<tagTIMESTAMP_STRUCT>(source, context);
        case SQL_C_GUID: return Fixed<tagSQLGUID>(source, context);
        case SQL_C_INTERVAL_YEAR:
        case SQL_C_INTERVAL_MONTH:
        case SQL_C_INTERVAL_DAY:
        case SQL_C_INTERVAL_HOUR:
        case SQL_C_INTERVAL_MINUTE:
        case SQL_C_INTERVAL_SECOND:
        case SQL_C_INTERVAL_YEAR_TO_MONTH:
        case SQL_C_INTERVAL_DAY_TO_SECOND: return Fixed<tagSQL_INTERVAL_STRUCT>(source, context);
        default: Refuse("convert_data");
    }
}

// Text of an interval parameter of a C type that has no cell kind of its
// own (the single-field and the day-to-hour .. minute-to-second types), in
// the SQL interval literal layout of that type; fractions in microseconds.
std::string IntervalParameterText(const tagSQL_INTERVAL_STRUCT& interval, SQLSMALLINT c_type) {
    const auto& ds = interval.intval.day_second;
    const auto& ym = interval.intval.year_month;
    auto seconds = [&](unsigned value) {
        std::string text = PaddedNumber(value, 2);
        if (ds.fraction != 0) text += "." + PaddedNumber(ds.fraction, 6);
        return text;
    };
    std::string text;
    switch (c_type) {
        case SQL_C_INTERVAL_YEAR: text = std::to_string(ym.year); break;
        case SQL_C_INTERVAL_MONTH: text = std::to_string(ym.month); break;
        case SQL_C_INTERVAL_DAY: text = std::to_string(ds.day); break;
        case SQL_C_INTERVAL_HOUR: text = std::to_string(ds.hour); break;
        case SQL_C_INTERVAL_MINUTE: text = std::to_string(ds.minute); break;
        case SQL_C_INTERVAL_SECOND:
            text = std::to_string(ds.second);
            if (ds.fraction != 0) text += "." + PaddedNumber(ds.fraction, 6);
            break;
        case SQL_C_INTERVAL_DAY_TO_HOUR: text = std::to_string(ds.day) + " " + PaddedNumber(ds.hour, 2); break;
        case SQL_C_INTERVAL_DAY_TO_MINUTE:
            text = std::to_string(ds.day) + " " + PaddedNumber(ds.hour, 2) + ":" + PaddedNumber(ds.minute, 2);
            break;
        case SQL_C_INTERVAL_HOUR_TO_MINUTE: text = std::to_string(ds.hour) + ":" + PaddedNumber(ds.minute, 2); break;
        case SQL_C_INTERVAL_HOUR_TO_SECOND:
            text = std::to_string(ds.hour) + ":" + PaddedNumber(ds.minute, 2) + ":" + seconds(ds.second);
            break;
        case SQL_C_INTERVAL_MINUTE_TO_SECOND: text = std::to_string(ds.minute) + ":" + seconds(ds.second); break;
        default: break;
    }
    if (interval.interval_sign == SQL_TRUE) text.insert(0, 1, '-');
    return text;
}

}  // namespace

SQLRETURN IntervalToInterval(const tagSQL_INTERVAL_STRUCT& source, tagSQL_INTERVAL_STRUCT& target,
                             ConversionContext& context) {
    const SQLINTERVAL kind = GetIntervalSubType(context.target_type);
    const SQLUINTEGER leading_precision = static_cast<SQLUINTEGER>(static_cast<int>(context.precision));
    if (source.interval_type == kind) {
        VerifyLeadingPrecisionAndThrow(source.intval.year_month.year, leading_precision);
        target = source;
    } else if (source.interval_type == SQL_IS_DAY_TO_SECOND) {
        ConvertFromDaySecondInterval(source, target, context);
    } else if (source.interval_type == SQL_IS_YEAR_TO_MONTH) {
        ConvertFromDateMonthInterval(source, target, context);
    } else {
        throw std::runtime_error("Conversion to interval type not supported.");
    }
    return Pending(context);
}

namespace {

// The read of a set cell whose load left a note (ColumnW::note): a failed
// cell raises its error and writes nothing; a warned cell is converted as any
// other (through the dispatch, which the pairs of the main road below also
// reach) and its kept warning goes with the value. One read gives one
// warning: when the conversion warns itself (01004 for bytes cut into a short
// buffer, 01S07 of its own), its warning is the one given, since it tells
// what the buffer holds now, and the read that delivers the whole value gives
// the kept one; a conversion that fails (among them a number's text whose
// whole digits do not fit a short buffer, 22003) throws as it does for any
// cell. Only rows that hold a text read with a loss come here.
[[gnu::noinline, gnu::cold]] SQLRETURN TransformNotedCell(const ColumnW& cell, ConversionContext& context) {
    if (cell.note == CellNote::kFailure) ThrowCellFailure(cell);
    const SQLRETURN rc =
        std::visit([&context](const auto& wrapper) { return Dispatch(wrapper.value, context); }, cell.value);
    if (rc == SQL_SUCCESS_WITH_INFO) return rc;
    WarnConversion(context, cell.warning_message, cell.warning_state);
    return SQL_SUCCESS_WITH_INFO;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public entry points

SQLRETURN TransformDataToUserBuffer(const ColumnW& cell, ConversionContext& context) {
    if (!cell.is_set) {
        if (context.indicator == nullptr) throw std::runtime_error("Indicator pointer is null");
        *context.indicator = SQL_NULL_DATA;
        return SQL_SUCCESS;
    }
    if (cell.note != CellNote::kNone) return TransformNotedCell(cell, context);
    // The pairs a fetch meets most (each cell of a result column into the C
    // type applications bind it to) go straight to the routine the dispatch
    // below would choose for them.
    const SQLSMALLINT target = context.target_type;
    switch (cell.value.index()) {
        case kStringKind:
            if (target == SQL_C_CHAR) {
                return OutputLongText<unsigned char>(std::get<kStringKind>(cell.value).value, context);
            }
            if (target == SQL_C_WCHAR) return OutputLongText<wchar_t>(std::get<kStringKind>(cell.value).value, context);
            break;
        case kLongKind:
            if (target == SQL_C_SBIGINT) return Fixed<long>(std::get<kLongKind>(cell.value).value, context);
            break;
        case kIntKind:
            if (target == SQL_C_SLONG || target == SQL_C_LONG) {
                return Fixed<int>(std::get<kIntKind>(cell.value).value, context);
            }
            break;
        case kDoubleKind:
            if (target == SQL_C_DOUBLE) return Fixed<double>(std::get<kDoubleKind>(cell.value).value, context);
            break;
        case kDateKind:
            if (target == SQL_C_CHAR) return OutputNarrow(std::get<kDateKind>(cell.value).value, context);
            break;
        case kTimestampKind:
            if (target == SQL_C_CHAR) return OutputNarrow(std::get<kTimestampKind>(cell.value).value, context);
            break;
        case kNumericTextKind:
            if (target == SQL_C_CHAR) return OutputNarrow(std::get<kNumericTextKind>(cell.value).value, context);
            break;
        case kBooleanKind:
            if (target == SQL_C_CHAR) return OutputNarrow(std::get<kBooleanKind>(cell.value).value, context);
            break;
        default: break;
    }
    return std::visit([&context](const auto& wrapper) { return Dispatch(wrapper.value, context); }, cell.value);
}

SQLRETURN TextPieceToUserBuffer(const ColumnW& cell, ConversionContext& context) {
    const std::size_t kind = cell.kind();
    if (!cell.is_set || kind == kStringKind || kind == kBinaryKind) return TransformDataToUserBuffer(cell, context);
    if (cell.note == CellNote::kFailure) ThrowCellFailure(cell);
    const bool narrow = context.target_type == SQL_C_CHAR;
    const SQLRETURN rc = std::visit(
        [&context, narrow](const auto& wrapper) {
            using S = std::decay_t<decltype(wrapper.value)>;
            char small[48];
            std::string made;
            const std::string_view text = TextFormView(wrapper.value, context, small, made);
            return narrow ? OutputTextPiece<unsigned char>(text, kTextCut<S>, context)
                          : OutputTextPiece<wchar_t>(text, kTextCut<S>, context);
        },
        cell.value);
    // A text read with a loss gives its kept warning with the part that ends it.
    if (rc == SQL_SUCCESS && cell.note == CellNote::kWarning) {
        WarnConversion(context, cell.warning_message, cell.warning_state);
        return SQL_SUCCESS_WITH_INFO;
    }
    return rc;
}

SQLRETURN TextToUserBuffer(std::string_view text, ConversionContext& context) {
    if (context.target_type == SQL_C_CHAR) return OutputLongText<unsigned char>(text, context);
    return OutputLongText<wchar_t>(text, context);
}

std::string ParameterValueName(size_t number) {
    return "value of parameter " + std::to_string(number);
}

void AssignSqlDataToColumn(ExecutionParameter& parameter, const ConversionContext& context, size_t number) {
    const SQLLEN* indicator = context.indicator;
    const bool default_param = indicator != nullptr && *indicator == SQL_DEFAULT_PARAM;
    const void* buffer = context.buffer;
    auto copy_fixed = [&](auto& value) {
        if (!default_param) std::memcpy(&value, buffer, sizeof value);
    };
    ColumnValue& value = parameter.value;
    switch (value.index()) {
        case kShortKind: copy_fixed(std::get<kShortKind>(value).value); break;
        case kUShortKind: copy_fixed(std::get<kUShortKind>(value).value); break;
        case kIntKind: copy_fixed(std::get<kIntKind>(value).value); break;
        case kUIntKind: copy_fixed(std::get<kUIntKind>(value).value); break;
        case kFloatKind: copy_fixed(std::get<kFloatKind>(value).value); break;
        case kDoubleKind: copy_fixed(std::get<kDoubleKind>(value).value); break;
        case kUCharKind: copy_fixed(std::get<kUCharKind>(value).value); break;
        case kSCharKind: copy_fixed(std::get<kSCharKind>(value).value); break;
        case kLongKind: copy_fixed(std::get<kLongKind>(value).value); break;
        case kULongKind: copy_fixed(std::get<kULongKind>(value).value); break;
        case kDateKind: copy_fixed(std::get<kDateKind>(value).value); break;
        case kNumericStructKind: copy_fixed(std::get<kNumericStructKind>(value).value); break;
        case kTimestampKind: copy_fixed(std::get<kTimestampKind>(value).value); break;
        case kBooleanKind: copy_fixed(std::get<kBooleanKind>(value).value.value); break;
        case kGuidKind: copy_fixed(std::get<kGuidKind>(value).value); break;
        case kIntervalKind: copy_fixed(std::get<kIntervalKind>(value).value); break;
        case kTimeKind:
            if (!default_param) {
                tagTIME_STRUCT time;
                std::memcpy(&time, buffer, sizeof time);
                TimeType& cell = std::get<kTimeKind>(value).value;
                cell.hour = time.hour;
                cell.minute = time.minute;
                cell.second = time.second;
            }
            break;
        case kStringKind:
        case kBinaryKind: {
            if (default_param) break;
            if (value.index() == kStringKind && context.source_type >= SQL_C_INTERVAL_YEAR &&
                context.source_type <= SQL_C_INTERVAL_MINUTE_TO_SECOND) {
                // The buffer holds an interval record, not text: never read past it.
                tagSQL_INTERVAL_STRUCT interval;
                std::memcpy(&interval, buffer, sizeof interval);
                std::get<kStringKind>(value).value = IntervalParameterText(interval, context.source_type);
                break;
            }
            std::string& text = value.index() == kStringKind ? std::get<kStringKind>(value).value
                                                             : std::get<kBinaryKind>(value).value.bytes;
            const bool wide = value.index() == kStringKind && context.source_type == SQL_C_WCHAR;
            // The program wrote the value into its own buffer: no driver manager converted it.
            std::string piece;
            if (indicator == nullptr || *indicator == SQL_NTS) {
                if (wide) {
                    piece = ApplicationText(static_cast<const wchar_t*>(buffer), SQL_NTS,
                                            ParameterValueName(number).c_str(), TextOrigin::ProgramBuffer);
                } else {
                    piece = static_cast<const char*>(buffer);
                }
            } else if (*indicator >= 0) {
                const SQLLEN n = *indicator;
                if (wide) {
                    // A length that ends inside a code unit: refused, never cut to the whole units.
                    if (n % static_cast<SQLLEN>(sizeof(wchar_t)) != 0) ThrowInvalidBufferLength();
                    piece =
                        ApplicationText(static_cast<const wchar_t*>(buffer), n / static_cast<SQLLEN>(sizeof(wchar_t)),
                                        ParameterValueName(number).c_str(), TextOrigin::ProgramBuffer);
                } else {
                    piece.assign(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
                }
            } else if (*indicator == SQL_NULL_DATA) {
                parameter.is_set = false;
                return;
            } else if (*indicator == SQL_DATA_AT_EXEC || *indicator <= SQL_LEN_DATA_AT_EXEC_OFFSET) {
                // The value arrives later through SQLPutData.
                break;
            } else {
                ThrowInvalidBufferLength();
            }
            if (context.append) {
                text += piece;
            } else {
                text = std::move(piece);
            }
            break;
        }
        default: break;
    }
    parameter.is_set = true;
}

template <typename T>
std::string ToString(const T& value) {
    static_assert(kIsFloating<T>, "float or double");
    // The fewest significant digits that read back as the same value (a
    // float's own, not those of the double it widens to), in the notation of
    // printf's %g with 15 (double) or 8 (float) digits: an exponent when the
    // decimal exponent is below -4 or at least that precision, fixed
    // notation otherwise. The shortest digits of a value at or above 1e15
    // (1e8), both exact, or below the type's nearest to 1e-4 have such an
    // exponent and no other value's do, so the magnitude picks the notation
    // (a NaN or an infinity is written the same in both). Fixed notation
    // writes every whole digit: a float from 2^25 to 1e8 is its exact
    // integer, which may have a digit more than the fewest (77551032, where
    // 77551030 reads back as the same float).
    constexpr T kExponentFrom = std::is_same_v<T, float> ? T(1e8) : T(1e15);
    constexpr T kFixedFrom = T(1e-4);
    const T magnitude = std::fabs(value);
    const bool exponent = !(magnitude < kExponentFrom) || (magnitude != 0 && magnitude < kFixedFrom);
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      exponent ? std::chars_format::scientific : std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

template <typename T>
void ConvertToPODTypes(const BinaryType& source, T& target) {
    if (source.bytes.size() != sizeof(T)) {
        CONVERSION_TRACE("ConvertToPODTypes", "Binary size:", source.bytes.size(), "Type size:", sizeof(T));
        CONVERSION_THROW("ConvertToPODTypes", INCOMPATIBE_SIZE_MESSAGE_, INCOMPATIBLE_SIZE_);
    }
    std::memcpy(&target, source.bytes.data(), sizeof(T));
}

// ---------------------------------------------------------------------------
// Date, time and interval routines

template <typename T>
SQLRETURN ConvertFromArithmeticTypesToInterval(const T& value, tagSQL_INTERVAL_STRUCT& interval,
                                               ConversionContext& context) {
    static_assert(kIsArithmetic<T>, "a number");
    if constexpr (std::is_same_v<T, long>) {
        if (value < -kMaxField || value > kMaxField) OutOfRange();
    } else if constexpr (std::is_same_v<T, unsigned long>) {
        if (value > static_cast<unsigned long>(kMaxField)) OutOfRange();
    } else if constexpr (std::is_same_v<T, float>) {
        if (std::fabs(value) >= 4294967296.0f) OutOfRange();
    } else if constexpr (std::is_same_v<T, double>) {
        if (std::fabs(value) > 4294967295.0) OutOfRange();
    }
    const SQLINTERVAL kind = GetIntervalSubType(context.target_type);
    tagSQL_INTERVAL_STRUCT result = ZeroedRecord<tagSQL_INTERVAL_STRUCT>();
    result.interval_type = kind;
    SQLUINTEGER magnitude = 0;
    if constexpr (kIsFloating<T>) {
        result.interval_sign = value < 0 ? SQL_TRUE : SQL_FALSE;
        FloatingToInteger(std::fabs(static_cast<double>(value)), magnitude, context);
    } else if constexpr (std::is_signed_v<T>) {
        result.interval_sign = value < 0 ? SQL_TRUE : SQL_FALSE;
        const long long v = value;
        magnitude = static_cast<SQLUINTEGER>(v < 0 ? -v : v);
    } else {
        result.interval_sign = SQL_FALSE;
        magnitude = static_cast<SQLUINTEGER>(value);
    }
    VerifyLeadingPrecisionAndThrow(magnitude, static_cast<SQLUINTEGER>(static_cast<int>(context.precision)));
    auto& ds = result.intval.day_second;
    switch (kind) {
        case SQL_IS_YEAR: result.intval.year_month.year = magnitude; break;
        case SQL_IS_MONTH: result.intval.year_month.month = magnitude; break;
        case SQL_IS_DAY: ds.day = magnitude; break;
        case SQL_IS_HOUR: ds.hour = magnitude; break;
        case SQL_IS_MINUTE: ds.minute = magnitude; break;
        case SQL_IS_SECOND: ds.second = magnitude; break;
        default: throw std::runtime_error("Conversion to interval type not supported.");
    }
    if (kind == SQL_IS_SECOND) {
        context.has_warning = false;
        context.warning_message = nullptr;
        context.warning_state = nullptr;
        if constexpr (kIsFloating<T>) {
            const double number = static_cast<double>(value);
            const double fraction = number - std::trunc(number);
            double scale = 0;
            if (context.fraction_precision > 0) scale = std::pow(10.0, std::min<int>(context.fraction_precision, 6));
            if (scale == 0 && fraction != 0) WarnFraction(context);
            FloatingToInteger(std::fabs(fraction * scale), ds.fraction, context);
        }
    }
    interval = result;
    return SQL_SUCCESS;
}

SQLRETURN ConvertFromDateMonthInterval(const tagSQL_INTERVAL_STRUCT& source, tagSQL_INTERVAL_STRUCT& target,
                                       ConversionContext& context) {
    const SQLINTERVAL kind = GetIntervalSubType(context.target_type);
    if (kind != SQL_IS_YEAR && kind != SQL_IS_MONTH) throw std::runtime_error("Conversion is not supported!");
    const SQLUINTEGER year = source.intval.year_month.year;
    const SQLUINTEGER month = source.intval.year_month.month;
    VerifyLeadingPrecisionAndThrow(year, static_cast<SQLUINTEGER>(static_cast<int>(context.precision)));
    tagSQL_INTERVAL_STRUCT result = ZeroedRecord<tagSQL_INTERVAL_STRUCT>();
    result.interval_type = kind;
    result.interval_sign = source.interval_sign;
    if (kind == SQL_IS_YEAR) {
        result.intval.year_month.year = year;
        if (month != 0) WarnFraction(context);
    } else {
        if (year > (4294967295U - month) / 12) OutOfRange();
        result.intval.year_month.month = year * 12 + month;
    }
    target = result;
    return Pending(context);
}

SQLRETURN ConvertFromDaySecondInterval(const tagSQL_INTERVAL_STRUCT& source, tagSQL_INTERVAL_STRUCT& target,
                                       ConversionContext& context) {
    const SQLINTERVAL kind = GetIntervalSubType(context.target_type);
    if (kind == SQL_IS_YEAR || kind == SQL_IS_MONTH || kind == SQL_IS_YEAR_TO_MONTH) {
        throw std::runtime_error("Conversion is not supported!");
    }
    const auto& s = source.intval.day_second;
    VerifyLeadingPrecisionAndThrow(s.day, static_cast<SQLUINTEGER>(static_cast<int>(context.precision)));
    tagSQL_INTERVAL_STRUCT result = ZeroedRecord<tagSQL_INTERVAL_STRUCT>();
    result.interval_type = kind;
    result.interval_sign = source.interval_sign;
    auto& d = result.intval.day_second;
    auto total = [](std::uint64_t value) {
        if (value > 4294967295ULL) CONVERSION_THROW("ConvertFromDaySecondInterval", "Interval field overflow", "22015");
        return static_cast<SQLUINTEGER>(value);
    };
    const std::uint64_t hours = static_cast<std::uint64_t>(s.day) * 24 + s.hour;
    const std::uint64_t minutes = hours * 60 + s.minute;
    const std::uint64_t seconds = minutes * 60 + s.second;
    switch (kind) {
        case SQL_IS_DAY:
            d.day = s.day;
            if (s.hour != 0 || s.minute != 0 || s.second != 0 || s.fraction != 0) WarnFraction(context);
            break;
        case SQL_IS_HOUR:
            d.hour = total(hours);
            if (s.minute != 0 || s.second != 0 || s.fraction != 0) WarnFraction(context);
            break;
        case SQL_IS_MINUTE:
            d.minute = total(minutes);
            if (s.second != 0 || s.fraction != 0) WarnFraction(context);
            break;
        case SQL_IS_SECOND: {
            d.second = total(seconds);
            const int p = context.fraction_precision;
            if (p <= 0) {
                if (s.fraction != 0) WarnFraction(context);
                d.fraction = 0;
            } else if (p < 6) {
                SQLUINTEGER divisor = 1;
                for (int i = p; i < 6; ++i) divisor *= 10;
                if (s.fraction % divisor != 0) WarnFraction(context);
                d.fraction = s.fraction / divisor;
            } else {
                d.fraction = s.fraction;
            }
            break;
        }
        default: throw std::runtime_error("Conversion to interval type not supported.");
    }
    target = result;
    return Pending(context);
}

// ---------------------------------------------------------------------------
// Class templates of the cells and their instances

template <typename Target, typename Source, typename Enable>
SQLRETURN transform_data<Target, Source, Enable>::convert(const Source& source, Target& target,
                                                          ConversionContext& context) {
    return ConvertCell(source, target, context);
}

template <>
SQLRETURN transform_data<BinaryType, NumericType, void>::convert(const NumericType& source, BinaryType& target,
                                                                 ConversionContext& /*context*/) {
    NumericHolder holder;
    BuildFromScientificNotation(source.text, holder);
    tagSQL_NUMERIC_STRUCT numeric = ZeroedRecord<tagSQL_NUMERIC_STRUCT>();
    PackNumericDigits(holder, numeric);
    numeric.precision = static_cast<SQLCHAR>(holder.precision);
    numeric.scale = static_cast<SQLSCHAR>(holder.scale);
    numeric.sign = static_cast<SQLCHAR>(holder.sign);
    target.bytes = RawBytes(numeric);
    return SQL_SUCCESS;
}

template <typename Source, typename Target>
SQLRETURN convert_declare<Source, Target>::convert(const Source& source, ConversionContext& context) {
    if constexpr (std::is_same_v<Target, unsigned char*>) {
        return OutputNarrow(source, context);
    } else if constexpr (std::is_same_v<Target, wchar_t*>) {
        return OutputWide(source, context);
    } else if constexpr (std::is_same_v<Target, BinaryType>) {
        return OutputBinary(source, context);
    } else {
        static_assert(std::is_same_v<Source, tagSQL_NUMERIC_STRUCT>, "numeric structure source");
        return Fixed<Target>(source, context);
    }
}

// clang-format off
#define QUARRY_CELL_SOURCES(X, T)                                                                          \
    X(T, short) X(T, unsigned short) X(T, int) X(T, unsigned int) X(T, float) X(T, double)               \
    X(T, unsigned char) X(T, signed char) X(T, long) X(T, unsigned long) X(T, std::string) X(T, TimeType) \
    X(T, tagDATE_STRUCT) X(T, tagSQL_NUMERIC_STRUCT) X(T, tagTIMESTAMP_STRUCT) X(T, NumericType)          \
    X(T, BooleanType) X(T, BinaryType) X(T, tagSQLGUID) X(T, tagSQL_INTERVAL_STRUCT)

#define QUARRY_TRANSFORM_INSTANCE(T, S) template struct transform_data<T, S, void>;

QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, short)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, unsigned short)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, int)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, unsigned int)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, float)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, double)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, unsigned char)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, signed char)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, long)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, unsigned long)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, std::string)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, TimeType)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, tagTIME_STRUCT)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, tagDATE_STRUCT)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, tagSQL_NUMERIC_STRUCT)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, tagTIMESTAMP_STRUCT)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, BooleanType)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, tagSQLGUID)
QUARRY_CELL_SOURCES(QUARRY_TRANSFORM_INSTANCE, tagSQL_INTERVAL_STRUCT)

// Byte forms: every source but NumericType, whose form has its own definition above.
#define QUARRY_BYTE_SOURCES(X)                                                                             \
    X(BinaryType, short) X(BinaryType, unsigned short) X(BinaryType, int) X(BinaryType, unsigned int)     \
    X(BinaryType, float) X(BinaryType, double) X(BinaryType, unsigned char) X(BinaryType, signed char)    \
    X(BinaryType, long) X(BinaryType, unsigned long) X(BinaryType, std::string) X(BinaryType, TimeType)   \
    X(BinaryType, tagDATE_STRUCT) X(BinaryType, tagSQL_NUMERIC_STRUCT) X(BinaryType, tagTIMESTAMP_STRUCT) \
    X(BinaryType, BooleanType) X(BinaryType, BinaryType) X(BinaryType, tagSQLGUID)                        \
    X(BinaryType, tagSQL_INTERVAL_STRUCT)
QUARRY_BYTE_SOURCES(QUARRY_TRANSFORM_INSTANCE)

#define QUARRY_DECLARE_INSTANCE(T, S) template struct convert_declare<S, T>;
QUARRY_CELL_SOURCES(QUARRY_DECLARE_INSTANCE, unsigned char*)
QUARRY_CELL_SOURCES(QUARRY_DECLARE_INSTANCE, wchar_t*)
QUARRY_CELL_SOURCES(QUARRY_DECLARE_INSTANCE, BinaryType)
template struct convert_declare<tagSQL_NUMERIC_STRUCT, float>;
template struct convert_declare<tagSQL_NUMERIC_STRUCT, double>;
template struct convert_declare<tagSQL_NUMERIC_STRUCT, tagSQL_NUMERIC_STRUCT>;

template std::string ToString<float>(const float&);
template std::string ToString<double>(const double&);

#define QUARRY_POD_INSTANCE(T) template void ConvertToPODTypes<T>(const BinaryType&, T&);
QUARRY_POD_INSTANCE(short) QUARRY_POD_INSTANCE(unsigned short) QUARRY_POD_INSTANCE(int)
QUARRY_POD_INSTANCE(unsigned int) QUARRY_POD_INSTANCE(float) QUARRY_POD_INSTANCE(double)
QUARRY_POD_INSTANCE(unsigned char) QUARRY_POD_INSTANCE(signed char) QUARRY_POD_INSTANCE(long)
QUARRY_POD_INSTANCE(unsigned long) QUARRY_POD_INSTANCE(tagDATE_STRUCT) QUARRY_POD_INSTANCE(tagTIME_STRUCT)
QUARRY_POD_INSTANCE(tagSQL_NUMERIC_STRUCT) QUARRY_POD_INSTANCE(tagTIMESTAMP_STRUCT) QUARRY_POD_INSTANCE(tagSQLGUID)
QUARRY_POD_INSTANCE(tagSQL_INTERVAL_STRUCT)

#define QUARRY_INTERVAL_INSTANCE(T) \
    template SQLRETURN ConvertFromArithmeticTypesToInterval<T>(const T&, tagSQL_INTERVAL_STRUCT&, ConversionContext&);
QUARRY_INTERVAL_INSTANCE(short) QUARRY_INTERVAL_INSTANCE(unsigned short) QUARRY_INTERVAL_INSTANCE(int)
QUARRY_INTERVAL_INSTANCE(unsigned int) QUARRY_INTERVAL_INSTANCE(float) QUARRY_INTERVAL_INSTANCE(double)
QUARRY_INTERVAL_INSTANCE(unsigned char) QUARRY_INTERVAL_INSTANCE(signed char) QUARRY_INTERVAL_INSTANCE(long)
QUARRY_INTERVAL_INSTANCE(unsigned long)
    // clang-format on
