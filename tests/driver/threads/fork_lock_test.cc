// A child forked while another thread of its parent holds one of the locks that the fork handlers
// hold gets that lock free. In each case a thread of the parent takes one lock and keeps it until the
// fork waits for it in a handler (the forking thread blocks in a futex) or has returned without it;
// the child makes the calls a forked program makes (an environment and a connection of its own, the
// connect refused with the forked child's message, both freed), each of which takes the lock, then
// begins its exit as the SDK's exit sentinel does, which takes the SDK's exit state's mutex. A lock
// the handlers leave out is still held, by a thread the child does not have, in the child's copy: the
// child never ends, and the case names its last step. A pair of locks that nest is held in its
// nesting, the inner one taken while the fork waits in the handlers, so that handlers that take the
// pair in the other order leave the two threads waiting for each other (the holder gives up after a
// bounded wait, and the case fails). Rather than count on another thread happening to hold a lock at
// a fork, each case holds it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <tav/core/utils/process_exit.h>

#include "driver.h"
#include "odbc_api.h"
#include "secret_registry.h"
#include "tav_sdk_init.h"
#include "support/blocked_thread.h"
#include "support/bounded_wait.h"
#include "support/reap.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

// Declared a friend by the driver object.
struct DriverForkLocks {
    static HandleLock& EnvironmentTable(Driver& driver) { return driver.environmentMutex_; }
    static std::mutex& EnvironmentReleaseCount(Driver& driver) { return driver.environmentReleases_.mutex_; }
    static std::mutex& Registry(Driver& driver) { return driver.registryMutex_; }
    static std::mutex& ReleaseWait(Driver& driver) { return driver.releaseMutex_; }
    static std::atomic<int>& Releasing(Driver& driver) { return driver.releasing_; }
    // Waits, as an owner that goes does, until no environment is being destroyed.
    static void WaitForEnvironmentReleases(Driver& driver) {
        driver.WaitForReleases(driver.environmentReleases_, nullptr);
    }
};

namespace quarry_test {
namespace {

using namespace std::chrono_literals;

// The steps of ChildCalls, by the number it notes as it begins each (in memory it shares with its
// parent, which names the step of a child that does not end).
const char* const kCallSteps[] = {
    "the allocation of an environment", "its ODBC version",
    "the allocation of a connection",   "the connect",
    "the connect's diagnostic record",  "the free of the connection",
    "the free of the environment",      "its exit's start (ProcessExit::Begin, the SDK's exit state)"};

// A step counter in memory shared with the children forked after it is made.
class SharedStep {
public:
    SharedStep()
        : memory_(mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {
        if (memory_ == MAP_FAILED) throw std::bad_alloc();
        step_ = new (memory_) std::atomic<int>(0);
    }
    ~SharedStep() { munmap(memory_, sizeof(std::atomic<int>)); }
    SharedStep(const SharedStep&) = delete;
    SharedStep& operator=(const SharedStep&) = delete;
    std::atomic<int>& operator*() const { return *step_; }

private:
    void* memory_;
    std::atomic<int>* step_;
};

// The child's calls, and the start of its exit; 0 when each answered as a forked child's should.
int ChildCalls(std::atomic<int>& step) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    step.store(0);
    if (api::DriverAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env) != SQL_SUCCESS) return 10;
    step.store(1);
    if (api::DriverSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0) !=
        SQL_SUCCESS) {
        return 11;
    }
    step.store(2);
    if (api::DriverAllocHandle(SQL_HANDLE_DBC, env, &dbc) != SQL_SUCCESS) return 12;
    step.store(3);
    SQLCHAR connection[] = "Driver=Quarry;TavRegion=us-east-1;UID=alice;PWD=secret;";
    if (api::DriverDriverConnect<SQLCHAR>(dbc, nullptr, connection, SQL_NTS, nullptr, 0, nullptr,
                                          SQL_DRIVER_NOPROMPT) != SQL_ERROR) {
        return 13;
    }
    step.store(4);
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[512] = {};
    SQLSMALLINT length = 0;
    if (api::DriverGetDiagRec<SQLCHAR>(SQL_HANDLE_DBC, dbc, 1, state, &native, message, sizeof message, &length) !=
            SQL_SUCCESS ||
        std::strcmp(reinterpret_cast<char*>(state), "HY000") != 0) {
        return 14;
    }
    step.store(5);
    if (api::DriverFreeHandle(SQL_HANDLE_DBC, dbc) != SQL_SUCCESS) return 15;
    step.store(6);
    if (api::DriverFreeHandle(SQL_HANDLE_ENV, env) != SQL_SUCCESS) return 16;
    // What the SDK's exit sentinel does first as a forked program ends. The child then ends without
    // the rest of an exit: the sanitizers' exit checks would count the parent's threads, which the
    // child does not have, as never joined.
    step.store(7);
    Tav::Utils::ProcessExit::Begin();
    return 0;
}

