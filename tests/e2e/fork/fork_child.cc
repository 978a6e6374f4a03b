// A program that forks again and again while its threads are inside the driver, built with the driver's
// own code (its static library and entry points, no driver manager), so that it sees through the
// driver's release probe (Driver::SetReleaseProbe) when a release waits: run by
// tests/e2e/fork/fork_e2e_test.cc.
//
//   fork_child <forks>
//     Four threads call the driver over and over, each round a new environment (the driver's table
//     and its release count), a connection in it, attribute calls on the environment that the sign-ins
//     below use, and the frees: with the log on (the configuration ODBCINI names), every call writes
//     lines, and every call that ends wakes a waiting release. One more thread converts times with
//     gmtime_r over and over, as OpenSSL does when it checks a certificate and as an application may
//     (the C library's time-zone lock). Once each has been round its loop, the program forks <forks>
//     times, each fork while a release waits: a thread signs in (ADFS) at a loopback port that takes
//     the connection and never answers, so its SQLDriverConnect stays inside the connection, another
//     frees that connection, a release that waits for the call inside; the probe's CallInside on that
//     connection says it waits, and 0 to 3 ms later the program forks; then it closes the port's end
//     of the connection (the child closes its copies first), the sign-in fails, and the release ends (the last one is left waiting as main
//     returns, for the exit work to end). Each child, as a forked program that goes on with the driver
//     may: allocates an environment and a connection of its own and connects (refused: HY000 and the
//     forked child's message); allocates a connection on the environment it inherited, as a driver
//     manager that keeps the parent's does, and connects (refused the same way; the inherited ODBC
//     version 3 read back); allocates a statement on an inherited connection (SQL_INVALID_HANDLE);
//     frees what it made and the inherited environment, after which that answers SQL_INVALID_HANDLE;
//     and calls exit(0), so that the SDK's exit sentinel and the driver's exit work run in the child.
//     A child that answers otherwise prints what it got on standard error and exits 3.
//     Prints "fork <i>" as each child has ended (or been killed; one that did not exit 0 is described on
//     standard error, tests/support/reap.h:Describe, a killed one's threads before it), then
//     "forks <n>: <e> ended, <w> answered otherwise, <h> did not end within 10 s (killed)" and "a release
//     waited at <r> of the forks" (the probe had seen that release find the sign-in inside before the
//     fork, and not seen it end when the fork returned in the parent). Exit codes: 0 when every child
//     ended with 0 in time, 1 otherwise, 2 when a step before a fork did not come within 10 s (the message
//     names it: the callers' first rounds, the sign-in reaching the port, the release finding it inside,
//     the release ending once the sign-in failed).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../support/loopback_port.h"
#include "../../support/reap.h"
#include "../child_calls.h"
#include "driver.h"

