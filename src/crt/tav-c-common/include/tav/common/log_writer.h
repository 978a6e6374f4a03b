#ifndef TAV_COMMON_LOG_WRITER_H
#define TAV_COMMON_LOG_WRITER_H
/*
 * Log writers: the last stage of the pipeline logger, which puts finished lines somewhere. The
 * built-in writer writes to a stdio stream (standard output, standard error or a file).
 *
 * Thread safety: a writer is called by one channel, which serialises its calls.
 */
#include <stdio.h>

#include <tav/common/allocator.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_string;
struct tav_log_writer;

struct tav_log_writer_vtable {
    /* Writes the line's bytes; 0, or -1 after raising the translated stream error
     * (TAV_ERROR_FILE_WRITE_FAILURE when the stream has none). The line stays the caller's. */
    int (*write)(struct tav_log_writer *writer, const struct tav_string *output);
    /* Closes what the writer owns and frees its state. */
    void (*clean_up)(struct tav_log_writer *writer);
};

struct tav_log_writer {
    struct tav_log_writer_vtable *vtable;
    struct tav_allocator *allocator;
    void *impl;
};

/* Exactly one of the two. */
struct tav_log_writer_file_options {
    const char *filename;
    FILE *file;
};

/* Writers over the process's standard streams (not closed at clean-up); a missing stream raises
 * TAV_ERROR_INVALID_ARGUMENT. */
int tav_log_writer_init_stdout(struct tav_log_writer *writer, struct tav_allocator *allocator);
int tav_log_writer_init_stderr(struct tav_log_writer *writer, struct tav_allocator *allocator);

/* A file name is opened for appending and owned; a stream is used as is and never closed. Both or
 * neither raise TAV_ERROR_INVALID_ARGUMENT and allocate nothing; an open failure returns -1 with the
 * error of tav_fopen. */
int tav_log_writer_init_file(
    struct tav_log_writer *writer, struct tav_allocator *allocator, struct tav_log_writer_file_options *options);

void tav_log_writer_clean_up(struct tav_log_writer *writer);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_LOG_WRITER_H */
