#ifndef TAV_COMMON_PROCESS_H
#define TAV_COMMON_PROCESS_H
/*
 * The process: its id, its open-file limits, and running a shell command to collect its standard
 * output.
 *
 * Thread safety: all functions may be called from any thread; changing the limit of open files
 * affects the whole process.
 */
#include <stddef.h>

#include <tav/common/allocator.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_string;

struct tav_run_command_options {
    /* A shell command line. */
    const char *command;
};

struct tav_run_command_result {
    /* The platform's raw wait status of the command. */
    int ret_code;
    /* The command's standard output, trimmed of white space at both ends; null when nothing is left. */
    struct tav_string *std_out;
    /* Not captured: always null. */
    struct tav_string *std_err;
};

int tav_get_pid(void);

/* RLIMIT_NOFILE, current and maximum. */
size_t tav_get_soft_limit_io_handles(void);
size_t tav_get_hard_limit_io_handles(void);

/* Sets the current limit; above the hard limit, or refused by the platform:
 * TAV_ERROR_INVALID_ARGUMENT and nothing changes. */
int tav_set_soft_limit_io_handles(size_t max_handles);

/* Zeroes the result; TAV_ERROR_INVALID_ARGUMENT for a null allocator or result. */
int tav_run_command_result_init(struct tav_allocator *allocator, struct tav_run_command_result *result);

/* Destroys both strings, zeroing their bytes. */
void tav_run_command_result_cleanup(struct tav_run_command_result *result);

/* Runs the command through the shell and collects its standard output into `result`. A command that
 * cannot be started fails with TAV_ERROR_SYS_CALL_FAILURE. Standard error is not captured. */
int tav_run_command(
    struct tav_allocator *allocator, struct tav_run_command_options *options, struct tav_run_command_result *result);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_PROCESS_H */