// How the child `pid` ended (tests/support/reap.h:Describe), bounded at 10 s.
std::string Reaped(pid_t pid) {
    if (pid < 0) return "no fork";
    return quarry_test::Describe(ReapWithin(pid, 10s));
}

// How a thread of the parent holds a lock: it takes the lock, calls `whileHeld`, which returns once
// the fork waits for the lock in a handler or has returned without it, and releases the lock.
using Hold = std::function<void(const std::function<void()>& whileHeld)>;

// Forks while another thread holds a lock (`hold`, on that thread); how the child ended, with its
// last step (ChildCalls) when it did not end. AddressSanitizer's allocator holds none of its locks
// across a fork, so no other thread may be inside it at that moment: the holding thread allocates
// nothing from its hold until the fork has returned in the parent (its end included: it waits for
// that before it returns).
std::string ForkWhileHeld(const Hold& hold) {
    SharedStep step;
    const long forker = ThisThreadId();
    std::atomic<bool> held{false};
    std::atomic<bool> forking{false};
    std::atomic<bool> forked{false};
    const std::function<void()> whileHeld = [&] {
        held.store(true);
        PollUntil([&] { return forked.load() || (forking.load() && BlockedIn(forker, SYS_futex)); },
                  "the fork to wait for the held lock in a handler, or to return");
    };
    BoundedThread holder([&] {
        hold(whileHeld);
        PollUntil([&] { return forked.load(); }, "the fork to return");
    });
    const bool ready = PollUntil([&] { return held.load(); }, "the thread to hold the lock");
    forking.store(true);
    const pid_t pid = ready ? fork() : -1;
    if (pid == 0) syscall(SYS_exit_group, ChildCalls(*step));
    forked.store(true);
    holder.Join("the thread that held the lock to let it go");
    const std::string end = Reaped(pid);
    return end == "exit 0" || pid < 0 ? end : end + "; the child's last step: " + kCallSteps[(*step).load()];
}

// Holds `mutex` alone, as long as the fork needs.
template <typename Mutex>
Hold Alone(Mutex& mutex) {
    return [&mutex](const std::function<void()>& whileHeld) {
        std::lock_guard<Mutex> lock(mutex);
        whileHeld();
    };
}

// The log's mutex as Nested takes it (outer or inner), through the log's fork entry points.
struct LogMutex {
    Logger& log;
    void lock() { log.LockForFork(); }
    bool try_lock() { return log.TryLockForFork(); }
    void unlock() { log.UnlockAfterFork(); }
};

// The secret registry's mutex as Nested takes it, through its fork entry points.
struct SecretMutex {
    void lock() { SecretRegistry::LockForFork(); }
    bool try_lock() { return SecretRegistry::TryLockForFork(); }
    void unlock() { SecretRegistry::UnlockAfterFork(); }
};

