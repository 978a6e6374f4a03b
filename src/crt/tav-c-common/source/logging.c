/*
 * Holds the process-wide current logger and supplies three kinds behind one vtable: a null logger,
 * one that formats on the stack and writes at once, and a pipeline of formatter, channel and
 * writer. A caller asks tav_logger_get_conditional for a logger at a given subject and level and
 * gets NULL when the message is to be dropped; the log functions themselves do not filter. Subject
 * names come from lists registered by slot. A logger is initialised, installed with
 * tav_logger_set, and replaced there before it is cleaned up.
 */
#define _GNU_SOURCE
#include <tav/common/logging.h>

#include <errno.h>
#include <execinfo.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include <tav/common/error.h>
#include <tav/common/file.h>
#include <tav/common/log_channel.h>
#include <tav/common/log_formatter.h>
#include <tav/common/log_writer.h>
#include <tav/common/mutex.h>
#include <tav/common/string.h>

/* The null logger: installed at load, drops everything. ---------------------------------------- */

static int s_null_logger_log(
    struct tav_logger *logger, enum tav_log_level log_level, tav_log_subject_t subject, const char *format, ...) {
    (void)logger;
    (void)log_level;
    (void)subject;
    (void)format;
    return 0;
}

static enum tav_log_level s_null_logger_get_log_level(struct tav_logger *logger, tav_log_subject_t subject) {
    (void)logger;
    (void)subject;
    /* The lowest level, so tav_logger_get_conditional returns NULL for TAV_LL_FATAL and up. */
    return TAV_LL_NONE;
}

static void s_null_logger_clean_up(struct tav_logger *logger) {
    (void)logger;
}

/* With no set_log_level entry, tav_logger_set_log_level reports TAV_ERROR_UNIMPLEMENTED for this
   logger. */
static struct tav_logger_vtable s_null_vtable = {
    .log = s_null_logger_log,
    .get_log_level = s_null_logger_get_log_level,
    .clean_up = s_null_logger_clean_up,
    .set_log_level = NULL,
};

/* Static and without an allocator, so there is a valid logger before any set-up, and cleaning it
   up frees nothing. */
static struct tav_logger s_null_logger = {.vtable = &s_null_vtable, .allocator = NULL, .p_impl = NULL};

/* Read by every logging thread; an atomic pointer keeps a swap during start-up well defined. */
static _Atomic(struct tav_logger *) s_root_logger_ptr = &s_null_logger;

/* The release store pairs with the acquire load in tav_logger_get, so a thread that sees the new
   pointer also sees the fields filled in before this call. NULL puts the null logger back. The
   logger is not owned here and must stay valid for as long as it is the current one. */
void tav_logger_set(struct tav_logger *logger) {
    atomic_store_explicit(&s_root_logger_ptr, logger != NULL ? logger : &s_null_logger, memory_order_release);
}

struct tav_logger *tav_logger_get(void) {
    return atomic_load_explicit(&s_root_logger_ptr, memory_order_acquire);
}

/* Levels grow with verbosity, in the order of s_log_level_strings: a logger at INFO (4) is
   returned for WARN (3) and for INFO, but a request for DEBUG (5) gives NULL. */
struct tav_logger *tav_logger_get_conditional(tav_log_subject_t subject, enum tav_log_level level) {
    struct tav_logger *logger = tav_logger_get();
    if (logger == NULL || logger->vtable->get_log_level(logger, subject) < level) {
        return NULL;
    }
    return logger;
}

/* Leaves the root pointer alone, so a logger that is still installed must first be swapped out
   with tav_logger_set. The stderr and pipeline loggers zero themselves here, which makes a second
   call stop at the assertion. */
void tav_logger_clean_up(struct tav_logger *logger) {
    TAV_FATAL_ASSERT(logger && logger->vtable && logger->vtable->clean_up);
    logger->vtable->clean_up(logger);
}

int tav_logger_set_log_level(struct tav_logger *logger, enum tav_log_level level) {
    if (logger == NULL || logger->vtable == NULL) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (logger->vtable->set_log_level == NULL) {
        return tav_raise_error(TAV_ERROR_UNIMPLEMENTED);
    }
    return logger->vtable->set_log_level(logger, level);
}

