#ifndef TAV_HTTP_STRUTIL_H
#define TAV_HTTP_STRUTIL_H
/*
 * Character-class tests over byte cursors for the HTTP/1.1 codec, the header container and the
 * HTTP/2 code. Pure functions; any thread.
 */
#include <tav/common/byte_buf.h>
#include <tav/common/macros.h>

#include <stdbool.h>

TAV_EXTERN_C_BEGIN

/* Without leading and trailing SP and HTAB; all whitespace gives an empty cursor just past the end. */
struct tav_byte_cursor tav_strutil_trim_http_whitespace(struct tav_byte_cursor cursor);
/* Non-empty and every byte a token character (RFC 7230 tchar). */
bool tav_strutil_is_http_token(struct tav_byte_cursor token);
/* The same without upper-case letters. */
bool tav_strutil_is_lowercase_http_token(struct tav_byte_cursor token);
/* Empty, or no whitespace at either end and every byte field content. */
bool tav_strutil_is_http_field_value(struct tav_byte_cursor cursor);
/* Empty, or every byte field content (whitespace at the ends allowed). */
bool tav_strutil_is_http_reason_phrase(struct tav_byte_cursor cursor);
/* Non-empty and no byte at or below 0x20. */
bool tav_strutil_is_http_request_target(struct tav_byte_cursor cursor);
/* Non-empty and starting with ':'. */
bool tav_strutil_is_http_pseudo_header_name(struct tav_byte_cursor cursor);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_STRUTIL_H */
