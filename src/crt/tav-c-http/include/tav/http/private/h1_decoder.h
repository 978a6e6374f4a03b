#ifndef TAV_HTTP_PRIVATE_H1_DECODER_H
#define TAV_HTTP_PRIVATE_H1_DECODER_H
/*
 * HTTP/1.1 decoder: a resumable push parser. The connection hands it bytes in pieces of any size;
 * it reports the request or status line, each header, body pieces and the end of each message
 * through callbacks, and stops at the end of each message so that the caller can switch streams.
 * It does no I/O.
 *
 * Every syntax violation raises TAV_ERROR_HTTP_PROTOCOL_ERROR (no recovery): a decoder that failed
 * once must not be used again. A line longer than TAV_H1_DECODER_MAX_LINE_SIZE, or a header block
 * (or trailer block) larger than TAV_H1_DECODER_MAX_HEADER_BLOCK_SIZE, is a protocol error too.
 * Each refusal is logged with its reason; the refused text is quoted only where it cannot be part of a
 * secret value, else given by its length (a header line by its name, checked against the secret list).
 *
 * A response that announces neither a length nor chunked coding (and may have a body) is read until
 * the connection closes: the connection reports the clean close through
 * tav_h1_decoder_finish_at_close, which ends the message.
 *
 * Thread safety: one thread at a time.
 */
#include <tav/http/request_response.h>

#include <tav/common/byte_buf.h>

#define TAV_H1_DECODER_MAX_LINE_SIZE (64 * 1024)
#define TAV_H1_DECODER_MAX_HEADER_BLOCK_SIZE (256 * 1024)

struct tav_h1_decoded_header {
    /* Well-known name (case-insensitive), or TAV_HTTP_HEADER_UNKNOWN. */
    enum tav_http_header_name name;
    struct tav_byte_cursor name_data;
    /* Trimmed of SP and HTAB. */
    struct tav_byte_cursor value_data;
    /* The whole line without its line end. */
    struct tav_byte_cursor data;
};

/* Each returns 0, or -1 with an error raised, which fails the decode call. Cursors are valid only
 * during the call. */
struct tav_h1_decoder_vtable {
    int (*on_header)(const struct tav_h1_decoded_header *header, void *user_data);
    int (*on_body)(const struct tav_byte_cursor *data, bool finished, void *user_data);
    int (*on_request)(
        enum tav_http_method method_enum,
        const struct tav_byte_cursor *method_str,
        const struct tav_byte_cursor *uri,
        void *user_data);
    int (*on_response)(int status_code, void *user_data);
    int (*on_done)(void *user_data);
};

struct tav_h1_decoder_params {
    struct tav_allocator *alloc;
    size_t scratch_space_initial_size;
    /* True on a server connection. */
    bool is_decoding_requests;
    void *user_data;
    struct tav_h1_decoder_vtable vtable;
};

enum tav_http_transfer_encoding_flags {
    TAV_HTTP_TRANSFER_ENCODING_CHUNKED = 1 << 0,
    TAV_HTTP_TRANSFER_ENCODING_GZIP = 1 << 1,
    TAV_HTTP_TRANSFER_ENCODING_DEFLATE = 1 << 2,
    TAV_HTTP_TRANSFER_ENCODING_DEPRECATED_COMPRESS = 1 << 3,
};

struct tav_h1_decoder;

struct tav_h1_decoder *tav_h1_decoder_new(struct tav_h1_decoder_params *params);
void tav_h1_decoder_destroy(struct tav_h1_decoder *decoder);

/* Consumes `data` up to the end of the current message at most (the rest stays in the cursor).
 * On failure the cursor is as it was on entry. */
int tav_h1_decode(struct tav_h1_decoder *decoder, struct tav_byte_cursor *data);

/* The connection closed cleanly. Ends a message being read until close (0); a message cut short
 * anywhere else raises TAV_ERROR_HTTP_CONNECTION_CLOSED; between messages it does nothing (0). */
int tav_h1_decoder_finish_at_close(struct tav_h1_decoder *decoder);
/* True while a message has started and is not yet complete. */
bool tav_h1_decoder_is_message_in_progress(const struct tav_h1_decoder *decoder);

void tav_h1_decoder_set_logging_id(struct tav_h1_decoder *decoder, const void *id);
/* For the response to a HEAD request: length and coding headers make no body. */
void tav_h1_decoder_set_body_headers_ignored(struct tav_h1_decoder *decoder, bool body_headers_ignored);
/* For the response to a CONNECT request: a 2xx status makes no body. */
void tav_h1_decoder_set_response_to_connect(struct tav_h1_decoder *decoder, bool response_to_connect);

int tav_h1_decoder_get_encoding_flags(const struct tav_h1_decoder *decoder);
uint64_t tav_h1_decoder_get_content_length(const struct tav_h1_decoder *decoder);
bool tav_h1_decoder_get_body_headers_ignored(const struct tav_h1_decoder *decoder);
enum tav_http_header_block tav_h1_decoder_get_header_block(const struct tav_h1_decoder *decoder);

#endif /* TAV_HTTP_PRIVATE_H1_DECODER_H */
