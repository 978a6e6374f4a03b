// The connection manager over real loopback connections to the in-process server: the connection
// limit, reuse order, culling, eviction on close, and the shutdown order with its callback.
#include <chrono>
#include <thread>

#include "http_test_support.h"

extern "C" {
#include <tav/http/connection_manager.h>
}

using namespace HttpTest;

namespace {

struct Acquisition {
    tav_http_connection *connection = nullptr;
    int error = -1;
    bool done = false;
};

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<TestServer>(loopback_, [](const ServerRequest &) {
            ServerReply reply;
            reply.body = "ok";
            return reply;
        });
        ASSERT_NE(server_->Port(), 0);
    }

    void Make(size_t max_connections, uint64_t idle_ms = 0, int port = 0) {
        socket_options_.type = TAV_SOCKET_STREAM;
        socket_options_.domain = TAV_SOCKET_IPV4;
        socket_options_.connect_timeout_ms = 10000;
        tav_http_connection_manager_options options{};
        options.bootstrap = loopback_.client;
        options.socket_options = &socket_options_;
        options.host = tav_byte_cursor_from_c_str("127.0.0.1");
        options.port = static_cast<uint32_t>(port ? port : server_->Port());
        options.max_connections = max_connections;
        options.max_connection_idle_in_milliseconds = idle_ms;
        options.shutdown_complete_user_data = this;
        options.shutdown_complete_callback = [](void *user_data) {
            auto *self = static_cast<ManagerTest *>(user_data);
            self->waiter_.update([&] { self->shutdown_ = true; });
        };
        manager_ = tav_http_connection_manager_new(tav_default_allocator(), &options);
        ASSERT_NE(manager_, nullptr);
    }

    void Acquire(Acquisition *acquisition) {
        tav_http_connection_manager_acquire_connection(
            manager_,
            [](tav_http_connection *connection, int error, void *user_data) {
                auto *a = static_cast<Acquisition *>(user_data);
                auto *self = static_cast<ManagerTest *>(nullptr);
                (void)self;
                a->connection = connection;
                a->error = error;
                __atomic_store_n(&a->done, true, __ATOMIC_RELEASE);
            },
            acquisition);
    }

    static void WaitDone(Acquisition *a) {
        while (!__atomic_load_n(&a->done, __ATOMIC_ACQUIRE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    tav_http_connection_manager_metrics Metrics() {
        tav_http_connection_manager_metrics metrics{};
        tav_http_connection_manager_fetch_metrics(manager_, &metrics);
        return metrics;
    }

    template <typename Pred> void WaitFor(Pred pred) {
        while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void ReleaseManagerAndWait() {
        tav_http_connection_manager_release(manager_);
        waiter_.wait([this] { return shutdown_; });
        manager_ = nullptr;
    }

    Loopback loopback_;
    std::unique_ptr<TestServer> server_;
    tav_socket_options socket_options_{};
    tav_http_connection_manager *manager_ = nullptr;
    Waiter waiter_;
    bool shutdown_ = false;
};

TEST(ConnectionManagerOptions, InvalidOptionsAreRefused) {
    tav_socket_options socket_options{};
    tav_http_connection_manager_options options{};
    options.max_connections = 1;
    EXPECT_EQ(tav_http_connection_manager_new(tav_default_allocator(), &options), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
    options.socket_options = &socket_options;
    options.max_connections = 0;
    EXPECT_EQ(tav_http_connection_manager_new(tav_default_allocator(), &options), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
    ClientTls tls;
    options.max_connections = 1;
    options.tls_connection_options = &tls.options;
    options.http2_prior_knowledge = true;
    EXPECT_EQ(tav_http_connection_manager_new(tav_default_allocator(), &options), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
}

TEST_F(ManagerTest, LimitQueuesTheThirdAcquisitionUntilAReleaseAndReusesThatConnection) {
    Make(2);
    Acquisition a, b, c;
    Acquire(&a);
    Acquire(&b);
    Acquire(&c);
    WaitDone(&a);
    WaitDone(&b);
    ASSERT_EQ(a.error, 0);
    ASSERT_EQ(b.error, 0);
    EXPECT_NE(a.connection, b.connection);
    EXPECT_FALSE(__atomic_load_n(&c.done, __ATOMIC_ACQUIRE));
    EXPECT_EQ(Metrics().pending_acquisition_count, 1u);
    EXPECT_EQ(Metrics().vended_connection_count, 2u);
    server_->waiter.wait([&] { return server_->connections == 2; });

    ASSERT_EQ(tav_http_connection_manager_release_connection(manager_, b.connection), 0);
    WaitDone(&c);
    EXPECT_EQ(c.error, 0);
    EXPECT_EQ(c.connection, b.connection);

    // Most recently returned first.
    tav_http_connection_manager_release_connection(manager_, a.connection);
    tav_http_connection_manager_release_connection(manager_, c.connection);
    EXPECT_EQ(Metrics().idle_connection_count, 2u);
    Acquisition d;
    Acquire(&d);
    WaitDone(&d);
    EXPECT_EQ(d.connection, c.connection);
    tav_http_connection_manager_release_connection(manager_, d.connection);
    EXPECT_EQ(tav_http_connection_manager_release_connection(manager_, d.connection), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_HTTP_CONNECTION_MANAGER_VENDED_CONNECTION_UNDERFLOW);
    ReleaseManagerAndWait();
}

TEST_F(ManagerTest, UnusableConnectionIsReleasedAndReplaced) {
    Make(1);
    Acquisition a;
    Acquire(&a);
    WaitDone(&a);
    ASSERT_EQ(a.error, 0);
    Acquisition b;
    Acquire(&b);
    tav_http_connection_stop_new_requests(a.connection);
    tav_http_connection_manager_release_connection(manager_, a.connection);
    WaitDone(&b);
    EXPECT_EQ(b.error, 0);
    EXPECT_NE(b.connection, nullptr);
    server_->waiter.wait([&] { return server_->connections == 2; });
    tav_http_connection_manager_release_connection(manager_, b.connection);
    ReleaseManagerAndWait();
}

TEST_F(ManagerTest, IdleConnectionsAreCulledAndEvictedWhenClosed) {
    // Idle long enough that a loaded machine still sees the connection idle before it is culled.
    Make(2, 1000);
    Acquisition a;
    Acquire(&a);
    WaitDone(&a);
    tav_http_connection_manager_release_connection(manager_, a.connection);
    EXPECT_EQ(Metrics().idle_connection_count, 1u);
    WaitFor([&] { return Metrics().idle_connection_count == 0; });  // culled

    Acquisition b;
    Acquire(&b);
    WaitDone(&b);
    ASSERT_EQ(b.error, 0);
    tav_http_connection_manager_release_connection(manager_, b.connection);
    ReleaseManagerAndWait();

    // Without culling, a connection the server closes leaves the idle list.
    shutdown_ = false;
    Make(2, 0);
    Acquisition c;
    Acquire(&c);
    WaitDone(&c);
    tav_http_connection_manager_release_connection(manager_, c.connection);
    EXPECT_EQ(Metrics().idle_connection_count, 1u);
    server_.reset();
    WaitFor([&] { return Metrics().idle_connection_count == 0; });
    ReleaseManagerAndWait();
}

TEST_F(ManagerTest, ReleaseFailsWaitersAndCompletesAfterEveryConnectionIsBack) {
    Make(1);
    Acquisition a, b, c;
    Acquire(&a);
    WaitDone(&a);
    Acquire(&b);
    Acquire(&c);
    tav_http_connection_manager_release(manager_);
    WaitDone(&b);
    WaitDone(&c);
    EXPECT_EQ(b.error, TAV_ERROR_HTTP_CONNECTION_MANAGER_SHUTTING_DOWN);
    EXPECT_EQ(c.error, TAV_ERROR_HTTP_CONNECTION_MANAGER_SHUTTING_DOWN);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waiter_.read([&] { return shutdown_; }));  // a connection is still out
    tav_http_connection_manager_release_connection(manager_, a.connection);
    waiter_.wait([this] { return shutdown_; });
}

TEST_F(ManagerTest, ConnectFailureFailsTheWaitingAcquisitions) {
    const int port = server_->Port();
    server_.reset();  // nothing listens any more
    Make(1, 0, port);
    Acquisition a, b;
    Acquire(&a);
    Acquire(&b);
    WaitDone(&a);
    WaitDone(&b);
    EXPECT_NE(a.error, 0);
    EXPECT_NE(b.error, 0);
    EXPECT_EQ(a.connection, nullptr);
    ReleaseManagerAndWait();
}

}  // namespace
