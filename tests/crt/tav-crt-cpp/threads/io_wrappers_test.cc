// Object-layer I/O wrappers: event-loop groups, socket options, channel handlers, and the start-up
// handle's default group.
#include <tav/common/processor.h>
#include <tav/crt/api.h>
#include <tav/crt/io/bootstrap.h>
#include <tav/crt/io/channel_handler.h>
#include <tav/crt/io/event_loop_group.h>
#include <tav/crt/io/host_resolver.h>
#include <tav/crt/io/socket_options.h>
#include <tav/crt/io/tls_options.h>
#include <tav/io/event_loop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <vector>

#include "support/bounded_wait.h"

namespace {

using namespace Tav::Crt;
using namespace Tav::Crt::Io;

// Runs the I/O wrappers against the live runtime and checks what each one reports after it is
// built, moved, copied or released. Wrappers convert to bool for validity and expose the runtime
// object through GetUnderlyingHandle. Apart from the socket option test, each test declares its
// ApiHandle first, so C++ destroys it after the wrappers below it. Results that arrive on runtime
// threads are written under a mutex and announced on a condition variable, and the test thread
// picks them up through quarry_test::WaitUntil.
TEST(IoWrappers, EventLoopGroupsAndMoves) {
    ApiHandle handle;
    EventLoopGroup group(0);
    ASSERT_TRUE(group);
    // A group asked for 0 threads is expected to take half the processors, with a floor of one
    // loop: 8 processors give 4, while 1 processor gives 1 / 2 = 0, which is raised to 1.
    size_t expected = tav_system_info_processor_count() / 2;
    if (expected == 0) {
        expected = 1;
    }
    EXPECT_EQ(tav_event_loop_group_get_loop_count(group.GetUnderlyingHandle()), expected);

    EventLoopGroup moved(std::move(group));
    EXPECT_TRUE(moved);
    EXPECT_NE(moved.GetUnderlyingHandle(), nullptr);
    // A moved-from wrapper can still be queried: it converts to false, has a null handle and
    // reports TAV_ERROR_UNKNOWN.
    EXPECT_FALSE(group);
    EXPECT_EQ(group.LastError(), TAV_ERROR_UNKNOWN);
    EXPECT_EQ(group.GetUnderlyingHandle(), nullptr);

    EventLoopGroup two(2);
    // Here the target already holds a two-loop group, so move assignment has to replace a live
    // handle and not just fill an empty one.
    two = std::move(moved);
    EXPECT_EQ(tav_event_loop_group_get_loop_count(two.GetUnderlyingHandle()), expected);

    // The handle's default group is made once and released by the handle.
    EventLoopGroup *first = ApiHandle::GetOrCreateStaticDefaultEventLoopGroup();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(*first);
    EXPECT_EQ(ApiHandle::GetOrCreateStaticDefaultEventLoopGroup(), first);
}

TEST(IoWrappers, SocketOptionDefaults) {
    SocketOptions options;
    EXPECT_EQ(options.GetSocketType(), SocketType::Stream);
    EXPECT_EQ(options.GetSocketDomain(), SocketDomain::IPv4);
    EXPECT_EQ(options.GetConnectTimeoutMs(), 3000u);
    EXPECT_EQ(options.GetKeepAliveIntervalSec(), 0);
    EXPECT_EQ(options.GetKeepAliveTimeoutSec(), 0);
    EXPECT_EQ(options.GetKeepAliveMaxFailedProbes(), 0);
    EXPECT_FALSE(options.GetKeepAlive());
}

// A handler that passes nothing on and records the task statuses it sees.
struct Destroyed {
    // This state lives outside the handler because the handler's own mutex and condition variable
    // die with it and could not report its destruction.
    std::mutex mutex;
    std::condition_variable cv;
    bool destroyed = false;
};

// Shared ownership decides this handler's lifetime: the test holds references and the seat in the
// channel holds another. The Destroyed object it points to is not owned and must outlive it.
class RecordingHandler : public ChannelHandler {
  public:
    explicit RecordingHandler(Destroyed *destroyed) : m_destroyed(destroyed) {}
    ~RecordingHandler() override {
        // Setting the flag and notifying under the lock means a waiter cannot miss the signal
        // between testing its predicate and going to sleep.
        std::lock_guard<std::mutex> lock(m_destroyed->mutex);
        m_destroyed->destroyed = true;
        m_destroyed->cv.notify_all();
    }
    // Guards statuses, which the channel's thread appends to while the test thread reads. It is
    // public so that the test can wait on it directly.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<TaskStatus> statuses;
    bool shut_down = false;

