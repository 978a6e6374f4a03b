/*
 * Turns a log call into one text line made of level, UTC date, thread id, optional subject name
 * and message, ended by a newline. The default formatter measures the message first, allocates a
 * string with room for the whole line and has tav_format_standard_log_line print into its bytes.
 * That function appends piece by piece to a buffer of given size, cuts the text where the room
 * ends and keeps the last byte for the newline. The thread id's text is cached per thread.
 */
#define _GNU_SOURCE
#include <tav/common/log_formatter.h>

#include <stdio.h>
#include <string.h>

#include <tav/common/date_time.h>
#include <tav/common/error.h>
#include <tav/common/string.h>
#include <tav/common/thread.h>

/* Fixed part of a line beyond the message and the subject name: brackets, level, date, thread id,
 * separators and the newline, with room to spare. */
#define S_FORMAT_OVERHEAD 145

/* repr may be read only once is_valid is true. Its 17 bytes hold 16 hex digits and the terminator. */
struct s_thread_id_cache {
    bool is_valid;
    char repr[17];
};

/* Being thread-local, the cache needs no lock, and a thread cannot pick up another one's id. */
static _Thread_local struct s_thread_id_cache tl_logging_thread_id = {.is_valid = false};

/* Writes fixed-width lowercase hex with leading zeros, so 0x1a2b becomes 0000000000001a2b. The
   size has to be exactly 17; a larger buffer is refused too. */
int tav_thread_id_t_to_string(uint64_t thread_id, char *buffer, size_t bufsz) {
    if (buffer == NULL || bufsz != 17) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    static const char s_hex[] = "0123456789abcdef";
    for (size_t i = 0; i < 8; ++i) {
        /* Goes from the highest byte to the lowest: i = 0 shifts by 56, i = 7 by 0. For 0x1a2b, i
           = 6 yields 0x1a and puts 1 and a at positions 12 and 13. */
        uint8_t byte = (uint8_t)(thread_id >> (56 - 8 * i));
        buffer[2 * i] = s_hex[byte >> 4];
        buffer[2 * i + 1] = s_hex[byte & 0x0F];
    }
    buffer[16] = '\0';
    return 0;
}

/* Adds a printed piece's length to the running length, capped at the usable room. The piece was
 * printed into the room left plus the reserved last byte, so a cut piece never leaves its
 * terminating zero inside the line: the reserved byte later takes the newline. */
static void s_advance(size_t *current_index, int printed, size_t usable_room) {
    /* snprintf returns the length the uncut text would have had. With index 8, 20 characters
       printed and a room of 15, next is 28 and the index becomes 15, which makes the later pieces
       skip themselves. */
    size_t next = *current_index + (size_t)printed;
    *current_index = next > usable_room ? usable_room : next;
}

int tav_format_standard_log_line(struct tav_logging_standard_formatting_data *formatting_data, va_list args) {
    /* A length of zero would make the subtraction for usable_room wrap round to a huge size. */
    if (formatting_data->total_length == 0) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    const char *level_string = NULL;
    if (tav_log_level_to_string(formatting_data->level, &level_string)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }

    char *line = formatting_data->log_line_buffer;
    /* The last byte is kept for the newline. */
    const size_t usable_room = formatting_data->total_length - 1;
    size_t current_index = 0;

    /* The second bracket stays open for the date; the thread id piece closes it. */
    int printed = snprintf(line, usable_room + 1, "[%s] [", level_string);
    if (printed < 0) {
        return -1;
    }
    s_advance(&current_index, printed, usable_room);

    if (current_index < usable_room) {
        struct tav_date_time now;
        tav_date_time_init_now(&now);
        /* The date is written straight into the line, after the text so far and without the
           reserved byte. If it cannot be written, the call fails instead of cutting it. */
        struct tav_byte_buf date_buffer =
            tav_byte_buf_from_empty_array(line + current_index, usable_room - current_index);
        if (tav_date_time_to_utc_time_str(&now, (enum tav_date_format)formatting_data->date_format, &date_buffer)) {
            return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        }
        current_index += date_buffer.len;
    }

    if (current_index < usable_room) {
        if (!tl_logging_thread_id.is_valid) {
            if (tav_thread_id_t_to_string(
                    (uint64_t)tav_thread_current_thread_id(),
                    tl_logging_thread_id.repr,
                    sizeof(tl_logging_thread_id.repr))) {
                return -1;
            }
            tl_logging_thread_id.is_valid = true;
        }
        printed = snprintf(line + current_index, usable_room - current_index + 1, "] [%s] ", tl_logging_thread_id.repr);
        if (printed < 0) {
            return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        }
        s_advance(&current_index, printed, usable_room);
    }

    /* Without a subject name the whole bracketed piece is left out, brackets included. */
    if (current_index < usable_room && formatting_data->subject_name != NULL) {
        printed =
            snprintf(line + current_index, usable_room - current_index + 1, "[%s]", formatting_data->subject_name);
        if (printed < 0) {
            return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        }
        s_advance(&current_index, printed, usable_room);
    }

    if (current_index < usable_room) {
        printed = snprintf(line + current_index, usable_room - current_index + 1, " - ");
        s_advance(&current_index, printed, usable_room);
    }

    if (current_index < usable_room) {
        /* A message longer than the remaining room is cut and still counts as success. This call
           uses up args. */
        printed = vsnprintf(line + current_index, usable_room - current_index + 1, formatting_data->format, args);
        if (printed < 0) {
            return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        }
        s_advance(&current_index, printed, usable_room);
    }

    if (current_index > usable_room) {
        return tav_raise_error(TAV_ERROR_UNKNOWN);
    }
    /* The newline replaces the terminating zero of the last printed piece. With a total_length of
       200 it lands at index 199 at the latest, and amount_written is then 200. A caller that needs
       a terminator has to provide a byte for it beyond total_length. */
    line[current_index] = '\n';
    formatting_data->amount_written = current_index + 1;
    return 0;
}

