/* Event-stream messages: header blocks, whole messages, header lists and typed header access. */
#include <tav/event-stream/event_stream.h>

#include <tav/checksums/crc.h>
#include <tav/common/assert.h>

#include <string.h>

/* Builds, checks and takes apart binary messages that sit in one contiguous buffer: total length,
   headers length, a CRC of those two, the header block, the payload and a closing CRC. Going out,
   the builders append records to a header list, and message init sizes, serialises and checksums
   the list with the payload. Coming in, a received buffer is validated first, and then its header
   block can be parsed into a list whose records the typed getters read. Integers are big-endian
   both on the wire and inside fixed-size records. A flag in each record tells list cleanup whether
   the value is memory to release or a borrowed pointer. */
#define S_PRELUDE_AND_TRAILER (TAV_EVENT_STREAM_PRELUDE_LENGTH + TAV_EVENT_STREAM_TRAILER_LENGTH)

/* Each byte is widened before its shift, because a plain uint8_t would promote to int and a first
   byte of 0x80 or more would be shifted into the sign bit. Bytes 00 00 01 02 give 258. The caller
   must make sure four bytes are readable. */
static uint32_t s_read_be32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static void s_write_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* Passing 0 as previous starts a new checksum, and passing an earlier result continues it. Message
   init and validation use this to carry the prelude checksum on into the message checksum. */
static uint32_t s_crc32(const uint8_t *p, size_t len, uint32_t previous) {
    /* Messages are at most 16 MiB, so every length fits the checksum's int. */
    TAV_ASSERT(len <= INT32_MAX);
    return tav_checksums_crc32(p, (int)len, previous);
}

/* Value length on the wire for the fixed-size types; -1 for the variable ones and unknown types. */
static int s_fixed_value_len(enum tav_event_stream_header_value_type type) {
    switch (type) {
        case TAV_EVENT_STREAM_HEADER_BOOL_TRUE:
        case TAV_EVENT_STREAM_HEADER_BOOL_FALSE:
            return 0;
        case TAV_EVENT_STREAM_HEADER_BYTE:
            return 1;
        case TAV_EVENT_STREAM_HEADER_INT16:
            return 2;
        case TAV_EVENT_STREAM_HEADER_INT32:
            return 4;
        case TAV_EVENT_STREAM_HEADER_INT64:
        case TAV_EVENT_STREAM_HEADER_TIMESTAMP:
            return 8;
        case TAV_EVENT_STREAM_HEADER_UUID:
            return 16;
        default:
            return -1;
    }
}

/* ---- header blocks ---- */

uint32_t tav_event_stream_compute_headers_required_buffer_len(const struct tav_array_list *headers) {
    if (headers == NULL || tav_array_list_length(headers) == 0) {
        return 0;
    }
    size_t total = 0;
    const size_t count = tav_array_list_length(headers);
    for (size_t i = 0; i < count; ++i) {
        struct tav_event_stream_header_value_pair *header = NULL;
        tav_array_list_get_at_ptr(headers, (void **)&header, i);
        /* One byte for the name length, the name itself, and one byte for the type. A string
           header named "a" with value "hi" comes to 1 + 1 + 1, then 2 for the length prefix and 2
           for the value, 7 in all. */
        size_t add = 1 + (size_t)header->header_name_len + 1;
        if (header->header_value_type == TAV_EVENT_STREAM_HEADER_STRING ||
            header->header_value_type == TAV_EVENT_STREAM_HEADER_BYTE_BUF) {
            add += 2;
        }
        /* This comparison relies on both bool types being numbered below the byte type. Bools put
           no value on the wire, so a length left in such a record is ignored here just as the
           writer ignores it. */
        if (header->header_value_type >= TAV_EVENT_STREAM_HEADER_BYTE) {
            add += header->header_value_len;
        }
        /* Testing against the remaining room before adding keeps the sum within 32 bits, so the
           cast at the end loses nothing. The function has no error return that differs from a
           length, so overflow stops the program instead. */
        if (total > UINT32_MAX - add) {
            tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
            TAV_FATAL_ASSERT(!"integer overflow occurred computing total headers length.");
        }
        total += add;
    }
    return (uint32_t)total;
}

/* Appends at the buffer's current position, which lets message init write the block straight after
   the prelude. A null list succeeds and writes nothing. On failure the headers already written
   stay in the buffer, so the caller has to discard or reset it. */
