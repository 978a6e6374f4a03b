/*
 * Reads bytes through one stream interface backed by memory or by a C FILE. Public calls go
 * through the stream's vtable, and the read wrapper also checks what the implementation did to the
 * buffer before it commits the new length. Each implementation struct embeds the base stream and
 * is reached again through its impl pointer. Lifetime runs on the base's reference count unless
 * the vtable supplies its own acquire and release, which the two vtables here do not.
 */
#include <tav/io/stream.h>

#include <tav/common/file.h>

#include <string.h>

int tav_input_stream_seek(struct tav_input_stream *stream, int64_t offset, enum tav_stream_seek_basis basis) {
    return stream->vtable->seek(stream, offset, basis);
}

/* Gives the implementation a window over only the unused tail of dest. With capacity 16 and len 10
   the window holds 6 bytes, and a read of 4 takes dest->len to 14. A full dest succeeds without
   calling the implementation, so success with no new bytes does not by itself mean end of stream. */
int tav_input_stream_read(struct tav_input_stream *stream, struct tav_byte_buf *dest) {
    if (dest->capacity == dest->len) {
        return TAV_OP_SUCCESS;
    }
    struct tav_byte_buf safe_buf = tav_byte_buf_from_empty_array(dest->buffer + dest->len, dest->capacity - dest->len);
    uint8_t *safe_buf_start = safe_buf.buffer;
    size_t safe_buf_capacity = safe_buf.capacity;
    int read_result = stream->vtable->read(stream, &safe_buf);
    /* An implementation that reallocated the window would have written to memory dest does not
       point at, so the process aborts instead of counting those bytes. */
    if (!((safe_buf.buffer == safe_buf_start) && (safe_buf.capacity == safe_buf_capacity) &&
          (safe_buf.len <= safe_buf_capacity))) {
        tav_fatal_assert(
            "(safe_buf.buffer == safe_buf_start) && (safe_buf.capacity == safe_buf_capacity) && (safe_buf.len <= "
            "safe_buf_capacity)",
            __FILE__,
            __LINE__);
    }
    /* On failure dest->len stays as it was, so bytes written past it do not count as data. */
    if (read_result == TAV_OP_SUCCESS) {
        dest->len += safe_buf.len;
    }
    return read_result;
}

int tav_input_stream_get_status(struct tav_input_stream *stream, struct tav_stream_status *status) {
    return stream->vtable->get_status(stream, status);
}

int tav_input_stream_get_length(struct tav_input_stream *stream, int64_t *out_length) {
    return stream->vtable->get_length(stream, out_length);
}

/* A vtable with its own acquire takes over counting and the embedded ref_count is left alone, so
   acquire and release have to be overridden as a pair. */
struct tav_input_stream *tav_input_stream_acquire(struct tav_input_stream *stream) {
    if (stream != NULL) {
        if (stream->vtable->acquire != NULL) {
            stream->vtable->acquire(stream);
        } else {
            tav_ref_count_acquire(&stream->ref_count);
        }
    }
    return stream;
}

struct tav_input_stream *tav_input_stream_release(struct tav_input_stream *stream) {
    if (stream != NULL) {
        if (stream->vtable->release != NULL) {
            stream->vtable->release(stream);
        } else {
            tav_ref_count_release(&stream->ref_count);
        }
    }
    /* Lets a caller write stream = tav_input_stream_release(stream) and keep no stale pointer. */
    return NULL;
}

void tav_input_stream_destroy(struct tav_input_stream *stream) {
    tav_input_stream_release(stream);
}

/* ---- cursor stream ---- */

struct tav_input_stream_byte_cursor_impl {
    struct tav_input_stream base;
    struct tav_allocator *allocator;
    struct tav_byte_cursor original_cursor;
    /* The unread remainder: reads advance it, and seeks rebuild it from original_cursor. */
    struct tav_byte_cursor current_cursor;
};

/* Checks the offset before touching current_cursor, so a rejected seek leaves the position
   unchanged. On 10 bytes, BEGIN accepts 0 to 10 and END accepts -10 to 0, where -3 lands on 7.
   Landing exactly at the end is allowed and leaves nothing to read. */
