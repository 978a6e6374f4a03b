// The driver's one set of character helpers over UTF-8 text, shared by the
// settings reader, the client options, the log, the query text, the catalog
// functions and the conversions, and its one C locale.
//
// Every test is an ASCII rule, whatever locale the application set: white
// space is the six blanks of the C locale (space, tab, line feed, vertical
// tab, form feed, carriage return); digits, letters and case are those of
// ASCII, so a byte of a multi-byte character is none of them. All functions
// are pure and reentrant.
#ifndef QUARRY_DRIVER_TEXT_UTILS_H
#define QUARRY_DRIVER_TEXT_UTILS_H

#include <locale.h>

#include <string>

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