// Holds `outer`, and once the fork waits in a handler takes `inner` under it, as the driver nests the
// two; gives up (a failure: `what` it waited for) when `inner` stays taken for the whole wait.
template <typename Outer, typename Inner>
Hold Nested(Outer& outer, Inner& inner, const char* what) {
    return [&outer, &inner, what](const std::function<void()>& whileHeld) {
        outer.lock();
        whileHeld();
        if (PollUntil([&] { return inner.try_lock(); }, what)) inner.unlock();
        outer.unlock();
    };
}

TEST(ForkLocks, AChildForkedWhileAParentThreadHoldsALockGetsItFree) {
    Driver& driver = Driver::instance();
    Logger& log = driver.GetLogger();
    const LogLevel level = log.GetLogLevel();
    // Every call of the child writes lines (the log's mutex), here to no file.
    log.SetLogLevel(LogLevel::TRACE);
    struct Case {
        const char* lock;
        Hold hold;
    };
    HandleLock& table = DriverForkLocks::EnvironmentTable(driver);
    std::mutex& count = DriverForkLocks::EnvironmentReleaseCount(driver);
    std::mutex& registry = DriverForkLocks::Registry(driver);
    std::mutex& wait = DriverForkLocks::ReleaseWait(driver);
    std::atomic<int>& releasing = DriverForkLocks::Releasing(driver);
    LogMutex logMutex{log};
    SecretMutex secrets;
    // A secret registered: the child's lines and records scrub against the registry, under its mutex.
    SecretHold registered;
    registered.Keep("a-registered-secret");
    // The one list of the mutexes the fork handlers hold (src/driver/driver.h says why, and in which
    // order): a row for each, in the handlers' order (the driver's, then the SDK's), then a row for each
    // pair of them that nests. A mutex added to the handlers gets its row here. Last, the mutexes the
    // handlers do not hold, which a child's calls must therefore never take.
    const Case cases[] = {
        {"the environment table's", Alone(table)},
        {"the environment table's release count's", Alone(count)},
        {"the registry's", Alone(registry)},
        // A release waiting for a call inside, between two of its looks.
        {"the release wait's",
         [&](const std::function<void()>& whileHeld) {
             releasing.fetch_add(1);
             wait.lock();
             whileHeld();
             wait.unlock();
             releasing.fetch_sub(1);
         }},
        {"the log's",
         [&](const std::function<void()>& whileHeld) {
             log.LockForFork();
             whileHeld();
             log.UnlockAfterFork();
         }},
        // Taken by every line and record of the child, a secret being registered.
        {"the secret registry's",
         [&](const std::function<void()>& whileHeld) {
             SecretRegistry::LockForFork();
             whileHeld();
             SecretRegistry::UnlockAfterFork();
         }},
        // Taken by the child only as its exit begins (ChildCalls' last step). SleepFor calls its
        // stop under the exit state's mutex.
        {"the SDK's exit state's",
         [&](const std::function<void()>& whileHeld) {
             Tav::Utils::ProcessExit::SleepFor(kWaitLimit, [&] {
                 whileHeld();
                 return true;
             });
         }},
        // The pairs that nest (the lock order at the top of driver.h): the inner one is taken while the
        // fork waits in the handlers, which handlers that took it before the outer one would hold there.
        // The last two nest in a forked child only.
        {"the environment table's, then its release count's under it (ReleaseFromTable)",
         Nested(table, count,
                "the release count's mutex under the environment table's while a fork waits in the handlers "
                "(they hold the count's before the table's, against the lock order: a deadlock)")},
        {"the environment table's, then the registry's under it (StandInForInherited)",
         Nested(table, registry,
                "the registry's mutex under the environment table's while a fork waits in the handlers (they "
                "hold the registry's before the table's, against the lock order: a deadlock)")},
        {"the environment table's, then the log's under it (StandInForInherited)",
         Nested(table, logMutex,
                "the log's mutex under the environment table's while a fork waits in the handlers (they hold "
                "the log's before the table's, against the lock order: a deadlock)")},
        {"the environment table's, then the secret registry's under it (a line of StandInForInherited)",
         Nested(table, secrets,
                "the secret registry's mutex under the environment table's while a fork waits in the handlers "
                "(they hold the secret registry's before the table's, against the lock order: a deadlock)")},
        {"the log's, then the secret registry's under it (a notice of the log on standard error)",
         Nested(logMutex, secrets,
                "the secret registry's mutex under the log's while a fork waits in the handlers (they hold the "
                "secret registry's before the log's, against the lock order: a deadlock)")},
        // No mutex of the driver's: the C++ library's pool of sixteen behind std::atomic_load and
        // std::atomic_store on a shared_ptr, one picked by a hash of the pointer's address and shared by
        // every such operation in the process, which any thread may be inside at a fork. All sixteen are
        // held, through the library's own lock of one (std::_Sp_locker), on addresses whose hashes differ
        // in the bits that pick it. The child's connect and free take none of them.
        {"every mutex of the C++ library's pool behind the atomic operations on a shared_ptr",
         [](const std::function<void()>& whileHeld) {
             static const char addresses[1024] = {};
             const void* picked[16] = {};
             for (const char& address : addresses) {
                 const size_t key = std::_Hash_impl::hash(static_cast<const void*>(&address)) & 0xf;
                 if (picked[key] == nullptr) picked[key] = &address;
             }
             alignas(std::_Sp_locker) unsigned char lockers[16][sizeof(std::_Sp_locker)];
             for (int i = 0; i < 16; ++i) {
                 if (picked[i] != nullptr) new (lockers[i]) std::_Sp_locker(picked[i]);
             }
             whileHeld();
             for (int i = 0; i < 16; ++i) {
                 if (picked[i] != nullptr) reinterpret_cast<std::_Sp_locker*>(lockers[i])->~_Sp_locker();
             }
         }},
    };
    for (const Case& held : cases) {
        EXPECT_EQ(ForkWhileHeld(held.hold), "exit 0") << "forked while a thread held " << held.lock;
    }
    log.SetLogLevel(level);
}

