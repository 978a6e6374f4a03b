/*
 * Signables: the generic calls, the HTTP-request kind and the canonical-request kind, and the table
 * through which signing reaches HTTP messages.
 */
#include <tav/auth/signable.h>

#include <tav/auth/http_message_access.h>
#include <tav/io/stream.h>

#include <string.h>

/* A static string record with no allocator, exported under the given name. */
#define S_EXPORTED_STRING(name, literal)                                                                               \
    static const struct {                                                                                              \
        struct tav_allocator *const allocator;                                                                         \
        const size_t len;                                                                                              \
        const uint8_t bytes[sizeof(literal)];                                                                          \
    } name##_s = {NULL, sizeof(literal) - 1, literal};                                                                 \
    const struct tav_string *name = (const struct tav_string *)&name##_s

/* Callers pass these names to the property getters, which compare them with tav_string_eq. The
   macro stores the length without the terminator, so "headers" has len 7 in 8 bytes. Neither
   signable kind below answers to "params", "signature" or "previous-signature". */
S_EXPORTED_STRING(g_tav_http_headers_property_list_name, "headers");
S_EXPORTED_STRING(g_tav_http_query_params_property_list_name, "params");
S_EXPORTED_STRING(g_tav_http_method_property_name, "method");
S_EXPORTED_STRING(g_tav_http_uri_property_name, "uri");
S_EXPORTED_STRING(g_tav_signature_property_name, "signature");
S_EXPORTED_STRING(g_tav_previous_signature_property_name, "previous-signature");
S_EXPORTED_STRING(g_tav_canonical_request_property_name, "canonical-request");

/* The HTTP message table. --------------------------------------------------------------------------- */

static void s_unavailable_reference(struct tav_http_message *message) {
    (void)message;
}
/* Like the other placeholders with outputs, it clears them before raising the error, so a caller
   that ignores the result sees an empty cursor. */
static int s_unavailable_get_cursor(const struct tav_http_message *message, struct tav_byte_cursor *out) {
    (void)message;
    *out = (struct tav_byte_cursor){0};
    return tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
}
static int s_unavailable_set_path(struct tav_http_message *message, struct tav_byte_cursor path) {
    (void)message;
    (void)path;
    return tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
}
/* Reports no headers, so a loop over the count never reaches the failing header getter. */
static size_t s_unavailable_header_count(const struct tav_http_message *message) {
    (void)message;
    return 0;
}
static int s_unavailable_get_header(
    const struct tav_http_message *message,
    size_t index,
    struct tav_byte_cursor *out_name,
    struct tav_byte_cursor *out_value) {
    (void)message;
    (void)index;
    *out_name = (struct tav_byte_cursor){0};
    *out_value = (struct tav_byte_cursor){0};
    return tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
}
static int
s_unavailable_add_header(struct tav_http_message *message, struct tav_byte_cursor name, struct tav_byte_cursor value) {
    (void)message;
    (void)name;
    (void)value;
    return tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
}
/* Gives NULL without raising an error, the same answer as for a message with no body. */
static struct tav_input_stream *s_unavailable_body(const struct tav_http_message *message) {
    (void)message;
    return NULL;
}

/* Default table while no HTTP implementation is installed. The available flag is what
   tav_signable_new_http_request tests; the functions let other callers use the table without
   checking each pointer. */
static const struct tav_signing_http_message_functions s_unavailable_functions = {
    .available = false,
    .acquire = s_unavailable_reference,
    .release = s_unavailable_reference,
    .get_request_method = s_unavailable_get_cursor,
    .get_request_path = s_unavailable_get_cursor,
    .set_request_path = s_unavailable_set_path,
    .get_header_count = s_unavailable_header_count,
    .get_header = s_unavailable_get_header,
    .add_header = s_unavailable_add_header,
    .get_body_stream = s_unavailable_body,
};

/* Holds a valid table from the start and is accessed only through the atomic getter and setter
   below, so readers need no NULL check. */
static const struct tav_signing_http_message_functions *s_message_functions = &s_unavailable_functions;

/* The acquire load pairs with the exchange in the setter, so a thread that sees a new table
   pointer also sees the contents written before it was installed. */
const struct tav_signing_http_message_functions *tav_signing_get_http_message_functions(void) {
    return __atomic_load_n(&s_message_functions, __ATOMIC_ACQUIRE);
}

/* Installs a table and returns the previous one, which the caller can pass back later to restore
   it. NULL brings back the unavailable table. Only the pointer is stored, so the table must
   outlive both its installation and every HTTP signable created while it was in place. */
const struct tav_signing_http_message_functions *
tav_signing_set_http_message_functions(const struct tav_signing_http_message_functions *functions) {
    if (functions == NULL) {
        functions = &s_unavailable_functions;
    }
    return __atomic_exchange_n(&s_message_functions, functions, __ATOMIC_ACQ_REL);
}

