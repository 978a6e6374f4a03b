/* Key-pair entry points, curve identifiers and the picking of key parts out of DER. */
#include <tav/cal/ecc.h>

#include <tav/common/assert.h>
#include <tav/common/encoding.h>

#include <string.h>

/* Both tables hold identifier content bytes without tag and length, the same form
   tav_der_decoder_tlv_blob returns, so the two can be compared directly. */
static uint8_t s_p256_oid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
static uint8_t s_p384_oid[] = {0x2B, 0x81, 0x04, 0x00, 0x22};

/* Gives the width in bytes of one coordinate, which tav_der_decoder_load_ecc_key_pair also uses as
   the private scalar's width. An unknown curve yields 0, so callers have to treat 0 as
   unsupported. */
size_t tav_ecc_key_coordinate_byte_size_from_curve_name(enum tav_ecc_curve_name curve_name) {
    switch (curve_name) {
        case TAV_CAL_ECDSA_P256:
            return 32;
        case TAV_CAL_ECDSA_P384:
            return 48;
        default:
            return 0;
    }
}

/* Matches the length and all bytes against each table. When nothing matches, curve_name is left as
   it was, which lets the DER walk below try several identifiers with the same output variable. */
int tav_ecc_curve_name_from_oid(struct tav_byte_cursor *oid, enum tav_ecc_curve_name *curve_name) {
    TAV_PRECONDITION(oid);
    TAV_PRECONDITION(curve_name);
    if (tav_array_eq(oid->ptr, oid->len, s_p256_oid, sizeof(s_p256_oid))) {
        *curve_name = TAV_CAL_ECDSA_P256;
        return TAV_OP_SUCCESS;
    }
    if (tav_array_eq(oid->ptr, oid->len, s_p384_oid, sizeof(s_p384_oid))) {
        *curve_name = TAV_CAL_ECDSA_P384;
        return TAV_OP_SUCCESS;
    }
    return tav_raise_error(TAV_ERROR_CAL_UNKNOWN_OBJECT_IDENTIFIER);
}

/* The cursor points at the static table itself: it needs no release and must not be written
   through, since every later lookup reads the same bytes. */
int tav_ecc_oid_from_curve_name(enum tav_ecc_curve_name curve_name, struct tav_byte_cursor *oid) {
    TAV_PRECONDITION(oid);
    switch (curve_name) {
        case TAV_CAL_ECDSA_P256:
            *oid = tav_byte_cursor_from_array(s_p256_oid, sizeof(s_p256_oid));
            return TAV_OP_SUCCESS;
        case TAV_CAL_ECDSA_P384:
            *oid = tav_byte_cursor_from_array(s_p384_oid, sizeof(s_p384_oid));
            return TAV_OP_SUCCESS;
        default:
            return tav_raise_error(TAV_ERROR_CAL_UNSUPPORTED_ALGORITHM);
    }
}

void tav_ecc_key_pair_acquire(struct tav_ecc_key_pair *key_pair) {
    TAV_PRECONDITION(key_pair);
    /* Relaxed order is enough here, because the caller must already hold a reference and the
       increment publishes nothing to other threads. */
    __atomic_add_fetch(&key_pair->ref_count, 1, __ATOMIC_RELAXED);
}

void tav_ecc_key_pair_release(struct tav_ecc_key_pair *key_pair) {
    if (key_pair == NULL) {
        return;
    }
    /* The thread that takes the count to zero destroys the pair. Acquire-release order makes the
       other holders' earlier writes visible to it before destruction. With two holders the count
       goes 2, 1, 0 and only the second release destroys. */
    if (__atomic_sub_fetch(&key_pair->ref_count, 1, __ATOMIC_ACQ_REL) == 0) {
        TAV_FATAL_ASSERT(key_pair->vtable->destroy);
        key_pair->vtable->destroy(key_pair);
    }
}

/* Like the next three constructors, this passes its arguments on unchanged, so any check of curve
   or key length belongs in the matching _impl function. */
struct tav_ecc_key_pair *tav_ecc_key_pair_new_from_private_key(
    struct tav_allocator *allocator, enum tav_ecc_curve_name curve_name, const struct tav_byte_cursor *priv_key) {
    return tav_ecc_key_pair_new_from_private_key_impl(allocator, curve_name, priv_key);
}

struct tav_ecc_key_pair *tav_ecc_key_pair_new_from_public_key(
    struct tav_allocator *allocator,
    enum tav_ecc_curve_name curve_name,
    const struct tav_byte_cursor *public_key_x,
    const struct tav_byte_cursor *public_key_y) {
    return tav_ecc_key_pair_new_from_public_key_impl(allocator, curve_name, public_key_x, public_key_y);
}

