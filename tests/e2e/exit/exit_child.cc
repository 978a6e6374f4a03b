// Applications that end without freeing their handles, as many do, through the driver manager. Run
// by tests/e2e/exit/exit_e2e_test.cc; the driver tears down what they leave from its exit work.
//
//   exit_child <connection string> <query>
//     connects, executes the query, fetches three rows, prints each row's first column on a line of
//     its own and returns from main with the environment, the connection and the statement still
//     allocated and the rest of the result unread. Exit codes: 0 when the three rows came, 2 to 5
//     for the call that failed (with its record on standard error).
//
//   exit_child --after-exit <connection string> <query> <inside> <connection string of the call inside>
//     first connects in an environment of its own, reads three rows and frees every handle (libcurl
//     closes the sockets of that connection's transfers), then makes 16 socket pairs of its own,
//     which take the lowest free descriptor numbers, those just closed among them. Then the same as
//     above (three rows printed), and once more in a second environment (nothing printed), where one
//     more thread makes a call that is still inside the driver when the program returns from main,
//     the call's kind given by <inside>:
//       held: "DELAY 60000 <query>" on the second environment's connection, which the service holds
//         for a minute (the exit cuts the transfer short);
//       poll: "SLOW 1000 <query>" on it, a query the service keeps RUNNING, polled at the interval
//         of the second environment's connection string (the exit ends the wait between polls);
//       busy: a sign-in on a new connection of the second environment with <connection string of
//         the call inside> (a BrowserSAML one whose $BROWSER sleeps, and so busy without the network
//         past the exit's wait for calls: the exit leaves that environment to it). The program waits
//         until the browser has started (it creates "$BROWSER.started").
//     For held and poll the second environment connects with <connection string of the call
//     inside>, for busy with the first connection string. With the call started, it prints "running",
//     waits for the go (a line, or the end, of standard input), and 300 ms later returns from main,
//     printing "returning" as it does. An exit handler, registered before the
//     driver is loaded and so run after the driver's exit work, fetches once more on each statement
//     left open, tries each socket pair both ways and prints "SQLFetch after the exit work: <code>
//     (released environment), <code> (environment with a call inside); own socket pairs carrying:
//     <n> of 16".
//
//   exit_child [--openssl-first] [--sign-in <connection string>] --threads <query> <connection string>...
//     connects once per connection string (one per road of the rows), each in an environment of its
//     own (printing "connected <n>" as the n-th has connected), then starts four threads per
//     connection: two that allocate a statement, execute the
//     query, fetch and read its rows to the end and free the statement, over and over; and, once the
//     connection has delivered a row, one that cancels the statements the first two have open and one
//     that closes their cursors (SQLFreeStmt SQL_CLOSE) and runs statements of its own that it frees
//     after their first row. One more environment, on the first connection string, holds a statement
//     with three rows read and no thread. It prints "rows <n>" once the n-th connection has delivered
//     rows, each in turn; then one more thread executes "DELAY 60000 <query>" on the first connection,
//     which the service holds for a minute: that call is still inside the driver when the program
//     ends. The program prints "running", waits for the go (as above; the test gives it once the
//     service holds that call), waits 150 to 300 ms and returns from main with every thread still working,
//     most of them inside a driver call, printing "returning" as it does, and "after the exit work"
//     from an exit handler registered before anything else. Exit codes: 0 when the exit
//     went through, 2 to 5 for a call that failed, 6 when a connection delivered no row within 15
//     seconds of the line before.
//     --sign-in: one more thread, started first, in an environment of its own, calls SQLDriverConnect
//     with that connection string over and over (a sign-in at a peer that never answers: each attempt
//     waits out its time-out), quietly.
//     --openssl-first: the program initialises OpenSSL itself (OPENSSL_init_ssl(0, NULL), which
//     registers OpenSSL's clean-up at exit, as an application that uses OpenSSL may, and as every
//     Python program does) before its first driver call.
//
//   exit_child --fork <form> <query> <connection string>...
//     a program that forks after it has used the driver. It connects once per connection string,
//     each in an environment of its own, and reads three rows of the query on each, then forks:
//       child-exits: the child calls exit(0) at once; the parent waits for it, reads three rows on
//         each connection again, disconnects, frees every handle and returns;
//       threads: the same, with two threads per connection reading the query over and over while
//         the program forks (stopped and joined before the parent frees its handles);
//       child-connects: the same as child-exits, but the child first allocates a connection on the
//         first environment it inherited (as a driver manager user that keeps one environment per
//         process does: pyodbc), connects with the first connection string and reads the record, frees
//         that connection, then disconnects and frees the first connection it inherited;
//       parent-exits-first: the parent returns from main at once, every handle still allocated;
//         the child waits until it has, then tries the driver: a new environment and connection
//         (SQLDriverConnect with the first connection string) and a statement on a connection it
//         inherited;
//       exit-handler-forks: the parent returns from main at once, every handle still allocated, and
//         an exit handler of its own, registered before the driver's first call and so run after the
//         driver's exit work, forks. The child, as a program that goes on with the driver may:
//         allocates an environment and a connection of its own, connects with the first connection
//         string and reads the record, frees both; then, on each connection it inherited (which its
//         parent's exit work took away), allocates a statement, disconnects and frees the connection;
//         and returns from the handler, its exit going on. The parent waits for it.
//     It prints "connected <i>" as each connection has read its rows (and, with threads, "forking" once
//     every thread has read a row), so that a reader waits for no more than one step at a time; then
//     "child: <end> after <ms> ms" and "parent: queried again" (child-exits,
//     threads; child-connects after "child: connect <code> <state> <message>; free <code>; inherited
//     connection disconnect <code>, free <code>"); "child: connect <code> <state> <message>;
//     inherited connection <code>", "parent: <end>" and "child: <end>", in any order
//     (parent-exits-first, whose program forks the parent first and reaps both, the child as its
//     subreaper); "child: connect <code> <state> <message>; free <code> <code>; inherited connections
//     statement <code>..., disconnect <code>..., free <code>..." (a code per connection) and "child:
//     <end> after <ms> ms" (exit-handler-forks, whose exit code is main's, 0); <end> is how the process
//     ended: "exit <status>", "signal <n> (<name>)" or "did not end within 20 s (killed)"
//     (tests/support/reap.h:Describe). Exit codes: 0 when each process ended with its exit code 0
//     within 20 s, 7 when one did not, 2 to 5 as above.
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../support/reap.h"
#include "../child_calls.h"
#include "iodbc_leaks.h"

