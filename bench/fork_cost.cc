// fork_cost: what a fork costs a program whose threads are busy querying, with the driver loaded
// (its fork handlers and the SDK's take their mutexes before the fork and give them back after) and
// without it. Run by bench/fork_cost.sh, which starts the service and alternates the variants.
//
//   fork_cost driver <libquarryodbc.so> <connection string> <query> <threads> <forks>
//     loads the driver itself (no driver manager) and starts <threads> threads, each with an
//     environment and a connection of its own, that execute <query>, fetch every row and free the
//     statement, over and over.
//   fork_cost none <url> <certificate> <body> <threads> <forks>
//     the same program with the driver not loaded (no fork handler of anyone's): <threads> threads
//     each POST <body> to <url> over and over with libcurl, trusting <certificate>, keeping their
//     connection, as the driver's transfers do.
//
// Once every thread has finished one round the main thread forks <forks> times, 1 to 3 ms apart; the
// child calls _exit(0) at once and the parent reaps it. Each fork is timed from before fork() to its
// return in the parent, and split by fork handlers of this program's own, registered before anything
// else (so its preparation runs after every other one, and its parent handler before every other
// one): "handlers" from the start to the end of the other handlers' preparation (the driver's and
// the SDK's mutexes taken), "kernel" from there to the first parent handler, the rest being the
// other handlers' release in the parent.
// Prints a line "fork <total us> <handlers us> <kernel us>" per fork, then "rounds <n> <seconds>"
// (the threads' rounds during the forks, and how long the forks took) and "rss <kB>" (the parent's
// resident size at the end). Exit codes: 0; 1 when a thread's first round failed (with its reason
// on standard error) or a child did not exit 0; 2 for unusable arguments.
#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

long long NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Written by this program's fork handlers, read by the main thread, the only one that forks.
long long g_prepared = 0;
long long g_forked = 0;
void Prepared() {
    g_prepared = NowNs();
}
void Forked() {
    g_forked = NowNs();
}

// The driver's entry points, read from the library.
struct Odbc {
    decltype(&SQLAllocHandle) allocHandle = nullptr;
    decltype(&SQLSetEnvAttr) setEnvAttr = nullptr;
    decltype(&SQLDriverConnect) driverConnect = nullptr;
    decltype(&SQLExecDirect) execDirect = nullptr;
    decltype(&SQLFetch) fetch = nullptr;
    decltype(&SQLFreeHandle) freeHandle = nullptr;
    decltype(&SQLDisconnect) disconnect = nullptr;
    decltype(&SQLGetDiagRec) getDiagRec = nullptr;

    bool Load(const char *path) {
        void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "fork_cost: %s\n", dlerror());
            return false;
        }
        const auto load = [library](auto &slot, const char *name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
            if (slot == nullptr)
                std::fprintf(stderr, "fork_cost: no %s in the driver\n", name);
            return slot != nullptr;
        };
        return load(allocHandle, "SQLAllocHandle") && load(setEnvAttr, "SQLSetEnvAttr") &&
               load(driverConnect, "SQLDriverConnect") && load(execDirect, "SQLExecDirect") &&
               load(fetch, "SQLFetch") && load(freeHandle, "SQLFreeHandle") && load(disconnect, "SQLDisconnect") &&
               load(getDiagRec, "SQLGetDiagRec");
    }

    std::string Record(SQLSMALLINT type, SQLHANDLE handle) const {
        SQLCHAR state[6] = {0};
        SQLCHAR message[1024] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        getDiagRec(type, handle, 1, state, &native, message, sizeof(message), &length);
        return std::string(reinterpret_cast<char *>(state)) + " " + reinterpret_cast<char *>(message);
    }
};

struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::atomic<long> rounds{0};
};

