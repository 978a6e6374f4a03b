#ifndef TAV_AUTH_SIGNING_CONFIG_H
#define TAV_AUTH_SIGNING_CONFIG_H
/*
 * The signing configuration: how to sign (algorithm, signature type, region, service, time, flags,
 * payload hash, credentials or provider, presigning expiration). A plain record the caller owns; the
 * signer copies what it needs when a signing starts.
 */
#include <tav/auth/auth.h>
#include <tav/common/byte_buf.h>
#include <tav/common/date_time.h>

TAV_EXTERN_C_BEGIN

struct tav_credentials;
struct tav_credentials_provider;

enum tav_signing_config_type { TAV_SIGNING_CONFIG_TAV = 1 };

enum tav_signing_algorithm {
    TAV_SIGNING_ALGORITHM_V4 = 0,
    TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC = 1,
    TAV_SIGNING_ALGORITHM_V4_CASK_EXPRESS = 2,
};

enum tav_signature_type {
    TAV_ST_HTTP_REQUEST_HEADERS = 0,
    TAV_ST_HTTP_REQUEST_QUERY_PARAMS = 1,
    TAV_ST_HTTP_REQUEST_CHUNK = 2,
    TAV_ST_HTTP_REQUEST_EVENT = 3,
    TAV_ST_CANONICAL_REQUEST_HEADERS = 4,
    TAV_ST_CANONICAL_REQUEST_QUERY_PARAMS = 5,
    TAV_ST_HTTP_REQUEST_TRAILING_HEADERS = 6,
};

enum tav_signed_body_header_type {
    TAV_SBHT_NONE = 0,
    TAV_SBHT_X_CRV_CONTENT_SHA256 = 1,
};

enum tav_signing_config_flag {
    TAV_SIGNING_FLAG_USE_DOUBLE_URI_ENCODE = 1u << 0,
    TAV_SIGNING_FLAG_SHOULD_NORMALIZE_URI_PATH = 1u << 1,
    TAV_SIGNING_FLAG_OMIT_SESSION_TOKEN = 1u << 2,
};

typedef bool(tav_should_sign_header_fn)(const struct tav_byte_cursor *name, void *userdata);

struct tav_signing_config_tav {
    enum tav_signing_config_type config_type;
    enum tav_signing_algorithm algorithm;
    enum tav_signature_type signature_type;
    /* For SigV4a the region set. */
    struct tav_byte_cursor region;
    struct tav_byte_cursor service;
    struct tav_date_time date;
    /* None: every header that signing does not skip is signed. */
    tav_should_sign_header_fn *should_sign_header;
    void *should_sign_header_ud;
    /* Bit set of enum tav_signing_config_flag. */
    uint32_t flags;
    /* When not empty: the payload hash, verbatim; the payload is not read. */
    struct tav_byte_cursor signed_body_value;
    enum tav_signed_body_header_type signed_body_header;
    const struct tav_credentials *credentials;
    struct tav_credentials_provider *credentials_provider;
    /* Presigning only ("X-Crv-Expires"); 0: none. */
    uint64_t expiration_in_seconds;
};

extern const struct tav_byte_cursor g_tav_signed_body_value_empty_sha256;
extern const struct tav_byte_cursor g_tav_signed_body_value_unsigned_payload;
extern const struct tav_byte_cursor g_tav_signed_body_value_streaming_unsigned_payload_trailer;
extern const struct tav_byte_cursor g_tav_signed_body_value_streaming_tav4_hmac_sha256_payload;
extern const struct tav_byte_cursor g_tav_signed_body_value_streaming_tav4_hmac_sha256_payload_trailer;
extern const struct tav_byte_cursor g_tav_signed_body_value_streaming_tav4_ecdsa_p256_sha256_payload;
extern const struct tav_byte_cursor g_tav_signed_body_value_streaming_tav4_ecdsa_p256_sha256_payload_trailer;

/* "SigV4", "SigV4Asymmetric", "SigV4CaskExpress" or "Unknown". */
const char *tav_signing_algorithm_to_string(enum tav_signing_algorithm algorithm);
/* 0, or -1 with TAV_AUTH_SIGNING_INVALID_CONFIGURATION or TAV_AUTH_SIGNING_INVALID_CREDENTIALS (logged). */
int tav_validate_tav_signing_config_tav(const struct tav_signing_config_tav *config);

TAV_EXTERN_C_END

#endif /* TAV_AUTH_SIGNING_CONFIG_H */
