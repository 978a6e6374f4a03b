#ifndef TAV_CAL_ECC_H
#define TAV_CAL_ECC_H
/*
 * Elliptic-curve key pairs for ECDSA on P-256 and P-384, held by the platform's key objects.
 *
 * The raw material lives in `key_buf` in the platform's import form: 0x04 || X || Y, then the private
 * scalar D when present; pub_x, pub_y and priv_d view their parts of it (empty when unknown) and it is
 * zeroed before release. Key pairs are reference counted: creation gives one reference, the last
 * release destroys the pair.
 *
 * Signing takes a digest (no hashing here) and appends a DER signature; verifying answers 0 for a valid
 * signature, else TAV_ERROR_CAL_SIGNATURE_VALIDATION_FAILED. Other codes: TAV_ERROR_INVALID_ARGUMENT,
 * TAV_ERROR_SYS_CALL_FAILURE, TAV_ERROR_CAL_UNSUPPORTED_ALGORITHM, TAV_ERROR_CAL_UNKNOWN_OBJECT_IDENTIFIER,
 * TAV_ERROR_CAL_MISSING_REQUIRED_KEY_COMPONENT, TAV_ERROR_SHORT_BUFFER, TAV_ERROR_UNSUPPORTED_OPERATION.
 *
 * Thread safety: a key pair is immutable after creation apart from its atomic reference count; signing
 * and verifying from several threads at once is allowed.
 */
#include <tav/cal/cal.h>
#include <tav/cal/der.h>
#include <tav/common/byte_buf.h>

#include <stddef.h>

TAV_EXTERN_C_BEGIN

enum tav_ecc_curve_name {
    TAV_CAL_ECDSA_P256,
    TAV_CAL_ECDSA_P384,
};

struct tav_ecc_key_pair;

struct tav_ecc_key_pair_vtable {
    void (*destroy)(struct tav_ecc_key_pair *key_pair);
    int (*derive_pub_key)(struct tav_ecc_key_pair *key_pair);
    int (*sign_message)(
        const struct tav_ecc_key_pair *key_pair,
        const struct tav_byte_cursor *message,
        struct tav_byte_buf *signature_output);
    int (*verify_signature)(
        const struct tav_ecc_key_pair *key_pair,
        const struct tav_byte_cursor *message,
        const struct tav_byte_cursor *signature);
    size_t (*signature_length)(const struct tav_ecc_key_pair *key_pair);
};

struct tav_ecc_key_pair {
    struct tav_allocator *allocator;
    /* Changed only through the atomic acquire and release. */
    size_t ref_count;
    enum tav_ecc_curve_name curve_name;
    struct tav_byte_buf key_buf;
    struct tav_byte_buf pub_x;
    struct tav_byte_buf pub_y;
    struct tav_byte_buf priv_d;
    struct tav_ecc_key_pair_vtable *vtable;
    /* The platform's record, which begins with this one. */
    void *impl;
};

void tav_ecc_key_pair_acquire(struct tav_ecc_key_pair *key_pair);
void tav_ecc_key_pair_release(struct tav_ecc_key_pair *key_pair);

struct tav_ecc_key_pair *tav_ecc_key_pair_new_from_private_key(
    struct tav_allocator *allocator, enum tav_ecc_curve_name curve_name, const struct tav_byte_cursor *priv_key);
struct tav_ecc_key_pair *tav_ecc_key_pair_new_from_public_key(
    struct tav_allocator *allocator,
    enum tav_ecc_curve_name curve_name,
    const struct tav_byte_cursor *public_key_x,
    const struct tav_byte_cursor *public_key_y);
/* Coordinates as hexadecimal text. */
struct tav_ecc_key_pair *tav_ecc_key_new_from_hex_coordinates(
    struct tav_allocator *allocator,
    enum tav_ecc_curve_name curve_name,
    struct tav_byte_cursor pub_x_hex_cursor,
    struct tav_byte_cursor pub_y_hex_cursor);
struct tav_ecc_key_pair *
tav_ecc_key_pair_new_generate_random(struct tav_allocator *allocator, enum tav_ecc_curve_name curve_name);
/* A DER key: the elliptic-curve private key structure or the subject public key information. */
struct tav_ecc_key_pair *
tav_ecc_key_pair_new_from_asn1(struct tav_allocator *allocator, const struct tav_byte_cursor *encoded_keys);

/* The platform implementations behind the creations above. */
struct tav_ecc_key_pair *tav_ecc_key_pair_new_from_private_key_impl(
    struct tav_allocator *allocator, enum tav_ecc_curve_name curve_name, const struct tav_byte_cursor *priv_key);
struct tav_ecc_key_pair *tav_ecc_key_pair_new_from_public_key_impl(
    struct tav_allocator *allocator,
    enum tav_ecc_curve_name curve_name,
    const struct tav_byte_cursor *public_key_x,
    const struct tav_byte_cursor *public_key_y);
struct tav_ecc_key_pair *
tav_ecc_key_pair_new_generate_random_impl(struct tav_allocator *allocator, enum tav_ecc_curve_name curve_name);
struct tav_ecc_key_pair *
tav_ecc_key_pair_new_from_asn1_impl(struct tav_allocator *allocator, const struct tav_byte_cursor *encoded_keys);

/* 0 when the public coordinates are held, else TAV_ERROR_UNSUPPORTED_OPERATION (nothing is derived). */
int tav_ecc_key_pair_derive_public_key(struct tav_ecc_key_pair *key_pair);
int tav_ecc_key_pair_sign_message(
    const struct tav_ecc_key_pair *key_pair, const struct tav_byte_cursor *message, struct tav_byte_buf *signature);
int tav_ecc_key_pair_verify_signature(
    const struct tav_ecc_key_pair *key_pair,
    const struct tav_byte_cursor *message,
    const struct tav_byte_cursor *signature);
/* The largest signature: 2 x coordinate size + 8. */
size_t tav_ecc_key_pair_signature_length(const struct tav_ecc_key_pair *key_pair);
void tav_ecc_key_pair_get_public_key(
    const struct tav_ecc_key_pair *key_pair, struct tav_byte_cursor *pub_x, struct tav_byte_cursor *pub_y);
void tav_ecc_key_pair_get_private_key(const struct tav_ecc_key_pair *key_pair, struct tav_byte_cursor *private_d);

/* 32, 48, or 0 for another value. */
size_t tav_ecc_key_coordinate_byte_size_from_curve_name(enum tav_ecc_curve_name curve_name);
int tav_ecc_curve_name_from_oid(struct tav_byte_cursor *oid, enum tav_ecc_curve_name *curve_name);
int tav_ecc_oid_from_curve_name(enum tav_ecc_curve_name curve_name, struct tav_byte_cursor *oid);

/* Picks the curve, the private scalar and the public point out of a parsed DER key; the cursors refer
 * into the DER input. */
int tav_der_decoder_load_ecc_key_pair(
    struct tav_der_decoder *decoder,
    struct tav_byte_cursor *pub_x,
    struct tav_byte_cursor *pub_y,
    struct tav_byte_cursor *priv_d,
    enum tav_ecc_curve_name *curve_name);

TAV_EXTERN_C_END

#endif /* TAV_CAL_ECC_H */
