/*
 * Parses URI text into its parts, builds such text from separate pieces, walks query parameters
 * and percent-encodes or decodes bytes. Both init functions place the text in uri_str, a buffer
 * owned by the record, and run a small state machine over it. Its parse functions consume the
 * front of a shared cursor and choose the next state. The resulting parts are views into uri_str,
 * not copies, so they are valid only until tav_uri_clean_up. Text that fails to parse leaves a
 * zeroed record.
 */
#include <tav/common/uri.h>

#include <stdio.h>
#include <string.h>

#include <tav/common/error.h>

#define S_MAX_PORT_DIGITS 5
#define S_PORT_TEXT_MAX 6 /* ":" and five digits */

/* The order matters: parsing goes on while the state is below FINISHED, and the states before it
   are the indexes of s_states, which has no entry for FINISHED or ERROR. */
enum parser_state {
    ON_SCHEME,
    ON_AUTHORITY,
    ON_PATH,
    ON_QUERY_STRING,
    FINISHED,
    ERROR,
};

struct uri_parser {
    struct tav_uri *uri;
    enum parser_state state;
};

/* The length test keeps memchr away from the null pointer that an empty cursor may hold. */
static const uint8_t *s_find_char(struct tav_byte_cursor text, uint8_t c) {
    if (text.len == 0) {
        return NULL;
    }
    return memchr(text.ptr, c, text.len);
}

static void s_fail(struct uri_parser *parser) {
    tav_raise_error(TAV_ERROR_MALFORMED_INPUT_STRING);
    parser->state = ERROR;
}

/* The scheme is optional. A colon ends one only if a slash follows it: in localhost:8080/x the
   next character is 8, so nothing is consumed and the whole text goes on to the authority. */
static void s_parse_scheme(struct uri_parser *parser, struct tav_byte_cursor *str) {
    const uint8_t *colon = s_find_char(*str, ':');
    /* Positions, not an end pointer: an empty text has no storage to point past. */
    if (colon == NULL || (size_t)(colon - str->ptr) + 1 >= str->len || colon[1] != '/') {
        parser->state = ON_AUTHORITY;
        return;
    }
    parser->uri->scheme = tav_byte_cursor_advance(str, (size_t)(colon - str->ptr));
    /* The advance left str at the colon. Text such as http:/x has the one slash checked above but
       not the second, and is rejected here. */
    if (str->len < 3 || memcmp(str->ptr, "://", 3) != 0) {
        s_fail(parser);
        return;
    }
    tav_byte_cursor_advance(str, 3);
    parser->state = ON_AUTHORITY;
}

static void s_parse_port(struct uri_parser *parser, struct tav_byte_cursor port_text) {
    /* Five digits reach 99999 at most, so the sum below cannot overflow 32 bits, and the check
       after the loop rejects 65536 and up. */
    if (port_text.len > S_MAX_PORT_DIGITS) {
        s_fail(parser);
        return;
    }
    uint32_t port = 0;
    for (size_t i = 0; i < port_text.len; ++i) {
        if (!tav_isdigit(port_text.ptr[i])) {
            s_fail(parser);
            return;
        }
        port = port * 10 + (uint32_t)(port_text.ptr[i] - '0');
    }
    if (port > UINT16_MAX) {
        s_fail(parser);
        return;
    }
    /* An empty port text, as in "host:", skips the loop and stores 0, the same value as when no
       port is given. */
    parser->uri->port = (uint16_t)port;
}

