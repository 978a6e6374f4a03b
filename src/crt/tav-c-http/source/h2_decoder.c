/* HTTP/2 decoder: a resumable state machine over incoming bytes. */
#include <tav/http/private/h2_decoder.h>

#include <tav/common/array_list.h>
#include <tav/common/assert.h>
#include <tav/common/logging.h>
#include <tav/common/string.h>
#include <tav/http/log_redaction.h>

#include <string.h>

/* Turns HTTP/2 bytes, delivered in pieces of whatever size, into callbacks on the user's vtable.
   tav_h2_decode runs the current state, whose function consumes input, lowers the frame's
   remaining payload_len and picks the next state, until a pass leaves the state unchanged or more
   bytes are needed. A frame goes from prefix through optional padding length and priority block to
   its type's payload state, then back to prefix. HEADERS, PUSH_PROMISE and CONTINUATION share one
   header-block loop, whose record outlives single frames and gathers pseudo-headers and cookies. A
   broken header block is reported as malformed and decoding goes on, while a returned error ends
   the decoder's use. */
#define DECODER_LOGF(level, decoder, text, ...)                                                                        \
    TAV_LOGF_##level(TAV_LS_HTTP_DECODER, "id=%p " text, (decoder)->logging_id, __VA_ARGS__)
/* Passes the text as a "%s" argument, so it may be a runtime string such as the reason given to
   s_malformed. DECODER_LOGF joins its text to other literals, so there it has to be a string
   literal. */
#define DECODER_LOG(level, decoder, text) DECODER_LOGF(level, decoder, "%s", text)

