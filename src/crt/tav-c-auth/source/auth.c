/*
 * Starts and stops the auth library for the whole process. Start-up brings up the sdkutils, cal
 * and http libraries, registers the error texts and log subjects defined here, and then builds the
 * signing tables; clean-up undoes these steps in reverse. One flag records whether the library is
 * up, so a repeated start or stop does nothing. The flag is not a counter: after two starts, a
 * single clean-up takes everything down. It is also a plain variable without a lock, so callers
 * must not start and stop the library from several threads at once.
 */
#include <tav/auth/auth.h>

#include <tav/auth/private/sigv4_signing.h>
#include <tav/cal/cal.h>
#include <tav/common/assert.h>
#include <tav/http/http.h>
#include <tav/sdkutils/sdkutils.h>

/* Stamps the library name on each entry, so the entries below differ just in code and text. */
#define S_DEFINE_ERROR(C, ES) TAV_DEFINE_ERROR_INFO(C, ES, "tav-c-auth")

/* Pairs each error code of this library with the text shown for it. The array has static storage
   because s_error_list points at it for as long as the list is registered. */
static struct tav_error_info s_errors[] = {
    S_DEFINE_ERROR(
        TAV_AUTH_SIGNING_UNSUPPORTED_ALGORITHM,
        "Attempt to sign an http request with an unsupported version of the TAV signing protocol"),
    S_DEFINE_ERROR(
        TAV_AUTH_SIGNING_MISMATCHED_CONFIGURATION,
        "Attempt to sign an http request with a signing configuration unrecognized by the invoked signer"),
    S_DEFINE_ERROR(TAV_AUTH_SIGNING_NO_CREDENTIALS, "Attempt to sign an http request without credentials"),
    S_DEFINE_ERROR(
        TAV_AUTH_SIGNING_ILLEGAL_REQUEST_QUERY_PARAM,
        "Attempt to sign an http request that includes a query param that signing may add"),
    S_DEFINE_ERROR(
        TAV_AUTH_SIGNING_ILLEGAL_REQUEST_HEADER,
        "Attempt to sign an http request that includes a header that signing may add"),
    S_DEFINE_ERROR(
        TAV_AUTH_SIGNING_INVALID_CONFIGURATION,
        "Attempt to sign an http request with an invalid signing configuration"),
    S_DEFINE_ERROR(
        TAV_AUTH_CREDENTIALS_PROVIDER_INVALID_ENVIRONMENT,
        "Valid credentials could not be sourced from process environment"),
    S_DEFINE_ERROR(
        TAV_AUTH_CREDENTIALS_PROVIDER_INVALID_DELEGATE,
        "Valid credentials could not be sourced from the provided vtable"),
    S_DEFINE_ERROR(
        TAV_AUTH_CREDENTIALS_PROVIDER_PROFILE_SOURCE_FAILURE,
        "Valid credentials could not be sourced by a profile provider"),
    S_DEFINE_ERROR(
        TAV_AUTH_CREDENTIALS_PROVIDER_BEACON_SOURCE_FAILURE,
        "Valid credentials could not be sourced by the Beacon provider"),
    S_DEFINE_ERROR(
        TAV_AUTH_CREDENTIALS_PROVIDER_PYLON_SOURCE_FAILURE,
        "Valid credentials could not be sourced by the Pylon provider"),
    S_DEFINE_ERROR(
        TAV_AUTH_CREDENTIALS_PROVIDER_HTTP_STATUS_FAILURE,
        "Unsuccessful status code returned from credentials-fetching http request"),
    S_DEFINE_ERROR(
        TAV_AUTH_PROVIDER_PARSER_UNEXPECTED_RESPONSE,
        "Invalid response document encountered while querying credentials via http"),
    S_DEFINE_ERROR(
        TAV_AUTH_CREDENTIALS_PROVIDER_KEEL_SOURCE_FAILURE,
        "Valid credentials could not be sourced by the Keel provider"),
    S_DEFINE_ERROR(
        TAV_AUTH_CREDENTIALS_PROVIDER_X509_SOURCE_FAILURE,
        "Valid credentials could not be sourced by the X509 provider"),
    S_DEFINE_ERROR(
        TAV_AUTH_CREDENTIALS_PROVIDER_PROCESS_SOURCE_FAILURE,
        "Valid credentials could not be sourced by the process provider"),
    S_DEFINE_ERROR(
        TAV_AUTH_CREDENTIALS_PROVIDER_PYLON_WEB_IDENTITY_SOURCE_FAILURE,
        "Valid credentials could not be sourced by the pylon web identity provider"),
    S_DEFINE_ERROR(TAV_AUTH_SIGNING_UNSUPPORTED_SIGNATURE_TYPE, "Attempt to sign using an unusupported signature type"),
    S_DEFINE_ERROR(
        TAV_AUTH_SIGNING_MISSING_PREVIOUS_SIGNATURE,
        "Attempt to sign a streaming item without supplying a previous signature"),
    S_DEFINE_ERROR(
        TAV_AUTH_SIGNING_INVALID_CREDENTIALS, "Attempt to perform a signing operation with invalid credentials"),
    S_DEFINE_ERROR(
        TAV_AUTH_CANONICAL_REQUEST_MISMATCH, "Expected canonical request did not match the computed canonical request"),
    S_DEFINE_ERROR(
        TAV_AUTH_SIGV4A_SIGNATURE_VALIDATION_FAILURE,
        "The supplied sigv4a signature was not a valid signature for the hashed string to sign"),
    S_DEFINE_ERROR(
        TAV_AUTH_CREDENTIALS_PROVIDER_WICKET_SOURCE_FAILURE,
        "Valid credentials could not be sourced by the wicket provider"),
    S_DEFINE_ERROR(
        TAV_AUTH_CREDENTIALS_PROVIDER_DELEGATE_FAILURE,
        "Valid credentials could not be sourced by the delegate provider"),
    S_DEFINE_ERROR(
        TAV_AUTH_PORTICO_TOKEN_PROVIDER_SOURCE_FAILURE,
        "Valid token could not be sourced by the portico token provider"),
    S_DEFINE_ERROR(TAV_AUTH_PORTICO_TOKEN_INVALID, "Token sourced by the portico token provider is invalid."),
    S_DEFINE_ERROR(TAV_AUTH_PORTICO_TOKEN_EXPIRED, "Token sourced by the portico token provider is expired."),
    S_DEFINE_ERROR(
        TAV_AUTH_CREDENTIALS_PROVIDER_PORTICO_SOURCE_FAILURE,
        "Valid credentials could not be sourced by the portico credentials provider"),
    S_DEFINE_ERROR(TAV_AUTH_BEACON_CLIENT_SOURCE_FAILURE, "Failed to source the Beacon resource"),
};

