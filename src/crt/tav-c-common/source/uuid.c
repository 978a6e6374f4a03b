/*
 * Fills a UUID with random bytes, converts it to and from its 36-character text form, and compares
 * two of them. Reading and writing share one layout rule, a dash before bytes 4, 6, 8 and 10, so
 * both loops must change together. Failures are reported through the return value, and the
 * comparison cannot fail.
 */
#include <tav/common/uuid.h>

#include <stdio.h>
#include <string.h>

#include <tav/common/device_random.h>
#include <tav/common/error.h>

#define S_UUID_TEXT_LEN 36

int tav_uuid_init(struct tav_uuid *uuid) {
    struct tav_byte_buf buf = tav_byte_buf_from_empty_array(uuid->uuid_data, sizeof(uuid->uuid_data));
    return tav_device_random_buffer(&buf);
}

int tav_uuid_init_from_str(struct tav_uuid *uuid, const struct tav_byte_cursor *uuid_str) {
    /* Keeps the indexing of text below in range. A longer cursor passes too: the loop reads the
       first 36 bytes and ignores the rest. */
    if (uuid_str->len < S_UUID_TEXT_LEN) {
        return tav_raise_error(TAV_ERROR_INVALID_BUFFER_SIZE);
    }
    memset(uuid, 0, sizeof(*uuid));
    /* Exactly the text form: two hex digits per byte, "-" after bytes 4, 6, 8 and 10. (A formatted
     * scan would also take one-digit fields and signs.) */
    const uint8_t *text = uuid_str->ptr;
    const uint8_t *hex_value = tav_lookup_table_hex_to_num_get();
    size_t position = 0;
    for (size_t i = 0; i < sizeof(uuid->uuid_data); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[position++] != '-') {
                return tav_raise_error(TAV_ERROR_MALFORMED_INPUT_STRING);
            }
        }
        /* The table answers a value above 15 for a byte that is not a hex digit. The pair '3', 'f'
           gives 3 and 15, stored as 0x3f. */
        const uint8_t high = hex_value[text[position]];
        const uint8_t low = hex_value[text[position + 1]];
        if (high > 15 || low > 15) {
            memset(uuid, 0, sizeof(*uuid));
            return tav_raise_error(TAV_ERROR_MALFORMED_INPUT_STRING);
        }
        uuid->uuid_data[i] = (uint8_t)(high << 4 | low);
        position += 2;
    }
    return 0;
}

int tav_uuid_to_str(const struct tav_uuid *uuid, struct tav_byte_buf *output) {
    if (output->capacity - output->len < TAV_UUID_STR_LEN) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }
    static const char s_hex[] = "0123456789abcdef";
    char *out = (char *)output->buffer + output->len;
    size_t position = 0;
    for (size_t i = 0; i < sizeof(uuid->uuid_data); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out[position++] = '-';
        }
        out[position++] = s_hex[uuid->uuid_data[i] >> 4];
        out[position++] = s_hex[uuid->uuid_data[i] & 0x0F];
    }
    out[position] = '\0';
    /* The NUL is written but not counted, so a later append starts on top of it. */
    output->len += S_UUID_TEXT_LEN;
    return 0;
}

bool tav_uuid_equals(const struct tav_uuid *a, const struct tav_uuid *b) {
    return memcmp(a->uuid_data, b->uuid_data, sizeof(a->uuid_data)) == 0;
}