namespace {

int Failed(int code, const char* what, SQLSMALLINT type, SQLHANDLE handle) {
    return quarry_child::ReportFailure("exit child", code, what, type, handle);
}

using quarry_child::Text;

// A new environment and a connection in it, or an exit code and a line on standard error.
int Connect(const std::string& connection, SQLHENV* env, SQLHDBC* dbc) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, env)) ||
        !SQL_SUCCEEDED(SQLSetEnvAttr(*env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        std::fprintf(stderr, "exit child: no environment handle\n");
        return 2;
    }
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, *env, dbc))) {
        std::fprintf(stderr, "exit child: no connection handle\n");
        return 2;
    }
    if (!SQL_SUCCEEDED(
            SQLDriverConnect(*dbc, nullptr, Text(connection), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
        return Failed(3, "SQLDriverConnect", SQL_HANDLE_DBC, *dbc);
    }
    return 0;
}

// The handles a run leaves allocated.
struct Left {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
};

int ThreeRowsThenReturn(const std::string& connection, const std::string& query, bool print = true,
                        Left* left = nullptr) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (const int code = Connect(connection, &env, &dbc)) return code;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)) ||
        !SQL_SUCCEEDED(SQLExecDirect(stmt, Text(query), SQL_NTS))) {
        return Failed(4, "SQLExecDirect", SQL_HANDLE_STMT, stmt);
    }
    for (int row = 0; row < 3; ++row) {
        SQLCHAR value[64] = {};
        SQLLEN length = 0;
        if (!SQL_SUCCEEDED(SQLFetch(stmt)) ||
            !SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_CHAR, value, sizeof value, &length))) {
            return Failed(5, "SQLFetch", SQL_HANDLE_STMT, stmt);
        }
        if (print) std::printf("%s\n", reinterpret_cast<const char*>(value));
    }
    std::fflush(stdout);
    if (left != nullptr) *left = {env, dbc, stmt};
    return 0;  // every handle still allocated
}

