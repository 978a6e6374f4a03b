#ifndef TAV_COMMON_URI_H
#define TAV_COMMON_URI_H
/*
 * URIs: a parser that keeps one owned copy of the text and describes its parts as cursors into it, a
 * builder that assembles a URI from parts and parses the result, iteration over query parameters,
 * and the percent-encoding used for paths and query parameters.
 *
 * Thread safety: a tav_uri is immutable after init and may be read from any thread; its cursors are
 * valid until tav_uri_clean_up.
 * Errors: TAV_ERROR_MALFORMED_INPUT_STRING (malformed text, bad percent-escapes),
 * TAV_ERROR_INVALID_ARGUMENT (builder options), TAV_ERROR_OVERFLOW_DETECTED (encoder sizes).
 */
#include <stddef.h>
#include <stdint.h>

#include <tav/common/allocator.h>
#include <tav/common/array_list.h>
#include <tav/common/byte_buf.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_uri {
    size_t self_size;
    struct tav_allocator *allocator;
    struct tav_byte_buf uri_str;
    struct tav_byte_cursor scheme;
    struct tav_byte_cursor authority;
    struct tav_byte_cursor userinfo;
    struct tav_byte_cursor user;
    struct tav_byte_cursor password;
    struct tav_byte_cursor host_name;
    uint16_t port;
    struct tav_byte_cursor path;
    struct tav_byte_cursor query_string;
    struct tav_byte_cursor path_and_query;
};

struct tav_uri_param {
    struct tav_byte_cursor key;
    struct tav_byte_cursor value;
};

struct tav_uri_builder_options {
    struct tav_byte_cursor scheme;
    struct tav_byte_cursor path;
    struct tav_byte_cursor host_name;
    /* 0 for none. */
    uint16_t port;
    /* An array list of struct tav_uri_param written unencoded in list order, or null. */
    struct tav_array_list *query_params;
    /* Used when there is no parameter list. */
    struct tav_byte_cursor query_string;
};

/* Copies the text and parses it; malformed text leaves a zeroed record. */
int tav_uri_init_parse(struct tav_uri *uri, struct tav_allocator *allocator, const struct tav_byte_cursor *uri_str);

/* Builds "scheme://host[:port]path[?query]" and parses it. Both a query string and a parameter list:
 * TAV_ERROR_INVALID_ARGUMENT. An empty parameter list adds no "?". */
int tav_uri_init_from_builder_options(
    struct tav_uri *uri, struct tav_allocator *allocator, struct tav_uri_builder_options *options);

void tav_uri_clean_up(struct tav_uri *uri);

const struct tav_byte_cursor *tav_uri_scheme(const struct tav_uri *uri);
const struct tav_byte_cursor *tav_uri_authority(const struct tav_uri *uri);
const struct tav_byte_cursor *tav_uri_path(const struct tav_uri *uri);
const struct tav_byte_cursor *tav_uri_query_string(const struct tav_uri *uri);
const struct tav_byte_cursor *tav_uri_host_name(const struct tav_uri *uri);
const struct tav_byte_cursor *tav_uri_path_and_query(const struct tav_uri *uri);
uint16_t tav_uri_port(const struct tav_uri *uri);

/* The parameter after *param (a zeroed param asks for the first); false when none is left. Empty
 * segments are skipped; a segment without "=" is all key. */
bool tav_uri_query_string_next_param(const struct tav_uri *uri, struct tav_uri_param *param);

/* Appends every parameter to an array list of struct tav_uri_param. */
int tav_uri_query_string_params(const struct tav_uri *uri, struct tav_array_list *out_params);

/* Letters, digits and "-._~/" are copied, every other byte becomes "%XX" (upper-case hex). */
int tav_byte_buf_append_encoding_uri_path(struct tav_byte_buf *buffer, const struct tav_byte_cursor *cursor);
/* The same, with "/" encoded as well. */
int tav_byte_buf_append_encoding_uri_param(struct tav_byte_buf *buffer, const struct tav_byte_cursor *cursor);
/* "%XX" (either case) becomes one byte; "+" stays. A bad escape raises
 * TAV_ERROR_MALFORMED_INPUT_STRING and keeps what was decoded before it. */
int tav_byte_buf_append_decoding_uri(struct tav_byte_buf *buffer, const struct tav_byte_cursor *cursor);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_URI_H */