/* Calls a callback when present, with the trace line before it and the error line after a failure. */
#define DECODER_CALL_VTABLE(decoder, fn)                                                                               \
    do {                                                                                                               \
        if ((decoder)->vtable->fn) {                                                                                   \
            DECODER_LOG(TRACE, decoder, "Invoking callback " #fn);                                                     \
            struct tav_h2err vtable_err = (decoder)->vtable->fn((decoder)->userdata);                                  \
            if (tav_h2err_failed(vtable_err)) {                                                                        \
                DECODER_LOGF(                                                                                          \
                    ERROR,                                                                                             \
                    decoder,                                                                                           \
                    "Error from callback " #fn ", %s->%s",                                                             \
                    tav_http2_error_code_to_str(vtable_err.h2_code),                                                   \
                    tav_error_name(vtable_err.tav_code));                                                              \
                return vtable_err;                                                                                     \
            }                                                                                                          \
        }                                                                                                              \
    } while (0)

/* Adds userdata as the last argument and, on failure, returns from the function it is used in. Use
   it only in functions that return struct tav_h2err, and only where an early return leaves nothing
   behind to release. The on_goaway call is written out by hand for that reason: its debug data is
   released before the error is returned. */
#define DECODER_CALL_VTABLE_ARGS(decoder, fn, ...)                                                                     \
    do {                                                                                                               \
        if ((decoder)->vtable->fn) {                                                                                   \
            DECODER_LOG(TRACE, decoder, "Invoking callback " #fn);                                                     \
            struct tav_h2err vtable_err = (decoder)->vtable->fn(__VA_ARGS__, (decoder)->userdata);                     \
            if (tav_h2err_failed(vtable_err)) {                                                                        \
                DECODER_LOGF(                                                                                          \
                    ERROR,                                                                                             \
                    decoder,                                                                                           \
                    "Error from callback " #fn ", %s->%s",                                                             \
                    tav_http2_error_code_to_str(vtable_err.h2_code),                                                   \
                    tav_error_name(vtable_err.tav_code));                                                              \
                return vtable_err;                                                                                     \
            }                                                                                                          \
        }                                                                                                              \
    } while (0)

/* The fixed 24 bytes with which an HTTP/2 client opens a connection. sizeof counts the closing
   zero, hence the minus 1 in the cursor's length. */
#define PREFACE_TEXT "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
const struct tav_byte_cursor tav_h2_connection_preface_client_string = {
    .len = sizeof(PREFACE_TEXT) - 1,
    .ptr = (uint8_t *)PREFACE_TEXT,
};

/* Flags honoured per frame type; the others are cleared on reading. */
static const uint8_t s_acceptable_flags_for_frame[TAV_H2_FRAME_TYPE_COUNT] = {
    [TAV_H2_FRAME_T_DATA] = TAV_H2_FRAME_F_END_STREAM | TAV_H2_FRAME_F_PADDED,
    [TAV_H2_FRAME_T_HEADERS] =
        TAV_H2_FRAME_F_END_STREAM | TAV_H2_FRAME_F_END_HEADERS | TAV_H2_FRAME_F_PADDED | TAV_H2_FRAME_F_PRIORITY,
    [TAV_H2_FRAME_T_PRIORITY] = 0,
    [TAV_H2_FRAME_T_RST_STREAM] = 0,
    [TAV_H2_FRAME_T_SETTINGS] = TAV_H2_FRAME_F_ACK,
    [TAV_H2_FRAME_T_PUSH_PROMISE] = TAV_H2_FRAME_F_END_HEADERS | TAV_H2_FRAME_F_PADDED,
    [TAV_H2_FRAME_T_PING] = TAV_H2_FRAME_F_ACK,
    [TAV_H2_FRAME_T_GOAWAY] = 0,
    [TAV_H2_FRAME_T_WINDOW_UPDATE] = 0,
    [TAV_H2_FRAME_T_CONTINUATION] = TAV_H2_FRAME_F_END_HEADERS,
    [TAV_H2_FRAME_T_UNKNOWN] = 0,
};

/* The request pseudo-headers, then ":status"; their header-name values are 1 to 5 in this order. */
enum pseudoheader {
    /* Being -1, it leaves 0 for the first real entry, so the other values can index the arrays
       sized by PSEUDOHEADER_COUNT. */
    PSEUDOHEADER_UNKNOWN = -1,
    PSEUDOHEADER_METHOD,
    PSEUDOHEADER_SCHEME,
    PSEUDOHEADER_AUTHORITY,
    PSEUDOHEADER_PATH,
    /* Stays after the four request entries: s_flush_pseudoheaders tests the range METHOD to PATH
       to tell a request from a response. */
    PSEUDOHEADER_STATUS,
    PSEUDOHEADER_COUNT,
};

/* Indexed by enum pseudoheader and searched by s_pseudoheader_of, which returns the index it finds
   as the enum value. The order here must follow the enum. */
static const char *const s_pseudoheader_names[PSEUDOHEADER_COUNT] = {
    ":method",
    ":scheme",
    ":authority",
    ":path",
    ":status",
};

struct tav_h2_decoder;
/* The contract of a state: consume from input, subtract from payload_len what was taken from the
   payload, and either switch state or return success to wait for more input. A returned failure
   ends decoding. */
typedef struct tav_h2err(state_fn)(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input);

/* Describes one step of the machine. The instances are constant and shared between decoders, so
   whatever changes belongs in tav_h2_decoder. */
struct decoder_state {
    state_fn *fn;
    /* Bytes that must be at hand before fn runs, contiguous in its input. With 0 the function also
       runs on empty input, which lets a frame without payload finish at once. It may not exceed
       the scratch capacity of 9. */
    uint32_t bytes_required;
    const char *name;
};

/* All that must survive between two calls of tav_h2_decode. The records for the frame, GOAWAY and
   header block have separate lifetimes: the first is zeroed at the end of a frame, the last only
   at the end of a header block, which may span several frames. */
struct tav_h2_decoder {
    struct tav_allocator *alloc;
    const void *logging_id;
    struct tav_hpack_decoder hpack;
    bool is_server;
    /* Holds what a state needs when its bytes straddle two inputs; 9 bytes, allocated with the record. */
    struct tav_byte_buf scratch;
    const struct decoder_state *state;
    /* Set by the two functions that change state and cleared before each pass of the driving loop,
       which stops once a pass leaves it false. */
    bool state_changed;

    /* Becomes true once the first frame proves to be a SETTINGS without ACK, or from the start
       when the preface is skipped. The client's text preface alone does not set it. */
    bool connection_preface_complete;
    /* The part of the client preface not yet matched; it shrinks as bytes arrive, so the text may
       come split at any point. */
    struct tav_byte_cursor preface_cursor;

    /* Filled by the prefix state and zeroed by s_decoder_reset_state. */
    struct {
        enum tav_h2_frame_type type;
        uint32_t stream_id;
        /* Counts down as the payload is consumed. */
        uint32_t payload_len;
        /* Padding bytes still to be skipped after the payload. They are taken out of payload_len
           beforehand, so payload states never see them. */
        uint8_t padding_len;
        struct {
            bool ack;
            bool end_stream;
            bool end_headers;
            /* Means that a 5-byte priority block comes before the rest of the payload. It is set
               by the flag on HEADERS and forced for PRIORITY frames. */
            bool priority;
        } flags;
    } frame_in_progress;

    /* Keeps the fixed GOAWAY fields while the debug data, which may arrive over several inputs, is
       collected. */
    struct {
        uint32_t last_stream;
        uint32_t error_code;
        struct tav_byte_buf debug_data;
    } goaway_in_progress;

    struct {
        /* 0 when no header block is in progress. */
        uint32_t stream_id;
        /* Decided in s_flush_pseudoheaders. It keeps its zeroed value when the block turns out
           malformed before that. */
        enum tav_http_header_block block_type;
        /* Values held back until the block kind is known, NULL for those not received. They are
           owned here and destroyed by s_reset_header_block_in_progress. */
        struct tav_string *pseudoheader_values[PSEUDOHEADER_COUNT];
        enum tav_http_header_compression pseudoheader_compression[PSEUDOHEADER_COUNT];
        /* Set at the first regular field or at the end of the block; a pseudo-header that comes
           later makes the block malformed. */
        bool pseudoheaders_done;
        bool is_push_promise;
        /* Copied from the HEADERS frame that opened the block, because frame_in_progress is
           cleared before a CONTINUATION frame can end it. */
        bool ends_stream;
        /* Once set, further fields are still HPACK-decoded but no longer checked or delivered, and
           the end callback is told. */
        bool malformed;
        /* Set for 1xx and 204 responses, in which a Content-Length field makes the block
           malformed. */
        bool body_headers_forbidden;
        /* The joined cookie value. Its memory is kept from one header block to the next; only the
           length returns to 0. */
        struct tav_byte_buf cookies;
        /* The highest compression value among the cookie fields joined so far, given to the single
           field delivered for them. */
        enum tav_http_header_compression cookie_header_compression_type;
    } header_block_in_progress;

    /* Limits applied to incoming frames. They change through the setters, not when a SETTINGS
       frame is decoded. */
    struct {
        uint32_t enable_push;
        uint32_t max_frame_size;
    } settings;

    /* Collects the entries of one SETTINGS frame so that on_settings gets them together; emptied
       after that callback. */
    struct tav_array_list settings_buffer_list;

    const struct tav_h2_decoder_vtable *vtable;
    void *userdata;
    /* Set by the driving loop on any failure and never cleared, so a failed decoder can only be
       destroyed. */
    bool has_errored;
};

/* ---- states ---- */

static state_fn s_state_fn_connection_preface_string;
static state_fn s_state_fn_prefix;
static state_fn s_state_fn_padding_len;
static state_fn s_state_fn_priority_block;
static state_fn s_state_fn_frame_data;
static state_fn s_state_fn_frame_headers;
static state_fn s_state_fn_frame_priority;
static state_fn s_state_fn_frame_rst_stream;
static state_fn s_state_fn_frame_settings_begin;
static state_fn s_state_fn_frame_settings_loop;
static state_fn s_state_fn_frame_settings_i;
static state_fn s_state_fn_frame_push_promise;
static state_fn s_state_fn_frame_ping;
static state_fn s_state_fn_frame_goaway;
static state_fn s_state_fn_frame_goaway_debug_data;
static state_fn s_state_fn_frame_window_update;
static state_fn s_state_fn_frame_continuation;
static state_fn s_state_fn_frame_unknown;
static state_fn s_state_fn_padding;
static state_fn s_state_fn_header_block_loop;
static state_fn s_state_fn_header_block_entry;

/* Builds s_state_<name> around s_state_fn_<name>, so a new state needs a function of that exact
   name declared above. The byte count is also checked against the remaining payload when the state
   is entered. */
#define DEFINE_STATE(_name, _bytes)                                                                                    \
    static const struct decoder_state s_state_##_name = {                                                              \
        .fn = s_state_fn_##_name,                                                                                      \
        .bytes_required = (_bytes),                                                                                    \
        .name = #_name,                                                                                                \
    }

DEFINE_STATE(connection_preface_string, 1);
/* A frame prefix has 3 bytes of length, 1 of type, 1 of flags and 4 of stream ID. This is the
   largest need of any state and so sets the scratch size. */
DEFINE_STATE(prefix, 9);
DEFINE_STATE(padding_len, 1);
/* 4 bytes of stream dependency, with the exclusive bit on top, and 1 of weight. */
DEFINE_STATE(priority_block, 5);
DEFINE_STATE(frame_data, 0);
DEFINE_STATE(frame_headers, 0);
/* Needs nothing because priority_block has already taken the whole payload of a PRIORITY frame. */
DEFINE_STATE(frame_priority, 0);
DEFINE_STATE(frame_rst_stream, 4);
DEFINE_STATE(frame_settings_begin, 0);
DEFINE_STATE(frame_settings_loop, 0);
/* One setting: a 2-byte identifier and a 4-byte value. */
DEFINE_STATE(frame_settings_i, 6);
DEFINE_STATE(frame_push_promise, 4);
DEFINE_STATE(frame_ping, 8);
DEFINE_STATE(frame_goaway, 8);
DEFINE_STATE(frame_goaway_debug_data, 0);
DEFINE_STATE(frame_window_update, 4);
DEFINE_STATE(frame_continuation, 0);
DEFINE_STATE(frame_unknown, 0);
DEFINE_STATE(padding, 0);
DEFINE_STATE(header_block_loop, 0);
/* One byte is enough to make progress, as the HPACK decoder keeps a partly read entry between
   calls. */
DEFINE_STATE(header_block_entry, 1);

/* The payload state of each frame type. */
static const struct decoder_state *const s_state_frames[TAV_H2_FRAME_TYPE_COUNT] = {
    [TAV_H2_FRAME_T_DATA] = &s_state_frame_data,
    [TAV_H2_FRAME_T_HEADERS] = &s_state_frame_headers,
    [TAV_H2_FRAME_T_PRIORITY] = &s_state_frame_priority,
    [TAV_H2_FRAME_T_RST_STREAM] = &s_state_frame_rst_stream,
    [TAV_H2_FRAME_T_SETTINGS] = &s_state_frame_settings_begin,
    [TAV_H2_FRAME_T_PUSH_PROMISE] = &s_state_frame_push_promise,
    [TAV_H2_FRAME_T_PING] = &s_state_frame_ping,
    [TAV_H2_FRAME_T_GOAWAY] = &s_state_frame_goaway,
    [TAV_H2_FRAME_T_WINDOW_UPDATE] = &s_state_frame_window_update,
    [TAV_H2_FRAME_T_CONTINUATION] = &s_state_frame_continuation,
    [TAV_H2_FRAME_T_UNKNOWN] = &s_state_frame_unknown,
};

static const char *s_frame_name(const struct tav_h2_decoder *decoder) {
    return tav_h2_frame_type_to_str(decoder->frame_in_progress.type);
}

/* Enters a state within the current frame. The size test runs first, so payload states may
   subtract their fixed byte count without wrapping below zero: an RST_STREAM with 3 payload bytes
   fails here, since its state needs 4. It cannot be used to return to the prefix state, which
   needs 9 bytes that are not part of any payload. */
static struct tav_h2err s_decoder_switch_state(struct tav_h2_decoder *decoder, const struct decoder_state *state) {
    if (decoder->frame_in_progress.payload_len < state->bytes_required) {
        DECODER_LOGF(ERROR, decoder, "%s payload is too small", s_frame_name(decoder));
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_FRAME_SIZE_ERROR);
    }
    DECODER_LOGF(TRACE, decoder, "Moving from state '%s' to '%s'", decoder->state->name, state->name);
    /* Drops the bytes the finished state used; otherwise the next state would take them for the
       start of its own data. */
    decoder->scratch.len = 0;
    decoder->state = state;
    decoder->state_changed = true;
    return TAV_H2ERR_SUCCESS;
}

/* Called once the optional padding length and priority block are out of the way. The type is a
   safe index because the prefix state maps unknown types to TAV_H2_FRAME_T_UNKNOWN. */
static struct tav_h2err s_decoder_switch_to_frame_state(struct tav_h2_decoder *decoder) {
    return s_decoder_switch_state(decoder, s_state_frames[decoder->frame_in_progress.type]);
}