int tav_event_stream_write_headers_to_buffer_safe(const struct tav_array_list *headers, struct tav_byte_buf *buf) {
    TAV_PRECONDITION(buf);
    if (headers == NULL) {
        return TAV_OP_SUCCESS;
    }
    const size_t count = tav_array_list_length(headers);
    for (size_t i = 0; i < count; ++i) {
        struct tav_event_stream_header_value_pair *header = NULL;
        tav_array_list_get_at_ptr(headers, (void **)&header, i);
        /* The && chain stops at the first write that does not fit, and the value is attempted only
           if the name and type went in. */
        bool ok = tav_byte_buf_write_u8(buf, header->header_name_len) &&
                  tav_byte_buf_write(buf, (const uint8_t *)header->header_name, header->header_name_len) &&
                  tav_byte_buf_write_u8(buf, (uint8_t)header->header_value_type);
        if (ok) {
            switch (header->header_value_type) {
                case TAV_EVENT_STREAM_HEADER_BOOL_TRUE:
                case TAV_EVENT_STREAM_HEADER_BOOL_FALSE:
                    break;
                case TAV_EVENT_STREAM_HEADER_BYTE:
                case TAV_EVENT_STREAM_HEADER_INT16:
                case TAV_EVENT_STREAM_HEADER_INT32:
                case TAV_EVENT_STREAM_HEADER_INT64:
                case TAV_EVENT_STREAM_HEADER_TIMESTAMP:
                case TAV_EVENT_STREAM_HEADER_UUID:
                    /* Fixed storage is 16 bytes; a hand-made record claiming more is a caller error. */
                    TAV_FATAL_ASSERT(header->header_value_len <= TAV_EVENT_STREAM_HEADER_STATIC_VALUE_LEN);
                    /* Fixed-size values are held in wire order already, so they are copied as they
                       are, with no byte swapping and no length prefix. */
                    ok = tav_byte_buf_write(buf, header->header_value.static_val, header->header_value_len);
                    break;
                case TAV_EVENT_STREAM_HEADER_BYTE_BUF:
                case TAV_EVENT_STREAM_HEADER_STRING:
                    /* Variable values need the two-byte length in front, because the type alone
                       does not tell a reader where the value ends. */
                    ok = tav_byte_buf_write_be16(buf, header->header_value_len) &&
                         tav_byte_buf_write(buf, header->header_value.variable_len_val, header->header_value_len);
                    break;
                default:
                    TAV_FATAL_ASSERT(!"Unknown header type!");
            }
        }
        if (!ok) {
            return tav_raise_error(TAV_ERROR_EVENT_STREAM_INSUFFICIENT_BUFFER_LEN);
        }
    }
    return TAV_OP_SUCCESS;
}

/* The buffer's size is not passed in, so the caller must provide at least as many bytes as the
   required-length function reports for this list. A return of 0 means either that there was
   nothing to write or that writing failed. */
size_t tav_event_stream_write_headers_to_buffer(const struct tav_array_list *headers, uint8_t *buffer) {
    TAV_PRECONDITION(buffer);
    uint32_t required = tav_event_stream_compute_headers_required_buffer_len(headers);
    struct tav_byte_buf buf = tav_byte_buf_from_empty_array(buffer, required);
    if (tav_event_stream_write_headers_to_buffer_safe(headers, &buf)) {
        return 0;
    }
    return buf.len;
}

/* Parses records until the block is used up and appends them to the list, which must already be
   initialised. String and byte-buffer values are not copied: the records point into the buffer, so
   it must outlive them. If a later record is malformed, those parsed before it remain in the list
   for the caller to clean up. */
