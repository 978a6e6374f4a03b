/*
 * Stores HTTP headers in a reference-counted list and builds request and response messages on top
 * of it, for HTTP/1.1 and HTTP/2. A message routes its method, path and status by version:
 * HTTP/1.1 keeps them in its own fields, while HTTP/2 keeps them as pseudo-headers in the list,
 * ahead of the regular headers. An HTTP/1.1 message can be converted into a new HTTP/2 one. The
 * stream functions hold little logic and mostly forward through vtables, rejecting a call when an
 * optional slot is empty. Reference counts are atomic, but the header list and message fields have
 * no lock.
 */
#include <tav/http/private/connection_impl.h>
#include <tav/http/private/request_response_impl.h>
#include <tav/http/strutil.h>

#include <tav/common/array_list.h>
#include <tav/common/string.h>

#include <stdio.h>
#include <string.h>

/* ---- headers ---------------------------------------------------------------------------------- */

struct tav_http_headers {
    /* Used for this struct and for the string block behind each entry, so blocks must go back to
       this same allocator. */
    struct tav_allocator *alloc;
    /* Each entry owns one heap block that holds its name bytes followed directly by its value
       bytes. name.ptr is the start of that block and is the pointer to release; value.ptr points
       into the middle of it and must never be released. Pseudo-headers stay ahead of regular
       headers. */
    struct tav_array_list array_list; /* of struct tav_http_header */
    /* Starts at 1 for the creator; a message built on an existing list holds a further reference. */
    size_t refcount;
};

/* Name matching for get, set and erase goes through here, so "Host" and "host" are the same
   header. Stored names still keep the case they were added with. */
bool tav_http_header_name_eq(struct tav_byte_cursor name_a, struct tav_byte_cursor name_b) {
    return tav_byte_cursor_eq_ignore_case(&name_a, &name_b);
}

struct tav_http_headers *tav_http_headers_new(struct tav_allocator *allocator) {
    struct tav_http_headers *headers = tav_mem_calloc(allocator, 1, sizeof(struct tav_http_headers));
    if (!headers) {
        return NULL;
    }
    headers->alloc = allocator;
    headers->refcount = 1;
    /* If the list cannot be set up, only the struct itself exists yet, so releasing it undoes
       everything. */
    if (tav_array_list_init_dynamic(&headers->array_list, allocator, 16, sizeof(struct tav_http_header))) {
        tav_mem_release(allocator, headers);
        return NULL;
    }
    return headers;
}

void tav_http_headers_acquire(struct tav_http_headers *headers) {
    if (headers) {
        /* Relaxed order is enough for an increment: the caller already holds a reference, so the
           object cannot disappear meanwhile, and nothing else is published by this step. */
        __atomic_add_fetch(&headers->refcount, 1, __ATOMIC_RELAXED);
    }
}

void tav_http_headers_release(struct tav_http_headers *headers) {
    if (!headers) {
        return;
    }
    /* Acquire-release order makes writes done by other threads before they dropped their
       references visible to the thread that reaches zero and tears the list down. */
    if (__atomic_sub_fetch(&headers->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        /* The array list stores only cursors, so the string blocks have to be released before the
           array that leads to them is cleaned up. */
        tav_http_headers_clear(headers);
        tav_array_list_clean_up(&headers->array_list);
        tav_mem_release(headers->alloc, headers);
    }
}

/* Copies one header into the list. Callers' strings are copied, so they need not outlive the call.
   A pseudo-header goes to the front if front is set or if regular headers are already present; a
   regular header goes to the end whatever front says. On success out_block, if given, receives the
   string block, which identifies the entry even after its index changes. On failure the list keeps
   its former entries. */
static int s_http_headers_add_header_impl(
    struct tav_http_headers *headers, const struct tav_http_header *header_orig, bool front, uint8_t **out_block) {
    struct tav_http_header header = {.compression = header_orig->compression};
    if (header_orig->name.len == 0) {
        return tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_NAME);
    }
    /* Only the value is trimmed; the name is stored as given. A value of nothing but whitespace
       becomes empty, which is allowed, unlike an empty name. */
    struct tav_byte_cursor value = tav_strutil_trim_http_whitespace(header_orig->value);
    size_t total_len = 0;
    /* Without this check a wrapped sum would give a block smaller than the two copies below. */
    if (__builtin_add_overflow(header_orig->name.len, value.len, &total_len)) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    /* One block serves both strings. For name "Accept" and value " a " the trimmed value has
       length 1, so 7 bytes are acquired: the name takes offsets 0 to 5 and the value offset 6. */
    uint8_t *strmem = tav_mem_acquire(headers->alloc, total_len);
    if (!strmem) {
        return -1;
    }
    memcpy(strmem, header_orig->name.ptr, header_orig->name.len);
    /* An empty value may come with a null pointer, which must not be passed to memcpy. */
    if (value.len) {
        memcpy(strmem + header_orig->name.len, value.ptr, value.len);
    }
    header.name = tav_byte_cursor_from_array(strmem, header_orig->name.len);
    header.value = tav_byte_cursor_from_array(strmem + header_orig->name.len, value.len);

    size_t count = tav_array_list_length(&headers->array_list);
    bool pseudo = tav_strutil_is_http_pseudo_header_name(header.name);
    /* Since pseudo-headers come first, looking at the last entry is enough: if it is a
       pseudo-header, so are all the others, and appending keeps the order. With [":method",
       "accept"], adding ":path" finds "accept" last and goes to the front. In an empty list the
       front and the end are the same place, so a plain append does. */
    if (pseudo && count > 0) {
        struct tav_http_header last;
        tav_array_list_get_at(&headers->array_list, &last, count - 1);
        front = front || !tav_strutil_is_http_pseudo_header_name(last.name);
    } else {
        front = false;
    }
    if (front) {
        /* Move everything up one place and put the new header at index 0. */
        if (tav_array_list_push_back(&headers->array_list, &header)) {
            goto error;
        }
        /* Swapping downwards keeps the older entries in their relative order. With count 2 the new
           entry starts at index 2, then swaps with 1 and with 0, turning [a, b, new] into [new, a,
           b]. */
        for (size_t i = count; i > 0; --i) {
            tav_array_list_swap(&headers->array_list, i, i - 1);
        }
    } else if (tav_array_list_push_back(&headers->array_list, &header)) {
        goto error;
    }
    if (out_block) {
        *out_block = strmem;
    }
    return 0;

error:
    /* The list did not take the entry, so the block has no other owner and is released here. */
    tav_mem_release(headers->alloc, strmem);
    return -1;
}

