/* Non-blocking pipe pairs and their read and write ends under event loops. */
#define _GNU_SOURCE
#include <tav/io/pipe.h>

#include <tav/io/event_loop.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

/* Fills pipe_fds with the read end at index 0 and the write end at index 1. On success the caller
   owns both descriptors and has to close them. */
int tav_open_nonblocking_posix_pipe(int pipe_fds[2]) {
    /* Both flags at creation: close-on-exec is a descriptor flag and must never be missing. */
    if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC)) {
        return tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
    }
    return TAV_OP_SUCCESS;
}

/* State behind a read end, reached through impl_data. A null impl_data marks an end that was
   cleaned up or failed to initialise, and the public functions answer it with TAV_IO_BROKEN_PIPE. */
struct read_end_impl {
    struct tav_allocator *alloc;
    /* The event loop is given the address of this field, so the struct has to stay in place while
       subscribed. */
    struct tav_io_handle handle;
    struct tav_event_loop *event_loop;
    tav_pipe_on_readable_fn *on_readable_user_callback;
    void *on_readable_user_data;
    bool is_subscribed;
    /* Set while a callback runs: tells the caller of the callback that the end was cleaned up. */
    bool *did_user_callback_clean_up_read_end;
};

/* One queued write. The bytes are not copied, so the memory behind the cursor has to stay valid
   until the completion callback has run. */
struct pipe_write_request {
    struct tav_byte_cursor original_cursor;
    /* Moves forward with each partial write, while original_cursor stays as submitted so that the
       callback gets the full range back. */
    struct tav_byte_cursor cursor;
    tav_pipe_on_write_completed_fn *user_callback;
    void *user_data;
    struct tav_ilist_node list_node;
    /* Kept in the request and not in write_end_impl, because clean-up frees the latter while the
       callback is still running. The request being completed is no longer in the list, so clean-up
       does not free it. */
    bool did_user_callback_clean_up_write_end;
};

/* State behind a write end. Requests are written strictly in the order of write_list, and a later
   one does not start before the front one has completed. */
struct write_end_impl {
    struct tav_allocator *alloc;
    struct tav_io_handle handle;
    struct tav_event_loop *event_loop;
    struct tav_ilist write_list;
    /* Non-null while a completion callback runs from s_write_end_process_requests. It keeps nested
       writes from starting a second pass and tells clean-up which request to flag. */
    struct pipe_write_request *currently_invoking_write_callback;
    /* False from the moment a write would block until the loop reports the descriptor writable
       again. */
    bool is_writable;
};

static void
s_write_end_on_event(struct tav_event_loop *event_loop, struct tav_io_handle *handle, int events, void *user_data);

/* The write end is subscribed here for its whole life, the read end only on request. The loop
   keeps the write_end pointer as user data, so that struct must not move or disappear before its
   clean-up. On failure both descriptors are closed and both impl_data pointers are null. */
int tav_pipe_init(
    struct tav_pipe_read_end *read_end,
    struct tav_event_loop *read_end_event_loop,
    struct tav_pipe_write_end *write_end,
    struct tav_event_loop *write_end_event_loop,
    struct tav_allocator *allocator) {

    read_end->impl_data = NULL;
    write_end->impl_data = NULL;
    int fds[2] = {-1, -1};
    if (tav_open_nonblocking_posix_pipe(fds)) {
        return TAV_OP_ERR;
    }
    struct read_end_impl *read_impl = tav_mem_calloc(allocator, 1, sizeof(struct read_end_impl));
    struct write_end_impl *write_impl = tav_mem_calloc(allocator, 1, sizeof(struct write_end_impl));
    if (read_impl == NULL || write_impl == NULL) {
        goto error;
    }
    read_impl->alloc = allocator;
    read_impl->handle.fd = fds[0];
    read_impl->event_loop = read_end_event_loop;

    write_impl->alloc = allocator;
    write_impl->handle.fd = fds[1];
    write_impl->event_loop = write_end_event_loop;
    /* A new pipe is empty, so the first write can be tried at once instead of waiting for an
       event. */
    write_impl->is_writable = true;
    tav_ilist_init(&write_impl->write_list);

    /* Both ends are in place before the subscription: its first event may come at once on the loop. */
    read_end->impl_data = read_impl;
    write_end->impl_data = write_impl;
    if (tav_event_loop_subscribe_to_io_events(
            write_end_event_loop, &write_impl->handle, TAV_IO_EVENT_WRITABLE, s_write_end_on_event, write_end)) {
        goto error;
    }
    return TAV_OP_SUCCESS;

/* The error is saved first because closing and releasing may change it. */
error:;
    int err = tav_last_error();
    close(fds[0]);
    close(fds[1]);
    tav_mem_release(allocator, read_impl);
    tav_mem_release(allocator, write_impl);
    read_end->impl_data = NULL;
    write_end->impl_data = NULL;
    return tav_raise_error(err);
}