// A call that the service holds for a minute: inside the driver when the program ends. The exit
// cuts it short, and its thread then waits for the process's end, as every other thread of this
// program runs on into it: a thread that has used OpenSSL (here through the driver's transfers) and
// ends after the application's own OpenSSL clean-up leaves its OpenSSL error state behind (OpenSSL
// frees a thread's state as the thread ends only while OpenSSL is up: its clean-up deleted the
// thread-local key that does it), which LeakSanitizer reports as 904 bytes from CRYPTO_zalloc. That is
// OpenSSL's rule for the application's threads, not the driver's doing.
void HeldCall(SQLHDBC dbc, const std::string& query) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) {
        SQLExecDirect(stmt, Text("DELAY 60000 " + query), SQL_NTS);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A query the service keeps RUNNING: the call waits between its polls when the program ends.
void PolledCall(SQLHDBC dbc, const std::string& query) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) return;
    SQLExecDirect(stmt, Text("SLOW 1000 " + query), SQL_NTS);
}

// A sign-in on a new connection of `env`, busy in its browser when the program ends.
void BusySignIn(SQLHENV env, const std::string& connection) {
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) return;
    SQLDriverConnect(dbc, nullptr, Text(connection), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
}

// The statements that the exit handler below fetches on: one in an environment that the exit work
// releases, one in an environment that a call is inside.
Left g_released;
Left g_callInside;

// The application's own sockets, on numbers the driver's transfers had used.
constexpr int kOwnPairs = 16;
int g_ownPairs[kOwnPairs][2];

bool Carries(int from, int to) {
    const char sent = 'x';
    char received = 0;
    return send(from, &sent, 1, MSG_NOSIGNAL) == 1 && recv(to, &received, 1, MSG_DONTWAIT) == 1 && received == sent;
}

// Registered before the driver is loaded, so run after the exit work of every static the driver and
// the SDK built: neither statement is known any more, and the exit shut down none of the
// application's own sockets.
void FetchAfterTheExitWork() {
    const int released = SQLFetch(g_released.stmt);
    const int callInside = SQLFetch(g_callInside.stmt);
    int carrying = 0;
    for (const auto& pair : g_ownPairs) carrying += Carries(pair[0], pair[1]) && Carries(pair[1], pair[0]) ? 1 : 0;
    std::printf(
        "SQLFetch after the exit work: %d (released environment), %d (environment with a call inside); "
        "own socket pairs carrying: %d of %d\n",
        released, callInside, carrying, kOwnPairs);
    std::fflush(stdout);
}

// Connects, reads three rows and frees every handle: the connection's transfers close their sockets.
int ConnectReadAndFree(const std::string& connection, const std::string& query) {
    Left left;
    if (const int code = ThreeRowsThenReturn(connection, query, false, &left)) return code;
    SQLFreeHandle(SQL_HANDLE_STMT, left.stmt);
    SQLDisconnect(left.dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, left.dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, left.env);
    return 0;
}

// Waits up to 15 s for the browser that $BROWSER names to start.
bool AwaitBrowser() {
    const char* browser = std::getenv("BROWSER");
    if (browser == nullptr) return false;
    const std::string started = std::string(browser) + ".started";
    struct stat info;
    for (int i = 0; i < 1500; ++i) {
        if (stat(started.c_str(), &info) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Prints "running" and waits for the go to return from main: a line or the end of standard input.
// The test gives it once the service holds the call that the exit must cut short.
void AwaitTheGo() {
    std::printf("running\n");
    std::fflush(stdout);
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
}

int FetchAfterExit(const std::string& connection, const std::string& query, const std::string& inside,
                   const std::string& insideConnection) {
    std::atexit(FetchAfterTheExitWork);
    if (const int code = ConnectReadAndFree(connection, query)) return code;
    for (auto& pair : g_ownPairs) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 2;
    }
    if (const int code = ThreeRowsThenReturn(connection, query, true, &g_released)) return code;
    const bool busy = inside == "busy";
    if (const int code = ThreeRowsThenReturn(busy ? connection : insideConnection, query, false, &g_callInside)) {
        return code;
    }
    if (inside == "held") {
        std::thread(HeldCall, g_callInside.dbc, query).detach();
    } else if (inside == "poll") {
        std::thread(PolledCall, g_callInside.dbc, query).detach();
    } else {
        std::thread(BusySignIn, g_callInside.env, insideConnection).detach();
        if (!AwaitBrowser()) {
            std::fprintf(stderr, "exit child: the browser did not start within 15 s\n");
            return 6;
        }
    }
    AwaitTheGo();
    // Time for the call to enter the driver (and the poll its wait).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("returning\n");
    std::fflush(stdout);
    return 0;
}

// One connection and the statements its threads have open. A statement is published while its
// fetching thread works on it; the cancelling and closing threads use it only under the mutex, and
// the fetching thread frees it only after taking it out under the mutex, so that no thread passes
// the driver manager a freed handle. Never destroyed: the threads run on into the process's exit.
struct Road {
    std::string query;
    SQLHDBC dbc = SQL_NULL_HDBC;
    std::mutex mutex;
    std::vector<SQLHSTMT> open;
    std::atomic<long> rows{0};

    void Publish(SQLHSTMT stmt) {
        std::lock_guard<std::mutex> lock(mutex);
        open.push_back(stmt);
    }
    void Withdraw(SQLHSTMT stmt) {
        std::lock_guard<std::mutex> lock(mutex);
        open.erase(std::remove(open.begin(), open.end(), stmt), open.end());
    }
    // Calls `use` on one published statement, if any, under the mutex.
    template <typename Use>
    void WithOpenStatement(std::minstd_rand& random, Use use) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!open.empty()) use(open[random() % open.size()]);
    }
};