// The C library's time-zone lock, which gmtime_r and localtime_r take, is no lock of the driver's:
// a thread of the application (or OpenSSL, as it checks a certificate) may hold it at a fork, and the
// child gets it held by a thread it does not have. The log's stamps take no such lock. Here a thread
// holds it for as long as the test likes: tzset() reads the zone file that TZ names, under the lock,
// and this one is a FIFO that no one writes until the child has been forked.
TEST(ForkLocks, AChildForkedWhileAParentThreadHoldsTheTimeZoneLockWritesItsLog) {
    Driver& driver = Driver::instance();
    Logger& log = driver.GetLogger();
    const LogLevel level = log.GetLogLevel();
    log.SetLogLevel(LogLevel::TRACE);  // every call of the child stamps lines
    const TempDir dir;
    const std::string zone = dir.Path("zone");
    ASSERT_EQ(mkfifo(zone.c_str(), 0600), 0);
    const char* const before = std::getenv("TZ");
    const std::string saved = before != nullptr ? before : "";
    ASSERT_EQ(setenv("TZ", (":" + zone).c_str(), 1), 0);
    std::atomic<long> holderId{0};
    BoundedThread holder([&] {
        holderId.store(ThisThreadId());
        tzset();
    });
    // Until the holder waits in the FIFO's open, the lock held. It allocates nothing more until then.
    const bool waits = PollUntil([&] { return holderId.load() != 0 && BlockedIn(holderId.load(), SYS_openat); },
                                 "the holding thread to wait in the zone file's open");
    SharedStep step;
    const pid_t pid = waits ? fork() : -1;
    if (pid == 0) syscall(SYS_exit_group, ChildCalls(*step));
    // The holder reads an empty zone file and goes on in UTC.
    const int writer = open(zone.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) close(writer);
    holder.Join("the thread in tzset to read the zone file");
    if (before != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    log.SetLogLevel(level);
    EXPECT_EQ(Reaped(pid), "exit 0") << "the child's last step: " << kCallSteps[(*step).load()];
}

// A thread stopped at a release point (Driver::SetReleaseProbe) until the test lets it go on; it
// waits without allocating.
struct Gate {
    std::atomic<bool> used{false};
    std::atomic<bool> reached{false};
    std::atomic<bool> open{false};
    // Stops the first thread that comes; the others pass.
    void Stop() {
        if (used.exchange(true)) return;
        reached.store(true);
        PollUntil([&] { return open.load(); }, "the gate to open");
    }
    void AwaitReached() const {
        PollUntil([&] { return reached.load(); }, "a thread to reach the gate");
    }
};

SQLHENV NewEnvironment() {
    SQLHENV env = SQL_NULL_HENV;
    if (api::DriverAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env) != SQL_SUCCESS) return SQL_NULL_HENV;
    api::DriverSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return env;
}

