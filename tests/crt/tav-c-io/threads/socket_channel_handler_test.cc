// The socket end of a channel: its shutdown always completes, so the channel's own shutdown and its
// callback come about whatever closing the socket gives.
#include "../channel_test_support.h"

extern "C" {
#include <tav/common/clock.h>
#include <tav/io/socket.h>
#include <tav/io/socket_channel_handler.h>
}

namespace {

// Owns a running loop and one channel on it. The constructor waits for the setup callback before
// it returns, so a test can use the channel at once. The callbacks keep the address of the object
// as user data, so it must not be moved or copied.
struct ChannelOnLoop {
    tav_event_loop *loop = nullptr;
    tav_channel *channel = nullptr;
    Waiter waiter;
    int setup_calls = 0, shutdown_calls = 0, shutdown_error = -1;

    ChannelOnLoop() {
        loop = tav_event_loop_new_default(tav_default_allocator(), tav_high_res_clock_get_ticks);
        tav_event_loop_run(loop);
        tav_channel_options options{};
        options.event_loop = loop;
        options.on_setup_completed = [](tav_channel *, int, void *user_data) {
            auto *c = static_cast<ChannelOnLoop *>(user_data);
            c->waiter.update([&] { ++c->setup_calls; });
        };
        options.on_shutdown_completed = [](tav_channel *, int error_code, void *user_data) {
            auto *c = static_cast<ChannelOnLoop *>(user_data);
            c->waiter.update([&] {
                ++c->shutdown_calls;
                c->shutdown_error = error_code;
            });
        };
        options.setup_user_data = this;
        options.shutdown_user_data = this;
        channel = tav_channel_new(tav_default_allocator(), &options);
        EXPECT_TRUE(waiter.wait_for([&] { return setup_calls == 1; })) << "the channel was never set up";
    }
    ~ChannelOnLoop() {
        // The channel goes first: it is destroyed by work on the loop, which must therefore still
        // be running.
        destroy_channel();
        tav_event_loop_destroy(loop);
    }
    void destroy_channel() {
        // May be called twice: the test calls it early and the destructor again, and the null
        // pointer left by the first call makes the second do nothing.
        if (channel != nullptr) {
            run_on_loop([&] { tav_channel_destroy(channel); });
            channel = nullptr;
        }
    }

    // Runs `fn` on the loop thread and waits (bounded) for it.
    void run_on_loop(std::function<void()> fn) { RunOnLoop(loop, std::move(fn)); }
};

// Shuts down the socket's slot in the read direction with error 77. In both cases the whole
// channel must come down once with 77; the error of a failed close shows only in the return value
// and the last error, never in the channel's callback.
TEST(SocketChannelHandler, ReadShutdownThatClosesAtOnceCompletesEvenWhenTheCloseFails) {
    struct Case {
        const char *name;
        bool socket_on_channel_loop;
        int expected_result;
    } cases[] = {
        {"close succeeds", true, 0},
        // A socket that names another loop refuses to be closed from this one.
        {"close fails", false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChannelOnLoop on_loop;
        // Never run: it only gives the socket a loop that is not the channel's.
        tav_event_loop *other = tav_event_loop_new_default(tav_default_allocator(), tav_high_res_clock_get_ticks);
        ASSERT_NE(other, nullptr);

        tav_socket_options options{};
        options.type = TAV_SOCKET_STREAM;
        options.domain = TAV_SOCKET_LOCAL;
        tav_socket socket{};
        ASSERT_EQ(tav_socket_init(&socket, tav_default_allocator(), &options), 0);
        // An open socket that passes for connected: the handler never reads from it here.
        socket.state = TAV_SOCKET_STATE_CONNECTED_READ | TAV_SOCKET_STATE_CONNECTED_WRITE;
        socket.event_loop = c.socket_on_channel_loop ? on_loop.loop : other;

        Waiter capture_waiter;
        CaptureHandler *capture = nullptr;
        int result = 0, error = 0;
        on_loop.run_on_loop([&] {
            tav_channel_slot *slot = tav_channel_slot_new(on_loop.channel);
            tav_channel_handler *handler = tav_socket_handler_new(tav_default_allocator(), &socket, slot, 16384);
            ASSERT_NE(handler, nullptr);
            tav_channel_slot_set_handler(slot, handler);
            capture = install_capture_handler(on_loop.channel, &capture_waiter, false);
            result = tav_channel_slot_shutdown(slot, TAV_CHANNEL_DIR_READ, 77, true);
            // Read in the same task, right after the shutdown, before another call can replace it.
            error = tav_last_error();
        });
        // An ASSERT inside the lambda leaves only the lambda, so a null capture tells the test
        // that the task stopped early.
        ASSERT_NE(capture, nullptr);
        EXPECT_EQ(result, c.expected_result);
        if (c.expected_result != 0) {
            EXPECT_EQ(error, TAV_IO_SOCKET_ILLEGAL_OPERATION_FOR_STATE);
        }
        EXPECT_TRUE(on_loop.waiter.wait_for([&] { return on_loop.shutdown_calls == 1; }))
            << "the channel's shutdown stalled at the socket handler";
        EXPECT_EQ(on_loop.shutdown_error, 77);
        {
            auto guard = capture_waiter.lock();
            EXPECT_TRUE(capture->shut_down_read);
            EXPECT_TRUE(capture->shut_down_write);
        }
        // The socket is still open exactly in the case where the close was refused.
        EXPECT_EQ(tav_socket_is_open(&socket), !c.socket_on_channel_loop);

        on_loop.destroy_channel();
        // The channel refers to the capture handler until it destroys it, and destroying only sets
        // the flag. The memory is freed here, after the flag has been seen.
        ASSERT_TRUE(capture_waiter.wait_for([&] { return capture->destroyed; })) << "the channel was never freed";
        delete capture;
        // The clean-up runs on the test thread, and a socket that names a loop refuses to be
        // closed from elsewhere, so it is taken off its loop first.
        socket.event_loop = nullptr;
        tav_socket_clean_up(&socket);
        tav_event_loop_destroy(other);
    }
}

} // namespace