/* Levels. -------------------------------------------------------------------------------------- */

static const char *s_log_level_strings[TAV_LL_COUNT] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

int tav_log_level_to_string(enum tav_log_level log_level, const char **level_string) {
    /* The unsigned cast turns a negative level into a large number, so one comparison covers both
       ends of the range. */
    if ((unsigned)log_level >= TAV_LL_COUNT) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    /* A caller may pass NULL to check just that the level is valid. */
    if (level_string != NULL) {
        *level_string = s_log_level_strings[log_level];
    }
    return 0;
}

/* Compares without regard to case, so "warn" gives level 3. The output is written on a match and
   left alone otherwise. */
int tav_string_to_log_level(const char *level_string, enum tav_log_level *log_level) {
    if (level_string == NULL || log_level == NULL) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    struct tav_byte_cursor text = tav_byte_cursor_from_c_str(level_string);
    for (int i = 0; i < TAV_LL_COUNT; ++i) {
        if (tav_byte_cursor_eq_c_str_ignore_case(&text, s_log_level_strings[i])) {
            *log_level = (enum tav_log_level)i;
            return 0;
        }
    }
    return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
}

/* Subjects. ------------------------------------------------------------------------------------ */

static struct tav_log_subject_info_list *s_log_subject_slots[TAV_PACKAGE_SLOTS] = {0};

/* An ID carries its slot in the high bits and its place in that slot's list in the low bits: (2 <<
   TAV_LOG_SUBJECT_STRIDE_BITS) + 5 is entry 5 of slot 2. Empty slots and places past the end of a
   list give "Unknown". */
const char *tav_log_subject_name(tav_log_subject_t subject) {
    if (subject > TAV_MAX_LOG_SUBJECT_ID) {
        return "Unknown";
    }
    uint32_t slot = subject >> TAV_LOG_SUBJECT_STRIDE_BITS;
    uint32_t index = subject & (TAV_LOG_SUBJECT_STRIDE - 1);
    struct tav_log_subject_info_list *list = s_log_subject_slots[slot];
    if (list == NULL || index >= list->count || list->subject_list == NULL) {
        return "Unknown";
    }
    /* Found by position, without comparing subject_id, so a list must hold its subjects in ID
       order, without gaps, from the first ID of the slot. */
    return list->subject_list[index].subject_name;
}

/* The first entry's ID decides the slot for the whole list, which is why an empty list is refused.
   Registering and unregistering both come through here, so they arrive at the same slot. */
static uint32_t s_checked_subject_slot(struct tav_log_subject_info_list *log_subject_list, bool registering) {
    TAV_FATAL_ASSERT(log_subject_list);
    TAV_FATAL_ASSERT(log_subject_list->subject_list);
    TAV_FATAL_ASSERT(log_subject_list->count);
    uint32_t slot = log_subject_list->subject_list[0].subject_id >> TAV_LOG_SUBJECT_STRIDE_BITS;
    if (slot >= TAV_PACKAGE_SLOTS) {
        fprintf(stderr, "Bad log subject slot index 0x%016x\n", (unsigned)slot);
        if (registering) {
            abort();
        }
        TAV_FATAL_ASSERT(false);
    }
    return slot;
}

/* Keeps the pointer, not a copy, so the list must stay valid until it is unregistered. A second
   list for the same slot replaces the first. */
void tav_register_log_subject_info_list(struct tav_log_subject_info_list *log_subject_list) {
    s_log_subject_slots[s_checked_subject_slot(log_subject_list, true)] = log_subject_list;
}

/* Clears the slot whichever list is in it; its subjects then read as "Unknown". */
void tav_unregister_log_subject_info_list(struct tav_log_subject_info_list *log_subject_list) {
    s_log_subject_slots[s_checked_subject_slot(log_subject_list, false)] = NULL;
}

/* Stack trace. --------------------------------------------------------------------------------- */

#define S_MAX_BACKTRACE_FRAMES 128

/* Logs one line per stack frame, innermost first. Frames beyond S_MAX_BACKTRACE_FRAMES are cut
   off. */
