/*
 * Sets up and tears down the library's process-wide state: its error texts, its log subjects and
 * the endpoints rule engine, on top of the common library. A counter pairs the two entry points,
 * so the first init does the work and the matching last clean-up removes the registrations in
 * reverse order. The tables are handed over by address and therefore have static lifetime.
 */
#include <tav/sdkutils/sdkutils.h>

#include <tav/common/common.h>
#include <tav/sdkutils/private/endpoints_types_impl.h>

#define S_DEFINE_ERROR(C, ES) TAV_DEFINE_ERROR_INFO(C, ES, "tav-c-sdkutils")

static struct tav_error_info s_errors[] = {
    S_DEFINE_ERROR(TAV_ERROR_SDKUTILS_GENERAL, "General error in SDK Utility library"),
    S_DEFINE_ERROR(TAV_ERROR_SDKUTILS_PARSE_FATAL, "Parser encountered a fatal error"),
    S_DEFINE_ERROR(TAV_ERROR_SDKUTILS_PARSE_RECOVERABLE, "Parser encountered an error, but recovered"),
    S_DEFINE_ERROR(TAV_ERROR_SDKUTILS_ENDPOINTS_UNSUPPORTED_RULESET, "Ruleset version not supported"),
    S_DEFINE_ERROR(TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED, "Ruleset parsing failed"),
    S_DEFINE_ERROR(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_INIT_FAILED, "Endpoints eval failed to initialize"),
    S_DEFINE_ERROR(TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED, "Unexpected eval error"),
    S_DEFINE_ERROR(TAV_ERROR_SDKUTILS_ENDPOINTS_EMPTY_RULESET, "Ruleset has no rules"),
    S_DEFINE_ERROR(
        TAV_ERROR_SDKUTILS_ENDPOINTS_RULESET_EXHAUSTED, "Ruleset was exhausted before finding a matching rule"),
    S_DEFINE_ERROR(TAV_ERROR_SDKUTILS_PARTITIONS_UNSUPPORTED, "Partitions version not supported."),
    S_DEFINE_ERROR(TAV_ERROR_SDKUTILS_PARTITIONS_PARSE_FAILED, "Partitions parsing failed."),
};

/* The count is taken from the array, so a new entry in s_errors needs no other edit here. */
static struct tav_error_info_list s_sdkutils_error_info = {
    .error_list = s_errors,
    .count = TAV_ARRAY_SIZE(s_errors),
};

static struct tav_log_subject_info s_log_subject_infos[] = {
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_SDKUTILS_GENERAL, "SDKUtils", "Subject for SDK utility logging that defies categorization."),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_SDKUTILS_PROFILE, "TAVProfile", "Subject for TAV Profile parser and utilities"),
};

static struct tav_log_subject_info_list s_sdkutils_log_subjects = {
    .subject_list = s_log_subject_infos,
    .count = TAV_ARRAY_SIZE(s_log_subject_infos),
};

static int s_library_init_count = 0;

void tav_sdkutils_library_init(struct tav_allocator *allocator) {
    /* The count also goes up on calls that return early, because each init must be matched by a
       clean-up. */
    if (s_library_init_count++ != 0) {
        return;
    }
    tav_common_library_init(allocator);
    tav_register_error_info(&s_sdkutils_error_info);
    tav_register_log_subject_info_list(&s_sdkutils_log_subjects);
    tav_endpoints_rule_engine_init();
}

void tav_sdkutils_library_clean_up(void) {
    /* The zero test keeps an unmatched clean-up from driving the count negative. After two inits,
       the first clean-up takes the count from 2 to 1 and returns; the second reaches 0 and goes
       on. */
    if (s_library_init_count == 0 || --s_library_init_count != 0) {
        return;
    }
    tav_unregister_log_subject_info_list(&s_sdkutils_log_subjects);
    tav_unregister_error_info(&s_sdkutils_error_info);
    tav_common_library_clean_up();
}