int tav_event_stream_read_headers_from_buffer(
    struct tav_array_list *headers, const uint8_t *buffer, size_t headers_len) {
    TAV_PRECONDITION(headers);
    if (headers_len > TAV_EVENT_STREAM_MAX_HEADERS_SIZE) {
        return tav_raise_error(TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED);
    }
    struct tav_byte_cursor cur = tav_byte_cursor_from_array(buffer, headers_len);
    while (cur.len > 0) {
        struct tav_event_stream_header_value_pair header;
        /* Zeroing leaves value_owned at 0, so list cleanup will not try to release values that
           point into the caller's buffer. */
        memset(&header, 0, sizeof(header));
        uint8_t name_len = 0;
        /* The result needs no check, because the loop condition guarantees at least one byte here. */
        tav_byte_cursor_read_u8(&cur, &name_len);
        /* The limit is tested before the name is copied into the record's own name storage. */
        if (name_len > TAV_EVENT_STREAM_HEADER_NAME_LEN_MAX) {
            return tav_raise_error(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN);
        }
        header.header_name_len = name_len;
        uint8_t type = 0;
        if (!tav_byte_cursor_read(&cur, header.header_name, name_len) || !tav_byte_cursor_read_u8(&cur, &type)) {
            return tav_raise_error(TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH);
        }
        header.header_value_type = (enum tav_event_stream_header_value_type)type;
        switch (type) {
            case TAV_EVENT_STREAM_HEADER_BOOL_TRUE:
            case TAV_EVENT_STREAM_HEADER_BOOL_FALSE:
                /* The bool is carried by the type byte alone, so nothing more is read from the
                   block. For an int16 header with a one-byte name, by contrast, the parser takes 1
                   + 1 + 1 + 2 = 5 bytes. */
                header.header_value.static_val[0] = type == TAV_EVENT_STREAM_HEADER_BOOL_TRUE ? 1 : 0;
                header.header_value_len = 0;
                break;
            case TAV_EVENT_STREAM_HEADER_BYTE:
            case TAV_EVENT_STREAM_HEADER_INT16:
            case TAV_EVENT_STREAM_HEADER_INT32:
            case TAV_EVENT_STREAM_HEADER_INT64:
            case TAV_EVENT_STREAM_HEADER_TIMESTAMP:
            case TAV_EVENT_STREAM_HEADER_UUID: {
                /* The enclosing case labels admit only types with a known size, so -1 cannot reach
                   the casts below. */
                const int len = s_fixed_value_len(header.header_value_type);
                header.header_value_len = (uint16_t)len;
                if (!tav_byte_cursor_read(&cur, header.header_value.static_val, (size_t)len)) {
                    return tav_raise_error(TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH);
                }
                break;
            }
            case TAV_EVENT_STREAM_HEADER_BYTE_BUF:
            case TAV_EVENT_STREAM_HEADER_STRING: {
                uint16_t value_len = 0;
                if (!tav_byte_cursor_read_be16(&cur, &value_len)) {
                    return tav_raise_error(TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH);
                }
                if (value_len > TAV_EVENT_STREAM_HEADER_VALUE_LEN_MAX) {
                    return tav_raise_error(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN);
                }
                /* A length prefix may claim more than is left in the block. It has to be refused
                   before the record is given a pointer and length reaching past the end. */
                if (value_len > cur.len) {
                    return tav_raise_error(TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH);
                }
                header.header_value_len = value_len;
                header.header_value.variable_len_val = cur.ptr;
                tav_byte_cursor_advance(&cur, value_len);
                break;
            }
            default:
                return tav_raise_error(TAV_ERROR_EVENT_STREAM_MESSAGE_UNKNOWN_HEADER_TYPE);
        }
        if (tav_array_list_push_back(headers, &header)) {
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

/* ---- messages ---- */

int tav_event_stream_message_init(
    struct tav_event_stream_message *message,
    struct tav_allocator *alloc,
    const struct tav_array_list *headers,
    const struct tav_byte_buf *payload) {
    TAV_PRECONDITION(message);
    TAV_PRECONDITION(alloc);

    const size_t payload_len = payload ? payload->len : 0;
    const uint32_t headers_len = tav_event_stream_compute_headers_required_buffer_len(headers);
    if (headers_len > TAV_EVENT_STREAM_MAX_HEADERS_SIZE) {
        return tav_raise_error(TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED);
    }
    /* Written as a subtraction so that the test itself cannot wrap for a huge payload. It also
       makes the narrowing to 32 bits on the next step exact. */
    if (payload_len > UINT32_MAX - S_PRELUDE_AND_TRAILER - headers_len) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    const uint32_t total = (uint32_t)(S_PRELUDE_AND_TRAILER + headers_len + payload_len);
    if (total > TAV_EVENT_STREAM_MAX_MESSAGE_SIZE) {
        return tav_raise_error(TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED);
    }

    message->alloc = alloc;
    /* The buffer is allocated at exactly the final size, which is why the later writes of prelude,
       payload and trailer do not check their results. A change to the layout must be matched in
       the computed total. */
    if (tav_byte_buf_init(&message->message_buffer, alloc, total)) {
        return TAV_OP_ERR;
    }
    struct tav_byte_buf *buf = &message->message_buffer;
    tav_byte_buf_write_be32(buf, total);
    tav_byte_buf_write_be32(buf, headers_len);
    /* Covers only the first 8 bytes, the two lengths, so a reader can verify them before relying
       on either. */
    const uint32_t prelude_crc = s_crc32(buf->buffer, 8, 0);
    tav_byte_buf_write_be32(buf, prelude_crc);

    if (headers_len > 0 && tav_event_stream_write_headers_to_buffer_safe(headers, buf)) {
        tav_byte_buf_clean_up(buf);
        return TAV_OP_ERR;
    }
    if (payload_len > 0) {
        tav_byte_buf_write(buf, payload->buffer, payload_len);
    }
    /* Starts at byte 8, the stored prelude checksum, and is seeded with that checksum, so the
       result covers the whole message up to the trailer. With no headers and a 5-byte payload,
       total is 21 and buf->len is 17 here, so 9 bytes are summed and the trailer fills bytes 17 to
       20. */
    const uint32_t message_crc = s_crc32(buf->buffer + 8, buf->len - 8, prelude_crc);
    tav_byte_buf_write_be32(buf, message_crc);
    TAV_ASSERT(buf->len == total);
    return TAV_OP_SUCCESS;
}

/* Validates a received message and, on success, makes the message refer to the caller's bytes
   without copying them, so that buffer must stay alive and unchanged while the message is in use.
   The buffer must hold exactly one message: trailing bytes are an error, not left for a later
   call. */
int tav_event_stream_message_from_buffer(
    struct tav_event_stream_message *message, struct tav_allocator *alloc, const struct tav_byte_buf *buffer) {
    TAV_PRECONDITION(message);
    TAV_PRECONDITION(alloc);
    TAV_PRECONDITION(buffer);

    message->alloc = alloc;
    /* Makes sure both lengths and both checksums are present before any are read, and keeps the
       later subtractions from total from wrapping. */
    if (buffer->len < S_PRELUDE_AND_TRAILER) {
        return tav_raise_error(TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH);
    }
    const uint8_t *bytes = buffer->buffer;
    const uint32_t total = s_read_be32(bytes);
    if (total != buffer->len) {
        return tav_raise_error(TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH);
    }
    /* Capping the size before any checksum is computed keeps the length within what s_crc32
       accepts. */
    if (total > TAV_EVENT_STREAM_MAX_MESSAGE_SIZE) {
        return tav_raise_error(TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED);
    }
    const uint32_t headers_len = s_read_be32(bytes + 4);
    const uint32_t computed_prelude_crc = s_crc32(bytes, 8, 0);
    /* The lengths are verified on their own first, so damage there is reported as a prelude
       failure rather than as a message failure. */
    if (computed_prelude_crc != s_read_be32(bytes + 8)) {
        return tav_raise_error(TAV_ERROR_EVENT_STREAM_PRELUDE_CHECKSUM_FAILURE);
    }
    /* From byte 8, total - 12 bytes end just before the 4-byte trailer. For a total of 21 that is
       bytes 8 to 16, the same span that message init sums. */
    const uint32_t computed_message_crc = s_crc32(bytes + 8, total - 12, computed_prelude_crc);
    if (computed_message_crc != s_read_be32(bytes + total - 4)) {
        return tav_raise_error(TAV_ERROR_EVENT_STREAM_MESSAGE_CHECKSUM_FAILURE);
    }
    message->message_buffer = tav_byte_buf_from_array(buffer->buffer, buffer->len);
    message->message_buffer.capacity = buffer->capacity;
    /* Matching checksums do not prove that the lengths agree with each other. The payload length
       and payload pointer are derived from headers_len without further checks, so a block larger
       than the room between prelude and trailer must be refused here. With a total of 21, at most
       5 header bytes are possible. */
    if (headers_len > total - S_PRELUDE_AND_TRAILER) {
        /* Drops the reference to the caller's bytes so that a rejected message does not keep
           pointing at them. */
        memset(&message->message_buffer, 0, sizeof(message->message_buffer));
        return tav_raise_error(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN);
    }
    return TAV_OP_SUCCESS;
}

/* Validates through the borrowing version, then replaces the borrowed view with a private copy.
   Nothing needs releasing before the overwrite, because the view did not own the bytes. After
   success the caller's buffer may go away. */
int tav_event_stream_message_from_buffer_copy(
    struct tav_event_stream_message *message, struct tav_allocator *alloc, const struct tav_byte_buf *buffer) {
    if (tav_event_stream_message_from_buffer(message, alloc, buffer)) {
        return TAV_OP_ERR;
    }
    return tav_byte_buf_init_copy(&message->message_buffer, alloc, buffer);
}

void tav_event_stream_message_clean_up(struct tav_event_stream_message *message) {
    TAV_PRECONDITION(message);
    tav_byte_buf_clean_up(&message->message_buffer);
}

/* The lengths and checksums are read back from the stored bytes on each call rather than cached in
   the struct. This and the accessors below therefore need a message that was successfully
   initialised. */
uint32_t tav_event_stream_message_total_length(const struct tav_event_stream_message *message) {
    TAV_PRECONDITION(message);
    return s_read_be32(message->message_buffer.buffer);
}

uint32_t tav_event_stream_message_headers_len(const struct tav_event_stream_message *message) {
    TAV_PRECONDITION(message);
    return s_read_be32(message->message_buffer.buffer + 4);
}

uint32_t tav_event_stream_message_prelude_crc(const struct tav_event_stream_message *message) {
    TAV_PRECONDITION(message);
    return s_read_be32(message->message_buffer.buffer + 8);
}

/* Finds the trailer by the total length stored in the message, so it is the last four bytes
   whatever the buffer's capacity. */
uint32_t tav_event_stream_message_message_crc(const struct tav_event_stream_message *message) {
    TAV_PRECONDITION(message);
    return s_read_be32(message->message_buffer.buffer + tav_event_stream_message_total_length(message) - 4);
}

/* The subtraction cannot wrap for a message that passed init or validation, as both ensure that
   the parts fit in the total. A total of 30 with 7 header bytes leaves 30 - 7 - 16 = 7 bytes of
   payload. */
uint32_t tav_event_stream_message_payload_len(const struct tav_event_stream_message *message) {
    TAV_PRECONDITION(message);
    return tav_event_stream_message_total_length(message) - tav_event_stream_message_headers_len(message) -
           S_PRELUDE_AND_TRAILER;
}

/* Points into the message's buffer and is not a copy. With an empty payload it points at the
   trailer checksum, so use it together with the payload length. */
const uint8_t *tav_event_stream_message_payload(const struct tav_event_stream_message *message) {
    TAV_PRECONDITION(message);
    return message->message_buffer.buffer + TAV_EVENT_STREAM_PRELUDE_LENGTH +
           tav_event_stream_message_headers_len(message);
}

const uint8_t *tav_event_stream_message_buffer(const struct tav_event_stream_message *message) {
    TAV_PRECONDITION(message);
    return message->message_buffer.buffer;
}

/* Parses the header block on demand and appends to the given list. String and byte-buffer records
   point into this message's buffer, so finish with the list before cleaning up the message. */
int tav_event_stream_message_headers(const struct tav_event_stream_message *message, struct tav_array_list *headers) {
    TAV_PRECONDITION(message);
    TAV_PRECONDITION(headers);
    return tav_event_stream_read_headers_from_buffer(
        headers,
        message->message_buffer.buffer + TAV_EVENT_STREAM_PRELUDE_LENGTH,
        tav_event_stream_message_headers_len(message));
}

/* ---- header lists ---- */

int tav_event_stream_headers_list_init(struct tav_array_list *headers, struct tav_allocator *allocator) {
    TAV_PRECONDITION(headers);
    TAV_PRECONDITION(allocator);
    return tav_array_list_init_dynamic(headers, allocator, 4, sizeof(struct tav_event_stream_header_value_pair));
}

/* Owned values are released first, because the pointers to them are lost once the list's own
   storage is cleaned up. A list that fails the validity check is left alone. */
void tav_event_stream_headers_list_cleanup(struct tav_array_list *headers) {
    TAV_PRECONDITION(headers);
    if (!tav_array_list_is_valid(headers)) {
        return;
    }
    const size_t count = tav_array_list_length(headers);
    for (size_t i = 0; i < count; ++i) {
        struct tav_event_stream_header_value_pair *header = NULL;
        tav_array_list_get_at_ptr(headers, (void **)&header, i);
        /* Borrowed values, from parsing or from a builder told not to copy, belong to someone else
           and are skipped. */
        if (header->value_owned) {
            tav_mem_release(headers->alloc, header->header_value.variable_len_val);
        }
    }
    tav_array_list_clean_up(headers);
}

/* ---- builders ---- */

static int s_check_name(struct tav_byte_cursor name) {
    TAV_FATAL_PRECONDITION(name.ptr != NULL && name.len > 0);
    if (name.len > TAV_EVENT_STREAM_HEADER_NAME_LEN_MAX) {
        return tav_raise_error(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN);
    }
    return TAV_OP_SUCCESS;
}

/* Does not check the length: callers must have limited it to the name maximum already, or the cast
   would truncate it and the copy would overrun the record. */
static void s_fill_name(struct tav_event_stream_header_value_pair *header, struct tav_byte_cursor name) {
    header->header_name_len = (uint8_t)name.len;
    if (name.len > 0) {
        memcpy(header->header_name, name.ptr, name.len);
    }
}

/* Common path for the bool, integer, timestamp and UUID builders. The value must already be in
   wire order and fit the record's 16-byte static storage. It is kept inside the record, so nothing
   is allocated and there is nothing to release later. */
static int s_add_fixed(
    struct tav_array_list *headers,
    struct tav_byte_cursor name,
    enum tav_event_stream_header_value_type type,
    const void *value,
    size_t value_len) {
    TAV_PRECONDITION(headers);
    if (s_check_name(name)) {
        return TAV_OP_ERR;
    }
    struct tav_event_stream_header_value_pair header;
    memset(&header, 0, sizeof(header));
    s_fill_name(&header, name);
    header.header_value_type = type;
    header.header_value_len = (uint16_t)value_len;
    if (value_len > 0) {
        memcpy(header.header_value.static_val, value, value_len);
    }
    return tav_array_list_push_back(headers, &header);
}

/* Common path for strings and byte buffers. With copy set, the list owns a private block;
   otherwise the record keeps the caller's pointer, which must stay valid as long as the record is
   used. Only upper limits are checked here, so an empty name is accepted unless the caller ran
   s_check_name first. */
static int s_add_variable(
    struct tav_array_list *headers,
    struct tav_byte_cursor name,
    enum tav_event_stream_header_value_type type,
    const uint8_t *value,
    size_t value_len,
    bool copy) {
    TAV_PRECONDITION(headers);
    if (name.len > TAV_EVENT_STREAM_HEADER_NAME_LEN_MAX || value_len > TAV_EVENT_STREAM_HEADER_VALUE_LEN_MAX) {
        return tav_raise_error(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN);
    }
    struct tav_event_stream_header_value_pair header;
    memset(&header, 0, sizeof(header));
    s_fill_name(&header, name);
    header.header_value_type = type;
    header.header_value_len = (uint16_t)value_len;
    if (copy) {
        /* An empty value still gets a block so that `value_owned` always names memory to release. */
        header.header_value.variable_len_val = tav_mem_acquire(headers->alloc, value_len > 0 ? value_len : 1);
        if (value_len > 0) {
            memcpy(header.header_value.variable_len_val, value, value_len);
        }
        header.value_owned = 1;
    } else {
        /* The cast drops const only to fit the field's type. With value_owned still 0, cleanup
           will not release this memory. */
        header.header_value.variable_len_val = (uint8_t *)value;
    }
    if (tav_array_list_push_back(headers, &header)) {
        /* The record never reached the list, so list cleanup would not find the copied block; it
           has to be released here. */
        if (header.value_owned) {
            tav_mem_release(headers->alloc, header.header_value.variable_len_val);
        }
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

static struct tav_byte_cursor s_name_cursor(const char *name, uint8_t name_len) {
    TAV_FATAL_PRECONDITION(name != NULL);
    return tav_byte_cursor_from_array(name, name_len);
}

/* The value is expressed by the choice of type, so the record has no value bytes and a length of
   0. */
int tav_event_stream_add_bool_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, bool value) {
    return s_add_fixed(
        headers, name, value ? TAV_EVENT_STREAM_HEADER_BOOL_TRUE : TAV_EVENT_STREAM_HEADER_BOOL_FALSE, NULL, 0);
}

int tav_event_stream_add_byte_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, int8_t value) {
    return s_add_fixed(headers, name, TAV_EVENT_STREAM_HEADER_BYTE, &value, 1);
}

int tav_event_stream_add_int16_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, int16_t value) {
    /* Going through the unsigned type gives well-defined shifts for negative values: -2 becomes
       0xFFFE and is stored as FF FE. */
    const uint16_t v = (uint16_t)value;
    const uint8_t be[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    return s_add_fixed(headers, name, TAV_EVENT_STREAM_HEADER_INT16, be, sizeof(be));
}

int tav_event_stream_add_int32_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, int32_t value) {
    uint8_t be[4];
    s_write_be32(be, (uint32_t)value);
    return s_add_fixed(headers, name, TAV_EVENT_STREAM_HEADER_INT32, be, sizeof(be));
}

static void s_write_be64(uint8_t *p, uint64_t v) {
    s_write_be32(p, (uint32_t)(v >> 32));
    s_write_be32(p + 4, (uint32_t)v);
}

static uint64_t s_read_be64(const uint8_t *p) {
    /* The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. */
    return ((uint64_t)s_read_be32(p) << 32) | s_read_be32(p + 4);
}

/* Int64 and timestamp headers share the same eight-byte layout and differ only in the type they
   are tagged with. */
static int s_add_be64(
    struct tav_array_list *headers,
    struct tav_byte_cursor name,
    enum tav_event_stream_header_value_type type,
    int64_t value) {
    uint8_t be[8];
    s_write_be64(be, (uint64_t)value);
    return s_add_fixed(headers, name, type, be, sizeof(be));
}

int tav_event_stream_add_int64_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, int64_t value) {
    return s_add_be64(headers, name, TAV_EVENT_STREAM_HEADER_INT64, value);
}

int tav_event_stream_add_timestamp_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, int64_t value) {
    return s_add_be64(headers, name, TAV_EVENT_STREAM_HEADER_TIMESTAMP, value);
}

