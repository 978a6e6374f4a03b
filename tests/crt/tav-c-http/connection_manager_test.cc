// The connection manager over real loopback connections to the in-process server: the connection
// limit, reuse order, culling, eviction on close, and the shutdown order with its callback.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "http_test_support.h"

extern "C" {
#include <tav/http/connection_manager.h>
}

using namespace HttpTest;

namespace {

// Declared ahead because Acquisition points to its fixture, while the fixture's methods take
// Acquisition pointers; ~Acquisition is defined further down, where Forget is known.
class ManagerTest;

// One acquisition of a test; its callback writes here only while the object lives (a test that stopped
// early leaves acquisitions pending, which the tear-down fails).
struct Acquisition {
    tav_http_connection *connection = nullptr;
    // Starts at -1, so that a check for 0 cannot pass before the callback has written its result.
    int error = -1;
    // Set last, by a release store, and read by an acquire load: a thread that sees true may read
    // connection and error without the mutex.
    bool done = false;
    ManagerTest *test = nullptr;
    ~Acquisition();
};

class ManagerTest : public ::testing::Test {
  public:
    // The callback holds the same mutex while it writes, so a dying Acquisition waits out a
    // callback in progress; a later one no longer finds it in live_ and leaves it alone.
    void Forget(Acquisition *a) {
        std::lock_guard<std::mutex> guard(mutex_);
        live_.erase(a);
    }

  protected:
    // A test that stopped early (a failed wait or assertion) still holds connections: they go back and
    // the manager is released, so that nothing waits for them after the test.
    void TearDown() override {
        // Null if the test made no manager or finished with ReleaseManagerAndWait.
        if (manager_ == nullptr)
            return;
        std::vector<tav_http_connection *> vended;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Taken out under the lock and released without it, since the acquisition callbacks
            // lock the same mutex.
            vended.swap(vended_);
        }
        for (tav_http_connection *connection : vended)
            tav_http_connection_manager_release_connection(manager_, connection);
        // After ReleaseManager the test's reference is already gone and must not be dropped twice.
        if (!released_)
            tav_http_connection_manager_release(manager_);
        manager_ = nullptr;
        // The shutdown callback writes to this fixture through a plain pointer, so the fixture has
        // to outlive it.
        EXPECT_TRUE(waiter_.wait([this] { return shutdown_; })) << "the manager did not shut down";
    }

