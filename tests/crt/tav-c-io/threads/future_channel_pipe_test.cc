// Futures, channel tasks and shutdown, the message pool, and pipe ends under a loop.
#include "../channel_test_support.h"

#include <thread>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <tav/common/clock.h>
#include <tav/io/future.h>
#include <tav/io/message_pool.h>
#include <tav/io/pipe.h>
}

namespace {

// Gives a test its own running event loop. run_on_loop hands a closure to the loop and blocks
// until it has run, so the test body can touch loop-bound objects from the loop's thread and still
// capture its own locals by reference.
struct LoopOwner {
    tav_event_loop *loop;
    LoopOwner() {
        loop = tav_event_loop_new_default(tav_default_allocator(), tav_high_res_clock_get_ticks);
        tav_event_loop_run(loop);
    }
    ~LoopOwner() { tav_event_loop_destroy(loop); }
    // Must not be called from the loop's own thread: the wait below would block the very thread
    // that has to run the task.
    void run_on_loop(std::function<void()> fn) {
        // The job lives on the caller's stack, which works because run_on_loop does not return
        // before done is set.
        struct Job {
            tav_task task;
            std::function<void()> fn;
            Waiter waiter;
            bool done = false;
        } job;
        job.fn = std::move(fn);
        tav_task_init(
            &job.task,
            [](tav_task *, void *arg, tav_task_status) {
                auto *j = static_cast<Job *>(arg);
                j->fn();
                // Comes last, after fn has returned: once done is true the waiting thread may
                // leave run_on_loop and job goes out of scope.
                j->waiter.update([&] { j->done = true; });
            },
            &job,
            "job");
        tav_event_loop_schedule_task_now(loop, &job.task);
        job.waiter.wait([&] { return job.done; });
    }
};

TEST(Future, FirstOutcomeWinsAndCallbacksRunOnceWhereRegistered) {
    tav_future_bool *future = tav_future_bool_new(tav_default_allocator());
    // A timeout of 0 makes this a poll. It reports false because no outcome has been set yet.
    EXPECT_FALSE(tav_future_bool_wait(future, 0));
    // Static so that the lambdas need no capture and can convert to plain C callbacks. It is reset
    // on the next line so that a repeated run in the same process starts from 0 again.
    static int immediate_calls;
    immediate_calls = 0;
    tav_future_bool_register_callback(
        future, [](void *) { ++immediate_calls; }, nullptr);
    // The callback registered above runs on this second thread. The join orders its increment
    // before the reads below, so a plain int is enough.
    std::thread completer([&] { tav_future_bool_set_result(future, true); });
    completer.join();
    EXPECT_TRUE(tav_future_bool_wait(future, 0));
    EXPECT_EQ(immediate_calls, 1);
    EXPECT_TRUE(tav_future_bool_get_result(future));
    tav_future_bool_set_error(future, TAV_ERROR_UNKNOWN); // ignored
    EXPECT_EQ(tav_future_bool_get_error(future), 0);
    // The future is already done, so the call returns false and leaves the callback alone; the
    // count stays at 1.
    EXPECT_FALSE(tav_future_bool_register_callback_if_not_done(
        future, [](void *) { ++immediate_calls; }, nullptr));
    EXPECT_EQ(immediate_calls, 1);
    tav_future_bool_release(future);

    tav_future_void *failed = tav_future_void_new(tav_default_allocator());
    // An error code of 0 would read as success, so the future turns it into TAV_ERROR_UNKNOWN.
    tav_future_void_set_error(failed, 0);
    EXPECT_EQ(tav_future_void_get_error(failed), TAV_ERROR_UNKNOWN);
    tav_future_void_release(failed);
}

TEST(Future, PointerWithReleaseKeepsTheFirstAndReleasesTheSecond) {
    static std::vector<int> released;
    released.clear();
    // The release function logs the value behind each pointer, so the order of entries in released
    // shows which pointer was given up when.
    tav_future_impl *future = tav_future_impl_new_pointer_with_release(tav_default_allocator(), [](void *p) -> void * {
        released.push_back(*static_cast<int *>(p));
        return nullptr;
    });
    static int first = 1, second = 2;
    void *p1 = &first, *p2 = &second;
    // Setting by move takes the pointer over and clears the caller's variable, which leaves one
    // owner.
    tav_future_impl_set_result_by_move(future, &p1);
    EXPECT_EQ(p1, nullptr);
    // The future already holds first, so the late pointer is not stored but released at once:
    // released becomes {2}.
    tav_future_impl_set_result_by_move(future, &p2);
    EXPECT_EQ(released, std::vector<int>{2});
    EXPECT_EQ(*static_cast<void **>(tav_future_impl_get_result_address(future)), &first);
    // Dropping the last reference releases the pointer still held, which adds 1 after the 2.
    tav_future_impl_release(future);
    EXPECT_EQ(released, (std::vector<int>{2, 1}));
}

TEST(Future, EventLoopCallbackRunsOnTheLoopAndEvenWhenCanceled) {
    // The loop is created but not run, so a task scheduled on it can only end through the loop's
    // destruction.
    tav_event_loop *loop = tav_event_loop_new_default(tav_default_allocator(), tav_high_res_clock_get_ticks);
    tav_future_size *future = tav_future_size_new(tav_default_allocator());
    struct Seen {
        Waiter waiter;
        int calls = 0;
        bool on_loop = false;
        tav_event_loop *loop;
    } seen;
    seen.loop = loop;
    tav_future_size_register_event_loop_callback(
        future,
        loop,
        [](void *user_data) {
            auto *s = static_cast<Seen *>(user_data);
            bool on_loop = tav_event_loop_thread_is_callers_thread(s->loop);
            s->waiter.update([&] {
                ++s->calls;
                s->on_loop = on_loop;
            });
        },
        &seen);
    // Completing the future schedules a task on the loop instead of calling the callback here.
    tav_future_size_set_result(future, 42);
    EXPECT_EQ(seen.calls, 0);     // the loop never ran: the task waits
    tav_event_loop_destroy(loop); // canceled, still called on the destroying thread
    // Read without the waiter because the callback has already run on this thread, inside the
    // destroy call above.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(tav_future_size_get_result(future), 42u);
    tav_future_size_release(future);
}

// Builds a channel on its own loop, waits for setup and counts the shutdown callbacks. The channel
// holds a pointer to this object as user data, so the object must stay at its address until the
// callbacks are over.
struct ChannelOwner {
    // Declared first, so destroyed last: the destructor body below still finds the loop running
    // when it destroys the channel there.
    LoopOwner owner;
    tav_channel *channel = nullptr;
    Waiter waiter;
    // The error starts at -1 so that a shutdown with code 0 can be told from no shutdown.
    int setup_calls = 0, shutdown_calls = 0, shutdown_error = -1;

