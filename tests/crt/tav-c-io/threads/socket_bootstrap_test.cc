// Sockets under the loop and the bootstraps: echo over loopback TCP and a local socket, refused and
// timed-out connects, two-address races, the server accept loop, exactly-once callbacks, and a
// server's channels shut down at once on another loop.
#include "../bootstrap_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

extern "C" {
#include <tav/common/clock.h>
}

namespace {

// The listeners are opened without a fixed port, so the one the system picked is read back here,
// in host byte order. A failed query is only a non-fatal expectation, and the endpoint starts
// zeroed, so a caller that cannot go on without a port checks for 0 itself.
uint16_t bound_port(tav_socket *listener) {
    tav_socket_endpoint endpoint{};
    EXPECT_EQ(tav_socket_get_bound_address(listener, &endpoint), 0);
    return endpoint.port;
}

// Each step waits for the callback of the one before it. The exact counts are checked only after
// the listener is gone, so a second setup or shutdown callback that came late would still be
// caught.
TEST_F(BootstrapFixture, LoopbackTcpEchoThroughChannelsWithExactlyOnceCallbacks) {
    ServerSide side;
    tav_socket_options options = stream_options(TAV_SOCKET_IPV4);
    tav_socket *listener = listen(&side, "127.0.0.1", &options);
    ASSERT_NE(listener, nullptr);
    uint16_t port = bound_port(listener);
    ASSERT_NE(port, 0);

    ClientConnection conn;
    conn.greeting = "hello over tcp";
    ASSERT_EQ(connect(&conn, "127.0.0.1", port, &options), 0);
    // The condition is > 0 and not == 1: a doubled callback then gets past this wait and fails the
    // count at the end, where == 1 could wait forever for a value already passed.
    conn.waiter.wait([&] { return conn.setup_calls > 0; });
    ASSERT_EQ(conn.setup_error, 0);
    // The echo may come back before the write's completion is delivered: wait for both.
    conn.waiter.wait(
        [&] { return conn.capture->received.size() >= conn.greeting.size() && conn.capture->writes_completed == 1; });
    EXPECT_EQ(conn.capture->received, conn.greeting);
    EXPECT_EQ(conn.capture->last_write_error, 0);

    close_client(&conn);
    EXPECT_EQ(conn.shutdown_error, 0);
    EXPECT_TRUE(conn.capture->shut_down_read);
    EXPECT_TRUE(conn.capture->shut_down_write);
    // The server side sees the peer close.
    side.waiter.wait([&] { return side.shutdowns == 1; });
    destroy_listener(&side, listener);
    EXPECT_EQ(conn.setup_calls, 1);
    EXPECT_EQ(conn.shutdown_calls, 1);
    EXPECT_EQ(side.incoming_ok, 1);
}

// The endpoint's address is a path here, so the port argument is just 0. The rest of the way is
// that of the TCP echo.
TEST_F(BootstrapFixture, LocalSocketEcho) {
    ServerSide side;
    tav_socket_options options = stream_options(TAV_SOCKET_LOCAL);
    tav_socket_endpoint endpoint{};
    tav_socket_endpoint_init_local_address_for_test(&endpoint);
    tav_socket *listener = listen(&side, endpoint.address, &options);
    ASSERT_NE(listener, nullptr);

    ClientConnection conn;
    conn.greeting = "hello over a local socket";
    ASSERT_EQ(connect(&conn, endpoint.address, 0, &options), 0);
    conn.waiter.wait([&] { return conn.setup_calls > 0; });
    ASSERT_EQ(conn.setup_error, 0);
    conn.waiter.wait([&] { return conn.capture->received.size() >= conn.greeting.size(); });
    EXPECT_EQ(conn.capture->received, conn.greeting);
    close_client(&conn);
    destroy_listener(&side, listener);
    // The name a local socket is bound to stays in the file system after the socket is closed, so
    // it has to be removed separately.
    unlink(endpoint.address);
}

// The path has TAV_ADDRESS_MAX_LEN characters before its terminating zero, so it needs one byte
// more than that constant. The refusal is synchronous: after a -1 from connect no setup callback
// comes, and a caller must not wait for one.
TEST_F(BootstrapFixture, LocalPathOfTheFullSizeIsRefusedWithoutCallbacks) {
    tav_socket_options options = stream_options(TAV_SOCKET_LOCAL);
    std::string path(TAV_ADDRESS_MAX_LEN, 'p');
    ClientConnection conn;
    EXPECT_EQ(connect(&conn, path.c_str(), 0, &options), -1);
    EXPECT_EQ(tav_last_error(), TAV_IO_SOCKET_INVALID_ADDRESS);
    EXPECT_EQ(conn.setup_calls, 0);
}

TEST_F(BootstrapFixture, ServerAcceptLoopTakesSeveralClients) {
    ServerSide side;
    tav_socket_options options = stream_options(TAV_SOCKET_IPV4);
    tav_socket *listener = listen(&side, "127.0.0.1", &options);
    ASSERT_NE(listener, nullptr);
    uint16_t port = bound_port(listener);
    ClientConnection conns[3];
    // All connects are started before any is waited for, so several may be pending at the listener
    // together, and it has to go on accepting after the first.
    for (auto &conn : conns) {
        conn.greeting = "x";
        ASSERT_EQ(connect(&conn, "127.0.0.1", port, &options), 0);
    }
    // Every connection has a waiter of its own, so the array order does not matter: a condition
    // that already holds returns at once, whichever setup finished first.
    for (auto &conn : conns) {
        conn.waiter.wait([&] { return conn.setup_calls > 0; });
        ASSERT_EQ(conn.setup_error, 0);
        conn.waiter.wait([&] { return conn.capture->received == "x"; });
    }
    // The server must have counted three channels before the clients close, so that the three
    // shutdowns awaited below match them one to one.
    side.waiter.wait([&] { return side.incoming_ok == 3; });
    for (auto &conn : conns)
        close_client(&conn);
    side.waiter.wait([&] { return side.shutdowns == 3; });
    destroy_listener(&side, listener);
}

// A port with nothing listening on it.
uint16_t closed_port() {
    // The port in addr stays 0, so bind lets the system choose a free one. The socket is closed
    // without listen ever being called, so a connect to that port is refused; nothing reserves the
    // port afterwards, and callers use it straight away.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    // getsockname takes len as the size of the buffer and overwrites it with the size of the
    // address, so it must be set before the call.
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Starting the connect succeeds, since the refusal is known only later. It then arrives through
// the setup callback with a null channel, and a connection that was never set up gets no shutdown
// callback.
TEST_F(BootstrapFixture, RefusedConnectGivesOneSetupCallbackAndNoShutdown) {
    tav_socket_options options = stream_options(TAV_SOCKET_IPV4);
    ClientConnection conn;
    ASSERT_EQ(connect(&conn, "127.0.0.1", closed_port(), &options), 0);
    conn.waiter.wait([&] { return conn.setup_calls > 0; });
    EXPECT_EQ(conn.setup_error, TAV_IO_SOCKET_CONNECTION_REFUSED);
    EXPECT_EQ(conn.channel, nullptr);
    // A later task on every loop has run: still no shutdown callback.
    tav_client_bootstrap_release(tav_client_bootstrap_acquire(client));
    EXPECT_EQ(conn.shutdown_calls, 0);
}

struct TwoAddresses {
    // Answers every host name with the same two records, the IPv6 one first. Each record gets
    // strings of its own, which are not released here: they leave with the list.
    static int resolve(tav_allocator *alloc, const tav_string *host, tav_array_list *out, void *) {
        const char *texts[2] = {"::1", "127.0.0.1"};
        tav_address_record_type types[2] = {TAV_ADDRESS_RECORD_AAAA, TAV_ADDRESS_RECORD_A};
        for (int i = 0; i < 2; ++i) {
            tav_host_address address{};
            address.allocator = alloc;
            address.host = tav_string_new_from_string(alloc, host);
            address.address = tav_string_new_from_c_str(alloc, texts[i]);
            address.record_type = types[i];
            tav_array_list_push_back(out, &address);
        }
        return 0;
    }
};

TEST_F(BootstrapFixture, TwoAddressRaceWhereOnlyTheIpv4AddressListensSetsUpOnce) {
    ServerSide side;
    side.echo = true;
    tav_socket_options options = stream_options(TAV_SOCKET_IPV4);
    tav_socket *listener = listen(&side, "127.0.0.1", &options);
    ASSERT_NE(listener, nullptr);
    uint16_t port = bound_port(listener);

    tav_host_resolution_config config = tav_host_resolver_init_default_resolution_config();
    // With its own resolve function the made-up host name never reaches the system's resolver.
    config.resolve_fn = TwoAddresses::resolve;
    ClientConnection conn;
    conn.greeting = "race";
    tav_socket_channel_bootstrap_options request{};
    request.bootstrap = client;
    request.host_name = "two.addresses.test";
    request.port = port;
    request.socket_options = &options;
    request.setup_callback = ClientConnection::on_setup;
    request.shutdown_callback = ClientConnection::on_shutdown;
    request.user_data = &conn;
    request.host_resolution_override_config = &config;
    ASSERT_EQ(tav_client_bootstrap_new_socket_channel(&request), 0);
    conn.waiter.wait([&] { return conn.setup_calls > 0; });
    ASSERT_EQ(conn.setup_error, 0);
    conn.waiter.wait([&] { return conn.capture->received == "race"; });
    close_client(&conn);
    destroy_listener(&side, listener);
    EXPECT_EQ(conn.setup_calls, 1);
    EXPECT_EQ(conn.shutdown_calls, 1);
}

TEST_F(BootstrapFixture, PinnedLoopOutsideTheGroupIsRefused) {
    // This loop belongs to no group and is never run, so work scheduled on it would not be carried
    // out. The request has to be refused before anything starts, and port 1 is never contacted.
    // The loop stays the test's own to destroy.
    tav_event_loop *foreign = tav_event_loop_new_default(alloc, tav_high_res_clock_get_ticks);
    tav_socket_options options = stream_options(TAV_SOCKET_IPV4);
    ClientConnection conn;
    tav_socket_channel_bootstrap_options request{};
    request.bootstrap = client;
    request.host_name = "127.0.0.1";
    request.port = 1;
    request.socket_options = &options;
    request.setup_callback = ClientConnection::on_setup;
    request.shutdown_callback = ClientConnection::on_shutdown;
    request.user_data = &conn;
    request.requested_event_loop = foreign;
    EXPECT_EQ(tav_client_bootstrap_new_socket_channel(&request), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_IO_PINNED_EVENT_LOOP_MISMATCH);
    tav_event_loop_destroy(foreign);
}

// Socket-level connects: a listener whose accept queue is full drops new handshakes, so the connect
// times out; a closed port refuses at once.
struct ConnectResult {
    Waiter waiter;
    bool done = false;
    // Starts at 0, which is also the value for success, so it means something only once done is
    // true.
    int error = 0;
};

void s_on_connect(tav_socket *, int error_code, void *user_data) {
    auto *r = static_cast<ConnectResult *>(user_data);
    // Both fields change inside one update, so a thread woken by done also sees the error that
    // belongs to it.
    r->waiter.update([&] {
        r->done = true;
        r->error = error_code;
    });
}

// A return of 0 says only that the attempt has begun; its outcome comes later through
// s_on_connect. Both sock and result must therefore stay alive until result->done is set. Any
// other return means that no outcome should be waited for.
int connect_socket(tav_socket *sock, tav_event_loop *loop, uint16_t port, uint32_t timeout_ms, ConnectResult *result) {
    tav_socket_options options{};
    options.type = TAV_SOCKET_STREAM;
    options.domain = TAV_SOCKET_IPV4;
    options.connect_timeout_ms = timeout_ms;
    if (tav_socket_init(sock, tav_default_allocator(), &options))
        return -1;
    tav_socket_endpoint endpoint{};
    strcpy(endpoint.address, "127.0.0.1");
    endpoint.port = port;
    return tav_socket_connect(sock, &endpoint, loop, s_on_connect, result);
}

TEST_F(BootstrapFixture, ConnectTimeOutVersusRefused) {
    tav_event_loop *loop = tav_event_loop_group_get_loop_at(group, 0);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // A backlog of 0 keeps the accept queue at its smallest, so a few connections fill it. The
    // leading :: is needed because a plain listen would find the fixture's member function instead
    // of the system call.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    uint16_t full_port = ntohs(addr.sin_port);
    // Fill the accept queue (never accepted).
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, since a connect to a full queue would otherwise hold up the test thread.
        // The results are ignored, and the descriptors stay open to the end so that the queue
        // stays full.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        fillers.push_back(fd);
    }

    tav_socket timed{};
    ConnectResult timed_result;
    // A full queue leaves the handshake unanswered, so the limit of 300 ms decides the outcome.
    ASSERT_EQ(connect_socket(&timed, loop, full_port, 300, &timed_result), 0);
    tav_socket refused{};
    ConnectResult refused_result;
    // The limit of 30000 ms is far longer than a refusal on loopback takes, so the error has to
    // come from the refusal and not from the timer.
    ASSERT_EQ(connect_socket(&refused, loop, closed_port(), 30000, &refused_result), 0);

    refused_result.waiter.wait([&] { return refused_result.done; });
    EXPECT_EQ(refused_result.error, TAV_IO_SOCKET_CONNECTION_REFUSED);
    timed_result.waiter.wait([&] { return timed_result.done; });
    EXPECT_EQ(timed_result.error, TAV_IO_SOCKET_TIMEOUT);

    // Clean-up belongs to the loop thread once a socket has been on a loop.
    struct CleanUp {
        tav_task task;
        tav_socket *a, *b;
        Waiter waiter;
        bool done = false;
    } job{{}, &timed, &refused};
    // The job, its task and both sockets live on the test's stack, so the test must not return
    // before the task has run. For that reason done is set after both clean-ups and waited for
    // below.
    tav_task_init(
        &job.task,
        [](tav_task *, void *arg, tav_task_status) {
            auto *j = static_cast<CleanUp *>(arg);
            tav_socket_clean_up(j->a);
            tav_socket_clean_up(j->b);
            j->waiter.update([&] { j->done = true; });
        },
        &job,
        "cleanup");
    tav_event_loop_schedule_task_now(loop, &job.task);
    job.waiter.wait([&] { return job.done; });
    for (int fd : fillers)
        close(fd);
    close(listener);
}

} // namespace

