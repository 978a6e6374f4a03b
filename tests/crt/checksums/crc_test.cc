// CRC32 and CRC32C: published check values, chaining, and agreement of every routine with an
// independent reference (zlib for CRC32, a bit-at-a-time loop for CRC32C) across lengths and
// alignments that cover every block path.
#include <tav/checksums/crc.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

uint32_t BitwiseCrc32c(const uint8_t *p, size_t n, uint32_t previous) {
    uint32_t c = ~previous;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        }
    }
    return ~c;
}

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

using CrcFn = uint32_t (*)(const uint8_t *, int, uint32_t);

struct Routine {
    const char *name;
    CrcFn fn;
    bool castagnoli;
};

const Routine kRoutines[] = {
    {"crc32", tav_checksums_crc32, false},
    {"crc32_sw", tav_checksums_crc32_sw, false},
    {"crc32_hw", tav_checksums_crc32_hw, false},
    {"crc32c", tav_checksums_crc32c, true},
    {"crc32c_sw", tav_checksums_crc32c_sw, true},
    {"crc32c_hw", tav_checksums_crc32c_hw, true},
};

TEST(Crc, CheckValuesAndEmptyInput) {
    const auto *digits = reinterpret_cast<const uint8_t *>("123456789");
    const uint8_t zeros[32] = {};
    for (const auto &r : kRoutines) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.castagnoli ? 0xE3069283u : 0xCBF43926u, r.fn(digits, 9, 0));
        EXPECT_EQ(r.castagnoli ? 0x8A9136AAu : 0x190A55ADu, r.fn(zeros, 32, 0));
        EXPECT_EQ(0u, r.fn(digits, 0, 0));
        EXPECT_EQ(0x12345678u, r.fn(digits, 0, 0x12345678u));
        EXPECT_EQ(0x12345678u, r.fn(digits, -5, 0x12345678u));
    }
}

TEST(Crc, MatchesReferenceAtEveryLengthAndSplit) {
    const auto data = RandomBytes(700, 1);
    for (const auto &r : kRoutines) {
        SCOPED_TRACE(r.name);
        for (size_t len = 0; len <= 600; len += (len < 64 ? 1 : 37)) {
            for (size_t off = 0; off < 8; ++off) {
                const uint8_t *p = data.data() + off;
                const uint32_t want = r.castagnoli ? BitwiseCrc32c(p, len, 0)
                                                   : static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(len)));
                ASSERT_EQ(want, r.fn(p, static_cast<int>(len), 0)) << "len " << len << " off " << off;
            }
        }
        // Any cut point, the first result passed as `previous`, gives the whole input's value.
        const uint32_t whole = r.fn(data.data(), 700, 0);
        for (int cut = 0; cut <= 700; ++cut) {
            ASSERT_EQ(whole, r.fn(data.data() + cut, 700 - cut, r.fn(data.data(), cut, 0))) << "cut " << cut;
        }
    }
}

TEST(Crc, HardwareAndPortableCrc32cAgree) {
    // Lengths 0..4096 at alignments 0..7 cover the 3072-, 1024- and 256-byte block paths and tails.
    const auto data = RandomBytes(4096 + 8, 2);
    for (int off = 0; off < 8; ++off) {
        const uint8_t *p = data.data() + off;
        for (int len = 0; len <= 4096; ++len) {
            const uint32_t sw = tav_checksums_crc32c_sw(p, len, 0);
            ASSERT_EQ(sw, tav_checksums_crc32c_hw(p, len, 0)) << "len " << len << " off " << off;
            // Chained across two calls, seeded from a non-zero previous value.
            const int cut = len / 3;
            const uint32_t seed = 0xDEADBEEFu;
            ASSERT_EQ(
                tav_checksums_crc32c_sw(p, len, seed),
                tav_checksums_crc32c_hw(p + cut, len - cut, tav_checksums_crc32c_hw(p, cut, seed)))
                << "len " << len << " off " << off;
        }
    }
    // Several of the largest blocks back to back.
    const auto big = RandomBytes(3 * 3072 + 1024 + 256 + 13, 3);
    const int n = static_cast<int>(big.size());
    EXPECT_EQ(BitwiseCrc32c(big.data(), big.size(), 0), tav_checksums_crc32c_hw(big.data(), n, 0));
    EXPECT_EQ(BitwiseCrc32c(big.data(), big.size(), 0), tav_checksums_crc32c(big.data(), n, 0));
}

// Long inputs are folded forward through a ring of history before the tables take the last few
// kilobytes: lengths across the point where folding starts, across the ring's size and its multiples,
// at every alignment, seeded and chained, must give the reference values.
TEST(Crc, LongInputsMatchReference) {
    const auto data = RandomBytes((1 << 20) + 16, 4);
    std::vector<size_t> lengths;
    for (size_t len = 3000; len <= 12000; len += 7) {
        lengths.push_back(len);
    }
    for (size_t k = 1; k <= 5; ++k) {
        for (size_t d : {0, 1, 4, 5, 1023, 1024, 2047, 2048}) {
            lengths.push_back(8192 * k - d);
            lengths.push_back(8192 * k + d);
        }
    }
    lengths.push_back(1 << 20);
    const Routine routines[] = {
        {"crc32_sw", tav_checksums_crc32_sw, false},
        {"crc32c_sw", tav_checksums_crc32c_sw, true},
        {"crc32", tav_checksums_crc32, false}};
    for (const auto &r : routines) {
        SCOPED_TRACE(r.name);
        for (size_t len : lengths) {
            const size_t off = len % 8;
            const uint8_t *p = data.data() + off;
            const uint32_t seed = static_cast<uint32_t>(len * 2654435761u);
            const uint32_t want = r.castagnoli ? BitwiseCrc32c(p, len, seed)
                                               : static_cast<uint32_t>(crc32(seed, p, static_cast<uInt>(len)));
            ASSERT_EQ(want, r.fn(p, static_cast<int>(len), seed)) << "len " << len << " off " << off;
        }
        // Every alignment, and cuts that leave a long piece on either side or both.
        const size_t len = 3 * 8192 + 77;
        for (size_t off = 0; off < 8; ++off) {
            const uint8_t *p = data.data() + off;
            const uint32_t whole =
                r.castagnoli ? BitwiseCrc32c(p, len, 0) : static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(len)));
            ASSERT_EQ(whole, r.fn(p, static_cast<int>(len), 0)) << "off " << off;
            for (size_t cut :
                 {size_t{1},
                  size_t{3},
                  size_t{4},
                  size_t{5},
                  size_t{4000},
                  size_t{9000},
                  len / 2,
                  len - 9000,
                  len - 4,
                  len - 1}) {
                const uint32_t head = r.fn(p, static_cast<int>(cut), 0);
                ASSERT_EQ(whole, r.fn(p + cut, static_cast<int>(len - cut), head)) << "off " << off << " cut " << cut;
            }
        }
    }
    // The hardware routine agrees on a long input too.
    EXPECT_EQ(
        tav_checksums_crc32c_sw(data.data() + 3, 1 << 20, 7), tav_checksums_crc32c_hw(data.data() + 3, 1 << 20, 7));
}

} // namespace