/* Splits a non-empty authority into user information, host name and port. */
static void s_split_authority(struct uri_parser *parser, struct tav_byte_cursor authority) {
    struct tav_uri *uri = parser->uri;
    struct tav_byte_cursor host_part = authority;

    /* For user:pw@host:80 userinfo becomes user:pw, the @ is dropped and host_part is left as
       host:80. User information is taken off first so that its colon is not mistaken for the port
       separator. */
    const uint8_t *at = s_find_char(authority, '@');
    if (at != NULL) {
        uri->userinfo = tav_byte_cursor_advance(&host_part, (size_t)(at - authority.ptr));
        tav_byte_cursor_advance(&host_part, 1);
        const uint8_t *colon = s_find_char(uri->userinfo, ':');
        if (colon != NULL) {
            uri->user = tav_byte_cursor_from_array(uri->userinfo.ptr, (size_t)(colon - uri->userinfo.ptr));
            /* The length leaves out the user and the colon: user:pw has 7 bytes, and 7 - 4 - 1
               gives 2 for the password. */
            uri->password = tav_byte_cursor_from_array(colon + 1, uri->userinfo.len - uri->user.len - 1);
        } else {
            uri->user = uri->userinfo;
        }
    }

    struct tav_byte_cursor port_search = host_part;
    /* A bracketed IPv6 address contains colons of its own. For [::1]:80 the search starts at the
       closing bracket, so it finds the colon before 80, and host_name keeps its brackets. */
    if (host_part.len > 0 && host_part.ptr[0] == '[') {
        const uint8_t *closing = s_find_char(host_part, ']');
        if (closing == NULL) {
            s_fail(parser);
            return;
        }
        port_search = tav_byte_cursor_from_array(closing, host_part.len - (size_t)(closing - host_part.ptr));
    }
    const uint8_t *port_separator = s_find_char(port_search, ':');
    if (port_separator == NULL) {
        uri->host_name = host_part;
        uri->port = 0;
        return;
    }
    uri->host_name = tav_byte_cursor_from_array(host_part.ptr, (size_t)(port_separator - host_part.ptr));
    struct tav_byte_cursor port_text =
        tav_byte_cursor_from_array(port_separator + 1, host_part.len - uri->host_name.len - 1);
    s_parse_port(parser, port_text);
}

static void s_parse_authority(struct uri_parser *parser, struct tav_byte_cursor *str) {
    if (str->len == 0) {
        s_fail(parser);
        return;
    }
    const uint8_t *slash = s_find_char(*str, '/');
    const uint8_t *question = NULL;
    if (slash != NULL) {
        parser->uri->authority = tav_byte_cursor_advance(str, (size_t)(slash - str->ptr));
        parser->state = ON_PATH;
    } else if ((question = s_find_char(*str, '?')) != NULL) {
        parser->uri->authority = tav_byte_cursor_advance(str, (size_t)(question - str->ptr));
        parser->state = ON_QUERY_STRING;
    } else {
        parser->uri->authority = tav_byte_cursor_advance(str, str->len);
        parser->state = FINISHED;
    }
    /* The next state is already set, so an ERROR from the split replaces it and is not
       overwritten. An empty authority, as in /path, is accepted and leaves the host name empty. */
    if (parser->uri->authority.len > 0) {
        s_split_authority(parser, parser->uri->authority);
    }
}

static void s_parse_path(struct uri_parser *parser, struct tav_byte_cursor *str) {
    /* Taken before the cursor moves, so it covers the path together with the question mark and
       query that may follow. */
    parser->uri->path_and_query = *str;
    const uint8_t *question = s_find_char(*str, '?');
    if (question != NULL) {
        parser->uri->path = tav_byte_cursor_advance(str, (size_t)(question - str->ptr));
        parser->state = ON_QUERY_STRING;
    } else {
        parser->uri->path = tav_byte_cursor_advance(str, str->len);
        parser->state = FINISHED;
    }
}

static void s_parse_query_string(struct uri_parser *parser, struct tav_byte_cursor *str) {
    /* Empty here means the path state was skipped, as for host?a=1. The field then becomes ?a=1,
       while query_string below loses the question mark. */
    if (parser->uri->path_and_query.len == 0) {
        parser->uri->path_and_query = *str;
    }
    struct tav_byte_cursor query = *str;
    if (query.len > 0 && query.ptr[0] == '?') {
        tav_byte_cursor_advance(&query, 1);
    }
    parser->uri->query_string = query;
    tav_byte_cursor_advance(str, str->len);
    parser->state = FINISHED;
}

