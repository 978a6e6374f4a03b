/* Portable table-driven CRC32 and CRC32C: byte steps up to a 4-byte boundary, then slice-by-16
 * (or slice-by-8 for inputs of 8 to 15 bytes), then slice-by-4 and the last bytes one at a time. */
#include <tav/checksums/crc.h>

#include "crc_priv.h"

#include <string.h>

static inline uint32_t s_load_le32(const uint8_t *p) {
    uint32_t w;
    memcpy(&w, p, sizeof(w));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
}

static inline uint32_t s_byte_step(const uint32_t (*t)[256], uint32_t c, uint8_t b) {
    return (c >> 8) ^ t[0][(c ^ b) & 0xFF];
}

static inline uint32_t s_word(const uint32_t (*t)[256], int row, uint32_t w) {
    /* The four bytes of w, low to high, through rows row+3 .. row. */
    return t[row + 3][w & 0xFF] ^ t[row + 2][(w >> 8) & 0xFF] ^ t[row + 1][(w >> 16) & 0xFF] ^ t[row][w >> 24];
}

static uint32_t s_crc_generic(const uint32_t (*t)[256], const uint8_t *p, int length, uint32_t previous) {
    if (length <= 0) {
        return previous;
    }
    uint32_t c = ~previous;
    size_t len = (size_t)length;
    if (len < 4) {
        while (len--) {
            c = s_byte_step(t, c, *p++);
        }
        return ~c;
    }
    while (((uintptr_t)p & 3) != 0) {
        c = s_byte_step(t, c, *p++);
        --len;
    }
    if ((size_t)length >= 16) {
        while (len >= 16) {
            /* The lookups of words 1 to 3 do not depend on the register: join them first so that only
             * word 0's four lookups sit on the register's dependency chain. */
            const uint32_t rest = s_word(t, 8, s_load_le32(p + 4)) ^ s_word(t, 4, s_load_le32(p + 8)) ^
                                  s_word(t, 0, s_load_le32(p + 12));
            const uint32_t w0 = s_load_le32(p) ^ c;
            c = rest ^ ((t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF]) ^ (t[13][(w0 >> 16) & 0xFF] ^ t[12][w0 >> 24]));
            p += 16;
            len -= 16;
        }
    } else if ((size_t)length >= 8) {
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
    return ~c;
}

uint32_t tav_checksums_crc32_sw(const uint8_t *input, int length, uint32_t previous) {
    return s_crc_generic(tav_crc32_table, input, length, previous);
}

uint32_t tav_checksums_crc32c_sw(const uint8_t *input, int length, uint32_t previous) {
    return s_crc_generic(tav_crc32c_table, input, length, previous);
}

uint32_t tav_checksums_crc32_hw(const uint8_t *input, int length, uint32_t previous) {
    return tav_checksums_crc32_sw(input, length, previous);
}
