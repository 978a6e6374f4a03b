#ifndef TAV_COMMON_ERROR_H
#define TAV_COMMON_ERROR_H
/*
 * Error codes, the error registry and the calling thread's last error.
 *
 * Runtime functions return TAV_OP_SUCCESS (0) or TAV_OP_ERR (-1); before returning -1 (or null
 * for functions returning a pointer) they raise a code with tav_raise_error, which stores it as the
 * calling thread's last error and offers it to the thread's handler or, when the thread has none,
 * to the global handler. A successful call leaves the last error untouched.
 *
 * Codes are 14-bit: slot = code >> 10 (one per library), index = code & 1023. Each library
 * registers one table of consecutive codes for its slot at start-up.
 *
 * Thread-safety: the last error and the thread handler are thread-local. The registry slots and
 * the global handler are plain process-wide variables: register/unregister and set the global
 * handler only from serialised start-up and clean-up code; lookups may run on any thread.
 */
#include <tav/common/assert.h>
#include <tav/common/macros.h>

#include <stdint.h>
#include <stdio.h>

TAV_EXTERN_C_BEGIN

struct tav_error_info {
    int32_t error_code;
    const char *literal_name;
    const char *error_str;
    const char *lib_name;
    const char *debug_str;
};

/* A library's table: entries in code order without gaps, entry i holding slot * 1024 + i. */
struct tav_error_info_list {
    const struct tav_error_info *error_list;
    uint16_t count;
};