/* The frame is done: back to reading a prefix. */
static struct tav_h2err s_decoder_reset_state(struct tav_h2_decoder *decoder) {
    /* Bytes left over here mean that the frame was longer than its type allows. A PING with 10
       payload bytes arrives with 2 remaining and fails. */
    if (decoder->frame_in_progress.payload_len > 0 || decoder->frame_in_progress.padding_len > 0) {
        DECODER_LOGF(ERROR, decoder, "%s frame payload is too large", s_frame_name(decoder));
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_FRAME_SIZE_ERROR);
    }
    DECODER_LOGF(TRACE, decoder, "%s frame complete", s_frame_name(decoder));
    decoder->scratch.len = 0;
    /* Set directly and not through s_decoder_switch_state, whose test against the remaining
       payload, now 0, would refuse the 9-byte prefix. */
    decoder->state = &s_state_prefix;
    decoder->state_changed = true;
    memset(&decoder->frame_in_progress, 0, sizeof(decoder->frame_in_progress));
    return TAV_H2ERR_SUCCESS;
}

/* Readies the record for the next block and also serves tav_h2_decoder_destroy. The zeroed
   stream_id is what allows frames other than CONTINUATION again. */
static void s_reset_header_block_in_progress(struct tav_h2_decoder *decoder) {
    for (size_t i = 0; i < PSEUDOHEADER_COUNT; ++i) {
        tav_string_destroy(decoder->header_block_in_progress.pseudoheader_values[i]);
    }
    /* The buffer is carried around the memset, which would otherwise lose its memory. Destroying
       it is left to tav_h2_decoder_destroy. */
    struct tav_byte_buf cookies = decoder->header_block_in_progress.cookies;
    memset(&decoder->header_block_in_progress, 0, sizeof(decoder->header_block_in_progress));
    cookies.len = 0;
    decoder->header_block_in_progress.cookies = cookies;
}

/* ---- life ---- */

struct tav_h2_decoder *tav_h2_decoder_new(const struct tav_h2_decoder_params *params) {
    TAV_PRECONDITION(params);
    TAV_PRECONDITION(params->alloc);
    TAV_PRECONDITION(params->vtable);

    /* One allocation holds the record and, right behind it, the 9 scratch bytes. A state that
       needs more must raise the 9 here and in the scratch set-up below. Zeroing matters too: the
       cleared fields mean no frame, no header block and no error. */
    struct tav_h2_decoder *decoder = tav_mem_calloc(params->alloc, 1, sizeof(struct tav_h2_decoder) + 9);
    if (!decoder) {
        return NULL;
    }
    decoder->alloc = params->alloc;
    decoder->vtable = params->vtable;
    decoder->userdata = params->userdata;
    decoder->logging_id = params->logging_id;
    decoder->is_server = params->is_server;
    /* Skipping the preface waives both halves of it: the client's text and the demand that the
       first frame be SETTINGS. */
    decoder->connection_preface_complete = params->skip_connection_preface;
    decoder->scratch = tav_byte_buf_from_empty_array((uint8_t *)(decoder + 1), 9);

    if (tav_hpack_decoder_init(&decoder->hpack, params->alloc, decoder)) {
        goto error_hpack;
    }
    /* Only a server receives the text preface. A client starts at the frame prefix but, unless
       told to skip, still requires SETTINGS as the first frame. */
    if (decoder->is_server && !params->skip_connection_preface) {
        decoder->state = &s_state_connection_preface_string;
        decoder->preface_cursor = tav_h2_connection_preface_client_string;
    } else {
        decoder->state = &s_state_prefix;
    }
    /* Values that hold until a setter changes them. With 1, a client accepts PUSH_PROMISE frames. */
    decoder->settings.enable_push = 1;
    decoder->settings.max_frame_size = TAV_H2_INITIAL_MAX_FRAME_SIZE;
    if (tav_array_list_init_dynamic(
            &decoder->settings_buffer_list, decoder->alloc, 0, sizeof(struct tav_http2_setting))) {
        goto error_list;
    }
    if (tav_byte_buf_init(&decoder->header_block_in_progress.cookies, decoder->alloc, 512)) {
        goto error_cookies;
    }
    return decoder;

/* The labels undo the set-up in reverse order, each falling into the next. A new resource needs
   its label at the matching place. */
error_cookies:
    tav_array_list_clean_up(&decoder->settings_buffer_list);
error_list:
    tav_hpack_decoder_clean_up(&decoder->hpack);
error_hpack:
    tav_mem_release(params->alloc, decoder);
    return NULL;
}

/* Accepts NULL, and may be called in the middle of a frame or after an error, when strings,
   cookies or debug data may still be held. */
void tav_h2_decoder_destroy(struct tav_h2_decoder *decoder) {
    if (!decoder) {
        return;
    }
    tav_array_list_clean_up(&decoder->settings_buffer_list);
    tav_hpack_decoder_clean_up(&decoder->hpack);
    /* Must come before the cookie buffer is cleaned up, because it still reads that buffer and
       writes it back. */
    s_reset_header_block_in_progress(decoder);
    tav_byte_buf_clean_up(&decoder->header_block_in_progress.cookies);
    tav_byte_buf_clean_up(&decoder->goaway_in_progress.debug_data);
    tav_mem_release(decoder->alloc, decoder);
}

/* Goes straight to the HPACK decoder, unlike the two setters below, which store limits that this
   decoder checks itself. */
void tav_h2_decoder_set_setting_header_table_size(struct tav_h2_decoder *decoder, uint32_t data) {
    tav_hpack_decoder_update_max_table_size(&decoder->hpack, data);
}

/* Read when a PUSH_PROMISE payload is reached; 0 makes such a frame a protocol error. */
void tav_h2_decoder_set_setting_enable_push(struct tav_h2_decoder *decoder, uint32_t data) {
    decoder->settings.enable_push = data;
}

/* Compared with the payload length in each prefix, so the new limit applies from the next prefix
   that is decoded. */
void tav_h2_decoder_set_setting_max_frame_size(struct tav_h2_decoder *decoder, uint32_t data) {
    decoder->settings.max_frame_size = data;
}

/* ---- driving loop ---- */

struct tav_h2err tav_h2_decode(struct tav_h2_decoder *decoder, struct tav_byte_cursor *data) {
    TAV_PRECONDITION(decoder);
    TAV_PRECONDITION(data);
    /* After a failure the decoder must not be fed again; doing so is treated as a programming
       error and not as a returned one. */
    TAV_FATAL_ASSERT(!decoder->has_errored);

    struct tav_h2err err = TAV_H2ERR_SUCCESS;
    do {
        /* A state that does not switch has used up what it could from the input, so the loop ends
           there. A switch always earns another pass, even on empty input, so that states needing
           no bytes can complete a frame. */
        decoder->state_changed = false;
        const uint32_t bytes_required = decoder->state->bytes_required;
        TAV_ASSERT(bytes_required <= decoder->scratch.capacity);

        /* Bytes already in scratch must be completed first, even if the new input is long enough
           by itself, or the order of the stream would break. */
        if (decoder->scratch.len > 0 || data->len < bytes_required) {
            /* Copies no more than the state needs. If 4 bytes of a prefix came earlier, 5 are
               taken now and the rest stays in data for later states. */
            const size_t to_copy = TAV_MIN(bytes_required - decoder->scratch.len, data->len);
            tav_byte_buf_write_from_whole_cursor(&decoder->scratch, tav_byte_cursor_advance(data, to_copy));
            if (decoder->scratch.len < bytes_required) {
                DECODER_LOGF(
                    TRACE,
                    decoder,
                    "State '%s' requires %u bytes, but only %zu available, trying again later",
                    decoder->state->name,
                    bytes_required,
                    decoder->scratch.len);
                /* The input has been copied whole by now, so the caller need not present these
                   bytes again; the next call resumes in the same state. */
                return TAV_H2ERR_SUCCESS;
            }
            DECODER_LOGF(TRACE, decoder, "Running state '%s' (using scratch)", decoder->state->name);
            /* The state gets a cursor over the scratch bytes instead of data. States with a fixed
               size consume all of it and then switch, which empties the buffer. */
            struct tav_byte_cursor scratch = tav_byte_cursor_from_buf(&decoder->scratch);
            err = decoder->state->fn(decoder, &scratch);
        } else {
            DECODER_LOGF(
                TRACE, decoder, "Running state '%s' with %zu bytes available", decoder->state->name, data->len);
            err = decoder->state->fn(decoder, data);
        }
        if (tav_h2err_failed(err)) {
            decoder->has_errored = true;
            return err;
        }
    } while (decoder->state_changed);
    return TAV_H2ERR_SUCCESS;
}

/* ---- preface and prefix ---- */

