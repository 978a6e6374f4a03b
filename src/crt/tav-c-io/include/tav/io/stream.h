#ifndef TAV_IO_STREAM_H
#define TAV_IO_STREAM_H
/*
 * Input streams: pull sources of bytes (request and response bodies, signing input). A read fills the
 * free part of the caller's buffer and never touches the bytes already in it; an implementation that
 * moves or enlarges the buffer it is given stops the process. Reference counted (atomically) unless
 * the implementation supplies its own acquire and release. One thread at a time.
 */
#include <tav/common/byte_buf.h>
#include <tav/common/ref_count.h>
#include <tav/io/io.h>

#include <stdio.h>

TAV_EXTERN_C_BEGIN

struct tav_input_stream;

enum tav_stream_seek_basis {
    /* Offset from the start. */
    TAV_STREAM_SEEK_BEGIN = 0,
    /* Offset from the end, not positive. */
    TAV_STREAM_SEEK_END = 2,
};

struct tav_stream_status {
    bool end_of_stream;
    bool valid;
};

struct tav_input_stream_vtable {
    int (*seek)(struct tav_input_stream *stream, int64_t offset, enum tav_stream_seek_basis basis);
    int (*read)(struct tav_input_stream *stream, struct tav_byte_buf *dest);
    int (*get_status)(struct tav_input_stream *stream, struct tav_stream_status *status);
    int (*get_length)(struct tav_input_stream *stream, int64_t *out_length);
    /* Both null: the stream's own reference count is used. */
    void (*acquire)(struct tav_input_stream *stream);
    void (*release)(struct tav_input_stream *stream);
};

struct tav_input_stream {
    void *impl;
    const struct tav_input_stream_vtable *vtable;
    struct tav_ref_count ref_count;
};

struct tav_input_stream *tav_input_stream_acquire(struct tav_input_stream *stream);
/* Null accepted; returns null. */
struct tav_input_stream *tav_input_stream_release(struct tav_input_stream *stream);
void tav_input_stream_destroy(struct tav_input_stream *stream);

int tav_input_stream_seek(struct tav_input_stream *stream, int64_t offset, enum tav_stream_seek_basis basis);
/* A full buffer returns 0 at once without calling the implementation. */
int tav_input_stream_read(struct tav_input_stream *stream, struct tav_byte_buf *dest);
int tav_input_stream_get_status(struct tav_input_stream *stream, struct tav_stream_status *status);
int tav_input_stream_get_length(struct tav_input_stream *stream, int64_t *out_length);

/* Over a copy of the cursor (not of the bytes, which must outlive the stream). */
struct tav_input_stream *
tav_input_stream_new_from_cursor(struct tav_allocator *allocator, const struct tav_byte_cursor *cursor);
/* Opens the file ("rb") and closes it when destroyed; null with the file error. */
struct tav_input_stream *tav_input_stream_new_from_file(struct tav_allocator *allocator, const char *file_name);
/* Over an open file, which it never closes. */
struct tav_input_stream *tav_input_stream_new_from_open_file(struct tav_allocator *allocator, FILE *file);

TAV_EXTERN_C_END

#endif /* TAV_IO_STREAM_H */
