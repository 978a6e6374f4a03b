/*
 * Holds a reference-counted, ordered list of HTTP headers and the checks made on header names.
 * Adding a header copies its name and trimmed value into one block owned by the list, and places
 * pseudo-headers ahead of regular ones. Readers get cursors into those blocks, so they must hold a
 * reference while using them. The last release frees the blocks, then the list.
 */
#include <tav/http/private/hpack_header_field.h>

#include <tav/common/array_list.h>
#include <tav/common/assert.h>

#include <stdatomic.h>
#include <string.h>

/* Lower-case names of the header-name enumeration, by value. */
static const char *const s_lowercase_header_names[TAV_HTTP_HEADER_COUNT] = {
    [TAV_HTTP_HEADER_METHOD] = ":method",
    [TAV_HTTP_HEADER_SCHEME] = ":scheme",
    [TAV_HTTP_HEADER_AUTHORITY] = ":authority",
    [TAV_HTTP_HEADER_PATH] = ":path",
    [TAV_HTTP_HEADER_STATUS] = ":status",
    [TAV_HTTP_HEADER_CONNECTION] = "connection",
    [TAV_HTTP_HEADER_CONTENT_LENGTH] = "content-length",
    [TAV_HTTP_HEADER_EXPECT] = "expect",
    [TAV_HTTP_HEADER_TRANSFER_ENCODING] = "transfer-encoding",
    [TAV_HTTP_HEADER_COOKIE] = "cookie",
    [TAV_HTTP_HEADER_SET_COOKIE] = "set-cookie",
    [TAV_HTTP_HEADER_HOST] = "host",
    [TAV_HTTP_HEADER_CACHE_CONTROL] = "cache-control",
    [TAV_HTTP_HEADER_MAX_FORWARDS] = "max-forwards",
    [TAV_HTTP_HEADER_PRAGMA] = "pragma",
    [TAV_HTTP_HEADER_RANGE] = "range",
    [TAV_HTTP_HEADER_TE] = "te",
    [TAV_HTTP_HEADER_CONTENT_ENCODING] = "content-encoding",
    [TAV_HTTP_HEADER_CONTENT_TYPE] = "content-type",
    [TAV_HTTP_HEADER_CONTENT_RANGE] = "content-range",
    [TAV_HTTP_HEADER_TRAILER] = "trailer",
    [TAV_HTTP_HEADER_WWW_AUTHENTICATE] = "www-authenticate",
    [TAV_HTTP_HEADER_AUTHORIZATION] = "authorization",
    [TAV_HTTP_HEADER_PROXY_AUTHENTICATE] = "proxy-authenticate",
    [TAV_HTTP_HEADER_PROXY_AUTHORIZATION] = "proxy-authorization",
    [TAV_HTTP_HEADER_AGE] = "age",
    [TAV_HTTP_HEADER_EXPIRES] = "expires",
    [TAV_HTTP_HEADER_DATE] = "date",
    [TAV_HTTP_HEADER_LOCATION] = "location",
    [TAV_HTTP_HEADER_RETRY_AFTER] = "retry-after",
    [TAV_HTTP_HEADER_VARY] = "vary",
    [TAV_HTTP_HEADER_WARNING] = "warning",
    [TAV_HTTP_HEADER_UPGRADE] = "upgrade",
    [TAV_HTTP_HEADER_KEEP_ALIVE] = "keep-alive",
    [TAV_HTTP_HEADER_PROXY_CONNECTION] = "proxy-connection",
};

/* Compares the name with one table entry after another, starting at 1 because slot 0 has no
   string. */
enum tav_http_header_name tav_http_lowercase_str_to_header_name(struct tav_byte_cursor name) {
    for (int i = 1; i < TAV_HTTP_HEADER_COUNT; ++i) {
        if (tav_byte_cursor_eq_c_str(&name, s_lowercase_header_names[i])) {
            return (enum tav_http_header_name)i;
        }
    }
    return TAV_HTTP_HEADER_UNKNOWN;
}

static bool s_is_lowercase_token_char(uint8_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    /* The zero test is needed because strchr also finds the terminating null of its string and
       would accept a zero byte. */
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != NULL;
}

/* An empty name is refused, and so is one with a capital letter. The colon is not in the accepted
   set either, so pseudo-header names such as ":path" also give false. */
bool tav_strutil_is_lowercase_http_token(struct tav_byte_cursor token) {
    if (token.len == 0) {
        return false;
    }
    for (size_t i = 0; i < token.len; ++i) {
        if (!s_is_lowercase_token_char(token.ptr[i])) {
            return false;
        }
    }
    return true;
}

struct tav_http_headers {
    struct tav_allocator *allocator;
    struct tav_array_list array_list; /* of struct tav_http_header */
    atomic_size_t refcount;
};

