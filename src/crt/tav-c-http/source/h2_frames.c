/* HTTP/2 vocabulary, outgoing frame records and the frame encoder. */
#include <tav/http/private/h2_frames.h>

#include <tav/common/assert.h>
#include <tav/common/logging.h>
#include <tav/io/stream.h>

#include <string.h>

/* The level is pasted onto the TAV_LOGF_ name, so it has to be a bare word such as ERROR. The text
   has to be a string literal, because it is joined to the "id=%p " prefix at compile time. */
#define ENCODER_LOGF(level, encoder, text, ...)                                                                        \
    TAV_LOGF_##level(TAV_LS_HTTP_ENCODER, "id=%p " text, (encoder)->logging_id, __VA_ARGS__)
/* Sends the message through "%s", which gives ENCODER_LOGF the variadic argument it needs and
   keeps a percent sign in the message from being read as a conversion. */
#define ENCODER_LOG(level, encoder, text) ENCODER_LOGF(level, encoder, "%s", text)

/* ---- vocabulary ---- */

static const char *const s_frame_type_names[] = {
    [TAV_H2_FRAME_T_DATA] = "DATA",
    [TAV_H2_FRAME_T_HEADERS] = "HEADERS",
    [TAV_H2_FRAME_T_PRIORITY] = "PRIORITY",
    [TAV_H2_FRAME_T_RST_STREAM] = "RST_STREAM",
    [TAV_H2_FRAME_T_SETTINGS] = "SETTINGS",
    [TAV_H2_FRAME_T_PUSH_PROMISE] = "PUSH_PROMISE",
    [TAV_H2_FRAME_T_PING] = "PING",
    [TAV_H2_FRAME_T_GOAWAY] = "GOAWAY",
    [TAV_H2_FRAME_T_WINDOW_UPDATE] = "WINDOW_UPDATE",
    [TAV_H2_FRAME_T_CONTINUATION] = "CONTINUATION",
};

const char *tav_h2_frame_type_to_str(enum tav_h2_frame_type type) {
    /* The cast turns a negative value into a huge one, so a single comparison rejects both ends of
       the range before the table is indexed. */
    if ((unsigned)type > TAV_H2_FRAME_T_CONTINUATION) {
        return "**UNKNOWN**";
    }
    return s_frame_type_names[type];
}

static const char *const s_error_code_names[] = {
    [TAV_HTTP2_ERR_NO_ERROR] = "NO_ERROR",
    [TAV_HTTP2_ERR_PROTOCOL_ERROR] = "PROTOCOL_ERROR",
    [TAV_HTTP2_ERR_INTERNAL_ERROR] = "INTERNAL_ERROR",
    [TAV_HTTP2_ERR_FLOW_CONTROL_ERROR] = "FLOW_CONTROL_ERROR",
    [TAV_HTTP2_ERR_SETTINGS_TIMEOUT] = "SETTINGS_TIMEOUT",
    [TAV_HTTP2_ERR_STREAM_CLOSED] = "STREAM_CLOSED",
    [TAV_HTTP2_ERR_FRAME_SIZE_ERROR] = "FRAME_SIZE_ERROR",
    [TAV_HTTP2_ERR_REFUSED_STREAM] = "REFUSED_STREAM",
    [TAV_HTTP2_ERR_CANCEL] = "CANCEL",
    [TAV_HTTP2_ERR_COMPRESSION_ERROR] = "COMPRESSION_ERROR",
    [TAV_HTTP2_ERR_CONNECT_ERROR] = "CONNECT_ERROR",
    [TAV_HTTP2_ERR_ENHANCE_YOUR_CALM] = "ENHANCE_YOUR_CALM",
    [TAV_HTTP2_ERR_INADEQUATE_SECURITY] = "INADEQUATE_SECURITY",
    [TAV_HTTP2_ERR_HTTP_1_1_REQUIRED] = "HTTP_1_1_REQUIRED",
};

const char *tav_http2_error_code_to_str(enum tav_http2_error_code code) {
    /* The stream's RST_STREAM handler passes the peer's raw 32-bit code through here, so a value
       outside the table is an expected input. A code of 0xFF, for example, gives "UNKNOWN_ERROR". */
    if ((unsigned)code >= TAV_HTTP2_ERR_COUNT) {
        return "UNKNOWN_ERROR";
    }
    return s_error_code_names[code];
}

/* Pairs the wire code with a general local protocol error. Because tav_code is set whatever the
   code is, even NO_ERROR passed in here gives a result that tav_h2err_failed reports as a failure. */
struct tav_h2err tav_h2err_from_h2_code(enum tav_http2_error_code code) {
    return (struct tav_h2err){.h2_code = (uint32_t)code, .tav_code = TAV_ERROR_HTTP_PROTOCOL_ERROR};
}

/* A local error number means nothing to the peer, so the wire half becomes INTERNAL_ERROR while
   tav_code keeps the real cause for local callbacks and logs. */
struct tav_h2err tav_h2err_from_tav_code(int tav_error_code) {
    return (struct tav_h2err){.h2_code = TAV_HTTP2_ERR_INTERNAL_ERROR, .tav_code = (uint32_t)tav_error_code};
}

/* Call this right after the failing call, before cleanup or another failure can replace the last
   error. */
struct tav_h2err tav_h2err_from_last_error(void) {
    return tav_h2err_from_tav_code(tav_last_error());
}

