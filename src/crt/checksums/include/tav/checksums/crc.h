#ifndef TAV_CHECKSUMS_CRC_H
#define TAV_CHECKSUMS_CRC_H
/*
 * CRC32 (ISO-HDLC / IEEE 802.3, reflected polynomial 0xEDB88320: the checksum of zip and gzip) and
 * CRC32C (Castagnoli, reflected polynomial 0x82F63B78).
 *
 * Every call applies the initial value 0xFFFFFFFF and the final complement itself, so the value
 * passed as `previous` is the finished checksum of the preceding bytes and 0 starts new data:
 *     crc(A || B) == crc(B, crc(A, 0)).
 * A length of 0 or below returns `previous` unchanged. Nothing fails; no error is raised.
 *
 * The public functions pick the fastest routine on their first call (hardware CRC32C when the
 * processor has SSE4.2) and keep that choice for the process. Thread safety: all functions are
 * reentrant; the first-call choice may race harmlessly (every racer stores the same routine).
 * Stack: the portable routines take about 8 KiB of stack for inputs of several kilobytes and more.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t tav_checksums_crc32(const uint8_t *input, int length, uint32_t previous);
uint32_t tav_checksums_crc32c(const uint8_t *input, int length, uint32_t previous);

/* The routines behind the public functions, callable directly. */
uint32_t tav_checksums_crc32_sw(const uint8_t *input, int length, uint32_t previous);
uint32_t tav_checksums_crc32c_sw(const uint8_t *input, int length, uint32_t previous);
/* On x86-64 there is no CRC32 (ISO-HDLC) instruction: this is tav_checksums_crc32_sw. */
uint32_t tav_checksums_crc32_hw(const uint8_t *input, int length, uint32_t previous);
/* SSE4.2 CRC32 instruction, with three interleaved streams joined by carry-less multiplication
 * where the processor has it. Must only be called on a processor with SSE4.2. */
uint32_t tav_checksums_crc32c_hw(const uint8_t *input, int length, uint32_t previous);

#ifdef __cplusplus
}
#endif

#endif /* TAV_CHECKSUMS_CRC_H */
