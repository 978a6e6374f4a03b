#ifndef TAV_HTTP_PRIVATE_H2_DECODER_H
#define TAV_HTTP_PRIVATE_H2_DECODER_H
/*
 * HTTP/2 decoder: turns the bytes of incoming channel messages, in pieces of any size, into calls on
 * its owner's callback table. It checks framing (client preface, first SETTINGS, stream-id rules,
 * lengths, padding, CONTINUATION sequencing, setting bounds), assembles header blocks across
 * CONTINUATION frames, decompresses them with HPACK and applies the HTTP/2 message rules on
 * pseudo-headers and special fields. It knows nothing of streams: frames are reported by stream id.
 *
 * Two kinds of problem: a connection error is returned from tav_h2_decode as a failed tav_h2err and
 * the decoder takes no further input; a malformed message (bad pseudo-headers or field names,
 * connection-specific fields) only marks its header block malformed: decompression goes on to keep the
 * HPACK table in step, no further field of the block is delivered, and the block's end callback says
 * malformed, so that only that stream is reset.
 *
 * Thread safety: used on the connection's channel thread only.
 */
#include <tav/http/private/h2_frames.h>

TAV_EXTERN_C_BEGIN

/* Each callback may be null; each returns success or the error that ends decoding (returned from
 * tav_h2_decode unchanged). Header and data cursors are valid only during the call. */
struct tav_h2_decoder_vtable {
    struct tav_h2err (*on_headers_begin)(uint32_t stream_id, void *userdata);
    struct tav_h2err (*on_headers_i)(
        uint32_t stream_id,
        const struct tav_http_header *header,
        enum tav_http_header_name name_enum,
        enum tav_http_header_block block_type,
        void *userdata);
    struct tav_h2err (*on_headers_end)(
        uint32_t stream_id, bool malformed, enum tav_http_header_block block_type, void *userdata);

    struct tav_h2err (*on_push_promise_begin)(uint32_t stream_id, uint32_t promised_stream_id, void *userdata);
    struct tav_h2err (*on_push_promise_i)(
        uint32_t stream_id, const struct tav_http_header *header, enum tav_http_header_name name_enum, void *userdata);
    struct tav_h2err (*on_push_promise_end)(uint32_t stream_id, bool malformed, void *userdata);

    /* `payload_len` is the whole frame payload (flow control counts it); `total_padding_bytes` the pad
     * length byte and the padding. */
    struct tav_h2err (*on_data_begin)(
        uint32_t stream_id, uint32_t payload_len, uint32_t total_padding_bytes, bool end_stream, void *userdata);
    struct tav_h2err (*on_data_i)(uint32_t stream_id, struct tav_byte_cursor data, void *userdata);
    struct tav_h2err (*on_data_end)(uint32_t stream_id, void *userdata);

    struct tav_h2err (*on_end_stream)(uint32_t stream_id, void *userdata);
    struct tav_h2err (*on_rst_stream)(uint32_t stream_id, uint32_t error_code, void *userdata);
    struct tav_h2err (*on_ping_ack)(uint8_t opaque_data[TAV_H2_PING_DATA_SIZE], void *userdata);
    struct tav_h2err (*on_ping)(uint8_t opaque_data[TAV_H2_PING_DATA_SIZE], void *userdata);
    struct tav_h2err (*on_settings_ack)(void *userdata);
    /* Every valid entry in frame order (repeats included); unknown identifiers are left out. */
    struct tav_h2err (*on_settings)(
        const struct tav_http2_setting *settings_array, size_t num_settings, void *userdata);
    struct tav_h2err (*on_goaway)(
        uint32_t last_stream, uint32_t error_code, struct tav_byte_cursor debug_data, void *userdata);
    /* A zero increment is passed on: the connection and stream judge it. */
    struct tav_h2err (*on_window_update)(uint32_t stream_id, uint32_t window_size_increment, void *userdata);
};

struct tav_h2_decoder_params {
    struct tav_allocator *alloc;
    const struct tav_h2_decoder_vtable *vtable;
    void *userdata;
    const void *logging_id;
    bool is_server;
    /* The connection passes false: a server then expects the client preface first. */
    bool skip_connection_preface;
};

struct tav_h2_decoder;

/* The client connection preface, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" (24 bytes). */
extern const struct tav_byte_cursor tav_h2_connection_preface_client_string;

/* A new decoder, or null with TAV_ERROR_OOM. */
struct tav_h2_decoder *tav_h2_decoder_new(const struct tav_h2_decoder_params *params);
/* Null is ignored. */
void tav_h2_decoder_destroy(struct tav_h2_decoder *decoder);

/* Consumes all of `data` or fails; must not be called again after a failure (fatal). */
struct tav_h2err tav_h2_decode(struct tav_h2_decoder *decoder, struct tav_byte_cursor *data);

/* This side's SETTINGS took effect (the peer acknowledged them). */
void tav_h2_decoder_set_setting_header_table_size(struct tav_h2_decoder *decoder, uint32_t data);
void tav_h2_decoder_set_setting_enable_push(struct tav_h2_decoder *decoder, uint32_t data);
void tav_h2_decoder_set_setting_max_frame_size(struct tav_h2_decoder *decoder, uint32_t data);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_PRIVATE_H2_DECODER_H */
