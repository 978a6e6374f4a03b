#ifndef TAV_HTTP_PRIVATE_H1_ENCODER_H
#define TAV_HTTP_PRIVATE_H1_ENCODER_H
/*
 * HTTP/1.1 encoder. Preparing an encoder message validates a request or response, decides the body
 * framing (Content-Length, chunks, or none) and renders the head once into an exactly sized buffer.
 * The encoder then fills output buffers of any size with the head, the body read from the message's
 * input stream, or the chunks and trailer added over time. It does no I/O beyond reading the body
 * streams it is given.
 *
 * A body stream on a message with neither "Content-Length" nor chunked coding (and which may carry
 * a body) is refused at preparation with TAV_ERROR_HTTP_INVALID_BODY_STREAM instead of being dropped
 * unsent, unless the stream reports a length of 0.
 *
 * Thread safety: the encoder and its messages are used on the connection's thread only.
 */
#include <tav/http/request_response.h>

#include <tav/common/intrusive_list.h>

struct tav_h1_chunk {
    struct tav_allocator *allocator;
    struct tav_input_stream *data;
    uint64_t data_size;
    tav_http1_stream_write_chunk_complete_fn *on_complete;
    void *user_data;
    struct tav_ilist_node node;
    struct tav_byte_buf chunk_line;
};

struct tav_h1_trailer {
    struct tav_allocator *allocator;
    struct tav_byte_buf trailer_data;
};

struct tav_h1_encoder_message {
    /* Head rendered in full. */
    struct tav_byte_buf outgoing_head_buf;
    /* One reference held; null when there is no body stream. */
    struct tav_input_stream *body;
    /* The stream's list of struct tav_h1_chunk waiting to be sent (linked through `node`). */
    struct tav_ilist *pending_chunk_list;
    struct tav_h1_trailer *trailer;
    uint64_t content_length;
    bool has_connection_close_header;
    bool has_chunked_encoding_header;
};

enum tav_h1_encoder_state {
    TAV_H1_ENCODER_STATE_INIT,
    TAV_H1_ENCODER_STATE_HEAD,
    TAV_H1_ENCODER_STATE_UNCHUNKED_BODY,
    TAV_H1_ENCODER_STATE_CHUNK_NEXT,
    TAV_H1_ENCODER_STATE_CHUNK_LINE,
    TAV_H1_ENCODER_STATE_CHUNK_BODY,
    TAV_H1_ENCODER_STATE_CHUNK_END,
    TAV_H1_ENCODER_STATE_CHUNK_TRAILER,
    TAV_H1_ENCODER_STATE_DONE,
};

struct tav_h1_encoder {
    struct tav_allocator *allocator;
    enum tav_h1_encoder_state state;
    struct tav_h1_encoder_message *message;
    uint64_t progress_bytes;
    struct tav_h1_chunk *current_chunk;
    size_t chunk_count;
    /* Printed in log lines. */
    struct tav_http_stream *current_stream;
};

int tav_h1_encoder_message_init_from_request(
    struct tav_h1_encoder_message *message,
    struct tav_allocator *allocator,
    const struct tav_http_message *request,
    struct tav_ilist *pending_chunk_list);

int tav_h1_encoder_message_init_from_response(
    struct tav_h1_encoder_message *message,
    struct tav_allocator *allocator,
    const struct tav_http_message *response,
    bool body_headers_ignored,
    struct tav_ilist *pending_chunk_list);

void tav_h1_encoder_message_clean_up(struct tav_h1_encoder_message *message);

void tav_h1_encoder_init(struct tav_h1_encoder *encoder, struct tav_allocator *allocator);
void tav_h1_encoder_clean_up(struct tav_h1_encoder *encoder);

int tav_h1_encoder_start_message(
    struct tav_h1_encoder *encoder, struct tav_h1_encoder_message *message, struct tav_http_stream *stream);
/* Writes into the free capacity of `out_buf`. */
int tav_h1_encoder_process(struct tav_h1_encoder *encoder, struct tav_byte_buf *out_buf);
bool tav_h1_encoder_is_message_in_progress(const struct tav_h1_encoder *encoder);
bool tav_h1_encoder_is_waiting_for_chunks(const struct tav_h1_encoder *encoder);

struct tav_h1_chunk *tav_h1_chunk_new(struct tav_allocator *allocator, const struct tav_http1_chunk_options *options);
/* Frees without calling back. */
void tav_h1_chunk_destroy(struct tav_h1_chunk *chunk);
/* Frees, then calls the chunk's completion callback. */
void tav_h1_chunk_complete_and_destroy(struct tav_h1_chunk *chunk, struct tav_http_stream *http_stream, int error_code);

struct tav_h1_trailer *
tav_h1_trailer_new(struct tav_allocator *allocator, const struct tav_http_headers *trailing_headers);
void tav_h1_trailer_destroy(struct tav_h1_trailer *trailer);

#endif /* TAV_HTTP_PRIVATE_H1_ENCODER_H */