void tav_backtrace_log(int log_level) {
    void *frames[S_MAX_BACKTRACE_FRAMES];
    int count = backtrace(frames, S_MAX_BACKTRACE_FRAMES);
    if (count <= 0) {
        TAV_LOGF((enum tav_log_level)log_level, TAV_LS_COMMON_GENERAL, "Unable to capture backtrace");
        return;
    }
    char **symbols = backtrace_symbols(frames, count);
    if (symbols == NULL) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        TAV_LOGF((enum tav_log_level)log_level, TAV_LS_COMMON_GENERAL, "%s", symbols[i]);
    }
    /* backtrace_symbols returns the pointers and their texts in one allocated block, so a single
       free covers both. */
    free(symbols);
}

/* Standard-error logger: formats on the stack, writes under a mutex. --------------------------- */

#define S_NOALLOC_LINE_SIZE 8192

struct tav_noalloc_logger_impl {
    /* Atomic because logging threads read it while another thread may be changing it. */
    _Atomic uint32_t level;
    FILE *file;
    bool should_close;
    /* Held around the write alone; the line is already formatted when it is taken. */
    struct tav_mutex lock;
};

/* One fwrite of the whole line; a short write raises the stream's error. */
static int s_write_line(FILE *file, const void *bytes, size_t length) {
    if (fwrite(bytes, 1, length, file) < length) {
        int error_no = ferror(file) ? errno : 0;
        return tav_translate_and_raise_io_error_or(error_no, TAV_ERROR_FILE_WRITE_FAILURE);
    }
    return 0;
}

/* The line is built in a buffer on the calling thread's stack, so threads can format at the same
   time and the lock just keeps their lines from mixing. That stack needs room for
   S_NOALLOC_LINE_SIZE bytes on top of the rest. */
static int s_noalloc_stderr_logger_log(
    struct tav_logger *logger, enum tav_log_level log_level, tav_log_subject_t subject, const char *format, ...) {

    struct tav_noalloc_logger_impl *impl = logger->p_impl;
    char line[S_NOALLOC_LINE_SIZE];
    struct tav_logging_standard_formatting_data data = {
        .log_line_buffer = line,
        .total_length = sizeof(line),
        .level = log_level,
        .subject_name = tav_log_subject_name(subject),
        .format = format,
        .date_format = 1,
        .allocator = logger->allocator,
        .amount_written = 0,
    };

    va_list args;
    va_start(args, format);
    int result = tav_format_standard_log_line(&data, args);
    va_end(args);
    if (result) {
        return -1;
    }

    tav_mutex_lock(&impl->lock);
    /* Writes the bytes the formatter reports and not the rest of the buffer. */
    result = s_write_line(impl->file, line, data.amount_written);
    tav_mutex_unlock(&impl->lock);
    return result;
}

static enum tav_log_level s_noalloc_stderr_logger_get_log_level(struct tav_logger *logger, tav_log_subject_t subject) {
    (void)subject;
    struct tav_noalloc_logger_impl *impl = logger->p_impl;
    return (enum tav_log_level)atomic_load(&impl->level);
}

static int s_noalloc_stderr_logger_set_log_level(struct tav_logger *logger, enum tav_log_level level) {
    struct tav_noalloc_logger_impl *impl = logger->p_impl;
    atomic_store(&impl->level, (uint32_t)level);
    return 0;
}

/* Tolerates a logger already cleaned up, since the final memset leaves p_impl NULL. No other
   thread may still be logging, as the lock and the memory go away here. */
static void s_noalloc_stderr_logger_clean_up(struct tav_logger *logger) {
    if (logger == NULL || logger->p_impl == NULL) {
        return;
    }
    struct tav_noalloc_logger_impl *impl = logger->p_impl;
    if (impl->should_close) {
        fclose(impl->file);
    }
    tav_mutex_clean_up(&impl->lock);
    tav_mem_release(logger->allocator, impl);
    memset(logger, 0, sizeof(*logger));
}

static struct tav_logger_vtable s_noalloc_stderr_vtable = {
    .log = s_noalloc_stderr_logger_log,
    .get_log_level = s_noalloc_stderr_logger_get_log_level,
    .clean_up = s_noalloc_stderr_logger_clean_up,
    .set_log_level = s_noalloc_stderr_logger_set_log_level,
};

