#ifndef TAV_CHECKSUMS_CRC_PRIV_H
#define TAV_CHECKSUMS_CRC_PRIV_H
#include <stdint.h>

/* Slice-by-16 tables (crc_tables.c, generated at build time by tools/gen_crc_tables.py). Row 0 is the
 * byte table. */
extern const uint32_t tav_crc32_table[16][256];
extern const uint32_t tav_crc32c_table[16][256];

/*
 * A multiple of a CRC polynomial with four terms in z = x^8: z^span + z^(span-lags[0]) +
 * z^(span-lags[1]) + 1. Since the multiple is zero modulo the polynomial, a byte of a message that has
 * at least `span` bytes after it can be removed and XORed into the bytes lags[0], lags[1] and lags[2]
 * places further on without changing the CRC. Lags ascend; lags[2] == span. The generator checks that
 * every multiple divides by its polynomial, that lags[0] >= 1024 and that span + 1024 <= 8192.
 */
struct tav_crc_fold {
    uint32_t span;
    uint32_t lags[3];
};

extern const struct tav_crc_fold tav_crc32_fold;
extern const struct tav_crc_fold tav_crc32c_fold;

#endif