    void Schedule(std::chrono::nanoseconds delay) {
        // The closure holds a bare this pointer, so the handler must stay alive until the task has
        // run. The status is stored whatever it is, which lets the test tell a real run from
        // another outcome.
        ScheduleTask(
            [this](TaskStatus status) {
                std::lock_guard<std::mutex> lock(mutex);
                statuses.push_back(status);
                cv.notify_all();
            },
            delay);
    }
    size_t Downstream() const { return DownstreamReadWindow(); }
    void ShutDown() { ShutDownChannel(0); }

  protected:
    Destroyed *m_destroyed;
    int ProcessReadMessage(tav_io_message *) override { return 0; }
    int ProcessWriteMessage(tav_io_message *) override { return 0; }
    int IncrementReadWindow(size_t) override { return 0; }
    void ProcessShutdown(ChannelDirection dir, int errorCode, bool freeScarce) override {
        // This handler has nothing pending, so it reports completion within the call and hands the
        // direction, error code and flag back unchanged.
        OnShutdownComplete(dir, errorCode, freeScarce);
    }
    // This is the handler's own window. It is not the value Downstream returns, which the test
    // expects to be 0.
    size_t InitialWindowSize() override { return 1024; }
    size_t MessageOverhead() override { return 0; }
};

struct ChannelState {
    std::mutex mutex;
    std::condition_variable cv;
    bool setup = false;
    bool shutdown = false;
    // Starts at -1 so that a result nobody wrote cannot pass for the success value 0.
    int setup_error = -1;
};

TEST(IoWrappers, ChannelHandlerSeatsRunsTasksAndIsReleasedByTheRuntime) {
    ApiHandle handle;
    EventLoopGroup group(1);
    ASSERT_TRUE(group);
    ChannelState state;
    tav_channel_options options{};
    options.event_loop = tav_event_loop_group_get_next_loop(group.GetUnderlyingHandle());
    // A lambda without captures converts to the plain function pointer a C callback needs, so the
    // state has to come in through the user pointer.
    options.on_setup_completed = [](tav_channel *, int error, void *user) {
        auto *s = static_cast<ChannelState *>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->setup = true;
        s->setup_error = error;
        s->cv.notify_all();
    };
    options.on_shutdown_completed = [](tav_channel *, int, void *user) {
        auto *s = static_cast<ChannelState *>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->shutdown = true;
        s->cv.notify_all();
    };
    options.setup_user_data = &state;
    options.shutdown_user_data = &state;
    tav_channel *channel = tav_channel_new(ApiAllocator(), &options);
    // A non-null channel is not yet a ready one. The outcome of set-up comes through the callback,
    // so the test waits for it before scheduling anything.
    ASSERT_NE(channel, nullptr);
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        ASSERT_TRUE(quarry_test::WaitUntil(
            state.cv, lock, [&] { return state.setup; }, "the channel set-up"));
    }
    // Reading without the lock is fine here: the callback wrote the error in the same locked
    // section as the flag the test has just seen.
    ASSERT_EQ(state.setup_error, 0);