void QueryLoop(const Odbc &odbc, const std::string &connection, const std::string &query, Shared &shared) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    odbc.allocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    odbc.setEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    odbc.allocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::string copy = connection;
    if (!SQL_SUCCEEDED(odbc.driverConnect(
            dbc,
            nullptr,
            reinterpret_cast<SQLCHAR *>(copy.data()),
            SQL_NTS,
            nullptr,
            0,
            nullptr,
            SQL_DRIVER_NOPROMPT))) {
        std::fprintf(stderr, "fork_cost: connect: %s\n", odbc.Record(SQL_HANDLE_DBC, dbc).c_str());
        shared.failed.fetch_add(1);
        return;
    }
    std::string text = query;
    for (bool first = true; !shared.stop.load(); first = false) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        odbc.allocHandle(SQL_HANDLE_STMT, dbc, &stmt);
        const SQLRETURN rc = odbc.execDirect(stmt, reinterpret_cast<SQLCHAR *>(text.data()), SQL_NTS);
        if (!SQL_SUCCEEDED(rc) && first) {
            std::fprintf(stderr, "fork_cost: query: %s\n", odbc.Record(SQL_HANDLE_STMT, stmt).c_str());
            shared.failed.fetch_add(1);
            return;
        }
        while (SQL_SUCCEEDED(odbc.fetch(stmt))) {
        }
        odbc.freeHandle(SQL_HANDLE_STMT, stmt);
        if (first)
            shared.ready.fetch_add(1);
        shared.rounds.fetch_add(1);
    }
    odbc.disconnect(dbc);
    odbc.freeHandle(SQL_HANDLE_DBC, dbc);
    odbc.freeHandle(SQL_HANDLE_ENV, env);
}

size_t Discard(char *, size_t size, size_t count, void *) {
    return size * count;
}

void PostLoop(const std::string &url, const std::string &certificate, const std::string &body, Shared &shared) {
    CURL *curl = curl_easy_init();
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/x-crv-json-1.1");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, certificate.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    for (bool first = true; !shared.stop.load(); first = false) {
        const CURLcode rc = curl_easy_perform(curl);
        if (rc != CURLE_OK && first) {
            std::fprintf(stderr, "fork_cost: POST: %s\n", curl_easy_strerror(rc));
            shared.failed.fetch_add(1);
            break;
        }
        if (first)
            shared.ready.fetch_add(1);
        shared.rounds.fetch_add(1);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 7 || (std::strcmp(argv[1], "driver") != 0 && std::strcmp(argv[1], "none") != 0)) {
        std::fprintf(
            stderr,
            "usage: %s driver <library> <connection string> <query> <threads> <forks>\n"
            "       %s none <url> <certificate> <body> <threads> <forks>\n",
            argv[0],
            argv[0]);
        return 2;
    }
    const bool driver = std::strcmp(argv[1], "driver") == 0;
    const int threads = std::atoi(argv[5]);
    const int forks = std::atoi(argv[6]);
    if (threads < 0 || forks <= 0)
        return 2;
    // Before the driver is loaded: this program's preparation runs last, its parent handler first.
    pthread_atfork(Prepared, Forked, nullptr);

    Odbc odbc;
    if (driver && !odbc.Load(argv[2]))
        return 1;
    if (!driver)
        curl_global_init(CURL_GLOBAL_DEFAULT);
    Shared shared;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        if (driver) {
            workers.emplace_back(
                QueryLoop, std::cref(odbc), std::string(argv[3]), std::string(argv[4]), std::ref(shared));
        } else {
            workers.emplace_back(
                PostLoop, std::string(argv[2]), std::string(argv[3]), std::string(argv[4]), std::ref(shared));
        }
    }
    while (shared.ready.load() + shared.failed.load() < threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int status = shared.failed.load() == 0 ? 0 : 1;

    if (status == 0) {
        const long roundsBefore = shared.rounds.load();
        const long long phaseStart = NowNs();
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> gap(1000, 3000);
        std::vector<std::string> lines;
        lines.reserve(static_cast<size_t>(forks));
        for (int i = 0; i < forks; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(gap(random)));
            const long long start = NowNs();
            const pid_t pid = fork();
            if (pid == 0)
                _exit(0);
            const long long end = NowNs();
            if (pid < 0) {
                std::perror("fork_cost: fork");
                status = 1;
                break;
            }
            int childStatus = 0;
            if (waitpid(pid, &childStatus, 0) != pid || !WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0)
                status = 1;
            char line[96];
            std::snprintf(
                line,
                sizeof(line),
                "fork %.1f %.1f %.1f",
                (end - start) / 1e3,
                (g_prepared - start) / 1e3,
                (g_forked - g_prepared) / 1e3);
            lines.emplace_back(line);
        }
        const long rounds = shared.rounds.load() - roundsBefore;
        const double seconds = (NowNs() - phaseStart) / 1e9;
        for (const std::string &line : lines)
            std::printf("%s\n", line.c_str());
        std::printf("rounds %ld %.3f\nrss %ld\n", rounds, seconds, ResidentKb());
    }
    shared.stop.store(true);
    for (std::thread &worker : workers)
        worker.join();
    std::fflush(stdout);
    return status;
}
