/*
 * Registers this library's error texts and log subjects with the common library, and takes them
 * out again at clean-up. Init brings up the common library first, because both tables are handed
 * to it, then adds the errors and the subjects. Clean-up runs these steps in the opposite order
 * and shuts the common library down last. One flag ties the two calls together: a repeated init,
 * or a clean-up without an init before it, returns without doing anything.
 */
#include <tav/cal/cal.h>

#include <tav/common/common.h>

#include <stdbool.h>

/* Fills in the library name, so that each entry below gives just its code and its text. */
#define S_DEFINE_ERROR(C, ES) TAV_DEFINE_ERROR_INFO(C, ES, "tav-c-cal")

static struct tav_error_info s_errors[] = {
    S_DEFINE_ERROR(TAV_ERROR_CAL_SIGNATURE_VALIDATION_FAILED, "Verify on a cryptographic signature failed."),
    S_DEFINE_ERROR(
        TAV_ERROR_CAL_MISSING_REQUIRED_KEY_COMPONENT,
        "An attempt was made to perform an Asymmetric cryptographic operation with thewrong key component. For "
        "example, attempt toverify a signature with a private key or sign a message with a public key."),
    S_DEFINE_ERROR(
        TAV_ERROR_CAL_INVALID_KEY_LENGTH_FOR_ALGORITHM,
        "A key length was used for an algorithm that needs a different key length."),
    S_DEFINE_ERROR(
        TAV_ERROR_CAL_UNKNOWN_OBJECT_IDENTIFIER,
        "An ASN.1 OID was encountered that wasn't expected or understood. Most likely, an unsupported algorithm was "
        "encountered."),
    S_DEFINE_ERROR(
        TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED, "An ASN.1 DER decoding operation failed on malformed input."),
    S_DEFINE_ERROR(TAV_ERROR_CAL_MISMATCHED_DER_TYPE, "An invalid DER type was requested during encoding/decoding."),
    S_DEFINE_ERROR(TAV_ERROR_CAL_UNSUPPORTED_ALGORITHM, "The specified algorithm is unsupported on this platform."),
    S_DEFINE_ERROR(
        TAV_ERROR_CAL_BUFFER_TOO_LARGE_FOR_ALGORITHM,
        "The input passed to a cipher algorithm was too large for that algorithm. Consider breaking the input into "
        "smaller chunks."),
    S_DEFINE_ERROR(
        TAV_ERROR_CAL_INVALID_CIPHER_MATERIAL_SIZE_FOR_ALGORITHM,
        "A cipher material such as an initialization vector or tag was an incorrect size for the selected "
        "algorithm."),
    S_DEFINE_ERROR(TAV_ERROR_CAL_DER_UNSUPPORTED_NEGATIVE_INT, "DER decoder does support negative integers."),
    S_DEFINE_ERROR(TAV_ERROR_CAL_UNSUPPORTED_KEY_FORMAT, "Key format is not supported."),
    S_DEFINE_ERROR(TAV_ERROR_CAL_CRYPTO_OPERATION_FAILED, "Unknown error when calling underlying Crypto library."),
};

/* The count comes from the array itself, so a new entry in s_errors needs no change here. */
static struct tav_error_info_list s_error_list = {
    .error_list = s_errors,
    .count = TAV_ARRAY_SIZE(s_errors),
};

static struct tav_log_subject_info s_log_subjects[] = {
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_CAL_GENERAL, "tav-c-cal", "Subject for Cal logging that doesn't belong to any particular category"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_CAL_ECC, "ecc", "Subject for elliptic curve cryptography specific logging."),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_CAL_HASH, "hash", "Subject for hashing specific logging."),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_CAL_HMAC, "hmac", "Subject for hmac specific logging."),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_CAL_DER, "der", "Subject for der specific logging."),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_CAL_LIBCRYPTO_RESOLVE, "libcrypto_resolve", "Subject for libcrypto symbol resolution logging."),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_CAL_RSA, "rsa", "Subject for rsa cryptography specific logging."),
};

static struct tav_log_subject_info_list s_log_subject_list = {
    .subject_list = s_log_subjects,
    .count = TAV_ARRAY_SIZE(s_log_subjects),
};

/* A flag, not a counter: after two inits, the first clean-up already unregisters everything and
   the second one does nothing. It is a plain bool without a lock, so callers must not run init and
   clean-up at the same time. */
static bool s_cal_library_initialized = false;

void tav_cal_library_init(struct tav_allocator *allocator) {
    if (s_cal_library_initialized) {
        return;
    }
    /* Must come before the two registrations, which use the common library. */
    tav_common_library_init(allocator);
    tav_register_error_info(&s_error_list);
    tav_register_log_subject_info_list(&s_log_subject_list);
    /* The platform crypto needs no process-wide set-up. */
    s_cal_library_initialized = true;
}

void tav_cal_library_clean_up(void) {
    if (!s_cal_library_initialized) {
        return;
    }
    /* Cleared so that a later init registers everything again. */
    s_cal_library_initialized = false;
    /* The same list addresses that init registered are passed here, while the common library is
       still up. */
    tav_unregister_log_subject_info_list(&s_log_subject_list);
    tav_unregister_error_info(&s_error_list);
    tav_common_library_clean_up();
}

void tav_cal_thread_clean_up(void) {
    /* Nothing per thread on this platform. */
}