    Destroyed destroyed;
    auto handler = std::make_shared<RecordingHandler>(&destroyed);
    // Everything on the channel happens on its thread: seat the handler and schedule a task; the task
    // shuts the channel down once it ran.
    struct Setup {
        // The task is embedded by value in a local object, so setup must stay in scope until the
        // callback has run.
        tav_channel_task task;
        tav_channel *channel;
        std::shared_ptr<RecordingHandler> handler;
        // Starts at 99 so that the later check for 0 proves the task really wrote it.
        size_t downstream = 99;
    } setup;
    setup.channel = channel;
    setup.handler = handler;
    tav_channel_task_init(
        &setup.task,
        [](tav_channel_task *, void *arg, tav_task_status) {
            auto *s = static_cast<Setup *>(arg);
            // The order matters: the slot joins the channel, then receives the handler, and only
            // then are the window read and a task scheduled through that seat.
            tav_channel_slot *slot = tav_channel_slot_new(s->channel);
            tav_channel_slot_insert_end(s->channel, slot);
            tav_channel_slot_set_handler(slot, s->handler->SeatForCInterop(s->handler));
            s->downstream = s->handler->Downstream();
            s->handler->Schedule(std::chrono::nanoseconds(0));
        },
        &setup,
        "test-setup");
    tav_channel_schedule_task_now(channel, &setup.task);
    // Drops one of the test's two references; setup.handler keeps the handler reachable for the
    // wait below.
    handler.reset();
    {
        std::unique_lock<std::mutex> lock(setup.handler->mutex);
        ASSERT_TRUE(quarry_test::WaitUntil(
            setup.handler->cv, lock, [&] { return setup.handler->statuses.size() == 1; }, "the task"));
        // RunReady shows that the task was run normally and not just handed back.
        EXPECT_EQ(setup.handler->statuses[0], TaskStatus::RunReady);
    }
    tav_channel_shutdown(channel, 0);
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        ASSERT_TRUE(quarry_test::WaitUntil(
            state.cv, lock, [&] { return state.shutdown; }, "the channel shutdown"));
    }
    // The handler sits in the last slot, so nothing downstream offers a window.
    EXPECT_EQ(setup.downstream, 0u);
    // The test's last reference has to go before the channel is destroyed. If it stayed, the
    // destructor could not run until setup left scope, and the wait below would fail.
    setup.handler.reset();
    tav_channel_destroy(channel);
    // The runtime's destruction of its handler drops the last owner.
    std::unique_lock<std::mutex> lock(destroyed.mutex);
    EXPECT_TRUE(quarry_test::WaitUntil(
        destroyed.cv, lock, [&] { return destroyed.destroyed; }, "the handler's destruction"));
}

} // namespace