/* Both halves must be zero. A reset requested with wire code 0 (NO_ERROR) still carries a nonzero
   tav_code, so testing h2_code alone would take it for success. */
bool tav_h2err_success(struct tav_h2err err) {
    return err.h2_code == 0 && err.tav_code == 0;
}

bool tav_h2err_failed(struct tav_h2err err) {
    return err.h2_code != 0 || err.tav_code != 0;
}

/* Values in force until a SETTINGS frame changes them, indexed by setting id. UINT32_MAX stands
   for "no limit", and slot 0 stays zero because HTTP/2 setting ids start at 1. */
const uint32_t tav_h2_settings_initial[TAV_HTTP2_SETTINGS_END_RANGE] = {
    [TAV_HTTP2_SETTINGS_HEADER_TABLE_SIZE] = 4096,
    [TAV_HTTP2_SETTINGS_ENABLE_PUSH] = 1,
    [TAV_HTTP2_SETTINGS_MAX_CONCURRENT_STREAMS] = UINT32_MAX,
    [TAV_HTTP2_SETTINGS_INITIAL_WINDOW_SIZE] = 65535,
    [TAV_HTTP2_SETTINGS_MAX_FRAME_SIZE] = 16384,
    [TAV_HTTP2_SETTINGS_MAX_HEADER_LIST_SIZE] = UINT32_MAX,
};

/* Inclusive {lowest, highest} pairs, indexed like the table above. The frame size tops out at
   0x00FFFFFF because s_write_prefix has 24 bits for the length, and the window size at 0x7FFFFFFF
   because windows are kept in signed 32-bit fields. */
const uint32_t tav_h2_settings_bounds[TAV_HTTP2_SETTINGS_END_RANGE][2] = {
    [TAV_HTTP2_SETTINGS_HEADER_TABLE_SIZE] = {0, UINT32_MAX},
    [TAV_HTTP2_SETTINGS_ENABLE_PUSH] = {0, 1},
    [TAV_HTTP2_SETTINGS_MAX_CONCURRENT_STREAMS] = {0, UINT32_MAX},
    [TAV_HTTP2_SETTINGS_INITIAL_WINDOW_SIZE] = {0, 0x7FFFFFFF},
    [TAV_HTTP2_SETTINGS_MAX_FRAME_SIZE] = {16384, 0x00FFFFFF},
    [TAV_HTTP2_SETTINGS_MAX_HEADER_LIST_SIZE] = {0, UINT32_MAX},
};

int tav_h2_validate_stream_id(uint32_t stream_id) {
    /* Read as signed, both 0 (the connection itself) and an id with the reserved top bit set are
       not positive, so one test refuses both. For example, 0x80000001 becomes negative and is
       rejected, while 1 passes. */
    if ((int32_t)stream_id <= 0) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    return TAV_OP_SUCCESS;
}

/* ---- prefix ---- */

static void s_write_prefix(
    struct tav_byte_buf *output,
    uint32_t payload_length,
    enum tav_h2_frame_type type,
    uint8_t flags,
    uint32_t stream_id) {
    /* The prefix is 9 bytes: 3 for the payload length, 1 for the type, 1 for the flags and 4 for
       the stream id. The length covers the payload alone, not these 9 bytes. */
    bool ok = tav_byte_buf_write_be24(output, payload_length);
    ok &= tav_byte_buf_write_u8(output, (uint8_t)type);
    ok &= tav_byte_buf_write_u8(output, flags);
    /* The top bit of the id field is reserved in HTTP/2 and must go out as zero, hence the mask. */
    ok &= tav_byte_buf_write_be32(output, stream_id & TAV_H2_STREAM_ID_MAX);
    /* Callers have to check or allocate the room beforehand. A short write here would leave a
       broken prefix in the output with no way to report it. */
    TAV_ASSERT(ok);
}

static void s_frame_init(
    struct tav_h2_frame *frame,
    const struct tav_h2_frame_vtable *vtable,
    struct tav_allocator *allocator,
    enum tav_h2_frame_type type,
    uint32_t stream_id) {
    frame->vtable = vtable;
    frame->alloc = allocator;
    frame->type = type;
    frame->stream_id = stream_id;
    /* Default for new frames; tav_h2_frame_new_ping raises it afterwards for PING
       acknowledgements. */
    frame->high_priority = false;
}

/* ---- header frames ---- */

static void s_frame_headers_destroy(struct tav_h2_frame *frame_base) {
    struct tav_h2_frame_headers *frame = TAV_CONTAINER_OF(frame_base, struct tav_h2_frame_headers, base);
    /* Drops the reference taken in s_frame_new_headers_or_push_promise. The record goes last,
       since the buffer and the allocator pointer are read from it. */
    tav_http_headers_release(frame->headers);
    tav_byte_buf_clean_up(&frame->whole_encoded_header_block);
    tav_mem_release(frame->base.alloc, frame);
}

/* Resumable state machine: INIT compresses the headers, FIRST_FRAME writes the HEADERS or
   PUSH_PROMISE frame, CONTINUATION writes further frames until the block is used up, then
   COMPLETE. When the output runs out of room it returns success with *complete false, and the next
   call picks up from the saved state and cursor. */