int tav_http_headers_add_header(struct tav_http_headers *headers, const struct tav_http_header *header) {
    return s_http_headers_add_header_impl(headers, header, false, NULL);
}

int tav_http_headers_add(struct tav_http_headers *headers, struct tav_byte_cursor name, struct tav_byte_cursor value) {
    struct tav_http_header header = {.name = name, .value = value};
    return tav_http_headers_add_header(headers, &header);
}

/* Releases the string block of each entry and empties the list, which can be filled again
   afterwards. Cursors obtained earlier from the getters dangle after this call. */
void tav_http_headers_clear(struct tav_http_headers *headers) {
    struct tav_http_header *header = NULL;
    const size_t count = tav_array_list_length(&headers->array_list);
    for (size_t i = 0; i < count; ++i) {
        tav_array_list_get_at_ptr(&headers->array_list, (void **)&header, i);
        tav_mem_release(headers->alloc, header->name.ptr);
    }
    tav_array_list_clear(&headers->array_list);
}

/* Removes one entry without a bounds check, so callers must pass an index below the current
   length. The block is released before the array erase because header points at the array slot,
   which the erase refills with the next entry or drops. */
static void s_http_headers_erase_index(struct tav_http_headers *headers, size_t index) {
    struct tav_http_header *header = NULL;
    tav_array_list_get_at_ptr(&headers->array_list, (void **)&header, index);
    tav_mem_release(headers->alloc, header->name.ptr);
    tav_array_list_erase(&headers->array_list, index);
}

/* Checked form of the helper above for indexes that come from outside. Entries after the erased
   one move down by one, so indexes a caller remembered beyond it are no longer right. */
int tav_http_headers_erase_index(struct tav_http_headers *headers, size_t index) {
    if (index >= tav_array_list_length(&headers->array_list)) {
        return tav_raise_error(TAV_ERROR_INVALID_INDEX);
    }
    s_http_headers_erase_index(headers, index);
    return 0;
}

int tav_http_headers_erase(struct tav_http_headers *headers, struct tav_byte_cursor name) {
    bool erased_any = false;
    struct tav_http_header *header = NULL;
    /* Walks from the end because an erase shifts only the entries behind it, which have been
       visited already. Erasing "a" from [a, b, a] removes index 2, then checks 1, then removes 0;
       a forward walk would skip the entry that slides into an erased slot. */
    for (size_t n = tav_array_list_length(&headers->array_list); n > 0; --n) {
        const size_t i = n - 1;
        tav_array_list_get_at_ptr(&headers->array_list, (void **)&header, i);
        if (tav_http_header_name_eq(header->name, name)) {
            s_http_headers_erase_index(headers, i);
            erased_any = true;
        }
    }
    if (!erased_any) {
        /* Finding nothing to erase counts as a failure, so callers that only want the header gone
           have to accept this error. */
        return tav_raise_error(TAV_ERROR_HTTP_HEADER_NOT_FOUND);
    }
    return 0;
}

/* Erases only the first entry that matches both parts; later duplicates stay. The name is compared
   without regard to case, but the value must match byte for byte. Stored values were trimmed when
   added, so a value passed with surrounding whitespace finds nothing. */
int tav_http_headers_erase_value(
    struct tav_http_headers *headers, struct tav_byte_cursor name, struct tav_byte_cursor value) {
    struct tav_http_header *header = NULL;
    const size_t count = tav_array_list_length(&headers->array_list);
    for (size_t i = 0; i < count; ++i) {
        tav_array_list_get_at_ptr(&headers->array_list, (void **)&header, i);
        if (tav_http_header_name_eq(header->name, name) && tav_byte_cursor_eq(&header->value, &value)) {
            s_http_headers_erase_index(headers, i);
            return 0;
        }
    }
    return tav_raise_error(TAV_ERROR_HTTP_HEADER_NOT_FOUND);
}

/* Adds all headers or none: if one fails, the ones added before it by this call are removed and
   the older entries remain. */
int tav_http_headers_add_array(struct tav_http_headers *headers, const struct tav_http_header *array, size_t count) {
    if (count == 0) {
        return 0;
    }
    /* The blocks this call adds, so that a failure can take exactly them back (pseudo-headers may
     * have gone to the front). */
    uint8_t **added = tav_mem_calloc(headers->alloc, count, sizeof(uint8_t *));
    if (!added) {
        return -1;
    }
    size_t num_added = 0;
    for (size_t i = 0; i < count; ++i) {
        /* num_added advances only after success, so added[0] to added[num_added - 1] are exactly
           the blocks to take back, and the failing header has left nothing in the list. */
        if (s_http_headers_add_header_impl(headers, &array[i], false, &added[num_added])) {
            goto error;
        }
        ++num_added;
    }
    tav_mem_release(headers->alloc, added);
    return 0;

error:
    /* Matching is by block address, not by name or index, because the list may already hold an
       equal header, and a pseudo-header moved to the front shifts the other indexes. Live blocks
       have distinct addresses, so each match is an entry from this call. Walking backwards keeps
       the unvisited indexes valid while erasing. */
    for (size_t n = tav_array_list_length(&headers->array_list); n > 0; --n) {
        struct tav_http_header *header = NULL;
        tav_array_list_get_at_ptr(&headers->array_list, (void **)&header, n - 1);
        for (size_t k = 0; k < num_added; ++k) {
            if (added[k] == header->name.ptr) {
                s_http_headers_erase_index(headers, n - 1);
                break;
            }
        }
    }
    tav_mem_release(headers->alloc, added);
    return -1;
}

