// A program that forks again and again while its threads are inside the driver, linked to the driver
// library itself (no driver manager): run by tests/e2e/fork/fork_e2e_test.cc.
//
//   fork_child <forks>
//     One thread signs in (ADFS) at a loopback port that never answers, so its SQLDriverConnect stays
//     inside the connection, and another frees that connection, a release that waits for the call
//     inside until the sign-in gives up; then both start again on a new connection, so that a release
//     is waiting through nearly every fork. Four threads call the driver over and over meanwhile, each round
//     a new environment (the driver's table and its release count), a connection in it, attribute
//     calls on the environment that the two first threads use, and the frees: with the log on (the
//     configuration ODBCINI names), every call writes lines, and every call that ends wakes the
//     waiting release. One more thread converts times with gmtime_r over and over, as OpenSSL does
//     when it checks a certificate and as an application may (the C library's time-zone lock). Then
//     the program forks <forks> times, 0 to 3 ms apart. Each child, as a forked program that goes on
//     with the driver may: allocates an environment and a connection of its own
//     and connects (refused: HY000 and the forked child's message); allocates a connection on the
//     environment it inherited, as a driver manager that keeps the parent's does, and connects
//     (refused the same way; the inherited ODBC version 3 read back); allocates a statement on an
//     inherited connection (SQL_INVALID_HANDLE); frees what it made and the inherited environment,
//     after which that answers SQL_INVALID_HANDLE; and calls exit(0), so that the SDK's exit sentinel
//     and the driver's exit work run in the child. A child that answers otherwise prints what it got
//     on standard error and exits 3.
//     Prints "fork <i>" as each child has ended (or been killed), then "forks <n>: <e> ended, <w>
//     answered otherwise, <h> did not end within 10 s (killed)" and "a release waited at <r> of the
//     forks". Exit codes: 0 when every child ended with 0 in time, 1 otherwise, 2 when the sign-in
//     never reached the port.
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../support/loopback_port.h"
#include "../../support/reap.h"
#include "../child_calls.h"

namespace {

using namespace std::chrono_literals;

// The driver's refusal of a connect in a forked child (kForkedChildMessage).
const char kForkedChildMessage[] =
    "This process was forked after it had used the driver: a forked child cannot connect (connect in the parent, "
    "or start a new program in the child)";

bool g_forkedChild = false;
// Set while a release waits for the sign-in inside its connection (threads still inside as main
// returns: never destroyed).
std::atomic<bool> g_releaseWaits{false};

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

// Waits up to 10 s for `pid`; its exit code, -1 when a signal ended it, -2 when it did not end (killed).
int Reap(pid_t pid) {
    const quarry_test::ChildEnd end = quarry_test::ReapWithin(pid, std::chrono::seconds(10));
    if (end.kind == quarry_test::ChildEnd::kKilled) return -2;
    return end.kind == quarry_test::ChildEnd::kExited ? end.code : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int forks = argc == 2 ? std::atoi(argv[1]) : 0;
    if (forks <= 0) {
        std::fprintf(stderr, "usage: %s <forks>\n", argv[0]);
        return 2;
    }
    int port = 0;
    // A loopback port that takes connections and never answers.
    const int peer = quarry_test::ListenOnLoopback(16, &port);
    if (peer < 0) return 2;
    const std::string signIn = "AuthenticationType=ADFS;idp_host=127.0.0.1;idp_port=" + std::to_string(port) +
                               ";UID=CORP\\alice;PWD=adfs-password;TavRegion=us-east-1;";

    SQLHENV shared = SQL_NULL_HENV;
    SQLHDBC idle = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &shared)) ||
        !SQL_SUCCEEDED(SQLSetEnvAttr(shared, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) ||
        !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, shared, &idle))) {
        std::fprintf(stderr, "fork child: no handles\n");
        return 2;
    }
    // The sign-in at the silent port, then the release that waits for it, over and over. The port's
    // connections are taken and kept open, so that each handshake waits.
    std::atomic<bool> reached{false};
    std::thread([shared, signIn, peer, &reached] {
        std::vector<int> kept;
        for (;;) {
            SQLHDBC held = SQL_NULL_HDBC;
            if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, shared, &held))) return;
            std::thread([held, signIn] {
                SQLDriverConnect(held, nullptr, Text(signIn), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
            }).detach();
            pollfd arrived{peer, POLLIN, 0};
            if (poll(&arrived, 1, 15000) != 1) return;
            kept.push_back(accept4(peer, nullptr, nullptr, SOCK_CLOEXEC));
            reached.store(true);
            std::this_thread::sleep_for(20ms);
            g_releaseWaits.store(true);
            SQLFreeHandle(SQL_HANDLE_DBC, held);
            g_releaseWaits.store(false);
        }
    }).detach();
    for (int i = 0; i < 1500 && !reached.load(); ++i) std::this_thread::sleep_for(10ms);
    if (!reached.load()) {
        std::fprintf(stderr, "fork child: the sign-in never reached the port\n");
        return 2;
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&stop, shared] {
            while (!stop.load()) {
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
            }
        });
    }
    callers.emplace_back([&stop] {
        for (time_t when = 0; !stop.load(); when += 3600) {
            struct tm fields;
            gmtime_r(&when, &fields);
        }
    });
    // Every thread well into its loop first.
    std::this_thread::sleep_for(500ms);

    std::mt19937 random(std::random_device{}());
    int ended = 0;
    int wrong = 0;
    int hung = 0;
    int waiting = 0;
    for (int i = 0; i < forks; ++i) {
        std::fflush(stdout);
        std::fflush(stderr);
        waiting += g_releaseWaits.load() ? 1 : 0;
        const pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            g_forkedChild = true;
            std::exit(ChildCalls(shared, idle, signIn));
        }
        const int status = Reap(pid);
        if (status == 0) {
            ++ended;
        } else if (status == -2) {
            ++hung;
        } else {
            ++wrong;
        }
        std::printf("fork %d\n", i + 1);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    stop.store(true);
    for (std::thread& caller : callers) caller.join();
    std::printf("forks %d: %d ended, %d answered otherwise, %d did not end within 10 s (killed)\n", forks, ended, wrong,
                hung);
    std::printf("a release waited at %d of the forks\n", waiting);
    std::fflush(stdout);
    // Returning from main with the sign-in and the release still inside: the exit work ends them.
    return ended == forks ? 0 : 1;
}

// A forked child's memory holds what its parent's threads were using: no leak check there.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
    return g_forkedChild ? 1 : 0;
}
