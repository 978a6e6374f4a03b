#ifndef TAV_HTTP_PRIVATE_H2_FRAMES_H
#define TAV_HTTP_PRIVATE_H2_FRAMES_H
/*
 * HTTP/2 vocabulary shared by the decoder, the connection and the streams (frame types and flags,
 * error codes and the paired error value tav_h2err, settings with their bounds and initial values)
 * and the outgoing side of framing: frame records and the frame encoder that writes them into the
 * free space of an output buffer (a channel message), resuming a frame that does not fit in the next
 * buffer. DATA is not a record: it is read straight from a stream's body into the output.
 *
 * Every frame but DATA, HEADERS and PUSH_PROMISE is written completely at construction into a buffer
 * allocated with its record; HEADERS and PUSH_PROMISE are compressed at their first encode call (so
 * the HPACK table follows the order in which frames reach the encoder) and then sliced into
 * CONTINUATION frames as room allows.
 *
 * Errors: constructors raise TAV_ERROR_INVALID_ARGUMENT for refused arguments (and TAV_ERROR_OOM);
 * the encoder raises TAV_ERROR_INVALID_STATE when misused or after a failure (it latches), passes on
 * HPACK and input-stream failures. Lack of room is never an error: the encode calls return 0 and
 * report the frame incomplete.
 *
 * Thread safety: frame records may be built on any thread; the encoder and the frames it encodes are
 * used on the connection's channel thread only.
 */
#include <tav/common/intrusive_list.h>
#include <tav/http/private/hpack.h>

struct tav_input_stream;

TAV_EXTERN_C_BEGIN

enum tav_h2_frame_type {
    TAV_H2_FRAME_T_DATA = 0x00,
    TAV_H2_FRAME_T_HEADERS = 0x01,
    TAV_H2_FRAME_T_PRIORITY = 0x02,
    TAV_H2_FRAME_T_RST_STREAM = 0x03,
    TAV_H2_FRAME_T_SETTINGS = 0x04,
    TAV_H2_FRAME_T_PUSH_PROMISE = 0x05,
    TAV_H2_FRAME_T_PING = 0x06,
    TAV_H2_FRAME_T_GOAWAY = 0x07,
    TAV_H2_FRAME_T_WINDOW_UPDATE = 0x08,
    TAV_H2_FRAME_T_CONTINUATION = 0x09,
    /* Every type this side does not know, as the decoder records it. */
    TAV_H2_FRAME_T_UNKNOWN,
    TAV_H2_FRAME_TYPE_COUNT,
};

enum tav_h2_frame_flag {
    TAV_H2_FRAME_F_ACK = 0x01,
    TAV_H2_FRAME_F_END_STREAM = 0x01,
    TAV_H2_FRAME_F_END_HEADERS = 0x04,
    TAV_H2_FRAME_F_PADDED = 0x08,
    TAV_H2_FRAME_F_PRIORITY = 0x20,
};

#define TAV_H2_FRAME_PREFIX_SIZE 9
#define TAV_H2_STREAM_ID_MAX 0x7FFFFFFFu
#define TAV_H2_WINDOW_UPDATE_MAX 0x7FFFFFFFu
#define TAV_H2_PAYLOAD_MAX 0x00FFFFFFu
#define TAV_H2_PING_DATA_SIZE 8
#define TAV_H2_SETTINGS_MAX_COUNT 2730u
#define TAV_H2_GOAWAY_DEBUG_DATA_MAX 16376u
#define TAV_H2_INITIAL_MAX_FRAME_SIZE 16384u

/* "DATA", "HEADERS", ...; "**UNKNOWN**" above CONTINUATION. */
const char *tav_h2_frame_type_to_str(enum tav_h2_frame_type type);

enum tav_http2_error_code {
    TAV_HTTP2_ERR_NO_ERROR = 0x00,
    TAV_HTTP2_ERR_PROTOCOL_ERROR = 0x01,
    TAV_HTTP2_ERR_INTERNAL_ERROR = 0x02,
    TAV_HTTP2_ERR_FLOW_CONTROL_ERROR = 0x03,
    TAV_HTTP2_ERR_SETTINGS_TIMEOUT = 0x04,
    TAV_HTTP2_ERR_STREAM_CLOSED = 0x05,
    TAV_HTTP2_ERR_FRAME_SIZE_ERROR = 0x06,
    TAV_HTTP2_ERR_REFUSED_STREAM = 0x07,
    TAV_HTTP2_ERR_CANCEL = 0x08,
    TAV_HTTP2_ERR_COMPRESSION_ERROR = 0x09,
    TAV_HTTP2_ERR_CONNECT_ERROR = 0x0A,
    TAV_HTTP2_ERR_ENHANCE_YOUR_CALM = 0x0B,
    TAV_HTTP2_ERR_INADEQUATE_SECURITY = 0x0C,
    TAV_HTTP2_ERR_HTTP_1_1_REQUIRED = 0x0D,
    /* Stands for "no code". */
    TAV_HTTP2_ERR_COUNT,
};