/* Replaces all headers of this name with a single one. The new header is added before the old ones
   are erased, so a failed add leaves the old ones in place, and value may point into the entry
   being replaced because it has been copied by then. It is not put in the old one's position: a
   regular header moves to the end, a pseudo-header to the front. */
int tav_http_headers_set(struct tav_http_headers *headers, struct tav_byte_cursor name, struct tav_byte_cursor value) {
    const size_t prev_count = tav_http_headers_count(headers);
    bool pseudo = tav_strutil_is_http_pseudo_header_name(name);
    struct tav_http_header header = {.name = name, .value = value};
    if (s_http_headers_add_header_impl(headers, &header, pseudo, NULL)) {
        return -1;
    }
    /* The new header sits at index 0 (front) or at prev_count (end); erase the older matches. */
    const size_t start = pseudo ? 1 : 0;
    struct tav_http_header *existing = NULL;
    /* Covers just the older entries, again from the end. With prev_count 3, a pseudo-header sits
       at index 0 and the loop visits 3, 2, 1; a regular header sits at index 3 and the loop visits
       2, 1, 0. The new entry is never visited, though it has the same name. */
    for (size_t n = start + prev_count; n > start; --n) {
        const size_t i = n - 1;
        tav_array_list_get_at_ptr(&headers->array_list, (void **)&existing, i);
        if (tav_http_header_name_eq(existing->name, name)) {
            s_http_headers_erase_index(headers, i);
        }
    }
    return 0;
}

size_t tav_http_headers_count(const struct tav_http_headers *headers) {
    return tav_array_list_length(&headers->array_list);
}

int tav_http_headers_get_index(
    const struct tav_http_headers *headers, size_t index, struct tav_http_header *out_header) {
    if (index >= tav_array_list_length(&headers->array_list)) {
        return tav_raise_error(TAV_ERROR_INVALID_INDEX);
    }
    /* Copies the cursors, not the bytes: out_header points into the list's storage and is usable
       only until that entry is erased or the list is cleared or freed. */
    return tav_array_list_get_at(&headers->array_list, out_header, index);
}

/* Returns the first entry with this name; duplicates need get_all or a walk by index. out_value
   borrows the list's storage, so it ends with the entry. If nothing matches, out_value is left as
   it was. */
int tav_http_headers_get(
    const struct tav_http_headers *headers, struct tav_byte_cursor name, struct tav_byte_cursor *out_value) {
    struct tav_http_header *header = NULL;
    const size_t count = tav_array_list_length(&headers->array_list);
    for (size_t i = 0; i < count; ++i) {
        tav_array_list_get_at_ptr(&headers->array_list, (void **)&header, i);
        if (tav_http_header_name_eq(header->name, name)) {
            *out_value = header->value;
            return 0;
        }
    }
    return tav_raise_error(TAV_ERROR_HTTP_HEADER_NOT_FOUND);
}

/* Joins the values of all entries with this name, in list order, into a new string that the caller
   owns. Entries "a" and "b" give "a, b". Returns NULL if there is no match or an allocation fails. */
struct tav_string *tav_http_headers_get_all(const struct tav_http_headers *headers, struct tav_byte_cursor name) {
    struct tav_byte_buf buf;
    if (tav_byte_buf_init(&buf, headers->alloc, 0)) {
        return NULL;
    }
    struct tav_string *result = NULL;
    bool found = false;
    struct tav_http_header *header = NULL;
    const struct tav_byte_cursor separator = tav_byte_cursor_from_c_str(", ");
    const size_t count = tav_array_list_length(&headers->array_list);
    for (size_t i = 0; i < count; ++i) {
        tav_array_list_get_at_ptr(&headers->array_list, (void **)&header, i);
        if (!tav_http_header_name_eq(header->name, name)) {
            continue;
        }
        /* found, rather than the buffer length, decides on the separator, so that an empty first
           value still counts: "" and "b" give ", b". */
        if (found && tav_byte_buf_append_dynamic(&buf, &separator)) {
            goto done;
        }
        if (tav_byte_buf_append_dynamic(&buf, &header->value)) {
            goto done;
        }
        found = true;
    }
    if (!found) {
        tav_raise_error(TAV_ERROR_HTTP_HEADER_NOT_FOUND);
        goto done;
    }
    result = tav_string_new_from_buf(headers->alloc, &buf);
done:
    tav_byte_buf_clean_up(&buf);
    return result;
}

bool tav_http_headers_has(const struct tav_http_headers *headers, struct tav_byte_cursor name) {
    struct tav_byte_cursor value;
    /* Built on get, so a false result also raises TAV_ERROR_HTTP_HEADER_NOT_FOUND. */
    return tav_http_headers_get(headers, name, &value) == 0;
}

/* The HTTP/2 getters and setters from here on are plain header lookups under a fixed pseudo-header
   name. Getters return a cursor that borrows the list's storage. Setters replace an earlier value
   and put the header first, so setting the method and then the path leaves the path in front. */
int tav_http2_headers_get_request_method(
    const struct tav_http_headers *h2_headers, struct tav_byte_cursor *out_method) {
    return tav_http_headers_get(h2_headers, tav_http_header_method, out_method);
}
int tav_http2_headers_set_request_method(struct tav_http_headers *h2_headers, struct tav_byte_cursor method) {
    return tav_http_headers_set(h2_headers, tav_http_header_method, method);
}
int tav_http2_headers_get_request_scheme(
    const struct tav_http_headers *h2_headers, struct tav_byte_cursor *out_scheme) {
    return tav_http_headers_get(h2_headers, tav_http_header_scheme, out_scheme);
}
int tav_http2_headers_set_request_scheme(struct tav_http_headers *h2_headers, struct tav_byte_cursor scheme) {
    return tav_http_headers_set(h2_headers, tav_http_header_scheme, scheme);
}
int tav_http2_headers_get_request_authority(
    const struct tav_http_headers *h2_headers, struct tav_byte_cursor *out_authority) {
    return tav_http_headers_get(h2_headers, tav_http_header_authority, out_authority);
}
int tav_http2_headers_set_request_authority(struct tav_http_headers *h2_headers, struct tav_byte_cursor authority) {
    return tav_http_headers_set(h2_headers, tav_http_header_authority, authority);
}
int tav_http2_headers_get_request_path(const struct tav_http_headers *h2_headers, struct tav_byte_cursor *out_path) {
    return tav_http_headers_get(h2_headers, tav_http_header_path, out_path);
}
int tav_http2_headers_set_request_path(struct tav_http_headers *h2_headers, struct tav_byte_cursor path) {
    return tav_http_headers_set(h2_headers, tav_http_header_path, path);
}

