/*
 * Declares the record that one signing carries from start to finish and the functions that work on
 * it. tav_signing_state_new makes the state and tav_signing_state_destroy ends it. The three build
 * functions take nothing but the state, so what one stage hands to the next travels in the state's
 * buffers. The signing tables belong to the process rather than to a state, and auth.c sets them
 * up and cleans them up with the library.
 */
#ifndef TAV_AUTH_PRIVATE_SIGV4_SIGNING_H
#define TAV_AUTH_PRIVATE_SIGV4_SIGNING_H
/*
 * The signing state and its three stages (canonical request, string to sign, authorization value),
 * exposed for the signer, its verifier and tests.
 */
#include <tav/auth/signing.h>
#include <tav/common/byte_buf.h>

TAV_EXTERN_C_BEGIN

struct tav_signable;

struct tav_signing_state_tav {
    struct tav_allocator *allocator;
    const struct tav_signable *signable;
    tav_signing_complete_fn *on_complete;
    void *userdata;
    struct tav_signing_config_tav config;
    struct tav_byte_buf config_string_buffer;
    struct tav_signing_result result;
    int error_code;

    struct tav_byte_buf canonical_request;
    struct tav_byte_buf string_to_sign;
    struct tav_byte_buf signed_headers;
    struct tav_byte_buf canonical_header_block;
    struct tav_byte_buf payload_hash;
    struct tav_byte_buf credential_scope;
    struct tav_byte_buf access_credential_scope;
    struct tav_byte_buf date;
    struct tav_byte_buf signature;
    struct tav_byte_buf string_to_sign_payload;
    struct tav_byte_buf scratch_buf;

    char expiration_array[32];
};

/* tav_auth_library_init asserts that this returns TAV_OP_SUCCESS, so a failure stops the process
   at start-up instead of surfacing later in a signing. */
int tav_signing_init_signing_tables(struct tav_allocator *allocator);
void tav_signing_clean_up_signing_tables(void);

/* Validates the configuration and copies it; none on failure. */
struct tav_signing_state_tav *tav_signing_state_new(
    struct tav_allocator *allocator,
    const struct tav_signing_config_tav *config,
    const struct tav_signable *signable,
    tav_signing_complete_fn *on_complete,
    void *userdata);
void tav_signing_state_destroy(struct tav_signing_state_tav *state);

int tav_signing_build_canonical_request(struct tav_signing_state_tav *state);
int tav_signing_build_string_to_sign(struct tav_signing_state_tav *state);
int tav_signing_build_authorization_value(struct tav_signing_state_tav *state);

TAV_EXTERN_C_END

#endif /* TAV_AUTH_PRIVATE_SIGV4_SIGNING_H */