static int s_cursor_seek(struct tav_input_stream *stream, int64_t offset, enum tav_stream_seek_basis basis) {
    struct tav_input_stream_byte_cursor_impl *impl = stream->impl;
    uint64_t final_offset = 0;
    switch (basis) {
        case TAV_STREAM_SEEK_BEGIN:
            if (offset < 0 || (uint64_t)offset > impl->original_cursor.len) {
                return tav_raise_error(TAV_IO_STREAM_INVALID_SEEK_POSITION);
            }
            final_offset = (uint64_t)offset;
            break;
        case TAV_STREAM_SEEK_END:
            /* INT64_MIN is refused before the negation, because -INT64_MIN overflows int64_t. */
            if (offset > 0 || offset == INT64_MIN || (uint64_t)(-offset) > impl->original_cursor.len) {
                return tav_raise_error(TAV_IO_STREAM_INVALID_SEEK_POSITION);
            }
            final_offset = (uint64_t)impl->original_cursor.len - (uint64_t)(-offset);
            break;
        default:
            return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    /* Restarting from the full cursor makes backward seeks possible, since advancing only moves
       forward. */
    impl->current_cursor = impl->original_cursor;
    tav_byte_cursor_advance(&impl->current_cursor, (size_t)final_offset);
    return TAV_OP_SUCCESS;
}

static int s_cursor_read(struct tav_input_stream *stream, struct tav_byte_buf *dest) {
    struct tav_input_stream_byte_cursor_impl *impl = stream->impl;
    /* Takes the smaller of free space and unread bytes; at the end that is 0 and the read still
       succeeds. */
    size_t actually_read = dest->capacity - dest->len;
    if (actually_read > impl->current_cursor.len) {
        actually_read = impl->current_cursor.len;
    }
    if (!tav_byte_buf_write(dest, impl->current_cursor.ptr, actually_read)) {
        return tav_raise_error(TAV_IO_STREAM_READ_FAILED);
    }
    tav_byte_cursor_advance(&impl->current_cursor, actually_read);
    return TAV_OP_SUCCESS;
}

static int s_cursor_get_status(struct tav_input_stream *stream, struct tav_stream_status *status) {
    struct tav_input_stream_byte_cursor_impl *impl = stream->impl;
    status->end_of_stream = impl->current_cursor.len == 0;
    status->valid = true;
    return TAV_OP_SUCCESS;
}

static int s_cursor_get_length(struct tav_input_stream *stream, int64_t *out_length) {
    struct tav_input_stream_byte_cursor_impl *impl = stream->impl;
    if (impl->original_cursor.len > (size_t)INT64_MAX) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    *out_length = (int64_t)impl->original_cursor.len;
    return TAV_OP_SUCCESS;
}

static void s_cursor_destroy(void *user_data) {
    struct tav_input_stream_byte_cursor_impl *impl = user_data;
    tav_mem_release(impl->allocator, impl);
}

static const struct tav_input_stream_vtable s_cursor_vtable = {
    .seek = s_cursor_seek,
    .read = s_cursor_read,
    .get_status = s_cursor_get_status,
    .get_length = s_cursor_get_length,
};

/* Copies the cursor, not the bytes it points at, so the caller must keep that memory valid until
   the stream is gone. */
struct tav_input_stream *
tav_input_stream_new_from_cursor(struct tav_allocator *allocator, const struct tav_byte_cursor *cursor) {
    struct tav_input_stream_byte_cursor_impl *impl =
        tav_mem_calloc(allocator, 1, sizeof(struct tav_input_stream_byte_cursor_impl));
    if (impl == NULL) {
        return NULL;
    }
    impl->allocator = allocator;
    impl->original_cursor = *cursor;
    impl->current_cursor = *cursor;
    impl->base.vtable = &s_cursor_vtable;
    impl->base.impl = impl;
    tav_ref_count_init(&impl->base.ref_count, impl, s_cursor_destroy);
    return &impl->base;
}

/* ---- file stream ---- */

struct tav_input_stream_file_impl {
    struct tav_input_stream base;
    struct tav_allocator *allocator;
    FILE *file;
    bool close_on_clean_up;
};

static int s_file_seek(struct tav_input_stream *stream, int64_t offset, enum tav_stream_seek_basis basis) {
    struct tav_input_stream_file_impl *impl = stream->impl;
    int whence = basis == TAV_STREAM_SEEK_BEGIN ? SEEK_SET : SEEK_END;
    return tav_fseek(impl->file, offset, whence);
}

static int s_file_read(struct tav_input_stream *stream, struct tav_byte_buf *dest) {
    struct tav_input_stream_file_impl *impl = stream->impl;
    size_t max_read = dest->capacity - dest->len;
    size_t actually_read = fread(dest->buffer + dest->len, 1, max_read, impl->file);
    /* Zero bytes at end of file is success. Bytes that arrive before an error are still delivered,
       and s_file_get_status then reports the stream as not valid. */
    if (actually_read == 0 && ferror(impl->file)) {
        return tav_raise_error(TAV_IO_STREAM_READ_FAILED);
    }
    dest->len += actually_read;
    return TAV_OP_SUCCESS;
}

static int s_file_get_status(struct tav_input_stream *stream, struct tav_stream_status *status) {
    struct tav_input_stream_file_impl *impl = stream->impl;
    /* feof turns true only after a read has tried to pass the end. A 10-byte file read with
       exactly 10 bytes of room is not yet at its end; the next read finds nothing and sets the
       flag. The cursor stream reports the end at once. */
    status->end_of_stream = feof(impl->file) != 0;
    status->valid = ferror(impl->file) == 0;
    return TAV_OP_SUCCESS;
}

static int s_file_get_length(struct tav_input_stream *stream, int64_t *length) {
    struct tav_input_stream_file_impl *impl = stream->impl;
    return tav_file_get_length(impl->file, length);
}

static void s_file_destroy(void *user_data) {
    struct tav_input_stream_file_impl *impl = user_data;
    if (impl->close_on_clean_up && impl->file != NULL) {
        fclose(impl->file);
    }
    tav_mem_release(impl->allocator, impl);
}

static const struct tav_input_stream_vtable s_file_vtable = {
    .seek = s_file_seek,
    .read = s_file_read,
    .get_status = s_file_get_status,
    .get_length = s_file_get_length,
};

struct tav_input_stream *tav_input_stream_new_from_file(struct tav_allocator *allocator, const char *file_name) {
    struct tav_input_stream_file_impl *impl = tav_mem_calloc(allocator, 1, sizeof(struct tav_input_stream_file_impl));
    if (impl == NULL) {
        return NULL;
    }
    impl->file = tav_fopen(file_name, "rb");
    if (impl->file == NULL) {
        /* Saved before the release, which might replace the last error. */
        int err = tav_last_error();
        tav_mem_release(allocator, impl);
        tav_raise_error(err != 0 ? err : TAV_ERROR_FILE_OPEN_FAILURE);
        return NULL;
    }
    impl->close_on_clean_up = true;
    impl->allocator = allocator;
    impl->base.vtable = &s_file_vtable;
    impl->base.impl = impl;
    tav_ref_count_init(&impl->base.ref_count, impl, s_file_destroy);
    return &impl->base;
}

/* Borrows the file: the caller still has to close it, and only after the last stream reference is
   gone. Reads start at the file's present position and move it for the caller too. */
struct tav_input_stream *tav_input_stream_new_from_open_file(struct tav_allocator *allocator, FILE *file) {
    struct tav_input_stream_file_impl *impl = tav_mem_calloc(allocator, 1, sizeof(struct tav_input_stream_file_impl));
    if (impl == NULL) {
        return NULL;
    }
    impl->file = file;
    impl->close_on_clean_up = false;
    impl->allocator = allocator;
    impl->base.vtable = &s_file_vtable;
    impl->base.impl = impl;
    tav_ref_count_init(&impl->base.ref_count, impl, s_file_destroy);
    return &impl->base;
}