struct tav_event_loop *tav_pipe_get_read_end_event_loop(const struct tav_pipe_read_end *read_end) {
    const struct read_end_impl *impl = read_end->impl_data;
    if (impl == NULL) {
        tav_raise_error(TAV_IO_BROKEN_PIPE);
        return NULL;
    }
    return impl->event_loop;
}

struct tav_event_loop *tav_pipe_get_write_end_event_loop(const struct tav_pipe_write_end *write_end) {
    const struct write_end_impl *impl = write_end->impl_data;
    if (impl == NULL) {
        tav_raise_error(TAV_IO_BROKEN_PIPE);
        return NULL;
    }
    return impl->event_loop;
}

/* Appends to dst_buffer, filling at most its free space and never growing it: with capacity 1024
   and len 1000, up to 24 bytes are read. If read returns 0, as at end of file, the result is
   success with no bytes added. */
int tav_pipe_read(struct tav_pipe_read_end *read_end, struct tav_byte_buf *dst_buffer, size_t *num_bytes_read) {
    struct read_end_impl *impl = read_end->impl_data;
    if (impl == NULL) {
        return tav_raise_error(TAV_IO_BROKEN_PIPE);
    }
    if (num_bytes_read != NULL) {
        *num_bytes_read = 0;
    }
    size_t space = dst_buffer->capacity - dst_buffer->len;
    ssize_t n = read(impl->handle.fd, dst_buffer->buffer + dst_buffer->len, space);
    if (n < 0) {
        int err = errno;
        /* An empty pipe is the normal end of a drain; the caller waits for the next readable
           event. */
        if (err == EAGAIN || err == EWOULDBLOCK) {
            return tav_raise_error(TAV_IO_READ_WOULD_BLOCK);
        }
        if (err == EPIPE) {
            return tav_raise_error(TAV_IO_BROKEN_PIPE);
        }
        return tav_raise_error(TAV_ERROR_SYS_CALL_FAILURE);
    }
    dst_buffer->len += (size_t)n;
    if (num_bytes_read != NULL) {
        *num_bytes_read = (size_t)n;
    }
    return TAV_OP_SUCCESS;
}

/* One event can lead to two callbacks: first the readable one, so remaining data can be taken,
   then TAV_IO_BROKEN_PIPE for any other event bit. */
static void
s_read_end_on_event(struct tav_event_loop *event_loop, struct tav_io_handle *handle, int events, void *user_data) {
    (void)event_loop;
    (void)handle;
    struct tav_pipe_read_end *read_end = user_data;
    struct read_end_impl *impl = read_end->impl_data;
    bool did_clean_up = false;
    /* The callback may free impl, so the flag lives on this stack frame, where it can still be
       read afterwards. Once it is set, impl must not be touched. */
    impl->did_user_callback_clean_up_read_end = &did_clean_up;

    if (events & TAV_IO_EVENT_READABLE) {
        impl->on_readable_user_callback(read_end, TAV_OP_SUCCESS, impl->on_readable_user_data);
        if (did_clean_up) {
            return;
        }
    }
    /* Checked again because the first callback may have unsubscribed, which sets the callback
       pointer to null. */
    if ((events & ~TAV_IO_EVENT_READABLE) && impl->is_subscribed) {
        impl->on_readable_user_callback(read_end, TAV_IO_BROKEN_PIPE, impl->on_readable_user_data);
        if (did_clean_up) {
            return;
        }
    }
    /* The pointer refers to a local variable and would dangle after the return. */
    impl->did_user_callback_clean_up_read_end = NULL;
}

/* Must run on the read end's loop thread, and only one subscription can exist at a time. If the
   loop refuses, the fields are put back so that a later attempt is possible. */