namespace {

// A server whose every incoming channel is shut down at once, on the other loop of the group, while
// the listener's loop may still be returning from creating it: the listener must not touch the
// channel's data after handing it over (every accepted connection is set up, shut down and freed
// exactly once; AddressSanitizer sees any late write).
struct ClosingServer {
    // Guards all the fields below: the callbacks change them through update, and the test looks at
    // them through wait or read.
    Waiter waiter;
    int incoming = 0;
    int shutdowns = 0;
    bool destroyed = false;
};

// Busy threads, more than processors, for the life of the object: the loops are preempted at any
// point, as on a loaded machine, which opens the window between the two loops.
class Spinners {
  public:
    Spinners() {
        // Two threads for each processor, so 8 processors give 16. hardware_concurrency may return
        // 0 when it does not know; max turns that into 1, which still gives 2 threads.
        for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
            threads_.emplace_back([this] {
                // Relaxed order is enough, as the flag guards no other data.
                while (busy_.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~Spinners() {
        // The flag has to fall before the joins, because the threads leave their loop only when
        // they see it. Destroying a std::thread that is still joinable would end the program.
        busy_ = false;
        for (auto &thread : threads_)
            thread.join();
    }

  private:
    std::atomic<bool> busy_{true};
    std::vector<std::thread> threads_;
};

// Plain blocking sockets act as the clients, so the channels in play are the server's alone. Each
// accepted connection must give one incoming and one shutdown callback, under a load that varies
// the timing of the two loops.
TEST_F(BootstrapFixture, ChannelsShutDownAtOnceOnTheOtherLoopAreFreedOnce) {
    ClosingServer closing;
    tav_socket_options options = stream_options(TAV_SOCKET_IPV4);
    tav_server_socket_channel_bootstrap_options server_options{};
    server_options.bootstrap = server;
    server_options.host_name = "127.0.0.1";
    // Port 0 lets the system choose; bound_port reads the choice back below.
    server_options.port = 0;
    server_options.socket_options = &options;
    server_options.incoming_callback =
        [](tav_server_bootstrap *, int error_code, tav_channel *channel, void *user_data) {
            auto *s = static_cast<ClosingServer *>(user_data);
            // Only a successful callback has a channel to shut down. Failures are counted in
            // incoming as well, so an extra one would break the final comparison with
            // kConnections.
            if (error_code == 0)
                tav_channel_shutdown(channel, 0);
            // The channel is not touched after the shutdown call, since its own loop may already
            // be freeing it.
            s->waiter.update([&] { ++s->incoming; });
        };
    server_options.shutdown_callback = [](tav_server_bootstrap *, int, tav_channel *, void *user_data) {
        auto *s = static_cast<ClosingServer *>(user_data);
        s->waiter.update([&] { ++s->shutdowns; });
    };
    server_options.destroy_callback = [](tav_server_bootstrap *, void *user_data) {
        auto *s = static_cast<ClosingServer *>(user_data);
        s->waiter.update([&] { s->destroyed = true; });
    };
    server_options.user_data = &closing;
    tav_socket *listener = tav_server_bootstrap_new_socket_listener(&server_options);
    ASSERT_NE(listener, nullptr);
    const uint16_t port = bound_port(listener);
    // In batches; each client waits for the server's close, so that the waiting ports of closed
    // connections are the server's, not the client's.
    constexpr int kBatch = 100;
    // 100 batches of 100 make 10000 connections, with at most 100 client sockets open at a time.
    constexpr int kConnections = 100 * kBatch;
    {
        Spinners spinners;
        for (int batch = 0; batch < kConnections / kBatch; ++batch) {
            int fds[kBatch];
            for (int &fd : fds) {
                fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // A read that gets neither data nor a close gives up after 15 seconds, so a
                // connection the server never closes fails the test instead of hanging it.
                timeval limit{15, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(port);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            }
            for (int fd : fds) {
                char byte;
                // A read of 0 is the end of the stream. Data would give 1, and a reset or the time
                // limit -1.
                EXPECT_EQ(read(fd, &byte, 1), 0) << "the server closes each connection";
                close(fd);
            }
        }
        // Still inside the scope of the spinners, so the last shutdowns run under the same load as
        // the others.
        EXPECT_TRUE(closing.waiter.wait([&] { return closing.shutdowns == kConnections; }));
    }
    tav_server_bootstrap_destroy_socket_listener(server, listener);
    // closing is on the stack and is the listener's user data, so the test waits for the destroy
    // callback before it goes out of scope.
    EXPECT_TRUE(closing.waiter.wait([&] { return closing.destroyed; }));
    EXPECT_EQ(closing.waiter.read([&] { return closing.incoming; }), kConnections);
}

} // namespace