/* "NO_ERROR", ...; "UNKNOWN_ERROR" above HTTP_1_1_REQUIRED. */
const char *tav_http2_error_code_to_str(enum tav_http2_error_code code);

/* An HTTP/2 error code with the runtime error that goes with it; both 0 is success. Fits one 64-bit
 * word (h2_code in the low half) and is passed by value. */
struct tav_h2err {
    uint32_t h2_code;
    uint32_t tav_code;
};

#define TAV_H2ERR_SUCCESS ((struct tav_h2err){.h2_code = 0, .tav_code = 0})

/* h2_code = code, tav_code = TAV_ERROR_HTTP_PROTOCOL_ERROR. */
struct tav_h2err tav_h2err_from_h2_code(enum tav_http2_error_code code);
/* h2_code = INTERNAL_ERROR, tav_code = the error. */
struct tav_h2err tav_h2err_from_tav_code(int tav_error_code);
/* h2_code = INTERNAL_ERROR, tav_code = the calling thread's last error. */
struct tav_h2err tav_h2err_from_last_error(void);
bool tav_h2err_success(struct tav_h2err err);
bool tav_h2err_failed(struct tav_h2err err);

enum tav_http2_settings_id {
    TAV_HTTP2_SETTINGS_BEGIN_RANGE = 0x1,
    TAV_HTTP2_SETTINGS_HEADER_TABLE_SIZE = 0x1,
    TAV_HTTP2_SETTINGS_ENABLE_PUSH = 0x2,
    TAV_HTTP2_SETTINGS_MAX_CONCURRENT_STREAMS = 0x3,
    TAV_HTTP2_SETTINGS_INITIAL_WINDOW_SIZE = 0x4,
    TAV_HTTP2_SETTINGS_MAX_FRAME_SIZE = 0x5,
    TAV_HTTP2_SETTINGS_MAX_HEADER_LIST_SIZE = 0x6,
    TAV_HTTP2_SETTINGS_END_RANGE,
};

/* Indexed by identifier; entry 0 holds zeros and stands for no setting. */
extern const uint32_t tav_h2_settings_initial[TAV_HTTP2_SETTINGS_END_RANGE];
/* [id][0] minimum, [id][1] maximum. */
extern const uint32_t tav_h2_settings_bounds[TAV_HTTP2_SETTINGS_END_RANGE][2];

struct tav_http2_setting {
    enum tav_http2_settings_id id;
    uint32_t value;
};

struct tav_h2_frame_priority_settings {
    uint32_t stream_dependency;
    bool stream_dependency_exclusive;
    uint8_t weight;
};

/* Accepts 1 to 2^31 - 1 (read as a signed 32-bit value, greater than 0); else TAV_ERROR_INVALID_ARGUMENT. */
int tav_h2_validate_stream_id(uint32_t stream_id);

struct tav_h2_frame;
struct tav_h2_frame_encoder;

struct tav_h2_frame_vtable {
    /* Frees the frame and what it holds (a header frame releases its headers). */
    void (*destroy)(struct tav_h2_frame *frame);
    /* Writes as much of the frame as the output's free space takes; `complete` tells whether all of it
     * is written. Fails only for HPACK failures. */
    int (*encode)(
        struct tav_h2_frame *frame, struct tav_h2_frame_encoder *encoder, struct tav_byte_buf *output, bool *complete);
};

/* Common part of every outgoing frame record. */
struct tav_h2_frame {
    const struct tav_h2_frame_vtable *vtable;
    struct tav_allocator *alloc;
    /* The connection's queues. */
    struct tav_ilist_node node;
    enum tav_h2_frame_type type;
    uint32_t stream_id;
    /* PING ACKs jump the queue. */
    bool high_priority;
};

enum tav_h2_frame_headers_state {
    TAV_H2_HEADERS_STATE_INIT = 0,
    TAV_H2_HEADERS_STATE_FIRST_FRAME = 1,
    TAV_H2_HEADERS_STATE_CONTINUATION = 2,
    TAV_H2_HEADERS_STATE_COMPLETE = 3,
};

