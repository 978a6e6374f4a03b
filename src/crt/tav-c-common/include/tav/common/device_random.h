#ifndef TAV_COMMON_DEVICE_RANDOM_H
#define TAV_COMMON_DEVICE_RANDOM_H
/*
 * Random bytes from the operating system's random device, opened once per process (close-on-exec)
 * and kept open. A device that cannot be opened ends the process. A failed read raises
 * TAV_ERROR_RANDOM_GEN_FAILED and leaves the buffer's length as it was. Thread-safe.
 */
#include <tav/common/byte_buf.h>

TAV_EXTERN_C_BEGIN

/* Fills the buffer's whole free capacity (len becomes capacity). */
int tav_device_random_buffer(struct tav_byte_buf *output);
/* Appends n random bytes; fewer than n free bytes raises TAV_ERROR_SHORT_BUFFER without reading. */
int tav_device_random_buffer_append(struct tav_byte_buf *output, size_t n);

int tav_device_random_u64(uint64_t *output);
int tav_device_random_u32(uint32_t *output);
int tav_device_random_u16(uint16_t *output);
int tav_device_random_u8(uint8_t *output);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_DEVICE_RANDOM_H */
