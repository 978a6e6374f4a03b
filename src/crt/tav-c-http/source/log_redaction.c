/*
 * Keeps credentials out of logged requests. Header names and query parameter names are matched,
 * ignoring case, against two fixed tables, and a request target can be copied into a buffer with
 * its secret query values replaced by one shared marker. The copy walks the query parameter by
 * parameter and applies the same name test that callers can use directly. No state is kept between
 * calls; the only memory that grows is the caller's buffer.
 */
#include <tav/http/log_redaction.h>

#include <tav/common/macros.h>

/* The length comes from sizeof, so the argument must be a string literal or a char array; a
   pointer would give the size of the pointer instead. */
#define S_CURSOR(text)                                                                                                 \
    { .len = sizeof(text) - 1, .ptr = (uint8_t *)(text) }

const struct tav_byte_cursor g_tav_http_redacted = S_CURSOR("<redacted>");

/* Headers whose values are credentials, session tokens, cookies or encryption keys. */
static const char *const s_secret_headers[] = {
    "authorization",
    "proxy-authorization",
    "x-crv-security-token",
    "x-crv-casksession-token",
    "x-crv-portico_bearer_token",
    "x-tav-drover-metadata-token",
    "cookie",
    "set-cookie",
    "x-crv-server-side-encryption-customer-key",
    "x-crv-copy-source-server-side-encryption-customer-key",
};

/* Query parameters of a signed (presigned) request that carry its signature, credential or tokens. */
static const char *const s_secret_query_params[] = {
    "x-crv-signature",
    "x-crv-credential",
    "x-crv-security-token",
    "x-crv-casksession-token",
};

static bool s_in_list(struct tav_byte_cursor name, const char *const *list, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (tav_byte_cursor_eq_c_str_ignore_case(&name, list[i])) {
            return true;
        }
    }
    return false;
}

bool tav_http_header_is_secret(struct tav_byte_cursor name) {
    return s_in_list(name, s_secret_headers, TAV_ARRAY_SIZE(s_secret_headers));
}

/* The returned table is static and shared, so the caller must not free it; count must not be NULL. */
const char *const *tav_http_secret_header_names(size_t *count) {
    *count = TAV_ARRAY_SIZE(s_secret_headers);
    return s_secret_headers;
}

bool tav_http_query_param_is_secret(struct tav_byte_cursor name) {
    return s_in_list(name, s_secret_query_params, TAV_ARRAY_SIZE(s_secret_query_params));
}

static bool s_ends_query(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static int s_append_range(struct tav_byte_buf *out, const uint8_t *begin, const uint8_t *end) {
    struct tav_byte_cursor piece = {.len = (size_t)(end - begin), .ptr = (uint8_t *)begin};
    return piece.len == 0 ? 0 : tav_byte_buf_append_dynamic(out, &piece);
}

/* Only the first query is redacted: from the whitespace that ends it, the rest of text is copied
   as it is. On failure out may already hold part of the result. */
int tav_http_append_redacted_target(struct tav_byte_buf *out, struct tav_byte_cursor text) {
    const uint8_t *at = text.ptr;
    const uint8_t *const end = text.ptr + text.len;
    while (at < end && *at != '?') {
        ++at;
    }
    if (at == end) {
        return s_append_range(out, text.ptr, end);
    }
    ++at; /* the '?' is copied with the path */
    if (s_append_range(out, text.ptr, at)) {
        return -1;
    }
    /* One parameter per pass: its name (up to '=', '&' or the query's end), then its value. */
    while (at < end && !s_ends_query(*at)) {
        const uint8_t *name_end = at;
        while (name_end < end && *name_end != '=' && *name_end != '&' && !s_ends_query(*name_end)) {
            ++name_end;
        }
        const uint8_t *value_end = name_end;
        while (value_end < end && *value_end != '&' && !s_ends_query(*value_end)) {
            ++value_end;
        }
        struct tav_byte_cursor name = {.len = (size_t)(name_end - at), .ptr = (uint8_t *)at};
        /* The range is non-empty only when an '=' follows the name. So "X-Crv-Signature=ab&v=1"
           becomes "X-Crv-Signature=<redacted>&v=1", an empty value after '=' gets the marker too,
           and a bare "X-Crv-Signature" is copied unchanged. */
        if (name_end < value_end && tav_http_query_param_is_secret(name)) {
            /* name and '=' as they are, the value replaced */
            if (s_append_range(out, at, name_end + 1) || tav_byte_buf_append_dynamic(out, &g_tav_http_redacted)) {
                return -1;
            }
        } else if (s_append_range(out, at, value_end)) {
            return -1;
        }
        at = value_end;
        if (at < end && *at == '&') {
            if (s_append_range(out, at, at + 1)) {
                return -1;
            }
            ++at;
        }
    }
    return s_append_range(out, at, end);
}