/* An open stream takes precedence over a file name, and with neither the output goes to stderr.
   The logger is filled in after the last step that can fail, so on -1 it is unchanged. */
int tav_logger_init_noalloc(
    struct tav_logger *logger, struct tav_allocator *allocator, struct tav_logger_standard_options *options) {

    struct tav_noalloc_logger_impl *impl = tav_mem_calloc(allocator, 1, sizeof(struct tav_noalloc_logger_impl));
    atomic_init(&impl->level, (uint32_t)options->level);

    if (options->file != NULL) {
        impl->file = options->file;
        impl->should_close = false;
    } else if (options->filename != NULL) {
        /* Mode "w" empties an existing file, unlike the append mode used by the file writer. */
        impl->file = tav_fopen(options->filename, "w");
        if (impl->file == NULL) {
            tav_mem_release(allocator, impl);
            return -1;
        }
        impl->should_close = true;
    } else {
        impl->file = stderr;
        impl->should_close = false;
    }

    if (tav_mutex_init(&impl->lock)) {
        /* A stream passed in by the caller stays open even when set-up fails. */
        if (impl->should_close) {
            fclose(impl->file);
        }
        tav_mem_release(allocator, impl);
        return -1;
    }

    logger->vtable = &s_noalloc_stderr_vtable;
    logger->allocator = allocator;
    logger->p_impl = impl;
    return 0;
}

/* Pipeline logger: formatter -> channel -> writer. --------------------------------------------- */

struct tav_logger_pipeline {
    /* The vtable chosen at initialisation decides whether clean-up also frees the formatter,
       channel and writer. */
    struct tav_log_formatter *formatter;
    struct tav_log_channel *channel;
    struct tav_log_writer *writer;
    /* Clean-up releases this struct, and the parts if owned, through this allocator, so they must
       have come from it. */
    struct tav_allocator *allocator;
    _Atomic uint64_t level;
};

/* Formats into a new string and hands it to the channel, which leads on to the writer. With a
   background channel, a return of 0 means that the line was accepted, not that it has been
   written. */
static int s_pipeline_logger_log(
    struct tav_logger *logger, enum tav_log_level log_level, tav_log_subject_t subject, const char *format, ...) {

    struct tav_logger_pipeline *impl = logger->p_impl;
    struct tav_string *output = NULL;

    va_list args;
    va_start(args, format);
    int result = impl->formatter->vtable->format(impl->formatter, &output, log_level, subject, format, args);
    va_end(args);
    /* A formatter that reports success without a string also counts as a failure, so the channel
       is not handed NULL. */
    if (result || output == NULL) {
        return -1;
    }
    /* After a successful send the string is the channel's concern; after a failed one it is still
       ours to destroy. */
    if (impl->channel->vtable->send(impl->channel, output)) {
        tav_string_destroy(output);
        return -1;
    }
    return 0;
}

static enum tav_log_level s_pipeline_logger_get_log_level(struct tav_logger *logger, tav_log_subject_t subject) {
    (void)subject;
    struct tav_logger_pipeline *impl = logger->p_impl;
    return (enum tav_log_level)atomic_load(&impl->level);
}

static int s_pipeline_logger_set_log_level(struct tav_logger *logger, enum tav_log_level level) {
    struct tav_logger_pipeline *impl = logger->p_impl;
    atomic_store(&impl->level, (uint64_t)level);
    return 0;
}

static void s_pipeline_logger_owned_clean_up(struct tav_logger *logger) {
    struct tav_logger_pipeline *impl = logger->p_impl;
    if (impl == NULL) {
        return;
    }
    /* The channel first: a background channel drains its queue into the writer before it ends. */
    tav_log_channel_clean_up(impl->channel);
    tav_log_formatter_clean_up(impl->formatter);
    tav_log_writer_clean_up(impl->writer);
    /* The calls above clean up what the parts hold; the structs themselves were acquired
       separately in tav_logger_init_standard. */
    tav_mem_release(impl->allocator, impl->channel);
    tav_mem_release(impl->allocator, impl->formatter);
    tav_mem_release(impl->allocator, impl->writer);
    tav_mem_release(impl->allocator, impl);
    memset(logger, 0, sizeof(*logger));
}