/* Default formatter. ----------------------------------------------------------------------------- */

struct s_default_formatter_impl {
    int date_format;
};

static int s_default_format(
    struct tav_log_formatter *formatter,
    struct tav_string **formatted_output,
    enum tav_log_level level,
    tav_log_subject_t subject,
    const char *format,
    va_list args) {

    if (formatted_output == NULL) {
        return -1;
    }
    struct s_default_formatter_impl *impl = formatter->impl;

    va_list measure_args;
    /* A va_list can be walked only once, and the line formatter still needs args, so the measuring
       pass works on a copy. */
    va_copy(measure_args, args);
    int message_length = vsnprintf(NULL, 0, format, measure_args);
    va_end(measure_args);
    if (message_length < 0) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }

    const char *subject_name = tav_log_subject_name(subject);
    size_t subject_name_length = subject_name != NULL ? strlen(subject_name) : 0;
    /* A message of 20 characters and a subject name of 8 give 20 + 8 + 145 = 173 bytes, and the
       block below adds one more for the terminator. */
    size_t total_length = (size_t)message_length + subject_name_length + S_FORMAT_OVERHEAD;

    /* The record and its bytes in one zeroed block; one more byte keeps the string's terminator. */
    struct tav_string *raw_string =
        tav_mem_calloc(formatter->allocator, 1, sizeof(struct tav_string) + total_length + 1);

    struct tav_logging_standard_formatting_data data = {
        .log_line_buffer = (char *)raw_string->bytes,
        .total_length = total_length,
        .level = level,
        .subject_name = subject_name,
        .format = format,
        .date_format = impl->date_format,
        .allocator = formatter->allocator,
        .amount_written = 0,
    };
    /* On failure the block is released here and formatted_output is left unwritten. */
    if (tav_format_standard_log_line(&data, args)) {
        tav_mem_release(formatter->allocator, raw_string);
        return -1;
    }

    *(struct tav_allocator **)&raw_string->allocator = formatter->allocator;
    *(size_t *)&raw_string->len = data.amount_written;
    *formatted_output = raw_string;
    /* The caller now owns the string. Its len counts the newline but not the zero byte after it. */
    return 0;
}

static void s_default_formatter_clean_up(struct tav_log_formatter *formatter) {
    tav_mem_release(formatter->allocator, formatter->impl);
    formatter->impl = NULL;
}

static struct tav_log_formatter_vtable s_default_log_formatter_vtable = {
    .format = s_default_format,
    .clean_up = s_default_formatter_clean_up,
};

int tav_log_formatter_init_default(
    struct tav_log_formatter *formatter,
    struct tav_allocator *allocator,
    struct tav_log_formatter_standard_options *options) {

    struct s_default_formatter_impl *impl = tav_mem_calloc(allocator, 1, sizeof(struct s_default_formatter_impl));
    /* Only the date format is taken from options, so they need not outlive this call. */
    impl->date_format = options->date_format;
    formatter->vtable = &s_default_log_formatter_vtable;
    formatter->allocator = allocator;
    formatter->impl = impl;
    return 0;
}

/* Frees the implementation through the vtable; the formatter struct itself stays with the caller.
   A zeroed formatter is skipped. */
void tav_log_formatter_clean_up(struct tav_log_formatter *formatter) {
    if (formatter->vtable != NULL && formatter->vtable->clean_up != NULL) {
        formatter->vtable->clean_up(formatter);
    }
}
