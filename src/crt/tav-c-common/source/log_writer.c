/*
 * Sends finished log lines to a stdio stream through the log writer vtable. The three public
 * initialisers share one helper, which either opens a named file or borrows a stream that is
 * already open. Which of the two happened decides whether clean-up closes the stream.
 */
#define _GNU_SOURCE
#include <tav/common/log_writer.h>

#include <errno.h>

#include <tav/common/error.h>
#include <tav/common/file.h>
#include <tav/common/string.h>

struct tav_file_writer {
    FILE *log_file;
    /* True just for a file opened here by name; stdout, stderr and a caller's stream stay open
       after clean-up. */
    bool close_file_on_cleanup;
};

/* A count below the length is a failure, though part of the line may already have reached the
   stream. */
static int s_tav_file_writer_write(struct tav_log_writer *writer, const struct tav_string *output) {
    struct tav_file_writer *impl = writer->impl;
    size_t length = output->len;
    if (fwrite(output->bytes, 1, length, impl->log_file) < length) {
        /* errno is read when the stream flags an error; otherwise it could be left over from an
           earlier call. */
        int error_no = ferror(impl->log_file) ? errno : 0;
        return tav_translate_and_raise_io_error_or(error_no, TAV_ERROR_FILE_WRITE_FAILURE);
    }
    return 0;
}

static void s_tav_file_writer_clean_up(struct tav_log_writer *writer) {
    struct tav_file_writer *impl = writer->impl;
    if (impl->close_file_on_cleanup) {
        fclose(impl->log_file);
    }
    tav_mem_release(writer->allocator, impl);
    writer->impl = NULL;
}

static struct tav_log_writer_vtable s_tav_file_writer_vtable = {
    .write = s_tav_file_writer_write,
    .clean_up = s_tav_file_writer_clean_up,
};

static int s_tav_file_writer_init_internal(
    struct tav_log_writer *writer,
    struct tav_allocator *allocator,
    const char *file_name_to_open,
    FILE *currently_open_file) {

    /* Exactly one of a name and a stream. */
    if ((file_name_to_open == NULL) == (currently_open_file == NULL)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    struct tav_file_writer *impl = tav_mem_calloc(allocator, 1, sizeof(struct tav_file_writer));
    if (file_name_to_open != NULL) {
        /* Append mode keeps what the file already holds, so a restart adds to the log. */
        impl->log_file = tav_fopen(file_name_to_open, "a+");
        if (impl->log_file == NULL) {
            tav_mem_release(allocator, impl);
            return -1;
        }
        impl->close_file_on_cleanup = true;
    } else {
        impl->log_file = currently_open_file;
        impl->close_file_on_cleanup = false;
    }
    /* Set last, so a failed open leaves the caller's writer as it was. */
    writer->vtable = &s_tav_file_writer_vtable;
    writer->allocator = allocator;
    writer->impl = impl;
    return 0;
}

int tav_log_writer_init_stdout(struct tav_log_writer *writer, struct tav_allocator *allocator) {
    return s_tav_file_writer_init_internal(writer, allocator, NULL, stdout);
}

int tav_log_writer_init_stderr(struct tav_log_writer *writer, struct tav_allocator *allocator) {
    return s_tav_file_writer_init_internal(writer, allocator, NULL, stderr);
}

int tav_log_writer_init_file(
    struct tav_log_writer *writer, struct tav_allocator *allocator, struct tav_log_writer_file_options *options) {
    return s_tav_file_writer_init_internal(writer, allocator, options->filename, options->file);
}

/* A zeroed writer has no vtable and is passed over. */
void tav_log_writer_clean_up(struct tav_log_writer *writer) {
    if (writer->vtable != NULL && writer->vtable->clean_up != NULL) {
        writer->vtable->clean_up(writer);
    }
}