namespace {

using namespace std::chrono_literals;

// The driver's refusal of a connect in a forked child (kForkedChildMessage).
const char kForkedChildMessage[] =
    "This process was forked after it had used the driver: a forked child cannot connect (connect in the parent, "
    "or start a new program in the child)";

bool g_forkedChild = false;

// What the release probe saw of the release that the program waits on: the points reached on the thread
// that makes it (t_releasing: no other thread's release counts), for the connection it frees. Atomics
// only, which a forked child inherits in a usable state whatever a parent thread was doing.
thread_local SQLHDBC t_releasing = SQL_NULL_HDBC;
std::atomic<bool> g_releaseWaits{false};  // CallInside: it found the sign-in inside and waits
std::atomic<bool> g_releaseLeft{false};   // CallsEnded: it no longer waits

void OnReleasePoint(ReleasePoint point, void* handle) {
    if (t_releasing == SQL_NULL_HDBC || handle != t_releasing) return;
    if (point == ReleasePoint::CallInside) g_releaseWaits.store(true);
    if (point == ReleasePoint::CallsEnded) g_releaseLeft.store(true);
}

// Waits up to 10 s (less than the test's wait for a line) for `done()`; false, with "fork child: <what>
// within 10 s" on standard error, when it does not hold by then.
template <typename Done>
bool Await(Done done, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "fork child: %s within 10 s\n", what.c_str());
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

using quarry_child::Text;

// The child's calls (see the top of this file); its exit code.
int ChildCalls(SQLHENV inheritedEnv, SQLHDBC inheritedDbc, const std::string& connection) {
    std::string wrong;
    const auto expect = [&wrong](const char* what, long got, long wanted) {
        if (got != wanted) wrong += std::string(what) + " " + std::to_string(got) + "; ";
    };
    // A connect's answer and its record: -1 HY000 and the message.
    const auto refused = [&](const char* what, SQLHDBC dbc) {
        const SQLRETURN rc =
            SQLDriverConnect(dbc, nullptr, Text(connection), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        const std::string record = quarry_child::FirstRecord(SQL_HANDLE_DBC, dbc);
        if (rc != SQL_ERROR || record != std::string("HY000 ") + kForkedChildMessage) {
            wrong += std::string(what) + " " + std::to_string(rc) + " " + record + "; ";
        }
    };
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    expect("own environment", SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    expect("its version", SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
           SQL_SUCCESS);
    expect("own connection", SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    refused("connect", dbc);
    SQLHDBC onInherited = SQL_NULL_HDBC;
    expect("connection on the inherited environment", SQLAllocHandle(SQL_HANDLE_DBC, inheritedEnv, &onInherited),
           SQL_SUCCESS);
    refused("connect on the inherited environment", onInherited);
    SQLINTEGER version = 0;
    expect("inherited version", SQLGetEnvAttr(inheritedEnv, SQL_ATTR_ODBC_VERSION, &version, 0, nullptr), SQL_SUCCESS);
    expect("inherited version's value", version, SQL_OV_ODBC3);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    expect("statement on an inherited connection", SQLAllocHandle(SQL_HANDLE_STMT, inheritedDbc, &stmt),
           SQL_INVALID_HANDLE);
    // Disconnecting and freeing an inherited connection succeed and touch nothing of the parent's.
    expect("disconnect an inherited connection", SQLDisconnect(inheritedDbc), SQL_SUCCESS);
    expect("free an inherited connection", SQLFreeHandle(SQL_HANDLE_DBC, inheritedDbc), SQL_SUCCESS);
    expect("free own connection", SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
    expect("free own environment", SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
    expect("free the connection on the inherited environment", SQLFreeHandle(SQL_HANDLE_DBC, onInherited), SQL_SUCCESS);
    expect("free the inherited environment", SQLFreeHandle(SQL_HANDLE_ENV, inheritedEnv), SQL_SUCCESS);
    expect("the inherited environment after its free",
           SQLGetEnvAttr(inheritedEnv, SQL_ATTR_ODBC_VERSION, &version, 0, nullptr), SQL_INVALID_HANDLE);
    if (wrong.empty()) return 0;
    std::fprintf(stderr, "fork child: %s\n", wrong.c_str());
    return 3;
}

// A sign-in held inside its connection at a port of its own that takes the connection and never
// answers, and the release of that connection, which waits for it.
struct HeldSignIn {
    std::string connection;
    int listening = -1;
    int accepted = -1;
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);

    // Ends the sign-in (its connection and the port closed: the handshake fails, and a new attempt is
    // refused), so that the release ends.
    void End() {
        if (accepted >= 0) close(accepted);
        if (listening >= 0) close(listening);
        accepted = listening = -1;
    }
};

// Starts a sign-in on a new connection of `env` and, once it is inside (its port took the
// connection), the connection's release; returns once the release waits for it (the probe's
// CallInside). False, with the step that did not come on standard error, otherwise.
bool HoldASignInAndItsRelease(SQLHENV env, HeldSignIn& held) {
    int port = 0;
    held.listening = quarry_test::ListenOnLoopback(4, &port);
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (held.listening < 0 || !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        std::fprintf(stderr, "fork child: no port or no connection for the sign-in\n");
        return false;
    }
    held.connection = "AuthenticationType=ADFS;idp_host=127.0.0.1;idp_port=" + std::to_string(port) +
                      ";UID=CORP\\alice;PWD=adfs-password;TavRegion=us-east-1;";
    std::thread([dbc, signIn = held.connection] {
        SQLDriverConnect(dbc, nullptr, Text(signIn), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    }).detach();
    pollfd arrived{held.listening, POLLIN, 0};
    if (poll(&arrived, 1, 10000) != 1) {
        std::fprintf(stderr, "fork child: the sign-in did not reach its port within 10 s\n");
        return false;
    }
    held.accepted = accept4(held.listening, nullptr, nullptr, SOCK_CLOEXEC);
    g_releaseWaits.store(false);
    g_releaseLeft.store(false);
    std::thread([dbc, released = held.released] {
        t_releasing = dbc;
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        released->store(true);
    }).detach();
    return Await([] { return g_releaseWaits.load(); }, "the release did not find the sign-in inside its connection");
}

// Ends the program at once with `code` when a step before a fork did not come: the calling threads, which
// may be part of what failed, are left to the exit work (their std::thread objects are never destroyed).
[[noreturn]] void Quit(int code) {
    std::fflush(stdout);
    std::exit(code);
}

// Waits up to 10 s (tests/support/reap.h:kForkChildLimit) for `pid` and reaps it (killed at the bound,
// where its threads stood written to standard error first: tests/support/reap.h:WriteStacks).
quarry_test::ChildEnd Reap(pid_t pid) {
    return quarry_test::ReapWithin(pid, quarry_test::kForkChildLimit);
}

}  // namespace

int main(int argc, char** argv) {
    const int forks = argc == 2 ? std::atoi(argv[1]) : 0;
    if (forks <= 0) {
        std::fprintf(stderr, "usage: %s <forks>\n", argv[0]);
        return 2;
    }
    // Before any other thread is inside the driver (SetReleaseProbe's rule).
    Driver::instance().SetReleaseProbe(&OnReleasePoint);

    SQLHENV shared = SQL_NULL_HENV;
    SQLHDBC idle = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &shared)) ||
        !SQL_SUCCEEDED(SQLSetEnvAttr(shared, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) ||
        !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, shared, &idle))) {
        std::fprintf(stderr, "fork child: no handles\n");
        return 2;
    }

    std::atomic<bool> stop{false};
    // Threads that have been round their loop once.
    std::atomic<int> going{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&stop, &going, shared] {
            for (bool first = true; !stop.load(); first = false) {
                SQLHENV env = SQL_NULL_HENV;
                SQLHDBC dbc = SQL_NULL_HDBC;
                SQLINTEGER version = 0;
                SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
                SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
                SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
                SQLGetEnvAttr(shared, SQL_ATTR_ODBC_VERSION, &version, 0, nullptr);
                SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);
                SQLFreeHandle(SQL_HANDLE_DBC, dbc);
                SQLFreeHandle(SQL_HANDLE_ENV, env);
                if (first) going.fetch_add(1);
            }
        });
    }
    callers.emplace_back([&stop, &going] {
        for (time_t when = 0; !stop.load(); when += 3600) {
            struct tm fields;
            gmtime_r(&when, &fields);
            if (when == 0) going.fetch_add(1);
        }
    });
    const int threads = static_cast<int>(callers.size());
    if (!Await([&] { return going.load() == threads; }, "the calling threads did not each go round their loop")) {
        Quit(2);
    }

    std::mt19937 random(std::random_device{}());
    int ended = 0;
    int wrong = 0;
    int hung = 0;
    int waiting = 0;
    for (int i = 0; i < forks; ++i) {
        HeldSignIn held;
        if (!HoldASignInAndItsRelease(shared, held)) Quit(2);
        // Anywhere in the release's wait, among the wake-ups of the calls that end.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        std::fflush(stdout);
        std::fflush(stderr);
        // The release was inside before the fork and had not left after it: it waited at the fork.
        const bool insideBefore = g_releaseWaits.load();
        const pid_t pid = fork();
        if (pid < 0) Quit(1);
        if (pid == 0) {
            g_forkedChild = true;
            // The port's descriptors are the parent's to close: a copy left open here would hold the
            // sign-in up until this child ends.
            held.End();
            std::exit(ChildCalls(shared, idle, held.connection));
        }
        // The sign-in cannot end before End(): the release still waits, unless it had not yet begun.
        waiting += insideBefore && !g_releaseLeft.load() ? 1 : 0;
        if (i + 1 < forks) {
            held.End();
            if (!Await([&held] { return held.released->load(); },
                       "the release did not end once its sign-in had failed")) {
                Quit(2);
            }
        }
        const quarry_test::ChildEnd end = Reap(pid);
        if (end.ExitedWith(0)) {
            ++ended;
        } else {
            ++(end.kind == quarry_test::ChildEnd::kKilled ? hung : wrong);
            std::fprintf(stderr, "fork child: the child of fork %d: %s\n", i + 1, quarry_test::Describe(end).c_str());
        }
        std::printf("fork %d\n", i + 1);
        std::fflush(stdout);
    }
    stop.store(true);
    for (std::thread& caller : callers) caller.join();
    std::printf("forks %d: %d ended, %d answered otherwise, %d did not end within 10 s (killed)\n", forks, ended, wrong,
                hung);
    std::printf("a release waited at %d of the forks\n", waiting);
    std::fflush(stdout);
    // Returning from main with the last sign-in and its release still inside: the exit work ends them.
    return ended == forks ? 0 : 1;
}

// A forked child's memory holds what its parent's threads were using: no leak check there.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
    return g_forkedChild ? 1 : 0;
}