int tav_event_stream_add_uuid_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, struct tav_byte_cursor value) {
    /* The size has to be checked here because s_add_fixed is then told to copy exactly 16 bytes
       from the cursor. */
    if (value.len != 16) {
        return tav_raise_error(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN);
    }
    return s_add_fixed(headers, name, TAV_EVENT_STREAM_HEADER_UUID, value.ptr, 16);
}

/* Cursor builders always copy the value; the name must be present and within the limit. */
static int s_add_variable_copy(
    struct tav_array_list *headers,
    struct tav_byte_cursor name,
    enum tav_event_stream_header_value_type type,
    struct tav_byte_cursor value) {
    if (s_check_name(name)) {
        return TAV_OP_ERR;
    }
    return s_add_variable(headers, name, type, value.ptr, value.len, true);
}

int tav_event_stream_add_string_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, struct tav_byte_cursor value) {
    return s_add_variable_copy(headers, name, TAV_EVENT_STREAM_HEADER_STRING, value);
}

int tav_event_stream_add_byte_buf_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, struct tav_byte_cursor value) {
    return s_add_variable_copy(headers, name, TAV_EVENT_STREAM_HEADER_BYTE_BUF, value);
}

int tav_event_stream_add_bool_header(struct tav_array_list *headers, const char *name, uint8_t name_len, int8_t value) {
    return tav_event_stream_add_bool_header_by_cursor(headers, s_name_cursor(name, name_len), value != 0);
}