void Pause(std::minstd_rand& random, int upToMilliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % upToMilliseconds));
}

// Executes the query on a new statement and reads up to `limit` rows (or all of them), then frees
// the statement. Failures (a cancelled query, a closed cursor) end the statement quietly; a statement
// refused (the exit work took the connection) ends it after a pause, so that the thread does not spin
// through the exit and take the processor from it.
void RunStatement(Road& road, bool publish, long limit) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, road.dbc, &stmt))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    if (publish) road.Publish(stmt);
    if (SQL_SUCCEEDED(SQLExecDirect(stmt, Text(road.query), SQL_NTS))) {
        for (long row = 0; row < limit && SQL_SUCCEEDED(SQLFetch(stmt)); ++row) {
            SQLCHAR value[64];
            SQLLEN length = 0;
            if (!SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_CHAR, value, sizeof value, &length))) break;
            road.rows.fetch_add(1);
        }
    }
    if (publish) road.Withdraw(stmt);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

void Fetcher(Road& road) {
    for (;;) RunStatement(road, true, 1L << 40);
}

// The cancelling and closing threads start once their connection has delivered a row: before, on a
// loaded machine, they could cancel every statement before its first row.
void AwaitFirstRow(const Road& road) {
    while (road.rows.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void Canceller(Road& road, unsigned seed) {
    std::minstd_rand random(seed);
    AwaitFirstRow(road);
    for (;;) {
        road.WithOpenStatement(random, [](SQLHSTMT stmt) { SQLCancel(stmt); });
        Pause(random, 20);
    }
}

void Closer(Road& road, unsigned seed) {
    std::minstd_rand random(seed);
    AwaitFirstRow(road);
    for (;;) {
        road.WithOpenStatement(random, [](SQLHSTMT stmt) { SQLFreeStmt(stmt, SQL_CLOSE); });
        RunStatement(road, false, 1);
        Pause(random, 20);
    }
}

// A sign-in at a peer that never answers, attempted over and over: inside SQLDriverConnect, waiting,
// when the program ends.
void SignIn(const std::string& connection) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)) ||
        !SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) ||
        !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        return;
    }
    for (;;) {
        SQLDriverConnect(dbc, nullptr, Text(connection), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // refused at once during the exit
    }
}

