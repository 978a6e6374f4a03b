// Shared helpers of the crypto library tests.
#pragma once

#include <tav/common/byte_buf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cal_test {

inline std::string Hex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::string Hex(const tav_byte_cursor &c) {
    return Hex(c.ptr, c.len);
}

inline std::string Hex(const tav_byte_buf &b) {
    return Hex(b.buffer, b.len);
}

inline std::vector<uint8_t> Unhex(const std::string &h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline tav_byte_cursor Cur(const std::vector<uint8_t> &v) {
    return tav_byte_cursor_from_array(v.data(), v.size());
}

}  // namespace cal_test
