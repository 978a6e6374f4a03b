/*
 * Passes finished log lines to a log writer, either at once on the calling thread or through a
 * queue drained by a separate thread. Both variants sit behind a vtable with send and clean_up and
 * keep their private state in channel->impl. A send that returns 0 has taken over the line. In the
 * background variant one mutex guards the queue and the finished flag, and a condition variable
 * wakes the thread. Neither variant cleans up the writer, which has to outlive the channel.
 */
#define _GNU_SOURCE
#include <tav/common/log_channel.h>

#include <string.h>

#include <tav/common/array_list.h>
#include <tav/common/condition_variable.h>
#include <tav/common/error.h>
#include <tav/common/log_writer.h>
#include <tav/common/mutex.h>
#include <tav/common/string.h>
#include <tav/common/thread.h>

/* Foreground channel: writes on the logging thread, one line at a time. ------------------------ */

static int s_foreground_channel_send(struct tav_log_channel *channel, struct tav_string *log_line) {
    struct tav_mutex *lock = channel->impl;
    /* Holding the mutex during the write keeps lines from different threads apart. The write's
       result is discarded, so a failed write still returns 0 and uses up the line. */
    tav_mutex_lock(lock);
    (void)channel->writer->vtable->write(channel->writer, log_line);
    tav_mutex_unlock(lock);
    tav_string_destroy(log_line);
    return 0;
}

static void s_foreground_channel_clean_up(struct tav_log_channel *channel) {
    struct tav_mutex *lock = channel->impl;
    tav_mutex_clean_up(lock);
    tav_mem_release(channel->allocator, lock);
}

static struct tav_log_channel_vtable s_foreground_channel_vtable = {
    .send = s_foreground_channel_send,
    .clean_up = s_foreground_channel_clean_up,
};

int tav_log_channel_init_foreground(
    struct tav_log_channel *channel, struct tav_allocator *allocator, struct tav_log_writer *writer) {

    /* The channel is filled in only once the mutex works, so a failed init leaves it as the caller
       passed it. */
    struct tav_mutex *lock = tav_mem_calloc(allocator, 1, sizeof(struct tav_mutex));
    if (tav_mutex_init(lock)) {
        tav_mem_release(allocator, lock);
        return -1;
    }
    channel->vtable = &s_foreground_channel_vtable;
    channel->allocator = allocator;
    channel->writer = writer;
    channel->impl = lock;
    return 0;
}

/* Background channel: a writer thread drains the queued lines. ---------------------------------- */

#define S_INITIAL_QUEUE_CAPACITY 10

/* sync guards pending_log_lines and finished. The flag goes from false to true once, in clean-up,
   and is not reset. */
struct tav_log_background_channel {
    struct tav_mutex sync;
    struct tav_thread background_thread;
    struct tav_array_list pending_log_lines;
    struct tav_condition_variable pending_line_signal;
    bool finished;
};

static int s_background_channel_send(struct tav_log_channel *channel, struct tav_string *log_line) {
    struct tav_log_background_channel *impl = channel->impl;
    tav_mutex_lock(&impl->sync);
    if (impl->finished) {
        /* Clean-up has begun: the writer thread may already have taken its last pass, so a queued
         * line could stay unread. The line is dropped here instead; the channel took it. */
        tav_mutex_unlock(&impl->sync);
        tav_string_destroy(log_line);
        return 0;
    }
    /* The list stores the pointer itself, hence the address of log_line. If the push fails, the
       line is neither queued nor destroyed and stays with the caller. */
    int result = tav_array_list_push_back(&impl->pending_log_lines, &log_line);
    if (result == 0) {
        tav_condition_variable_notify_one(&impl->pending_line_signal);
    }
    tav_mutex_unlock(&impl->sync);
    return result;
}

/* Runs with sync held. Testing finished too lets clean-up wake a thread whose queue is empty, and
   a spurious wake-up finds the predicate false and waits on. */
static bool s_background_wait(void *context) {
    struct tav_log_background_channel *impl = context;
    return impl->finished || tav_array_list_length(&impl->pending_log_lines) > 0;
}

static void tav_background_logger_listen_for_messages(struct tav_log_background_channel *impl) {
    tav_condition_variable_wait_pred(&impl->pending_line_signal, &impl->sync, s_background_wait, impl);
}

