// Small helpers over UTF-8 text shared by the settings reader, the client
// options, the catalog functions and the conversions.
//
// White space is the six ASCII blanks of the C locale (space, tab, line feed,
// vertical tab, form feed, carriage return), whatever locale the application
// set. All functions are pure and reentrant.
#ifndef QUARRY_DRIVER_TEXT_UTILS_H
#define QUARRY_DRIVER_TEXT_UTILS_H

#include <string>

inline bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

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