/* Parses the text of the status header into an int. out_status_code is written only on success; a
   missing header, text that is not a number and a number too large for int all return an error. */
int tav_http2_headers_get_response_status(const struct tav_http_headers *h2_headers, int *out_status_code) {
    struct tav_byte_cursor status_str;
    if (tav_http_headers_get(h2_headers, tav_http_header_status, &status_str)) {
        return -1;
    }
    uint64_t status = 0;
    if (tav_byte_cursor_utf8_parse_u64(status_str, &status)) {
        return -1;
    }
    /* The parser accepts 64-bit values, so 3000000000 gets this far although it does not fit in an
       int; the cast below needs this check first. */
    if (status > INT32_MAX) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    *out_status_code = (int)status;
    return 0;
}

/* Stores the code as exactly three digits, so 7 becomes "007" and 200 becomes "200". */
int tav_http2_headers_set_response_status(struct tav_http_headers *h2_headers, int status_code) {
    if (status_code < 0 || status_code > 999) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    /* Three digits and the terminator fill the four bytes exactly, which is why the range check
       above has to come first. The buffer lives on the stack, but the header list copies it before
       this function returns. */
    char status_str[4];
    snprintf(status_str, sizeof(status_str), "%03d", status_code);
    return tav_http_headers_set(h2_headers, tav_http_header_status, tav_byte_cursor_from_c_str(status_str));
}

/* ---- messages --------------------------------------------------------------------------------- */

struct tav_http_message {
    struct tav_allocator *allocator;
    /* Never null once the message is built. It may be shared with the caller or with other
       messages, in which case a change made through one is seen by all. */
    struct tav_http_headers *headers;
    /* The message holds one reference to it, or it is null if there is no body. */
    struct tav_input_stream *body_stream;
    size_t refcount;
    /* Fixed at creation; it decides whether method, path and status live in the fields below or in
       the header list. */
    enum tav_http_version http_version;
    /* Used by HTTP/1.1 messages only. The two arms share memory, so they must be reached through
       the pointers below, which show the arm in use. */
    union {
        struct tav_http_message_request_data {
            struct tav_string *method;
            struct tav_string *path;
        } request;
        struct tav_http_message_response_data {
            int status;
        } response;
    } subclass_data;
    /* Exactly one of these two pointers is non-null, and that is what makes the message a request
       or a response. It points into this same struct, so a message must not be copied by value. */
    struct tav_http_message_request_data *request_data;
    struct tav_http_message_response_data *response_data;
};

/* Common constructor. The zeroed allocation leaves the body, method and path null, which the
   getters and the release code rely on. With existing_headers the message takes its own reference
   and the caller keeps theirs; without it the message creates an empty list. */
static struct tav_http_message *s_message_new_common(
    struct tav_allocator *allocator,
    struct tav_http_headers *existing_headers,
    bool is_request,
    enum tav_http_version version) {

    struct tav_http_message *message = tav_mem_calloc(allocator, 1, sizeof(struct tav_http_message));
    if (!message) {
        return NULL;
    }
    message->allocator = allocator;
    message->refcount = 1;
    message->http_version = version;
    if (existing_headers) {
        message->headers = existing_headers;
        tav_http_headers_acquire(existing_headers);
    } else {
        message->headers = tav_http_headers_new(allocator);
        if (!message->headers) {
            tav_mem_release(allocator, message);
            return NULL;
        }
    }
    if (is_request) {
        message->request_data = &message->subclass_data.request;
    } else {
        message->response_data = &message->subclass_data.response;
        /* Marks the status as not set yet, since the zero left by the allocation would otherwise
           read as a real status. */
        message->response_data->status = TAV_HTTP_STATUS_CODE_UNKNOWN;
    }
    return message;
}

/* The list is shared, not copied: later changes to existing_headers show up in this message, and
   the other way round. */
struct tav_http_message *
tav_http_message_new_request_with_headers(struct tav_allocator *allocator, struct tav_http_headers *existing_headers) {
    return s_message_new_common(allocator, existing_headers, true, TAV_HTTP_VERSION_1_1);
}

struct tav_http_message *tav_http_message_new_request(struct tav_allocator *allocator) {
    return s_message_new_common(allocator, NULL, true, TAV_HTTP_VERSION_1_1);
}

struct tav_http_message *tav_http2_message_new_request(struct tav_allocator *allocator) {
    return s_message_new_common(allocator, NULL, true, TAV_HTTP_VERSION_2);
}

struct tav_http_message *tav_http_message_new_response(struct tav_allocator *allocator) {
    return s_message_new_common(allocator, NULL, false, TAV_HTTP_VERSION_1_1);
}

struct tav_http_message *tav_http2_message_new_response(struct tav_allocator *allocator) {
    return s_message_new_common(allocator, NULL, false, TAV_HTTP_VERSION_2);
}

struct tav_http_message *tav_http_message_acquire(struct tav_http_message *message) {
    if (message) {
        __atomic_add_fetch(&message->refcount, 1, __ATOMIC_RELAXED);
    }
    return message;
}

/* Drops one reference and frees the message with the last one. It always returns NULL, even if
   others still hold the message, so a caller can write msg = release(msg) and keep no stale
   pointer. */
