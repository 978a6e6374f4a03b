/*
 * Brings the library's process-wide state up and down, guarded by one flag. Initialization
 * registers the error and log subject tables, then starts thread management and the JSON module;
 * clean-up waits for managed threads before it takes those registrations away. Other code can call
 * the assert function to stop the process when initialization has not happened.
 */
#include <tav/common/common.h>

#include <stdbool.h>
#include <stdio.h>

#include <tav/common/error.h>
#include <tav/common/json.h>
#include <tav/common/logging.h>
#include <tav/common/thread.h>

static struct tav_log_subject_info s_common_log_subject_infos[] = {
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_COMMON_GENERAL,
        "tav-c-common",
        "Subject for tav-c-common logging that doesn't belong to any particular category"),
    TAV_DEFINE_LOG_SUBJECT_INFO(
        TAV_LS_COMMON_TASK_SCHEDULER, "task-scheduler", "Subject for task scheduler or task specific logging."),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_COMMON_THREAD, "thread", "Subject for logging thread related functions."),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_COMMON_MEMTRACE, "memtrace", "Output from the tav_mem_trace_dump function"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_COMMON_XML_PARSER, "xml-parser", "Subject for xml parser specific logging."),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_COMMON_IO, "common-io", "Common IO utilities"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_COMMON_BUS, "bus", "Message bus"),
    TAV_DEFINE_LOG_SUBJECT_INFO(TAV_LS_COMMON_TEST, "test", "Unit/integration testing"),
};

/* The count is computed from the array, so a new subject needs just its entry above. */
static struct tav_log_subject_info_list s_common_log_subject_list = {
    .subject_list = s_common_log_subject_infos,
    .count = sizeof(s_common_log_subject_infos) / sizeof(s_common_log_subject_infos[0]),
};

static bool s_common_library_initialized = false;

void tav_common_library_init(struct tav_allocator *allocator) {
    /* A repeated call returns here and its allocator is ignored. Calls are not counted, so one
       clean-up undoes any number of inits. */
    if (s_common_library_initialized) {
        return;
    }
    s_common_library_initialized = true;
    tav_register_error_info(tav_common_error_info_list());
    tav_register_log_subject_info_list(&s_common_log_subject_list);
    tav_thread_initialize_thread_management();
    tav_json_module_init(allocator);
}

void tav_common_library_clean_up(void) {
    if (!s_common_library_initialized) {
        return;
    }
    s_common_library_initialized = false;
    /* Joining comes before the unregistering, so threads that are still finishing can use the
       error and log tables. */
    tav_thread_join_all_managed();
    tav_unregister_error_info(tav_common_error_info_list());
    tav_unregister_log_subject_info_list(&s_common_log_subject_list);
    tav_json_module_cleanup();
}

void tav_common_fatal_assert_library_initialized(void) {
    if (!s_common_library_initialized) {
        /* Written straight to stderr, since the log subjects are not registered before
           initialization. */
        fprintf(
            stderr, "%s", "tav_common_library_init() must be called before using any functionality in tav-c-common.");
        TAV_FATAL_ASSERT(s_common_library_initialized);
    }
}
