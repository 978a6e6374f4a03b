// The driver's one set of character helpers over UTF-8 text, shared by the
// settings reader, the client options, the log, the query text, the catalog
// functions and the conversions, and its one C locale.
//
// Every test is an ASCII rule, whatever locale the application set: white
// space is the six blanks of the C locale (space, tab, line feed, vertical
// tab, form feed, carriage return); digits, letters and case are those of
// ASCII, so a byte of a multi-byte character is none of them. Beside them,
// the two UTF-8 rules of the log and the application buffers: the bytes of a
// well-formed character, and where a text is cut without splitting one. All
// functions are pure and reentrant.
#ifndef QUARRY_DRIVER_TEXT_UTILS_H
#define QUARRY_DRIVER_TEXT_UTILS_H

#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Bytes of the well-formed UTF-8 character that starts at text[i] (1 to 4),
// or 0 when the bytes there start none: a continuation byte, C0, C1, F5 to
// FF, an overlong form, a surrogate (U+D800 to U+DFFF), a value above
// U+10FFFF, a sequence cut short by another byte or by the end of `text`.
inline size_t Utf8CharacterAt(std::string_view text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return 1;
    size_t length = 0;
    // The second byte's range depends on the lead; later ones are 80..BF.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;   // overlong below U+0800
        if (lead == 0xed) high = 0x9f;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;   // overlong below U+10000
        if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[i + k]);
        if (byte < low || byte > high) return 0;
        low = 0x80;
        high = 0xbf;
    }
    return length;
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
