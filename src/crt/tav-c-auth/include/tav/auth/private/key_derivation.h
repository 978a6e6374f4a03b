#ifndef TAV_AUTH_PRIVATE_KEY_DERIVATION_H
#define TAV_AUTH_PRIVATE_KEY_DERIVATION_H
/*
 * The SigV4a key pair, derived deterministically from an access key pair: counter-mode HMAC-SHA256 key
 * derivation (counter, label, zero byte, access key id, counter byte, output length in bits) until a
 * 32-byte candidate is at most n - 2 of P-256; the private key is the candidate plus one.
 * Any thread; several derivations at once.
 */
#include <tav/common/byte_buf.h>

TAV_EXTERN_C_BEGIN

struct tav_credentials;
struct tav_ecc_key_pair;

/* A new key pair (one reference), or none: TAV_ERROR_INVALID_ARGUMENT without allocator or credentials,
 * the failing call's error, or no error of its own when no counter up to 254 gives a candidate. */
struct tav_ecc_key_pair *tav_ecc_key_pair_new_ecdsa_p256_key_from_tav_credentials(
    struct tav_allocator *allocator, const struct tav_credentials *credentials);

/* Unsigned big-endian comparison touching every byte: *result -1, 0 or 1. Different lengths:
 * TAV_ERROR_INVALID_ARGUMENT. */
int tav_be_bytes_compare_constant_time(
    const struct tav_byte_buf *lhs_raw_be_bigint, const struct tav_byte_buf *rhs_raw_be_bigint, int *comparison_result);
/* Adds one in place, modulo 256 to the power of the length; touches every byte. */
int tav_be_bytes_add_one_constant_time(struct tav_byte_buf *raw_be_bigint);

TAV_EXTERN_C_END

#endif /* TAV_AUTH_PRIVATE_KEY_DERIVATION_H */