/* HEADERS or PUSH_PROMISE, followed by CONTINUATION frames as needed. */
struct tav_h2_frame_headers {
    struct tav_h2_frame base;
    struct tav_http_headers *headers;
    uint8_t pad_length;
    bool end_stream;
    bool has_priority;
    struct tav_h2_frame_priority_settings priority;
    uint32_t promised_stream_id;
    enum tav_h2_frame_headers_state state;
    struct tav_byte_buf whole_encoded_header_block;
    struct tav_byte_cursor header_block_cursor;
};

/* Any other frame, written at construction. */
struct tav_h2_frame_prebuilt {
    struct tav_h2_frame base;
    struct tav_byte_buf encoded_buf;
    struct tav_byte_cursor cursor;
};

struct tav_h2_frame_encoder {
    struct tav_allocator *allocator;
    const void *logging_id;
    struct tav_hpack_encoder hpack;
    /* The frame whose encoding is incomplete. */
    struct tav_h2_frame *current_frame;
    /* Largest payload this side writes (the peer's MAX_FRAME_SIZE). */
    uint32_t max_frame_size;
    bool has_errored;
};

/* ---- frame constructors (the frame, or null with the error raised) ---- */

/* Takes one reference on `headers`. `optional_priority` may be null. */
struct tav_h2_frame *tav_h2_frame_new_headers(
    struct tav_allocator *allocator,
    uint32_t stream_id,
    struct tav_http_headers *headers,
    bool end_stream,
    uint8_t pad_length,
    const struct tav_h2_frame_priority_settings *optional_priority);

struct tav_h2_frame *tav_h2_frame_new_push_promise(
    struct tav_allocator *allocator,
    uint32_t stream_id,
    uint32_t promised_stream_id,
    struct tav_http_headers *headers,
    uint8_t pad_length);

struct tav_h2_frame *tav_h2_frame_new_priority(
    struct tav_allocator *allocator, uint32_t stream_id, const struct tav_h2_frame_priority_settings *priority);

struct tav_h2_frame *
tav_h2_frame_new_rst_stream(struct tav_allocator *allocator, uint32_t stream_id, uint32_t error_code);

/* An ACK carries no settings; at most 2730 settings (16380 bytes). */
struct tav_h2_frame *tav_h2_frame_new_settings(
    struct tav_allocator *allocator, const struct tav_http2_setting *settings_array, size_t num_settings, bool ack);

struct tav_h2_frame *
tav_h2_frame_new_ping(struct tav_allocator *allocator, bool ack, const uint8_t opaque_data[TAV_H2_PING_DATA_SIZE]);

/* Debug data longer than 16376 bytes is dropped (with a warning). `last_stream_id` must not exceed
 * TAV_H2_STREAM_ID_MAX (fatal). */
struct tav_h2_frame *tav_h2_frame_new_goaway(
    struct tav_allocator *allocator, uint32_t last_stream_id, uint32_t error_code, struct tav_byte_cursor debug_data);

/* Stream 0 is the connection. Stream id and increment at most 2^31 - 1 each. */
struct tav_h2_frame *
tav_h2_frame_new_window_update(struct tav_allocator *allocator, uint32_t stream_id, uint32_t window_size_increment);

/* Null is ignored. */
void tav_h2_frame_destroy(struct tav_h2_frame *frame);

/* ---- encoder ---- */

int tav_h2_frame_encoder_init(
    struct tav_h2_frame_encoder *encoder, struct tav_allocator *allocator, const void *logging_id);
void tav_h2_frame_encoder_clean_up(struct tav_h2_frame_encoder *encoder);

/* The peer's SETTINGS changed HEADER_TABLE_SIZE / MAX_FRAME_SIZE. */
void tav_h2_frame_encoder_set_setting_header_table_size(struct tav_h2_frame_encoder *encoder, uint32_t data);
void tav_h2_frame_encoder_set_setting_max_frame_size(struct tav_h2_frame_encoder *encoder, uint32_t data);

/* Writes as much of the frame as fits; call again with the same frame until it is complete. */
int tav_h2_encode_frame(
    struct tav_h2_frame_encoder *encoder,
    struct tav_h2_frame *frame,
    struct tav_byte_buf *output,
    bool *frame_complete);

/* Writes at most one DATA frame read from the body, within the free space, the peer's max frame size
 * and both peer windows (which it decreases by the payload written). `body_complete`: the body ended;
 * `body_stalled`: the body gave fewer bytes than asked without ending. */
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
    bool *body_stalled);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_PRIVATE_H2_FRAMES_H */
