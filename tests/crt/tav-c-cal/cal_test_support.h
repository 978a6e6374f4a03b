// Shared helpers of the crypto library tests.
#pragma once

#include <tav/common/byte_buf.h>

#include "support/hex.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cal_test {

using quarry_test::Hex;
using quarry_test::Unhex;

// Shows library cursors and buffers as hex for comparison with expected text, and lends byte
// vectors to the library as cursors, which stay valid only while the vector does.
inline std::string Hex(const tav_byte_cursor &c) {
    return Hex(c.ptr, c.len);
}

inline std::string Hex(const tav_byte_buf &b) {
    return Hex(b.buffer, b.len);
}

inline tav_byte_cursor Cur(const std::vector<uint8_t> &v) {
    return tav_byte_cursor_from_array(v.data(), v.size());
}

} // namespace cal_test
