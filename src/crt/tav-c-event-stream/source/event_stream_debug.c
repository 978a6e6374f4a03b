/* Readable dump of a message: lengths, checksums, headers by type, values and payload in base64. */
#include <tav/event-stream/event_stream.h>

#include <tav/common/assert.h>
#include <tav/common/encoding.h>

#include <inttypes.h>

/* Writes the base64 text of `bytes` inside the given format (which has one %s), through a temporary
 * text buffer from the allocator. */
static void
s_write_base64(FILE *fd, struct tav_allocator *alloc, const char *format, const uint8_t *bytes, size_t len) {
    size_t encoded_len = 0;
    struct tav_byte_buf text;
    /* The two calls run in order, so a failed length calculation skips the allocation. On either
       failure the format is still printed with an empty string, which keeps the field in the dump,
       and there is no buffer to clean up. */
    if (tav_base64_compute_encoded_len(len, &encoded_len) || tav_byte_buf_init(&text, alloc, encoded_len)) {
        fprintf(fd, format, "");
        return;
    }
    struct tav_byte_cursor cursor = tav_byte_cursor_from_array(bytes, len);
    if (tav_base64_encode(&cursor, &text)) {
        /* A failed encode may leave partial text behind, so the buffer is cut back to an empty C
           string. The capacity test avoids writing the terminator into a buffer that has no room
           for it. */
        text.len = 0;
        if (text.capacity > 0) {
            text.buffer[0] = 0;
        }
    }
    fprintf(fd, format, text.capacity > 0 ? (const char *)text.buffer : "");
    tav_byte_buf_clean_up(&text);
}

/* Parses the headers into a temporary list, then prints the fields in message order: prelude,
   headers, payload, message checksum. The message's own allocator serves both the list and the
   base64 text. */
int tav_event_stream_message_to_debug_str(FILE *fd, const struct tav_event_stream_message *message) {
    TAV_PRECONDITION(fd);
    TAV_PRECONDITION(message);

    struct tav_array_list headers;
    tav_event_stream_headers_list_init(&headers, message->alloc);
    tav_event_stream_message_headers(message, &headers);

    fprintf(
        fd,
        "{\n  \"total_length\": %d,\n  \"headers_length\": %d,\n  \"prelude_crc\": %d,\n",
        (int32_t)tav_event_stream_message_total_length(message),
        (int32_t)tav_event_stream_message_headers_len(message),
        (int32_t)tav_event_stream_message_prelude_crc(message));
    fprintf(fd, "  \"headers\": [");

    const size_t count = tav_array_list_length(&headers);
    for (size_t i = 0; i < count; ++i) {
        /* This points at the element inside the list rather than at a copy, so it must not be used
           after the list is cleaned up below the loop. */
        struct tav_event_stream_header_value_pair *header = NULL;
        tav_array_list_get_at_ptr(&headers, (void **)&header, i);
        fprintf(fd, "    {\n");
        fprintf(fd, "      \"name\": \"");
        /* The name is written by its stored length, so it needs no terminator. */
        fwrite(header->header_name, 1, header->header_name_len, fd);
        fprintf(fd, "\",\n");
        fprintf(fd, "      \"type\": %d,\n", (int)header->header_value_type);
        switch (header->header_value_type) {
            case TAV_EVENT_STREAM_HEADER_BOOL_TRUE:
                fprintf(fd, "      \"value\": true\n");
                break;
            case TAV_EVENT_STREAM_HEADER_BOOL_FALSE:
                fprintf(fd, "      \"value\": false\n");
                break;
            case TAV_EVENT_STREAM_HEADER_BYTE:
                fprintf(fd, "      \"value\": %d\n", (int)tav_event_stream_header_value_as_byte(header));
                break;
            case TAV_EVENT_STREAM_HEADER_INT16:
                fprintf(fd, "      \"value\": %d\n", (int)tav_event_stream_header_value_as_int16(header));
                break;
            case TAV_EVENT_STREAM_HEADER_INT32:
                fprintf(fd, "      \"value\": %d\n", (int)tav_event_stream_header_value_as_int32(header));
                break;
            /* Both types carry a 64-bit integer, so a timestamp is printed as its raw number. */
            case TAV_EVENT_STREAM_HEADER_INT64:
            case TAV_EVENT_STREAM_HEADER_TIMESTAMP:
                fprintf(fd, "      \"value\": %lld\n", (long long)tav_event_stream_header_value_as_int64(header));
                break;
            case TAV_EVENT_STREAM_HEADER_UUID:
                /* A UUID is 16 bytes long, so the length is a constant and the bytes come from the
                   fixed storage, not the variable-length pointer. */
                s_write_base64(fd, message->alloc, "      \"value\": \"%s\"\n", header->header_value.static_val, 16);
                break;
            default:
                s_write_base64(
                    fd,
                    message->alloc,
                    "      \"value\": \"%s\"\n",
                    header->header_value.variable_len_val,
                    header->header_value_len);
                break;
        }
        fprintf(fd, "    }");
        /* Separates the entries: with three headers, a comma follows indexes 0 and 1 but not 2. */
        if (i + 1 < count) {
            fprintf(fd, ",");
        }
        fprintf(fd, "\n");
    }
    tav_event_stream_headers_list_cleanup(&headers);
    fprintf(fd, "  ],\n");

    s_write_base64(
        fd,
        message->alloc,
        "  \"payload\": \"%s\",\n",
        tav_event_stream_message_payload(message),
        tav_event_stream_message_payload_len(message));
    fprintf(fd, "  \"message_crc\": %d\n}\n", (int32_t)tav_event_stream_message_message_crc(message));
    return TAV_OP_SUCCESS;
}