    // Gives a vended connection back to the manager (the result of the release).
    int Release(tav_http_connection *connection) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // A connection that is not listed, such as one given back twice, still goes to the
            // manager, so that a test can check how it answers.
            auto at = std::find(vended_.begin(), vended_.end(), connection);
            if (at != vended_.end())
                vended_.erase(at);
        }
        return tav_http_connection_manager_release_connection(manager_, connection);
    }
    void SetUp() override {
        server_ = std::make_unique<TestServer>(loopback_, [](const ServerRequest &) {
            ServerReply reply;
            reply.body = "ok";
            return reply;
        });
        ASSERT_NE(server_->Port(), 0);
    }

    // Port 0 means the port of the running server. A test that has already destroyed server_ must
    // pass a port, because server_ is null by then.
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
        // One test makes a second manager after the first; a leftover true would keep TearDown
        // from releasing the new one.
        released_ = false;
        manager_ = tav_http_connection_manager_new(tav_default_allocator(), &options);
        ASSERT_NE(manager_, nullptr);
    }

    void Acquire(Acquisition *acquisition) {
        acquisition->test = this;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Registered before the request goes out, so that even an immediate callback finds the
            // acquisition live.
            live_.insert(acquisition);
        }
        // The callback gets this heap object instead of the Acquisition, which may have left the
        // test's stack by then; the pointer inside is only a key until live_ confirms it.
        struct Ticket {
            ManagerTest *test;
            Acquisition *acquisition;
        };
        tav_http_connection_manager_acquire_connection(
            manager_,
            [](tav_http_connection *connection, int error, void *user_data) {
                // Takes ownership, so the ticket is freed on the early return as well.
                const std::unique_ptr<Ticket> ticket(static_cast<Ticket *>(user_data));
                ManagerTest *test = ticket->test;
                std::lock_guard<std::mutex> guard(test->mutex_);
                // Recorded before the live_ check: a connection vended to an Acquisition that is
                // gone must still be given back by TearDown.
                if (connection != nullptr)
                    test->vended_.push_back(connection);
                if (test->live_.count(ticket->acquisition) == 0)
                    return;
                Acquisition *a = ticket->acquisition;
                a->connection = connection;
                a->error = error;
                __atomic_store_n(&a->done, true, __ATOMIC_RELEASE);
            },
            new Ticket{this, acquisition});
    }

    // Whether the acquisition's callback came within the wait limit (a failure at the caller's line when
    // not: a manager that never vends must fail the test, not hang it).
    static bool WaitDone(Acquisition *a, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
        return quarry_test::PollUntil(
            [a] { return __atomic_load_n(&a->done, __ATOMIC_ACQUIRE); },
            "the acquisition's callback",
            std::chrono::milliseconds(2),
            file,
            line);
    }

    // Every call takes a new snapshot, so figures from two calls can belong to different moments.
    tav_http_connection_manager_metrics Metrics() {
        tav_http_connection_manager_metrics metrics{};
        tav_http_connection_manager_fetch_metrics(manager_, &metrics);
        return metrics;
    }

    template <typename Pred> bool WaitFor(Pred pred, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
        return quarry_test::PollUntil(pred, "the manager's metrics", std::chrono::milliseconds(5), file, line);
    }

    // Leaves manager_ set, because connections still out have to be given back through it.
    void ReleaseManager() {
        tav_http_connection_manager_release(manager_);
        released_ = true;
    }

    // For tests that have returned all their connections; one still out would hold up the shutdown
    // until the wait fails. Clearing manager_ makes TearDown a no-op.
    void ReleaseManagerAndWait() {
        ReleaseManager();
        manager_ = nullptr;
        ASSERT_TRUE(waiter_.wait([this] { return shutdown_; }));
    }

    // Declared before server_ and so destroyed after it: the server is built on this loopback.
    Loopback loopback_;
    std::unique_ptr<TestServer> server_;
    tav_socket_options socket_options_{};
    tav_http_connection_manager *manager_ = nullptr;
    Waiter waiter_;
    // Make does not clear this. A test that makes a second manager sets it to false first, or the
    // next wait would end at once on the first manager's shutdown.
    bool shutdown_ = false;
    bool released_ = false;
    std::mutex mutex_;
    std::set<Acquisition *> live_;
    std::vector<tav_http_connection *> vended_; // vended and not given back
};

Acquisition::~Acquisition() {
    // Null if the object was never passed to Acquire.
    if (test != nullptr)
        test->Forget(this);
}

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
    // Back to 1, so that the zero limit of the previous case cannot be what is refused here.
    options.max_connections = 1;
    options.tls_connection_options = &tls.options;
    options.http2_prior_knowledge = true;
    EXPECT_EQ(tav_http_connection_manager_new(tav_default_allocator(), &options), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
}

// With a limit of 2, a and b are vended and c waits: 1 pending, 2 vended. Releasing b hands its
// connection to c. Then a and c go back in that order, and d gets the one returned last, c's.
TEST_F(ManagerTest, LimitQueuesTheThirdAcquisitionUntilAReleaseAndReusesThatConnection) {
    Make(2);
    Acquisition a, b, c;
    Acquire(&a);
    Acquire(&b);
    Acquire(&c);
    ASSERT_TRUE(WaitDone(&a));
    ASSERT_TRUE(WaitDone(&b));
    ASSERT_EQ(a.error, 0);
    ASSERT_EQ(b.error, 0);
    EXPECT_NE(a.connection, b.connection);
    EXPECT_FALSE(__atomic_load_n(&c.done, __ATOMIC_ACQUIRE));
    EXPECT_EQ(Metrics().pending_acquisition_count, 1u);
    EXPECT_EQ(Metrics().vended_connection_count, 2u);
    // Waited for, because the server may count a connection later than the client reports it.
    ASSERT_TRUE(server_->waiter.wait([&] { return server_->connections == 2; }));

    ASSERT_EQ(Release(b.connection), 0);
    ASSERT_TRUE(WaitDone(&c));
    EXPECT_EQ(c.error, 0);
    EXPECT_EQ(c.connection, b.connection);

    // Most recently returned first.
    Release(a.connection);
    Release(c.connection);
    EXPECT_EQ(Metrics().idle_connection_count, 2u);
    Acquisition d;
    Acquire(&d);
    ASSERT_TRUE(WaitDone(&d));
    EXPECT_EQ(d.connection, c.connection);
    Release(d.connection);
    // The release before this one returned the last vended connection, so the count would fall
    // below zero; the manager refuses instead.
    EXPECT_EQ(Release(d.connection), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_HTTP_CONNECTION_MANAGER_VENDED_CONNECTION_UNDERFLOW);
    ReleaseManagerAndWait();
}