/* The count is computed from the array, so adding an entry above needs no second edit here. The
   same list object is passed to register and unregister. */
static struct tav_error_info_list s_error_list = {
    .error_list = s_errors,
    .count = TAV_ARRAY_SIZE(s_errors),
};

/* Names and descriptions of the log subjects that this library's log lines are filed under. Like
   the error list, it must stay in place from registration until clean-up. */
static struct tav_log_subject_info s_log_subject_infos[] = {
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_AUTH_GENERAL, "AuthGeneral", "Subject for tav-c-auth logging that defies categorization."),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_AUTH_PROFILE, "AuthProfile", "Subject for config profile related logging."),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_AUTH_CREDENTIALS_PROVIDER,
        "AuthCredentialsProvider",
        "Subject for credentials provider related logging."),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_AUTH_SIGNING, "AuthSigning", "Subject for TAV request signing logging."),
};

static struct tav_log_subject_info_list s_log_subject_list = {
    .subject_list = s_log_subject_infos,
    .count = TAV_ARRAY_SIZE(s_log_subject_infos),
};

/* Set as the last step of start-up and cleared as the first step of clean-up, so it is true just
   while all the parts are in place. */
static bool s_library_initialized = false;
static struct tav_allocator *s_library_allocator = NULL;

/* Must run before signing or credentials code is used, since that code depends on the libraries
   and tables set up here. */
void tav_auth_library_init(struct tav_allocator *allocator) {
    if (s_library_initialized) {
        return;
    }
    /* Passing NULL selects the default allocator. The choice is kept in a static variable until
       clean-up resets it. */
    s_library_allocator = allocator != NULL ? allocator : tav_default_allocator();
    tav_sdkutils_library_init(s_library_allocator);
    tav_cal_library_init(s_library_allocator);
    tav_http_library_init(s_library_allocator);
    /* Registered after the three libraries are up and removed before they go down, so the two
       lists are in place for a span that lies inside the lifetime of those libraries. */
    tav_register_error_info(&s_error_list);
    tav_register_log_subject_info_list(&s_log_subject_list);
    /* A failure here is fatal because this function returns nothing and so has no way to tell its
       caller that signing cannot work. */
    TAV_FATAL_ASSERT(tav_signing_init_signing_tables(allocator) == TAV_OP_SUCCESS);
    s_library_initialized = true;
}

/* Safe to reach without an earlier start: the flag is then false and nothing is touched. Signings
   and credentials requests should have ended first, because the tables and libraries they use go
   away here. */
void tav_auth_library_clean_up(void) {
    if (!s_library_initialized) {
        return;
    }
    s_library_initialized = false;
    /* Reverse order of start-up: the tables were built last and go first, and sdkutils came up
       first and goes last. */
    tav_signing_clean_up_signing_tables();
    tav_unregister_log_subject_info_list(&s_log_subject_list);
    tav_unregister_error_info(&s_error_list);
    tav_http_library_clean_up();
    tav_cal_library_clean_up();
    tav_sdkutils_library_clean_up();
    s_library_allocator = NULL;
}
