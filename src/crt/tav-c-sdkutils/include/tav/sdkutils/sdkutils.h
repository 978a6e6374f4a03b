#ifndef TAV_SDKUTILS_SDKUTILS_H
#define TAV_SDKUTILS_SDKUTILS_H
/*
 * The SDK-utilities library: the endpoint rules engine (rule sets, partitions, resource names) and
 * the parser of the shared profile files. This header holds the library's start-up, its error codes
 * (slot 15) and its log subjects.
 *
 * Start-up counts its calls: the first init starts the common library, registers the error table and
 * the subject list and prepares the function-name table of the endpoint standard library; later inits
 * only count. Only the clean-up that brings the count back to zero undoes it. Start-up and clean-up run
 * on one thread at a time (serialised by the caller); everything else may run on any thread.
 */
#include <tav/common/allocator.h>
#include <tav/common/error.h>
#include <tav/common/logging.h>
#include <tav/common/macros.h>

TAV_EXTERN_C_BEGIN

enum tav_sdkutils_errors {
    TAV_ERROR_SDKUTILS_GENERAL = TAV_ERROR_ENUM_BEGIN_RANGE(TAV_C_SDKUTILS_PACKAGE_ID),
    TAV_ERROR_SDKUTILS_PARSE_FATAL,
    TAV_ERROR_SDKUTILS_PARSE_RECOVERABLE,
    TAV_ERROR_SDKUTILS_ENDPOINTS_UNSUPPORTED_RULESET,
    TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
    TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_INIT_FAILED,
    TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED,
    TAV_ERROR_SDKUTILS_ENDPOINTS_EMPTY_RULESET,
    TAV_ERROR_SDKUTILS_ENDPOINTS_RULESET_EXHAUSTED,
    TAV_ERROR_SDKUTILS_PARTITIONS_UNSUPPORTED,
    TAV_ERROR_SDKUTILS_PARTITIONS_PARSE_FAILED,

    TAV_ERROR_SDKUTILS_END_RANGE = TAV_ERROR_ENUM_END_RANGE(TAV_C_SDKUTILS_PACKAGE_ID),
};

/* The first two are registered; the endpoint code also logs under the four after them. */
enum tav_sdkutils_log_subject {
    TAV_LS_SDKUTILS_GENERAL = TAV_LOG_SUBJECT_BEGIN_RANGE(TAV_C_SDKUTILS_PACKAGE_ID),
    TAV_LS_SDKUTILS_PROFILE,
    TAV_LS_SDKUTILS_ENDPOINTS_PARSING,
    TAV_LS_SDKUTILS_ENDPOINTS_RESOLVE,
    TAV_LS_SDKUTILS_ENDPOINTS_GENERAL,
    TAV_LS_SDKUTILS_PARTITIONS_PARSING,

    TAV_LS_SDKUTILS_LAST = TAV_LOG_SUBJECT_END_RANGE(TAV_C_SDKUTILS_PACKAGE_ID),
};

void tav_sdkutils_library_init(struct tav_allocator *allocator);
void tav_sdkutils_library_clean_up(void);

TAV_EXTERN_C_END

#endif /* TAV_SDKUTILS_SDKUTILS_H */
