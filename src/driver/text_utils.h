// The driver's one set of character helpers over UTF-8 text, shared by the
// settings reader, the client options, the log, the query text, the catalog
// functions and the conversions, and its one C locale.
//
// Every test is an ASCII rule, whatever locale the application set: white
// space is the six blanks of the C locale (space, tab, line feed, vertical
// tab, form feed, carriage return); digits, letters and case are those of
// ASCII, so a byte of a multi-byte character is none of them. Beside them,
// the two UTF-8 rules of the log and the application buffers: the bytes of a
// well-formed character, and where a text is cut without splitting one; and
// the one reading of JSON's escapes (ReadJsonEscape), which the result pages
// and the secret registry share. All functions are pure and reentrant.
#ifndef QUARRY_DRIVER_TEXT_UTILS_H
#define QUARRY_DRIVER_TEXT_UTILS_H

#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tav/core/utils/ascii.h>

inline bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

inline bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline char ToAsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline char ToAsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII letters in upper case.
inline std::string AsciiUpper(std::string text) {
    for (char& c : text) c = ToAsciiUpper(c);
    return text;
}

// The one rule of well-formed UTF-8 (the Unicode Standard's table of
// well-formed byte sequences), by lead byte: the length of the sequence it
// starts (1 to 4; 0 for a byte that starts none: a continuation byte, C0,
// C1, F5 to FF) and the range its second byte must lie in, which excludes
// overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4);
// every later byte is 80..BF. Two readers walk it, each with its own loop:
// Utf8CharacterAt below (the log and the device code check) and
// DecodeUtf8Sequence below (the driver's one decoder: the wide text of
// string_converter.cc and the secret registry's Latin-1 form; it also
// decodes the value and measures an ill-formed sequence's maximal subpart).
struct Utf8Lead {
    unsigned char length;
    unsigned char low;   // range of the second byte
    unsigned char high;  // (80..BF but for the four leads named above)
};

namespace text_utils_detail {
struct Utf8LeadRange {
    unsigned char first;
    unsigned char last;
    Utf8Lead lead;
};
// The table's rows, as the standard lists them.
inline constexpr Utf8LeadRange kWellFormedUtf8[] = {
    {0x00, 0x7f, {1, 0x80, 0xbf}},  // ASCII (no second byte)
    {0xc2, 0xdf, {2, 0x80, 0xbf}},  //
    {0xe0, 0xe0, {3, 0xa0, 0xbf}},  // not overlong below U+0800
    {0xe1, 0xec, {3, 0x80, 0xbf}},  //
    {0xed, 0xed, {3, 0x80, 0x9f}},  // no surrogates (U+D800..U+DFFF)
    {0xee, 0xef, {3, 0x80, 0xbf}},  //
    {0xf0, 0xf0, {4, 0x90, 0xbf}},  // not overlong below U+10000
    {0xf1, 0xf3, {4, 0x80, 0xbf}},  //
    {0xf4, 0xf4, {4, 0x80, 0x8f}},  // not above U+10FFFF
};
struct Utf8LeadTable {
    Utf8Lead byLead[256];
};
constexpr Utf8LeadTable MakeUtf8LeadTable() {
    Utf8LeadTable table{};
    for (int b = 0; b < 256; ++b) table.byLead[b] = Utf8Lead{0, 0x80, 0xbf};
    for (const Utf8LeadRange& row : kWellFormedUtf8) {
        for (int b = row.first; b <= row.last; ++b) table.byLead[b] = row.lead;
    }
    return table;
}
inline constexpr Utf8LeadTable kUtf8Leads = MakeUtf8LeadTable();
}  // namespace text_utils_detail

// The rule for the sequence `lead` starts.
inline const Utf8Lead& Utf8LeadOf(unsigned char lead) {
    return text_utils_detail::kUtf8Leads.byLead[lead];
}

// Bytes of the well-formed UTF-8 character that starts at text[i] (1 to 4),
// or 0 when the bytes there start none: a continuation byte, C0, C1, F5 to
// FF, an overlong form, a surrogate (U+D800 to U+DFFF), a value above
// U+10FFFF, a sequence cut short by another byte or by the end of `text`.
// The rule is the table of Utf8LeadOf, which the decoder
// (DecodeUtf8Sequence) reads too.
inline size_t Utf8CharacterAt(std::string_view text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return 1;
    const Utf8Lead& rule = Utf8LeadOf(lead);
    const size_t length = rule.length;
    if (length == 0 || text.size() - i < length) return 0;
    unsigned char low = rule.low;
    unsigned char high = rule.high;
    for (size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[i + k]);
        if (byte < low || byte > high) return 0;
        low = 0x80;
        high = 0xbf;
    }
    return length;
}