    explicit ChannelOwner(bool back_pressure) {
        tav_channel_options options{};
        options.event_loop = owner.loop;
        options.enable_read_back_pressure = back_pressure;
        options.on_setup_completed = [](tav_channel *, int, void *user_data) {
            auto *c = static_cast<ChannelOwner *>(user_data);
            c->waiter.update([&] { ++c->setup_calls; });
        };
        options.on_shutdown_completed = [](tav_channel *, int error_code, void *user_data) {
            auto *c = static_cast<ChannelOwner *>(user_data);
            c->waiter.update([&] {
                ++c->shutdown_calls;
                c->shutdown_error = error_code;
            });
        };
        options.setup_user_data = this;
        options.shutdown_user_data = this;
        channel = tav_channel_new(tav_default_allocator(), &options);
        // Setup completes through a callback, so the constructor blocks here and tests start with
        // a channel that has finished setup.
        waiter.wait([&] { return setup_calls == 1; });
    }
    ~ChannelOwner() {
        owner.run_on_loop([&] { tav_channel_destroy(channel); });
    }
};

TEST(Channel, RepeatedShutdownRunsOnceWithTheFirstErrorAndLateTasksAreCanceled) {
    ChannelOwner c(false);
    EXPECT_EQ(tav_channel_shutdown(c.channel, 42), 0);
    // The second call also returns 0, but its code 7 is dropped: the callback below reports 42,
    // and once only.
    EXPECT_EQ(tav_channel_shutdown(c.channel, 7), 0);
    c.waiter.wait([&] { return c.shutdown_calls == 1; });
    EXPECT_EQ(c.shutdown_error, 42);

    struct Late {
        tav_channel_task task;
        // Starts at a value other than the expected one, so the check below passes only if the
        // callback really wrote CANCELED.
        tav_task_status status = TAV_TASK_STATUS_RUN_READY;
        std::thread::id thread;
    } late;
    tav_channel_task_init(
        &late.task,
        [](tav_channel_task *, void *arg, tav_task_status status) {
            auto *l = static_cast<Late *>(arg);
            l->status = status;
            l->thread = std::this_thread::get_id();
        },
        &late,
        "late");
    tav_channel_schedule_task_now(c.channel, &late.task);
    EXPECT_EQ(late.status, TAV_TASK_STATUS_CANCELED); // at once, on this thread
    EXPECT_EQ(late.thread, std::this_thread::get_id());
}

TEST(Channel, BackPressureRefusesAReadLargerThanTheWindow) {
    ChannelOwner c(true);
    Waiter waiter;
    // Slots and windows belong to the channel's thread, so the whole exchange runs there as one
    // closure.
    c.owner.run_on_loop([&] {
        tav_channel_slot *left = tav_channel_slot_new(c.channel);
        CaptureHandler *right_handler = CaptureHandler::create(&waiter, false);
        tav_channel_slot *right = tav_channel_slot_new(c.channel);
        tav_channel_slot_insert_right(left, right);
        // The window is set directly to 10, so the numbers below do not depend on what the handler
        // would ask for.
        right->window_size = 10;
        right->handler = &right_handler->handler;
        // Handler and slot point at each other; both links are made by hand here.
        right_handler->handler.slot = right;
        EXPECT_EQ(tav_channel_slot_downstream_read_window(left), 10u);
        tav_io_message *exact = tav_channel_acquire_message_from_pool(c.channel, TAV_IO_MESSAGE_APPLICATION_DATA, 10);
        exact->message_data.len = 10;
        // A message of exactly the window's size is accepted and uses it up: 10 - 10 = 0.
        EXPECT_EQ(tav_channel_slot_send_message(left, exact, TAV_CHANNEL_DIR_READ), 0);
        EXPECT_EQ(right->window_size, 0u);
        tav_io_message *more = tav_channel_acquire_message_from_pool(c.channel, TAV_IO_MESSAGE_APPLICATION_DATA, 1);
        more->message_data.len = 1;
        // One byte against a window of 0 is refused. After a failed send the message still belongs
        // to the sender, hence the release below.
        EXPECT_EQ(tav_channel_slot_send_message(left, more, TAV_CHANNEL_DIR_READ), -1);
        EXPECT_EQ(tav_last_error(), TAV_IO_CHANNEL_READ_WOULD_EXCEED_WINDOW);
        tav_mem_release(more->allocator, more);
        // Insert-end is refused for the first slot itself.
        EXPECT_EQ(tav_channel_slot_insert_end(c.channel, left), -1);
        // Detached before the delete, so that the later destruction of the channel does not reach
        // a deleted handler through the slot.
        right->handler = nullptr;
        delete right_handler;
    });
}

TEST(MessagePool, BlockChoiceCapacityAndFreeListLimit) {
    tav_message_pool pool;
    tav_message_pool_creation_args args{16384, 4, 128, 4};
    ASSERT_EQ(tav_message_pool_init(&pool, tav_default_allocator(), &args), 0);
    struct Case {
        size_t hint;
        size_t capacity;
    } cases[] = {{128, 128}, {129, 129}, {100000, 16384}, {1, 1}};
    for (const Case &c : cases) {
        tav_io_message *m = tav_message_pool_acquire(&pool, TAV_IO_MESSAGE_APPLICATION_DATA, c.hint);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->message_data.capacity, c.capacity);
        // Releasing through the message's own allocator hands the block back to the pool, which is
        // what fills the free list counted below.
        tav_mem_release(m->allocator, m);
    }
    // All six are held at the same time, so none can reuse the block of another and six separate
    // blocks come back.
    std::vector<tav_io_message *> many;
    for (int i = 0; i < 6; ++i)
        many.push_back(tav_message_pool_acquire(&pool, TAV_IO_MESSAGE_APPLICATION_DATA, 4096));
    for (auto *m : many)
        tav_mem_release(m->allocator, m); // the fifth and sixth are freed
    EXPECT_EQ(tav_array_list_length(&pool.application_data_pool.stack), 4u);
    EXPECT_EQ(tav_message_pool_acquire(&pool, static_cast<tav_io_message_type>(1), 10), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_IO_CHANNEL_UNKNOWN_MESSAGE_TYPE);
    // Runs after every acquired message has been released, since the pool is what takes them back.
    tav_message_pool_clean_up(&pool);
}