int ThreadsThenReturn(const std::string& query, const std::vector<std::string>& connections,
                      const std::string& signIn) {
    if (!signIn.empty()) std::thread(SignIn, signIn).detach();
    std::vector<Road*> roads;
    for (const std::string& connection : connections) {
        auto* road = new Road;  // never freed: see Road
        road->query = query;
        SQLHENV env = SQL_NULL_HENV;
        if (const int code = Connect(connection, &env, &road->dbc)) return code;
        roads.push_back(road);
        std::printf("connected %zu\n", roads.size());
        std::fflush(stdout);
    }
    if (const int code = ThreeRowsThenReturn(connections.front(), query, false)) return code;
    std::random_device device;
    for (Road* road : roads) {
        std::thread(Fetcher, std::ref(*road)).detach();
        std::thread(Fetcher, std::ref(*road)).detach();
        std::thread(Canceller, std::ref(*road), device()).detach();
        std::thread(Closer, std::ref(*road), device()).detach();
    }
    // Each connection in turn, within 15 s of the line before (the test's wait for a line).
    for (size_t i = 0; i < roads.size(); ++i) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (roads[i]->rows.load() == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "exit child: connection %zu delivered no row within 15 s\n", i + 1);
                std::fflush(stderr);
                std::_Exit(6);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::printf("rows %zu\n", i + 1);
        std::fflush(stdout);
    }
    // Started last, so that its minute covers the exit however long the connections took.
    std::thread(HeldCall, roads.front()->dbc, query).detach();
    AwaitTheGo();
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + device() % 151));
    std::printf("returning\n");
    std::fflush(stdout);
    return 0;  // every thread still working, every handle still allocated
}

// Set in a forked child, whose memory holds what its parent's threads were using: their stacks are
// not the child's, so the leak check would report what only they held.
bool g_forkedChild = false;

// Reads three rows of `query` on a new statement of `dbc` and frees it.
int ThreeRowsOn(SQLHDBC dbc, const std::string& query) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)) ||
        !SQL_SUCCEEDED(SQLExecDirect(stmt, Text(query), SQL_NTS))) {
        return Failed(4, "SQLExecDirect", SQL_HANDLE_STMT, stmt);
    }
    for (int row = 0; row < 3; ++row) {
        if (!SQL_SUCCEEDED(SQLFetch(stmt))) return Failed(5, "SQLFetch", SQL_HANDLE_STMT, stmt);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return 0;
}

// Waits up to 20 s for `pid` (-1: any child) to end and reaps it (killed at the bound, where its threads
// stood written to standard error first: tests/support/reap.h:WriteStacks).
quarry_test::ChildEnd Reap(pid_t pid) {
    return quarry_test::ReapWithin(pid, std::chrono::seconds(20));
}

struct Connected {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
};

// A forked child's own environment and connection, and its connect's answer with the first record.
struct OwnConnection {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    int connect = 0;
    std::string record;
};

OwnConnection ConnectOnANewEnvironment(const std::string& connection) {
    OwnConnection own;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &own.env);
    SQLSetEnvAttr(own.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, own.env, &own.dbc);
    own.connect =
        SQLDriverConnect(own.dbc, nullptr, Text(connection), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    own.record = quarry_child::FirstRecord(SQL_HANDLE_DBC, own.dbc);
    return own;
}

