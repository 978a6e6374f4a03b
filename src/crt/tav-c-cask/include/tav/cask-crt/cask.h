#ifndef TAV_CASK_CRT_CASK_H
#define TAV_CASK_CRT_CASK_H
/*
 * The object-store library as far as this system uses it: its start-up (error codes in slot 14, log
 * subjects) and the process-wide platform-information loader.
 *
 * Start-up and clean-up are idempotent through one flag (no count), are not guarded and must run on
 * one thread. The queries may run on any thread once the library is started.
 */
#include <tav/cask-crt/platform_info.h>
#include <tav/common/array_list.h>
#include <tav/common/error.h>
#include <tav/common/logging.h>

TAV_EXTERN_C_BEGIN

enum tav_cask_errors {
    TAV_ERROR_CASK_MISSING_CONTENT_RANGE_HEADER = TAV_ERROR_ENUM_BEGIN_RANGE(TAV_C_CASK_PACKAGE_ID),
    TAV_ERROR_CASK_INVALID_CONTENT_RANGE_HEADER,
    TAV_ERROR_CASK_MISSING_CONTENT_LENGTH_HEADER,
    TAV_ERROR_CASK_INVALID_CONTENT_LENGTH_HEADER,
    TAV_ERROR_CASK_MISSING_ETAG,
    TAV_ERROR_CASK_INTERNAL_ERROR,
    TAV_ERROR_CASK_SLOW_DOWN,
    TAV_ERROR_CASK_INVALID_RESPONSE_STATUS,
    TAV_ERROR_CASK_MISSING_UPLOAD_ID,
    TAV_ERROR_CASK_PROXY_PARSE_FAILED,
    TAV_ERROR_CASK_UNSUPPORTED_PROXY_SCHEME,
    TAV_ERROR_CASK_CANCELED,
    TAV_ERROR_CASK_INVALID_RANGE_HEADER,
    TAV_ERROR_CASK_MULTIRANGE_HEADER_UNSUPPORTED,
    TAV_ERROR_CASK_RESPONSE_CHECKSUM_MISMATCH,
    TAV_ERROR_CASK_CHECKSUM_CALCULATION_FAILED,
    TAV_ERROR_CASK_PAUSED,
    TAV_ERROR_CASK_LIST_PARTS_PARSE_FAILED,
    TAV_ERROR_CASK_RESUMED_PART_CHECKSUM_MISMATCH,
    TAV_ERROR_CASK_RESUME_FAILED,
    TAV_ERROR_CASK_OBJECT_MODIFIED,
    TAV_ERROR_CASK_NON_RECOVERABLE_ASYNC_ERROR,
    TAV_ERROR_CASK_METRIC_DATA_NOT_AVAILABLE,
    TAV_ERROR_CASK_INCORRECT_CONTENT_LENGTH,
    TAV_ERROR_CASK_REQUEST_TIME_TOO_SKEWED,
    TAV_ERROR_CASK_FILE_MODIFIED,
    TAV_ERROR_CASK_EXCEEDS_MEMORY_LIMIT,
    TAV_ERROR_CASK_INVALID_MEMORY_LIMIT_CONFIG,

    TAV_ERROR_CASK_END_RANGE = TAV_ERROR_ENUM_END_RANGE(TAV_C_CASK_PACKAGE_ID),
};

enum tav_cask_log_subject {
    TAV_LS_CASK_GENERAL = TAV_LOG_SUBJECT_BEGIN_RANGE(TAV_C_CASK_PACKAGE_ID),
    TAV_LS_CASK_CLIENT,
    TAV_LS_CASK_CLIENT_STATS,
    TAV_LS_CASK_REQUEST,
    TAV_LS_CASK_META_REQUEST,
    TAV_LS_CASK_ENDPOINT,
    TAV_LS_CASK_LAST = TAV_LOG_SUBJECT_END_RANGE(TAV_C_CASK_PACKAGE_ID),
};

/* Starts the SDK-utilities and HTTP libraries with the allocator (the default allocator when null),
 * registers the tables and creates the loader. Does nothing when already started. */
void tav_cask_library_init(struct tav_allocator *allocator);
/* Releases the loader, joins the managed threads, unregisters the tables and stops the libraries it
 * started. Does nothing unless started. */
void tav_cask_library_clean_up(void);

/* This machine's record from the process-wide loader (zeroed when the type is unknown). */
const struct tav_cask_platform_info *tav_cask_get_current_platform_info(void);
/* A new list (the caller cleans it up) of the instance-type cursors with recommended settings. */
struct tav_array_list tav_cask_get_platforms_with_recommended_config(void);

TAV_EXTERN_C_END

#endif /* TAV_CASK_CRT_CASK_H */
