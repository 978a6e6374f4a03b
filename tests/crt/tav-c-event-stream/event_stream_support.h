// Shared helpers of the event-stream tests.
#pragma once

#include <tav/checksums/crc.h>
#include <tav/event-stream/event_stream.h>

#include "support/hex.h"

#include <cstdint>
#include <string>
#include <vector>

namespace es_test {

using quarry_test::Hex;
using quarry_test::Unhex;

inline void PutBe32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x >> 24);
    v[at + 1] = static_cast<uint8_t>(x >> 16);
    v[at + 2] = static_cast<uint8_t>(x >> 8);
    v[at + 3] = static_cast<uint8_t>(x);
}

// A message from raw header-block bytes and payload, with both checksums right and the given length
// fields (which need not agree with the bytes).
inline std::vector<uint8_t>
RawMessage(const std::vector<uint8_t> &headers, const std::string &payload, uint32_t total, uint32_t headers_len) {
    std::vector<uint8_t> v(12);
    PutBe32(v, 0, total);
    PutBe32(v, 4, headers_len);
    PutBe32(v, 8, tav_checksums_crc32(v.data(), 8, 0));
    v.insert(v.end(), headers.begin(), headers.end());
    v.insert(v.end(), payload.begin(), payload.end());
    const uint32_t crc = tav_checksums_crc32(v.data(), static_cast<int>(v.size()), 0);
    v.resize(v.size() + 4);
    PutBe32(v, v.size() - 4, crc);
    return v;
}

inline std::vector<uint8_t> RawMessage(const std::vector<uint8_t> &headers, const std::string &payload) {
    return RawMessage(
        headers,
        payload,
        static_cast<uint32_t>(16 + headers.size() + payload.size()),
        static_cast<uint32_t>(headers.size()));
}

inline tav_byte_buf BufOver(std::vector<uint8_t> &v) {
    return tav_byte_buf_from_array(v.data(), v.size());
}

} // namespace es_test
