// Hex text of bytes and bytes of hex text, for the tests of every layer (digests, ciphers, event-stream
// frames, Huffman codes). Lower-case digits, no separators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarry_test {

inline std::string Hex(const void *data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

inline std::string Hex(const std::vector<uint8_t> &bytes) {
    return Hex(bytes.data(), bytes.size());
}

// Pairs of hex digits to bytes; a trailing odd digit is ignored.
inline std::vector<uint8_t> Unhex(const std::string &text) {
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

} // namespace quarry_test
