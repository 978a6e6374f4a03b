// A child forked while another thread of its parent holds one of the driver's
// locks gets that lock free: the fork handlers hold each across the fork. In
// each case a thread of the parent takes one lock and keeps it a moment; the
// main thread forks meanwhile, and the child makes the calls a forked program
// makes (an environment and a connection of its own, the connect refused with
// the forked child's message, both freed), each of which takes the lock, then
// ends. A lock the handlers leave out is still held, by a thread the child
// does not have, in the child's copy: the child never ends. Rather than count
// on another thread happening to hold a lock at a fork, each case holds it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "driver.h"
#include "odbc_api.h"
#include "support/reap.h"

// Declared a friend by the driver object.
struct DriverForkLocks {
    static HandleLock& EnvironmentTable(Driver& driver) { return driver.environmentMutex_; }
    static std::mutex& EnvironmentReleaseCount(Driver& driver) { return driver.environmentReleases_.mutex_; }
    static std::mutex& Registry(Driver& driver) { return driver.registryMutex_; }
    static std::mutex& ReleaseWait(Driver& driver) { return driver.releaseMutex_; }
    static std::atomic<int>& Releasing(Driver& driver) { return driver.releasing_; }
};

namespace quarry_test {
namespace {

using namespace std::chrono_literals;

// The child's calls; 0 when each answered as a forked child's should.
int ChildCalls() {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (api::DriverAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env) != SQL_SUCCESS) return 10;
    if (api::DriverSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0) !=
        SQL_SUCCESS) {
        return 11;
    }
    if (api::DriverAllocHandle(SQL_HANDLE_DBC, env, &dbc) != SQL_SUCCESS) return 12;
    SQLCHAR connection[] = "Driver=Quarry;TavRegion=us-east-1;UID=alice;PWD=secret;";
    if (api::DriverDriverConnect<SQLCHAR>(dbc, nullptr, connection, SQL_NTS, nullptr, 0, nullptr,
                                          SQL_DRIVER_NOPROMPT) != SQL_ERROR) {
        return 13;
    }
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[512] = {};
    SQLSMALLINT length = 0;
    if (api::DriverGetDiagRec<SQLCHAR>(SQL_HANDLE_DBC, dbc, 1, state, &native, message, sizeof message, &length) !=
            SQL_SUCCESS ||
        std::strcmp(reinterpret_cast<char*>(state), "HY000") != 0) {
        return 14;
    }
    if (api::DriverFreeHandle(SQL_HANDLE_DBC, dbc) != SQL_SUCCESS) return 15;
    if (api::DriverFreeHandle(SQL_HANDLE_ENV, env) != SQL_SUCCESS) return 16;
    return 0;
}

// How the child of one fork ended: "exit <code>", "signal <n>", or "did not end within 10 s".
std::string ForkWhileHeld(const std::function<void()>& hold, const std::function<void()>& release) {
    std::atomic<bool> held{false};
    std::thread holder([&] {
        hold();
        held.store(true);
        // The fork waits for the lock in the parent's handler meanwhile (when it holds this lock).
        std::this_thread::sleep_for(300ms);
        release();
    });
    while (!held.load()) std::this_thread::sleep_for(1ms);
    const pid_t pid = fork();
    // The child ends without the sanitizers' exit checks: ThreadSanitizer's would count the
    // parent's thread, which the child does not have, as one it never joined.
    if (pid == 0) syscall(SYS_exit_group, ChildCalls());
    holder.join();
    if (pid < 0) return "no fork";
    const ChildEnd end = ReapWithin(pid, 10s);
    switch (end.kind) {
        case ChildEnd::kExited: return "exit " + std::to_string(end.code);
        case ChildEnd::kSignalled: return "signal " + std::to_string(end.code);
        case ChildEnd::kKilled: return "did not end within 10 s";
        case ChildEnd::kLost: break;
    }
    return "not reaped";
}

TEST(ForkLocks, AChildForkedWhileAParentThreadHoldsALockGetsItFree) {
    Driver& driver = Driver::instance();
    Logger& log = driver.GetLogger();
    const LogLevel level = log.GetLogLevel();
    // Every call of the child writes lines (the log's mutex), here to no file.
    log.SetLogLevel(LogLevel::TRACE);
    struct Case {
        const char* lock;
        std::function<void()> hold;
        std::function<void()> release;
    };
    HandleLock& table = DriverForkLocks::EnvironmentTable(driver);
    std::mutex& count = DriverForkLocks::EnvironmentReleaseCount(driver);
    std::mutex& registry = DriverForkLocks::Registry(driver);
    std::mutex& wait = DriverForkLocks::ReleaseWait(driver);
    std::atomic<int>& releasing = DriverForkLocks::Releasing(driver);
    const Case cases[] = {
        {"the environment table's", [&] { table.lock(); }, [&] { table.unlock(); }},
        {"the environment table's release count's", [&] { count.lock(); }, [&] { count.unlock(); }},
        {"the registry's", [&] { registry.lock(); }, [&] { registry.unlock(); }},
        // A release waiting for a call inside, between two of its looks.
        {"the release wait's",
         [&] {
             releasing.fetch_add(1);
             wait.lock();
         },
         [&] {
             wait.unlock();
             releasing.fetch_sub(1);
         }},
        {"the log's", [&] { log.LockForFork(); }, [&] { log.UnlockAfterFork(); }},
    };
    for (const Case& held : cases) {
        EXPECT_EQ(ForkWhileHeld(held.hold, held.release), "exit 0") << "forked while a thread held " << held.lock;
    }
    log.SetLogLevel(level);
}

}  // namespace
}  // namespace quarry_test