/* Frees just the pipeline struct. The formatter, channel and writer given to
   tav_logger_init_from_external stay with the caller. */
static void s_pipeline_logger_unowned_clean_up(struct tav_logger *logger) {
    struct tav_logger_pipeline *impl = logger->p_impl;
    if (impl == NULL) {
        return;
    }
    tav_mem_release(impl->allocator, impl);
    memset(logger, 0, sizeof(*logger));
}

static struct tav_logger_vtable g_pipeline_logger_owned_vtable = {
    .log = s_pipeline_logger_log,
    .get_log_level = s_pipeline_logger_get_log_level,
    .clean_up = s_pipeline_logger_owned_clean_up,
    .set_log_level = s_pipeline_logger_set_log_level,
};

static struct tav_logger_vtable s_pipeline_logger_unowned_vtable = {
    .log = s_pipeline_logger_log,
    .get_log_level = s_pipeline_logger_get_log_level,
    .clean_up = s_pipeline_logger_unowned_clean_up,
    .set_log_level = s_pipeline_logger_set_log_level,
};

/* Builds the writer before the channel, which needs a finished one. The writer takes exactly one
   of file name and stream, so unlike tav_logger_init_noalloc there is no fallback to stderr, and
   options with neither or both fail. A failure undoes the finished steps and leaves the logger
   untouched. */
int tav_logger_init_standard(
    struct tav_logger *logger, struct tav_allocator *allocator, struct tav_logger_standard_options *options) {

    struct tav_logger_pipeline *impl = tav_mem_calloc(allocator, 1, sizeof(struct tav_logger_pipeline));

    struct tav_log_writer *writer = tav_mem_acquire(allocator, sizeof(struct tav_log_writer));
    struct tav_log_writer_file_options file_writer_options = {
        .filename = options->filename,
        .file = options->file,
    };
    if (tav_log_writer_init_file(writer, allocator, &file_writer_options)) {
        goto on_writer_failed;
    }

    struct tav_log_formatter *formatter = tav_mem_acquire(allocator, sizeof(struct tav_log_formatter));
    struct tav_log_formatter_standard_options formatter_options = {.date_format = 1};
    if (tav_log_formatter_init_default(formatter, allocator, &formatter_options)) {
        goto on_formatter_failed;
    }

    struct tav_log_channel *channel = tav_mem_acquire(allocator, sizeof(struct tav_log_channel));
    if (tav_log_channel_init_background(channel, allocator, writer)) {
        tav_mem_release(allocator, channel);
        /* The formatter is complete at this point and needs its own clean-up; the label then
           releases just its memory. */
        tav_log_formatter_clean_up(formatter);
        goto on_formatter_failed;
    }

    impl->channel = channel;
    impl->formatter = formatter;
    impl->writer = writer;
    impl->allocator = allocator;
    atomic_init(&impl->level, (uint64_t)options->level);

    logger->vtable = &g_pipeline_logger_owned_vtable;
    logger->allocator = allocator;
    logger->p_impl = impl;
    return 0;

/* Falls through to the next label. The writer was initialised before the formatter, so it is
   cleaned up here before its memory goes. */
on_formatter_failed:
    tav_mem_release(allocator, formatter);
    tav_log_writer_clean_up(writer);
on_writer_failed:
    tav_mem_release(allocator, writer);
    tav_mem_release(allocator, impl);
    return -1;
}

/* The parts are borrowed: they must outlive the logger, and the caller cleans them up after it. */
int tav_logger_init_from_external(
    struct tav_logger *logger,
    struct tav_allocator *allocator,
    struct tav_log_formatter *formatter,
    struct tav_log_channel *channel,
    struct tav_log_writer *writer,
    enum tav_log_level level) {

    struct tav_logger_pipeline *impl = tav_mem_calloc(allocator, 1, sizeof(struct tav_logger_pipeline));
    impl->formatter = formatter;
    impl->channel = channel;
    impl->writer = writer;
    impl->allocator = allocator;
    atomic_init(&impl->level, (uint64_t)level);

    logger->vtable = &s_pipeline_logger_unowned_vtable;
    logger->allocator = allocator;
    logger->p_impl = impl;
    return 0;
}