int tav_event_stream_add_byte_header(struct tav_array_list *headers, const char *name, uint8_t name_len, int8_t value) {
    return tav_event_stream_add_byte_header_by_cursor(headers, s_name_cursor(name, name_len), value);
}

int tav_event_stream_add_int16_header(
    struct tav_array_list *headers, const char *name, uint8_t name_len, int16_t value) {
    return tav_event_stream_add_int16_header_by_cursor(headers, s_name_cursor(name, name_len), value);
}

int tav_event_stream_add_int32_header(
    struct tav_array_list *headers, const char *name, uint8_t name_len, int32_t value) {
    return tav_event_stream_add_int32_header_by_cursor(headers, s_name_cursor(name, name_len), value);
}

int tav_event_stream_add_int64_header(
    struct tav_array_list *headers, const char *name, uint8_t name_len, int64_t value) {
    return tav_event_stream_add_int64_header_by_cursor(headers, s_name_cursor(name, name_len), value);
}

int tav_event_stream_add_timestamp_header(
    struct tav_array_list *headers, const char *name, uint8_t name_len, int64_t value) {
    return tav_event_stream_add_timestamp_header_by_cursor(headers, s_name_cursor(name, name_len), value);
}

/* Takes no length for the value, so the pointer must lead to at least 16 readable bytes. They are
   copied into the record. */
