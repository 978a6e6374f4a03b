#ifndef TAV_AUTH_SIGNABLE_H
#define TAV_AUTH_SIGNABLE_H
/*
 * Signables: what the signer reads. A signable hands out named properties, named property lists of
 * name/value pairs and a payload stream; the signer never touches the signed object itself. The library
 * provides the HTTP-request kind (over an HTTP message) and the ready-canonical-request kind; chunk,
 * event and trailing-header signables are the caller's own kinds implementing the four operations.
 *
 * A signable belongs to one signing at a time; no locks.
 */
#include <tav/auth/auth.h>
#include <tav/common/array_list.h>
#include <tav/common/byte_buf.h>
#include <tav/common/string.h>

TAV_EXTERN_C_BEGIN

struct tav_signable;
struct tav_input_stream;
struct tav_http_message;

struct tav_signable_vtable {
    /* 0 and a cursor over the property, or -1. */
    int (*get_property)(
        const struct tav_signable *signable, const struct tav_string *name, struct tav_byte_cursor *out_value);
    /* 0 and a list of tav_signable_property_list_pair, or -1. */
    int (*get_property_list)(
        const struct tav_signable *signable, const struct tav_string *name, struct tav_array_list **out_list);
    /* 0 and the payload stream (none allowed), or -1. */
    int (*get_payload_stream)(const struct tav_signable *signable, struct tav_input_stream **out_input_stream);
    /* Frees the signable with what its kind owns. */
    void (*destroy)(struct tav_signable *signable);
};

struct tav_signable {
    struct tav_allocator *allocator;
    void *impl;
    struct tav_signable_vtable *vtable;
};

/* Cursors into memory that the signable's source owns. */
struct tav_signable_property_list_pair {
    struct tav_byte_cursor name;
    struct tav_byte_cursor value;
};

/* Property and list names ("headers", "params", "method", "uri", "signature", "previous-signature",
 * "canonical-request"). */
extern const struct tav_string *g_tav_http_headers_property_list_name;
extern const struct tav_string *g_tav_http_query_params_property_list_name;
extern const struct tav_string *g_tav_http_method_property_name;
extern const struct tav_string *g_tav_http_uri_property_name;
extern const struct tav_string *g_tav_signature_property_name;
extern const struct tav_string *g_tav_previous_signature_property_name;
extern const struct tav_string *g_tav_canonical_request_property_name;

int tav_signable_get_property(
    const struct tav_signable *signable, const struct tav_string *name, struct tav_byte_cursor *out_value);
int tav_signable_get_property_list(
    const struct tav_signable *signable, const struct tav_string *name, struct tav_array_list **out_property_list);
int tav_signable_get_payload_stream(const struct tav_signable *signable, struct tav_input_stream **out_input_stream);
/* Nothing for none or a signable without operations. */
void tav_signable_destroy(struct tav_signable *signable);

/* Over an HTTP request message (a reference is held): "method", "uri", a snapshot of the headers as
 * "headers", the message's body stream. Header count overflow: TAV_ERROR_OVERFLOW_DETECTED. */
struct tav_signable *tav_signable_new_http_request(struct tav_allocator *allocator, struct tav_http_message *request);
/* Over a copy of a complete canonical request: only "canonical-request"; lists refused with
 * TAV_ERROR_UNSUPPORTED_OPERATION. */
struct tav_signable *
tav_signable_new_canonical_request(struct tav_allocator *allocator, struct tav_byte_cursor canonical_request);

TAV_EXTERN_C_END

#endif /* TAV_AUTH_SIGNABLE_H */
