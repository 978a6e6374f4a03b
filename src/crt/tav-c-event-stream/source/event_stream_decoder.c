/*
 * Streaming event-stream decoder: a state machine fed input pieces of any size. Payload bytes and
 * header values lying wholly in the current piece are handed out in place; only a byte-buffer or
 * string value split across pieces is collected into memory of its own (released after on_header).
 */
#include <tav/event-stream/event_stream.h>

#include <tav/checksums/crc.h>
#include <tav/common/assert.h>

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

/* Size of the parts of a message that are neither headers nor payload. */
#define S_PRELUDE_AND_TRAILER (TAV_EVENT_STREAM_PRELUDE_LENGTH + TAV_EVENT_STREAM_TRAILER_LENGTH)

/* The states share one contract: they receive the unread input, add what they consume to the last
   argument and store the next state in the decoder. A state may consume nothing and just switch.
   They are declared up front because they refer to one another. */
static int s_start_state(struct tav_event_stream_streaming_decoder *, const uint8_t *, size_t, size_t *);
static int s_verify_prelude_state(struct tav_event_stream_streaming_decoder *, const uint8_t *, size_t, size_t *);
static int s_headers_state(struct tav_event_stream_streaming_decoder *, const uint8_t *, size_t, size_t *);
static int s_start_header(struct tav_event_stream_streaming_decoder *, const uint8_t *, size_t, size_t *);
static int s_read_header_name_len(struct tav_event_stream_streaming_decoder *, const uint8_t *, size_t, size_t *);
static int s_read_header_name(struct tav_event_stream_streaming_decoder *, const uint8_t *, size_t, size_t *);
static int s_read_header_type(struct tav_event_stream_streaming_decoder *, const uint8_t *, size_t, size_t *);
static int s_read_header_value_len(struct tav_event_stream_streaming_decoder *, const uint8_t *, size_t, size_t *);
static int s_read_header_value(struct tav_event_stream_streaming_decoder *, const uint8_t *, size_t, size_t *);
static int s_payload_state(struct tav_event_stream_streaming_decoder *, const uint8_t *, size_t, size_t *);
static int s_read_trailer_state(struct tav_event_stream_streaming_decoder *, const uint8_t *, size_t, size_t *);