typedef void(parse_fn)(struct uri_parser *parser, struct tav_byte_cursor *str);

static parse_fn *s_states[] = {
    [ON_SCHEME] = s_parse_scheme,
    [ON_AUTHORITY] = s_parse_authority,
    [ON_PATH] = s_parse_path,
    [ON_QUERY_STRING] = s_parse_query_string,
};

/* Parses the record's own text; on failure frees it and zeroes the record. */
static int s_parse_owned_text(struct tav_uri *uri) {
    struct uri_parser parser = {.uri = uri, .state = ON_SCHEME};
    struct tav_byte_cursor str = tav_byte_cursor_from_buf(&uri->uri_str);
    /* Each parse function either moves to a later state or fails, so the loop ends after four
       steps at most. */
    while (parser.state < FINISHED) {
        s_states[parser.state](&parser, &str);
    }
    if (parser.state == ERROR) {
        tav_byte_buf_clean_up(&uri->uri_str);
        memset(uri, 0, sizeof(*uri));
        return -1;
    }
    return 0;
}

/* Copies the text first, so the parts do not depend on the caller's storage. Returns 0, or -1 with
   the record zeroed. */
int tav_uri_init_parse(struct tav_uri *uri, struct tav_allocator *allocator, const struct tav_byte_cursor *uri_str) {
    memset(uri, 0, sizeof(*uri));
    uri->self_size = sizeof(struct tav_uri);
    uri->allocator = allocator;
    if (tav_byte_buf_init_copy_from_cursor(&uri->uri_str, allocator, *uri_str)) {
        memset(uri, 0, sizeof(*uri));
        return -1;
    }
    return s_parse_owned_text(uri);
}

int tav_uri_init_from_builder_options(
    struct tav_uri *uri, struct tav_allocator *allocator, struct tav_uri_builder_options *options) {

    memset(uri, 0, sizeof(*uri));
    /* A ready query string and a parameter list exclude each other. The record is already zeroed,
       so tav_uri_clean_up can be called on it after this error. */
    if (options->query_string.len > 0 && options->query_params != NULL) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    uri->self_size = sizeof(struct tav_uri);
    uri->allocator = allocator;

    size_t param_count = options->query_params != NULL ? tav_array_list_length(options->query_params) : 0;
    /* The size is an upper bound worked out in advance, so that the appends below have room. For
       https, a.com, port 80 and /x it is 8 + 5 + 6 + 2 = 21, while the text takes 18 bytes. Any
       new piece of output must be counted here too. */
    size_t buffer_size = options->scheme.len > 0 ? options->scheme.len + 3 : 0;
    buffer_size += options->host_name.len;
    buffer_size += options->port != 0 ? S_PORT_TEXT_MAX : 0;
    buffer_size += options->path.len;
    if (param_count > 0) {
        buffer_size += 1;
        for (size_t i = 0; i < param_count; ++i) {
            struct tav_uri_param *param = NULL;
            tav_array_list_get_at_ptr(options->query_params, (void **)&param, i);
            /* The 2 stands for the equals sign and the ampersand. The first parameter has no
               ampersand, so a=1 and b=2 reserve 1 + 4 + 4 = 9 bytes for the 8 written. */
            buffer_size += param->key.len + param->value.len + 2;
        }
    } else if (options->query_string.len > 0) {
        buffer_size += options->query_string.len + 1;
    }

    if (tav_byte_buf_init(&uri->uri_str, allocator, buffer_size)) {
        memset(uri, 0, sizeof(*uri));
        return -1;
    }
    struct tav_byte_buf *out = &uri->uri_str;
    struct tav_byte_cursor separator = tav_byte_cursor_from_c_str("://");
    if (options->scheme.len > 0) {
        tav_byte_buf_append(out, &options->scheme);
        tav_byte_buf_append(out, &separator);
    }
    tav_byte_buf_append(out, &options->host_name);
    if (options->port != 0) {
        /* Holds the longest text, ":65535" with 6 characters, plus the terminating zero. */
        char port_text[S_PORT_TEXT_MAX + 1];
        snprintf(port_text, sizeof(port_text), ":%hu", options->port);
        struct tav_byte_cursor port_cursor = tav_byte_cursor_from_c_str(port_text);
        tav_byte_buf_append(out, &port_cursor);
    }
    tav_byte_buf_append(out, &options->path);
    if (param_count > 0) {
        tav_byte_buf_write_u8(out, '?');
        for (size_t i = 0; i < param_count; ++i) {
            struct tav_uri_param *param = NULL;
            tav_array_list_get_at_ptr(options->query_params, (void **)&param, i);
            if (i > 0) {
                tav_byte_buf_write_u8(out, '&');
            }
            /* Keys and values are written as given, without percent-encoding, so callers must
               encode reserved characters beforehand. */
            tav_byte_buf_append(out, &param->key);
            tav_byte_buf_write_u8(out, '=');
            tav_byte_buf_append(out, &param->value);
        }
    } else if (options->query_string.len > 0) {
        tav_byte_buf_write_u8(out, '?');
        tav_byte_buf_append(out, &options->query_string);
    }
    /* Parsing the text just built fills in the parts, so a built record has the same form as a
       parsed one, and malformed pieces are reported the same way. */
    return s_parse_owned_text(uri);
}

