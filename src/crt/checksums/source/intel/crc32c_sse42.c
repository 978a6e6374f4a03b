/*
 * CRC32C with the SSE4.2 CRC32 instruction. Long inputs run three independent instruction chains
 * over adjacent thirds of a block (hiding the instruction's latency) and join them: the register of a
 * chain is moved past the bytes that follow it by one carry-less multiplication with
 * x^(8n-33) mod P (bit-reflected; n = bytes that follow) and a CRC32 of the 64-bit product.
 */
#include <tav/checksums/crc.h>

#include <tav/common/cpuid.h>

#include <stdatomic.h>
#include <string.h>

#if defined(__x86_64__) || defined(_M_X64)

#    include <nmmintrin.h>
#    include <wmmintrin.h>

#    define S_TARGET __attribute__((target("sse4.2,pclmul")))

static atomic_bool s_detection_done = false;
static atomic_bool s_has_clmul = false;

static inline uint64_t s_load64(const uint8_t *p) {
    uint64_t w;
    memcpy(&w, p, sizeof(w));
    return w;
}

/* The register `crc` moved forward over the zero bytes that `k` stands for. */
S_TARGET static inline uint64_t s_shift(uint64_t crc, uint32_t k) {
    __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128((long long)crc), _mm_cvtsi64_si128((long long)k), 0x00);
    return _mm_crc32_u64(0, (uint64_t)_mm_cvtsi128_si64(product));
}

/* One block of three chains of w1, w2 and w3 words; k1 and k2 move chains 1 and 2 to the block's end. */
S_TARGET static inline uint64_t
s_three_way(uint64_t c, const uint8_t *p, size_t w1, size_t w2, size_t w3, uint32_t k1, uint32_t k2) {
    uint64_t a = c;
    uint64_t b = 0;
    uint64_t d = 0;
    const uint8_t *pa = p;
    const uint8_t *pb = p + 8 * w1;
    const uint8_t *pd = pb + 8 * w2;
    size_t common = w2 < w1 ? w2 : w1;
    common = w3 < common ? w3 : common;
    for (size_t i = 0; i < common; ++i) {
        a = _mm_crc32_u64(a, s_load64(pa + 8 * i));
        b = _mm_crc32_u64(b, s_load64(pb + 8 * i));
        d = _mm_crc32_u64(d, s_load64(pd + 8 * i));
    }
    for (size_t i = common; i < w1; ++i) {
        a = _mm_crc32_u64(a, s_load64(pa + 8 * i));
    }
    for (size_t i = common; i < w2; ++i) {
        b = _mm_crc32_u64(b, s_load64(pb + 8 * i));
    }
    for (size_t i = common; i < w3; ++i) {
        d = _mm_crc32_u64(d, s_load64(pd + 8 * i));
    }
    return s_shift(a, k1) ^ s_shift(b, k2) ^ d;
}

S_TARGET uint32_t tav_checksums_crc32c_hw(const uint8_t *input, int length, uint32_t previous) {
    if (!atomic_load_explicit(&s_detection_done, memory_order_relaxed)) {
        atomic_store_explicit(&s_has_clmul, tav_cpu_has_feature(TAV_CPU_FEATURE_CLMUL), memory_order_relaxed);
        atomic_store_explicit(&s_detection_done, true, memory_order_relaxed);
    }
    if (length <= 0) {
        return previous;
    }
    const uint8_t *p = input;
    size_t len = (size_t)length;
    uint32_t c32 = ~previous;
    if (len < 8) {
        while (len--) {
            c32 = _mm_crc32_u8(c32, *p++);
        }
        return ~c32;
    }
    while (((uintptr_t)p & 7) != 0) {
        c32 = _mm_crc32_u8(c32, *p++);
        --len;
    }
    uint64_t c = c32;
    if (atomic_load_explicit(&s_has_clmul, memory_order_relaxed)) {
        /* Chains of 128/128/128 words: chain 1 is followed by 2048 bytes, chain 2 by 1024. */
        while (len >= 3072) {
            c = s_three_way(c, p, 128, 128, 128, 0xA51B6135u, 0x170076FAu);
            p += 3072;
            len -= 3072;
        }
        /* 43/42/43 words: followed by 680 and 344 bytes. */
        while (len >= 1024) {
            c = s_three_way(c, p, 43, 42, 43, 0xE417F38Au, 0x8F158014u);
            p += 1024;
            len -= 1024;
        }
        /* 11/11/10 words: followed by 168 and 80 bytes. */
        while (len >= 256) {
            c = s_three_way(c, p, 11, 11, 10, 0x1B3D8F29u, 0x39D3B296u);
            p += 256;
            len -= 256;
        }
    }
    while (len >= 8) {
        c = _mm_crc32_u64(c, s_load64(p));
        p += 8;
        len -= 8;
    }
    c32 = (uint32_t)c;
    while (len--) {
        c32 = _mm_crc32_u8(c32, *p++);
    }
    return ~c32;
}

#else

uint32_t tav_checksums_crc32c_hw(const uint8_t *input, int length, uint32_t previous) {
    return tav_checksums_crc32c_sw(input, length, previous);
}

#endif
