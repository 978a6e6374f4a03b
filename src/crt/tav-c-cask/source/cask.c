/*
 * Starts and stops the object-store library and forwards platform queries to one process-wide
 * loader. Start-up brings up the libraries underneath, registers the error and log tables, and
 * then builds the loader; clean-up releases the loader and joins managed threads before it takes
 * the tables and libraries away. One boolean makes repeated calls harmless but does not count
 * them, so a single clean-up undoes any number of starts. The queries use the static loader
 * pointer directly and therefore need a started library.
 */
#include <tav/cask-crt/cask.h>

#include <tav/auth/auth.h>
#include <tav/common/assert.h>
#include <tav/common/thread.h>
#include <tav/http/http.h>
#include <tav/sdkutils/sdkutils.h>

#define S_DEFINE_ERROR(C, ES) TAV_DEFINE_ERROR_INFO(C, ES, "tav-c-cask")

/* Holds one entry for each code of enum tav_cask_errors before the end-of-range marker, in the
   same order as the enum. Keep the two in step when adding a code: a new enumerator before the
   marker needs its text at the same position here. */
static struct tav_error_info s_errors[] = {
    S_DEFINE_ERROR(TAV_ERROR_CASK_MISSING_CONTENT_RANGE_HEADER, "Response missing required Content-Range header."),
    S_DEFINE_ERROR(TAV_ERROR_CASK_INVALID_CONTENT_RANGE_HEADER, "Response contains invalid Content-Range header."),
    S_DEFINE_ERROR(TAV_ERROR_CASK_MISSING_CONTENT_LENGTH_HEADER, "Response missing required Content-Length header."),
    S_DEFINE_ERROR(TAV_ERROR_CASK_INVALID_CONTENT_LENGTH_HEADER, "Response contains invalid Content-Length header."),
    S_DEFINE_ERROR(TAV_ERROR_CASK_MISSING_ETAG, "Response missing required ETag header."),
    S_DEFINE_ERROR(TAV_ERROR_CASK_INTERNAL_ERROR, "Response code indicates internal server error"),
    S_DEFINE_ERROR(TAV_ERROR_CASK_SLOW_DOWN, "Response code indicates throttling"),
    S_DEFINE_ERROR(TAV_ERROR_CASK_INVALID_RESPONSE_STATUS, "Invalid response status from request"),
    S_DEFINE_ERROR(TAV_ERROR_CASK_MISSING_UPLOAD_ID, "Upload Id not found in create-multipart-upload response"),
    S_DEFINE_ERROR(TAV_ERROR_CASK_PROXY_PARSE_FAILED, "Could not parse proxy URI"),
    S_DEFINE_ERROR(TAV_ERROR_CASK_UNSUPPORTED_PROXY_SCHEME, "Given Proxy URI has an unsupported scheme"),
    S_DEFINE_ERROR(TAV_ERROR_CASK_CANCELED, "Request successfully cancelled"),
    S_DEFINE_ERROR(TAV_ERROR_CASK_INVALID_RANGE_HEADER, "Range header has invalid syntax"),
    S_DEFINE_ERROR(
        TAV_ERROR_CASK_MULTIRANGE_HEADER_UNSUPPORTED, "Range header specifies multiple ranges which is unsupported"),
    S_DEFINE_ERROR(
        TAV_ERROR_CASK_RESPONSE_CHECKSUM_MISMATCH, "response checksum header does not match calculated checksum"),
    S_DEFINE_ERROR(
        TAV_ERROR_CASK_CHECKSUM_CALCULATION_FAILED, "failed to calculate a checksum for the provided stream"),
    S_DEFINE_ERROR(TAV_ERROR_CASK_PAUSED, "Request successfully paused"),
    S_DEFINE_ERROR(TAV_ERROR_CASK_LIST_PARTS_PARSE_FAILED, "Failed to parse response from ListParts"),
    S_DEFINE_ERROR(TAV_ERROR_CASK_RESUMED_PART_CHECKSUM_MISMATCH, "Checksum does not match previously uploaded part"),
    S_DEFINE_ERROR(TAV_ERROR_CASK_RESUME_FAILED, "Resuming request failed"),
    S_DEFINE_ERROR(TAV_ERROR_CASK_OBJECT_MODIFIED, "The object modifed during download."),
    S_DEFINE_ERROR(
        TAV_ERROR_CASK_NON_RECOVERABLE_ASYNC_ERROR, "Async error received from Cask and not recoverable from retry."),
    S_DEFINE_ERROR(
        TAV_ERROR_CASK_METRIC_DATA_NOT_AVAILABLE,
        "The metric data is not available, the requests ends before the metric happens."),
    S_DEFINE_ERROR(TAV_ERROR_CASK_INCORRECT_CONTENT_LENGTH, "Request body length must match Content-Length header."),
    S_DEFINE_ERROR(TAV_ERROR_CASK_REQUEST_TIME_TOO_SKEWED, "RequestTimeTooSkewed error received from Cask."),
    S_DEFINE_ERROR(TAV_ERROR_CASK_FILE_MODIFIED, "The file was modified during upload."),
    S_DEFINE_ERROR(
        TAV_ERROR_CASK_EXCEEDS_MEMORY_LIMIT, "Request was not created due to used memory exceeding memory limit."),
    S_DEFINE_ERROR(
        TAV_ERROR_CASK_INVALID_MEMORY_LIMIT_CONFIG,
        "Specified memory configuration is invalid for the system. Memory limit should be at least 1GiB. Part size and "
        "max part size should be smaller than memory limit."),
};

