/*
 * Reports the process id, reads and changes the limit on open file descriptors, and runs a shell
 * command while capturing its standard output. A result goes through tav_run_command_result_init,
 * then tav_run_command, then tav_run_command_result_cleanup, which frees the captured string. The
 * init step matters because a run stores a string only when there is output, while cleanup reads
 * both string pointers regardless. The limit functions share one getrlimit() query and keep no
 * state of their own.
 */
#define _GNU_SOURCE
#include <tav/common/process.h>

#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tav/common/byte_buf.h>
#include <tav/common/error.h>
#include <tav/common/string.h>

#define S_OUTPUT_CHUNK 2048

/* The shell's exit statuses for a command it could not find or could not execute. */
#define S_SHELL_COMMAND_NOT_EXECUTABLE 126
#define S_SHELL_COMMAND_NOT_FOUND 127

int tav_get_pid(void) {
    return (int)getpid();
}

static struct rlimit s_get_open_file_limit(void) {
    struct rlimit rlimit;
    memset(&rlimit, 0, sizeof(rlimit));
    TAV_FATAL_ASSERT(
        !getrlimit(RLIMIT_NOFILE, &rlimit) &&
        "getrlimit() should never fail for RLIMIT_NOFILE regardless of user permissions");
    return rlimit;
}

size_t tav_get_soft_limit_io_handles(void) {
    return (size_t)s_get_open_file_limit().rlim_cur;
}

size_t tav_get_hard_limit_io_handles(void) {
    return (size_t)s_get_open_file_limit().rlim_max;
}

int tav_set_soft_limit_io_handles(size_t max_handles) {
    size_t hard_limit = tav_get_hard_limit_io_handles();
    if (max_handles > hard_limit) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    /* setrlimit() writes both limits at once, so the hard limit is passed back as it was read. An
       unprivileged process could not raise it again once lowered. */
    struct rlimit rlimit = {
        .rlim_cur = (rlim_t)max_handles,
        .rlim_max = (rlim_t)hard_limit,
    };
    if (setrlimit(RLIMIT_NOFILE, &rlimit)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    return 0;
}

int tav_run_command_result_init(struct tav_allocator *allocator, struct tav_run_command_result *result) {
    if (allocator == NULL || result == NULL) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    memset(result, 0, sizeof(*result));
    return 0;
}

void tav_run_command_result_cleanup(struct tav_run_command_result *result) {
    if (result == NULL) {
        return;
    }
    tav_string_destroy_secure(result->std_out);
    tav_string_destroy_secure(result->std_err);
    result->std_out = NULL;
    result->std_err = NULL;
}

int tav_run_command(
    struct tav_allocator *allocator, struct tav_run_command_options *options, struct tav_run_command_result *result) {

    TAV_FATAL_ASSERT(allocator);
    TAV_FATAL_ASSERT(options);
    TAV_FATAL_ASSERT(result);

    /* "e": the read end of the pipe is close-on-exec, so other children never inherit it. */
    FILE *output_stream = popen(options->command, "re");
    if (output_stream == NULL) {
        return tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
    }

    struct tav_byte_buf output;
    tav_byte_buf_init(&output, allocator, S_OUTPUT_CHUNK);

    char chunk[S_OUTPUT_CHUNK];
    int append_failed = 0;
    /* A read error ends the read like the end of the output; what was read is kept. */
    while (fgets(chunk, sizeof(chunk), output_stream) != NULL) {
        struct tav_byte_cursor piece = tav_byte_cursor_from_c_str(chunk);
        if (tav_byte_buf_append_dynamic_secure(&output, &piece)) {
            append_failed = 1;
            break;
        }
    }
    /* Also reached after a failed append: pclose() must still run to close the stream and reap the
       shell. */
    int status = pclose(output_stream);

    if (append_failed) {
        tav_byte_buf_clean_up_secure(&output);
        return -1;
    }
    /* This is the raw wait status, or -1 if pclose() failed, not the exit code: on Linux an exit
       with 3 gives 768. It is stored before the check below, so it can be read even when that
       check fails the call. */
    result->ret_code = status;

    /* The shell started but could not start the command itself. */
    if (status != -1 && WIFEXITED(status) &&
        (WEXITSTATUS(status) == S_SHELL_COMMAND_NOT_FOUND || WEXITSTATUS(status) == S_SHELL_COMMAND_NOT_EXECUTABLE) &&
        output.len == 0) {
        /* A command that printed something and then exited with 126 or 127 did run, so it does not
           end up here. The shell's own message goes to standard error, which the pipe does not
           carry. */
        tav_byte_buf_clean_up_secure(&output);
        return tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
    }

    struct tav_byte_cursor trimmed = tav_byte_cursor_from_buf(&output);
    trimmed = tav_byte_cursor_trim_pred(&trimmed, tav_isspace);
    /* Blank output leaves std_out as it was, which is null after init. */
    if (trimmed.len > 0) {
        result->std_out = tav_string_new_from_cursor(allocator, &trimmed);
    }
    tav_byte_buf_clean_up_secure(&output);
    return 0;
}
