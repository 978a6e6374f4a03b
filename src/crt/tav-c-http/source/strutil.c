/*
 * Checks byte ranges against the character rules of HTTP for names, field values, reason phrases
 * and request targets, and trims whitespace. The checks go byte by byte through small predicates,
 * keep no state and report only true or false.
 */
#include <tav/http/strutil.h>

static bool s_is_whitespace(uint8_t c) {
    return c == '\t' || c == ' ';
}

static bool s_is_token_char(uint8_t c, bool lowercase_only) {
    if (c >= '0' && c <= '9') {
        return true;
    }
    if (c >= 'a' && c <= 'z') {
        return true;
    }
    /* Uppercase is the only class the flag affects: "Host" is a token but fails the lowercase
       check at 'H'. */
    if (c >= 'A' && c <= 'Z') {
        return !lowercase_only;
    }
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

/* Rejects 0x7F and the control bytes other than tab; bytes from 0x80 up pass, so UTF-8 text is
   accepted. */
static bool s_is_field_content(uint8_t c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
}

struct tav_byte_cursor tav_strutil_trim_http_whitespace(struct tav_byte_cursor cursor) {
    return tav_byte_cursor_trim_pred(&cursor, s_is_whitespace);
}

static bool s_is_token(struct tav_byte_cursor token, bool lowercase_only) {
    if (token.len == 0) {
        return false;
    }
    for (size_t i = 0; i < token.len; ++i) {
        if (!s_is_token_char(token.ptr[i], lowercase_only)) {
            return false;
        }
    }
    return true;
}

bool tav_strutil_is_http_token(struct tav_byte_cursor token) {
    return s_is_token(token, false);
}

bool tav_strutil_is_lowercase_http_token(struct tav_byte_cursor token) {
    return s_is_token(token, true);
}

bool tav_strutil_is_http_field_value(struct tav_byte_cursor cursor) {
    if (cursor.len == 0) {
        return true;
    }
    /* Whitespace is refused only at the ends: "a b" passes, " a" does not. */
    if (s_is_whitespace(cursor.ptr[0]) || s_is_whitespace(cursor.ptr[cursor.len - 1])) {
        return false;
    }
    for (size_t i = 0; i < cursor.len; ++i) {
        if (!s_is_field_content(cursor.ptr[i])) {
            return false;
        }
    }
    return true;
}

/* Unlike a field value, a phrase may begin or end with whitespace; an empty one passes too. */
bool tav_strutil_is_http_reason_phrase(struct tav_byte_cursor cursor) {
    for (size_t i = 0; i < cursor.len; ++i) {
        if (!s_is_field_content(cursor.ptr[i])) {
            return false;
        }
    }
    return true;
}

bool tav_strutil_is_http_request_target(struct tav_byte_cursor cursor) {
    if (cursor.len == 0) {
        return false;
    }
    for (size_t i = 0; i < cursor.len; ++i) {
        /* Covers space, tab, CR and LF, which would break up the request line. */
        if (cursor.ptr[i] <= 0x20) {
            return false;
        }
    }
    return true;
}

/* Looks at the first byte only, so ":" alone passes. */
bool tav_strutil_is_http_pseudo_header_name(struct tav_byte_cursor cursor) {
    return cursor.len > 0 && cursor.ptr[0] == ':';
}