// The child of parent-exits-first: once its parent has gone, a new connection and a call on an
// inherited one.
[[noreturn]] void TryTheDriverAfterTheParent(pid_t parent, const std::string& connection, SQLHDBC inherited) {
    for (int i = 0; i < 10000 && getppid() == parent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const OwnConnection own = ConnectOnANewEnvironment(connection);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    const int statement = SQLAllocHandle(SQL_HANDLE_STMT, inherited, &stmt);
    SQLFreeHandle(SQL_HANDLE_DBC, own.dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, own.env);
    std::printf("child: connect %d %s; inherited connection %d\n", own.connect, own.record.c_str(), statement);
    std::fflush(stdout);
    std::exit(0);
}

// The child of child-connects: a connection on the environment it inherited, refused, and the
// answers to the frees.
[[noreturn]] void ConnectOnTheInheritedEnvironment(SQLHENV inherited, SQLHDBC inheritedDbc,
                                                   const std::string& connection) {
    SQLHDBC dbc = SQL_NULL_HDBC;
    const int allocated = SQLAllocHandle(SQL_HANDLE_DBC, inherited, &dbc);
    const int connect = allocated != SQL_SUCCESS ? allocated
                                                 : SQLDriverConnect(dbc, nullptr, Text(connection), SQL_NTS, nullptr, 0,
                                                                    nullptr, SQL_DRIVER_NOPROMPT);
    const std::string record = quarry_child::FirstRecord(SQL_HANDLE_DBC, dbc);
    const int freed = SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    // As pyodbc does when it collects a connection object the child inherited.
    const int inheritedDisconnected = SQLDisconnect(inheritedDbc);
    const int inheritedFreed = SQLFreeHandle(SQL_HANDLE_DBC, inheritedDbc);
    std::printf("child: connect %d %s; free %d; inherited connection disconnect %d, free %d\n", connect, record.c_str(),
                freed, inheritedDisconnected, inheritedFreed);
    std::fflush(stdout);
    std::exit(0);
}

// exit-handler-forks: what the exit handler's child uses, set before main returns (never freed).
struct ExitFork {
    std::string connection;
    std::vector<SQLHDBC> inherited;
};
ExitFork* g_exitFork = nullptr;

// The child of exit-handler-forks (see the top of this file), forked after the driver's exit work.
void ConnectAfterTheExitWork(const ExitFork& fork) {
    const OwnConnection own = ConnectOnANewEnvironment(fork.connection);
    const int connect = own.connect;
    const std::string& record = own.record;
    const int dbcFreed = SQLFreeHandle(SQL_HANDLE_DBC, own.dbc);
    const int envFreed = SQLFreeHandle(SQL_HANDLE_ENV, own.env);
    // As pyodbc does when it collects the connection objects the child inherited.
    std::string statements, disconnects, frees;
    for (SQLHDBC inherited : fork.inherited) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        statements += " " + std::to_string(SQLAllocHandle(SQL_HANDLE_STMT, inherited, &stmt));
        disconnects += " " + std::to_string(SQLDisconnect(inherited));
        frees += " " + std::to_string(SQLFreeHandle(SQL_HANDLE_DBC, inherited));
    }
    std::printf("child: connect %d %s; free %d %d; inherited connections statement%s, disconnect%s, free%s\n", connect,
                record.c_str(), dbcFreed, envFreed, statements.c_str(), disconnects.c_str(), frees.c_str());
    std::fflush(stdout);
}

// Registered before the driver's first call, so run after the driver's exit work: forks, and waits
// for the child, which returns from here and exits on its own.
void ForkFromTheExitHandler() {
    if (g_exitFork == nullptr) return;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        std::printf("no fork\n");
        return;
    }
    if (pid == 0) {
        g_forkedChild = true;
        ConnectAfterTheExitWork(*g_exitFork);
        return;
    }
    const quarry_test::ChildEnd end = Reap(pid);
    std::printf("child: %s after %ld ms\n", quarry_test::Describe(end).c_str(), static_cast<long>(end.took.count()));
    std::fflush(stdout);
}

// Connects on each road, reads, forks; see the top of this file.
int ForkAfterUse(const std::string& form, const std::string& query, const std::vector<std::string>& connections) {
    std::vector<Connected> connected(connections.size());
    for (size_t i = 0; i < connections.size(); ++i) {
        if (const int code = Connect(connections[i], &connected[i].env, &connected[i].dbc)) return code;
        if (const int code = ThreeRowsOn(connected[i].dbc, query)) return code;
        // Before the fork: the child inherits no line of it.
        std::printf("connected %zu\n", i + 1);
        std::fflush(stdout);
    }
    if (form == "exit-handler-forks") {
        g_exitFork = new ExitFork{connections.front(), {}};
        for (const Connected& c : connected) g_exitFork->inherited.push_back(c.dbc);
        return 0;  // every handle still allocated; the exit handler forks
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Road>> roads;
    if (form == "threads") {
        for (const Connected& c : connected) {
            roads.push_back(std::make_unique<Road>());
            Road& road = *roads.back();
            road.query = query;
            road.dbc = c.dbc;
            for (int t = 0; t < 2; ++t) {
                threads.emplace_back([&road, &stop] {
                    while (!stop.load()) RunStatement(road, false, 1L << 40);
                });
            }
        }
        for (const auto& road : roads) AwaitFirstRow(*road);
        std::printf("forking\n");
        std::fflush(stdout);
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return 7;
    if (pid == 0) {
        g_forkedChild = true;
        if (form == "parent-exits-first") TryTheDriverAfterTheParent(parent, connections.front(), connected[0].dbc);
        if (form == "child-connects") {
            ConnectOnTheInheritedEnvironment(connected[0].env, connected[0].dbc, connections.front());
        }
        std::exit(0);
    }
    if (form == "parent-exits-first") return 0;  // every handle still allocated
    const quarry_test::ChildEnd end = Reap(pid);
    std::printf("child: %s after %ld ms\n", quarry_test::Describe(end).c_str(), static_cast<long>(end.took.count()));
    std::fflush(stdout);
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    for (const Connected& c : connected) {
        if (const int code = ThreeRowsOn(c.dbc, query)) return code;
    }
    for (const Connected& c : connected) {
        SQLDisconnect(c.dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, c.dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, c.env);
    }
    std::printf("parent: queried again\n");
    return end.ExitedWith(0) ? 0 : 7;
}

// parent-exits-first: this process only forks the parent and reaps it and, as their subreaper, the
// child the parent leaves behind. It never calls the driver itself.
int ParentExitsFirst(const std::string& query, const std::vector<std::string>& connections) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 7;
    std::fflush(stdout);
    const pid_t parent = fork();
    if (parent < 0) return 7;
    if (parent == 0) std::exit(ForkAfterUse("parent-exits-first", query, connections));
    const quarry_test::ChildEnd parentEnd = Reap(parent);
    std::printf("parent: %s\n", quarry_test::Describe(parentEnd).c_str());
    std::fflush(stdout);
    // The child the parent left is this process's now.
    const quarry_test::ChildEnd childEnd = Reap(-1);
    std::printf("child: %s\n", quarry_test::Describe(childEnd).c_str());
    return parentEnd.ExitedWith(0) && childEnd.ExitedWith(0) ? 0 : 7;
}

}  // namespace