/* Generic calls. ------------------------------------------------------------------------------------- */

int tav_signable_get_property(
    const struct tav_signable *signable, const struct tav_string *name, struct tav_byte_cursor *out_value) {
    /* Dispatches to the signable's kind. Unlike tav_signable_destroy, the getters do not check for
       NULL, so they need a fully constructed signable. */
    return signable->vtable->get_property(signable, name, out_value);
}

int tav_signable_get_property_list(
    const struct tav_signable *signable, const struct tav_string *name, struct tav_array_list **out_property_list) {
    return signable->vtable->get_property_list(signable, name, out_property_list);
}

int tav_signable_get_payload_stream(const struct tav_signable *signable, struct tav_input_stream **out_input_stream) {
    /* Success does not imply a stream: both kinds below can succeed with a NULL output, meaning
       there is no payload. */
    return signable->vtable->get_payload_stream(signable, out_input_stream);
}

/* Accepts NULL and a signable without a vtable, doing nothing for either. The kind's own destroy
   function also frees the signable itself, so the pointer is dead afterwards. */
void tav_signable_destroy(struct tav_signable *signable) {
    if (signable == NULL || signable->vtable == NULL) {
        return;
    }
    signable->vtable->destroy(signable);
}

/* HTTP request. --------------------------------------------------------------------------------------- */

struct s_http_request_impl {
    /* Reference taken at the end of construction and given back on destroy. */
    struct tav_http_message *request;
    /* The table in force at creation. Keeping it means the request is released through the same
       table that acquired it, even if another has been installed since. */
    const struct tav_signing_http_message_functions *functions;
    /* Name and value cursors collected once at creation, in message order. Headers added to the
       message later do not appear here. */
    struct tav_array_list headers;
};

/* Serves the uri and the method by asking the message on each call, so a path changed after
   creation is seen. Another name gives an empty cursor and TAV_OP_ERR without raising an error
   code. */
static int s_http_request_get_property(
    const struct tav_signable *signable, const struct tav_string *name, struct tav_byte_cursor *out_value) {
    struct s_http_request_impl *impl = signable->impl;
    *out_value = (struct tav_byte_cursor){0};
    if (tav_string_eq(name, g_tav_http_uri_property_name)) {
        return impl->functions->get_request_path(impl->request, out_value);
    }
    if (tav_string_eq(name, g_tav_http_method_property_name)) {
        return impl->functions->get_request_method(impl->request, out_value);
    }
    return TAV_OP_ERR;
}

/* Hands out a pointer to the list inside the signable, so it is valid only until destroy and must
   not be cleaned up by the caller. */
static int s_http_request_get_property_list(
    const struct tav_signable *signable, const struct tav_string *name, struct tav_array_list **out_list) {
    struct s_http_request_impl *impl = signable->impl;
    *out_list = NULL;
    if (tav_string_eq(name, g_tav_http_headers_property_list_name)) {
        *out_list = &impl->headers;
        return TAV_OP_SUCCESS;
    }
    return TAV_OP_ERR;
}

static int
s_http_request_get_payload_stream(const struct tav_signable *signable, struct tav_input_stream **out_stream) {
    struct s_http_request_impl *impl = signable->impl;
    *out_stream = impl->functions->get_body_stream(impl->request);
    return TAV_OP_SUCCESS;
}

/* The function table and the list both live in impl, so they are used before the memory goes. The
   signable and impl share one allocation, and releasing the signable frees both. */
static void s_http_request_destroy(struct tav_signable *signable) {
    struct s_http_request_impl *impl = signable->impl;
    if (impl->request != NULL) {
        impl->functions->release(impl->request);
    }
    tav_array_list_clean_up(&impl->headers);
    tav_mem_release(signable->allocator, signable);
}

static struct tav_signable_vtable s_http_request_vtable = {
    .get_property = s_http_request_get_property,
    .get_property_list = s_http_request_get_property_list,
    .get_payload_stream = s_http_request_get_payload_stream,
    .destroy = s_http_request_destroy,
};

/* Captures the current message table, copies the header cursors into a list and only then takes a
   reference to the request. Returns NULL on failure, with the request's reference count untouched. */
struct tav_signable *tav_signable_new_http_request(struct tav_allocator *allocator, struct tav_http_message *request) {
    const struct tav_signing_http_message_functions *functions = tav_signing_get_http_message_functions();
    /* Checked before the request, so without an installed table even a NULL request reports an
       unsupported operation. */
    if (!functions->available) {
        tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
        return NULL;
    }
    if (request == NULL) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct tav_signable *signable = NULL;
    struct s_http_request_impl *impl = NULL;
    /* Acquires both structs as one block, which is why the error paths release only the signable. */
    if (tav_mem_acquire_many(
            allocator, 2, &signable, sizeof(struct tav_signable), &impl, sizeof(struct s_http_request_impl)) == NULL) {
        return NULL;
    }
    memset(signable, 0, sizeof(*signable));
    memset(impl, 0, sizeof(*impl));
    signable->allocator = allocator;
    signable->vtable = &s_http_request_vtable;
    signable->impl = impl;
    impl->functions = functions;