SQLINTEGER VersionOf(SQLHENV env, SQLRETURN& rc) {
    SQLINTEGER version = 0;
    rc = api::DriverGetEnvAttr(env, SQL_ATTR_ODBC_VERSION, &version, 0, nullptr);
    return version;
}

// In a child: a release that waits for a call inside its environment while an owner waits for that
// release (each on a condition variable of the driver's), then both woken as the call ends. True
// when both ended and the environment was freed.
[[maybe_unused]] bool ReleaseRound(Driver& driver) {  // unused under ThreadSanitizer (below)
    const SQLHENV env = NewEnvironment();
    if (env == SQL_NULL_HENV) return false;
    Gate call;
    std::atomic<bool> releaseWaits{false};
    driver.SetReleaseProbe([&](ReleasePoint point, void* handle) {
        if (handle != env) return;
        if (point == ReleasePoint::Found) call.Stop();
        if (point == ReleasePoint::CallInside) releaseWaits.store(true);
    });
    SQLRETURN called = SQL_ERROR;
    BoundedThread caller([&] { VersionOf(env, called); });
    call.AwaitReached();
    SQLRETURN freed = SQL_ERROR;
    std::atomic<long> releaserId{0};
    BoundedThread releaser([&] {
        releaserId.store(ThisThreadId());
        freed = api::DriverFreeHandle(SQL_HANDLE_ENV, env);
    });
    PollUntil([&] { return releaseWaits.load(); }, "the release to find the call inside");
    // The call ends once both waits have begun: the release's and the owner's (this thread's), each
    // on its condition variable.
    const long owner = ThisThreadId();
    BoundedThread opener([&] {
        PollUntil([&] { return BlockedIn(releaserId.load(), SYS_futex) && BlockedIn(owner, SYS_futex); },
                  "the release and the owner to wait");
        call.open.store(true);
    });
    DriverForkLocks::WaitForEnvironmentReleases(driver);
    opener.Join("the thread that opens the gate");
    caller.Join("the call stopped at the gate to return");
    releaser.Join("the release of the environment to return");
    driver.SetReleaseProbe(nullptr);
    return called == SQL_SUCCESS && freed == SQL_SUCCESS;
}

// The steps of the child below, by the number it notes as it begins each (in memory it shares with
// its parent, which names the step of a child that does not end).
const char* const kChildSteps[] = {"the count of releases waiting",
                                   "an owner's wait for the environment table's releases",
                                   "the inherited environment's version",
                                   "the free of an inherited connection",
                                   "release round 1",
                                   "release round 2",
                                   "release round 3",
                                   "the free of the inherited environment"};