void tav_uri_clean_up(struct tav_uri *uri) {
    /* A zeroed record, such as a failed init leaves behind, has no allocator and only gets cleared
       again. */
    if (uri->uri_str.allocator != NULL) {
        tav_byte_buf_clean_up(&uri->uri_str);
    }
    memset(uri, 0, sizeof(*uri));
}

/* This and the following accessors return pointers to fields of the record itself. A part missing
   from the URI shows as an empty cursor, not as a null pointer. */
const struct tav_byte_cursor *tav_uri_scheme(const struct tav_uri *uri) {
    return &uri->scheme;
}

const struct tav_byte_cursor *tav_uri_authority(const struct tav_uri *uri) {
    return &uri->authority;
}

const struct tav_byte_cursor *tav_uri_path(const struct tav_uri *uri) {
    return &uri->path;
}

const struct tav_byte_cursor *tav_uri_query_string(const struct tav_uri *uri) {
    return &uri->query_string;
}

const struct tav_byte_cursor *tav_uri_host_name(const struct tav_uri *uri) {
    return &uri->host_name;
}

const struct tav_byte_cursor *tav_uri_path_and_query(const struct tav_uri *uri) {
    return &uri->path_and_query;
}

/* Returns 0 when the URI names no port; no default is derived from the scheme. */
uint16_t tav_uri_port(const struct tav_uri *uri) {
    return uri->port;
}

/* Query parameters. ---------------------------------------------------------------------------- */

bool tav_uri_query_string_next_param(const struct tav_uri *uri, struct tav_uri_param *param) {
    const struct tav_byte_cursor *query = &uri->query_string;
    if (query->len == 0 || query->ptr == NULL) {
        return false;
    }
    const uint8_t *end = query->ptr + query->len;
    const uint8_t *position = query->ptr;
    /* param doubles as the iterator: a null value pointer starts at the beginning, otherwise the
       walk resumes where the previous value ended. Callers must zero it before the first call and
       leave its value unchanged between calls. */
    if (param->value.ptr != NULL) {
        position = param->value.ptr + param->value.len;
    }
    /* A value from outside this query string, for example one left over from another URI, ends the
       walk. */
    if (position < query->ptr || position > end) {
        return false;
    }

    while (position < end) {
        /* Steps over the separator before the next parameter and also over empty segments, so
           a=1&&b=2 yields just two parameters. */
        if (*position == '&') {
            ++position;
            continue;
        }
        const uint8_t *segment_end = memchr(position, '&', (size_t)(end - position));
        if (segment_end == NULL) {
            segment_end = end;
        }
        struct tav_byte_cursor segment = tav_byte_cursor_from_array(position, (size_t)(segment_end - position));
        /* The first equals sign splits the segment, so a=b=c gives the key a and the value b=c. */
        const uint8_t *equals = s_find_char(segment, '=');
        if (equals != NULL) {
            param->key = tav_byte_cursor_from_array(segment.ptr, (size_t)(equals - segment.ptr));
            param->value = tav_byte_cursor_from_array(equals + 1, (size_t)(segment_end - equals - 1));
        } else {
            param->key = segment;
            /* The empty value still needs a pointer to the end of the segment, because the next
               call resumes from it; null would restart the walk. */
            param->value.ptr = (uint8_t *)segment_end;
            param->value.len = 0;
        }
        return true;
    }
    return false;
}