int tav_pipe_subscribe_to_readable_events(
    struct tav_pipe_read_end *read_end, tav_pipe_on_readable_fn *on_readable, void *user_data) {
    struct read_end_impl *impl = read_end->impl_data;
    if (impl == NULL) {
        return tav_raise_error(TAV_IO_BROKEN_PIPE);
    }
    if (!tav_event_loop_thread_is_callers_thread(impl->event_loop)) {
        return tav_raise_error(TAV_ERROR_IO_EVENT_LOOP_THREAD_ONLY);
    }
    if (impl->is_subscribed) {
        return tav_raise_error(TAV_ERROR_IO_ALREADY_SUBSCRIBED);
    }
    impl->is_subscribed = true;
    impl->on_readable_user_callback = on_readable;
    impl->on_readable_user_data = user_data;
    if (tav_event_loop_subscribe_to_io_events(
            impl->event_loop, &impl->handle, TAV_IO_EVENT_READABLE, s_read_end_on_event, read_end)) {
        impl->is_subscribed = false;
        impl->on_readable_user_callback = NULL;
        impl->on_readable_user_data = NULL;
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

int tav_pipe_unsubscribe_from_readable_events(struct tav_pipe_read_end *read_end) {
    struct read_end_impl *impl = read_end->impl_data;
    if (impl == NULL) {
        return tav_raise_error(TAV_IO_BROKEN_PIPE);
    }
    if (!tav_event_loop_thread_is_callers_thread(impl->event_loop)) {
        return tav_raise_error(TAV_ERROR_IO_EVENT_LOOP_THREAD_ONLY);
    }
    if (!impl->is_subscribed) {
        return tav_raise_error(TAV_ERROR_IO_NOT_SUBSCRIBED);
    }
    if (tav_event_loop_unsubscribe_from_io_events(impl->event_loop, &impl->handle)) {
        return TAV_OP_ERR;
    }
    /* Cleared only after the loop has agreed; on failure the subscription and its callback stay as
       they were. */
    impl->is_subscribed = false;
    impl->on_readable_user_callback = NULL;
    impl->on_readable_user_data = NULL;
    return TAV_OP_SUCCESS;
}

/* May be called from inside the readable callback. The descriptor is unsubscribed before it is
   closed, so the loop does not watch a closed number. If unsubscribing fails, nothing is released
   and the end stays usable. */
int tav_pipe_clean_up_read_end(struct tav_pipe_read_end *read_end) {
    struct read_end_impl *impl = read_end->impl_data;
    if (impl == NULL) {
        return tav_raise_error(TAV_IO_BROKEN_PIPE);
    }
    if (!tav_event_loop_thread_is_callers_thread(impl->event_loop)) {
        return tav_raise_error(TAV_ERROR_IO_EVENT_LOOP_THREAD_ONLY);
    }
    if (impl->is_subscribed && tav_pipe_unsubscribe_from_readable_events(read_end)) {
        return TAV_OP_ERR;
    }
    if (impl->did_user_callback_clean_up_read_end != NULL) {
        *impl->did_user_callback_clean_up_read_end = true;
    }
    close(impl->handle.fd);
    tav_mem_release(impl->alloc, impl);
    read_end->impl_data = NULL;
    return TAV_OP_SUCCESS;
}

/* Writes with SIGPIPE blocked on this thread, so that a closed reader never signals the process;
 * a pending SIGPIPE raised by this write is consumed before unblocking. */
static ssize_t s_write_no_sigpipe(int fd, const void *data, size_t len) {
    sigset_t block;
    sigset_t previous;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    /* A SIGPIPE that was already pending did not come from this write, so it is recorded here and
       left pending. */
    sigset_t pending_before;
    sigemptyset(&pending_before);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    sigpending(&pending_before);
    ssize_t n = write(fd, data, len);
    /* Saved because the signal calls below may overwrite errno, which the caller inspects. */
    int err = errno;
    if (n < 0 && err == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
        /* With a zero timeout the call takes a pending signal or returns at once; it never waits. */
        struct timespec zero = {0, 0};
        sigtimedwait(&block, NULL, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    errno = err;
    return n;
}

/* Writes from the front of the list until it is empty, the pipe is full or a callback cleans up
   the end. If 65536 bytes of a 100000-byte request fit, the cursor keeps 34464, the next attempt
   would block, and the request stays at the front for the next writable event. */
static void s_write_end_process_requests(struct tav_pipe_write_end *write_end) {
    struct write_end_impl *impl = write_end->impl_data;
    while (!tav_ilist_empty(&impl->write_list)) {
        struct pipe_write_request *request =
            TAV_CONTAINER_OF(tav_ilist_front(&impl->write_list), struct pipe_write_request, list_node);
        int completed_error_code = TAV_OP_SUCCESS;
        /* An empty request makes no system call but still completes in its turn, with success. */
        if (request->cursor.len > 0) {
            ssize_t n = s_write_no_sigpipe(impl->handle.fd, request->cursor.ptr, request->cursor.len);
            if (n < 0) {
                int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    impl->is_writable = false;
                    return;
                }
                /* A hard error completes only this request; the loop then tries the next one,
                   which gets its own result. */
                completed_error_code = err == EPIPE ? TAV_IO_BROKEN_PIPE : TAV_ERROR_SYS_CALL_FAILURE;
            } else {
                tav_byte_cursor_advance(&request->cursor, (size_t)n);
                if (request->cursor.len > 0) {
                    continue;
                }
            }
        }
        /* Taken off the list before the callback, so a clean-up from inside it does not complete
           the same request twice. */
        tav_ilist_remove(&request->list_node);
        impl->currently_invoking_write_callback = request;
        request->user_callback(write_end, completed_error_code, request->original_cursor, request->user_data);
        bool cleaned_up = request->did_user_callback_clean_up_write_end;
        struct tav_allocator *alloc = impl->alloc;
        if (!cleaned_up) {
            impl->currently_invoking_write_callback = NULL;
        }
        tav_mem_release(alloc, request);
        if (cleaned_up) {
            return;
        }
    }
}

static void
s_write_end_on_event(struct tav_event_loop *event_loop, struct tav_io_handle *handle, int events, void *user_data) {
    (void)event_loop;
    (void)handle;
    struct tav_pipe_write_end *write_end = user_data;
    struct write_end_impl *impl = write_end->impl_data;
    /* impl_data is null once the end has been cleaned up, and such an event is ignored. */
    if (impl == NULL) {
        return;
    }
    if (events & TAV_IO_EVENT_WRITABLE) {
        impl->is_writable = true;
        /* If a callback is running, the pass that called it continues with the queue, so no second
           pass is started here. */
        if (impl->currently_invoking_write_callback == NULL) {
            s_write_end_process_requests(write_end);
        }
    }
}

/* Success means only that the request was accepted; the outcome goes to on_completed, which may
   run before this function returns. When an error is returned, the callback is not called. Calls
   must come from the write end's loop thread. */
int tav_pipe_write(
    struct tav_pipe_write_end *write_end,
    struct tav_byte_cursor src_buffer,
    tav_pipe_on_write_completed_fn *on_completed,
    void *user_data) {
    struct write_end_impl *impl = write_end->impl_data;
    if (impl == NULL) {
        return tav_raise_error(TAV_IO_BROKEN_PIPE);
    }
    if (!tav_event_loop_thread_is_callers_thread(impl->event_loop)) {
        return tav_raise_error(TAV_ERROR_IO_EVENT_LOOP_THREAD_ONLY);
    }
    struct pipe_write_request *request = tav_mem_calloc(impl->alloc, 1, sizeof(struct pipe_write_request));
    if (request == NULL) {
        return TAV_OP_ERR;
    }
    request->original_cursor = src_buffer;
    request->cursor = src_buffer;
    request->user_callback = on_completed;
    request->user_data = user_data;
    tav_ilist_push_back(&impl->write_list, &request->list_node);
    /* Otherwise the request waits for a writable event, or for the pass whose callback made this
       call. */
    if (impl->is_writable && impl->currently_invoking_write_callback == NULL) {
        s_write_end_process_requests(write_end);
    }
    return TAV_OP_SUCCESS;
}

int tav_pipe_clean_up_write_end(struct tav_pipe_write_end *write_end) {
    struct write_end_impl *impl = write_end->impl_data;
    if (impl == NULL) {
        return tav_raise_error(TAV_IO_BROKEN_PIPE);
    }
    if (!tav_event_loop_thread_is_callers_thread(impl->event_loop)) {
        return tav_raise_error(TAV_ERROR_IO_EVENT_LOOP_THREAD_ONLY);
    }
    if (tav_event_loop_unsubscribe_from_io_events(impl->event_loop, &impl->handle)) {
        return TAV_OP_ERR;
    }
    close(impl->handle.fd);
    /* Set to null before the callbacks below, so any use of this end from inside them gets
       TAV_IO_BROKEN_PIPE. */
    write_end->impl_data = NULL;
    if (impl->currently_invoking_write_callback != NULL) {
        impl->currently_invoking_write_callback->did_user_callback_clean_up_write_end = true;
    }
    while (!tav_ilist_empty(&impl->write_list)) {
        struct pipe_write_request *request =
            TAV_CONTAINER_OF(tav_ilist_pop_front(&impl->write_list), struct pipe_write_request, list_node);
        /* Requests still queued are completed with a null write end, so every accepted write gets
           its one callback. */
        request->user_callback(NULL, TAV_IO_BROKEN_PIPE, request->original_cursor, request->user_data);
        tav_mem_release(impl->alloc, request);
    }
    tav_mem_release(impl->alloc, impl);
    return TAV_OP_SUCCESS;
}