TEST_F(ManagerTest, UnusableConnectionIsReleasedAndReplaced) {
    Make(1);
    Acquisition a;
    Acquire(&a);
    ASSERT_TRUE(WaitDone(&a));
    ASSERT_EQ(a.error, 0);
    Acquisition b;
    Acquire(&b);
    // Must come before the release: the connection then comes back open to no new requests, and
    // with a limit of 1 b can be served only by a replacement.
    tav_http_connection_stop_new_requests(a.connection);
    Release(a.connection);
    ASSERT_TRUE(WaitDone(&b));
    EXPECT_EQ(b.error, 0);
    EXPECT_NE(b.connection, nullptr);
    // The server's count shows the replacement. Comparing the two pointers would not, since a
    // freed address can be used again.
    ASSERT_TRUE(server_->waiter.wait([&] { return server_->connections == 2; }));
    Release(b.connection);
    ReleaseManagerAndWait();
}

TEST_F(ManagerTest, IdleConnectionsAreCulledAndEvictedWhenClosed) {
    // Idle long enough that a loaded machine still sees the connection idle before it is culled.
    Make(2, 1000);
    Acquisition a;
    Acquire(&a);
    ASSERT_TRUE(WaitDone(&a));
    Release(a.connection);
    EXPECT_EQ(Metrics().idle_connection_count, 1u);
    ASSERT_TRUE(WaitFor([&] { return Metrics().idle_connection_count == 0; })); // culled

    Acquisition b;
    Acquire(&b);
    ASSERT_TRUE(WaitDone(&b));
    ASSERT_EQ(b.error, 0);
    Release(b.connection);
    ReleaseManagerAndWait();

    // Without culling, a connection the server closes leaves the idle list.
    shutdown_ = false;
    // Has to run before server_ is reset below, as it reads the server's port.
    Make(2, 0);
    Acquisition c;
    Acquire(&c);
    ASSERT_TRUE(WaitDone(&c));
    Release(c.connection);
    EXPECT_EQ(Metrics().idle_connection_count, 1u);
    server_.reset();
    ASSERT_TRUE(WaitFor([&] { return Metrics().idle_connection_count == 0; }));
    ReleaseManagerAndWait();
}

// The single connection is held by a, so b and c are still queued when the manager is released.
// They fail at once, but the shutdown callback waits for a's connection.
TEST_F(ManagerTest, ReleaseFailsWaitersAndCompletesAfterEveryConnectionIsBack) {
    Make(1);
    Acquisition a, b, c;
    Acquire(&a);
    ASSERT_TRUE(WaitDone(&a));
    Acquire(&b);
    Acquire(&c);
    ReleaseManager();
    ASSERT_TRUE(WaitDone(&b));
    ASSERT_TRUE(WaitDone(&c));
    EXPECT_EQ(b.error, TAV_ERROR_HTTP_CONNECTION_MANAGER_SHUTTING_DOWN);
    EXPECT_EQ(c.error, TAV_ERROR_HTTP_CONNECTION_MANAGER_SHUTTING_DOWN);
    // Leaves time for a premature shutdown callback to show itself before the check that none
    // came.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waiter_.read([&] { return shutdown_; })); // a connection is still out
    Release(a.connection);
    EXPECT_TRUE(waiter_.wait([this] { return shutdown_; }));
}

TEST_F(ManagerTest, ConnectFailureFailsTheWaitingAcquisitions) {
    // Saved while the server exists; the manager then connects to a port that was just closed.
    const int port = server_->Port();
    server_.reset(); // nothing listens any more
    Make(1, 0, port);
    Acquisition a, b;
    Acquire(&a);
    Acquire(&b);
    ASSERT_TRUE(WaitDone(&a));
    ASSERT_TRUE(WaitDone(&b));
    // Only non-zero is required, as the exact error depends on how the connect fails.
    EXPECT_NE(a.error, 0);
    EXPECT_NE(b.error, 0);
    EXPECT_EQ(a.connection, nullptr);
    ReleaseManagerAndWait();
}

} // namespace