/* Appends to out_params without clearing it. If a push fails, the parameters added before it stay
   in the list. The stored cursors still point into the URI's text. */
int tav_uri_query_string_params(const struct tav_uri *uri, struct tav_array_list *out_params) {
    struct tav_uri_param param;
    memset(&param, 0, sizeof(param));
    while (tav_uri_query_string_next_param(uri, &param)) {
        if (tav_array_list_push_back(out_params, &param)) {
            return -1;
        }
    }
    return 0;
}

/* Percent-encoding. ---------------------------------------------------------------------------- */

static bool s_is_unreserved(uint8_t c) {
    return tav_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

/* Keeps the slash as well, so that path separators survive; in a parameter it is encoded as %2F. */
static bool s_is_unreserved_path(uint8_t c) {
    return s_is_unreserved(c) || c == '/';
}

static int s_encode(struct tav_byte_buf *buffer, const struct tav_byte_cursor *cursor, bool (*keep)(uint8_t)) {
    /* Guards the multiplication by 3 below, which could otherwise wrap and reserve too little. */
    if (cursor->len > SIZE_MAX / 3) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    /* In the worst case each input byte becomes three, and reserving for that up front lets the
       loop write without bounds checks. */
    if (tav_byte_buf_reserve_relative(buffer, cursor->len * 3)) {
        return -1;
    }
    static const char s_upper_hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < cursor->len; ++i) {
        uint8_t c = cursor->ptr[i];
        if (keep(c)) {
            buffer->buffer[buffer->len++] = c;
        } else {
            buffer->buffer[buffer->len++] = '%';
            /* The high four bits come first: a space, 0x20, gives 2 and then 0, so it is written
               as %20. */
            buffer->buffer[buffer->len++] = (uint8_t)s_upper_hex[c >> 4];
            buffer->buffer[buffer->len++] = (uint8_t)s_upper_hex[c & 0x0F];
        }
    }
    return 0;
}

int tav_byte_buf_append_encoding_uri_path(struct tav_byte_buf *buffer, const struct tav_byte_cursor *cursor) {
    return s_encode(buffer, cursor, s_is_unreserved_path);
}

int tav_byte_buf_append_encoding_uri_param(struct tav_byte_buf *buffer, const struct tav_byte_cursor *cursor) {
    return s_encode(buffer, cursor, s_is_unreserved);
}

int tav_byte_buf_append_decoding_uri(struct tav_byte_buf *buffer, const struct tav_byte_cursor *cursor) {
    /* Decoding never lengthens the text, since a % sequence shrinks to one byte and other bytes
       are copied as they are, including a plus sign. */
    if (tav_byte_buf_reserve_relative(buffer, cursor->len)) {
        return -1;
    }
    struct tav_byte_cursor rest = *cursor;
    while (rest.len > 0) {
        uint8_t c = rest.ptr[0];
        tav_byte_cursor_advance(&rest, 1);
        if (c == '%') {
            uint8_t decoded = 0;
            if (!tav_byte_cursor_read_hex_u8(&rest, &decoded)) {
                /* The bytes decoded before the bad sequence remain in the buffer, so a caller that
                   wants the old content back must restore len itself. */
                return tav_raise_error(TAV_ERROR_MALFORMED_INPUT_STRING);
            }
            c = decoded;
        }
        buffer->buffer[buffer->len++] = c;
    }
    return 0;
}
