#ifndef TAV_COMMON_LOG_FORMATTER_H
#define TAV_COMMON_LOG_FORMATTER_H
/*
 * Log formatters: the first stage of the pipeline logger, which turns one log call into a finished
 * line (a new tav_string that the caller owns). The default formatter writes the standard layout
 * "[LEVEL] [date] [thread] [subject] - message\n" with one allocation per line.
 *
 * Thread safety: the default formatter keeps no mutable state; any thread may format.
 */
#include <stdarg.h>

#include <tav/common/allocator.h>
#include <tav/common/logging.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_string;
struct tav_log_formatter;

struct tav_log_formatter_vtable {
    /* Allocates the finished line into *formatted_output; 0 or -1. */
    int (*format)(
        struct tav_log_formatter *formatter,
        struct tav_string **formatted_output,
        enum tav_log_level level,
        tav_log_subject_t subject,
        const char *format,
        va_list args);
    void (*clean_up)(struct tav_log_formatter *formatter);
};

struct tav_log_formatter {
    struct tav_log_formatter_vtable *vtable;
    struct tav_allocator *allocator;
    void *impl;
};

struct tav_log_formatter_standard_options {
    int date_format; /* enum tav_date_format: 0 RFC 822, 1 ISO 8601, 2 ISO 8601 basic */
};

int tav_log_formatter_init_default(
    struct tav_log_formatter *formatter,
    struct tav_allocator *allocator,
    struct tav_log_formatter_standard_options *options);

void tav_log_formatter_clean_up(struct tav_log_formatter *formatter);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_LOG_FORMATTER_H */