// The child of the fork below; 0 when it found none of its parent's threads' work left.
int ChildAfterParentsWork(SQLHENV inheritedEnv, SQLHDBC inheritedDbc, std::atomic<int>& step) {
    Driver& driver = Driver::instance();
    driver.SetReleaseProbe(nullptr);  // the parent's stops its own threads
    // No release of the parent's counted: a call that ends wakes no one.
    step.store(0);
    if (DriverForkLocks::Releasing(driver).load() != 0) return 20;
    // No environment being destroyed: an owner's wait for them returns at once.
    step.store(1);
    DriverForkLocks::WaitForEnvironmentReleases(driver);
    // The inherited environment answers through its stand-in.
    step.store(2);
    SQLRETURN rc = SQL_ERROR;
    if (VersionOf(inheritedEnv, rc) != SQL_OV_ODBC3 || rc != SQL_SUCCESS) return 21;
    // Freeing an inherited connection succeeds and touches nothing.
    step.store(3);
    if (api::DriverFreeHandle(SQL_HANDLE_DBC, inheritedDbc) != SQL_SUCCESS) return 22;
#ifndef QUARRY_TEST_UNDER_TSAN  // ThreadSanitizer stops a child of a threaded parent that starts threads
    // The release wait's and the environment table's condition variables, each with a waiter of the
    // parent's at the fork: a variable that still counted it would leave a wake-up of the child's
    // waiting for that thread, at the latest in the second round.
    for (int round = 0; round < 3; ++round) {
        step.store(4 + round);
        if (!ReleaseRound(driver)) return 23;
    }
#endif
    // Freeing the inherited environment, inside which a parent thread's call was at the fork, waits
    // for no call.
    step.store(7);
    if (api::DriverFreeHandle(SQL_HANDLE_ENV, inheritedEnv) != SQL_SUCCESS) return 24;
    return 0;
}

// A child forgets what its parent's other threads were doing in the driver at the fork: the calls
// they were inside, the release that waited for one of them, the environment it was destroying, and
// an owner's wait for that. Each thread of the parent is stopped there for the fork, waiting without
// allocating (a release point's probe; the driver's own waits).
TEST(ForkLocks, AChildForgetsTheCallsAndReleasesItsParentsThreadsWereIn) {
#ifdef QUARRY_TEST_UNDER_ASAN
    // The SDK's event-loop threads, started by the connection made below, may still be inside
    // AddressSanitizer's allocator (clang 14), which holds none of its locks across a fork, as the test
    // forks: on a loaded machine a child then waits for ever for a size class's lock (1 of about 11,000
    // forks at load 30 to 50). It runs in the plain build (label fork) and under ThreadSanitizer.
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe; run without a sanitizer (label fork) and under "
                    "ThreadSanitizer";
#endif
    Driver& driver = Driver::instance();
    // The child's step (kChildSteps), shared with it.
    SharedStep shared;
    std::atomic<int>& step = *shared;
    const SQLHENV kept = NewEnvironment();
    const SQLHENV freed = NewEnvironment();
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(freed, nullptr);
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_DBC, kept, &dbc), SQL_SUCCESS);
    Gate inKept;
    Gate inFreed;
    std::atomic<bool> releaseWaits{false};
    std::atomic<bool> ownerWaits{false};
    driver.SetReleaseProbe([&](ReleasePoint point, void* handle) {
        if (point == ReleasePoint::Found && handle == kept) inKept.Stop();
        if (point == ReleasePoint::Found && handle == freed) inFreed.Stop();
        if (point == ReleasePoint::CallInside && handle == freed) releaseWaits.store(true);
        if (point == ReleasePoint::HandlesBeingDestroyed && handle == nullptr) ownerWaits.store(true);
    });
    SQLRETURN rc[4] = {SQL_ERROR, SQL_ERROR, SQL_ERROR, SQL_ERROR};
    std::vector<BoundedThread> threads;
    // A call inside each environment.
    threads.emplace_back([&] { VersionOf(kept, rc[0]); });
    threads.emplace_back([&] { VersionOf(freed, rc[1]); });
    inKept.AwaitReached();
    inFreed.AwaitReached();
    // A release of one of them, counted by the environment table and waiting for the call inside.
    std::atomic<long> releaserId{0};
    threads.emplace_back([&] {
        releaserId.store(ThisThreadId());
        rc[2] = api::DriverFreeHandle(SQL_HANDLE_ENV, freed);
    });
    PollUntil([&] { return releaseWaits.load(); }, "the release to find the call inside");
    // An owner's wait for the table's releases.
    std::atomic<long> ownerId{0};
    threads.emplace_back([&] {
        ownerId.store(ThisThreadId());
        DriverForkLocks::WaitForEnvironmentReleases(driver);
        rc[3] = SQL_SUCCESS;
    });
    PollUntil([&] { return ownerWaits.load(); }, "the owner to find the release");
    // Both into their condition variables' waits.
    const bool stopped =
        inKept.reached.load() && inFreed.reached.load() && releaseWaits.load() && ownerWaits.load() &&
        PollUntil([&] { return BlockedIn(releaserId.load(), SYS_futex) && BlockedIn(ownerId.load(), SYS_futex); },
                  "the release and the owner to wait on their condition variables");
    EXPECT_TRUE(stopped) << "a thread of the parent never reached its place";
    const pid_t pid = stopped ? fork() : -1;
    if (pid == 0) syscall(SYS_exit_group, ChildAfterParentsWork(kept, dbc, step));
    inKept.open.store(true);
    inFreed.open.store(true);
    for (BoundedThread& thread : threads) thread.Join("a parent thread's call to return after the fork");
    driver.SetReleaseProbe(nullptr);
    EXPECT_EQ(Reaped(pid), "exit 0") << "the child's last step: " << kChildSteps[step.load()];
    // The parent's own went on.
    EXPECT_EQ(rc[0], SQL_SUCCESS);
    EXPECT_EQ(rc[1], SQL_SUCCESS);
    EXPECT_EQ(rc[2], SQL_SUCCESS);
    EXPECT_EQ(rc[3], SQL_SUCCESS);
    EXPECT_EQ(api::DriverFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
    EXPECT_EQ(api::DriverFreeHandle(SQL_HANDLE_ENV, kept), SQL_SUCCESS);
}

