#ifndef TAV_IO_PIPE_H
#define TAV_IO_PIPE_H
/*
 * Pipes under event loops.
 *
 * `tav_open_nonblocking_posix_pipe` opens a bare pair (index 0 read end, 1 write end), both
 * non-blocking and close-on-exec; on failure nothing stays open (TAV_ERROR_SYS_CALL_FAILURE).
 *
 * The read and write ends wrap such a pair, each bound to a loop. Init may run on any thread; every
 * other operation but `tav_pipe_read` belongs to the end's loop thread. Every operation on a cleaned-up
 * end fails with TAV_IO_BROKEN_PIPE. A callback may clean up its own end.
 */
#include <tav/common/byte_buf.h>
#include <tav/io/io.h>

TAV_EXTERN_C_BEGIN

struct tav_event_loop;

struct tav_pipe_read_end {
    void *impl_data;
};

struct tav_pipe_write_end {
    void *impl_data;
};

/* (read end, error code, user data): error 0 when readable, TAV_IO_BROKEN_PIPE on hang-up/error. */
typedef void(tav_pipe_on_readable_fn)(struct tav_pipe_read_end *read_end, int error_code, void *user_data);
/* (write end or null when it was cleaned up, error code, the cursor given to the write, user data) */
typedef void(tav_pipe_on_write_completed_fn)(
    struct tav_pipe_write_end *write_end, int error_code, struct tav_byte_cursor src_buffer, void *user_data);

int tav_open_nonblocking_posix_pipe(int pipe_fds[2]);

int tav_pipe_init(
    struct tav_pipe_read_end *read_end,
    struct tav_event_loop *read_end_event_loop,
    struct tav_pipe_write_end *write_end,
    struct tav_event_loop *write_end_event_loop,
    struct tav_allocator *allocator);
int tav_pipe_clean_up_read_end(struct tav_pipe_read_end *read_end);
int tav_pipe_clean_up_write_end(struct tav_pipe_write_end *write_end);
struct tav_event_loop *tav_pipe_get_read_end_event_loop(const struct tav_pipe_read_end *read_end);
struct tav_event_loop *tav_pipe_get_write_end_event_loop(const struct tav_pipe_write_end *write_end);
/* The cursor's bytes must stay valid until the callback. */
int tav_pipe_write(
    struct tav_pipe_write_end *write_end,
    struct tav_byte_cursor src_buffer,
    tav_pipe_on_write_completed_fn *on_completed,
    void *user_data);
/* Reads into the buffer's free space; 0 bytes is end of data. TAV_IO_READ_WOULD_BLOCK when empty. */
int tav_pipe_read(struct tav_pipe_read_end *read_end, struct tav_byte_buf *dst_buffer, size_t *num_bytes_read);
int tav_pipe_subscribe_to_readable_events(
    struct tav_pipe_read_end *read_end, tav_pipe_on_readable_fn *on_readable, void *user_data);
int tav_pipe_unsubscribe_from_readable_events(struct tav_pipe_read_end *read_end);

TAV_EXTERN_C_END

#endif /* TAV_IO_PIPE_H */
