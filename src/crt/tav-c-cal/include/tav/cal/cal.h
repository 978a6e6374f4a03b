#ifndef TAV_CAL_CAL_H
#define TAV_CAL_CAL_H
/*
 * The crypto abstraction library: error codes (slot 7), log subjects and start-up.
 *
 * tav_cal_library_init starts the common library, registers the crypto error table and log subjects
 * and sets its flag last; tav_cal_library_clean_up undoes it. Both are idempotent (one process-wide
 * flag, no reference count) and are meant to run on one thread at process start and end.
 * The platform crypto needs no process-wide or per-thread set-up here.
 */
#include <tav/common/allocator.h>
#include <tav/common/error.h>
#include <tav/common/logging.h>
#include <tav/common/macros.h>

TAV_EXTERN_C_BEGIN

enum tav_cal_errors {
    TAV_ERROR_CAL_SIGNATURE_VALIDATION_FAILED = TAV_ERROR_ENUM_BEGIN_RANGE(TAV_C_CAL_PACKAGE_ID),
    TAV_ERROR_CAL_MISSING_REQUIRED_KEY_COMPONENT,
    TAV_ERROR_CAL_INVALID_KEY_LENGTH_FOR_ALGORITHM,
    TAV_ERROR_CAL_UNKNOWN_OBJECT_IDENTIFIER,
    TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED,
    TAV_ERROR_CAL_MISMATCHED_DER_TYPE,
    TAV_ERROR_CAL_UNSUPPORTED_ALGORITHM,
    TAV_ERROR_CAL_BUFFER_TOO_LARGE_FOR_ALGORITHM,
    TAV_ERROR_CAL_INVALID_CIPHER_MATERIAL_SIZE_FOR_ALGORITHM,
    TAV_ERROR_CAL_DER_UNSUPPORTED_NEGATIVE_INT,
    TAV_ERROR_CAL_UNSUPPORTED_KEY_FORMAT,
    TAV_ERROR_CAL_CRYPTO_OPERATION_FAILED,

    TAV_ERROR_CAL_END_RANGE = TAV_ERROR_ENUM_END_RANGE(TAV_C_CAL_PACKAGE_ID),
};

enum tav_cal_log_subject {
    TAV_LS_CAL_GENERAL = TAV_LOG_SUBJECT_BEGIN_RANGE(TAV_C_CAL_PACKAGE_ID),
    TAV_LS_CAL_ECC,
    TAV_LS_CAL_HASH,
    TAV_LS_CAL_HMAC,
    TAV_LS_CAL_DER,
    TAV_LS_CAL_LIBCRYPTO_RESOLVE,
    TAV_LS_CAL_RSA,

    TAV_LS_CAL_LAST = TAV_LOG_SUBJECT_END_RANGE(TAV_C_CAL_PACKAGE_ID),
};

void tav_cal_library_init(struct tav_allocator *allocator);
void tav_cal_library_clean_up(void);
/* Per-thread clean-up of the platform crypto, called by event-loop threads as they end (no work here). */
void tav_cal_thread_clean_up(void);

TAV_EXTERN_C_END

#endif /* TAV_CAL_CAL_H */
