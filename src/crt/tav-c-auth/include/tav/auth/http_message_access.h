#ifndef TAV_AUTH_HTTP_MESSAGE_ACCESS_H
#define TAV_AUTH_HTTP_MESSAGE_ACCESS_H
/*
 * How signing reaches an HTTP request message: a table of the message operations it uses (reference,
 * method, path, headers, body stream). The HTTP library's message record is opaque here.
 *
 * The runtime's HTTP message library is not part of this build yet: the default table answers every
 * call that could fail with TAV_ERROR_UNSUPPORTED_OPERATION, so an HTTP-request signable cannot be made
 * and nothing is applied to a message. Callers with their own message implementation install a table
 * of theirs with tav_signing_set_http_message_functions (process-wide; install before signing starts and
 * keep it alive while any signing runs).
 */
#include <tav/auth/auth.h>
#include <tav/common/byte_buf.h>

TAV_EXTERN_C_BEGIN

struct tav_http_message;
struct tav_input_stream;

struct tav_signing_http_message_functions {
    /* True for a working table; the default table says false. */
    bool available;
    /* Takes and drops a reference on the message. */
    void (*acquire)(struct tav_http_message *message);
    void (*release)(struct tav_http_message *message);
    /* 0 and a cursor owned by the message, or -1. */
    int (*get_request_method)(const struct tav_http_message *message, struct tav_byte_cursor *out_method);
    int (*get_request_path)(const struct tav_http_message *message, struct tav_byte_cursor *out_path);
    /* Copies the path into the message. */
    int (*set_request_path)(struct tav_http_message *message, struct tav_byte_cursor path);
    size_t (*get_header_count)(const struct tav_http_message *message);
    /* 0 and cursors owned by the message, or -1 (TAV_ERROR_INVALID_INDEX). */
    int (*get_header)(
        const struct tav_http_message *message,
        size_t index,
        struct tav_byte_cursor *out_name,
        struct tav_byte_cursor *out_value);
    /* Copies name and value into the message, appended after the existing headers. */
    int (*add_header)(struct tav_http_message *message, struct tav_byte_cursor name, struct tav_byte_cursor value);
    /* The body stream (not acquired), or none. */
    struct tav_input_stream *(*get_body_stream)(const struct tav_http_message *message);
};

/* The table in use (never none). */
const struct tav_signing_http_message_functions *tav_signing_get_http_message_functions(void);
/* Installs a table (none: the default again); returns the previous one. */
const struct tav_signing_http_message_functions *
tav_signing_set_http_message_functions(const struct tav_signing_http_message_functions *functions);

TAV_EXTERN_C_END

#endif /* TAV_AUTH_HTTP_MESSAGE_ACCESS_H */
