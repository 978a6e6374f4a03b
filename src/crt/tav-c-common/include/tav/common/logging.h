#ifndef TAV_COMMON_LOGGING_H
#define TAV_COMMON_LOGGING_H
/*
 * The runtime's logger interface, the process-wide logger, log levels and the registry of log
 * subjects, plus the two built-in loggers (standard error without allocation, and the pipeline
 * logger of formatter, channel and writer).
 *
 * How runtime code logs: TAV_LOGF_<LEVEL>(subject, format, ...) asks the process-wide logger for its
 * level for the subject and calls its log operation only when that level is at least the line's.
 * Loggers never filter by themselves.
 *
 * Thread safety: any thread may log at any time; loggers keep their level atomically. The
 * process-wide logger pointer and the subject registry are written during start-up and clean-up,
 * which the caller serialises.
 */
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <tav/common/allocator.h>
#include <tav/common/byte_buf.h>

#ifdef __cplusplus
extern "C" {
#endif

enum tav_log_level {
    TAV_LL_NONE = 0,
    TAV_LL_FATAL = 1,
    TAV_LL_ERROR = 2,
    TAV_LL_WARN = 3,
    TAV_LL_INFO = 4,
    TAV_LL_DEBUG = 5,
    TAV_LL_TRACE = 6,

    TAV_LL_COUNT
};

typedef uint32_t tav_log_subject_t;

#define TAV_LOG_SUBJECT_STRIDE_BITS 10
#define TAV_LOG_SUBJECT_STRIDE (1U << TAV_LOG_SUBJECT_STRIDE_BITS)
#define TAV_LOG_SUBJECT_BEGIN_RANGE(x) ((x)*TAV_LOG_SUBJECT_STRIDE)
#define TAV_LOG_SUBJECT_END_RANGE(x) (((x) + 1) * TAV_LOG_SUBJECT_STRIDE - 1)
#define TAV_PACKAGE_SLOTS 16
#define TAV_MAX_LOG_SUBJECT_ID (TAV_LOG_SUBJECT_BEGIN_RANGE(TAV_PACKAGE_SLOTS) - 1)

/* The common library's subjects (slot 0). */
enum tav_common_log_subject {
    TAV_LS_COMMON_GENERAL = 0,
    TAV_LS_COMMON_TASK_SCHEDULER,
    TAV_LS_COMMON_THREAD,
    TAV_LS_COMMON_MEMTRACE,
    TAV_LS_COMMON_XML_PARSER,
    TAV_LS_COMMON_IO,
    TAV_LS_COMMON_BUS,
    TAV_LS_COMMON_TEST,

    TAV_LS_COMMON_LAST = TAV_LOG_SUBJECT_END_RANGE(0)
};

/* One entry of a library's subject table; entry i of a table is subject slot * 1024 + i. */
struct tav_log_subject_info {
    tav_log_subject_t subject_id;
    const char *subject_name;
    const char *subject_description;
};

#define TAV_DEFINE_LOG_SUBJECT_INFO(id, name, desc)                                                                    \
    { .subject_id = (id), .subject_name = (name), .subject_description = (desc) }

struct tav_log_subject_info_list {
    struct tav_log_subject_info *subject_list;
    size_t count;
};

struct tav_logger;

#if defined(__GNUC__)
#    define TAV_LOG_PRINTF_FORMAT(a, b) __attribute__((format(printf, a, b)))
#else
#    define TAV_LOG_PRINTF_FORMAT(a, b)
#endif

/* The operations of a logger, in this order. */
struct tav_logger_vtable {
    /* Formats and emits one line; answers 0 or -1. Never filters by level. */
    int (*const log)(
        struct tav_logger *logger, enum tav_log_level log_level, tav_log_subject_t subject, const char *format, ...)
        TAV_LOG_PRINTF_FORMAT(4, 5);
    /* The level in force for the subject. */
    enum tav_log_level (*const get_log_level)(struct tav_logger *logger, tav_log_subject_t subject);
    /* Releases what the logger owns. */
    void (*const clean_up)(struct tav_logger *logger);
    /* Changes the level; may be null. */
    int (*set_log_level)(struct tav_logger *logger, enum tav_log_level level);
};

struct tav_logger {
    struct tav_logger_vtable *vtable;
    struct tav_allocator *allocator;
    void *p_impl;
};

/* Configures the standard-error logger and the standard pipeline logger: a level and at most one of
 * a file name and an open stream. */
struct tav_logger_standard_options {
    enum tav_log_level level;
    const char *filename;
    FILE *file;
};

#define TAV_LOGF(log_level, subject, ...)                                                                              \
    do {                                                                                                               \
        struct tav_logger *tav_logf_logger_ = tav_logger_get();                                                        \
        if (tav_logf_logger_ != NULL &&                                                                                \
            tav_logf_logger_->vtable->get_log_level(tav_logf_logger_, (subject)) >= (log_level)) {                     \
            tav_logf_logger_->vtable->log(tav_logf_logger_, (log_level), (subject), __VA_ARGS__);                      \
        }                                                                                                              \
    } while (0)

#define TAV_LOGF_FATAL(subject, ...) TAV_LOGF(TAV_LL_FATAL, subject, __VA_ARGS__)
#define TAV_LOGF_ERROR(subject, ...) TAV_LOGF(TAV_LL_ERROR, subject, __VA_ARGS__)
#define TAV_LOGF_WARN(subject, ...) TAV_LOGF(TAV_LL_WARN, subject, __VA_ARGS__)
#define TAV_LOGF_INFO(subject, ...) TAV_LOGF(TAV_LL_INFO, subject, __VA_ARGS__)
#define TAV_LOGF_DEBUG(subject, ...) TAV_LOGF(TAV_LL_DEBUG, subject, __VA_ARGS__)
#define TAV_LOGF_TRACE(subject, ...) TAV_LOGF(TAV_LL_TRACE, subject, __VA_ARGS__)

/* Process-wide logger. ------------------------------------------------------------------------ */

/* Installs the logger (null: the null logger again). Only swaps the pointer: the caller keeps the
 * logger alive while installed and cleans it up itself. */
void tav_logger_set(struct tav_logger *logger);

/* The process-wide logger; never null. */
struct tav_logger *tav_logger_get(void);

/* The process-wide logger when its level for the subject is at least `level`, else null. */
struct tav_logger *tav_logger_get_conditional(tav_log_subject_t subject, enum tav_log_level level);

/* Calls the logger's clean_up. The logger must no longer be installed, and no thread may still be
 * inside one of its operations or start one later: a logging call that read the pointer before the
 * swap may still be running. The runtime's own threads log until they end, and an event loop goes on
 * cleaning up a connection (and logging) after the connection's last callback: clean a logger up only
 * once the event-loop groups that log through it are released and their threads joined
 * (tav_thread_join_all_managed). */
void tav_logger_clean_up(struct tav_logger *logger);

/* TAV_ERROR_INVALID_ARGUMENT for a null or table-less logger, TAV_ERROR_UNIMPLEMENTED when the
 * logger cannot change its level. */
int tav_logger_set_log_level(struct tav_logger *logger, enum tav_log_level level);

/* Levels and subjects. ------------------------------------------------------------------------ */

/* "NONE" ... "TRACE"; a level above TAV_LL_TRACE raises TAV_ERROR_INVALID_ARGUMENT and leaves the
 * out text unchanged. The out argument may be null. */
int tav_log_level_to_string(enum tav_log_level log_level, const char **level_string);

/* The whole text against the seven names, ignoring ASCII case; no match (or a null argument)
 * raises TAV_ERROR_INVALID_ARGUMENT. */
int tav_string_to_log_level(const char *level_string, enum tav_log_level *log_level);

/* The subject's registered name, or "Unknown". */
const char *tav_log_subject_name(tav_log_subject_t subject);

/* Registers the table in the slot of its first entry (replacing any earlier table); a first id past
 * the last slot ends the process. */
void tav_register_log_subject_info_list(struct tav_log_subject_info_list *log_subject_list);
void tav_unregister_log_subject_info_list(struct tav_log_subject_info_list *log_subject_list);

/* Logs the current stack trace at the given level under subject 0, one frame per line. */
void tav_backtrace_log(int log_level);

/* Line formatting. ----------------------------------------------------------------------------- */

/* The thread id as 16 lower-case hex digits and a terminating zero; `bufsz` must be exactly 17, else
 * TAV_ERROR_INVALID_ARGUMENT. */
int tav_thread_id_t_to_string(uint64_t thread_id, char *buffer, size_t bufsz);

/* Input and output of the standard line layout
 * "[LEVEL] [date] [thread] [subject] - message\n". */
struct tav_logging_standard_formatting_data {
    char *log_line_buffer;
    size_t total_length;
    enum tav_log_level level;
    const char *subject_name;
    const char *format;
    int date_format; /* enum tav_date_format: 0 RFC 822, 1 ISO 8601, 2 ISO 8601 basic */
    struct tav_allocator *allocator;
    size_t amount_written;
};

/* Builds one line into the record's buffer, cut at total_length - 1 bytes and always ending in a
 * newline. Errors: TAV_ERROR_INVALID_ARGUMENT (no room, a bad level, a failed piece),
 * TAV_ERROR_UNKNOWN (the final newline). */
int tav_format_standard_log_line(struct tav_logging_standard_formatting_data *formatting_data, va_list args);

/* Built-in loggers. ---------------------------------------------------------------------------- */

/* The standard-error logger: formats on the stack (8192 bytes per line, no allocation) and writes
 * each line with one fwrite under a mutex. Its stream is options->file (kept open), else the file
 * options->filename opened for writing (closed at clean-up), else standard error. */
int tav_logger_init_noalloc(
    struct tav_logger *logger, struct tav_allocator *allocator, struct tav_logger_standard_options *options);

struct tav_log_formatter;
struct tav_log_channel;
struct tav_log_writer;

/* The standard logger: a pipeline that owns a file writer (options' filename or file), the default
 * formatter with ISO 8601 dates and a background channel whose thread writes the lines. */
int tav_logger_init_standard(
    struct tav_logger *logger, struct tav_allocator *allocator, struct tav_logger_standard_options *options);

/* A pipeline over the caller's parts; clean-up frees only the logger's own record. */
int tav_logger_init_from_external(
    struct tav_logger *logger,
    struct tav_allocator *allocator,
    struct tav_log_formatter *formatter,
    struct tav_log_channel *channel,
    struct tav_log_writer *writer,
    enum tav_log_level level);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_LOGGING_H */