struct tav_http_message *tav_http_message_release(struct tav_http_message *message) {
    if (!message) {
        return NULL;
    }
    if (__atomic_sub_fetch(&message->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        /* Only requests own strings in the union. In a response the same memory holds the status,
           so it must not be read as string pointers. */
        if (message->request_data) {
            tav_string_destroy(message->request_data->method);
            tav_string_destroy(message->request_data->path);
        }
        tav_http_headers_release(message->headers);
        tav_input_stream_release(message->body_stream);
        tav_mem_release(message->allocator, message);
    }
    return NULL;
}

/* Gives up one reference just as release does; the message lives on while another holder remains. */
void tav_http_message_destroy(struct tav_http_message *message) {
    tav_http_message_release(message);
}

bool tav_http_message_is_request(const struct tav_http_message *message) {
    return message->request_data != NULL;
}

bool tav_http_message_is_response(const struct tav_http_message *message) {
    return message->response_data != NULL;
}

enum tav_http_version tav_http_message_get_protocol_version(const struct tav_http_message *message) {
    return message->http_version;
}

/* Replaces an owned string. The copy is made before the old string is destroyed, so a failure
   keeps the old value and cursor may point into it. An empty cursor stores NULL, which the getters
   report as not available. */
static int
s_set_string_from_cursor(struct tav_string **dst, struct tav_byte_cursor cursor, struct tav_allocator *alloc) {
    struct tav_string *new_str = NULL;
    if (cursor.len) {
        new_str = tav_string_new_from_cursor(alloc, &cursor);
        if (!new_str) {
            return -1;
        }
    }
    tav_string_destroy(*dst);
    *dst = new_str;
    return 0;
}

/* Shared by the method and path setters. is_method picks the HTTP/1.1 field and pseudo_name the
   HTTP/2 header, so callers must pass a matching pair. An empty value clears the field in HTTP/1.1
   but is stored as an empty header value in HTTP/2. */
static int s_set_request_pseudo_or_string(
    struct tav_http_message *message,
    struct tav_byte_cursor value,
    struct tav_byte_cursor pseudo_name,
    bool is_method) {
    if (!message->request_data) {
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    switch (message->http_version) {
        case TAV_HTTP_VERSION_1_1:
            return s_set_string_from_cursor(
                is_method ? &message->request_data->method : &message->request_data->path, value, message->allocator);
        case TAV_HTTP_VERSION_2:
            return tav_http_headers_set(message->headers, pseudo_name, value);
        default:
            return tav_raise_error(TAV_ERROR_UNIMPLEMENTED);
    }
}

int tav_http_message_set_request_method(struct tav_http_message *request_message, struct tav_byte_cursor method) {
    return s_set_request_pseudo_or_string(request_message, method, tav_http_header_method, true);
}

int tav_http_message_set_request_path(struct tav_http_message *request_message, struct tav_byte_cursor path) {
    return s_set_request_pseudo_or_string(request_message, path, tav_http_header_path, false);
}

/* Counterpart of the setter above. The cursor borrows from the message's string or header list and
   lasts only until that value is replaced or the message is freed. When an HTTP/2 header is
   missing, out is not written, so callers should go by the return code. */
static int s_get_request_pseudo_or_string(
    const struct tav_http_message *message,
    struct tav_byte_cursor *out,
    struct tav_byte_cursor pseudo_name,
    bool is_method) {
    if (!message->request_data) {
        *out = (struct tav_byte_cursor){0};
        return tav_raise_error(TAV_ERROR_HTTP_DATA_NOT_AVAILABLE);
    }
    switch (message->http_version) {
        case TAV_HTTP_VERSION_1_1: {
            const struct tav_string *str = is_method ? message->request_data->method : message->request_data->path;
            if (!str) {
                *out = (struct tav_byte_cursor){0};
                return tav_raise_error(TAV_ERROR_HTTP_DATA_NOT_AVAILABLE);
            }
            *out = tav_byte_cursor_from_string(str);
            return 0;
        }
        case TAV_HTTP_VERSION_2:
            return tav_http_headers_get(message->headers, pseudo_name, out);
        default:
            return tav_raise_error(TAV_ERROR_UNIMPLEMENTED);
    }
}

int tav_http_message_get_request_method(
    const struct tav_http_message *request_message, struct tav_byte_cursor *out_method) {
    return s_get_request_pseudo_or_string(request_message, out_method, tav_http_header_method, true);
}

int tav_http_message_get_request_path(
    const struct tav_http_message *request_message, struct tav_byte_cursor *out_path) {
    return s_get_request_pseudo_or_string(request_message, out_path, tav_http_header_path, false);
}

int tav_http_message_get_response_status(const struct tav_http_message *response_message, int *out_status_code) {
    *out_status_code = TAV_HTTP_STATUS_CODE_UNKNOWN;
    if (!response_message->response_data) {
        return tav_raise_error(TAV_ERROR_HTTP_DATA_NOT_AVAILABLE);
    }
    switch (response_message->http_version) {
        case TAV_HTTP_VERSION_1_1:
            if (response_message->response_data->status == TAV_HTTP_STATUS_CODE_UNKNOWN) {
                return tav_raise_error(TAV_ERROR_HTTP_DATA_NOT_AVAILABLE);
            }
            *out_status_code = response_message->response_data->status;
            return 0;
        case TAV_HTTP_VERSION_2:
            return tav_http2_headers_get_response_status(response_message->headers, out_status_code);
        default:
            return tav_raise_error(TAV_ERROR_UNIMPLEMENTED);
    }
}

int tav_http_message_set_response_status(struct tav_http_message *response_message, int status_code) {
    if (!response_message->response_data) {
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    /* The cast folds both limits into one test: -1 becomes a huge unsigned number and is rejected
       together with 1000 and above. This matches the 0 to 999 range of the HTTP/2 setter, so its
       own check does not fail for calls from here. */
    if ((unsigned)status_code >= 1000) {
        return tav_raise_error(TAV_ERROR_HTTP_INVALID_STATUS_CODE);
    }
    switch (response_message->http_version) {
        case TAV_HTTP_VERSION_1_1:
            response_message->response_data->status = status_code;
            return 0;
        case TAV_HTTP_VERSION_2:
            return tav_http2_headers_set_response_status(response_message->headers, status_code);
        default:
            return tav_raise_error(TAV_ERROR_UNIMPLEMENTED);
    }
}

void tav_http_message_set_body_stream(struct tav_http_message *message, struct tav_input_stream *body_stream) {
    tav_input_stream_release(message->body_stream);
    message->body_stream = body_stream;
    if (body_stream) {
        tav_input_stream_acquire(body_stream);
    }
}

/* Returns the stream without adding a reference. A caller that needs it longer than the message
   keeps it must acquire it. */
struct tav_input_stream *tav_http_message_get_body_stream(const struct tav_http_message *message) {
    return message->body_stream;
}

/* Gives direct access to the message's list with no extra reference; edits through it change the
   message, including the method, path and status of an HTTP/2 message. */
struct tav_http_headers *tav_http_message_get_headers(const struct tav_http_message *message) {
    return message->headers;
}

const struct tav_http_headers *tav_http_message_get_const_headers(const struct tav_http_message *message) {
    return message->headers;
}

int tav_http_message_add_header(struct tav_http_message *message, struct tav_http_header header) {
    /* Overrides whatever compression the caller put in the header. The struct is passed by value,
       so the caller's copy is unchanged. The array form below keeps each header's own compression
       setting. */
    header.compression = TAV_HTTP_HEADER_COMPRESSION_USE_CACHE;
    return tav_http_headers_add_header(message->headers, &header);
}

int tav_http_message_add_header_array(
    struct tav_http_message *message, const struct tav_http_header *headers, size_t num_headers) {
    return tav_http_headers_add_array(message->headers, headers, num_headers);
}

int tav_http_message_erase_header(struct tav_http_message *message, size_t index) {
    return tav_http_headers_erase_index(message->headers, index);
}

size_t tav_http_message_get_header_count(const struct tav_http_message *message) {
    return tav_http_headers_count(message->headers);
}

int tav_http_message_get_header(
    const struct tav_http_message *message, struct tav_http_header *out_header, size_t index) {
    return tav_http_headers_get_index(message->headers, index, out_header);
}

/* ---- HTTP/1.1 to HTTP/2 ----------------------------------------------------------------------- */

static int
s_add_h2_header(struct tav_http_message *message, struct tav_byte_cursor name, struct tav_byte_cursor value) {
    struct tav_http_header header = {.name = name, .value = value};
    if (tav_http_headers_add_header(message->headers, &header)) {
        return -1;
    }
    /* Logs only after the add has succeeded. The lengths are passed explicitly because cursors are
       not null-terminated. */
    TAV_LOGF_TRACE(
        TAV_LS_HTTP_GENERAL,
        "Added header to new HTTP/2 header - \"%.*s\": \"%.*s\" ",
        (int)name.len,
        (const char *)name.ptr,
        (int)value.len,
        (const char *)value.ptr);
    return 0;
}

/* Builds a separate HTTP/2 message from an HTTP/1.1 one, which is left unchanged. Pseudo-headers
   are added first, then the regular headers with lowercased names, and the body stream is shared.
   Returns NULL on failure after releasing the partly built message. The caller owns the result. */
struct tav_http_message *
tav_http2_message_new_from_http1(struct tav_allocator *alloc, const struct tav_http_message *http1_msg) {
    struct tav_http_message *message = tav_http_message_is_request(http1_msg) ? tav_http2_message_new_request(alloc)
                                                                              : tav_http2_message_new_response(alloc);
    if (!message) {
        return NULL;
    }
    TAV_LOGF_TRACE(TAV_LS_HTTP_GENERAL, "Creating HTTP/2 message from HTTP/1 message id: %p", (void *)http1_msg);

    if (tav_http_message_is_request(http1_msg)) {
        struct tav_byte_cursor method;
        if (tav_http_message_get_request_method(http1_msg, &method)) {
            TAV_LOGF_ERROR(
                TAV_LS_HTTP_GENERAL,
                "Failed to create HTTP/2 message from HTTP/1 message, ip: %p, due to no method found.",
                (void *)http1_msg);
            tav_raise_error(TAV_ERROR_HTTP_INVALID_METHOD);
            goto error;
        }
        /* The order of the adds is the order in the list: each pseudo-header finds only
           pseudo-headers before it and is appended, giving method, scheme, authority, path. The
           scheme is fixed to https, as the HTTP/1.1 message has no field for it. */
        if (s_add_h2_header(message, tav_http_header_method, method) ||
            s_add_h2_header(message, tav_http_header_scheme, tav_byte_cursor_from_c_str("https"))) {
            goto error;
        }
        struct tav_byte_cursor host;
        /* In HTTP/2 the authority pseudo-header takes over the role of Host. A request without
           Host is still converted, just without an authority. */
        if (tav_http_headers_get(http1_msg->headers, tav_byte_cursor_from_c_str("host"), &host) == 0) {
            if (s_add_h2_header(message, tav_http_header_authority, host)) {
                goto error;
            }
        }
        struct tav_byte_cursor path;
        if (tav_http_message_get_request_path(http1_msg, &path)) {
            TAV_LOGF_ERROR(
                TAV_LS_HTTP_GENERAL,
                "Failed to create HTTP/2 message from HTTP/1 message, ip: %p, due to no path found.",
                (void *)http1_msg);
            tav_raise_error(TAV_ERROR_HTTP_INVALID_PATH);
            goto error;
        }
        if (s_add_h2_header(message, tav_http_header_path, path)) {
            goto error;
        }
    } else {
        int status = 0;
        if (tav_http_message_get_response_status(http1_msg, &status)) {
            TAV_LOGF_ERROR(
                TAV_LS_HTTP_GENERAL,
                "Failed to create HTTP/2 response message from HTTP/1 response message, ip: %p, due to no status "
                "found.",
                (void *)http1_msg);
            tav_raise_error(TAV_ERROR_HTTP_INVALID_STATUS_CODE);
            goto error;
        }
        /* The setter formats the number as three digits. The list is still empty here, so there is
           nothing to replace. */
        if (tav_http2_headers_set_response_status(message->headers, status)) {
            goto error;
        }
        TAV_LOGF_TRACE(
            TAV_LS_HTTP_GENERAL,
            "Added header to new HTTP/2 header - \"%.*s\": \"%d\" ",
            (int)tav_http_header_status.len,
            (const char *)tav_http_header_status.ptr,
            status);
    }

    /* HTTP/2 requires lowercase field names. This buffer is reused for each header, which works
       because adding a header copies the name before the next round overwrites it. */
    uint8_t lower_name[256];
    const uint8_t *to_lower = tav_lookup_table_to_lower_get();
    const size_t count = tav_http_headers_count(http1_msg->headers);
    for (size_t i = 0; i < count; ++i) {
        struct tav_http_header header;
        tav_http_headers_get_index(http1_msg->headers, i, &header);
        struct tav_byte_cursor lower = {0};
        /* A name of 256 bytes still fits. One of 257 leaves lower empty, and the check after the
           switch then fails the whole conversion instead of adding a shortened name. */
        if (header.name.len <= sizeof(lower_name)) {
            for (size_t c = 0; c < header.name.len; ++c) {
                lower_name[c] = to_lower[header.name.ptr[c]];
            }
            lower = tav_byte_cursor_from_array(lower_name, header.name.len);
        }
        switch (tav_http_lowercase_str_to_header_name(lower)) {
            /* These fields describe a single HTTP/1.1 connection and are not allowed in HTTP/2,
               except Host, whose value was already carried over to the authority. The continue
               moves on to the next header, while a break leaves the switch and lets the header be
               copied. */
            case TAV_HTTP_HEADER_TRANSFER_ENCODING:
            case TAV_HTTP_HEADER_HOST:
            case TAV_HTTP_HEADER_UPGRADE:
            case TAV_HTTP_HEADER_KEEP_ALIVE:
            case TAV_HTTP_HEADER_PROXY_CONNECTION:
            case TAV_HTTP_HEADER_CONNECTION:
                TAV_LOGF_TRACE(
                    TAV_LS_HTTP_GENERAL,
                    "Skip connection-specific headers - \"%.*s\" ",
                    (int)lower.len,
                    (const char *)lower.ptr);
                continue;
            case TAV_HTTP_HEADER_TE:
                /* HTTP/2 allows "te" only with the value "trailers". */
                if (!tav_byte_cursor_eq_c_str_ignore_case(&header.value, "trailers")) {
                    TAV_LOGF_TRACE(
                        TAV_LS_HTTP_GENERAL,
                        "Skip connection-specific headers - \"%.*s\" ",
                        (int)lower.len,
                        (const char *)lower.ptr);
                    continue;
                }
                break;
            default:
                break;
        }
        /* The list rejects empty names when headers are added, so an empty lower at this point
           stands for a name too long for the buffer. */
        if (lower.len == 0) {
            tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_NAME);
            goto error;
        }
        if (s_add_h2_header(message, lower, header.value)) {
            goto error;
        }
    }
    /* The new message takes its own reference, so either message can be released first. Both refer
       to the same stream object; the body is not duplicated. */
    tav_http_message_set_body_stream(message, tav_http_message_get_body_stream(http1_msg));
    return message;

error:
    /* The message holds the only references to its new header list, so this one release also frees
       the headers added so far. */
    tav_http_message_release(message);
    return NULL;
}

/* ---- streams ---------------------------------------------------------------------------------- */

int tav_http_stream_activate(struct tav_http_stream *stream) {
    return stream->vtable->activate(stream);
}

/* Unlike the message version, this does not accept NULL. It returns the same pointer so that the
   call can be used in an assignment. */
struct tav_http_stream *tav_http_stream_acquire(struct tav_http_stream *stream) {
    size_t count = __atomic_add_fetch(&stream->refcount, 1, __ATOMIC_RELAXED);
    TAV_LOGF_TRACE(TAV_LS_HTTP_STREAM, "id=%p: Stream refcount acquired, %zu remaining.", (void *)stream, count);
    return stream;
}

void tav_http_stream_release(struct tav_http_stream *stream) {
    if (!stream) {
        return;
    }
    size_t count = __atomic_sub_fetch(&stream->refcount, 1, __ATOMIC_ACQ_REL);
    if (count == 0) {
        TAV_LOGF_TRACE(TAV_LS_HTTP_STREAM, "id=%p: Final stream refcount released.", (void *)stream);
        /* These are copied out first because the stream must not be touched once its destroy
           function has run. */
        void *user_data = stream->user_data;
        tav_http_on_stream_destroy_fn *on_destroy = stream->on_destroy;
        struct tav_http_connection *owning_connection = stream->owning_connection;
        /* The order matters: the stream goes first, then the user is told, and only then is the
           connection reference dropped. The connection therefore outlives both the stream's
           teardown and the callback. */
        stream->vtable->destroy(stream);
        if (on_destroy) {
            on_destroy(user_data);
        }
        tav_http_connection_release(owning_connection);
    } else {
        /* Another holder may free the stream at any moment after the decrement, so this branch
           prints only the pointer value and the saved count and does not read the stream. */
        TAV_LOGF_TRACE(TAV_LS_HTTP_STREAM, "id=%p: Stream refcount released, %zu remaining.", (void *)stream, count);
    }
}

struct tav_http_connection *tav_http_stream_get_connection(const struct tav_http_stream *stream) {
    return stream->owning_connection;
}

uint32_t tav_http_stream_get_id(const struct tav_http_stream *stream) {
    return stream->id;
}

int tav_http_stream_get_incoming_response_status(const struct tav_http_stream *stream, int *out_status) {
    /* A stream without client_data gets the same error as one whose response has not arrived, so
       the error alone does not tell the two apart. out_status is written only on success. */
    if (!stream->client_data || stream->client_data->response_status == TAV_HTTP_STATUS_CODE_UNKNOWN) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_STREAM, "id=%p: Status code not yet received.", (void *)stream);
        return tav_raise_error(TAV_ERROR_HTTP_DATA_NOT_AVAILABLE);
    }
    *out_status = stream->client_data->response_status;
    return 0;
}