/* Registration and removal both pass the address of this list, so it and the table behind it have
   static storage. The count comes from the array and follows added entries by itself. */
static struct tav_error_info_list s_error_list = {
    .error_list = s_errors,
    .count = TAV_ARRAY_SIZE(s_errors),
};

/* Follows the order of enum tav_cask_log_subject, with one entry for each subject before
   TAV_LS_CASK_LAST. The second argument is the subject's name and the third its description. */
static struct tav_log_subject_info s_log_subject_infos[] = {
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_CASK_GENERAL, "CaskGeneral", "Subject for tav-c-cask logging that defies categorization."),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_CASK_CLIENT, "CaskClient", "Subject for tav-c-cask logging from an tav_cask_client."),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_CASK_CLIENT_STATS,
        "CaskClientStats",
        "Subject for tav-c-cask logging for stats tracked by an tav_cask_client."),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_CASK_REQUEST, "CaskRequest", "Subject for tav-c-cask logging from an tav_cask_request."),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_CASK_META_REQUEST, "CaskMetaRequest", "Subject for tav-c-cask logging from an tav_cask_meta_request."),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_CASK_ENDPOINT, "CaskEndpoint", "Subject for tav-c-cask logging from an tav_cask_endpoint."),
};

static struct tav_log_subject_info_list s_log_subject_list = {
    .subject_list = s_log_subject_infos,
    .count = TAV_ARRAY_SIZE(s_log_subject_infos),
};

/* Set as the last step of start-up and cleared as the first step of clean-up. It is a plain bool,
   so starting and stopping must not overlap on different threads. */
static bool s_library_initialized = false;
static struct tav_allocator *s_library_allocator = NULL;
/* The process-wide reference to the loader, held from start-up to clean-up. It is null outside
   that time. */
static struct tav_cask_platform_info_loader *s_loader = NULL;

/* A second call returns before looking at its argument, so the allocator of the first call stays
   in force until clean-up. */
void tav_cask_library_init(struct tav_allocator *allocator) {
    if (s_library_initialized) {
        return;
    }
    s_library_allocator = allocator != NULL ? allocator : tav_default_allocator();
    /* The credentials and signing library starts the SDK-utilities, crypto and HTTP libraries too. */
    tav_auth_library_init(s_library_allocator);
    /* These two are started explicitly as well, and clean-up has a matching stop for each of the
       three libraries. Keep starts and stops paired when changing either side. */
    tav_sdkutils_library_init(s_library_allocator);
    tav_http_library_init(s_library_allocator);
    tav_register_error_info(&s_error_list);
    tav_register_log_subject_info_list(&s_log_subject_list);
    /* Comes after the log subjects are registered because building the loader writes trace lines
       under TAV_LS_CASK_GENERAL, one for each built-in platform. */
    s_loader = tav_cask_platform_info_loader_new(s_library_allocator);
    TAV_FATAL_ASSERT(s_loader);
    s_library_initialized = true;
}

void tav_cask_library_clean_up(void) {
    if (!s_library_initialized) {
        return;
    }
    s_library_initialized = false;
    /* Release always answers null, so this drops the reference and clears the static in one step.
       The loader itself goes away here unless someone else has acquired it. */
    s_loader = tav_cask_platform_info_loader_release(s_loader);
    /* Managed threads finish before the tables are unregistered and the libraries stopped, so none
       of them is still running while these disappear. */
    tav_thread_join_all_managed();
    tav_unregister_log_subject_info_list(&s_log_subject_list);
    tav_unregister_error_info(&s_error_list);
    tav_auth_library_clean_up();
    tav_http_library_clean_up();
    tav_sdkutils_library_clean_up();
    s_library_allocator = NULL;
}

/* The record lives inside the loader, so the pointer must not be used after clean-up has released
   it. */
const struct tav_cask_platform_info *tav_cask_get_current_platform_info(void) {
    return tav_cask_get_platform_info_for_current_environment(s_loader);
}

/* The list is returned by value, and its storage comes from the loader's allocator. Its cursors
   refer to name bytes owned elsewhere, so cleaning up the list does not free the names. */
struct tav_array_list tav_cask_get_platforms_with_recommended_config(void) {
    struct tav_array_list list;
    tav_cask_get_recommended_platforms(&list, s_loader);
    return list;
}
