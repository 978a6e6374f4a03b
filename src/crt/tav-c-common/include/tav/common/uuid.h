#ifndef TAV_COMMON_UUID_H
#define TAV_COMMON_UUID_H
/*
 * UUIDs: 16 random bytes (no version or variant bits are set) and their 36-character text form of
 * lower-case hex digits in groups of 8-4-4-4-12, bytes in storage order.
 *
 * Thread safety: values are plain data; tav_uuid_init may run on any thread.
 */
#include <stdbool.h>
#include <stdint.h>

#include <tav/common/byte_buf.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_uuid {
    uint8_t uuid_data[16];
};

/* The 36 characters and a terminating zero. */
#define TAV_UUID_STR_LEN 37

/* Fills all 128 bits from the operating system's random device; TAV_ERROR_RANDOM_GEN_FAILED. */
int tav_uuid_init(struct tav_uuid *uuid);

/* Parses the first 36 bytes (later ones are ignored; hex digits of either case). Fewer than 36:
 * TAV_ERROR_INVALID_BUFFER_SIZE; anything but the text form: TAV_ERROR_MALFORMED_INPUT_STRING. */
int tav_uuid_init_from_str(struct tav_uuid *uuid, const struct tav_byte_cursor *uuid_str);

/* Appends the 36 characters and a zero byte that does not count; needs 37 free bytes, else
 * TAV_ERROR_SHORT_BUFFER. */
int tav_uuid_to_str(const struct tav_uuid *uuid, struct tav_byte_buf *output);

bool tav_uuid_equals(const struct tav_uuid *a, const struct tav_uuid *b);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_UUID_H */