int tav_http_stream_get_incoming_request_method(
    const struct tav_http_stream *stream, struct tav_byte_cursor *out_method) {
    /* A null pointer, not a zero length, means that the method has not arrived. The returned
       cursor borrows memory tied to the stream. */
    if (!stream->server_data || !stream->server_data->request_method_str.ptr) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_STREAM, "id=%p: Request method not yet received.", (void *)stream);
        return tav_raise_error(TAV_ERROR_HTTP_DATA_NOT_AVAILABLE);
    }
    *out_method = stream->server_data->request_method_str;
    return 0;
}

int tav_http_stream_get_incoming_request_uri(const struct tav_http_stream *stream, struct tav_byte_cursor *out_uri) {
    if (!stream->server_data || !stream->server_data->request_path.ptr) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_STREAM, "id=%p: Request URI not yet received.", (void *)stream);
        return tav_raise_error(TAV_ERROR_HTTP_DATA_NOT_AVAILABLE);
    }
    *out_uri = stream->server_data->request_path;
    return 0;
}

void tav_http_stream_update_window(struct tav_http_stream *stream, size_t increment_size) {
    /* Called without a check for an empty slot, as with activate, so each stream implementation
       has to supply both functions. */
    stream->vtable->update_window(stream, increment_size);
}

int tav_http_stream_send_response(struct tav_http_stream *stream, struct tav_http_message *response) {
    /* Sending responses is an optional slot of the connection's vtable, not the stream's; an empty
       slot turns the call into an error instead of a jump through a null pointer. */
    if (!stream->owning_connection->vtable->stream_send_response) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_STREAM, "id=%p: This connection cannot send responses.", (void *)stream);
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    return stream->owning_connection->vtable->stream_send_response(stream, response);
}

