#ifndef TAV_AUTH_SIGNING_H
#define TAV_AUTH_SIGNING_H
/*
 * Request signing, SigV4 (HMAC-SHA256) and SigV4a (ECDSA P-256 with a key derived from the access key
 * pair), and SigV4a verification.
 *
 * tav_sign_request_tav returns 0 when the signing has started (the callback runs exactly once: with
 * explicit credentials on the caller's thread before the call returns, else on the thread on which the
 * provider answers) and -1 with an error raised when it cannot start (no callback). The result handed to
 * the callback lives until the callback returns. No locks; the signing tables are read-only after the
 * library's start-up.
 */
#include <tav/auth/signing_config.h>
#include <tav/auth/signing_result.h>

TAV_EXTERN_C_BEGIN

struct tav_signable;
struct tav_ecc_key_pair;

typedef void(tav_signing_complete_fn)(struct tav_signing_result *result, int error_code, void *userdata);

int tav_sign_request_tav(
    struct tav_allocator *allocator,
    const struct tav_signable *signable,
    const struct tav_signing_config_tav *config,
    tav_signing_complete_fn *on_complete,
    void *userdata);

/* 0 when the signature (hexadecimal DER, '*' padding allowed) verifies over the request's string to
 * sign and the request canonicalises to the expected text. */
int tav_verify_sigv4a_signing(
    struct tav_allocator *allocator,
    const struct tav_signable *signable,
    const struct tav_signing_config_tav *config,
    struct tav_byte_cursor expected_canonical_request,
    struct tav_byte_cursor signature,
    struct tav_byte_cursor ecc_key_pub_x,
    struct tav_byte_cursor ecc_key_pub_y);

int tav_validate_v4a_authorization_value(
    struct tav_allocator *allocator,
    struct tav_ecc_key_pair *ecc_key,
    struct tav_byte_cursor string_to_sign_cursor,
    struct tav_byte_cursor signature_value_cursor);

/* The cursor without leading and trailing '*'. */
struct tav_byte_cursor tav_trim_padded_sigv4a_signature(struct tav_byte_cursor signature);

TAV_EXTERN_C_END

#endif /* TAV_AUTH_SIGNING_H */