// Registered first by the threaded program, so run after the driver's and the SDK's exit work (and
// OpenSSL's clean-up, with --openssl-first): the line marks that they are done, so that the test's
// wait for the end starts again for what is left (the leak check).
void SayTheExitWorkIsDone() {
    std::printf("after the exit work\n");
    std::fflush(stdout);
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (std::find(args.begin(), args.end(), "--threads") != args.end()) std::atexit(SayTheExitWorkIsDone);
    if (args.size() == 5 && args[0] == "--after-exit" &&
        (args[3] == "held" || args[3] == "poll" || args[3] == "busy")) {
        return FetchAfterExit(args[1], args[2], args[3], args[4]);
    }
    if (args.size() >= 4 && args[0] == "--fork") {
        const std::vector<std::string> connections(args.begin() + 3, args.end());
        if (args[1] == "parent-exits-first") return ParentExitsFirst(args[2], connections);
        if (args[1] == "exit-handler-forks") {
            std::atexit(ForkFromTheExitHandler);  // before the driver's first call
            return ForkAfterUse(args[1], args[2], connections);
        }
        if (args[1] == "child-exits" || args[1] == "threads" || args[1] == "child-connects") {
            return ForkAfterUse(args[1], args[2], connections);
        }
    }
    std::string signIn;
    for (;;) {
        if (!args.empty() && args[0] == "--openssl-first") {
            OPENSSL_init_ssl(0, nullptr);
            args.erase(args.begin());
        } else if (args.size() >= 2 && args[0] == "--sign-in") {
            signIn = args[1];
            args.erase(args.begin(), args.begin() + 2);
        } else {
            break;
        }
    }
    if (args.size() >= 3 && args[0] == "--threads") {
        return ThreadsThenReturn(args[1], std::vector<std::string>(args.begin() + 2, args.end()), signIn);
    }
    if (args.size() != 2 || !signIn.empty()) {
        std::fprintf(
            stderr,
            "usage: %s <connection string> <query>\n"
            "       %s --after-exit <connection string> <query> held|poll|busy <connection string>\n"
            "       %s [--openssl-first] [--sign-in <connection string>] --threads <query> "
            "<connection string>...\n"
            "       %s --fork child-exits|threads|child-connects|parent-exits-first|exit-handler-forks <query> "
            "<connection string>...\n",
            argv[0], argv[0], argv[0], argv[0]);
        return 2;
    }
    return ThreeRowsThenReturn(args[0], args[1]);
}

// The driver manager's own handles, never freed by this program, are not the driver's leaks (the
// one list: tests/e2e/iodbc_leaks.supp); and the summary of what was left out stays off standard
// error, which is empty unless something went wrong.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return QUARRY_IODBC_LEAKS;
}
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
    return "print_suppressions=0";
}
// No leak check in a forked child (see g_forkedChild).
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
    return g_forkedChild ? 1 : 0;
}