#define TAV_DEFINE_ERROR_INFO(C, ES, LN)                                                                               \
    { .error_code = (C), .literal_name = #C, .error_str = (ES), .lib_name = (LN), .debug_str = LN ": " #C ", " ES, }

#define TAV_ERROR_ENUM_STRIDE_BITS 10
#define TAV_ERROR_ENUM_STRIDE (1U << TAV_ERROR_ENUM_STRIDE_BITS)
#define TAV_ERROR_ENUM_BEGIN_RANGE(x) ((x)*TAV_ERROR_ENUM_STRIDE)
#define TAV_ERROR_ENUM_END_RANGE(x) (((x) + 1) * TAV_ERROR_ENUM_STRIDE - 1)

/* Error-code slots (and log-subject slots) of the runtime libraries. */
#define TAV_C_COMMON_PACKAGE_ID 0
#define TAV_C_IO_PACKAGE_ID 1
#define TAV_C_HTTP_PACKAGE_ID 2
#define TAV_C_COMPRESSION_PACKAGE_ID 3
#define TAV_C_EVENT_STREAM_PACKAGE_ID 4
#define TAV_C_MQTT_PACKAGE_ID 5
#define TAV_C_AUTH_PACKAGE_ID 6
#define TAV_C_CAL_PACKAGE_ID 7
#define TAV_C_CASK_PACKAGE_ID 14
#define TAV_C_SDKUTILS_PACKAGE_ID 15

/* The common library's codes (slot 0). */
enum tav_common_error {
    TAV_ERROR_SUCCESS = TAV_ERROR_ENUM_BEGIN_RANGE(TAV_C_COMMON_PACKAGE_ID),
    TAV_ERROR_OOM,
    TAV_ERROR_NO_SPACE,
    TAV_ERROR_UNKNOWN,
    TAV_ERROR_SHORT_BUFFER,
    TAV_ERROR_OVERFLOW_DETECTED,
    TAV_ERROR_UNSUPPORTED_OPERATION,
    TAV_ERROR_INVALID_BUFFER_SIZE,
    TAV_ERROR_INVALID_HEX_STR,
    TAV_ERROR_INVALID_BASE64_STR,
    TAV_ERROR_INVALID_INDEX,
    TAV_ERROR_THREAD_INVALID_SETTINGS,
    TAV_ERROR_THREAD_INSUFFICIENT_RESOURCE,
    TAV_ERROR_THREAD_NO_PERMISSIONS,
    TAV_ERROR_THREAD_NOT_JOINABLE,
    TAV_ERROR_THREAD_NO_SUCH_THREAD_ID,
    TAV_ERROR_THREAD_DEADLOCK_DETECTED,
    TAV_ERROR_MUTEX_NOT_INIT,
    TAV_ERROR_MUTEX_TIMEOUT,
    TAV_ERROR_MUTEX_CALLER_NOT_OWNER,
    TAV_ERROR_MUTEX_FAILED,
    TAV_ERROR_COND_VARIABLE_INIT_FAILED,
    TAV_ERROR_COND_VARIABLE_TIMED_OUT,
    TAV_ERROR_COND_VARIABLE_ERROR_UNKNOWN,
    TAV_ERROR_CLOCK_FAILURE,
    TAV_ERROR_LIST_EMPTY,
    TAV_ERROR_DEST_COPY_TOO_SMALL,
    TAV_ERROR_LIST_EXCEEDS_MAX_SIZE,
    TAV_ERROR_LIST_STATIC_MODE_CANT_SHRINK,
    TAV_ERROR_PRIORITY_QUEUE_FULL,
    TAV_ERROR_PRIORITY_QUEUE_EMPTY,
    TAV_ERROR_PRIORITY_QUEUE_BAD_NODE,
    TAV_ERROR_HASHTBL_ITEM_NOT_FOUND,
    TAV_ERROR_INVALID_DATE_STR,
    TAV_ERROR_INVALID_ARGUMENT,
    TAV_ERROR_RANDOM_GEN_FAILED,
    TAV_ERROR_MALFORMED_INPUT_STRING,
    TAV_ERROR_UNIMPLEMENTED,
    TAV_ERROR_INVALID_STATE,
    TAV_ERROR_ENVIRONMENT_GET,
    TAV_ERROR_ENVIRONMENT_SET,
    TAV_ERROR_ENVIRONMENT_UNSET,
    TAV_ERROR_STREAM_UNSEEKABLE,
    TAV_ERROR_NO_PERMISSION,
    TAV_ERROR_FILE_INVALID_PATH,
    TAV_ERROR_MAX_FDS_EXCEEDED,
    TAV_ERROR_SYS_CALL_FAILURE,
    TAV_ERROR_C_STRING_BUFFER_NOT_NULL_TERMINATED,
    TAV_ERROR_STRING_MATCH_NOT_FOUND,
    TAV_ERROR_DIVIDE_BY_ZERO,
    TAV_ERROR_INVALID_FILE_HANDLE,
    TAV_ERROR_OPERATION_INTERUPTED,
    TAV_ERROR_DIRECTORY_NOT_EMPTY,
    TAV_ERROR_PLATFORM_NOT_SUPPORTED,
    TAV_ERROR_INVALID_UTF8,
    TAV_ERROR_GET_HOME_DIRECTORY_FAILED,
    TAV_ERROR_INVALID_XML,
    TAV_ERROR_FILE_OPEN_FAILURE,
    TAV_ERROR_FILE_READ_FAILURE,
    TAV_ERROR_FILE_WRITE_FAILURE,

    TAV_ERROR_END_COMMON_RANGE = TAV_ERROR_ENUM_END_RANGE(TAV_C_COMMON_PACKAGE_ID),
};

typedef void(tav_error_handler_fn)(int err, void *ctx);

/* The common library's table (60 codes, slot 0); the library start-up registers it. */
const struct tav_error_info_list *tav_common_error_info_list(void);

/* Stores the list in the slot of its first code (replacing any previous list). A null list, null
 * array or zero count, or a first code of 16384 or more, is fatal. */
void tav_register_error_info(const struct tav_error_info_list *error_info);
/* Empties the slot of the list's first code (same checks). */
void tav_unregister_error_info(const struct tav_error_info_list *error_info);

/* Texts of a code; "Unknown Error Code" for any code without an entry. */
const char *tav_error_str(int err);
const char *tav_error_name(int err);
const char *tav_error_lib_name(int err);
const char *tav_error_debug_str(int err);

/* Sets the last error and calls the thread's handler, else the global one (at most one). */
void tav_raise_error_private(int err);

/* Raises `err` and returns TAV_OP_ERR. */
static inline int tav_raise_error(int err) {
    tav_raise_error_private(err);
    return TAV_OP_ERR;
}

int tav_last_error(void);
void tav_reset_error(void);
/* Sets the last error without calling any handler. */
void tav_restore_error(int err);

/* Both return the previous handler; the context is replaced along with it. */
tav_error_handler_fn *tav_set_global_error_handler_fn(tav_error_handler_fn *handler, void *ctx);
tav_error_handler_fn *tav_set_thread_local_error_handler_fn(tav_error_handler_fn *handler, void *ctx);

/* Raises the code for an errno value (by symbolic name) and returns -1. EINVAL raises
 * TAV_ERROR_INVALID_ARGUMENT when the fallback is TAV_ERROR_SYS_CALL_FAILURE, else the fallback;
 * unlisted values raise the fallback. */
int tav_translate_and_raise_io_error_or(int error_no, int fallback_tav_error_code);
int tav_translate_and_raise_io_error(int error_no);

/* Writes the current stack trace to `fp`. `call_site_data` is a siginfo_t * or null; with it, the
 * signal number and errno (and the faulting address for SIGSEGV) are written first. */
void tav_backtrace_print(FILE *fp, void *call_site_data);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_ERROR_H */