// The forking thread remembers the last handle it found in the parent's registry, with the registry's
// generation then (the top of driver.h); a child whose fork handler left that generation as it was
// would run its first call on that handle on the parent's connection, whose sockets and TLS session are
// the parent's. Here the last handle found is a connection, with a login time-out of the parent's: the
// child's first call on it must answer SQL_INVALID_HANDLE, as on any inherited connection. The SDK is
// not started (no other thread at the fork: the case runs in every build).
TEST(ForkLocks, AChildsFirstCallOnTheHandleItsForkingThreadFoundLastIsNotTheParents) {
    struct NoSdk {
        NoSdk() {
            GlobalTavSdkManager::Hooks hooks;
            hooks.initApi = [](const Tav::SDKOptions&) {};
            hooks.shutdownApi = [](const Tav::SDKOptions&) {};
            GlobalTavSdkManager::instance().SetHooks(hooks);
        }
        ~NoSdk() { GlobalTavSdkManager::instance().SetHooks({}); }
    } noSdk;
    const SQLHENV env = NewEnvironment();
    ASSERT_NE(env, nullptr);
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_EQ(api::DriverAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    ASSERT_EQ(api::DriverSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(7), 0, false),
              SQL_SUCCESS);
    const pid_t pid = fork();
    if (pid == 0) {
        SQLUINTEGER timeout = 0;
        const SQLRETURN rc = api::DriverGetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, &timeout, 0, nullptr, false);
        syscall(SYS_exit_group, rc == SQL_INVALID_HANDLE ? 0 : rc == SQL_SUCCESS && timeout == 7 ? 30 : 31);
    }
    EXPECT_EQ(Reaped(pid), "exit 0") << "the child's first call on the inherited connection (exit 30: it answered "
                                        "with the parent's login time-out, read from the parent's connection; "
                                        "exit 31: another answer than SQL_INVALID_HANDLE)";
    EXPECT_EQ(api::DriverFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
    EXPECT_EQ(api::DriverFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

}  // namespace
}  // namespace quarry_test