static int s_frame_headers_encode(
    struct tav_h2_frame *frame_base,
    struct tav_h2_frame_encoder *encoder,
    struct tav_byte_buf *output,
    bool *complete) {
    struct tav_h2_frame_headers *frame = TAV_CONTAINER_OF(frame_base, struct tav_h2_frame_headers, base);
    const char *type_name = tav_h2_frame_type_to_str(frame->base.type);

    if (frame->state == TAV_H2_HEADERS_STATE_COMPLETE) {
        *complete = true;
        return TAV_OP_SUCCESS;
    }

    /* Compression runs once per frame and into a private buffer. HPACK encoding updates the
       connection's shared compression table, so repeating it on a resumed call would put that
       table out of step with the peer's decoder. */
    if (frame->state == TAV_H2_HEADERS_STATE_INIT) {
        if (tav_hpack_encode_header_block(&encoder->hpack, frame->headers, &frame->whole_encoded_header_block)) {
            ENCODER_LOGF(
                ERROR,
                encoder,
                "Error doing HPACK encoding on %s of stream %u: %s",
                type_name,
                frame->base.stream_id,
                tav_error_name(tav_last_error()));
            return TAV_OP_ERR;
        }
        /* The cursor marks what is still unsent. It is taken after encoding has finished, because
           the buffer may have been moved while it grew. */
        frame->header_block_cursor = tav_byte_cursor_from_buf(&frame->whole_encoded_header_block);
        frame->state = TAV_H2_HEADERS_STATE_FIRST_FRAME;
    }

    /* Overhead is the part of the payload that is not header block. It is totalled first, so that
       the fragment can be sized to what is left. */
    if (frame->state == TAV_H2_HEADERS_STATE_FIRST_FRAME) {
        size_t overhead = 0;
        uint8_t flags = 0;
        if (frame->pad_length > 0) {
            /* One byte for the pad length plus the padding itself: a pad_length of 10 costs 11
               bytes. */
            overhead += 1 + frame->pad_length;
            flags |= TAV_H2_FRAME_F_PADDED;
        }
        if (frame->has_priority) {
            /* Four bytes of stream dependency and one byte of weight. */
            overhead += 5;
            flags |= TAV_H2_FRAME_F_PRIORITY;
        }
        if (frame->base.type == TAV_H2_FRAME_T_PUSH_PROMISE) {
            /* The promised stream id takes four bytes ahead of the fragment. */
            overhead += 4;
        }
        /* END_STREAM belongs on this first frame even when CONTINUATION frames follow, as
           CONTINUATION has no such flag. */
        if (frame->end_stream) {
            flags |= TAV_H2_FRAME_F_END_STREAM;
        }

        const size_t space = output->capacity - output->len;
        if (space < TAV_H2_FRAME_PREFIX_SIZE) {
            goto wait;
        }
        /* The payload is capped by the room left and by the peer's frame limit. With 100 bytes
           free the cap is 91; with 10 bytes of padding and a priority field the overhead is 16,
           which leaves 75 bytes for the fragment. */
        const size_t max_payload = TAV_MIN(space - TAV_H2_FRAME_PREFIX_SIZE, (size_t)encoder->max_frame_size);
        if (max_payload < overhead) {
            goto wait;
        }
        const size_t max_fragment = max_payload - overhead;
        size_t fragment_len = 0;
        /* If the rest of the block fits, this frame ends it with END_HEADERS and no CONTINUATION
           is needed. Otherwise the fragment fills the frame, and the flag is left for a later one. */
        if (frame->header_block_cursor.len <= max_fragment) {
            fragment_len = frame->header_block_cursor.len;
            flags |= TAV_H2_FRAME_F_END_HEADERS;
        } else if (max_fragment < overhead + TAV_H2_FRAME_PREFIX_SIZE) {
            /* Not worth a tiny fragment: wait for a roomier buffer. */
            goto wait;
        } else {
            fragment_len = max_fragment;
        }

        /* The length must count the overhead as well as the fragment, because the peer finds the
           start of the next frame from it. */
        s_write_prefix(output, (uint32_t)(overhead + fragment_len), frame->base.type, flags, frame->base.stream_id);
        bool ok = true;
        /* The fields go out in the order the HTTP/2 layout fixes: pad length, priority, promised
           id, fragment, padding. Changing the order here would make the peer misread the frame. */
        if (flags & TAV_H2_FRAME_F_PADDED) {
            ok &= tav_byte_buf_write_u8(output, frame->pad_length);
        }
        if (flags & TAV_H2_FRAME_F_PRIORITY) {
            uint32_t dependency = frame->priority.stream_dependency & TAV_H2_STREAM_ID_MAX;
            if (frame->priority.stream_dependency_exclusive) {
                /* The exclusive flag shares the 32-bit dependency field and sits in its top bit,
                   which the mask above has just cleared. */
                dependency |= 0x80000000u;
            }
            ok &= tav_byte_buf_write_be32(output, dependency);
            ok &= tav_byte_buf_write_u8(output, frame->priority.weight);
        }
        if (frame->base.type == TAV_H2_FRAME_T_PUSH_PROMISE) {
            ok &= tav_byte_buf_write_be32(output, frame->promised_stream_id);
        }
        /* Advancing the cursor is what hands the unsent rest of the block to the CONTINUATION
           loop. */
        struct tav_byte_cursor fragment = tav_byte_cursor_advance(&frame->header_block_cursor, fragment_len);
        ok &= tav_byte_buf_write_from_whole_cursor(output, fragment);
        if (flags & TAV_H2_FRAME_F_PADDED) {
            ok &= tav_byte_buf_write_u8_n(output, 0, frame->pad_length);
        }
        /* The total was bounded by the free space above, so a failed write would mean the overhead
           sum and the writes no longer agree. Keep the two in step when adding a field. */
        TAV_ASSERT(ok);

        ENCODER_LOGF(
            TRACE,
            encoder,
            "Encoding frame type=%s stream_id=%u%s%s",
            type_name,
            frame->base.stream_id,
            (flags & TAV_H2_FRAME_F_END_HEADERS) ? " END_HEADERS" : "",
            (flags & TAV_H2_FRAME_F_END_STREAM) ? " END_STREAM" : "");
        frame->state =
            (flags & TAV_H2_FRAME_F_END_HEADERS) ? TAV_H2_HEADERS_STATE_COMPLETE : TAV_H2_HEADERS_STATE_CONTINUATION;
    }

    /* Writes as many CONTINUATION frames as fit in one call. With plenty of room, a limit of 16384
       and 40000 bytes left, it produces payloads of 16384, 16384 and 7232. */
    while (frame->state == TAV_H2_HEADERS_STATE_CONTINUATION) {
        const size_t space = output->capacity - output->len;
        if (space < TAV_H2_FRAME_PREFIX_SIZE) {
            goto wait;
        }
        size_t payload = TAV_MIN(space - TAV_H2_FRAME_PREFIX_SIZE, (size_t)encoder->max_frame_size);
        payload = TAV_MIN(payload, frame->header_block_cursor.len);
        /* A fragment smaller than its own 9-byte prefix is put off unless it finishes the block.
           With 125 bytes left and room for 3 it waits, but a final piece of 3 bytes is sent. */
        if (payload < frame->header_block_cursor.len && payload < TAV_H2_FRAME_PREFIX_SIZE) {
            goto wait;
        }
        const bool end_headers = payload == frame->header_block_cursor.len;
        s_write_prefix(
            output,
            (uint32_t)payload,
            TAV_H2_FRAME_T_CONTINUATION,
            end_headers ? TAV_H2_FRAME_F_END_HEADERS : 0,
            frame->base.stream_id);
        struct tav_byte_cursor fragment = tav_byte_cursor_advance(&frame->header_block_cursor, payload);
        bool ok = tav_byte_buf_write_from_whole_cursor(output, fragment);
        TAV_ASSERT(ok);
        ENCODER_LOGF(
            TRACE,
            encoder,
            "Encoding frame type=%s stream_id=%u%s%s",
            tav_h2_frame_type_to_str(TAV_H2_FRAME_T_CONTINUATION),
            frame->base.stream_id,
            end_headers ? " END_HEADERS" : "",
            "");
        /* Leaving the loop depends on this state change, as the cursor being empty is not tested
           by the loop itself. */
        if (end_headers) {
            frame->state = TAV_H2_HEADERS_STATE_COMPLETE;
        }
    }

    *complete = true;
    return TAV_OP_SUCCESS;

/* Running out of room is not an error. Frames already written in this call stay in the output, and
   the caller has to pass the same frame again with more space. */
wait:
    ENCODER_LOGF(
        TRACE, encoder, "Insufficient space to encode %s for stream %u right now", type_name, frame->base.stream_id);
    *complete = frame->state == TAV_H2_HEADERS_STATE_COMPLETE;
    return TAV_OP_SUCCESS;
}