struct tav_ecc_key_pair *
tav_ecc_key_pair_new_generate_random(struct tav_allocator *allocator, enum tav_ecc_curve_name curve_name) {
    return tav_ecc_key_pair_new_generate_random_impl(allocator, curve_name);
}

struct tav_ecc_key_pair *
tav_ecc_key_pair_new_from_asn1(struct tav_allocator *allocator, const struct tav_byte_cursor *encoded_keys) {
    return tav_ecc_key_pair_new_from_asn1_impl(allocator, encoded_keys);
}

/* Sizes the output from the hex length, then decodes into it. On success the caller owns the
   buffer; when decoding fails it is cleaned up here. */
static int s_hex_decode_new(struct tav_allocator *allocator, struct tav_byte_cursor hex, struct tav_byte_buf *out) {
    size_t decoded_len = 0;
    if (tav_hex_compute_decoded_len(hex.len, &decoded_len) || tav_byte_buf_init(out, allocator, decoded_len)) {
        return TAV_OP_ERR;
    }
    if (tav_hex_decode(&hex, out)) {
        tav_byte_buf_clean_up(out);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

struct tav_ecc_key_pair *tav_ecc_key_new_from_hex_coordinates(
    struct tav_allocator *allocator,
    enum tav_ecc_curve_name curve_name,
    struct tav_byte_cursor pub_x_hex_cursor,
    struct tav_byte_cursor pub_y_hex_cursor) {
    struct tav_byte_buf x;
    struct tav_byte_buf y;
    /* Both are zeroed first because the cleanup at the end runs on every path: if decoding x
       fails, y is never initialized, and cleaning it up would otherwise act on stack garbage. */
    memset(&x, 0, sizeof(x));
    memset(&y, 0, sizeof(y));
    struct tav_ecc_key_pair *key_pair = NULL;
    if (s_hex_decode_new(allocator, pub_x_hex_cursor, &x) == TAV_OP_SUCCESS &&
        s_hex_decode_new(allocator, pub_y_hex_cursor, &y) == TAV_OP_SUCCESS) {
        struct tav_byte_cursor x_cursor = tav_byte_cursor_from_buf(&x);
        struct tav_byte_cursor y_cursor = tav_byte_cursor_from_buf(&y);
        /* The cursors view x and y, which are released just below, so the new key pair must not
           keep pointing into them. */
        key_pair = tav_ecc_key_pair_new_from_public_key(allocator, curve_name, &x_cursor, &y_cursor);
    }
    tav_byte_buf_clean_up(&x);
    tav_byte_buf_clean_up(&y);
    return key_pair;
}

int tav_ecc_key_pair_derive_public_key(struct tav_ecc_key_pair *key_pair) {
    TAV_PRECONDITION(key_pair);
    /* The operations that dispatch through the vtable assert their entry first, so an
       implementation lacking one stops here instead of calling a null pointer. */
    TAV_FATAL_ASSERT(key_pair->vtable->derive_pub_key);
    return key_pair->vtable->derive_pub_key(key_pair);
}

int tav_ecc_key_pair_sign_message(
    const struct tav_ecc_key_pair *key_pair, const struct tav_byte_cursor *message, struct tav_byte_buf *signature) {
    TAV_PRECONDITION(key_pair);
    TAV_PRECONDITION(message);
    TAV_PRECONDITION(signature);
    TAV_FATAL_ASSERT(key_pair->vtable->sign_message);
    return key_pair->vtable->sign_message(key_pair, message, signature);
}

int tav_ecc_key_pair_verify_signature(
    const struct tav_ecc_key_pair *key_pair,
    const struct tav_byte_cursor *message,
    const struct tav_byte_cursor *signature) {
    TAV_PRECONDITION(key_pair);
    TAV_PRECONDITION(message);
    TAV_PRECONDITION(signature);
    TAV_FATAL_ASSERT(key_pair->vtable->verify_signature);
    return key_pair->vtable->verify_signature(key_pair, message, signature);
}

size_t tav_ecc_key_pair_signature_length(const struct tav_ecc_key_pair *key_pair) {
    TAV_PRECONDITION(key_pair);
    TAV_FATAL_ASSERT(key_pair->vtable->signature_length);
    return key_pair->vtable->signature_length(key_pair);
}

/* The cursors view the buffers inside the key pair, so they may be used only while the caller
   holds a reference. The private key getter works the same way. */
void tav_ecc_key_pair_get_public_key(
    const struct tav_ecc_key_pair *key_pair, struct tav_byte_cursor *pub_x, struct tav_byte_cursor *pub_y) {
    TAV_PRECONDITION(key_pair);
    TAV_PRECONDITION(pub_x);
    TAV_PRECONDITION(pub_y);
    *pub_x = tav_byte_cursor_from_buf(&key_pair->pub_x);
    *pub_y = tav_byte_cursor_from_buf(&key_pair->pub_y);
}

void tav_ecc_key_pair_get_private_key(const struct tav_ecc_key_pair *key_pair, struct tav_byte_cursor *private_d) {
    TAV_PRECONDITION(key_pair);
    TAV_PRECONDITION(private_d);
    *private_d = tav_byte_cursor_from_buf(&key_pair->priv_d);
}

/* Walks the elements from the decoder's current position, noting the curve and the candidate
   strings, then sorts the strings by length once the curve is known. The outputs are views into
   the decoder's input and must not outlive it. Success needs a scalar or a point, not both; a
   missing part leaves its cursors empty. */
int tav_der_decoder_load_ecc_key_pair(
    struct tav_der_decoder *decoder,
    struct tav_byte_cursor *pub_x,
    struct tav_byte_cursor *pub_y,
    struct tav_byte_cursor *priv_d,
    enum tav_ecc_curve_name *curve_name) {
    TAV_PRECONDITION(decoder);
    TAV_PRECONDITION(pub_x);
    TAV_PRECONDITION(pub_y);
    TAV_PRECONDITION(priv_d);
    TAV_PRECONDITION(curve_name);

    /* Cleared up front so that an absent part reads as empty, and no stale cursor survives a
       failure. */
    memset(pub_x, 0, sizeof(*pub_x));
    memset(pub_y, 0, sizeof(*pub_y));
    memset(priv_d, 0, sizeof(*priv_d));

    /* The strings are only collected during the walk, because a private key's string can come
       before the curve identifier and its length means nothing until the curve is known. */
    bool curve_found = false;
    struct tav_byte_cursor string1 = {0};
    struct tav_byte_cursor string2 = {0};
    bool have_string1 = false;
    while (tav_der_decoder_next(decoder)) {
        const enum tav_der_type type = tav_der_decoder_tlv_type(decoder);
        if (type == TAV_DER_OBJECT_IDENTIFIER) {
            struct tav_byte_cursor oid;
            tav_der_decoder_tlv_blob(decoder, &oid);
            /* Other identifiers (the key algorithm's) leave their code raised and the walk goes on. */
            if (tav_ecc_curve_name_from_oid(&oid, curve_name) == TAV_OP_SUCCESS) {
                curve_found = true;
            }
        } else if (type == TAV_DER_BIT_STRING || type == TAV_DER_OCTET_STRING) {
            struct tav_byte_cursor string;
            tav_der_decoder_tlv_string(decoder, &string);
            if (!have_string1) {
                string1 = string;
                have_string1 = true;
            } else {
                string2 = string;
            }
        }
    }
    if (!curve_found) {
        return tav_raise_error(TAV_ERROR_CAL_UNKNOWN_OBJECT_IDENTIFIER);
    }

    /* Strings are told apart by length, not by tag. For P-256, where s is 32, a 32-byte string is
       the scalar and a 65-byte one is the point, made of a format byte and two coordinates; for
       P-384 the lengths are 48 and 97. Other lengths are ignored. */
    const size_t s = tav_ecc_key_coordinate_byte_size_from_curve_name(*curve_name);
    struct tav_byte_cursor scalar = {0};
    struct tav_byte_cursor point = {0};
    if (string1.len == s) {
        scalar = string1;
    } else if (string1.len == 2 * s + 1) {
        point = string1;
    }
    if (string2.len == s) {
        scalar = string2;
    } else if (string2.len == 2 * s + 1) {
        point = string2;
    }
    /* The curve was recognized but no string had a fitting length. At this point curve_name is
       already set, while the key cursors are still empty. */
    if (scalar.len == 0 && point.len == 0) {
        return tav_raise_error(TAV_ERROR_CAL_MISSING_REQUIRED_KEY_COMPONENT);
    }
    if (scalar.len > 0) {
        *priv_d = scalar;
    }
    if (point.len > 0) {
        /* The format byte is skipped unexamined. */
        *pub_x = tav_byte_cursor_from_array(point.ptr + 1, s);
        *pub_y = tav_byte_cursor_from_array(point.ptr + 1 + s, s);
    }
    return TAV_OP_SUCCESS;
}
