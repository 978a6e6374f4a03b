/* Error registry, thread-local last error and handlers, errno translation, fatal assertion. */
#define _GNU_SOURCE
#include <tav/common/error.h>

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <stdbool.h>
#include <stdlib.h>

/* Each slot covers one stride of consecutive error codes, so a code's high bits choose the slot.
   s_lookup has a matching limit on codes that must change along with this count. */
#define S_SLOT_COUNT 16

/* Holds the registered pointers themselves, not copies, so a list must stay alive until it is
   unregistered. There is no lock; register before other threads look codes up. */
static const struct tav_error_info_list *s_error_slots[S_SLOT_COUNT];

/* Used by threads that have no handler of their own. These are plain variables shared by all
   threads, so set them while no other thread can raise an error. */
static tav_error_handler_fn *s_global_handler = NULL;
static void *s_global_error_context = NULL;

/* Each thread has its own last error and handler, so a failure in one thread does not disturb what
   another reads. */
static _Thread_local int tl_last_error = 0;
static _Thread_local tav_error_handler_fn *tl_thread_handler = NULL;
static _Thread_local void *tl_thread_handler_context = NULL;

#define COMMON_LIB "tav-c-common"

/* Entries must stand in the numeric order of their codes, without gaps, because s_lookup uses a
   code's low bits as the position here and does not compare error_code. A misplaced entry would
   give its neighbour's text. */
