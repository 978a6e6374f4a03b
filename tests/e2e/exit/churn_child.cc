// An application that ends while its threads start new calls in a tight loop, through the driver
// manager, on one environment (as pyodbc keeps one per process). Run by ChurnAtExit in
// tests/e2e/exit/exit_e2e_test.cc.
//
//   churn_child [--openssl-first] <query> <connection string>...
//     connects three shared connections in one environment (the connection strings in turn), then
//     starts twelve threads that loop until the program's exit handler stops them: six allocate a
//     statement on one of the shared connections, execute the query, fetch a row and free the
//     statement; three allocate a connection in the environment, connect (SQLDriverConnect, the
//     connection strings in turn), execute the query on it, fetch a row, disconnect and free it;
//     three run SQLTables on a statement of a shared connection, fetch a row and free it. It prints
//     "returning" and returns from main 1.5 s after the threads started, every thread still calling.
//     An exit handler, registered before the driver is loaded and so run after the driver's exit
//     work, stops the threads at the top of their loops (each has freed what it allocated), then
//     disconnects and frees each shared connection, the newest first, frees one more connection of the
//     environment that was allocated before them and never connected, and frees the environment, as
//     an application's own clean-up would, and prints "after the exit work: SQLDisconnect <code>
//     <code> <code>, SQLFreeHandle <code> <code> <code>, never connected <code>, environment <code>".
//     --openssl-first: the program initialises OpenSSL itself first (OPENSSL_init_ssl, which
//     registers OpenSSL's clean-up at exit, as every Python program has it).
//   Exit codes: 0 when the exit went through, 2 or 3 when a shared connection could not be made
//   (with its record on standard error), 8 when the threads did not stop within 10 s.
#include <openssl/ssl.h>
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../child_calls.h"
#include "iodbc_leaks.h"

namespace {

constexpr int kThreads = 12;
constexpr size_t kShared = 3;

// Never destroyed: the threads go on calling while the process exits.
struct Program {
    std::string query;
    std::vector<std::string> connections;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC idle = SQL_NULL_HDBC;  // allocated first, never connected
    SQLHDBC shared[kShared] = {};
};
Program* g_program = nullptr;
std::atomic<bool> g_stop{false};
std::atomic<int> g_stopped{0};

using quarry_child::Text;

// Stops the calling thread for good once the exit handler asked: at the top of a loop, with nothing
// of the thread's own left allocated.
void StopWhenAsked() {
    if (!g_stop.load()) return;
    g_stopped.fetch_add(1);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A statement on `dbc`: `run` executes something on it, then one row is fetched and the statement
// freed. Failures (the exit has begun) end the round quietly.
template <typename Run>
void OneStatement(SQLHDBC dbc, Run run) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) return;
    if (SQL_SUCCEEDED(run(stmt))) SQLFetch(stmt);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

void Statements(size_t index) {
    const Program& program = *g_program;
    for (;;) {
        StopWhenAsked();
        OneStatement(program.shared[index % kShared],
                     [&](SQLHSTMT stmt) { return SQLExecDirect(stmt, Text(program.query), SQL_NTS); });
    }
}

void Tables(size_t index) {
    const Program& program = *g_program;
    for (;;) {
        StopWhenAsked();
        OneStatement(program.shared[index % kShared],
                     [](SQLHSTMT stmt) { return SQLTables(stmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); });
    }
}

void Connections(size_t index) {
    const Program& program = *g_program;
    for (size_t round = index;; ++round) {
        StopWhenAsked();
        SQLHDBC dbc = SQL_NULL_HDBC;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, program.env, &dbc))) continue;
        const std::string& connection = program.connections[round % program.connections.size()];
        if (SQL_SUCCEEDED(
                SQLDriverConnect(dbc, nullptr, Text(connection), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
            OneStatement(dbc, [&](SQLHSTMT stmt) { return SQLExecDirect(stmt, Text(program.query), SQL_NTS); });
        }
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
}

// Registered before the driver is loaded: runs after the driver's exit work.
void AfterTheExitWork() {
    if (g_program == nullptr) return;
    g_stop.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_stopped.load() < kThreads) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "churn child: %d of %d threads stopped within 10 s\n", g_stopped.load(), kThreads);
            std::fflush(stderr);
            std::_Exit(8);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // iODBC keeps its connections in a list, the newest at its head, and a free takes the connection
    // out of it: the newest first, then the idle one, the oldest, whose free walks past all of them.
    int disconnect[kShared] = {};
    int freed[kShared] = {};
    for (size_t i = 0; i < kShared; ++i) {
        SQLHDBC dbc = g_program->shared[kShared - 1 - i];
        disconnect[i] = SQLDisconnect(dbc);
        freed[i] = SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    const int idle = SQLFreeHandle(SQL_HANDLE_DBC, g_program->idle);
    const int environment = SQLFreeHandle(SQL_HANDLE_ENV, g_program->env);
    std::printf(
        "after the exit work: SQLDisconnect %d %d %d, SQLFreeHandle %d %d %d, never connected %d, environment %d\n",
        disconnect[0], disconnect[1], disconnect[2], freed[0], freed[1], freed[2], idle, environment);
    std::fflush(stdout);
}

int Failed(int code, const char* what, SQLSMALLINT type, SQLHANDLE handle) {
    return quarry_child::ReportFailure("churn child", code, what, type, handle);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--openssl-first") {
        OPENSSL_init_ssl(0, nullptr);
        args.erase(args.begin());
    }
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: %s [--openssl-first] <query> <connection string>...\n", argv[0]);
        return 2;
    }
    std::atexit(AfterTheExitWork);
    auto* program = new Program;  // never freed: see Program
    program->query = args[0];
    program->connections.assign(args.begin() + 1, args.end());
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &program->env)) ||
        !SQL_SUCCEEDED(
            SQLSetEnvAttr(program->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        std::fprintf(stderr, "churn child: no environment handle\n");
        return 2;
    }
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, program->env, &program->idle))) {
        std::fprintf(stderr, "churn child: no connection handle\n");
        return 2;
    }
    for (size_t i = 0; i < kShared; ++i) {
        SQLHDBC& dbc = program->shared[i];
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, program->env, &dbc))) {
            std::fprintf(stderr, "churn child: no connection handle\n");
            return 2;
        }
        const std::string& connection = program->connections[i % program->connections.size()];
        if (!SQL_SUCCEEDED(
                SQLDriverConnect(dbc, nullptr, Text(connection), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
            return Failed(3, "SQLDriverConnect", SQL_HANDLE_DBC, dbc);
        }
    }
    g_program = program;
    for (size_t i = 0; i < 6; ++i) std::thread(Statements, i).detach();
    for (size_t i = 0; i < 3; ++i) std::thread(Connections, i).detach();
    for (size_t i = 0; i < 3; ++i) std::thread(Tables, i).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::printf("returning\n");
    std::fflush(stdout);
    return 0;  // every thread still calling
}

// The driver manager's own handles are not the driver's leaks (the one list:
// tests/e2e/iodbc_leaks.supp); the summary of what was left out stays off standard error.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return QUARRY_IODBC_LEAKS;
}
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
    return "print_suppressions=0";
}
