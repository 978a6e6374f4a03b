#ifndef TAV_HTTP_PRIVATE_HPACK_HEADER_FIELD_H
#define TAV_HTTP_PRIVATE_HPACK_HEADER_FIELD_H
/*
 * The HTTP vocabulary that the HTTP/2 codec (HPACK, frames, decoder) shares with the rest of the HTTP
 * library: the header record and its container, the header-block kinds, the header-name enumeration,
 * the library's error codes and log subjects that the codec raises and logs under, and the lower-case
 * token test.
 *
 * Only the part the codec uses is declared here, with the numbering and meaning the whole library
 * uses, so that the codec builds on its own; the library's message layer declares the same names in
 * full, and this header then yields to it.
 *
 * Thread safety: a header container is reference counted atomically; its contents are changed by one
 * thread at a time. The lookups are pure functions.
 */
#include <tav/common/allocator.h>
#include <tav/common/byte_buf.h>
#include <tav/common/error.h>
#include <tav/common/logging.h>
#include <tav/common/macros.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

TAV_EXTERN_C_BEGIN

/* ---- HTTP library error codes raised by the HTTP/2 codec (slot 2) ---- */
enum tav_http_codec_error {
    TAV_ERROR_HTTP_HEADER_NOT_FOUND = TAV_ERROR_ENUM_BEGIN_RANGE(TAV_C_HTTP_PACKAGE_ID) + 1,
    TAV_ERROR_HTTP_INVALID_HEADER_NAME = TAV_ERROR_ENUM_BEGIN_RANGE(TAV_C_HTTP_PACKAGE_ID) + 3,
    TAV_ERROR_HTTP_PROTOCOL_ERROR = TAV_ERROR_ENUM_BEGIN_RANGE(TAV_C_HTTP_PACKAGE_ID) + 26,
};

/* ---- HTTP library log subjects the HTTP/2 codec logs under ---- */
enum tav_http_codec_log_subject {
    TAV_LS_HTTP_ENCODER = TAV_LOG_SUBJECT_BEGIN_RANGE(TAV_C_HTTP_PACKAGE_ID) + 2, /* "http-encoder" */
    TAV_LS_HTTP_DECODER = TAV_LOG_SUBJECT_BEGIN_RANGE(TAV_C_HTTP_PACKAGE_ID) + 3, /* "http-decoder" */
};

/* ---- header record ---- */

/* How HPACK may index a header. */
enum tav_http_header_compression {
    /* Indexed in the dynamic table (literal with incremental indexing). */
    TAV_HTTP_HEADER_COMPRESSION_USE_CACHE = 0,
    /* Literal without indexing. */
    TAV_HTTP_HEADER_COMPRESSION_NO_CACHE = 1,
    /* Literal never indexed: intermediaries must not index it either (secrets). */
    TAV_HTTP_HEADER_COMPRESSION_NO_FORWARD_CACHE = 2,
};

struct tav_http_header {
    struct tav_byte_cursor name;
    struct tav_byte_cursor value;
    enum tav_http_header_compression compression;
};

/* Which header block of a message a list of headers belongs to. */
enum tav_http_header_block {
    /* The headers of a request or of a final response. */
    TAV_HTTP_HEADER_BLOCK_MAIN = 0,
    /* The headers of a 1xx response. */
    TAV_HTTP_HEADER_BLOCK_INFORMATIONAL = 1,
    /* Trailers. */
    TAV_HTTP_HEADER_BLOCK_TRAILING = 2,
};

/* Header names the library knows; 0 for any other name. */
enum tav_http_header_name {
    TAV_HTTP_HEADER_UNKNOWN = 0,
    TAV_HTTP_HEADER_METHOD,
    TAV_HTTP_HEADER_SCHEME,
    TAV_HTTP_HEADER_AUTHORITY,
    TAV_HTTP_HEADER_PATH,
    TAV_HTTP_HEADER_STATUS,
    TAV_HTTP_HEADER_CONNECTION,
    TAV_HTTP_HEADER_CONTENT_LENGTH,
    TAV_HTTP_HEADER_EXPECT,
    TAV_HTTP_HEADER_TRANSFER_ENCODING,
    TAV_HTTP_HEADER_COOKIE,
    TAV_HTTP_HEADER_SET_COOKIE,
    TAV_HTTP_HEADER_HOST,
    TAV_HTTP_HEADER_CACHE_CONTROL,
    TAV_HTTP_HEADER_MAX_FORWARDS,
    TAV_HTTP_HEADER_PRAGMA,
    TAV_HTTP_HEADER_RANGE,
    TAV_HTTP_HEADER_TE,
    TAV_HTTP_HEADER_CONTENT_ENCODING,
    TAV_HTTP_HEADER_CONTENT_TYPE,
    TAV_HTTP_HEADER_CONTENT_RANGE,
    TAV_HTTP_HEADER_TRAILER,
    TAV_HTTP_HEADER_WWW_AUTHENTICATE,
    TAV_HTTP_HEADER_AUTHORIZATION,
    TAV_HTTP_HEADER_PROXY_AUTHENTICATE,
    TAV_HTTP_HEADER_PROXY_AUTHORIZATION,
    TAV_HTTP_HEADER_AGE,
    TAV_HTTP_HEADER_EXPIRES,
    TAV_HTTP_HEADER_DATE,
    TAV_HTTP_HEADER_LOCATION,
    TAV_HTTP_HEADER_RETRY_AFTER,
    TAV_HTTP_HEADER_VARY,
    TAV_HTTP_HEADER_WARNING,
    TAV_HTTP_HEADER_UPGRADE,
    TAV_HTTP_HEADER_KEEP_ALIVE,
    TAV_HTTP_HEADER_PROXY_CONNECTION,

    TAV_HTTP_HEADER_COUNT,
};

/* The header-name value of an already lower-case name (exact match); 0 when unknown. */
enum tav_http_header_name tav_http_lowercase_str_to_header_name(struct tav_byte_cursor name);

/* True when the cursor is non-empty and every byte is a token character other than A-Z. */
bool tav_strutil_is_lowercase_http_token(struct tav_byte_cursor token);

/* ---- header container ---- */

/* Reference-counted ordered list of headers; each stored header owns a copy of its name and value. */
struct tav_http_headers;

/* A new empty container (count 1), or null with TAV_ERROR_OOM. */
struct tav_http_headers *tav_http_headers_new(struct tav_allocator *allocator);
void tav_http_headers_acquire(struct tav_http_headers *headers);
/* Null is ignored; the last release frees every header and the container. */
void tav_http_headers_release(struct tav_http_headers *headers);

/* Copies the header in (value trimmed of leading and trailing SP and HTAB). A pseudo-header (name
 * starting with ':') added after regular headers goes to the front, anything else to the end.
 * Errors: TAV_ERROR_HTTP_INVALID_HEADER_NAME (empty name), TAV_ERROR_OVERFLOW_DETECTED, TAV_ERROR_OOM;
 * the container is then unchanged. */
int tav_http_headers_add_header(struct tav_http_headers *headers, const struct tav_http_header *header);
/* The same with compression hint USE_CACHE. */
int tav_http_headers_add(struct tav_http_headers *headers, struct tav_byte_cursor name, struct tav_byte_cursor value);
size_t tav_http_headers_count(const struct tav_http_headers *headers);
/* Copies the record (its cursors point into the container); TAV_ERROR_INVALID_INDEX past the end. */
int tav_http_headers_get_index(const struct tav_http_headers *headers, size_t index, struct tav_http_header *out_header);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_PRIVATE_HPACK_HEADER_FIELD_H */