static struct tav_h2err
s_state_fn_connection_preface_string(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    /* Compares as much as both sides have, so a wrong byte is noticed as soon as it arrives and
       not after all 24. */
    const size_t n = TAV_MIN(decoder->preface_cursor.len, input->len);
    struct tav_byte_cursor expected = tav_byte_cursor_advance(&decoder->preface_cursor, n);
    struct tav_byte_cursor received = tav_byte_cursor_advance(input, n);
    if (!tav_byte_cursor_eq(&expected, &received)) {
        DECODER_LOG(ERROR, decoder, "Client connection preface is invalid");
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    /* The whole text has matched. Payload and padding lengths are still 0, so the reset passes its
       check, and the next pass reads a frame prefix from the same input. */
    if (decoder->preface_cursor.len == 0) {
        return s_decoder_reset_state(decoder);
    }
    return TAV_H2ERR_SUCCESS;
}

/* Decodes the 9 prefix bytes, checks what can be judged without the payload and picks the first
   payload state. For example, 00 00 08 06 00 00 00 00 00 is a PING with 8 payload bytes on stream
   0. All these checks are connection errors, so a failure ends decoding. */
static struct tav_h2err s_state_fn_prefix(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    uint32_t payload_len = 0;
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t stream_id = 0;
    bool ok = tav_byte_cursor_read_be24(input, &payload_len);
    ok &= tav_byte_cursor_read_u8(input, &type);
    ok &= tav_byte_cursor_read_u8(input, &flags);
    ok &= tav_byte_cursor_read_be32(input, &stream_id);
    /* The reads cannot run short, since the driving loop supplies the 9 bytes this state asks for. */
    TAV_ASSERT(ok);

    /* Types above CONTINUATION, the highest one known here, share a single value, which keeps the
       table lookups below in range and lets such frames be skipped. */
    enum tav_h2_frame_type frame_type = type > TAV_H2_FRAME_T_CONTINUATION ? TAV_H2_FRAME_T_UNKNOWN : type;
    /* Bits that a type does not define must be ignored. Without the mask, a stray bit on an
       unknown frame could start padding or priority handling. */
    flags &= s_acceptable_flags_for_frame[frame_type];
    decoder->frame_in_progress.type = frame_type;
    decoder->frame_in_progress.payload_len = payload_len;
    decoder->frame_in_progress.padding_len = 0;
    decoder->frame_in_progress.flags.ack = (flags & TAV_H2_FRAME_F_ACK) != 0;
    decoder->frame_in_progress.flags.end_stream = (flags & TAV_H2_FRAME_F_END_STREAM) != 0;
    decoder->frame_in_progress.flags.end_headers = (flags & TAV_H2_FRAME_F_END_HEADERS) != 0;
    /* A PRIORITY frame consists of just that block, so it is routed through the same state as
       HEADERS with the flag. */
    decoder->frame_in_progress.flags.priority =
        (flags & TAV_H2_FRAME_F_PRIORITY) != 0 || frame_type == TAV_H2_FRAME_T_PRIORITY;

    if (!decoder->connection_preface_complete) {
        /* Runs after the flags are read, because an ACK does not count as the peer's opening
           SETTINGS. */
        if (frame_type == TAV_H2_FRAME_T_SETTINGS && !decoder->frame_in_progress.flags.ack) {
            DECODER_LOG(TRACE, decoder, "Connection preface satisfied.");
            decoder->connection_preface_complete = true;
        } else {
            DECODER_LOG(ERROR, decoder, "First frame must be SETTINGS");
            return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
        }
    }

    /* The top bit of the field is reserved and is dropped before any comparison. */
    decoder->frame_in_progress.stream_id = stream_id & TAV_H2_STREAM_ID_MAX;
    const uint32_t id = decoder->frame_in_progress.stream_id;
    /* Connection-wide types need stream 0 and stream-bound types a stream other than 0.
       WINDOW_UPDATE may have either and unknown types are not judged, so both go to the default. */
    switch (frame_type) {
        case TAV_H2_FRAME_T_SETTINGS:
        case TAV_H2_FRAME_T_PING:
        case TAV_H2_FRAME_T_GOAWAY:
            if (id != 0) {
                DECODER_LOGF(ERROR, decoder, "Stream ID for %s frame must be 0.", s_frame_name(decoder));
                return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
            }
            break;
        case TAV_H2_FRAME_T_DATA:
        case TAV_H2_FRAME_T_HEADERS:
        case TAV_H2_FRAME_T_PRIORITY:
        case TAV_H2_FRAME_T_RST_STREAM:
        case TAV_H2_FRAME_T_PUSH_PROMISE:
        case TAV_H2_FRAME_T_CONTINUATION:
            if (id == 0) {
                DECODER_LOGF(ERROR, decoder, "Stream ID for %s frame cannot be 0.", s_frame_name(decoder));
                return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
            }
            break;
        default:
            break;
    }

    /* A header block split over frames may not be interrupted. While one is open, only a
       CONTINUATION on the same stream is accepted; while none is open, the stored ID is 0, which a
       CONTINUATION cannot match because the switch above has refused 0. */
    if (frame_type == TAV_H2_FRAME_T_CONTINUATION) {
        if (decoder->header_block_in_progress.stream_id != id) {
            DECODER_LOG(ERROR, decoder, "Unexpected CONTINUATION frame.");
            return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
        }
    } else if (decoder->header_block_in_progress.stream_id != 0) {
        DECODER_LOG(ERROR, decoder, "Expected CONTINUATION frame.");
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }

    /* Tested before any payload is read, which also bounds the buffer later allocated for GOAWAY
       debug data. */
    if (payload_len > decoder->settings.max_frame_size) {
        DECODER_LOGF(
            ERROR,
            decoder,
            "Decoder's max frame size is %u, but frame of size %u was received.",
            decoder->settings.max_frame_size,
            payload_len);
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_FRAME_SIZE_ERROR);
    }

    DECODER_LOGF(
        TRACE,
        decoder,
        "Done decoding frame prefix (type=%s stream-id=%u payload-len=%u), moving on to payload",
        s_frame_name(decoder),
        id,
        payload_len);

    /* Must come before the DATA and priority steps: the padding length is the first payload byte,
       and its state then takes over both steps. */
    if (flags & TAV_H2_FRAME_F_PADDED) {
        return s_decoder_switch_state(decoder, &s_state_padding_len);
    }
    /* Unpadded DATA is announced here with 0 bytes of padding overhead; padded DATA is announced
       once its padding length is known. */
    if (frame_type == TAV_H2_FRAME_T_DATA) {
        DECODER_CALL_VTABLE_ARGS(
            decoder, on_data_begin, id, payload_len, 0, decoder->frame_in_progress.flags.end_stream);
    }
    if (decoder->frame_in_progress.flags.priority) {
        return s_decoder_switch_state(decoder, &s_state_priority_block);
    }
    return s_decoder_switch_to_frame_state(decoder);
}

/* ---- padding and priority ---- */