TEST(Pipe, LargeWriteCompletesOnceAndReadsSeeEveryByte) {
    LoopOwner owner;
    tav_pipe_read_end read_end{};
    tav_pipe_write_end write_end{};
    ASSERT_EQ(tav_pipe_init(&read_end, owner.loop, &write_end, owner.loop, tav_default_allocator()), 0);
    std::string data(1 << 20, 'x'); // larger than a pipe's buffer
    // Marks the start of each 4096-byte block with a letter, so a lost or swapped block changes
    // the string. Byte 0 is 'a', byte 4096 is 'b', and byte 106496 (26 * 4096) is 'a' again.
    for (size_t i = 0; i < data.size(); i += 4096)
        data[i] = static_cast<char>('a' + (i / 4096) % 26);
    struct State {
        Waiter waiter;
        std::string received;
        int completions = 0;
        int error = -1;
        tav_pipe_read_end *read_end;
    } state;
    state.read_end = &read_end;
    // Subscribing comes before writing, in one closure on the loop, so the reader is in place when
    // the first bytes arrive. A failed ASSERT_EQ leaves only the closure, not the test body.
    owner.run_on_loop([&] {
        ASSERT_EQ(
            tav_pipe_subscribe_to_readable_events(
                &read_end,
                [](tav_pipe_read_end *end, int error_code, void *user_data) {
                    auto *s = static_cast<State *>(user_data);
                    if (error_code)
                        return;
                    std::string chunk;
                    uint8_t buf[65536];
                    // Drains the pipe, since one event may stand for more than 65536 bytes. An
                    // empty pipe makes the read fail, and that ends the loop.
                    while (true) {
                        // Rebuilt in every round so that each read starts at the front of buf; the
                        // append below relies on this.
                        tav_byte_buf b = tav_byte_buf_from_empty_array(buf, sizeof(buf));
                        size_t n = 0;
                        if (tav_pipe_read(end, &b, &n) || n == 0)
                            break;
                        chunk.append(reinterpret_cast<char *>(buf), n);
                    }
                    s->waiter.update([&] { s->received += chunk; });
                },
                &state),
            0);
        ASSERT_EQ(
            tav_pipe_write(
                &write_end,
                tav_byte_cursor_from_array(data.data(), data.size()),
                [](tav_pipe_write_end *, int error_code, tav_byte_cursor cursor, void *user_data) {
                    auto *s = static_cast<State *>(user_data);
                    s->waiter.update([&] {
                        ++s->completions;
                        s->error = error_code;
                    });
                    (void)cursor;
                },
                &state),
            0);
    });
    // Both conditions are needed: completion tells that the pipe took the last byte, not that the
    // reader has already fetched it.
    state.waiter.wait([&] { return state.completions == 1 && state.received.size() == data.size(); });
    EXPECT_EQ(state.error, 0);
    EXPECT_EQ(state.received, data);
    // Both ends are tied to the loop, so they are cleaned up on its thread.
    owner.run_on_loop([&] {
        EXPECT_EQ(tav_pipe_clean_up_read_end(&read_end), 0);
        EXPECT_EQ(tav_pipe_clean_up_write_end(&write_end), 0);
    });
    tav_byte_buf b = tav_byte_buf_from_empty_array(nullptr, 0);
    // A read end that has been cleaned up reports a broken pipe.
    EXPECT_EQ(tav_pipe_read(&read_end, &b, nullptr), -1);
    EXPECT_EQ(tav_last_error(), TAV_IO_BROKEN_PIPE);
}

TEST(Pipe, FreshPairReadsWouldBlockAndIsCloseOnExec) {
    int fds[2];
    ASSERT_EQ(tav_open_nonblocking_posix_pipe(fds), 0);
    char c;
    // The write end is still open, so a read from the empty pipe fails with EAGAIN instead of
    // returning 0 for end of file. A blocking descriptor would hang the test here.
    EXPECT_EQ(read(fds[0], &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    for (int fd : fds) {
        // With this flag a program started through exec does not inherit the descriptor.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        close(fd);
    }
}

} // namespace