static void tav_background_logger_thread(void *thread_data) {
    struct tav_log_channel *channel = thread_data;
    struct tav_log_background_channel *impl = channel->impl;

    struct tav_array_list taken_lines;
    if (tav_array_list_init_dynamic(
            &taken_lines, channel->allocator, S_INITIAL_QUEUE_CAPACITY, sizeof(struct tav_string *))) {
        return;
    }

    for (;;) {
        tav_mutex_lock(&impl->sync);
        tav_background_logger_listen_for_messages(impl);
        size_t line_count = tav_array_list_length(&impl->pending_log_lines);
        /* The wait returns with an empty queue only if finished is set, so this is the way out.
           Lines queued before the flag are taken first, and the next pass ends the loop. */
        if (line_count == 0) {
            tav_mutex_unlock(&impl->sync);
            break;
        }
        /* Swapping the list structs takes over the whole batch at once, so the slow writes run
           without the lock. With 3 lines queued, taken_lines gets those 3 and senders continue on
           the emptied list. */
        struct tav_array_list swap = impl->pending_log_lines;
        impl->pending_log_lines = taken_lines;
        taken_lines = swap;
        tav_mutex_unlock(&impl->sync);

        for (size_t i = 0; i < line_count; ++i) {
            struct tav_string *log_line = NULL;
            tav_array_list_get_at(&taken_lines, &log_line, i);
            (void)channel->writer->vtable->write(channel->writer, log_line);
            tav_string_destroy(log_line);
        }
        /* The next swap makes this the pending list again, so pointers left in it would be written
           and destroyed a second time. */
        tav_array_list_clear(&taken_lines);
    }
    tav_array_list_clean_up(&taken_lines);
}

static void s_background_channel_clean_up(struct tav_log_channel *channel) {
    struct tav_log_background_channel *impl = channel->impl;

    tav_mutex_lock(&impl->sync);
    /* Changed under the mutex so that the thread cannot test the predicate, miss this signal and
       then sleep for good. */
    impl->finished = true;
    tav_condition_variable_notify_one(&impl->pending_line_signal);
    tav_mutex_unlock(&impl->sync);

    /* The thread uses the mutex, the signal and the queue until it returns, so the join precedes
       their teardown. */
    tav_thread_join(&impl->background_thread);
    tav_thread_clean_up(&impl->background_thread);
    tav_condition_variable_clean_up(&impl->pending_line_signal);

    /* The writer thread wrote every line queued before `finished` was set, and since then send
     * drops its line instead of queueing it: nothing is left here, and nothing more can arrive. */
    for (size_t i = 0; i < tav_array_list_length(&impl->pending_log_lines); ++i) {
        struct tav_string *log_line = NULL;
        tav_array_list_get_at(&impl->pending_log_lines, &log_line, i);
        tav_string_destroy(log_line);
    }
    tav_array_list_clean_up(&impl->pending_log_lines);
    /* The flag that makes send drop lines disappears together with impl, so no thread may be in
       send or enter it from here on. */
    tav_mutex_clean_up(&impl->sync);
    tav_mem_release(channel->allocator, impl);
}

static struct tav_log_channel_vtable s_background_channel_vtable = {
    .send = s_background_channel_send,
    .clean_up = s_background_channel_clean_up,
};

int tav_log_channel_init_background(
    struct tav_log_channel *channel, struct tav_allocator *allocator, struct tav_log_writer *writer) {

    struct tav_log_background_channel *impl = tav_mem_calloc(allocator, 1, sizeof(struct tav_log_background_channel));
    impl->finished = false;

    if (tav_mutex_init(&impl->sync)) {
        goto on_mutex_failed;
    }
    if (tav_array_list_init_dynamic(
            &impl->pending_log_lines, allocator, S_INITIAL_QUEUE_CAPACITY, sizeof(struct tav_string *))) {
        goto on_list_failed;
    }
    if (tav_condition_variable_init(&impl->pending_line_signal)) {
        goto on_condition_variable_failed;
    }
    tav_thread_init(&impl->background_thread, allocator);

    /* The new thread reads impl, allocator and writer through the channel, so they are set before
       the launch, and the channel must keep its address until clean-up. */
    channel->vtable = &s_background_channel_vtable;
    channel->allocator = allocator;
    channel->writer = writer;
    channel->impl = impl;

    /* Works on a copy, so that setting the name leaves the shared defaults alone. */
    struct tav_thread_options thread_options = *tav_default_thread_options();
    thread_options.name = tav_byte_cursor_from_c_str("TavLogger");
    if (tav_thread_launch(&impl->background_thread, tav_background_logger_thread, channel, &thread_options)) {
        goto on_thread_failed;
    }
    return 0;

/* The labels undo the set-up in reverse and fall through. If the condition variable fails, for
   example, the list, the mutex and impl are released, but no thread is touched. */
on_thread_failed:
    tav_thread_clean_up(&impl->background_thread);
    tav_condition_variable_clean_up(&impl->pending_line_signal);
on_condition_variable_failed:
    tav_array_list_clean_up(&impl->pending_log_lines);
on_list_failed:
    tav_mutex_clean_up(&impl->sync);
on_mutex_failed:
    tav_mem_release(allocator, impl);
    /* With a zeroed vtable, tav_log_channel_clean_up does nothing on this channel. */
    memset(channel, 0, sizeof(*channel));
    return -1;
}

/* The vtable pointer is left in place afterwards, so call this once per successful init; a zeroed
   channel is skipped. */
void tav_log_channel_clean_up(struct tav_log_channel *channel) {
    if (channel->vtable != NULL && channel->vtable->clean_up != NULL) {
        channel->vtable->clean_up(channel);
    }
}