int tav_event_stream_add_uuid_header(
    struct tav_array_list *headers, const char *name, uint8_t name_len, const uint8_t *value) {
    TAV_PRECONDITION(value);
    return tav_event_stream_add_uuid_header_by_cursor(
        headers, s_name_cursor(name, name_len), tav_byte_cursor_from_array(value, 16));
}

/* With copy at 0 the list borrows the text, which must then outlive the list's use of it. The
   length is explicit and no terminator is counted or added. */
int tav_event_stream_add_string_header(
    struct tav_array_list *headers,
    const char *name,
    uint8_t name_len,
    const char *value,
    uint16_t value_len,
    int8_t copy) {
    TAV_PRECONDITION(headers);
    return s_add_variable(
        headers,
        tav_byte_cursor_from_array(name, name_len),
        TAV_EVENT_STREAM_HEADER_STRING,
        (const uint8_t *)value,
        value_len,
        copy != 0);
}

int tav_event_stream_add_bytebuf_header(
    struct tav_array_list *headers,
    const char *name,
    uint8_t name_len,
    uint8_t *value,
    uint16_t value_len,
    int8_t copy) {
    TAV_PRECONDITION(headers);
    TAV_PRECONDITION(name);
    return s_add_variable(
        headers,
        tav_byte_cursor_from_array(name, name_len),
        TAV_EVENT_STREAM_HEADER_BYTE_BUF,
        value,
        value_len,
        copy != 0);
}

