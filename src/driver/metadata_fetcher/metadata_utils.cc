// Service type mapping and type attributes.
#include "metadata_fetcher/metadata_utils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "conversion/converter.h"
#include "driver_constants.h"
#include "logger.h"
#include "text_utils.h"

namespace {

// compare clamps the range to the end of the text, so a text shorter than the prefix compares as
// different instead of throwing.
bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Base-10 integer at the start of `text` in the manner of std::stoi (leading
// white space and a sign accepted, stops at the first non-digit), without
// depending on the application's locale.
int32_t ParseLeadingInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Reached after the blanks and at most one sign, so an empty text, a lone "-" and "(5" all end
    // here rather than being read as 0.
    if (i >= text.size() || text[i] < '0' || text[i] > '9') {
        throw std::invalid_argument("stoi");
    }
    int64_t value = 0;
    for (; i < text.size() && IsAsciiDigit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        // The bound is one above INT32_MAX so that the digits of "-2147483648" get through before
        // the sign is applied. Testing after each digit also keeps the 64-bit accumulator from
        // overflowing, however long the digit string is.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) throw std::out_of_range("stoi");
    }
    if (negative) value = -value;
    // Turns away a positive 2147483648, which the check inside the loop lets through for the sake
    // of the negative limit.
    if (value > INT32_MAX || value < INT32_MIN) throw std::out_of_range("stoi");
    return static_cast<int32_t>(value);
}

// Covers the six single-field intervals, whose ODBC codes are consecutive. The compound ones, such
// as year to month, lie after SQL_INTERVAL_SECOND and are not matched.
bool IsIntervalFieldType(int16_t t) {
    return t >= SQL_INTERVAL_YEAR && t <= SQL_INTERVAL_SECOND;
}

// A size worked out in 64 bits, kept within the 32 bits of the answer for
// absurd precisions.
int32_t ClampedSize(int64_t n) {
    // Four bytes for each of 2147483647 characters would be 8589934588, which is answered as
    // INT32_MAX instead of wrapping to a negative size.
    return static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

[[noreturn]] void ThrowUnknownType(const std::string& text) {
    throw std::runtime_error("Unknown data type: " + text);
}

}  // namespace

// Unlike the size functions below, which throw std::runtime_error, an unmapped name is logged and
// reported with an SQLSTATE, HY000.
int16_t MapQuarryTypeToSqlType(const std::string& name) {
    if (const std::optional<int16_t> type = QuarryToSqlType(name)) return *type;
    LOG_ERROR("Unknown Quarry data type:", name);
    THROW_SQL_EXCEPTION("Invalid data type", "HY000", SQL_ERROR);
}

// Cuts at whichever of the two brackets comes first: "decimal(10,2)" gives "decimal" and
// "array<int>" gives "array". A text with neither comes back whole.
std::string RemoveOtherInfoFromType(const std::string& text) {
    size_t cut = text.find_first_of("<(");
    return cut == std::string::npos ? text : text.substr(0, cut);
}

// The names are looked for anywhere in the text, not just at its start, so a complex type nested
// inside another type counts too.
bool IsComplexType(const std::string& text) {
    return text.find(QUARRY_TYPES::ARRAY) != std::string::npos ||
           text.find(QUARRY_TYPES::STRUCT) != std::string::npos || text.find(QUARRY_TYPES::MAP) != std::string::npos ||
           text.find(QUARRY_TYPES::ROW) != std::string::npos;
}

// Returns {precision, scale}. The order of the tests matters: the SQL date and time codes are
// settled first whatever the text says, then the type text is examined, and only what is left is
// looked up by SQL code alone. A type that no step knows ends in the exception of
// GetIntegralPrecision.
std::pair<int32_t, int32_t> GetPrecScaleFromQuarryType(int16_t t, const std::string& text, int32_t S, int32_t X) {
    switch (t) {
        case SQL_DATE:
        case SQL_TYPE_DATE: return {0, 0};
        case SQL_TIME:
        case SQL_TIMESTAMP:
        case SQL_TYPE_TIME:
        case SQL_TYPE_TIMESTAMP: return {12, 0};
        default: break;
    }
    // Decided by the text and not by t, since the precision and scale stand only there. A decimal
    // without both numbers in parentheses makes GetDecimalPrecScale throw.
    if (StartsWith(text, QUARRY_TYPES::DECIMAL)) return GetDecimalPrecScale(text);
    // The two time-zone types and the sized types without a numeric
    // precision take the column size the size rules give them.
    if (text == QUARRY_TYPES::TIME_WITH_TZ || text == QUARRY_TYPES::TIMESTAMP_WITH_TZ || t == SQL_VARBINARY ||
        t == SQL_INTERVAL_YEAR_TO_MONTH || t == SQL_INTERVAL_DAY_TO_SECOND) {
        // P and D can be passed as 0 because the column sizes of these types don't depend on them:
        // 27 and 65 for the zone types, 32767 for varbinary, 13 and 23 for the two intervals.
        return {GetColumnSize(t, text, 0, 0, X), 0};
    }
    // Either the text or the SQL code is enough here, so a service type with a name of its own
    // that is mapped to a character code is still measured as text.
    if (StartsWith(text, QUARRY_TYPES::STRING) || StartsWith(text, QUARRY_TYPES::CHAR) ||
        StartsWith(text, QUARRY_TYPES::VARCHAR) || IsComplexType(text) || IsCharacterType(t)) {
        return {GetCharacterPrecision(text, S, X), 0};
    }
    return {GetIntegralPrecision(t), 0};
}

// For "decimal(10,2)" the parenthesis is at 7 and the comma at 10. The precision is parsed from
// "10,2)", where the parser stops at the comma, and the scale from the one character between 11
// and 12, giving {10, 2}. A text without a comma after the parenthesis throws.
std::pair<int32_t, int32_t> GetDecimalPrecScale(const std::string& text) {
    size_t open = text.find('(');
    size_t comma = open == std::string::npos ? std::string::npos : text.find(',', open);
    if (open == std::string::npos || comma == std::string::npos) {
        throw std::runtime_error("Can not parse data type: " + text);
    }
    int32_t precision = ParseLeadingInt(text.substr(open + 1));
    // The scale runs from after the ',' up to the last character (the ')').
    size_t from = comma + 1;
    size_t to = text.size() - 1;
    // The comparison keeps the unsigned to - from from wrapping when the text ends at the comma.
    // An empty scale, as in "decimal(10,)", is handed on as an empty string, so it throws
    // std::invalid_argument instead of counting as 0.
    int32_t scale = ParseLeadingInt(from < to ? text.substr(from, to - from) : std::string());
    return {precision, scale};
}

// S is the length answered for the string type and X the one for complex types; neither is read
// from the text. Complex types must be settled before the search for parentheses, or the length of
// an element type would be taken for that of the whole.
int32_t GetCharacterPrecision(const std::string& text, int32_t S, int32_t X) {
    if (StartsWith(text, QUARRY_TYPES::STRING)) return S;
    if (IsComplexType(text)) return X;
    size_t open = text.find('(');
    if (open != std::string::npos) {
        size_t close = text.find(')', open + 1);
        // "varchar(20)" gives 20. Parentheses with no number in them make the parser throw; a
        // missing closing one falls through to the defaults below.
        if (close != std::string::npos) return ParseLeadingInt(text.substr(open + 1, close - open - 1));
    }
    // Without a length, "char" means one character, while "varchar", and an empty text as well,
    // gets 65535. The test is for a lower-case letter.
    if (!text.empty() && text[0] == 'c') return 1;
    return 65535;
}

// The unit depends on the type: integers are counted in decimal digits, but FLOAT, REAL and DOUBLE
// in bits of mantissa. SetNumPrecRadix reports the matching radix, 10 or 2, so the two must change
// together.
int32_t GetIntegralPrecision(int16_t t) {
    switch (t) {
        case SQL_BIT: return 1;
        case SQL_TINYINT: return 3;
        case SQL_BIGINT: return 19;
        case SQL_BINARY: return 0;
        case SQL_INTEGER: return 10;
        case SQL_SMALLINT: return 5;
        case SQL_FLOAT: return 53;
        case SQL_REAL: return 24;
        case SQL_DOUBLE: return 53;
        default: LOG_TRACE("Unknown sql data type:", t); throw std::runtime_error("Unknown data type!");
    }
}

// This is the limit of the type, not the declared length: "varchar(20)" gives 65535 here and 20 in
// GetCharacterPrecision. The text alone decides, so any other text throws even if its SQL code is
// a character one.
int32_t GetMaxCharacterLength(const std::string& text, int32_t S, int32_t X) {
    if (IsComplexType(text)) return X;
    if (StartsWith(text, QUARRY_TYPES::STRING)) return S;
    if (StartsWith(text, QUARRY_TYPES::VARCHAR)) return 65535;
    if (StartsWith(text, QUARRY_TYPES::CHAR)) return 255;
    throw std::runtime_error("Not a character type: " + text);
}

bool IsCharacterType(int16_t t) {
    switch (t) {
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR: return true;
        default: return false;
    }
}

// SQL_DATETIME has the same value, 9, as the ODBC 2 code SQL_DATE, so that code is covered by the
// first test. Take the subcode from the original type and not from this result: a timestamp turned
// into 9 would be read by GetDateTimeSubCode as a date.
int16_t GetVerboseType(int16_t t) {
    return (t == SQL_DATETIME || t == SQL_TIMESTAMP || t == SQL_TYPE_DATE || t == SQL_TYPE_TIMESTAMP)
               ? static_cast<int16_t>(SQL_DATETIME)
               : t;
}

int16_t GetDateTimeSubCode(int16_t t) {
    switch (t) {
        case SQL_DATE:
        case SQL_TYPE_DATE: return SQL_CODE_DATE;
        case SQL_TIME:
        case SQL_TYPE_TIME: return SQL_CODE_TIME;
        case SQL_TIMESTAMP:
        case SQL_TYPE_TIMESTAMP: return SQL_CODE_TIMESTAMP;
        default: return 0;
    }
}

namespace {

// Selects which of the four numbers of a LookUpSize row is answered.
enum class SizeKind { Column, Display, Buffer, Maximum };

// The size table shared by the four size functions. Returns false for a type
// that has no size of this kind.
bool LookUpSize(SizeKind kind, int16_t t, const std::string& text, int32_t P, int32_t D, int32_t S, int32_t X,
                int32_t& out) {
    // Takes the row's values in the order column, display, buffer, maximum and stores the wanted
    // one. It returns true so that a case can end with it directly.
    auto pick = [&](int32_t column, int32_t display, int32_t buffer, int32_t maximum) {
        switch (kind) {
            case SizeKind::Column: out = column; break;
            case SizeKind::Display: out = display; break;
            case SizeKind::Buffer: out = buffer; break;
            case SizeKind::Maximum: out = maximum; break;
        }
        return true;
    };
    switch (t) {
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR: {
            // Handled before the row is built because the maximum comes from the text, S and X and
            // may throw; the 0 in the pick below is therefore never answered.
            if (kind == SizeKind::Maximum) {
                out = GetMaxCharacterLength(text, S, X);
                return true;
            }
            // A character's UTF-8 text (read narrow) takes up to 4 bytes,
            // as its UTF-32 one (read wide) does.
            const int32_t characters = IsComplexType(text) ? X : P;
            // For varchar(20), with P = 20, the column size is 20 and both the display size and
            // the buffer length are 80.
            const int32_t bytes = ClampedSize(int64_t{4} * characters);
            return pick(characters, bytes, bytes, 0);
        }
        case SQL_DECIMAL: {
            // The service writes a sign, the whole digits (a zero when all
            // P digits are after the point) and the point: -12.34, -0.0025.
            const int32_t textSize = ClampedSize(int64_t{P} + (D > 0 && D >= P ? 3 : 2));
            return pick(P, textSize, textSize, 38);
        }
        // Ten digits, one more character for the sign when displayed (-2147483648 has 11), and
        // four bytes in binary form. The other integer types follow the same pattern.
        case SQL_INTEGER: return pick(10, 11, 4, 10);
        case SQL_SMALLINT: return pick(5, 6, 2, 5);
        case SQL_FLOAT:
        // The column size is in bits, but the display size is in characters:
        // "-1.7976931348623157e+308" has 24.
        case SQL_DOUBLE: return pick(53, 24, 8, 53);
        // A float's text is the shortest that reads back as it, up to nine
        // digits: "-1.23456795e-20" is 15 characters.
        case SQL_REAL: return pick(24, 15, 4, 24);
        case SQL_DATE:
        // The display size is that of yyyy-mm-dd, and the buffer is the six bytes of the ODBC date
        // structure.
        case SQL_TYPE_DATE: return pick(10, 10, 6, 10);
        case SQL_TIME:
        case SQL_TYPE_TIME:
            // GetMaximumTypeSize throws for the time types because of this.
            if (kind == SizeKind::Maximum) return false;
            return pick(21, 21, 6, 0);
        case SQL_TIMESTAMP:
        case SQL_TYPE_TIMESTAMP: return pick(32, 32, 16, 32);
        // The driver writes an interval's leading field with up to ten digits
        // and a day-to-second one with six digits of fraction:
        // -4294967295-11, -4294967295 23:59:59.999999.
        case SQL_INTERVAL_YEAR_TO_MONTH: return pick(13, 14, 28, 13);
        case SQL_INTERVAL_DAY_TO_SECOND: return pick(23, 27, 28, 23);
        case SQL_BIT: return pick(1, 1, 1, 1);
        case SQL_TINYINT: return pick(3, 4, 1, 3);
        case SQL_BIGINT: return pick(19, 20, 8, 19);
        // P is ignored: a varbinary is always given the full 32767 bytes, shown as two hexadecimal
        // digits each.
        case SQL_VARBINARY: return pick(32767, 65534, 32767, 32767);
        case SQL_BINARY:
            if (kind == SizeKind::Maximum) return false;
            // Its text is two hexadecimal digits a byte, as a varbinary's.
            return pick(P, ClampedSize(int64_t{2} * P), P, 0);
        case SQL_GUID:
            // Only GetBufferLength has an answer for a GUID; the other three size functions throw.
            if (kind != SizeKind::Buffer) return false;
            out = 36;
            return true;
        default:
            // A single-field interval has a buffer length only, the same 28 bytes as the compound
            // intervals, since ODBC uses one structure for all of them.
            if (IsIntervalFieldType(t) && kind == SizeKind::Buffer) {
                out = 28;
                return true;
            }
            return false;
    }
}

}  // namespace

// The two zone types are recognised by their exact text before the table is asked, so their sizes
// hold whatever SQL code they are mapped to. S is passed as 0 because only the maximum uses it.
int32_t GetColumnSize(int16_t t, const std::string& text, int32_t P, int32_t D, int32_t X) {
    if (text == QUARRY_TYPES::TIME_WITH_TZ) return 27;
    if (text == QUARRY_TYPES::TIMESTAMP_WITH_TZ) return 65;
    int32_t out = 0;
    if (!LookUpSize(SizeKind::Column, t, text, P, D, 0, X, out)) ThrowUnknownType(text);
    return out;
}

int32_t GetDisplaySize(int16_t t, const std::string& text, int32_t P, int32_t D, int32_t X) {
    if (text == QUARRY_TYPES::TIME_WITH_TZ) return 27;
    if (text == QUARRY_TYPES::TIMESTAMP_WITH_TZ) return 65;
    int32_t out = 0;
    if (!LookUpSize(SizeKind::Display, t, text, P, D, 0, X, out)) ThrowUnknownType(text);
    return out;
}

// There is no special case for the zone types here: they are measured by t and P. With a character
// code and P = 27 the answer is 4 * 27 = 108.
int32_t GetBufferLength(int16_t t, const std::string& text, int32_t P, int32_t D, int32_t X) {
    int32_t out = 0;
    if (!LookUpSize(SizeKind::Buffer, t, text, P, D, 0, X, out)) {
        throw std::runtime_error("Unknown data type:" + text);
    }
    return out;
}

// P and D are passed as 0 because no maximum depends on them.
int32_t GetMaximumTypeSize(int16_t t, const std::string& text, int32_t S, int32_t X) {
    int32_t out = 0;
    if (!LookUpSize(SizeKind::Maximum, t, text, 0, 0, S, X, out)) ThrowUnknownType(text);
    return out;
}

int16_t GetColumnPrecision(int16_t t, int32_t P) {
    if (IsCharacterType(t) || t == SQL_VARBINARY || t == SQL_LONGVARBINARY) return 0;
    // Capped before the narrowing to 16 bits; a binary with P = 40000 would otherwise come out as
    // -25536.
    return static_cast<int16_t>(std::min<int32_t>(P, 32767));
}

namespace {

// One row of the descriptor defaults by SQL type.
struct SqlTypeDefaults {
    int32_t length;
    int16_t precision;
    int32_t octetLength;
    int16_t cType;  // 0: no default C type
    // Points at the SQL_TYPES constant. It is null for the intervals, so it must be tested before
    // it is dereferenced.
    const std::string_view* name;
};

// Fills `out` only when it returns true. These are descriptor defaults, kept apart from the sizes
// of LookUpSize, and the two don't agree: SQL_REAL has length 7 here and column size 24 there.
bool LookUpSqlType(int16_t t, SqlTypeDefaults& out) {
    switch (t) {
        case SQL_CHAR: out = {1, 1, 0, SQL_C_CHAR, &SQL_TYPES::CHAR}; return true;
        case SQL_VARCHAR: out = {0, 0, 0, SQL_C_CHAR, &SQL_TYPES::VARCHAR}; return true;
        case SQL_LONGVARCHAR: out = {0, 0, 0, SQL_C_CHAR, &SQL_TYPES::LONGVARCHAR}; return true;
        case SQL_WCHAR: out = {0, 0, 0, SQL_C_WCHAR, &SQL_TYPES::WCHAR}; return true;
        case SQL_WVARCHAR: out = {0, 0, 0, SQL_C_WCHAR, &SQL_TYPES::WVARCHAR}; return true;
        case SQL_WLONGVARCHAR: out = {0, 0, 0, SQL_C_WCHAR, &SQL_TYPES::WLONGVARCHAR}; return true;
        case SQL_NUMERIC: out = {38, 38, 40, SQL_C_NUMERIC, &SQL_TYPES::NUMERIC}; return true;
        case SQL_DECIMAL: out = {38, 38, 40, SQL_C_NUMERIC, &SQL_TYPES::DECIMAL}; return true;
        case SQL_INTEGER: out = {10, 0, 4, SQL_C_SLONG, &SQL_TYPES::INTEGER}; return true;
        case SQL_SMALLINT: out = {5, 0, 2, SQL_C_SHORT, &SQL_TYPES::SMALLINT}; return true;
        case SQL_FLOAT: out = {15, 53, 8, SQL_C_DOUBLE, &SQL_TYPES::FLOAT}; return true;
        case SQL_REAL: out = {7, 0, 4, SQL_C_FLOAT, &SQL_TYPES::REAL}; return true;
        case SQL_DOUBLE: out = {15, 53, 8, SQL_C_DOUBLE, &SQL_TYPES::DOUBLE}; return true;
        case SQL_DATE:
        case SQL_TYPE_DATE: out = {10, 0, 6, SQL_C_TYPE_DATE, &SQL_TYPES::DATE}; return true;
        case SQL_TIME:
        case SQL_TYPE_TIME: out = {0, 0, 6, SQL_C_TYPE_TIME, &SQL_TYPES::TIME}; return true;
        case SQL_TIMESTAMP:
        case SQL_TYPE_TIMESTAMP: out = {32, 6, 16, SQL_C_TYPE_TIMESTAMP, &SQL_TYPES::TIMESTAMP}; return true;
        case SQL_BIT: out = {1, 0, 1, SQL_C_BIT, &SQL_TYPES::BIT}; return true;
        case SQL_TINYINT: out = {3, 0, 1, SQL_C_STINYINT, &SQL_TYPES::TINYINT}; return true;
        case SQL_BIGINT: out = {19, 0, 8, SQL_C_SBIGINT, &SQL_TYPES::BIGINT}; return true;
        case SQL_BINARY: out = {0, 0, 0, SQL_C_BINARY, &SQL_TYPES::BINARY}; return true;
        case SQL_VARBINARY: out = {0, 0, 0, SQL_C_BINARY, &SQL_TYPES::VARBINARY}; return true;
        case SQL_GUID: out = {0, 0, 0, SQL_C_GUID, &SQL_TYPES::GUID}; return true;
        default:
            // ODBC gives the interval C types the same codes as the SQL ones, so t serves as its
            // own C type. Of the compound intervals only year to month and day to second are
            // accepted.
            if ((t >= SQL_INTERVAL_YEAR && t <= SQL_INTERVAL_YEAR_TO_MONTH) || t == SQL_INTERVAL_DAY_TO_SECOND) {
                out = {0, 0, 0, t, nullptr};
                return true;
            }
            return false;
    }
}

}  // namespace

// An unknown type throws here, because there is no neutral C type to answer; the length, precision
// and octet length functions below answer 0 instead.
int16_t GetDefaultCTypeFromSqlType(int16_t t) {
    SqlTypeDefaults d{};
    if (LookUpSqlType(t, d) && d.cType != 0) return d.cType;
    LOG_TRACE("Unknown sql data type:", t);
    throw std::runtime_error("Unknown sql data type!");
}

// A 0 doesn't tell an unknown type from one whose default length is 0, such as SQL_VARCHAR.
int32_t GetSqlTypeDescLength(int16_t t) {
    SqlTypeDefaults d{};
    return LookUpSqlType(t, d) ? d.length : 0;
}

int16_t GetSqlTypeDescPrecision(int16_t t) {
    SqlTypeDefaults d{};
    return LookUpSqlType(t, d) ? d.precision : 0;
}

// The default scale is 0 whatever the type, decimals included, so the argument is not looked at.
int16_t GetSqlTypeDescScale(int16_t) {
    return 0;
}

int32_t GetSqlTypeOctetLength(int16_t t) {
    SqlTypeDefaults d{};
    return LookUpSqlType(t, d) ? d.octetLength : 0;
}

// The interval types are in the table but have no name, so they get the UNKNOWN name just as
// unlisted types do.
std::string GetSqlTypeName(int16_t t) {
    SqlTypeDefaults d{};
    if (LookUpSqlType(t, d) && d.name != nullptr) return std::string(*d.name);
    LOG_TRACE("Unknown type:", t);
    return std::string(SQL_TYPES::UNKNOWN);
}

int32_t GetCtypeDescLengthDefault(int16_t c) {
    switch (c) {
        case SQL_C_CHAR: return 1;
        case SQL_C_NUMERIC: return 38;
        case SQL_C_FLOAT: return 24;
        case SQL_C_DOUBLE: return 53;
        default: return 0;
    }
}

// The same values as GetCtypeDescLengthDefault except for the timestamps, whose precision is their
// digits of fractional seconds.
int16_t GetCtypeDescPrecision(int16_t c) {
    switch (c) {
        case SQL_C_CHAR: return 1;
        case SQL_C_NUMERIC: return 38;
        case SQL_C_FLOAT: return 24;
        case SQL_C_DOUBLE: return 53;
        case SQL_C_TIMESTAMP:
        case SQL_C_TYPE_TIMESTAMP: return 6;
        default: return 0;
    }
}

// Only the character and binary C types have a length of the application's choosing and hand back
// n, unchecked. The others ignore n and answer the size of their fixed C form, for example 19
// bytes for the numeric structure.
int64_t GetBufferLenghtForCType(int16_t c, int64_t n) {
    switch (c) {
        case SQL_C_CHAR:
        case SQL_C_WCHAR:
        case SQL_C_BINARY: return n;
        case SQL_C_NUMERIC: return 19;
        case SQL_C_LONG:
        case SQL_C_SLONG:
        case SQL_C_ULONG:
        case SQL_C_FLOAT: return 4;
        case SQL_C_SHORT:
        case SQL_C_SSHORT:
        case SQL_C_USHORT: return 2;
        case SQL_C_DOUBLE:
        case SQL_C_SBIGINT:
        case SQL_C_UBIGINT: return 8;
        case SQL_C_BIT:
        case SQL_C_TINYINT:
        case SQL_C_STINYINT:
        case SQL_C_UTINYINT: return 1;
        case SQL_C_GUID: return sizeof(SQLGUID);
        case -3: return 32767;
        case SQL_C_DATE:
        case SQL_C_TIME:
        case SQL_C_TYPE_DATE:
        case SQL_C_TYPE_TIME: return 6;
        case SQL_C_TIMESTAMP:
        // Six 16-bit fields and a 32-bit fraction: 12 + 4 bytes.
        case SQL_C_TYPE_TIMESTAMP: return 16;
        default:
            if ((c >= SQL_C_INTERVAL_YEAR && c <= SQL_C_INTERVAL_YEAR_TO_MONTH) || c == SQL_C_INTERVAL_DAY_TO_SECOND) {
                return 28;
            }
            LOG_TRACE("Unknown sql data type:", c);
            throw std::runtime_error("Unknown data type!");
    }
}

// The variable-length character types are not listed and throw, so a caller has to deal with them
// before asking.
std::string_view GetNotVarcharQuarryTypeFromSqlType(int16_t t) {
    switch (t) {
        case SQL_CHAR:
        case SQL_WCHAR: return QUARRY_TYPES::CHAR;
        case SQL_BIT: return QUARRY_TYPES::BOOLEAN;
        case SQL_TINYINT: return QUARRY_TYPES::TINYINT;
        case SQL_BIGINT: return QUARRY_TYPES::BIGINT;
        case SQL_VARBINARY: return QUARRY_TYPES::VARBINARY;
        case SQL_DECIMAL: return QUARRY_TYPES::DECIMAL;
        case SQL_INTEGER: return QUARRY_TYPES::INTEGER;
        case SQL_SMALLINT: return QUARRY_TYPES::SMALLINT;
        // The service's FLOAT is answered for SQL_REAL, the 24-bit type, and not for SQL_FLOAT.
        case SQL_REAL: return QUARRY_TYPES::FLOAT;
        case SQL_DOUBLE: return QUARRY_TYPES::DOUBLE;
        case SQL_DATE:
        case SQL_TYPE_DATE: return QUARRY_TYPES::DATE;
        case SQL_TIMESTAMP:
        case SQL_TYPE_TIMESTAMP: return QUARRY_TYPES::TIMESTAMP;
        case SQL_INTERVAL_YEAR: return QUARRY_TYPES::YEAR;
        case SQL_INTERVAL_MONTH: return QUARRY_TYPES::MONTH;
        case SQL_INTERVAL_DAY: return QUARRY_TYPES::DAY;
        case SQL_INTERVAL_HOUR: return QUARRY_TYPES::HOUR;
        case SQL_INTERVAL_MINUTE: return QUARRY_TYPES::MINUTE;
        case SQL_INTERVAL_SECOND: return QUARRY_TYPES::SECOND;
        case SQL_INTERVAL_YEAR_TO_MONTH: return QUARRY_TYPES::INTERVAL_Y_M;
        case SQL_INTERVAL_DAY_TO_SECOND: return QUARRY_TYPES::INTERVAL_D_S;
        default: throw std::runtime_error("Unknown data type: " + std::to_string(t));
    }
}

// ---------------------------------------------------------------------------
// Attribute cells

namespace {

[[noreturn]] void ThrowMismatch() {
    throw std::runtime_error("Failed to assign data, data types do not match!");
}

void SetNull(ColumnW& cell) {
    // Only the flag is cleared. The cell keeps its kind and its previous value, so a reader must
    // test is_set before using the value.
    cell.is_set = false;
}

bool IsExactIntegerType(int16_t t) {
    return t == SQL_TINYINT || t == SQL_BIGINT || t == SQL_INTEGER || t == SQL_SMALLINT;
}

bool IsExactNumericType(int16_t t) {
    return t == SQL_NUMERIC || t == SQL_DECIMAL;
}

bool IsApproximateType(int16_t t) {
    return t == SQL_FLOAT || t == SQL_REAL || t == SQL_DOUBLE;
}

bool IsTimestampType(int16_t t) {
    return t == SQL_TIMESTAMP || t == SQL_TYPE_TIMESTAMP;
}

bool IsVarBinaryType(int16_t t) {
    return t == SQL_VARBINARY || t == SQL_LONGVARBINARY;
}

}  // namespace

// Stores the number in whatever numeric kind the cell already has; the kind never changes, so the
// row must have been prepared with the right cells. The cast doesn't check the range: the caller
// has to pass a value that fits.
void AssignDataDirectly(ColumnW& cell, int64_t value) {
    std::visit(
        [&](auto& wrapper) {
            using T = std::decay_t<decltype(wrapper.value)>;
            // Must be a compile-time choice, since the visitor is instantiated for the text kind
            // too, where the cast from an integer would not compile.
            if constexpr (std::is_arithmetic_v<T>) {
                wrapper.value = static_cast<T>(value);
            } else {
                ThrowMismatch();
            }
        },
        cell.value);
    // Set last, so a mismatch, which throws above, leaves the flag as it was.
    cell.is_set = true;
}

// Accepts a text cell only; a numeric cell throws and is left unchanged, with no attempt to
// convert.
void AssignDataDirectly(ColumnW& cell, std::string_view value) {
    auto* text = std::get_if<ColumnWrapper<std::string>>(&cell.value);
    if (text == nullptr) ThrowMismatch();
    text->value = value;
    cell.is_set = true;
}

// Only the exact numerics use D: decimal(10,2) gives 2. NULL means that decimal digits don't
// apply, which differs from the 0 of the integers.
void SetDecimalDigits(ColumnW& cell, int16_t t, const std::string&, int32_t, int32_t D) {
    if (IsExactIntegerType(t)) {
        AssignDataDirectly(cell, 0);
    } else if (IsExactNumericType(t)) {
        AssignDataDirectly(cell, D);
    } else if (IsTimestampType(t)) {
        AssignDataDirectly(cell, 3);
    } else {
        SetNull(cell);
    }
}

// Tells the reader the unit of the precision: 10 for decimal digits, 2 for the bits of the
// approximate types.
void SetNumPrecRadix(ColumnW& cell, int16_t t) {
    if (IsExactIntegerType(t) || IsExactNumericType(t)) {
        AssignDataDirectly(cell, 10);
    } else if (IsApproximateType(t)) {
        AssignDataDirectly(cell, 2);
    } else {
        SetNull(cell);
    }
}

void SetCharOctetLength(ColumnW& cell, int16_t t, const std::string&, int32_t octets) {
    if (IsCharacterType(t)) {
        AssignDataDirectly(cell, octets);
    } else {
        SetNull(cell);
    }
}

// v is the verbose type and t the concise one it was derived from. For a timestamp, v is
// SQL_DATETIME and t still tells which subcode to write, SQL_CODE_TIMESTAMP.
void SetDateTimeSub(ColumnW& cell, int16_t t, int16_t v) {
    if (v == SQL_DATETIME) {
        AssignDataDirectly(cell, GetDateTimeSubCode(t));
    } else {
        SetNull(cell);
    }
}

void SetLiteralPrefix(ColumnW& cell, int16_t t) {
    if (IsCharacterType(t)) {
        AssignDataDirectly(cell, LITERAL_CHAR_PREFIX);
    } else if (IsVarBinaryType(t)) {
        AssignDataDirectly(cell, LITERAL_VARBINARY_PREFIX);
    } else {
        SetNull(cell);
    }
}

void SetLiteralSuffix(ColumnW& cell, int16_t t) {
    if (IsCharacterType(t)) {
        AssignDataDirectly(cell, LITERAL_CHAR_SUFFIX);
    } else {
        SetNull(cell);
    }
}

void SetCreateParams(ColumnW& cell, int16_t t) {
    if (IsCharacterType(t) || IsVarBinaryType(t)) {
        AssignDataDirectly(cell, CREATE_CHAR_PARAMS);
    } else {
        SetNull(cell);
    }
}

// 0 says that the type is signed; types that aren't numbers get NULL, as the question doesn't
// apply to them.
void SetUnsignedAttribute(ColumnW& cell, int16_t t) {
    if (IsExactIntegerType(t) || IsExactNumericType(t) || IsApproximateType(t)) {
        AssignDataDirectly(cell, 0);
    } else {
        SetNull(cell);
    }
}

void SetMinimumScale(ColumnW& cell, int16_t t) {
    if (IsExactIntegerType(t) || IsExactNumericType(t)) {
        AssignDataDirectly(cell, MIN_INT_SCALE);
    } else if (IsTimestampType(t)) {
        AssignDataDirectly(cell, MIN_TIMESTAMP_DATE_SCALE);
    } else {
        SetNull(cell);
    }
}

// Decimals need a branch of their own here, while SetMinimumScale lets them share the integers'
// value: their scale can grow, an integer's can't.
void SetMaximumScale(ColumnW& cell, int16_t t) {
    if (IsExactIntegerType(t)) {
        AssignDataDirectly(cell, MAX_INT_SCALE);
    } else if (IsExactNumericType(t)) {
        AssignDataDirectly(cell, MAX_DECIMAL_PRECISION_SCALE);
    } else if (IsTimestampType(t)) {
        AssignDataDirectly(cell, MAX_TIMESTAMP_DATE_SCALE);
    } else {
        SetNull(cell);
    }
}
