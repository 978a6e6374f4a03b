// The throughput monitor: its judgement over fabricated reports, and a slow peer shut down for real.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "http_test_support.h"

extern "C" {
#include <tav/common/array_list.h>
#include <tav/http/connection_monitor.h>
#include <tav/http/statistics.h>
#include <tav/io/statistics.h>
}

using namespace HttpTest;

namespace {

// One statistics report as the monitor receives it: a list of pointers to the two members. Those
// pointers refer to this very object, so it is used in place and not copied.
struct Report {
    tav_crt_statistics_socket socket{};
    tav_crt_statistics_http1_channel h1{};
    tav_array_list list{};
    void *storage[2];
    Report(uint64_t bytes_read, uint64_t incoming_ms, uint32_t incoming_id) {
        // Both init calls come before the figures are filled in, so that they cannot overwrite
        // them.
        tav_crt_statistics_socket_init(&socket);
        tav_crt_statistics_http1_channel_init(&h1);
        socket.bytes_read = bytes_read;
        h1.pending_incoming_stream_ms = incoming_ms;
        h1.current_incoming_stream_id = incoming_id;
        tav_array_list_init_static(&list, storage, 2, sizeof(void *));
        // The list's items are pointers, so push_back is given the address of a pointer, not of
        // the statistics.
        void *a = &socket;
        void *b = &h1;
        tav_array_list_push_back(&list, &a);
        tav_array_list_push_back(&list, &b);
    }
};

struct Monitor {
    explicit Monitor(uint64_t minimum, uint32_t interval) {
        tav_http_connection_monitoring_options options{};
        options.minimum_throughput_bytes_per_second = minimum;
        options.allowable_throughput_failure_interval_seconds = interval;
        handler = tav_crt_statistics_handler_new_http_connection_monitor(tav_default_allocator(), &options);
        // Reads the handler's private state through the Impl declared below, which is how Feed
        // sees the failure time without a channel.
        state = static_cast<Impl *>(handler->impl);
    }
    ~Monitor() { tav_crt_statistics_handler_destroy(handler); }
    // The failure time after one report (no channel: nothing is shut down).
    uint64_t Feed(uint64_t bytes_read, uint64_t incoming_ms, uint32_t id) {
        Report report(bytes_read, incoming_ms, id);
        // A sample of one second, the same for every report; the cases differ only in bytes,
        // pending time and stream id.
        tav_crt_statistics_sample_interval interval{0, 1000};
        tav_crt_statistics_handler_process_statistics(handler, &interval, &report.list, nullptr);
        return state->failure_ms;
    }
    // Must match the start of the monitor's own state, options first and then the failure time.
    // The cast is unchecked, so a change of that layout has to be repeated here.
    struct Impl {
        tav_http_connection_monitoring_options options;
        uint64_t failure_ms;
    };
    tav_crt_statistics_handler *handler;
    Impl *state;
};

// Zero counts as not set: a minimum of 1 with an interval of 0 is refused, 1 and 1 is accepted.
TEST(ConnectionMonitor, OptionsNeedMinimumAndInterval) {
    tav_http_connection_monitoring_options options{};
    EXPECT_FALSE(tav_http_connection_monitoring_options_is_valid(nullptr));
    options.minimum_throughput_bytes_per_second = 1;
    EXPECT_FALSE(tav_http_connection_monitoring_options_is_valid(&options));
    options.allowable_throughput_failure_interval_seconds = 1;
    EXPECT_TRUE(tav_http_connection_monitoring_options_is_valid(&options));
}

// 500 bytes in 1000 ms is 500 bytes per second, below the minimum of 1000, so each judged report
// adds 1000 ms. 5000 bytes are above it and clear the sum, and the next slow report counts from 0
// again.
TEST(ConnectionMonitor, JudgesOnlyAStreamSeenTwiceAndAccumulatesFailureTime) {
    Monitor monitor(1000, 2);
    EXPECT_EQ(monitor.Feed(500, 1000, 1), 0u); // first sight of stream 1: not judged
    EXPECT_EQ(monitor.Feed(500, 1000, 1), 1000u);
    EXPECT_EQ(monitor.Feed(500, 1000, 1), 2000u); // not yet above the interval
    EXPECT_EQ(monitor.Feed(500, 1000, 1), 3000u);
    EXPECT_EQ(monitor.Feed(5000, 1000, 1), 0u); // fast enough: reset
    EXPECT_EQ(monitor.Feed(500, 1000, 1), 1000u);
    EXPECT_EQ(monitor.Feed(0, 0, 0), 0u); // no stream: no check, reset
}

TEST(ConnectionMonitor, SlowPeerIsShutDown) {
    Loopback loopback;
    std::atomic<bool> stop{false};
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one, and getsockname reads it back for
    // the client.
    bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    listen(listener, 1);
    std::thread peer([&] {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char buffer[4096];
        ssize_t got = read(fd, buffer, sizeof buffer);
        (void)got;
        // Promises 100000 bytes; at one byte every 100 ms they would take hours, so the response
        // cannot complete before the monitor steps in.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        while (!stop) {
            // The loop goes on after the client has shut down; without MSG_NOSIGNAL a send to the
            // closed connection would raise SIGPIPE and end the test process.
            send(fd, "x", 1, MSG_NOSIGNAL); // a trickle far below the minimum
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close(fd);
    });
    {
        // Static, so that the lambda below can name it without a capture and it outlives the
        // connection.
        static tav_http_connection_monitoring_options monitoring{};
        monitoring.minimum_throughput_bytes_per_second = 100000;
        // About 10 bytes per second against a minimum of 100000: the failure time passes this one
        // second after a few samples.
        monitoring.allowable_throughput_failure_interval_seconds = 1;
        ClientConnection client(loopback, ntohs(address.sin_port), nullptr, [](tav_http_client_connection_options &o) {
            o.monitoring_options = &monitoring;
        });
        ASSERT_TRUE(client.Ok());
        Request get("GET", "/", {{"Host", "x"}});
        Response response = client.Send(get.message);
        EXPECT_EQ(response.error, TAV_ERROR_HTTP_CHANNEL_THROUGHPUT_FAILURE);
        // The shutdown error is read only after the shutdown has been reported.
        client.WaitShutdown();
        EXPECT_EQ(client.shutdownError, TAV_ERROR_HTTP_CHANNEL_THROUGHPUT_FAILURE);
    }
    stop = true;
    // Joined before the listener is closed, because the thread uses that descriptor and the locals
    // captured by reference.
    peer.join();
    close(listener);
}

} // namespace