// Decodes the multi-byte UTF-8 sequence at `p` (p[0] >= 0x80, p < end) and
// returns the bytes it takes, always at least one. A sequence that is not
// well formed (a byte that cannot start one, an overlong form, a surrogate,
// a value above U+10FFFF, a sequence cut by another byte or by `end`) gives
// U+FFFD for its maximal subpart: the longest start of a well-formed
// sequence found there, or the one byte when none. The driver's one UTF-8
// decoder: the wide text (string_converter.cc: ConvertFromUTF8,
// FillUserStringBuffer, ReplaceInvalidUtf8) and the secret registry's
// Latin-1 form read text through it.
inline size_t DecodeUtf8Sequence(const unsigned char* p, const unsigned char* end, char32_t& code_point) {
    constexpr char32_t kReplacement = 0xFFFD;
    const Utf8Lead& rule = Utf8LeadOf(p[0]);
    const size_t length = rule.length;
    if (length < 2) {
        code_point = kReplacement;
        return 1;
    }
    // The lead's own bits: 5, 4 or 3 of them.
    code_point = p[0] & (0x7F >> length);
    unsigned char low = rule.low;
    unsigned char high = rule.high;
    for (size_t i = 1; i < length; ++i) {
        if (p + i == end || p[i] < low || p[i] > high) {
            code_point = kReplacement;
            return i;
        }
        code_point = (code_point << 6) | (p[i] & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

// Appends the UTF-8 bytes of code point `c` (at most U+10FFFF) to `out`: the
// driver's one encoder (the result pages' decoded texts, the secret registry's
// decodings and forms, the wide text).
inline void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// What JSON's escape at `p` (a backslash, before `end`) stands for: the driver's one reading of
// JSON's escapes, which the result pages' strings (result_set_fetcher/result_page.cc: the reader's
// check and DecodeJsonText) and the secret registry's decoding of a peer's text (secret_registry.cc)
// go through. "\"", "\\", "\/", "\b", "\f", "\n", "\r", "\t", and "\u" with four hex digits of
// either case (the SDK's Ascii::HexValue, the driver's one reader of a hex digit), a high surrogate
// with the "\u" escape of its low one as the one character they make. Returns the escape's bytes (2,
// 6 or 12), its code point in `point`; 0 when the bytes there begin no escape (another character
// after the backslash, four characters that are not all hex digits, a lone surrogate, a high one
// followed by anything but a low one); kJsonEscapeCut when the text ends inside one that may go on
// (the backslash last, "\u" and fewer than four hex digits, a high surrogate that its low one could
// still follow).
inline constexpr size_t kJsonEscapeCut = static_cast<size_t>(-1);

namespace text_utils_detail {
// The code unit of the four hex digits at `p`; -1 when one is not a hex digit; -2 when the text ends
// before the fourth and every one there is a hex digit.
inline long JsonCodeUnitAt(const char* p, const char* end) {
    const auto digit = [p](int k) { return Tav::Utils::Ascii::HexValue(static_cast<unsigned char>(p[k])); };
    if (end - p >= 4) {
        const int a = digit(0);
        const int b = digit(1);
        const int c = digit(2);
        const int d = digit(3);
        if ((a | b | c | d) < 0) return -1;
        return (a << 12) | (b << 8) | (c << 4) | d;
    }
    for (int k = 0; k < end - p; ++k) {
        if (digit(k) < 0) return -1;
    }
    return -2;
}

// What each escape of one letter stands for, by the letter; 0 for a letter that makes none.
struct JsonEscapeTable {
    char meaning[256];
};
constexpr JsonEscapeTable MakeJsonEscapeTable() {
    JsonEscapeTable table{};
    const char letters[] = "\"\\/bfnrt";
    const char meanings[] = "\"\\/\b\f\n\r\t";
    for (int i = 0; letters[i] != 0; ++i) table.meaning[static_cast<unsigned char>(letters[i])] = meanings[i];
    return table;
}
inline constexpr JsonEscapeTable kJsonEscapes = MakeJsonEscapeTable();
}  // namespace text_utils_detail

inline size_t ReadJsonEscape(const char* p, const char* end, char32_t& point) {
    if (end - p < 2) return kJsonEscapeCut;
    const auto letter = static_cast<unsigned char>(p[1]);
    if (letter != 'u') {
        const char meaning = text_utils_detail::kJsonEscapes.meaning[letter];
        if (meaning == 0) return 0;
        point = static_cast<unsigned char>(meaning);
        return 2;
    }
    const long unit = text_utils_detail::JsonCodeUnitAt(p + 2, end);
    if (unit == -2) return kJsonEscapeCut;
    if (unit < 0xD800 || unit > 0xDFFF) {
        if (unit < 0) return 0;
        point = static_cast<char32_t>(unit);
        return 6;
    }
    if (unit >= 0xDC00) return 0;
    // A high surrogate: the escape of its low one must follow, which the end may cut.
    const std::ptrdiff_t rest = end - p - 6;
    if (rest == 0 || (rest == 1 && p[6] == '\\')) return kJsonEscapeCut;
    if (p[6] != '\\' || p[7] != 'u') return 0;
    const long low = text_utils_detail::JsonCodeUnitAt(p + 8, end);
    if (low == -2) return kJsonEscapeCut;
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    point = static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    return 12;
}

// Bytes of the first `limit` bytes of `text` (which holds at least `limit`)
// that end on a character boundary: `limit`, or the start of a well-formed
// UTF-8 character that runs past it (at most three bytes fewer). A byte
// outside a well-formed character is one of its own.
inline uint64_t CutAtCharacter(std::string_view text, uint64_t limit) {
    for (uint64_t back = 1; back <= 3 && back <= limit; ++back) {
        const uint64_t start = limit - back;
        if ((static_cast<unsigned char>(text[start]) & 0xc0) != 0x80) {
            return Utf8CharacterAt(text, start) > back ? start : limit;
        }
    }
    return limit;
}

// The "C" locale object for the *_l routines (strtod_l, ...); created once
// and never freed.
locale_t CLocale();

// `text` escaped for the inside of a JSON string (quotes not added).
std::string JsonEscape(const std::string& text);

// `text` without leading and trailing white space.
inline std::string TrimBlanks(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// `text` without trailing white space.
inline std::string TrimRightBlanks(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && IsBlank(text[end - 1])) --end;
    return text.substr(0, end);
}

// `text` without leading and trailing space characters (only ' '); "" when
// it holds nothing else.
inline std::string TrimSpaces(const std::string& text) {
    const size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

#endif