struct tav_http_stream *
tav_http_stream_new_server_request_handler(const struct tav_http_request_handler_options *options) {
    /* The order of the tests is needed: options is checked before its fields are read, and the
       connection before its role and vtable. A self_size of 0 rejects an options struct whose size
       was never filled in. */
    if (!options || options->self_size == 0 || !options->server_connection ||
        !tav_http_connection_is_server(options->server_connection) ||
        !options->server_connection->vtable->new_server_request_handler_stream) {
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION,
            "id=%p: Cannot create server request handler stream, options are invalid.",
            (void *)(options ? options->server_connection : NULL));
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    return options->server_connection->vtable->new_server_request_handler_stream(options);
}

int tav_http1_stream_write_chunk(struct tav_http_stream *http1_stream, const struct tav_http1_chunk_options *options) {
    /* Only streams that support chunked writes fill this slot, so the empty slot serves as the
       protocol check and no version needs comparing. */
    if (!http1_stream->vtable->http1_write_chunk) {
        TAV_LOGF_TRACE(
            TAV_LS_HTTP_STREAM,
            "id=%p: HTTP/1 stream only function invoked on other stream, ignoring call.",
            (void *)http1_stream);
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    return http1_stream->vtable->http1_write_chunk(http1_stream, options);
}

int tav_http1_stream_add_chunked_trailer(
    struct tav_http_stream *http1_stream, const struct tav_http_headers *trailing_headers) {
    if (!http1_stream->vtable->http1_add_trailer) {
        TAV_LOGF_TRACE(
            TAV_LS_HTTP_STREAM,
            "id=%p: HTTP/1 stream only function invoked on other stream, ignoring call.",
            (void *)http1_stream);
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    return http1_stream->vtable->http1_add_trailer(http1_stream, trailing_headers);
}

/* Guard for optional HTTP/2 slots. It returns from the enclosing function, so it fits only
   functions that return int, and it must come before the slot is called. It expands to a complete
   if block, which is why its uses carry no semicolon. The stream argument is evaluated more than
   once, so pass a plain variable. */
#define S_H2_ONLY(stream, slot)                                                                                        \
    if (!(stream)->vtable->slot) {                                                                                     \
        TAV_LOGF_TRACE(                                                                                                \
            TAV_LS_HTTP_STREAM,                                                                                        \
            "id=%p: HTTP/2 stream only function invoked on other stream, ignoring call.",                              \
            (void *)(stream));                                                                                         \
        return tav_raise_error(TAV_ERROR_INVALID_STATE);                                                               \
    }

/* The five functions from here to the end of this section share one pattern: the guard names the
   same slot that the next line calls. If the two names differed, an empty slot could be called. */
int tav_http2_stream_reset(struct tav_http_stream *http2_stream, uint32_t http2_error) {
    S_H2_ONLY(http2_stream, http2_reset_stream)
    return http2_stream->vtable->http2_reset_stream(http2_stream, http2_error);
}

int tav_http2_stream_get_received_reset_error_code(struct tav_http_stream *http2_stream, uint32_t *out_http2_error) {
    S_H2_ONLY(http2_stream, http2_get_received_error_code)
    return http2_stream->vtable->http2_get_received_error_code(http2_stream, out_http2_error);
}

int tav_http2_stream_get_sent_reset_error_code(struct tav_http_stream *http2_stream, uint32_t *out_http2_error) {
    S_H2_ONLY(http2_stream, http2_get_sent_error_code)
    return http2_stream->vtable->http2_get_sent_error_code(http2_stream, out_http2_error);
}

int tav_http2_stream_write_data(
    struct tav_http_stream *http2_stream, const struct tav_http2_stream_write_data_options *options) {
    S_H2_ONLY(http2_stream, http2_write_data)
    return http2_stream->vtable->http2_write_data(http2_stream, options);
}

/* ---- message future --------------------------------------------------------------------------- */

TAV_FUTURE_T_POINTER_IMPLEMENTATION(tav_future_http_message, struct tav_http_message)

static void *s_release_message_result(void *result) {
    /* Adapts the message release to the void pointer signature that the future expects, and passes
       on its NULL return. */
    return tav_http_message_release(result);
}

/* Registers the release function so that a message result is given up by dropping a reference, not
   by freeing memory that other holders may still use. */
struct tav_future_http_message *tav_future_http_message_new(struct tav_allocator *alloc) {
    return (struct tav_future_http_message *)tav_future_impl_new_pointer_with_release(alloc, s_release_message_result);
}
