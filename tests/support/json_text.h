// A JSON string literal of any text, for tests that hand requests to an independent checker (Python)
// as JSON lines: quotes and backslashes escaped, control characters as \u00XX, other bytes as they are.
#pragma once

#include <cstdio>
#include <string>

namespace quarry_test {

inline std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace quarry_test