/* Appends an independent copy of an existing record. String and byte-buffer values get a new block
   even if the source only borrowed its value, so the source can be cleaned up separately without a
   double release. */
int tav_event_stream_add_header(
    struct tav_array_list *headers, const struct tav_event_stream_header_value_pair *header) {
    TAV_PRECONDITION(headers);
    TAV_PRECONDITION(header);
    struct tav_event_stream_header_value_pair copy = *header;
    /* The flag copied from the source must not survive. Cleanup looks at the flag and not at the
       type, so a fixed-size record with it set would have its value treated as a pointer to
       release. */
    copy.value_owned = 0;
    if (header->header_value_type == TAV_EVENT_STREAM_HEADER_STRING ||
        header->header_value_type == TAV_EVENT_STREAM_HEADER_BYTE_BUF) {
        const size_t len = header->header_value_len;
        copy.header_value.variable_len_val = tav_mem_acquire(headers->alloc, len > 0 ? len : 1);
        if (len > 0) {
            memcpy(copy.header_value.variable_len_val, header->header_value.variable_len_val, len);
        }
        copy.value_owned = 1;
    }
    /* As long as the push has not succeeded, the copied value belongs to this function and not to
       the list. */
    if (tav_array_list_push_back(headers, &copy)) {
        if (copy.value_owned) {
            tav_mem_release(headers->alloc, copy.header_value.variable_len_val);
        }
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* A header record by value with its name filled in and no value yet. */
static struct tav_event_stream_header_value_pair
s_new_header(struct tav_byte_cursor name, enum tav_event_stream_header_value_type type) {
    /* The record is returned by value, leaving no way to report an error, so an overlong name is
       fatal here instead of raising one as the list builders do. An empty name is accepted. */
    TAV_FATAL_PRECONDITION(name.len <= TAV_EVENT_STREAM_HEADER_NAME_LEN_MAX);
    struct tav_event_stream_header_value_pair header;
    memset(&header, 0, sizeof(header));
    s_fill_name(&header, name);
    header.header_value_type = type;
    return header;
}

struct tav_event_stream_header_value_pair
tav_event_stream_create_string_header(struct tav_byte_cursor name, struct tav_byte_cursor value) {
    TAV_FATAL_PRECONDITION(value.len <= TAV_EVENT_STREAM_HEADER_VALUE_LEN_MAX);
    struct tav_event_stream_header_value_pair header = s_new_header(name, TAV_EVENT_STREAM_HEADER_STRING);
    /* Borrows the value, with value_owned left at 0, so the bytes must outlive the record. Passing
       the record to tav_event_stream_add_header gives the list its own copy. */
    header.header_value.variable_len_val = value.ptr;
    header.header_value_len = (uint16_t)value.len;
    return header;
}

struct tav_event_stream_header_value_pair
tav_event_stream_create_int32_header(struct tav_byte_cursor name, int32_t value) {
    struct tav_event_stream_header_value_pair header = s_new_header(name, TAV_EVENT_STREAM_HEADER_INT32);
    header.header_value_len = 4;
    /* Stored big-endian like the records made by the list builder, so the writer and the getter
       treat both alike. */
    s_write_be32(header.header_value.static_val, (uint32_t)value);
    return header;
}

/* ---- getters ---- */

struct tav_byte_buf tav_event_stream_header_name(struct tav_event_stream_header_value_pair *header) {
    TAV_PRECONDITION(header);
    return tav_byte_buf_from_array((const uint8_t *)header->header_name, header->header_name_len);
}

/* This getter and the integer ones below do not look at the record's type. The caller must check
   header_value_type first, or the bytes of some other kind of value will be read as a number. */
int8_t tav_event_stream_header_value_as_byte(struct tav_event_stream_header_value_pair *header) {
    TAV_PRECONDITION(header);
    return (int8_t)header->header_value.static_val[0];
}

int16_t tav_event_stream_header_value_as_int16(struct tav_event_stream_header_value_pair *header) {
    TAV_PRECONDITION(header);
    const uint8_t *p = header->header_value.static_val;
    /* Combines the bytes as unsigned before converting to signed, which reverses the builder: FF
       FE gives 0xFFFE, read back as -2. */
    return (int16_t)(uint16_t)(((uint16_t)p[0] << 8) | p[1]);
}

int32_t tav_event_stream_header_value_as_int32(struct tav_event_stream_header_value_pair *header) {
    TAV_PRECONDITION(header);
    return (int32_t)s_read_be32(header->header_value.static_val);
}

int64_t tav_event_stream_header_value_as_int64(struct tav_event_stream_header_value_pair *header) {
    TAV_PRECONDITION(header);
    return (int64_t)s_read_be64(header->header_value.static_val);
}

int64_t tav_event_stream_header_value_as_timestamp(struct tav_event_stream_header_value_pair *header) {
    return tav_event_stream_header_value_as_int64(header);
}

/* Decided by the type and not by the stored byte, because the parser sets that byte for a true
   value while the builder leaves it 0. A header that is not a bool yields false. */
bool tav_event_stream_header_value_as_bool(struct tav_event_stream_header_value_pair *header) {
    TAV_PRECONDITION(header);
    return header->header_value_type == TAV_EVENT_STREAM_HEADER_BOOL_TRUE;
}

/* Returns a view of the value, not a copy. It is valid only as long as the memory behind it, which
   may be the list's own block, the caller's bytes or the message buffer. Use it only on string and
   byte-buffer records. */
struct tav_byte_buf tav_event_stream_header_value_as_string(struct tav_event_stream_header_value_pair *header) {
    TAV_PRECONDITION(header);
    return tav_byte_buf_from_array(header->header_value.variable_len_val, header->header_value_len);
}

struct tav_byte_buf tav_event_stream_header_value_as_bytebuf(struct tav_event_stream_header_value_pair *header) {
    return tav_event_stream_header_value_as_string(header);
}

/* The view covers the record's inline storage and has a fixed length of 16, whatever
   header_value_len says, so it lasts no longer than the record. */
struct tav_byte_buf tav_event_stream_header_value_as_uuid(struct tav_event_stream_header_value_pair *header) {
    TAV_PRECONDITION(header);
    return tav_byte_buf_from_array(header->header_value.static_val, 16);
}

/* Counts value bytes only, without the two-byte length prefix that variable values have on the
   wire. Bool headers made by the builder or the parser report 0. */
uint16_t tav_event_stream_header_value_length(struct tav_event_stream_header_value_pair *header) {
    TAV_PRECONDITION(header);
    return header->header_value_len;
}