static uint32_t s_read_be32(const uint8_t *p) {
    /* Each byte is widened before the shift; otherwise a first byte of 0x80 or more would be
       shifted into the sign bit of an int. Bytes 00 00 01 02 give 258. */
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static uint32_t s_crc32(const uint8_t *p, size_t len, uint32_t previous) {
    /* Pieces are folded in at most 16 MiB at a time (the message limit). */
    TAV_ASSERT(len <= INT32_MAX);
    /* Passing the previous result back in continues the checksum, so pieces give the same value as
       one run over all the bytes. The assertion above keeps the cast to int from changing the
       length. */
    return tav_checksums_crc32(p, (int)len, previous);
}

/* Prepares for the next message but keeps the allocator, callbacks and user data. It frees
   nothing: clearing current_header drops the value pointer, so collected memory has to be released
   before this is called. */
static void s_reset_message_state(struct tav_event_stream_streaming_decoder *decoder) {
    memset(decoder->working_buffer, 0, sizeof(decoder->working_buffer));
    decoder->message_pos = 0;
    decoder->running_crc = 0;
    decoder->current_header_name_offset = 0;
    decoder->current_header_value_offset = 0;
    memset(&decoder->current_header, 0, sizeof(decoder->current_header));
    memset(&decoder->prelude, 0, sizeof(decoder->prelude));
    decoder->state = s_start_state;
}

static void s_release_owned_value(struct tav_event_stream_streaming_decoder *decoder) {
    /* The flag is set when a split value gets its own memory. Clearing it after the release makes
       a second call harmless, so clean-up can call this at any point in a message. */
    if (decoder->current_header.value_owned) {
        tav_mem_release(decoder->alloc, decoder->current_header.header_value.variable_len_val);
        decoder->current_header.header_value.variable_len_val = NULL;
        decoder->current_header.value_owned = 0;
    }
}

/* The header is complete: hand it out, release collected memory, go back for the next one. */
static void s_header_complete(struct tav_event_stream_streaming_decoder *decoder) {
    /* The callback runs before the release, so a collected value is readable only during the call,
       and a receiver that wants to keep it must copy it. */
    decoder->on_header(decoder, &decoder->prelude, &decoder->current_header, decoder->user_data);
    s_release_owned_value(decoder);
    memset(&decoder->current_header, 0, sizeof(decoder->current_header));
    decoder->state = s_headers_state;
}

/* Returns the error code so that a state can fail in a single return statement. With a NULL
   message, on_error is not called and the caller learns of the failure from the raised error and
   the result of the pump. The position and the state are left as they were. */
static int s_fail(struct tav_event_stream_streaming_decoder *decoder, int error_code, const char *message) {
    tav_raise_error(error_code);
    if (message != NULL) {
        decoder->on_error(decoder, &decoder->prelude, error_code, message, decoder->user_data);
    }
    return TAV_OP_ERR;
}

/* Consumes n input bytes that belong to the headers or payload: position and checksum. */
static void
s_consume(struct tav_event_stream_streaming_decoder *decoder, const uint8_t *data, size_t n, size_t *processed) {
    /* The data must start at the current message position, and callers cap n at the end of the
       field being read. Checksum and position advance together, so running_crc covers exactly the
       bytes passed so far. */
    decoder->running_crc = s_crc32(data, n, decoder->running_crc);
    decoder->message_pos += n;
    *processed += n;
}

/* Collects the bytes of a small field that starts at message position `start` into the working buffer
 * until the position reaches `end`; true once the field is complete. Header bytes go into the running
 * checksum; prelude and trailer bytes (`checksummed` false) do not. */
static bool s_collect(
    struct tav_event_stream_streaming_decoder *decoder,
    const uint8_t *data,
    size_t len,
    size_t *processed,
    size_t start,
    size_t end,
    bool checksummed) {
    /* Progress is derived from the position, so a field may be split anywhere. For a 12-byte field
       arriving as 5 and then 20 bytes, the first call copies 5; the second wants 7, copies them at
       offset 5 and leaves 13 for the next state. */
    const size_t want = end - decoder->message_pos;
    const size_t n = len < want ? len : want;
    /* Offsets are relative to the start of the field, which lets the prelude, the value length and
       the trailer share one small buffer. */
    memcpy(decoder->working_buffer + (decoder->message_pos - start), data, n);
    if (checksummed) {
        s_consume(decoder, data, n, processed);
    } else {
        decoder->message_pos += n;
        *processed += n;
    }
    return decoder->message_pos == end;
}

/* Reports a checksum that does not match what was computed over the bytes read. */
static int s_fail_checksum(
    struct tav_event_stream_streaming_decoder *decoder,
    int error_code,
    const char *which,
    uint32_t stored,
    uint32_t computed) {
    /* Holds the longest text exactly: 69 characters, with an 11-character name and two 8-digit
       checksums, plus the terminator. A longer name would be cut off by snprintf. The text lives
       on the stack, so on_error must not keep the pointer. */
    char text[70];
    snprintf(
        text, sizeof(text), "CRC Mismatch. %s was 0x08%" PRIX32 ", but computed 0x08%" PRIX32, which, stored, computed);
    return s_fail(decoder, error_code, text);
}

static int
s_start_state(struct tav_event_stream_streaming_decoder *decoder, const uint8_t *data, size_t len, size_t *processed) {
    /* The bytes are left out of the running checksum here because the next state computes it from
       the assembled prelude. */
    if (s_collect(decoder, data, len, processed, 0, TAV_EVENT_STREAM_PRELUDE_LENGTH, false)) {
        decoder->state = s_verify_prelude_state;
    }
    return TAV_OP_SUCCESS;
}

/* Works on the collected bytes and consumes no input. The checksum is compared before the lengths
   are judged, and on_prelude is called after all checks have passed. */
static int s_verify_prelude_state(
    struct tav_event_stream_streaming_decoder *decoder, const uint8_t *data, size_t len, size_t *processed) {
    (void)data;
    (void)len;
    (void)processed;
    decoder->prelude.total_len = s_read_be32(decoder->working_buffer);
    decoder->prelude.headers_len = s_read_be32(decoder->working_buffer + 4);
    decoder->prelude.prelude_crc = s_read_be32(decoder->working_buffer + 8);

    /* The prelude checksum covers the two length words, not itself. */
    decoder->running_crc = s_crc32(decoder->working_buffer, 8, 0);
    if (decoder->running_crc != decoder->prelude.prelude_crc) {
        return s_fail_checksum(
            decoder,
            TAV_ERROR_EVENT_STREAM_PRELUDE_CHECKSUM_FAILURE,
            "prelude_crc",
            decoder->prelude.prelude_crc,
            decoder->running_crc);
    }
    if (decoder->prelude.headers_len > TAV_EVENT_STREAM_MAX_HEADERS_SIZE ||
        decoder->prelude.total_len > TAV_EVENT_STREAM_MAX_MESSAGE_SIZE) {
        return s_fail(
            decoder, TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED, "Maximum message field size exceeded");
    }
    /* The lengths must leave room for the prelude, the headers and the trailer; otherwise the payload
     * would end before the position already reached and the decoder could never move on. */
    if (decoder->prelude.total_len < S_PRELUDE_AND_TRAILER ||
        decoder->prelude.total_len - S_PRELUDE_AND_TRAILER < decoder->prelude.headers_len) {
        return s_fail(
            decoder,
            TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN,
            "Total length is too small for the prelude, the headers and the trailer");
    }

    decoder->on_prelude(decoder, &decoder->prelude, decoder->user_data);
    /* The message checksum also covers the stored prelude checksum, so its 4 bytes are added to
       the value computed over the first 8. This must happen before the working buffer is cleared. */
    decoder->running_crc = s_crc32(decoder->working_buffer + 8, 4, decoder->running_crc);
    memset(decoder->working_buffer, 0, sizeof(decoder->working_buffer));
    decoder->state = decoder->prelude.headers_len > 0 ? s_headers_state : s_payload_state;
    return TAV_OP_SUCCESS;
}

static int s_headers_state(
    struct tav_event_stream_streaming_decoder *decoder, const uint8_t *data, size_t len, size_t *processed) {
    (void)data;
    (void)len;
    (void)processed;
    /* Positions count from the start of the message, so the header block ends at its length plus
       the prelude. This state is revisited after each header to choose between another header and
       the payload. */
    const size_t headers_end = (size_t)decoder->prelude.headers_len + TAV_EVENT_STREAM_PRELUDE_LENGTH;
    if (decoder->message_pos < headers_end) {
        decoder->state = s_start_header;
    } else if (decoder->message_pos == headers_end) {
        decoder->state = s_payload_state;
    } else {
        /* Being past the end means that the lengths inside the last header disagree with the
           headers length in the prelude. */
        return s_fail(decoder, TAV_ERROR_EVENT_STREAM_MESSAGE_PARSER_ILLEGAL_STATE, NULL);
    }
    return TAV_OP_SUCCESS;
}

static int
s_start_header(struct tav_event_stream_streaming_decoder *decoder, const uint8_t *data, size_t len, size_t *processed) {
    (void)data;
    (void)len;
    (void)processed;
    /* Marks the length byte for now; the next state moves it on to the first byte of the name. For
       a header starting at position 12, the name starts at 13. */
    decoder->current_header_name_offset = decoder->message_pos;
    decoder->state = s_read_header_name_len;
    return TAV_OP_SUCCESS;
}

static int s_read_header_name_len(
    struct tav_event_stream_streaming_decoder *decoder, const uint8_t *data, size_t len, size_t *processed) {
    (void)len;
    /* Reading one byte without checking len is possible because the pump calls a state only while
       input remains. */
    const uint8_t name_len = data[0];
    /* This limit also bounds the later copy into header_name, so it must be checked before the
       length is stored. */
    if (name_len > TAV_EVENT_STREAM_HEADER_NAME_LEN_MAX) {
        return s_fail(decoder, TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, NULL);
    }
    decoder->current_header.header_name_len = name_len;
    s_consume(decoder, data, 1, processed);
    decoder->current_header_name_offset += 1;
    decoder->state = s_read_header_name;
    return TAV_OP_SUCCESS;
}

static int s_read_header_name(
    struct tav_event_stream_streaming_decoder *decoder, const uint8_t *data, size_t len, size_t *processed) {
    /* The position tells how much of the name earlier pieces delivered, so the copy resumes there:
       an 11-byte name cut after 4 bytes continues at index 4 and wants 7 more. */
    const size_t read_so_far = decoder->message_pos - decoder->current_header_name_offset;
    const size_t want = decoder->current_header.header_name_len - read_so_far;
    const size_t n = len < want ? len : want;
    /* An empty name copies nothing, yet still passes the completeness test below and moves on. */
    if (n > 0) {
        memcpy(decoder->current_header.header_name + read_so_far, data, n);
        s_consume(decoder, data, n, processed);
    }
    if (read_so_far + n == decoder->current_header.header_name_len) {
        decoder->current_header_value_offset = decoder->message_pos;
        decoder->state = s_read_header_type;
    }
    return TAV_OP_SUCCESS;
}

static int s_read_header_type(
    struct tav_event_stream_streaming_decoder *decoder, const uint8_t *data, size_t len, size_t *processed) {
    (void)len;
    const uint8_t type = data[0];
    /* UUID is the highest type accepted. The check comes before the cast and also bounds the index
       into fixed_len. */
    if (type > TAV_EVENT_STREAM_HEADER_UUID) {
        return s_fail(decoder, TAV_ERROR_EVENT_STREAM_MESSAGE_UNKNOWN_HEADER_TYPE, NULL);
    }
    decoder->current_header.header_value_type = (enum tav_event_stream_header_value_type)type;
    s_consume(decoder, data, 1, processed);
    /* Now refers to the byte after the type: the first value byte, or the length field for byte
       buffers and strings. */
    decoder->current_header_value_offset += 1;

    /* Value sizes indexed by type. Types not listed are zero here, but the switch handles them
       before the table is read. */
    static const uint16_t fixed_len[] = {
        [TAV_EVENT_STREAM_HEADER_BYTE] = 1,
        [TAV_EVENT_STREAM_HEADER_INT16] = 2,
        [TAV_EVENT_STREAM_HEADER_INT32] = 4,
        [TAV_EVENT_STREAM_HEADER_INT64] = 8,
        [TAV_EVENT_STREAM_HEADER_TIMESTAMP] = 8,
        [TAV_EVENT_STREAM_HEADER_UUID] = 16,
    };
    switch (type) {
        case TAV_EVENT_STREAM_HEADER_BOOL_TRUE:
        case TAV_EVENT_STREAM_HEADER_BOOL_FALSE:
            decoder->current_header.header_value_len = 0;
            /* A boolean has no value bytes, since the type itself is the value. The header is
               therefore complete at once and no value state runs. */
            decoder->current_header.header_value.static_val[0] = type == TAV_EVENT_STREAM_HEADER_BOOL_TRUE ? 1 : 0;
            s_header_complete(decoder);
            break;
        case TAV_EVENT_STREAM_HEADER_BYTE_BUF:
        case TAV_EVENT_STREAM_HEADER_STRING:
            decoder->state = s_read_header_value_len;
            break;
        default:
            decoder->current_header.header_value_len = fixed_len[type];
            decoder->state = s_read_header_value;
            break;
    }
    return TAV_OP_SUCCESS;
}

static int s_read_header_value_len(
    struct tav_event_stream_streaming_decoder *decoder, const uint8_t *data, size_t len, size_t *processed) {
    const size_t start = decoder->current_header_value_offset;
    /* The two length bytes may fall in different pieces, so they are collected first. They are
       big-endian: 0x01 0x2C gives 300. */
    if (s_collect(decoder, data, len, processed, start, start + 2, true)) {
        const uint16_t value_len = (uint16_t)(((uint16_t)decoder->working_buffer[0] << 8) | decoder->working_buffer[1]);
        if (value_len > TAV_EVENT_STREAM_HEADER_VALUE_LEN_MAX) {
            /* The same limit as the whole-message reader: one format, one answer. */
            return s_fail(decoder, TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, NULL);
        }
        decoder->current_header.header_value_len = value_len;
        /* Moves from the length field to the value itself, so that the next state counts its
           progress from zero. */
        decoder->current_header_value_offset = decoder->message_pos;
        decoder->state = s_read_header_value;
    }
    return TAV_OP_SUCCESS;
}

static int s_read_header_value(
    struct tav_event_stream_streaming_decoder *decoder, const uint8_t *data, size_t len, size_t *processed) {
    struct tav_event_stream_header_value_pair *header = &decoder->current_header;
    const bool variable = header->header_value_type == TAV_EVENT_STREAM_HEADER_BYTE_BUF ||
                          header->header_value_type == TAV_EVENT_STREAM_HEADER_STRING;
    const size_t value_len = header->header_value_len;
    const size_t read_so_far = decoder->message_pos - decoder->current_header_value_offset;

    /* Zero progress marks the first visit. A visit that does not finish the value consumes at
       least one byte, so this branch is not entered again for the same value and memory is
       acquired just once. */
    if (variable && read_so_far == 0) {
        /* An empty value always fits, so it takes this path and the allocation below is never
           asked for zero bytes. */
        if (len >= value_len) {
            /* The whole value is in this piece: hand it out in place. */
            header->header_value.variable_len_val = (uint8_t *)data;
            header->value_owned = 0;
            /* The value points into the caller's input, so it is good only as long as that buffer
               is. There is nothing to release afterwards. */
            decoder->on_header(decoder, &decoder->prelude, header, decoder->user_data);
            s_consume(decoder, data, value_len, processed);
            memset(header, 0, sizeof(*header));
            decoder->state = s_headers_state;
            return TAV_OP_SUCCESS;
        }
        header->header_value.variable_len_val = tav_mem_acquire(decoder->alloc, value_len);
        header->value_owned = 1;
    }

    /* For a 300-byte string arriving as 100 and then 250 bytes, the first visit acquires 300 and
       copies 100; the second copies the missing 200 and leaves 50 unread for the following states. */
    const size_t want = value_len - read_so_far;
    const size_t n = len < want ? len : want;
    /* Fixed-size values are copied into the header's own storage even when they arrive whole. */
    uint8_t *dest = variable ? header->header_value.variable_len_val : header->header_value.static_val;
    memcpy(dest + read_so_far, data, n);
    s_consume(decoder, data, n, processed);
    if (read_so_far + n == value_len) {
        s_header_complete(decoder);
    }
    return TAV_OP_SUCCESS;
}

static int s_payload_state(
    struct tav_event_stream_streaming_decoder *decoder, const uint8_t *data, size_t len, size_t *processed) {
    /* Cannot wrap, since the prelude check requires room for the trailer. With a 12-byte prelude,
       a 4-byte trailer, a total of 100 and 20 bytes of headers, the payload runs from position 32
       up to 96. */
    const size_t payload_end = (size_t)decoder->prelude.total_len - TAV_EVENT_STREAM_TRAILER_LENGTH;
    /* An empty payload skips this block, so on_payload_segment is not called for it, not even with
       the final flag. */
    if (decoder->message_pos < payload_end) {
        const size_t want = payload_end - decoder->message_pos;
        const size_t n = len < want ? len : want;
        /* The segment wraps the input without copying, so its bytes last only as long as the
           caller's buffer. */
        struct tav_byte_buf segment = tav_byte_buf_from_array(data, n);
        /* Computed before the position advances, hence the added n. */
        const int8_t final_segment = decoder->message_pos + n == payload_end ? 1 : 0;
        /* Segments go out before the message checksum has been compared; a receiver that depends
           on intact data has to wait for on_complete. */
        decoder->on_payload_segment(decoder, &segment, final_segment, decoder->user_data);
        s_consume(decoder, data, n, processed);
    }
    if (decoder->message_pos == payload_end) {
        decoder->state = s_read_trailer_state;
    }
    return TAV_OP_SUCCESS;
}

static int s_read_trailer_state(
    struct tav_event_stream_streaming_decoder *decoder, const uint8_t *data, size_t len, size_t *processed) {
    const size_t total = decoder->prelude.total_len;
    /* The trailer holds the checksum being compared, so its bytes stay out of the running value. */
    if (s_collect(decoder, data, len, processed, total - TAV_EVENT_STREAM_TRAILER_LENGTH, total, false)) {
        const uint32_t message_crc = s_read_be32(decoder->working_buffer);
        if (message_crc != decoder->running_crc) {
            return s_fail_checksum(
                decoder,
                TAV_ERROR_EVENT_STREAM_MESSAGE_CHECKSUM_FAILURE,
                "message_crc",
                message_crc,
                decoder->running_crc);
        }
        /* Unlike the other callbacks, this one is optional. */
        if (decoder->on_complete) {
            decoder->on_complete(decoder, message_crc, decoder->user_data);
        }
        /* Returns to the start state, so a further message in the same piece is decoded by the
           same pump call. */
        s_reset_message_state(decoder);
    }
    return TAV_OP_SUCCESS;
}

/* Overwrites the whole structure without releasing anything, so a decoder already in use must be
   cleaned up first. The four callbacks required here are called later without a null check. */
void tav_event_stream_streaming_decoder_init(
    struct tav_event_stream_streaming_decoder *decoder,
    struct tav_allocator *alloc,
    tav_event_stream_process_on_payload_segment_fn *on_payload_segment,
    tav_event_stream_prelude_received_fn *on_prelude,
    tav_event_stream_header_received_fn *on_header,
    tav_event_stream_on_error_fn *on_error,
    void *user_data) {
    TAV_PRECONDITION(decoder);
    TAV_PRECONDITION(alloc);
    TAV_PRECONDITION(on_payload_segment);
    TAV_PRECONDITION(on_prelude);
    TAV_PRECONDITION(on_header);
    TAV_PRECONDITION(on_error);
    memset(decoder, 0, sizeof(*decoder));
    s_reset_message_state(decoder);
    decoder->alloc = alloc;
    decoder->on_payload_segment = on_payload_segment;
    decoder->on_prelude = on_prelude;
    decoder->on_header = on_header;
    decoder->on_error = on_error;
    decoder->on_complete = NULL;
    decoder->user_data = user_data;
}

void tav_event_stream_streaming_decoder_init_from_options(
    struct tav_event_stream_streaming_decoder *decoder,
    struct tav_allocator *alloc,
    const struct tav_event_stream_streaming_decoder_options *options) {
    TAV_PRECONDITION(options);
    tav_event_stream_streaming_decoder_init(
        decoder,
        alloc,
        options->on_payload_segment,
        options->on_prelude,
        options->on_header,
        options->on_error,
        options->user_data);
    /* Has to follow the init call, which sets on_complete to NULL. */
    decoder->on_complete = options->on_complete;
}

/* Feeds one piece through the states until it is used up. A piece may hold part of a message or
   several messages, and decoding resumes at the next call. */
int tav_event_stream_streaming_decoder_pump(
    struct tav_event_stream_streaming_decoder *decoder, const struct tav_byte_buf *data) {
    TAV_PRECONDITION(decoder);
    TAV_PRECONDITION(data);
    if (data->len == 0 || data->buffer == NULL) {
        return TAV_OP_SUCCESS;
    }
    size_t processed = 0;
    /* States that consume nothing run only while input remains. If a piece ends with the last
       prelude byte, verification waits for the next piece. No message gets stuck this way, because
       the trailer still has to arrive and completes in the call that reads its last byte. */
    while (processed < data->len) {
        if (decoder->state(decoder, data->buffer + processed, data->len - processed, &processed)) {
            /* The rest of the piece is left unread, and callbacks already made for earlier bytes
               stand. */
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

void tav_event_stream_streaming_decoder_clean_up(struct tav_event_stream_streaming_decoder *decoder) {
    TAV_PRECONDITION(decoder);
    /* Must precede the reset, which would clear the pointer to a half-collected value and lose its
       memory. */
    s_release_owned_value(decoder);
    s_reset_message_state(decoder);
    /* With the callbacks cleared, the decoder has to be initialised again before it is pumped. */
    decoder->on_payload_segment = NULL;
    decoder->on_prelude = NULL;
    decoder->on_header = NULL;
    decoder->on_complete = NULL;
    decoder->on_error = NULL;
    decoder->user_data = NULL;
}
