/*
 * Portable table-driven CRC32 and CRC32C.
 *
 * Short inputs: byte steps up to a 4-byte boundary, then slice-by-16 (or slice-by-8 for inputs of 8 to
 * 15 bytes), then slice-by-4 and the last bytes one at a time.
 *
 * Long inputs are folded first. The polynomial has a multiple z^span + z^a + z^b + 1 (z = x^8, see
 * crc_priv.h), so every byte that has at least `span` bytes after it may be XORed into the bytes
 * lags[0], lags[1] and lags[2] places further on and dropped without changing the CRC. Doing that
 * from the front moves the whole message into its last `span` bytes, which then go through the
 * tables. Folded byte j is
 *     v[j] = in[j] ^ v[j - lags[0]] ^ v[j - lags[1]] ^ v[j - lags[2]]
 * where a term whose index is negative, or at or past the first unfolded byte, counts as zero. The
 * shortest lag is at least 1024 bytes, so a run of up to that many bytes depends only on earlier runs:
 * each run is four byte streams XORed together, a loop of plain loads and stores that the compiler
 * widens, instead of one table lookup per byte on a single dependency chain. The last `span` folded
 * bytes live in a ring on the stack.
 */
#include <tav/checksums/crc.h>

#include "crc_priv.h"

#include <stddef.h>
#include <string.h>

/* History of folded bytes: a power of two, larger than span plus the longest run. */
#define S_RING_BYTES 8192u
/* Longest run of the folding loop; also the size of the zero stream. */
#define S_MAX_RUN 2048u
/* Folding pays for the table pass over the last `span` bytes once the input is this much longer. */
#define S_FOLD_MARGIN 2048u

static const uint8_t s_zeros[S_MAX_RUN];

static inline uint32_t s_load_le32(const uint8_t *p) {
    uint32_t w;
    memcpy(&w, p, sizeof(w));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
}

static inline size_t s_min(size_t a, size_t b) {
    return a < b ? a : b;
}

static inline uint32_t s_byte_step(const uint32_t (*t)[256], uint32_t c, uint8_t b) {
    return (c >> 8) ^ t[0][(c ^ b) & 0xFF];
}

static inline uint32_t s_word(const uint32_t (*t)[256], int row, uint32_t w) {
    /* The four bytes of w, low to high, through rows row+3 .. row. */
    return t[row + 3][w & 0xFF] ^ t[row + 2][(w >> 8) & 0xFF] ^ t[row + 1][(w >> 16) & 0xFF] ^ t[row][w >> 24];
}

/* The register `c` (initial value and final complement not applied) moved over `len` bytes. */
static uint32_t s_update(const uint32_t (*t)[256], uint32_t c, const uint8_t *p, size_t len) {
    const size_t length = len;
    if (len < 4) {
        while (len--) {
            c = s_byte_step(t, c, *p++);
        }
        return c;
    }
    while (((uintptr_t)p & 3) != 0) {
        c = s_byte_step(t, c, *p++);
        --len;
    }
    if (length >= 16) {
        while (len >= 16) {
            /* The lookups of words 1 to 3 do not depend on the register: join them first so that only
             * word 0's four lookups sit on the register's dependency chain. */
            const uint32_t rest =
                s_word(t, 8, s_load_le32(p + 4)) ^ s_word(t, 4, s_load_le32(p + 8)) ^ s_word(t, 0, s_load_le32(p + 12));
            const uint32_t w0 = s_load_le32(p) ^ c;
            c = rest ^ ((t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF]) ^ (t[13][(w0 >> 16) & 0xFF] ^ t[12][w0 >> 24]));
            p += 16;
            len -= 16;
        }
    } else if (length >= 8) {
        while (len >= 8) {
            uint32_t w0 = s_load_le32(p) ^ c;
            uint32_t w1 = s_load_le32(p + 4);
            c = s_word(t, 4, w0) ^ s_word(t, 0, w1);
            p += 8;
            len -= 8;
        }
    }
    while (len >= 4) {
        c = s_word(t, 0, s_load_le32(p) ^ c);
        p += 4;
        len -= 4;
    }
    while (len--) {
        c = s_byte_step(t, c, *p++);
    }
    return c;
}