static struct tav_h2err s_state_fn_padding_len(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    uint8_t padding_len = 0;
    tav_byte_cursor_read_u8(input, &padding_len);
    /* The length byte itself counts as payload, so padding may be at most payload_len - 1. With a
       payload of 4, padding of 3 leaves no data and is valid, while 4 is refused. This also keeps
       the subtraction below from wrapping. */
    if (padding_len >= decoder->frame_in_progress.payload_len) {
        DECODER_LOG(ERROR, decoder, "Padding length exceeds payload length");
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    /* The callback gets the full payload length and, apart from it, the padding overhead including
       the length byte. This has to happen before payload_len is reduced. */
    if (decoder->frame_in_progress.type == TAV_H2_FRAME_T_DATA) {
        DECODER_CALL_VTABLE_ARGS(
            decoder,
            on_data_begin,
            decoder->frame_in_progress.stream_id,
            decoder->frame_in_progress.payload_len,
            (uint32_t)padding_len + 1,
            decoder->frame_in_progress.flags.end_stream);
    }
    /* Splits the payload into content and trailing padding: with 10 bytes and a padding length of
       3, 6 bytes of content and 3 of padding remain. */
    decoder->frame_in_progress.payload_len -= (uint32_t)padding_len + 1;
    decoder->frame_in_progress.padding_len = padding_len;
    DECODER_LOGF(TRACE, decoder, "Padding length of frame: %u", (unsigned)padding_len);
    /* The padding length comes before the priority block, so this state hands over to it. The
       check in s_decoder_switch_state now ensures that 5 bytes remain without the padding. */
    if (decoder->frame_in_progress.flags.priority) {
        return s_decoder_switch_state(decoder, &s_state_priority_block);
    }
    return s_decoder_switch_to_frame_state(decoder);
}

static struct tav_h2err s_state_fn_priority_block(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    /* Priorities are not used: skip dependency, exclusive bit and weight. */
    tav_byte_cursor_advance(input, 5);
    /* Cannot wrap, as entering this state required at least 5 bytes of payload. */
    decoder->frame_in_progress.payload_len -= 5;
    return s_decoder_switch_to_frame_state(decoder);
}

/* Last state of DATA, HEADERS, PUSH_PROMISE and CONTINUATION frames. With no padding it finishes
   at once, even on empty input. */
static struct tav_h2err s_state_fn_padding(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    /* The minimum is at most padding_len, which fits in 8 bits, so the cast loses nothing. */
    const uint8_t skip = (uint8_t)TAV_MIN((size_t)decoder->frame_in_progress.padding_len, input->len);
    tav_byte_cursor_advance(input, skip);
    decoder->frame_in_progress.padding_len -= skip;
    if (decoder->frame_in_progress.padding_len == 0) {
        return s_decoder_reset_state(decoder);
    }
    return TAV_H2ERR_SUCCESS;
}

/* ---- DATA ---- */

static struct tav_h2err s_state_fn_frame_data(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    /* Passes body bytes on as they come, without buffering. One frame may thus cause several
       on_data_i calls, or none if it is empty. */
    const size_t take = TAV_MIN((size_t)decoder->frame_in_progress.payload_len, input->len);
    if (take > 0) {
        /* The cursor points into the input being decoded, so a callback that needs the bytes after
           it returns must copy them. */
        struct tav_byte_cursor body = tav_byte_cursor_advance(input, take);
        decoder->frame_in_progress.payload_len -= (uint32_t)take;
        DECODER_CALL_VTABLE_ARGS(decoder, on_data_i, decoder->frame_in_progress.stream_id, body);
    }
    /* Also reached when the payload was empty from the start, so on_data_end follows on_data_begin
       then as well. Padding is skipped after on_end_stream. */
    if (decoder->frame_in_progress.payload_len == 0) {
        DECODER_CALL_VTABLE_ARGS(decoder, on_data_end, decoder->frame_in_progress.stream_id);
        if (decoder->frame_in_progress.flags.end_stream) {
            DECODER_CALL_VTABLE_ARGS(decoder, on_end_stream, decoder->frame_in_progress.stream_id);
        }
        return s_decoder_switch_state(decoder, &s_state_padding);
    }
    return TAV_H2ERR_SUCCESS;
}

/* ---- header blocks ---- */

static struct tav_h2err s_state_fn_frame_headers(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    (void)input;
    /* Opens the header block. From here until the block ends, the prefix state accepts nothing but
       CONTINUATION frames for this stream. */
    decoder->header_block_in_progress.stream_id = decoder->frame_in_progress.stream_id;
    decoder->header_block_in_progress.is_push_promise = false;
    /* The flag is remembered because on_end_stream has to wait for the end of the block, which may
       come in a later frame. */
    decoder->header_block_in_progress.ends_stream = decoder->frame_in_progress.flags.end_stream;
    /* Called when a block opens but not for CONTINUATION frames, whose bytes continue the same
       block. */
    tav_hpack_decoder_begin_header_block(&decoder->hpack);
    DECODER_CALL_VTABLE_ARGS(decoder, on_headers_begin, decoder->header_block_in_progress.stream_id);
    return s_decoder_switch_state(decoder, &s_state_header_block_loop);
}

static struct tav_h2err s_state_fn_frame_push_promise(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    /* Checked before the promised ID is read; a peer that was told not to push has broken the
       protocol. */
    if (decoder->settings.enable_push == 0) {
        DECODER_LOG(ERROR, decoder, "PUSH_PROMISE is invalid, the seting for enable push is 0");
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    uint32_t promised_stream_id = 0;
    tav_byte_cursor_read_be32(input, &promised_stream_id);
    promised_stream_id &= TAV_H2_STREAM_ID_MAX;
    decoder->frame_in_progress.payload_len -= 4;
    /* Streams opened by a server have even, non-zero IDs, so 2 is valid, while 0 and 3 are
       refused. */
    if (promised_stream_id == 0 || promised_stream_id % 2 == 1) {
        DECODER_LOGF(ERROR, decoder, "PUSH_PROMISE is promising invalid stream ID %u", promised_stream_id);
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    if (decoder->is_server) {
        DECODER_LOG(ERROR, decoder, "Server cannot receive PUSH_PROMISE frames");
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
    }
    /* The block belongs to the stream that carries the frame, which is also the one CONTINUATION
       frames must name. The promised ID appears in on_push_promise_begin alone and is not stored. */
    decoder->header_block_in_progress.stream_id = decoder->frame_in_progress.stream_id;
    decoder->header_block_in_progress.is_push_promise = true;
    decoder->header_block_in_progress.ends_stream = false;
    tav_hpack_decoder_begin_header_block(&decoder->hpack);
    DECODER_CALL_VTABLE_ARGS(decoder, on_push_promise_begin, decoder->frame_in_progress.stream_id, promised_stream_id);
    return s_decoder_switch_state(decoder, &s_state_header_block_loop);
}

/* Resumes the open block with its fields as they stand. The prefix state has already matched the
   stream ID, and this frame's own END_HEADERS flag decides whether the block ends. */
static struct tav_h2err s_state_fn_frame_continuation(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    (void)input;
    return s_decoder_switch_state(decoder, &s_state_header_block_loop);
}

/* Marks the block malformed; the reason has been logged. */
static void s_mark_malformed(struct tav_h2_decoder *decoder) {
    decoder->header_block_in_progress.malformed = true;
}

/* For faults that harm a single message and not the connection. Callers return success afterwards,
   so decoding goes on. */
static void s_malformed(struct tav_h2_decoder *decoder, const char *reason) {
    DECODER_LOG(ERROR, decoder, reason);
    s_mark_malformed(decoder);
}

/* Single exit for fields, whether pseudo-headers, regular ones or the joined cookie. Promised
   requests have their own callback, without a block type. */
static struct tav_h2err s_deliver_field(
    struct tav_h2_decoder *decoder, const struct tav_http_header *header, enum tav_http_header_name name_enum) {
    const uint32_t stream_id = decoder->header_block_in_progress.stream_id;
    if (decoder->header_block_in_progress.is_push_promise) {
        DECODER_CALL_VTABLE_ARGS(decoder, on_push_promise_i, stream_id, header, name_enum);
    } else {
        DECODER_CALL_VTABLE_ARGS(
            decoder, on_headers_i, stream_id, header, name_enum, decoder->header_block_in_progress.block_type);
    }
    return TAV_H2ERR_SUCCESS;
}

/* Once per block, at the first regular field or at the end: decides the block kind and delivers the
 * pseudo-headers in their fixed order. */
static struct tav_h2err s_flush_pseudoheaders(struct tav_h2_decoder *decoder) {
    if (decoder->header_block_in_progress.pseudoheaders_done) {
        return TAV_H2ERR_SUCCESS;
    }
    /* Set before the checks, so that a later regular field or the end of the block does not run
       them again. */
    decoder->header_block_in_progress.pseudoheaders_done = true;
    /* A block already known to be bad is not classified, and none of its pseudo-headers are
       delivered. */
    if (decoder->header_block_in_progress.malformed) {
        return TAV_H2ERR_SUCCESS;
    }
    struct tav_string **values = decoder->header_block_in_progress.pseudoheader_values;

    /* One request pseudo-header is enough to classify the block as a request; this does not test
       that the set is complete. */
    bool has_request_pseudoheaders = false;
    for (int i = PSEUDOHEADER_METHOD; i <= PSEUDOHEADER_PATH; ++i) {
        has_request_pseudoheaders |= values[i] != NULL;
    }

    if (has_request_pseudoheaders) {
        decoder->header_block_in_progress.block_type = TAV_HTTP_HEADER_BLOCK_MAIN;
    } else if (decoder->header_block_in_progress.is_push_promise) {
        s_malformed(decoder, "PUSH_PROMISE is missing :method");
    } else if (values[PSEUDOHEADER_STATUS]) {
        struct tav_byte_cursor status_value = tav_byte_cursor_from_string(values[PSEUDOHEADER_STATUS]);
        uint64_t status = 0;
        /* The status must be exactly three characters and a number. "20" and "2000" fail on
           length, "2x0" on parsing. */
        if (status_value.len != 3 || tav_byte_cursor_utf8_parse_u64(status_value, &status)) {
            DECODER_LOG(ERROR, decoder, ":status header has invalid value");
            DECODER_LOGF(DEBUG, decoder, "Bad :status value is '%.*s'", (int)status_value.len, status_value.ptr);
            s_mark_malformed(decoder);
        } else if (status >= 100 && status < 200) {
            decoder->header_block_in_progress.block_type = TAV_HTTP_HEADER_BLOCK_INFORMATIONAL;
            decoder->header_block_in_progress.body_headers_forbidden = true;
            if (decoder->header_block_in_progress.ends_stream) {
                s_malformed(decoder, "Informational (1xx) response cannot END_STREAM");
            }
        } else {
            decoder->header_block_in_progress.block_type = TAV_HTTP_HEADER_BLOCK_MAIN;
            if (status == 204) {
                decoder->header_block_in_progress.body_headers_forbidden = true;
            }
        }
    } else if (!decoder->header_block_in_progress.ends_stream) {
        s_malformed(decoder, "HEADERS appear to be trailer, but lack END_STREAM");
    } else {
        decoder->header_block_in_progress.block_type = TAV_HTTP_HEADER_BLOCK_TRAILING;
    }
    /* Tested again because the classification above may itself have found a fault; no field is
       delivered in that case. */
    if (decoder->header_block_in_progress.malformed) {
        return TAV_H2ERR_SUCCESS;
    }

    for (int i = 0; i < PSEUDOHEADER_COUNT; ++i) {
        if (!values[i]) {
            continue;
        }
        struct tav_http_header header = {
            .name = tav_byte_cursor_from_c_str(s_pseudoheader_names[i]),
            .value = tav_byte_cursor_from_string(values[i]),
            .compression = decoder->header_block_in_progress.pseudoheader_compression[i],
        };
        /* Adding the index to TAV_HTTP_HEADER_METHOD gives the header-name value, so :path, index
           3, becomes 4. This depends on both enums having the same order. */
        struct tav_h2err err =
            s_deliver_field(decoder, &header, (enum tav_http_header_name)(TAV_HTTP_HEADER_METHOD + i));
        if (tav_h2err_failed(err)) {
            return err;
        }
    }
    return TAV_H2ERR_SUCCESS;
}

/* Exact match against the five known names, so another spelling such as ":Path" counts as
   unrecognized. */
static enum pseudoheader s_pseudoheader_of(struct tav_byte_cursor name) {
    for (int i = 0; i < PSEUDOHEADER_COUNT; ++i) {
        if (tav_byte_cursor_eq_c_str(&name, s_pseudoheader_names[i])) {
            return (enum pseudoheader)i;
        }
    }
    return PSEUDOHEADER_UNKNOWN;
}

/* Checks a field whose name starts with a colon and stores its value without delivering it.
   Delivery waits for s_flush_pseudoheaders, since the block type passed along depends on which
   pseudo-headers are present. */
static struct tav_h2err s_process_pseudoheader(struct tav_h2_decoder *decoder, const struct tav_http_header *header) {
    const struct tav_byte_cursor name = header->name;
    if (decoder->header_block_in_progress.pseudoheaders_done) {
        s_malformed(decoder, "Pseudo-headers must appear before regular fields.");
        DECODER_LOGF(DEBUG, decoder, "Misplaced pseudo-header is '%.*s'", (int)name.len, name.ptr);
        return TAV_H2ERR_SUCCESS;
    }
    const enum pseudoheader which = s_pseudoheader_of(name);
    if (which == PSEUDOHEADER_UNKNOWN) {
        s_malformed(decoder, "Unrecognized pseudo-header");
        DECODER_LOGF(DEBUG, decoder, "Unrecognized pseudo-header is '%.*s'", (int)name.len, name.ptr);
        return TAV_H2ERR_SUCCESS;
    }
    const bool is_push_promise = decoder->header_block_in_progress.is_push_promise;
    /* Request pseudo-headers reach a server in HEADERS and a client in PUSH_PROMISE; :status reaches a
     * client in HEADERS. */
    const bool allowed = which == PSEUDOHEADER_STATUS ? (!decoder->is_server && !is_push_promise)
                                                      : (decoder->is_server != is_push_promise);
    if (!allowed) {
        DECODER_LOGF(
            ERROR,
            decoder,
            "'%.*s' pseudo-header cannot be in %s header-block to %s",
            (int)name.len,
            name.ptr,
            is_push_promise ? "PUSH_PROMISE" : "HEADERS",
            decoder->is_server ? "server" : "client");
        s_mark_malformed(decoder);
        return TAV_H2ERR_SUCCESS;
    }
    /* A second occurrence is refused before anything is stored, so the first value is neither
       overwritten nor leaked. */
    if (decoder->header_block_in_progress.pseudoheader_values[which]) {
        DECODER_LOGF(ERROR, decoder, "'%.*s' pseudo-header occurred multiple times", (int)name.len, name.ptr);
        s_mark_malformed(decoder);
        return TAV_H2ERR_SUCCESS;
    }
    struct tav_string *value = tav_string_new_from_cursor(decoder->alloc, &header->value);
    /* Running out of memory is not the message's fault, so it is returned as an error and ends
       decoding. */
    if (!value) {
        return tav_h2err_from_last_error();
    }
    decoder->header_block_in_progress.pseudoheader_values[which] = value;
    decoder->header_block_in_progress.pseudoheader_compression[which] = header->compression;
    return TAV_H2ERR_SUCCESS;
}

/* Applies the HTTP/2 rules to one decoded field. A broken rule marks the block and still returns
   success; failures are returned only for callbacks and memory. */
static struct tav_h2err s_process_header_field(struct tav_h2_decoder *decoder, const struct tav_http_header *header) {
    const struct tav_byte_cursor name = header->name;
    if (name.len == 0) {
        s_malformed(decoder, "Header name is blank");
        return TAV_H2ERR_SUCCESS;
    }
    /* Safe to read the first byte because blank names have been turned away above. */
    if (name.ptr[0] == ':') {
        return s_process_pseudoheader(decoder, header);
    }

    /* The first regular field closes the pseudo-header part. Doing this before the switch delivers
       pseudo-headers first and settles body_headers_forbidden before Content-Length is tested. */
    struct tav_h2err err = s_flush_pseudoheaders(decoder);
    if (tav_h2err_failed(err) || decoder->header_block_in_progress.malformed) {
        return err;
    }

    const enum tav_http_header_name name_enum = tav_http_lowercase_str_to_header_name(name);
    switch (name_enum) {
        case TAV_HTTP_HEADER_UNKNOWN:
            /* Only names missing from the known list need the character test. It rejects
               uppercase, so "X-Id" makes the block malformed while "x-id" passes. */
            if (!tav_strutil_is_lowercase_http_token(name)) {
                s_malformed(decoder, "Header name contains invalid characters");
                DECODER_LOGF(DEBUG, decoder, "Bad header name is '%.*s'", (int)name.len, name.ptr);
                return TAV_H2ERR_SUCCESS;
            }
            break;
        case TAV_HTTP_HEADER_CONTENT_LENGTH:
            if (decoder->header_block_in_progress.body_headers_forbidden) {
                s_malformed(decoder, "Unexpected Content-Length header found");
                return TAV_H2ERR_SUCCESS;
            }
            break;
        case TAV_HTTP_HEADER_TE:
            /* The one connection-related field HTTP/2 allows, and only as "trailers". */
            if (tav_byte_cursor_eq_c_str_ignore_case(&header->value, "trailers")) {
                break;
            }
            /* fallthrough */
        case TAV_HTTP_HEADER_CONNECTION:
        case TAV_HTTP_HEADER_TRANSFER_ENCODING:
        case TAV_HTTP_HEADER_UPGRADE:
        case TAV_HTTP_HEADER_KEEP_ALIVE:
        case TAV_HTTP_HEADER_PROXY_CONNECTION:
            DECODER_LOGF(
                ERROR,
                decoder,
                "Connection-specific header ('%.*s') found, not allowed in HTTP/2",
                (int)name.len,
                name.ptr);
            s_mark_malformed(decoder);
            return TAV_H2ERR_SUCCESS;
        case TAV_HTTP_HEADER_COOKIE: {
            /* Crumbs are joined into one field, delivered at the end of the block. */
            struct tav_byte_buf *cookies = &decoder->header_block_in_progress.cookies;
            /* Joins "a=1" and "b=2" into "a=1; b=2". The length test also avoids a leading
               separator before the first value. */
            if (cookies->len > 0) {
                struct tav_byte_cursor separator = tav_byte_cursor_from_c_str("; ");
                if (tav_byte_buf_append_dynamic(cookies, &separator)) {
                    return tav_h2err_from_last_error();
                }
            }
            if (tav_byte_buf_append_dynamic(cookies, &header->value)) {
                return tav_h2err_from_last_error();
            }
            /* Keeps the highest value seen, so that one specially marked crumb decides for the
               joined field as a whole. */
            if (header->compression > decoder->header_block_in_progress.cookie_header_compression_type) {
                decoder->header_block_in_progress.cookie_header_compression_type = header->compression;
            }
            return TAV_H2ERR_SUCCESS;
        }
        default:
            break;
    }
    return s_deliver_field(decoder, header, name_enum);
}

/* Closes the block in a fixed order: pseudo-headers not yet flushed, the joined cookie, the end
   callback, then on_end_stream. The record is cleared last because the callbacks read from it. */
static struct tav_h2err s_end_header_block(struct tav_h2_decoder *decoder) {
    /* Does the work for blocks made up of pseudo-headers alone, and for empty ones; otherwise the
       first regular field has already done it. */
    struct tav_h2err err = s_flush_pseudoheaders(decoder);
    if (tav_h2err_failed(err)) {
        return err;
    }
    /* Read after the flush, which may be what marks the block. */
    const bool malformed = decoder->header_block_in_progress.malformed;
    if (!malformed && decoder->header_block_in_progress.cookies.len > 0) {
        struct tav_http_header cookie = {
            .name = tav_byte_cursor_from_c_str("cookie"),
            .value = tav_byte_cursor_from_buf(&decoder->header_block_in_progress.cookies),
            .compression = decoder->header_block_in_progress.cookie_header_compression_type,
        };
        /* The value points into the cookie buffer, which the next header block reuses, so a
           receiver must copy it to keep it. */
        err = s_deliver_field(decoder, &cookie, TAV_HTTP_HEADER_COOKIE);
        if (tav_h2err_failed(err)) {
            return err;
        }
    }
    DECODER_LOGF(TRACE, decoder, "Done decoding header-block, malformed=%d", malformed);
    const uint32_t stream_id = decoder->header_block_in_progress.stream_id;
    if (decoder->header_block_in_progress.is_push_promise) {
        DECODER_CALL_VTABLE_ARGS(decoder, on_push_promise_end, stream_id, malformed);
    } else {
        DECODER_CALL_VTABLE_ARGS(
            decoder, on_headers_end, stream_id, malformed, decoder->header_block_in_progress.block_type);
    }
    /* Also reported for a malformed block, since the peer has ended its side of the stream either
       way. */
    if (decoder->header_block_in_progress.ends_stream) {
        DECODER_CALL_VTABLE_ARGS(decoder, on_end_stream, stream_id);
    }
    s_reset_header_block_in_progress(decoder);
    return TAV_H2ERR_SUCCESS;
}

/* Decides between entries whether to read another, wait for a CONTINUATION frame or close the
   block. It needs no input, so a frame with an empty fragment passes straight through. */
static struct tav_h2err s_state_fn_header_block_loop(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    (void)input;
    if (decoder->frame_in_progress.payload_len > 0) {
        DECODER_LOGF(
            TRACE,
            decoder,
            "Decoding header-block entry, %u bytes remaining in payload",
            decoder->frame_in_progress.payload_len);
        return s_decoder_switch_state(decoder, &s_state_header_block_entry);
    }
    /* The block record stays open, and its stream_id makes the prefix state insist on
       CONTINUATION. The current frame's padding still has to be skipped first. */
    if (!decoder->frame_in_progress.flags.end_headers) {
        DECODER_LOG(TRACE, decoder, "Done decoding header-block fragment, expecting CONTINUATION frames");
        return s_decoder_switch_state(decoder, &s_state_padding);
    }
    struct tav_h2err err = s_end_header_block(decoder);
    if (tav_h2err_failed(err)) {
        return err;
    }
    return s_decoder_switch_state(decoder, &s_state_padding);
}

/* Values that must not reach a log. */
static bool s_is_sensitive_field(const struct tav_http_header *header) {
    /* The compression mark is enough by itself, whatever the field is called; names known to be
       secret are hidden without it. */
    if (header->compression == TAV_HTTP_HEADER_COMPRESSION_NO_FORWARD_CACHE) {
        return true;
    }
    return tav_http_header_is_secret(header->name);
}

/* Feeds HPACK until one entry is complete or the bytes run out, staying in this state while the
   frame has more to come. Failures here end the connection, because a decoder that lost its place
   can no longer share a table with the peer. */
static struct tav_h2err s_state_fn_header_block_entry(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    /* Limits HPACK to this frame's content. With 20 bytes of input and 12 of payload it sees 12,
       not the padding or the next frame. */
    const size_t fragment_len = TAV_MIN(input->len, (size_t)decoder->frame_in_progress.payload_len);
    struct tav_byte_cursor fragment = tav_byte_cursor_from_array(input->ptr, fragment_len);
    struct tav_hpack_decode_result result;
    const int rc = tav_hpack_decode(&decoder->hpack, &fragment, &result);
    /* HPACK advanced only its own cursor, so the same distance is applied to input and
       payload_len. If an entry took 5 of the 12 bytes, 7 remain for the next one. */
    const size_t consumed = fragment_len - fragment.len;
    tav_byte_cursor_advance(input, consumed);
    decoder->frame_in_progress.payload_len -= (uint32_t)consumed;

    if (rc) {
        DECODER_LOGF(ERROR, decoder, "Error decoding header-block fragment: %s", tav_error_name(tav_last_error()));
        /* Lack of memory is kept apart from bad data, which the peer is told about as a
           compression error. */
        if (tav_last_error() == TAV_ERROR_OOM) {
            return tav_h2err_from_tav_code(TAV_ERROR_OOM);
        }
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_COMPRESSION_ERROR);
    }

    switch (result.type) {
        case TAV_HPACK_DECODE_T_ONGOING:
            /* The frame has more bytes than the input held. The state stays as it is, so the
               driving loop stops and the next call continues the entry. */
            if (decoder->frame_in_progress.payload_len > 0) {
                DECODER_LOG(TRACE, decoder, "Header-block entry partially decoded, waiting for more data.");
                return TAV_H2ERR_SUCCESS;
            }
            /* The block ends here by its flag, so no later frame could supply the rest of the
               entry. */
            if (decoder->frame_in_progress.flags.end_headers) {
                DECODER_LOG(ERROR, decoder, "Compression error: incomplete entry at end of header-block");
                return tav_h2err_from_h2_code(TAV_HTTP2_ERR_COMPRESSION_ERROR);
            }
            DECODER_LOG(TRACE, decoder, "Header-block entry partially decoded, resumes in CONTINUATION frame");
            /* With no payload left, the loop state goes on to the padding and leaves the block
               open. HPACK keeps the half-read entry for the CONTINUATION frame. */
            return s_decoder_switch_state(decoder, &s_state_header_block_loop);

        case TAV_HPACK_DECODE_T_DYNAMIC_TABLE_RESIZE:
            /* A table resize changes only HPACK's own state; there is nothing to deliver. */
            return s_decoder_switch_state(decoder, &s_state_header_block_loop);

        case TAV_HPACK_DECODE_T_HEADER_FIELD: {
            const struct tav_http_header *field = &result.data.header_field;
            const bool sensitive = s_is_sensitive_field(field);
            DECODER_LOGF(
                TRACE,
                decoder,
                "Decoded header field: \"%.*s: %.*s\"",
                (int)field->name.len,
                field->name.ptr,
                sensitive ? 3 : (int)field->value.len,
                sensitive ? (const uint8_t *)"***" : field->value.ptr);
            /* The entry was decoded even if the block is malformed, since the dynamic table must
               stay in step with the peer's for later blocks. Only its processing is skipped. */
            if (!decoder->header_block_in_progress.malformed) {
                struct tav_h2err err = s_process_header_field(decoder, field);
                if (tav_h2err_failed(err)) {
                    return err;
                }
            }
            return s_decoder_switch_state(decoder, &s_state_header_block_loop);
        }
    }
    return TAV_H2ERR_SUCCESS;
}

/* ---- fixed-size frames ---- */

static struct tav_h2err s_state_fn_frame_priority(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    (void)input;
    /* The priority block has been consumed, so the reset's size check rejects any PRIORITY payload
       longer than 5 bytes. */
    return s_decoder_reset_state(decoder);
}

static struct tav_h2err s_state_fn_frame_rst_stream(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    uint32_t error_code = 0;
    tav_byte_cursor_read_be32(input, &error_code);
    decoder->frame_in_progress.payload_len -= 4;
    /* Called before the reset, which zeroes the stream ID. The size check follows, so an overlong
       frame is reported first and fails afterwards. */
    DECODER_CALL_VTABLE_ARGS(decoder, on_rst_stream, decoder->frame_in_progress.stream_id, error_code);
    return s_decoder_reset_state(decoder);
}

/* Separates acknowledgements from real settings and checks the length of both before reading an
   entry. */
static struct tav_h2err s_state_fn_frame_settings_begin(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    (void)input;
    if (decoder->frame_in_progress.flags.ack) {
        if (decoder->frame_in_progress.payload_len != 0) {
            DECODER_LOGF(
                ERROR,
                decoder,
                "SETTINGS ACK frame received, but it has non-0 payload length %u",
                decoder->frame_in_progress.payload_len);
            return tav_h2err_from_h2_code(TAV_HTTP2_ERR_FRAME_SIZE_ERROR);
        }
        DECODER_CALL_VTABLE(decoder, on_settings_ack);
        return s_decoder_reset_state(decoder);
    }
    /* Guarantees whole entries, so the loop can reach exactly 0: 12 bytes hold two settings, 13
       are refused. A length of 0 is valid and yields an empty list. */
    if (decoder->frame_in_progress.payload_len % 6 != 0) {
        DECODER_LOGF(
            ERROR,
            decoder,
            "Settings frame payload length is %u, but it must be divisible by %u",
            decoder->frame_in_progress.payload_len,
            6u);
        return tav_h2err_from_h2_code(TAV_HTTP2_ERR_FRAME_SIZE_ERROR);
    }
    return s_decoder_switch_state(decoder, &s_state_frame_settings_loop);
}

/* Alternates with s_state_fn_frame_settings_i until the payload is used up, then reports the
   entries in the order received. */
static struct tav_h2err s_state_fn_frame_settings_loop(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    (void)input;
    if (decoder->frame_in_progress.payload_len > 0) {
        return s_decoder_switch_state(decoder, &s_state_frame_settings_i);
    }
    const size_t count = tav_array_list_length(&decoder->settings_buffer_list);
    DECODER_CALL_VTABLE_ARGS(
        decoder, on_settings, (const struct tav_http2_setting *)decoder->settings_buffer_list.data, count);
    /* Empties the list for the next SETTINGS frame, which would otherwise report these entries
       again. The callback must copy what it wants to keep. */
    tav_array_list_clear(&decoder->settings_buffer_list);
    return s_decoder_reset_state(decoder);
}

static struct tav_h2err s_state_fn_frame_settings_i(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    uint16_t id = 0;
    uint32_t value = 0;
    tav_byte_cursor_read_be16(input, &id);
    tav_byte_cursor_read_be32(input, &value);
    decoder->frame_in_progress.payload_len -= 6;

    /* Must come before the bounds lookup, which is indexed by id. Identifiers outside the range
       are ignored, as HTTP/2 requires, but their 6 bytes are still consumed. */
    if (id >= TAV_HTTP2_SETTINGS_BEGIN_RANGE && id < TAV_HTTP2_SETTINGS_END_RANGE) {
        if (value < tav_h2_settings_bounds[id][0] || value > tav_h2_settings_bounds[id][1]) {
            DECODER_LOGF(ERROR, decoder, "A value of SETTING frame is invalid, id: %hu, value: %u", id, value);
            /* HTTP/2 gives an initial window size out of bounds its own error code; other bad
               values are protocol errors. */
            return tav_h2err_from_h2_code(
                id == TAV_HTTP2_SETTINGS_INITIAL_WINDOW_SIZE ? TAV_HTTP2_ERR_FLOW_CONTROL_ERROR
                                                             : TAV_HTTP2_ERR_PROTOCOL_ERROR);
        }
        /* Duplicates are kept as separate entries in order, which lets the receiver apply them one
           after the other. */
        struct tav_http2_setting setting = {.id = (enum tav_http2_settings_id)id, .value = value};
        if (tav_array_list_push_back(&decoder->settings_buffer_list, &setting)) {
            DECODER_LOGF(ERROR, decoder, "Writing setting to buffer failed, %s", tav_error_name(tav_last_error()));
            return tav_h2err_from_last_error();
        }
    }
    return s_decoder_switch_state(decoder, &s_state_frame_settings_loop);
}

static struct tav_h2err s_state_fn_frame_ping(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    /* Lives on the stack, so the callbacks must copy the bytes if they are needed later, for
       example to echo them in the reply. */
    uint8_t opaque_data[TAV_H2_PING_DATA_SIZE] = {0};
    tav_byte_cursor_read(input, opaque_data, TAV_H2_PING_DATA_SIZE);
    decoder->frame_in_progress.payload_len -= TAV_H2_PING_DATA_SIZE;
    /* An ACK answers a PING sent from this side, while one without ACK is a request from the peer,
       hence the two callbacks. */
    if (decoder->frame_in_progress.flags.ack) {
        DECODER_CALL_VTABLE_ARGS(decoder, on_ping_ack, opaque_data);
    } else {
        DECODER_CALL_VTABLE_ARGS(decoder, on_ping, opaque_data);
    }
    return s_decoder_reset_state(decoder);
}

/* Reads the two fixed fields; whatever payload remains is debug data of variable length, handled
   by the next state. */
static struct tav_h2err s_state_fn_frame_goaway(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    uint32_t last_stream = 0;
    uint32_t error_code = 0;
    tav_byte_cursor_read_be32(input, &last_stream);
    tav_byte_cursor_read_be32(input, &error_code);
    decoder->frame_in_progress.payload_len -= 8;
    decoder->goaway_in_progress.last_stream = last_stream & TAV_H2_STREAM_ID_MAX;
    decoder->goaway_in_progress.error_code = error_code;
    /* Releases any earlier buffer before the new one is set up, so the memory cannot leak. */
    tav_byte_buf_clean_up(&decoder->goaway_in_progress.debug_data);
    /* Sized for exactly the remaining payload, so the later writes never need to grow it. The
       prefix check against max_frame_size limits how large this can be. */
    if (tav_byte_buf_init(
            &decoder->goaway_in_progress.debug_data, decoder->alloc, decoder->frame_in_progress.payload_len)) {
        return tav_h2err_from_last_error();
    }
    return s_decoder_switch_state(decoder, &s_state_frame_goaway_debug_data);
}

static struct tav_h2err
s_state_fn_frame_goaway_debug_data(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    /* Stops at the end of the frame, so bytes of a following frame in the same input stay
       untouched. */
    const size_t take = TAV_MIN((size_t)decoder->frame_in_progress.payload_len, input->len);
    if (take > 0) {
        tav_byte_buf_write_from_whole_cursor(
            &decoder->goaway_in_progress.debug_data, tav_byte_cursor_advance(input, take));
        decoder->frame_in_progress.payload_len -= (uint32_t)take;
    }
    /* Waits in this state for the rest; on_goaway gets the debug data in one piece. With no debug
       data it runs on at once and passes an empty cursor. */
    if (decoder->frame_in_progress.payload_len > 0) {
        return TAV_H2ERR_SUCCESS;
    }
    struct tav_byte_cursor debug_data = tav_byte_cursor_from_buf(&decoder->goaway_in_progress.debug_data);
    struct tav_h2err err = TAV_H2ERR_SUCCESS;
    if (decoder->vtable->on_goaway) {
        DECODER_LOG(TRACE, decoder, "Invoking callback on_goaway");
        err = decoder->vtable->on_goaway(
            decoder->goaway_in_progress.last_stream,
            decoder->goaway_in_progress.error_code,
            debug_data,
            decoder->userdata);
        if (tav_h2err_failed(err)) {
            DECODER_LOGF(
                ERROR,
                decoder,
                "Error from callback on_goaway, %s->%s",
                tav_http2_error_code_to_str(err.h2_code),
                tav_error_name(err.tav_code));
        }
    }
    /* Released whether or not the callback failed, and only after it returned, because debug_data
       points into this buffer. */
    tav_byte_buf_clean_up(&decoder->goaway_in_progress.debug_data);
    if (tav_h2err_failed(err)) {
        return err;
    }
    return s_decoder_reset_state(decoder);
}

static struct tav_h2err s_state_fn_frame_window_update(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    uint32_t increment = 0;
    tav_byte_cursor_read_be32(input, &increment);
    decoder->frame_in_progress.payload_len -= 4;
    /* Stream 0 stands for the connection's window. The mask drops the reserved top bit; an
       increment of 0 is passed on for the receiver to judge. */
    DECODER_CALL_VTABLE_ARGS(
        decoder, on_window_update, decoder->frame_in_progress.stream_id, increment & TAV_H2_WINDOW_UPDATE_MAX);
    return s_decoder_reset_state(decoder);
}

/* Skips the payload without reporting it, over as many inputs as it takes. Flags of unknown types
   were masked to 0, so there is no separate padding to handle. */
static struct tav_h2err s_state_fn_frame_unknown(struct tav_h2_decoder *decoder, struct tav_byte_cursor *input) {
    const size_t skip = TAV_MIN((size_t)decoder->frame_in_progress.payload_len, input->len);
    tav_byte_cursor_advance(input, skip);
    decoder->frame_in_progress.payload_len -= (uint32_t)skip;
    if (decoder->frame_in_progress.payload_len == 0) {
        return s_decoder_reset_state(decoder);
    }
    return TAV_H2ERR_SUCCESS;
}