static const struct tav_error_info s_common_errors[] = {
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_SUCCESS, "Success.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_OOM, "Out of memory.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_NO_SPACE, "Out of space on disk.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_UNKNOWN, "Unknown error.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_SHORT_BUFFER, "Buffer is not large enough to hold result.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_OVERFLOW_DETECTED, "Fixed size value overflow was detected.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_UNSUPPORTED_OPERATION, "Unsupported operation.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_INVALID_BUFFER_SIZE, "Invalid buffer size.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_INVALID_HEX_STR, "Invalid hex string.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_INVALID_BASE64_STR, "Invalid base64 string.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_INVALID_INDEX, "Invalid index for list access.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_THREAD_INVALID_SETTINGS, "Invalid thread settings.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_THREAD_INSUFFICIENT_RESOURCE, "Insufficent resources for thread.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(
        TAV_ERROR_THREAD_NO_PERMISSIONS, "Insufficient permissions for thread operation.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_THREAD_NOT_JOINABLE, "Thread not joinable.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_THREAD_NO_SUCH_THREAD_ID, "No such thread ID.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_THREAD_DEADLOCK_DETECTED, "Deadlock detected in thread.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_MUTEX_NOT_INIT, "Mutex not initialized.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_MUTEX_TIMEOUT, "Mutex operation timed out.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(
        TAV_ERROR_MUTEX_CALLER_NOT_OWNER, "The caller of a mutex operation was not the owner.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_MUTEX_FAILED, "Mutex operation failed.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_COND_VARIABLE_INIT_FAILED, "Condition variable initialization failed.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_COND_VARIABLE_TIMED_OUT, "Condition variable wait timed out.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_COND_VARIABLE_ERROR_UNKNOWN, "Condition variable unknown error.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_CLOCK_FAILURE, "Clock operation failed.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_LIST_EMPTY, "Empty list.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_DEST_COPY_TOO_SMALL, "Destination of copy is too small.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(
        TAV_ERROR_LIST_EXCEEDS_MAX_SIZE, "A requested operation on a list would exceed it's max size.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(
        TAV_ERROR_LIST_STATIC_MODE_CANT_SHRINK, "Attempt to shrink a list in static mode.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(
        TAV_ERROR_PRIORITY_QUEUE_FULL, "Attempt to add items to a full preallocated queue in static mode.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_PRIORITY_QUEUE_EMPTY, "Attempt to pop an item from an empty queue.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_PRIORITY_QUEUE_BAD_NODE, "Bad node handle passed to remove.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_HASHTBL_ITEM_NOT_FOUND, "Item not found in hash table.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_INVALID_DATE_STR, "Date string is invalid and cannot be parsed.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_INVALID_ARGUMENT, "An invalid argument was passed to a function.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(
        TAV_ERROR_RANDOM_GEN_FAILED, "A call to the random number generator failed. Retry later.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(
        TAV_ERROR_MALFORMED_INPUT_STRING,
        "An input string was passed to a parser and the string was incorrectly formatted.",
        COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_UNIMPLEMENTED, "A function was called, but is not implemented.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_INVALID_STATE, "An invalid state was encountered.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(
        TAV_ERROR_ENVIRONMENT_GET, "System call failure when getting an environment variable.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(
        TAV_ERROR_ENVIRONMENT_SET, "System call failure when setting an environment variable.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(
        TAV_ERROR_ENVIRONMENT_UNSET, "System call failure when unsetting an environment variable.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_STREAM_UNSEEKABLE, "Stream does not support seek operations.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(
        TAV_ERROR_NO_PERMISSION, "User does not have permission to perform the requested action.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_FILE_INVALID_PATH, "Invalid file path.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_MAX_FDS_EXCEEDED, "The maximum number of fds has been exceeded.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_SYS_CALL_FAILURE, "System call failure.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(
        TAV_ERROR_C_STRING_BUFFER_NOT_NULL_TERMINATED,
        "A c-string like buffer was passed but a null terminator was not found within the bounds of the buffer.",
        COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(
        TAV_ERROR_STRING_MATCH_NOT_FOUND, "The specified substring was not present in the input string.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_DIVIDE_BY_ZERO, "Attempt to divide a number by zero.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_INVALID_FILE_HANDLE, "Invalid file handle.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_OPERATION_INTERUPTED, "The operation was interrupted.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(
        TAV_ERROR_DIRECTORY_NOT_EMPTY,
        "An operation on a directory was attempted which is not allowed when the directory is not empty.",
        COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_PLATFORM_NOT_SUPPORTED, "Feature not supported on this platform.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_INVALID_UTF8, "Invalid UTF-8.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_GET_HOME_DIRECTORY_FAILED, "Failed to get home directory.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_INVALID_XML, "Invalid XML document.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_FILE_OPEN_FAILURE, "Failed opening file.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_FILE_READ_FAILURE, "Failed reading from file.", COMMON_LIB),
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_FILE_WRITE_FAILURE, "Failed writing to file.", COMMON_LIB),
};

/* Catches an entry added or dropped without updating the count, but not two entries in the wrong
   order. */
_Static_assert(sizeof(s_common_errors) / sizeof(s_common_errors[0]) == 60, "common error table has 60 codes");

static const struct tav_error_info_list s_common_error_list = {
    .error_list = s_common_errors,
    .count = (uint16_t)(sizeof(s_common_errors) / sizeof(s_common_errors[0])),
};

/* Only hands out the list; its codes have no text until it is passed to tav_register_error_info. */
const struct tav_error_info_list *tav_common_error_info_list(void) {
    return &s_common_error_list;
}

/* Splits a code into slot (high bits) and position (low bits), and returns NULL for anything not
   registered. With the 60 common entries, position 59 is the last one found and 60 gives NULL. */
static const struct tav_error_info *s_lookup(int err) {
    /* Keeps the slot index inside the array. With 10 stride bits, 0x3FFF >> 10 is 15, the last of
       the 16 slots. The negative check comes first because a negative code would index before the
       array. */
    if (err < 0 || err > 0x3FFF) {
        return NULL;
    }
    const struct tav_error_info_list *list = s_error_slots[err >> TAV_ERROR_ENUM_STRIDE_BITS];
    /* The mask yields the remainder only while the stride is a power of two. */
    int index = err & (int)(TAV_ERROR_ENUM_STRIDE - 1);
    /* The count check matters because a list may fill only part of its stride. */
    if (!list || !list->error_list || index >= (int)list->count) {
        return NULL;
    }
    return &list->error_list[index];
}

/* Shared fallback for the four text functions below, so an unregistered code gives printable text
   instead of NULL. */
static const char *s_unknown = "Unknown Error Code";

/* The returned text belongs to the registered list and must not be freed; the same holds for the
   three functions that follow. */
const char *tav_error_str(int err) {
    const struct tav_error_info *info = s_lookup(err);
    return info ? info->error_str : s_unknown;
}

const char *tav_error_name(int err) {
    const struct tav_error_info *info = s_lookup(err);
    return info ? info->literal_name : s_unknown;
}

const char *tav_error_lib_name(int err) {
    const struct tav_error_info *info = s_lookup(err);
    return info ? info->lib_name : s_unknown;
}

const char *tav_error_debug_str(int err) {
    const struct tav_error_info *info = s_lookup(err);
    return info ? info->debug_str : s_unknown;
}

/* Finds the slot from the first entry's code alone. The list must therefore begin at the start of
   a stride, or s_lookup's positions would be shifted against the entries. Bad lists end the
   process, as they are programming errors and not runtime conditions. */
static int s_checked_slot(const struct tav_error_info_list *error_info) {
    TAV_FATAL_PRECONDITION(error_info != NULL);
    TAV_FATAL_PRECONDITION(error_info->error_list != NULL);
    TAV_FATAL_PRECONDITION(error_info->count > 0);
    int min_code = error_info->error_list[0].error_code;
    int slot = min_code >> TAV_ERROR_ENUM_STRIDE_BITS;
    /* Without this check, registering would write outside s_error_slots. */
    if (min_code < 0 || slot >= S_SLOT_COUNT) {
        fprintf(stderr, "Bad error slot index %d\n", slot);
        TAV_FATAL_ASSERT(false);
    }
    return slot;
}

/* A second list for the same range silently replaces the first. */
void tav_register_error_info(const struct tav_error_info_list *error_info) {
    s_error_slots[s_checked_slot(error_info)] = error_info;
}

/* Clears the slot that the list's first code belongs to, without comparing the stored pointer. The
   list must still be readable at this point, so unregister before freeing it. */
void tav_unregister_error_info(const struct tav_error_info_list *error_info) {
    s_error_slots[s_checked_slot(error_info)] = NULL;
}

/* Records the error for this thread and then calls at most one handler: the thread's own if set,
   otherwise the global one. */
void tav_raise_error_private(int err) {
    /* Stored before the handler runs, so a handler that calls tav_last_error sees the new code. */
    tl_last_error = err;
    if (tl_thread_handler) {
        tl_thread_handler(err, tl_thread_handler_context);
    } else if (s_global_handler) {
        s_global_handler(err, s_global_error_context);
    }
}

/* Successful calls do not clear this value, so it is meaningful only right after a call has
   reported failure. */
int tav_last_error(void) {
    return tl_last_error;
}

void tav_reset_error(void) {
    tl_last_error = 0;
}

/* Puts back a code saved earlier, for example around cleanup that may raise errors itself. Unlike
   raising, it calls no handler, so the same error is not reported twice. */
void tav_restore_error(int err) {
    tl_last_error = err;
}

/* Returns the previous handler but not its context, so a caller that wants to restore it later
   must keep the context itself. NULL removes the handler. */
tav_error_handler_fn *tav_set_global_error_handler_fn(tav_error_handler_fn *handler, void *ctx) {
    tav_error_handler_fn *previous = s_global_handler;
    s_global_handler = handler;
    s_global_error_context = ctx;
    return previous;
}

/* Affects only the calling thread, where it takes precedence over the global handler. Passing NULL
   makes the thread fall back to the global one. */
tav_error_handler_fn *tav_set_thread_local_error_handler_fn(tav_error_handler_fn *handler, void *ctx) {
    tav_error_handler_fn *previous = tl_thread_handler;
    tl_thread_handler = handler;
    tl_thread_handler_context = ctx;
    return previous;
}

/* Maps an errno value to a library code and raises it. The value is a parameter so that the caller
   can save errno before other calls change it. The fallback names the failed operation and is used
   when errno has no mapping of its own. */
int tav_translate_and_raise_io_error_or(int error_no, int fallback_tav_error_code) {
    int code;
    switch (error_no) {
        case EPERM:
        case EACCES:
            code = TAV_ERROR_NO_PERMISSION;
            break;
        case ENOENT:
        case ENOTDIR:
        case EISDIR:
        case ENAMETOOLONG:
            code = TAV_ERROR_FILE_INVALID_PATH;
            break;
        case ENOMEM:
            code = TAV_ERROR_OOM;
            break;
        /* EINVAL says little by itself, so a specific fallback such as TAV_ERROR_FILE_READ_FAILURE
           is kept. Only the generic TAV_ERROR_SYS_CALL_FAILURE is replaced, by
           TAV_ERROR_INVALID_ARGUMENT. */
        case EINVAL:
            code = fallback_tav_error_code == TAV_ERROR_SYS_CALL_FAILURE ? TAV_ERROR_INVALID_ARGUMENT
                                                                         : fallback_tav_error_code;
            break;
        case ENFILE:
        case EMFILE:
            code = TAV_ERROR_MAX_FDS_EXCEEDED;
            break;
        case ENOSPC:
            code = TAV_ERROR_NO_SPACE;
            break;
        case ENOTEMPTY:
            code = TAV_ERROR_DIRECTORY_NOT_EMPTY;
            break;
        default:
            code = fallback_tav_error_code;
            break;
    }
    /* The result is passed on so that callers can raise and return in one statement. */
    return tav_raise_error(code);
}

/* For callers with no more specific code to offer; here EINVAL always becomes
   TAV_ERROR_INVALID_ARGUMENT. */
int tav_translate_and_raise_io_error(int error_no) {
    return tav_translate_and_raise_io_error_or(error_no, TAV_ERROR_SYS_CALL_FAILURE);
}

void tav_debug_break(void) {
    /* Nothing in this build: a debugger build may stop here. */
}

/* Deeper stacks are cut to the 128 innermost frames. */
#define S_MAX_FRAMES 128

/* Writes the current thread's stack to fp. call_site_data must be NULL or point to the siginfo_t a
   signal handler received, because it is read as that type without a check. */
void tav_backtrace_print(FILE *fp, void *call_site_data) {
    if (call_site_data) {
        siginfo_t *info = call_site_data;
        fprintf(fp, "Signal received: %d, errno: %d\n", info->si_signo, info->si_errno);
        /* si_addr holds the faulting address for SIGSEGV; for many other signals it has no such
           meaning. */
        if (info->si_signo == SIGSEGV) {
            fprintf(fp, "  SIGSEGV @ 0x%p\n", info->si_addr);
        }
    }

    void *frames[S_MAX_FRAMES];
    int count = backtrace(frames, S_MAX_FRAMES);
    /* The result is one allocated block holding both the pointers and the strings, so the single
       free below releases everything and the strings must not be freed one by one. */
    char **symbols = backtrace_symbols(frames, count);
    if (!symbols) {
        fprintf(fp, "Unable to decode backtrace via backtrace_symbols\n");
        return;
    }
    static const char hashes[] = "################################################################################";
    fprintf(fp, "%s\nStack trace:\n%s\n", hashes, hashes);
    /* Starts at 1 because frame 0 is this function itself. */
    for (int i = 1; i < count; ++i) {
        fprintf(fp, "%s\n", symbols[i]);
    }
    fflush(fp);
    free(symbols);
}

/* Does not return. The message goes out before the stack trace, so the failed condition is already
   reported if taking the trace goes wrong, and abort raises SIGABRT at the end. */
void tav_fatal_assert(const char *cond_str, const char *file, int line) {
    tav_debug_break();
    fprintf(stderr, "Fatal error condition occurred in %s:%d: %s\nExiting Application\n", file, line, cond_str);
    tav_backtrace_print(stderr, NULL);
    abort();
}