/* The caller starts out with the one reference and gives it up through tav_http_headers_release. */
struct tav_http_headers *tav_http_headers_new(struct tav_allocator *allocator) {
    TAV_PRECONDITION(allocator);
    struct tav_http_headers *headers = tav_mem_calloc(allocator, 1, sizeof(struct tav_http_headers));
    if (!headers) {
        return NULL;
    }
    headers->allocator = allocator;
    atomic_init(&headers->refcount, 1);
    if (tav_array_list_init_dynamic(&headers->array_list, allocator, 16, sizeof(struct tav_http_header))) {
        tav_mem_release(allocator, headers);
        return NULL;
    }
    return headers;
}

void tav_http_headers_acquire(struct tav_http_headers *headers) {
    TAV_PRECONDITION(headers);
    atomic_fetch_add(&headers->refcount, 1);
}

/* Accepts NULL. The value before the subtraction decides: whoever sees 1 held the last reference
   and does the freeing, so two threads releasing at once cannot both do it. */
void tav_http_headers_release(struct tav_http_headers *headers) {
    if (!headers) {
        return;
    }
    size_t prev = atomic_fetch_sub(&headers->refcount, 1);
    TAV_ASSERT(prev > 0);
    if (prev != 1) {
        return;
    }
    const size_t count = tav_array_list_length(&headers->array_list);
    for (size_t i = 0; i < count; ++i) {
        struct tav_http_header *header = NULL;
        tav_array_list_get_at_ptr(&headers->array_list, (void **)&header, i);
        /* Name and value share one block that starts at the name, so this one release covers both. */
        tav_mem_release(headers->allocator, header->name.ptr);
    }
    tav_array_list_clean_up(&headers->array_list);
    tav_mem_release(headers->allocator, headers);
}

static bool s_is_http_whitespace(uint8_t c) {
    return c == ' ' || c == '\t';
}

static bool s_is_pseudo_header_name(struct tav_byte_cursor name) {
    return name.len > 0 && name.ptr[0] == ':';
}

/* Stores a private copy, so the caller's buffers may go once this returns. An empty name is an
   error, which also means the block is at least one byte long. */
int tav_http_headers_add_header(struct tav_http_headers *headers, const struct tav_http_header *header) {
    TAV_PRECONDITION(headers);
    TAV_PRECONDITION(header);
    if (header->name.len == 0) {
        return tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_NAME);
    }
    /* Spaces and tabs are dropped only around the value: " a b " is stored as "a b". Lengths below
       use the trimmed value. */
    struct tav_byte_cursor value = tav_byte_cursor_trim_pred(&header->value, s_is_http_whitespace);
    if (header->name.len > SIZE_MAX - value.len) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    uint8_t *block = tav_mem_acquire(headers->allocator, header->name.len + value.len);
    if (!block) {
        return TAV_OP_ERR;
    }
    memcpy(block, header->name.ptr, header->name.len);
    /* An empty value may come with a null pointer, which memcpy must not be given even for zero
       bytes. */
    if (value.len > 0) {
        memcpy(block + header->name.len, value.ptr, value.len);
    }
    struct tav_http_header stored = {
        .name = {.len = header->name.len, .ptr = block},
        .value = {.len = value.len, .ptr = block + header->name.len},
        .compression = header->compression,
    };

    const size_t count = tav_array_list_length(&headers->array_list);
    bool front = false;
    /* Pseudo-headers stay in front of regular ones, so the last entry tells enough: if it is a
       pseudo-header, so are the others, and appending keeps the order. */
    if (count > 0 && s_is_pseudo_header_name(stored.name)) {
        struct tav_http_header last;
        tav_array_list_back(&headers->array_list, &last);
        front = !s_is_pseudo_header_name(last.name);
    }
    if (tav_array_list_push_back(&headers->array_list, &stored)) {
        tav_mem_release(headers->allocator, block);
        return TAV_OP_ERR;
    }
    /* With two regular headers stored, the new one moves from index 2 to 1 to 0 and they keep
       their order. Later pseudo-headers land in front of earlier ones: adding host, :method, :path
       gives :path, :method, host. */
    if (front) {
        /* Bubble the new header from the back to index 0. */
        for (size_t i = count; i > 0; --i) {
            tav_array_list_swap(&headers->array_list, i, i - 1);
        }
    }
    return TAV_OP_SUCCESS;
}

/* Headers added this way may enter the HPACK dynamic table; use tav_http_headers_add_header to
   choose another compression setting. */
int tav_http_headers_add(struct tav_http_headers *headers, struct tav_byte_cursor name, struct tav_byte_cursor value) {
    struct tav_http_header header = {
        .name = name,
        .value = value,
        .compression = TAV_HTTP_HEADER_COMPRESSION_USE_CACHE,
    };
    return tav_http_headers_add_header(headers, &header);
}

size_t tav_http_headers_count(const struct tav_http_headers *headers) {
    TAV_PRECONDITION(headers);
    return tav_array_list_length(&headers->array_list);
}

/* The cursors in out_header point into the list's own block and are not to be freed by the caller. */
int tav_http_headers_get_index(const struct tav_http_headers *headers, size_t index, struct tav_http_header *out_header) {
    TAV_PRECONDITION(headers);
    TAV_PRECONDITION(out_header);
    return tav_array_list_get_at(&headers->array_list, out_header, index);
}
