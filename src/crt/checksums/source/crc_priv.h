#ifndef TAV_CHECKSUMS_CRC_PRIV_H
#define TAV_CHECKSUMS_CRC_PRIV_H
#include <stdint.h>

/* Slice-by-16 tables (crc_tables.c, generated). Row 0 is the byte table. */
extern const uint32_t tav_crc32_table[16][256];
extern const uint32_t tav_crc32c_table[16][256];

#endif