namespace {

TEST(IoWrappers, StartPathBuildsGroupResolverBootstrapAndTlsContext) {
    ApiHandle handle;
    // Declared outside the block because the callback refers to it while the bootstrap is being
    // destroyed. It is atomic since that callback may run on another thread.
    std::atomic<bool> shutdown_called{false};
    {
        // Declared ahead of the inner block so that it outlives the group and resolver wrappers it
        // is built from.
        std::unique_ptr<ClientBootstrap> bootstrap;
        {
            EventLoopGroup group(0);
            ASSERT_TRUE(group);
            DefaultHostResolver resolver(group, 8, 30);
            ASSERT_TRUE(resolver);
            EXPECT_EQ(resolver.GetConfig()->max_ttl, 30u);
            bootstrap = std::make_unique<ClientBootstrap>(group, resolver);
            ASSERT_TRUE(*bootstrap);
            EXPECT_NE(bootstrap->GetUnderlyingHandle(), nullptr);
            // Makes the bootstrap's destructor wait for shutdown. Without it, the check after the
            // block could run before the callback.
            bootstrap->EnableBlockingShutdown();
            bootstrap->SetShutdownCompleteCallback([&shutdown_called] { shutdown_called = true; });
        }
        // The group and resolver wrappers are gone; the bootstrap keeps the runtime objects alive.
        auto options = TlsContextOptions::InitDefaultClient();
        ASSERT_TRUE(options);
        TlsContext context(options, TlsMode::CLIENT);
        ASSERT_TRUE(context);
        TlsConnectionOptions connection = context.NewConnectionOptions();
        ASSERT_TRUE(connection);
        // A copy is independent: dropping the original leaves it usable.
        auto copy = std::make_unique<TlsConnectionOptions>(connection);
        // Assigning an empty object releases what the original held while the copy lives on.
        connection = TlsConnectionOptions();
        ASSERT_TRUE(*copy);
        ByteCursor name = ByteCursorFromCString("quarry.example");
        EXPECT_TRUE(copy->SetServerName(name));
        EXPECT_TRUE(copy->SetAlpnList("h2;http/1.1"));
        // The bootstrap is still in scope, so losing the group and resolver wrappers must not have
        // started its shutdown.
        EXPECT_FALSE(shutdown_called);
    }
    // The blocking destructor returned only after the shut-down callback ran.
    EXPECT_TRUE(shutdown_called);
}

TEST(IoWrappers, InvalidTlsContextGivesUninitialisedOptions) {
    ApiHandle handle;
    TlsContext invalid;
    EXPECT_FALSE(invalid);
    // An invalid context does not fail loudly here: it hands out options that convert to false,
    // and their setters then return false with an error code set.
    TlsConnectionOptions options = invalid.NewConnectionOptions();
    EXPECT_FALSE(options);
    ByteCursor name = ByteCursorFromCString("host");
    EXPECT_FALSE(options.SetServerName(name));
    EXPECT_NE(options.LastError(), 0);
    TlsContextOptions moved_from = TlsContextOptions::InitDefaultClient();
    TlsContextOptions target(std::move(moved_from));
    EXPECT_TRUE(target);
    EXPECT_FALSE(moved_from);
    EXPECT_FALSE(moved_from.SetAlpnList("h2"));
}

TEST(IoWrappers, StaticDefaultsAndCachedResolution) {
    ApiHandle handle;
    DefaultHostResolver *resolver = ApiHandle::GetOrCreateStaticDefaultHostResolver();
    ASSERT_NE(resolver, nullptr);
    EXPECT_EQ(ApiHandle::GetOrCreateStaticDefaultHostResolver(), resolver);
    EXPECT_EQ(resolver->GetConfig()->max_ttl, 8u);
    ClientBootstrap *bootstrap = ApiHandle::GetOrCreateStaticDefaultClientBootstrap();
    ASSERT_NE(bootstrap, nullptr);
    EXPECT_TRUE(*bootstrap);
    EXPECT_EQ(ApiHandle::GetOrCreateStaticDefaultClientBootstrap(), bootstrap);

    // First lookup on the resolver's thread; once cached, the answer comes before ResolveHost returns.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int error = -1;
    size_t count = 0;
    // The callback captures locals by reference and may run on the resolver's thread, so the test
    // must not leave this scope before done is set.
    ASSERT_TRUE(resolver->ResolveHost("localhost", [&](HostResolver &, const Vector<HostAddress> &addresses, int err) {
        std::lock_guard<std::mutex> lock(mutex);
        error = err;
        count = addresses.size();
        done = true;
        cv.notify_all();
    }));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(quarry_test::WaitUntil(
            cv, lock, [&] { return done; }, "the resolver's answer"));
    }
    ASSERT_EQ(error, 0);
    EXPECT_GE(count, 1u);
    std::thread::id caller = std::this_thread::get_id();
    // A default thread id stands for no thread, so it cannot equal the caller's. These locals need
    // no lock because the cached answer is expected on this thread, before ResolveHost returns.
    std::thread::id answered_on;
    bool answered = false;
    ASSERT_TRUE(resolver->ResolveHost("localhost", [&](HostResolver &, const Vector<HostAddress> &addresses, int err) {
        answered_on = std::this_thread::get_id();
        answered = err == 0 && !addresses.empty();
    }));
    EXPECT_TRUE(answered);
    EXPECT_EQ(answered_on, caller);
}

TEST(IoWrappers, NonBlockingHandleReturnsWithoutWaiting) {
    ApiHandle handle;
    // Must be set before the handle is destroyed at the end of the test. The default bootstrap is
    // created so that there is something left to shut down at that point.
    handle.SetShutdownBehavior(ApiHandleShutdownBehavior::NonBlocking);
    ASSERT_NE(ApiHandle::GetOrCreateStaticDefaultClientBootstrap(), nullptr);
}

} // namespace