static const struct tav_h2_frame_vtable s_frame_headers_vtable = {
    .destroy = s_frame_headers_destroy,
    .encode = s_frame_headers_encode,
};

static struct tav_h2_frame *s_frame_new_headers_or_push_promise(
    struct tav_allocator *allocator,
    enum tav_h2_frame_type type,
    uint32_t stream_id,
    struct tav_http_headers *headers,
    uint8_t pad_length,
    bool end_stream,
    const struct tav_h2_frame_priority_settings *optional_priority,
    uint32_t promised_stream_id) {
    /* Zeroed memory matters here: has_priority stays false when no priority is given. */
    struct tav_h2_frame_headers *frame = tav_mem_calloc(allocator, 1, sizeof(struct tav_h2_frame_headers));
    if (!frame) {
        return NULL;
    }
    /* 128 bytes is a starting capacity for the compressed block. The buffer is set up before the
       headers are acquired, so a failure here has just the record to free. */
    if (tav_byte_buf_init(&frame->whole_encoded_header_block, allocator, 128)) {
        tav_mem_release(allocator, frame);
        return NULL;
    }
    s_frame_init(&frame->base, &s_frame_headers_vtable, allocator, type, stream_id);
    frame->headers = headers;
    /* The frame keeps its own reference, since encoding may happen long after the caller has let
       go of the headers. */
    tav_http_headers_acquire(headers);
    frame->pad_length = pad_length;
    frame->end_stream = end_stream;
    if (optional_priority) {
        frame->has_priority = true;
        frame->priority = *optional_priority;
    }
    frame->promised_stream_id = promised_stream_id;
    frame->state = TAV_H2_HEADERS_STATE_INIT;
    return &frame->base;
}

