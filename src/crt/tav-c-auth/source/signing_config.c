/*
 * Supplies the fixed body-hash strings a caller can put in a signing config, a printable name for
 * each algorithm, and the check a config must pass before signing. The validator tests the rules
 * that do not depend on credential contents first, then the credential rules of the chosen
 * algorithm, and stops at the first one broken. Failures are reported through the raised error
 * code, mostly with a log line as well. Nothing here changes the config.
 */
#include <tav/auth/signing_config.h>

#include <tav/auth/credentials.h>

/* sizeof counts the terminating zero, so one is taken off: "UNSIGNED-PAYLOAD" has sizeof 17 and
   gives len 16. This holds for string literals, while a char pointer would give the size of the
   pointer. */
#define S_CURSOR(text)                                                                                                 \
    { .len = sizeof(text) - 1, .ptr = (uint8_t *)(text) }

const struct tav_byte_cursor g_tav_signed_body_value_empty_sha256 =
    S_CURSOR("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
const struct tav_byte_cursor g_tav_signed_body_value_unsigned_payload = S_CURSOR("UNSIGNED-PAYLOAD");
const struct tav_byte_cursor g_tav_signed_body_value_streaming_unsigned_payload_trailer =
    S_CURSOR("STREAMING-UNSIGNED-PAYLOAD-TRAILER");
const struct tav_byte_cursor g_tav_signed_body_value_streaming_tav4_hmac_sha256_payload =
    S_CURSOR("STREAMING-TAV4-HMAC-SHA256-PAYLOAD");
const struct tav_byte_cursor g_tav_signed_body_value_streaming_tav4_hmac_sha256_payload_trailer =
    S_CURSOR("STREAMING-TAV4-HMAC-SHA256-PAYLOAD-TRAILER");
const struct tav_byte_cursor g_tav_signed_body_value_streaming_tav4_ecdsa_p256_sha256_payload =
    S_CURSOR("STREAMING-TAV4-ECDSA-P256-SHA256-PAYLOAD");
const struct tav_byte_cursor g_tav_signed_body_value_streaming_tav4_ecdsa_p256_sha256_payload_trailer =
    S_CURSOR("STREAMING-TAV4-ECDSA-P256-SHA256-PAYLOAD-TRAILER");

/* The strings are literals, so the caller must not free them. An unlisted value gives "Unknown"
   and not NULL, which keeps the result usable with %s in log lines. */
const char *tav_signing_algorithm_to_string(enum tav_signing_algorithm algorithm) {
    switch (algorithm) {
        case TAV_SIGNING_ALGORITHM_V4:
            return "SigV4";
        case TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC:
            return "SigV4Asymmetric";
        case TAV_SIGNING_ALGORITHM_V4_CASK_EXPRESS:
            return "SigV4CaskExpress";
        default:
            return "Unknown";
    }
}

/* message serves as the format string with config as its one argument, so each message must hold
   exactly one %p. */
static int s_fail(const struct tav_signing_config_tav *config, const char *message, int error_code) {
    TAV_LOGF_ERROR(TAV_LS_AUTH_SIGNING, message, (void *)config);
    return tav_raise_error(error_code);
}

/* The credentials error is raised only for a config that is otherwise complete, since an empty
   region or service is reported before any key is looked at. */
int tav_validate_tav_signing_config_tav(const struct tav_signing_config_tav *config) {
    if (config == NULL) {
        TAV_LOGF_ERROR(TAV_LS_AUTH_SIGNING, "TAV signing config is null");
        return tav_raise_error(TAV_AUTH_SIGNING_INVALID_CONFIGURATION);
    }
    if (config->signature_type == TAV_ST_HTTP_REQUEST_EVENT && config->algorithm != TAV_SIGNING_ALGORITHM_V4) {
        return s_fail(
            config, "(id=%p) Event signing is only supported for Sigv4 yet", TAV_AUTH_SIGNING_INVALID_CONFIGURATION);
    }
    /* Only the header and query types may leave credentials out and rely on a provider. The other
       types need them in the config even when a provider is set. */
    if (config->signature_type != TAV_ST_HTTP_REQUEST_HEADERS &&
        config->signature_type != TAV_ST_HTTP_REQUEST_QUERY_PARAMS && config->credentials == NULL) {
        return s_fail(
            config,
            "(id=%p) Chunk/event signing config must contain explicit credentials",
            TAV_AUTH_SIGNING_INVALID_CONFIGURATION);
    }
    if (config->region.len == 0) {
        return s_fail(
            config, "(id=%p) Signing config is missing a region identifier", TAV_AUTH_SIGNING_INVALID_CONFIGURATION);
    }
    if (config->service.len == 0) {
        return s_fail(
            config, "(id=%p) Signing config is missing a service identifier", TAV_AUTH_SIGNING_INVALID_CONFIGURATION);
    }
    switch (config->algorithm) {
        case TAV_SIGNING_ALGORITHM_V4:
            if (config->credentials != NULL) {
                /* Anonymous credentials pass with empty keys, because signing is skipped for them
                   later. */
                if (!tav_credentials_is_anonymous(config->credentials) &&
                    (tav_credentials_get_access_key_id(config->credentials).len == 0 ||
                     tav_credentials_get_secret_access_key(config->credentials).len == 0)) {
                    return s_fail(
                        config,
                        "(id=%p) Sigv4 signing configured with invalid credentials",
                        TAV_AUTH_SIGNING_INVALID_CREDENTIALS);
                }
            } else if (config->credentials_provider == NULL) {
                return s_fail(
                    config,
                    "(id=%p) Sigv4 signing config is missing a credentials provider or credentials",
                    TAV_AUTH_SIGNING_INVALID_CONFIGURATION);
            }
            break;
        case TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC:
            /* Key contents are not looked at here, because these credentials may carry an ECC key
               pair and no secret. */
            if (config->credentials == NULL && config->credentials_provider == NULL) {
                return s_fail(
                    config,
                    "(id=%p) Sigv4 asymmetric signing config is missing a credentials provider or credentials",
                    TAV_AUTH_SIGNING_INVALID_CONFIGURATION);
            }
            break;
        case TAV_SIGNING_ALGORITHM_V4_CASK_EXPRESS:
            if (config->credentials != NULL) {
                /* Stricter than plain V4: anonymous credentials are refused and a session token is
                   required as well. */
                if (tav_credentials_is_anonymous(config->credentials) ||
                    tav_credentials_get_access_key_id(config->credentials).len == 0 ||
                    tav_credentials_get_secret_access_key(config->credentials).len == 0 ||
                    tav_credentials_get_session_token(config->credentials).len == 0) {
                    return s_fail(
                        config,
                        "(id=%p) Sigv4 Cask Express signing configured with invalid credentials",
                        TAV_AUTH_SIGNING_INVALID_CREDENTIALS);
                }
            } else if (config->credentials_provider == NULL) {
                return s_fail(
                    config,
                    "(id=%p) Sigv4 Cask Express signing config is missing a credentials provider or credentials",
                    TAV_AUTH_SIGNING_INVALID_CONFIGURATION);
            }
            break;
        default:
            return tav_raise_error(TAV_AUTH_SIGNING_INVALID_CONFIGURATION);
    }
    return TAV_OP_SUCCESS;
}