    size_t header_count = functions->get_header_count(request);
    /* Keeps the list's byte size, count times pair size, from wrapping around to a small
       allocation. */
    if (header_count > SIZE_MAX / sizeof(struct tav_signable_property_list_pair)) {
        tav_mem_release(allocator, signable);
        tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
        return NULL;
    }
    if (tav_array_list_init_dynamic(
            &impl->headers, allocator, header_count, sizeof(struct tav_signable_property_list_pair))) {
        tav_mem_release(allocator, signable);
        return NULL;
    }
    for (size_t i = 0; i < header_count; ++i) {
        struct tav_signable_property_list_pair pair = {{0}, {0}};
        if (functions->get_header(request, i, &pair.name, &pair.value) ||
            tav_array_list_push_back(&impl->headers, &pair)) {
            /* The list has its own storage, so it is cleaned up before the block that contains it.
               Nothing has been acquired on the request yet. */
            tav_array_list_clean_up(&impl->headers);
            tav_mem_release(allocator, signable);
            return NULL;
        }
    }
    /* Done after the last step that can fail, so no error path has to release the request. */
    functions->acquire(request);
    impl->request = request;
    return signable;
}

/* Canonical request. ----------------------------------------------------------------------------------- */

struct s_canonical_request_impl {
    /* The signable's own string, created from the caller's cursor and destroyed with the signable. */
    struct tav_string *canonical_request;
};

/* Knows a single property and returns a cursor into the owned string, valid until destroy. Other
   names raise an invalid-argument error, whereas the HTTP kind returns a bare TAV_OP_ERR. */
static int s_canonical_request_get_property(
    const struct tav_signable *signable, const struct tav_string *name, struct tav_byte_cursor *out_value) {
    struct s_canonical_request_impl *impl = signable->impl;
    *out_value = (struct tav_byte_cursor){0};
    if (tav_string_eq(name, g_tav_canonical_request_property_name)) {
        *out_value = tav_byte_cursor_from_string(impl->canonical_request);
        return TAV_OP_SUCCESS;
    }
    return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
}

/* A canonical request is one finished text, so there are no separate headers to list and even the
   headers name is refused. */
static int s_canonical_request_get_property_list(
    const struct tav_signable *signable, const struct tav_string *name, struct tav_array_list **out_list) {
    (void)signable;
    (void)name;
    *out_list = NULL;
    return tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
}

static int
s_canonical_request_get_payload_stream(const struct tav_signable *signable, struct tav_input_stream **out_stream) {
    (void)signable;
    *out_stream = NULL;
    /* Having no payload is a normal state for this kind, not an error. */
    return TAV_OP_SUCCESS;
}

/* The string is a separate allocation reached through impl, so it goes first; the release then
   frees the signable and impl together. */
static void s_canonical_request_destroy(struct tav_signable *signable) {
    struct s_canonical_request_impl *impl = signable->impl;
    tav_string_destroy(impl->canonical_request);
    tav_mem_release(signable->allocator, signable);
}

static struct tav_signable_vtable s_canonical_request_vtable = {
    .get_property = s_canonical_request_get_property,
    .get_property_list = s_canonical_request_get_property_list,
    .get_payload_stream = s_canonical_request_get_payload_stream,
    .destroy = s_canonical_request_destroy,
};

/* Wraps an already built canonical request. The text is not parsed or checked, and the caller's
   buffer is not needed once this returns. */
struct tav_signable *
tav_signable_new_canonical_request(struct tav_allocator *allocator, struct tav_byte_cursor canonical_request) {
    struct tav_signable *signable = NULL;
    struct s_canonical_request_impl *impl = NULL;
    if (tav_mem_acquire_many(
            allocator, 2, &signable, sizeof(struct tav_signable), &impl, sizeof(struct s_canonical_request_impl)) ==
        NULL) {
        return NULL;
    }
    /* Only the signable is zeroed. The sole field of impl is assigned below before it is read. */
    memset(signable, 0, sizeof(*signable));
    signable->allocator = allocator;
    signable->vtable = &s_canonical_request_vtable;
    signable->impl = impl;
    impl->canonical_request = tav_string_new_from_cursor(allocator, &canonical_request);
    /* With no string created, releasing the shared block is the whole cleanup; the destroy
       function is not involved. */
    if (impl->canonical_request == NULL) {
        tav_mem_release(allocator, signable);
        return NULL;
    }
    return signable;
}