struct tav_h2_frame *tav_h2_frame_new_headers(
    struct tav_allocator *allocator,
    uint32_t stream_id,
    struct tav_http_headers *headers,
    bool end_stream,
    uint8_t pad_length,
    const struct tav_h2_frame_priority_settings *optional_priority) {
    TAV_PRECONDITION(headers);
    if (tav_h2_validate_stream_id(stream_id)) {
        return NULL;
    }
    /* A given priority must name a real stream: a dependency of 0 is refused in the same way as an
       invalid stream id. */
    if (optional_priority && tav_h2_validate_stream_id(optional_priority->stream_dependency)) {
        return NULL;
    }
    return s_frame_new_headers_or_push_promise(
        allocator, TAV_H2_FRAME_T_HEADERS, stream_id, headers, pad_length, end_stream, optional_priority, 0);
}

struct tav_h2_frame *tav_h2_frame_new_push_promise(
    struct tav_allocator *allocator,
    uint32_t stream_id,
    uint32_t promised_stream_id,
    struct tav_http_headers *headers,
    uint8_t pad_length) {
    TAV_PRECONDITION(headers);
    /* Both ids are checked, as the promised one is later written without masking its reserved bit. */
    if (tav_h2_validate_stream_id(stream_id) || tav_h2_validate_stream_id(promised_stream_id)) {
        return NULL;
    }
    /* A push promise carries neither END_STREAM nor priority fields, hence the fixed false and
       NULL. */
    return s_frame_new_headers_or_push_promise(
        allocator, TAV_H2_FRAME_T_PUSH_PROMISE, stream_id, headers, pad_length, false, NULL, promised_stream_id);
}

/* ---- prebuilt frames ---- */

static void s_frame_prebuilt_destroy(struct tav_h2_frame *frame_base) {
    /* Record and encoded bytes share one allocation, so one release frees both. This relies on
       base being the first member of the prebuilt record. */
    tav_mem_release(frame_base->alloc, frame_base);
}

/* Copies a ready-made frame out, in several calls if need be. The cursor holds the unsent rest, so
   a cursor as long as the whole buffer means nothing has been sent yet. */
static int s_frame_prebuilt_encode(
    struct tav_h2_frame *frame_base,
    struct tav_h2_frame_encoder *encoder,
    struct tav_byte_buf *output,
    bool *complete) {
    struct tav_h2_frame_prebuilt *frame = TAV_CONTAINER_OF(frame_base, struct tav_h2_frame_prebuilt, base);
    const char *type_name = tav_h2_frame_type_to_str(frame->base.type);
    if (frame->cursor.len == frame->encoded_buf.len) {
        ENCODER_LOGF(TRACE, encoder, "Encoding frame type=%s stream_id=%u", type_name, frame->base.stream_id);
    } else {
        ENCODER_LOGF(TRACE, encoder, "Resume encoding frame type=%s stream_id=%u", type_name, frame->base.stream_id);
    }
    /* Copies what fits and advances the cursor. A 17-byte PING with 10 bytes free sends 10 now and
       7 on the next call; the split may even fall inside the prefix. */
    tav_byte_buf_write_to_capacity(output, &frame->cursor);
    if (frame->cursor.len > 0) {
        ENCODER_LOGF(
            TRACE,
            encoder,
            "Incomplete encoding of frame type=%s stream_id=%u, will resume later...",
            type_name,
            frame->base.stream_id);
        *complete = false;
    } else {
        *complete = true;
    }
    return TAV_OP_SUCCESS;
}

static const struct tav_h2_frame_vtable s_frame_prebuilt_vtable = {
    .destroy = s_frame_prebuilt_destroy,
    .encode = s_frame_prebuilt_encode,
};

/* One allocation for the record and the whole frame; the prefix is written, the caller appends the
 * payload. */
static struct tav_h2_frame_prebuilt *s_frame_new_prebuilt(
    struct tav_allocator *allocator,
    enum tav_h2_frame_type type,
    uint32_t stream_id,
    size_t payload_len,
    uint8_t flags) {
    const size_t encoded_len = TAV_H2_FRAME_PREFIX_SIZE + payload_len;
    struct tav_h2_frame_prebuilt *frame =
        tav_mem_calloc(allocator, 1, sizeof(struct tav_h2_frame_prebuilt) + encoded_len);
    if (!frame) {
        return NULL;
    }
    s_frame_init(&frame->base, &s_frame_prebuilt_vtable, allocator, type, stream_id);
    /* The byte buffer starts right behind the record in the same block, and its capacity is
       exactly prefix plus payload, so it cannot grow. */
    frame->encoded_buf = tav_byte_buf_from_empty_array((uint8_t *)(frame + 1), encoded_len);
    s_write_prefix(&frame->encoded_buf, (uint32_t)payload_len, type, flags, stream_id);
    return frame;
}

/* Points the cursor at the whole frame once the payload is written. */
static struct tav_h2_frame *s_frame_prebuilt_done(struct tav_h2_frame_prebuilt *frame) {
    /* The payload written must match the payload_len given to s_frame_new_prebuilt. A mismatch
       would send a length that disagrees with the bytes, so a new constructor has to keep both in
       step. */
    TAV_ASSERT(frame->encoded_buf.len == frame->encoded_buf.capacity);
    /* Must come after the payload writes: a cursor taken earlier would cover just the bytes
       present at that time. */
    frame->cursor = tav_byte_cursor_from_buf(&frame->encoded_buf);
    return &frame->base;
}