/* out[i] = in[i] ^ h0[i] ^ h1[i] ^ h2[i]; `out` overlaps none of the others. */
static void s_xor4(
    uint8_t *restrict out,
    const uint8_t *restrict in,
    const uint8_t *restrict h0,
    const uint8_t *restrict h1,
    const uint8_t *restrict h2,
    size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t w;
        uint64_t x;
        uint64_t y;
        uint64_t z;
        memcpy(&w, in + i, sizeof(w));
        memcpy(&x, h0 + i, sizeof(x));
        memcpy(&y, h1 + i, sizeof(y));
        memcpy(&z, h2 + i, sizeof(z));
        w ^= x ^ y ^ z;
        memcpy(out + i, &w, sizeof(w));
    }
    for (; i < count; ++i) {
        out[i] = (uint8_t)(in[i] ^ h0[i] ^ h1[i] ^ h2[i]);
    }
}

/* The register `c` moved over `len` bytes, len >= span + S_FOLD_MARGIN. */
static uint32_t
s_fold(const uint32_t (*t)[256], const struct tav_crc_fold *f, uint32_t c, const uint8_t *in, size_t len) {
    uint8_t ring[S_RING_BYTES];
    const size_t span = f->span;
    /* Bytes before `end` are folded forward; the bytes from `end` on hold the message's remainder. */
    const size_t end = len - span;
    /* A run must not reach the history it reads (lags[0]), nor overwrite history still to be read
     * (the ring less span). */
    const size_t longest = s_min(s_min(f->lags[0], S_RING_BYTES - span), S_MAX_RUN);

    /* The register joins the first four bytes; folding then starts from a zero register. */
    for (size_t i = 0; i < 4; ++i) {
        ring[i] = (uint8_t)(in[i] ^ (uint8_t)(c >> (8 * i)));
    }
    uint32_t r = 0;
    size_t pos = 4;
    while (pos < len) {
        const size_t slot = pos & (S_RING_BYTES - 1);
        size_t run = s_min(s_min(len - pos, S_RING_BYTES - slot), longest);
        if (pos < end) {
            run = s_min(run, end - pos);
        }
        const uint8_t *h[3];
        for (size_t j = 0; j < 3; ++j) {
            const size_t lag = f->lags[j];
            if (pos < lag) {
                /* Before the start of the message. */
                h[j] = s_zeros;
                run = s_min(run, lag - pos);
            } else if (pos - lag >= end) {
                /* Remainder bytes are never folded. */
                h[j] = s_zeros;
            } else {
                const size_t from = pos - lag;
                const size_t from_slot = from & (S_RING_BYTES - 1);
                h[j] = ring + from_slot;
                run = s_min(run, s_min(S_RING_BYTES - from_slot, end - from));
            }
        }
        s_xor4(ring + slot, in + pos, h[0], h[1], h[2], run);
        if (pos >= end) {
            r = s_update(t, r, ring + slot, run);
        }
        pos += run;
    }
    return r;
}

static uint32_t
s_crc(const uint32_t (*t)[256], const struct tav_crc_fold *f, const uint8_t *input, int length, uint32_t previous) {
    if (length <= 0) {
        return previous;
    }
    const size_t len = (size_t)length;
    if (len >= (size_t)f->span + S_FOLD_MARGIN) {
        return ~s_fold(t, f, ~previous, input, len);
    }
    return ~s_update(t, ~previous, input, len);
}

uint32_t tav_checksums_crc32_sw(const uint8_t *input, int length, uint32_t previous) {
    return s_crc(tav_crc32_table, &tav_crc32_fold, input, length, previous);
}

uint32_t tav_checksums_crc32c_sw(const uint8_t *input, int length, uint32_t previous) {
    return s_crc(tav_crc32c_table, &tav_crc32c_fold, input, length, previous);
}

uint32_t tav_checksums_crc32_hw(const uint8_t *input, int length, uint32_t previous) {
    return tav_checksums_crc32_sw(input, length, previous);
}