struct tav_h2_frame *tav_h2_frame_new_priority(
    struct tav_allocator *allocator, uint32_t stream_id, const struct tav_h2_frame_priority_settings *priority) {
    TAV_PRECONDITION(priority);
    if (tav_h2_validate_stream_id(stream_id) || tav_h2_validate_stream_id(priority->stream_dependency)) {
        return NULL;
    }
    struct tav_h2_frame_prebuilt *frame = s_frame_new_prebuilt(allocator, TAV_H2_FRAME_T_PRIORITY, stream_id, 5, 0);
    if (!frame) {
        return NULL;
    }
    /* No mask is needed, because validation has already refused a dependency with its top bit set. */
    uint32_t dependency = priority->stream_dependency | (priority->stream_dependency_exclusive ? 0x80000000u : 0);
    tav_byte_buf_write_be32(&frame->encoded_buf, dependency);
    tav_byte_buf_write_u8(&frame->encoded_buf, priority->weight);
    return s_frame_prebuilt_done(frame);
}

struct tav_h2_frame *
tav_h2_frame_new_rst_stream(struct tav_allocator *allocator, uint32_t stream_id, uint32_t error_code) {
    if (tav_h2_validate_stream_id(stream_id)) {
        return NULL;
    }
    struct tav_h2_frame_prebuilt *frame = s_frame_new_prebuilt(allocator, TAV_H2_FRAME_T_RST_STREAM, stream_id, 4, 0);
    if (!frame) {
        return NULL;
    }
    /* The code is written as given, without a check against the known names, so an
       application-chosen value also reaches the peer. */
    tav_byte_buf_write_be32(&frame->encoded_buf, error_code);
    return s_frame_prebuilt_done(frame);
}

struct tav_h2_frame *tav_h2_frame_new_settings(
    struct tav_allocator *allocator, const struct tav_http2_setting *settings_array, size_t num_settings, bool ack) {
    TAV_PRECONDITION(settings_array || num_settings == 0);
    /* HTTP/2 requires an acknowledging SETTINGS frame to have an empty payload. */
    if (ack && num_settings > 0) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    if (num_settings > TAV_H2_SETTINGS_MAX_COUNT) {
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_ENCODER,
            "Cannot create SETTINGS frame with %zu settings, the limit is %zu.",
            num_settings,
            (size_t)TAV_H2_SETTINGS_MAX_COUNT);
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    /* SETTINGS applies to the connection, hence stream 0. An entry is 6 bytes, a 16-bit id and a
       32-bit value, so three settings make an 18-byte payload and a 27-byte frame. */
    struct tav_h2_frame_prebuilt *frame =
        s_frame_new_prebuilt(allocator, TAV_H2_FRAME_T_SETTINGS, 0, num_settings * 6, ack ? TAV_H2_FRAME_F_ACK : 0);
    if (!frame) {
        return NULL;
    }
    for (size_t i = 0; i < num_settings; ++i) {
        tav_byte_buf_write_be16(&frame->encoded_buf, (uint16_t)settings_array[i].id);
        tav_byte_buf_write_be32(&frame->encoded_buf, settings_array[i].value);
    }
    return s_frame_prebuilt_done(frame);
}

struct tav_h2_frame *
tav_h2_frame_new_ping(struct tav_allocator *allocator, bool ack, const uint8_t opaque_data[TAV_H2_PING_DATA_SIZE]) {
    struct tav_h2_frame_prebuilt *frame =
        s_frame_new_prebuilt(allocator, TAV_H2_FRAME_T_PING, 0, TAV_H2_PING_DATA_SIZE, ack ? TAV_H2_FRAME_F_ACK : 0);
    if (!frame) {
        return NULL;
    }
    tav_byte_buf_write(&frame->encoded_buf, opaque_data, TAV_H2_PING_DATA_SIZE);
    /* Just the acknowledgement is marked, not a PING that starts an exchange: a peer that measures
       round-trip time is waiting for the reply. */
    frame->base.high_priority = ack;
    return s_frame_prebuilt_done(frame);
}

struct tav_h2_frame *tav_h2_frame_new_goaway(
    struct tav_allocator *allocator, uint32_t last_stream_id, uint32_t error_code, struct tav_byte_cursor debug_data) {
    /* Zero is accepted and means that no peer stream was processed. A larger value than the
       maximum is a programming error and aborts instead of returning NULL. */
    TAV_FATAL_ASSERT(last_stream_id <= TAV_H2_STREAM_ID_MAX);
    if (debug_data.len > TAV_H2_GOAWAY_DEBUG_DATA_MAX) {
        TAV_LOGF_WARN(
            TAV_LS_HTTP_ENCODER,
            "Sending GOAWAY without debug-data. Debug-data size %zu exceeds internal limit of %zu",
            debug_data.len,
            (size_t)TAV_H2_GOAWAY_DEBUG_DATA_MAX);
        /* Oversized debug data is dropped whole, not cut short, and the GOAWAY is still built,
           because the last stream id and error code matter more. */
        debug_data.len = 0;
    }
    /* The fixed part is 8 bytes: the last stream id and the error code. */
    struct tav_h2_frame_prebuilt *frame =
        s_frame_new_prebuilt(allocator, TAV_H2_FRAME_T_GOAWAY, 0, 8 + debug_data.len, 0);
    if (!frame) {
        return NULL;
    }
    tav_byte_buf_write_be32(&frame->encoded_buf, last_stream_id);
    tav_byte_buf_write_be32(&frame->encoded_buf, error_code);
    tav_byte_buf_write_from_whole_cursor(&frame->encoded_buf, debug_data);
    return s_frame_prebuilt_done(frame);
}

struct tav_h2_frame *
tav_h2_frame_new_window_update(struct tav_allocator *allocator, uint32_t stream_id, uint32_t window_size_increment) {
    /* Zero is allowed here, unlike in tav_h2_validate_stream_id, because a WINDOW_UPDATE on stream
       0 enlarges the connection's window. */
    if (stream_id > TAV_H2_STREAM_ID_MAX) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    if (window_size_increment > TAV_H2_WINDOW_UPDATE_MAX) {
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_ENCODER,
            "Window increment size %u exceeds HTTP/2 max %u",
            window_size_increment,
            TAV_H2_WINDOW_UPDATE_MAX);
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct tav_h2_frame_prebuilt *frame =
        s_frame_new_prebuilt(allocator, TAV_H2_FRAME_T_WINDOW_UPDATE, stream_id, 4, 0);
    if (!frame) {
        return NULL;
    }
    tav_byte_buf_write_be32(&frame->encoded_buf, window_size_increment);
    return s_frame_prebuilt_done(frame);
}

/* Accepts NULL. Dispatch through the vtable matters, as the header frames own a buffer and a
   headers reference that the prebuilt ones do not have. */
void tav_h2_frame_destroy(struct tav_h2_frame *frame) {
    if (frame) {
        frame->vtable->destroy(frame);
    }
}

/* ---- encoder ---- */

int tav_h2_frame_encoder_init(
    struct tav_h2_frame_encoder *encoder, struct tav_allocator *allocator, const void *logging_id) {
    TAV_PRECONDITION(encoder);
    TAV_PRECONDITION(allocator);
    /* Zeroing also clears has_errored and current_frame, so the encoder starts with no frame in
       progress. */
    memset(encoder, 0, sizeof(*encoder));
    encoder->allocator = allocator;
    encoder->logging_id = logging_id;
    if (tav_hpack_encoder_init(&encoder->hpack, allocator, logging_id)) {
        return TAV_OP_ERR;
    }
    encoder->max_frame_size = TAV_H2_INITIAL_MAX_FRAME_SIZE;
    return TAV_OP_SUCCESS;
}

void tav_h2_frame_encoder_clean_up(struct tav_h2_frame_encoder *encoder) {
    TAV_PRECONDITION(encoder);
    /* A frame still recorded in current_frame is not destroyed here; it stays with whoever created
       it. */
    tav_hpack_encoder_clean_up(&encoder->hpack);
}

void tav_h2_frame_encoder_set_setting_header_table_size(struct tav_h2_frame_encoder *encoder, uint32_t data) {
    tav_hpack_encoder_update_max_table_size(&encoder->hpack, data);
}

void tav_h2_frame_encoder_set_setting_max_frame_size(struct tav_h2_frame_encoder *encoder, uint32_t data) {
    /* Takes effect from the next frame or CONTINUATION written. The value must already lie within
       tav_h2_settings_bounds, since the length field of the prefix holds 24 bits. */
    encoder->max_frame_size = data;
}

/* Entry point for frames other than DATA. Keep calling it with the same frame until
   *frame_complete is true; the caller keeps ownership and destroys the frame afterwards. */
int tav_h2_encode_frame(
    struct tav_h2_frame_encoder *encoder,
    struct tav_h2_frame *frame,
    struct tav_byte_buf *output,
    bool *frame_complete) {
    TAV_PRECONDITION(encoder);
    TAV_PRECONDITION(frame);
    TAV_PRECONDITION(output);
    TAV_PRECONDITION(frame_complete);

    /* A failure may have left the shared HPACK table changed for headers the peer will not
       receive, so the encoder refuses further frames for good. */
    if (encoder->has_errored) {
        ENCODER_LOG(ERROR, encoder, "Encoder cannot be used again after an error");
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    /* Another frame may not start while one is half written: its bytes would land inside the
       unfinished frame, or between HEADERS and its CONTINUATION frames, which HTTP/2 forbids. */
    if (encoder->current_frame && encoder->current_frame != frame) {
        ENCODER_LOG(ERROR, encoder, "Cannot encode new frame until previous frame completes");
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }

    *frame_complete = false;
    if (frame->vtable->encode(frame, encoder, output, frame_complete)) {
        ENCODER_LOGF(
            ERROR,
            encoder,
            "Failed to encode frame type=%s stream_id=%u, %s",
            tav_h2_frame_type_to_str(frame->type),
            frame->stream_id,
            tav_error_name(tav_last_error()));
        encoder->has_errored = true;
        return TAV_OP_ERR;
    }
    /* Remembers an unfinished frame, so that the check above can insist on it next time. */
    encoder->current_frame = *frame_complete ? NULL : frame;
    return TAV_OP_SUCCESS;
}

/* Builds one DATA frame straight from the body stream into the output. The read is limited by the
   free space, the peer's frame limit and both flow-control windows. No frame appears if there is
   no room or the body has nothing yet; both cases return success. */
int tav_h2_encode_data_frame(
    struct tav_h2_frame_encoder *encoder,
    uint32_t stream_id,
    struct tav_input_stream *body_stream,
    bool body_ends_stream,
    uint8_t pad_length,
    int32_t *stream_window_size_peer,
    size_t *connection_window_size_peer,
    struct tav_byte_buf *output,
    bool *body_complete,
    bool *body_stalled) {
    TAV_PRECONDITION(encoder);
    TAV_PRECONDITION(body_stream);
    TAV_PRECONDITION(stream_window_size_peer);
    TAV_PRECONDITION(connection_window_size_peer);
    TAV_PRECONDITION(output);
    TAV_PRECONDITION(body_complete);
    TAV_PRECONDITION(body_stalled);

    if (tav_h2_validate_stream_id(stream_id)) {
        return TAV_OP_ERR;
    }
    *body_complete = false;
    *body_stalled = false;

    const size_t space = output->capacity - output->len;
    if (space <= TAV_H2_FRAME_PREFIX_SIZE - 1) {
        goto wait;
    }
    /* Padding and its length byte count against the frame size and the windows just like data. */
    const size_t overhead = pad_length > 0 ? (size_t)pad_length + 1 : 0;
    size_t max_payload = TAV_MIN(space - TAV_H2_FRAME_PREFIX_SIZE, (size_t)encoder->max_frame_size);
    /* The stream window is signed and may be negative after a settings change. It has to be tested
       before the cast below, which would turn a negative value into a huge limit. */
    if (*stream_window_size_peer <= 0) {
        goto wait;
    }
    max_payload = TAV_MIN(max_payload, (size_t)*stream_window_size_peer);
    max_payload = TAV_MIN(max_payload, *connection_window_size_peer);
    /* Waits unless at least one data byte would fit, so an empty final frame also needs a window
       above zero. */
    if (max_payload <= overhead) {
        goto wait;
    }

    /* The body is read in place, after the prefix and the pad-length byte. */
    const size_t data_offset = TAV_H2_FRAME_PREFIX_SIZE + (pad_length > 0 ? 1 : 0);
    /* With 100 bytes free and a pad_length of 10, the payload cap is 91, the overhead 11 and the
       data limit 80. Prefix 9, pad byte 1, data 80 and padding 10 then fill the 100 bytes exactly. */
    const size_t max_data = max_payload - overhead;
    /* This view borrows the output's memory and leaves output->len alone, so if the read fails or
       yields nothing, no partial frame is left behind. */
    struct tav_byte_buf body_sub = tav_byte_buf_from_empty_array(output->buffer + output->len + data_offset, max_data);
    if (tav_input_stream_read(body_stream, &body_sub)) {
        return TAV_OP_ERR;
    }
    struct tav_stream_status status;
    if (tav_input_stream_get_status(body_stream, &status)) {
        return TAV_OP_ERR;
    }
    const size_t data_len = body_sub.len;
    uint8_t flags = 0;
    /* End of the body is tested before a short read, so a last chunk that does not fill the frame
       is not taken for a stall. A finished body that gave no bytes still produces an empty DATA
       frame. */
    if (status.end_of_stream) {
        *body_complete = true;
        if (body_ends_stream) {
            flags |= TAV_H2_FRAME_F_END_STREAM;
        }
    } else if (data_len < max_data) {
        *body_stalled = true;
        /* A stalled body with no bytes sends nothing and costs no window. If a few bytes did
           arrive, they go out now and the stall is still reported. */
        if (data_len == 0) {
            ENCODER_LOGF(INFO, encoder, "Stream %u produced 0 bytes of body data", stream_id);
            return TAV_OP_SUCCESS;
        }
    }

    ENCODER_LOGF(
        TRACE,
        encoder,
        "Encoding frame type=DATA stream_id=%u data_len=%zu stalled=%d%s",
        stream_id,
        data_len,
        *body_stalled,
        (flags & TAV_H2_FRAME_F_END_STREAM) ? " END_STREAM" : "");
    if (pad_length > 0) {
        flags |= TAV_H2_FRAME_F_PADDED;
    }
    const size_t payload_len = data_len + overhead;
    /* The prefix can be written just now, since its length was unknown before the read. Together
       with the pad-length byte it fills exactly the data_offset bytes left free in front of the
       data. */
    s_write_prefix(output, (uint32_t)payload_len, TAV_H2_FRAME_T_DATA, flags, stream_id);
    bool ok = true;
    if (pad_length > 0) {
        ok &= tav_byte_buf_write_u8(output, pad_length);
    }
    /* The data is already in place. */
    output->len += data_len;
    /* Padding goes after the data, so it has to wait until output->len has moved past the bytes
       read in place. */
    if (pad_length > 0) {
        ok &= tav_byte_buf_write_u8_n(output, 0, pad_length);
    }
    TAV_ASSERT(ok);

    *stream_window_size_peer -= (int32_t)payload_len;
    *connection_window_size_peer -= payload_len;
    /* Both windows have been charged with the whole payload, padding included, which is how the
       peer counts it too. */
    return TAV_OP_SUCCESS;

wait:
    /* Reached before the body is read, so no data is lost. Both flags stay false, which tells the
       caller that the body is neither finished nor stalled. */
    ENCODER_LOGF(TRACE, encoder, "Insufficient space to encode DATA for stream %u right now", stream_id);
    return TAV_OP_SUCCESS;
}
