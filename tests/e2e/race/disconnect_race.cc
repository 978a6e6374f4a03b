// A measuring tool, and a test of every run: statements racing a disconnect on one shared connection
// (CTest runs it for five seconds, loaded directly, under labels e2e and threads, so ThreadSanitizer
// runs it too; tests/e2e/CMakeLists.txt). N threads (8 unless told) share one connection; each allocates
// a statement, executes "SELECT ROWS <n> COLS 3" on it, fetches every row and checks each value (the
// local service answers "r<i>c<j>"), and frees it, over and over; one more thread disconnects the
// connection and connects it again in a loop, each connect on the next of the three roads of the rows
// (ResultFetcher GetQueryResults, then GetQueryResultsStream, then Cask: service pages, streamed rows,
// the result file read from the object store), so every worker's statements walk the three roads in
// turn. The program starts the local service and the object store itself (tests/fakes), as the
// end-to-end tests do.
//
//   quarry_e2e_disconnect_race <direct|iodbc> <seconds> [<threads>] [--driver <library>]
//       [--log-level <level>] [--connected-ms <n>] [--disconnected-ms <n>] [--guard]
//     direct  loads the driver library with dlopen and calls its entry points, nothing in between
//             (tests/e2e/direct_driver_support.h:DirectDriver);
//     iodbc   goes through iODBC, connecting with "DRIVER=<library>;..." (odbc.ini and odbcinst.ini
//             are written for the run, as the end-to-end tests write theirs);
//     --driver           the driver library (default: this build's libquarryodbc.so; a program of
//                        the plain build may load the release build's library);
//     --log-level        the driver log's level (default OFF; the log goes to a folder under /tmp,
//                        removed at the end);
//     --connected-ms     the reconnecting thread's pause after a connect: 0 to <n> ms (default 100);
//     --disconnected-ms  its pause after a disconnect: 0 to <n> ms (default 10);
//     --guard            (iodbc only) no statement call overlaps a disconnect: see "iODBC" below.
//
// Prints a line on standard error every 5 s (statements, rows checked, disconnects), so a crash
// shows how far the run got, and at the end a table on standard output: for each call (alloc, or
// alloc-off for one begun while the connection was disconnecting or disconnected; exec, fetch,
// getdata, free, disconnect, connect) the count of each answer (return code and SQLSTATE) and
// whether it is accepted; the statements abandoned after a disconnect began (by the call that would
// have come next); the rows checked per road; the WRONG rows (a value other than "r<i>c<j>", or a
// result that ended early or went on too long; the first ten described); how long the disconnects
// and connects took; and each distinct message seen with its count. Exit codes: 0 when every answer
// was accepted and no row was wrong, 1 otherwise, 2 for unusable arguments or a run that could not
// start (the services, the load, the first connect).
//
// Accepted answers (kAccepted below), those of a driver where a statement or descriptor allocated on
// a connection that is not connected, or is disconnecting, answers 08003, and a disconnect frees the
// connection's statements before it lets the client and the settings go:
//   - SQL_SUCCESS from every call; SQL_NO_DATA from SQLFetch at the end of the rows (whose number
//     is checked);
//   - alloc: SQL_ERROR 08003 (not connected, or disconnecting), and SQL_ERROR with no record left to
//     read: a call of the reconnecting thread on the same connection cleared the connection's
//     records between the refusal and the read (the workers' allocations take turns, so that one
//     worker's allocation cannot clear another's record);
//   - exec, fetch, getdata, free: SQL_INVALID_HANDLE, the statement freed by a disconnect that began
//     just before the call did (see "Handles" below).
// Anything else is unexpected: SQL_SUCCESS_WITH_INFO (nothing here warns); 08003 from a statement
// call (a statement that outlived its connection's disconnect, which the driver above never lets
// happen); 08002 from a connect (only this program connects, and only after a disconnect that
// succeeded); HY010 (no call here is out of sequence: iODBC serialises no call on a connection
// against its SQLDisconnect, measured); 08S01 (nothing cuts the network under a call: the
// disconnect waits for the calls inside the statements it frees); any HY000.
//
// Handles. The driver's handle value is its object's address, so a statement value freed by a
// disconnect may name another worker's statement once the connection is connected again and
// another allocation reuses the address (at once with glibc's allocator; AddressSanitizer's
// quarantine delays it). So a worker never calls on its statement once a disconnect has begun since
// just before its allocation: it abandons the statement, not even freeing it (the disconnect frees
// it; in a driver where it outlived the disconnect, in the connection's new table, the next
// disconnect does), and counts the calls it did not make. A statement allocated while a disconnect
// was under way is used until the next disconnect begins, so that a driver that lets it outlive the
// disconnect is seen using it. The check comes just before each call, so a disconnect that begins
// between the two frees the statement under the call: the driver answers SQL_INVALID_HANDLE, or
// waits for the call inside to end; after SQL_INVALID_HANDLE the worker calls nothing more on it.
//
// iODBC (3.52.9, measured with a stand-in driver of a few entry points): its SQLDisconnect
// serialises nothing against the connection's other calls (an SQLAllocHandle made during the
// driver's SQLDisconnect reaches the driver), and once the driver's SQLDisconnect has succeeded it
// frees its own record of every statement of the connection (with what the record holds, such as
// the wide copy of an ANSI query text), without calling the driver. A call on such a statement
// afterwards (SQLFreeHandle included), or one still inside iODBC or the driver at that moment,
// reads or writes memory iODBC has freed: iODBC does not keep a statement until the application
// frees it. Without --guard the workers do as in direct (an application racing its own
// disconnect), so through iODBC a crash may be iODBC's own: under AddressSanitizer, whose
// quarantine leaves freed memory as it was, such calls mostly answered SQL_INVALID_HANDLE; with
// glibc's allocator they crashed inside iODBC within seconds. With --guard no statement call
// overlaps a disconnect (the reconnecting thread waits for the calls inside and holds new ones back
// while it disconnects) and a statement allocated while a disconnect was under way is abandoned at
// once: iODBC never touches a record it freed, and only the allocations race the disconnect (give
// it a longer --connected-ms, such as 1000, so that statements end between two disconnects).
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_calls.h"
#include "direct_driver_support.h"
#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "support/cask_fake.h"

namespace {

using namespace std::chrono_literals;

// The calls counted, in the order of the table. An allocation is counted as "alloc" when it began
// while the connection was connected (or connecting), as "alloc-off" when it began after a
// disconnect had begun and before the next connect did.
enum Call { kAlloc, kAllocOff, kExec, kFetch, kGetData, kFree, kDisconnect, kConnect, kCalls };
const char* const kCallNames[kCalls] = {"alloc",   "alloc-off", "exec",       "fetch",
                                        "getdata", "free",      "disconnect", "connect"};

// The roads of the rows, in the order the reconnecting thread connects on them; kNoRoad while a
// disconnect is under way or done and no connect has begun.
const char* const kFetchers[] = {"GetQueryResults", "GetQueryResultsStream", "Cask"};
const char* const kRoadNames[] = {"pages", "streamed rows", "result file",
                                  "executed while the connection was disconnecting or disconnected"};
constexpr unsigned kRoads = 3;
constexpr unsigned kNoRoad = 3;

// An answer other than SQL_SUCCESS that the run accepts (see the top of this file); call -1: any.
struct Accepted {
    int call;
    SQLRETURN rc;
    const char* state;  // "" for none (SQL_INVALID_HANDLE, SQL_NO_DATA, a record no longer there)
};
const Accepted kAccepted[] = {
    {-1, SQL_SUCCESS, ""},
    {kFetch, SQL_NO_DATA, ""},           // the end of the rows, whose number is checked
    {kAlloc, SQL_ERROR, "08003"},        // not connected yet: the connect is under way
    {kAllocOff, SQL_ERROR, "08003"},     // disconnecting, or disconnected
    {kAlloc, SQL_ERROR, ""},             // refused; the reconnecting thread's call cleared the record
    {kAllocOff, SQL_ERROR, ""},          // the same
    {kExec, SQL_INVALID_HANDLE, ""},     // freed by a disconnect that began just before the call
    {kFetch, SQL_INVALID_HANDLE, ""},    // the same
    {kGetData, SQL_INVALID_HANDLE, ""},  // the same
    {kFree, SQL_INVALID_HANDLE, ""},     // the same
};

bool IsAccepted(int call, SQLRETURN rc, const std::string& state) {
    for (const Accepted& accepted : kAccepted) {
        if ((accepted.call == -1 || accepted.call == call) && accepted.rc == rc && state == accepted.state) return true;
    }
    return false;
}

std::string ReturnCodeName(SQLRETURN rc) {
    switch (rc) {
        case SQL_SUCCESS: return "SQL_SUCCESS";
        case SQL_SUCCESS_WITH_INFO: return "SQL_SUCCESS_WITH_INFO";
        case SQL_NO_DATA: return "SQL_NO_DATA";
        case SQL_ERROR: return "SQL_ERROR";
        case SQL_INVALID_HANDLE: return "SQL_INVALID_HANDLE";
        case SQL_NEED_DATA: return "SQL_NEED_DATA";
        default: return "return code " + std::to_string(rc);
    }
}

using quarry_child::Text;

// What one thread saw; merged once the threads have ended.
struct Tally {
    std::map<std::tuple<int, SQLRETURN, std::string>, long> answers;
    std::map<std::tuple<int, SQLRETURN, std::string, std::string>, long> messages;
    long abandoned[kCalls] = {};
    long rows[kRoads + 1] = {};
    long wrongRows = 0;
    std::vector<std::string> wrong;  // the first ten described
    // The reconnecting thread's calls: their number, total and longest time.
    struct Timing {
        long calls = 0;
        std::chrono::steady_clock::duration total{}, longest{};
    } timings[kCalls];

    void Record(int call, SQLRETURN rc, const std::string& state, const std::string& message) {
        ++answers[{call, rc, state}];
        if (!message.empty()) ++messages[{call, rc, state, message}];
    }
    void Wrong(const std::string& what) {
        ++wrongRows;
        if (wrong.size() < 10) wrong.push_back(what);
    }
    void Merge(const Tally& other) {
        for (const auto& [key, count] : other.answers) answers[key] += count;
        for (const auto& [key, count] : other.messages) messages[key] += count;
        for (int call = 0; call < kCalls; ++call) abandoned[call] += other.abandoned[call];
        for (unsigned road = 0; road <= kRoads; ++road) rows[road] += other.rows[road];
        wrongRows += other.wrongRows;
        for (int call = 0; call < kCalls; ++call) {
            timings[call].calls += other.timings[call].calls;
            timings[call].total += other.timings[call].total;
            timings[call].longest = std::max(timings[call].longest, other.timings[call].longest);
        }
        for (const std::string& line : other.wrong) {
            if (wrong.size() < 10) wrong.push_back(line);
        }
    }
};

// --guard: the reconnecting thread closes the gate for its SQLDisconnect, once no statement call is
// inside; statement calls wait while it is closed. A closing gate admits no new call, so the
// disconnect is never starved by the workers.
class Gate {
public:
    void Enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !closed_; });
        ++inside_;
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--inside_ == 0) changed_.notify_all();
    }
    void Close() {
        std::unique_lock<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.wait(lock, [this] { return inside_ == 0; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    int inside_ = 0;
};

struct Program {
    quarry_e2e::EntryPoints api;  // the driver's own (direct) or iODBC's (iodbc)
    bool iodbc = false;           // through iODBC (else the driver's own entry points)
    bool guard = false;
    Gate gate;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    std::string connections[kRoads];
    int connectedMs = 100;
    int disconnectedMs = 10;
    std::atomic<bool> stop{false};
    // The disconnects begun so far, times 4, plus the road of the connect that followed the last one
    // (kNoRoad while none has begun): set by the reconnecting thread before each SQLDisconnect and
    // each connect.
    std::atomic<uint64_t> phase{0};
    // The workers' allocations take turns (see the top of this file).
    std::mutex allocation;
    // Progress.
    std::atomic<long> statements{0};
    std::atomic<long> rowsChecked{0};
    std::atomic<long> disconnects{0};

    static uint64_t Disconnects(uint64_t phase) { return phase >> 2; }
    static unsigned Road(uint64_t phase) { return static_cast<unsigned>(phase & 3); }

    // A statement allocated at `phase` (read just before its allocation) may still be called: no
    // disconnect has begun since; with --guard also none was under way as it was allocated.
    bool Usable(uint64_t allocatedAt) const {
        if (guard && Road(allocatedAt) == kNoRoad) return false;
        return Disconnects(phase.load()) == Disconnects(allocatedAt);
    }

    // SQLDriverConnect with the road's connection string, with room for the completed one.
    SQLRETURN Connect(unsigned road) const {
        SQLCHAR completed[4096];
        SQLSMALLINT length = 0;
        return api.driverConnect(dbc, nullptr, Text(connections[road]), SQL_NTS, completed, sizeof completed, &length,
                                 SQL_DRIVER_NOPROMPT);
    }

    // The handle's first record as its SQLSTATE and message; both empty when there is none.
    void FirstRecord(SQLSMALLINT type, SQLHANDLE handle, std::string& state, std::string& message) const {
        SQLCHAR sqlState[6] = {};
        SQLCHAR text[1024] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (SQL_SUCCEEDED(api.getDiagRec(type, handle, 1, sqlState, &native, text, sizeof text, &length))) {
            state = reinterpret_cast<const char*>(sqlState);
            message = reinterpret_cast<const char*>(text);
        }
    }
};

void PauseUpTo(std::minstd_rand& random, int milliseconds) {
    if (milliseconds <= 0) return;
    std::uniform_int_distribution<int> micros(0, milliseconds * 1000);
    std::this_thread::sleep_for(std::chrono::microseconds(micros(random)));
}

// One worker: statements over and over, until the program stops.
class Worker {
public:
    Worker(Program& program, unsigned index) : program_(program), index_(index), random_(index + 1) {}

    void Run() {
        for (unsigned long round = 0; !program_.stop.load(); ++round) {
            const uint64_t allocatedAt = program_.phase.load();
            SQLRETURN rc;
            std::string state, message;
            {
                std::lock_guard<std::mutex> turn(program_.allocation);
                rc = program_.api.allocHandle(SQL_HANDLE_STMT, program_.dbc, &stmt_);
                if (rc != SQL_SUCCESS && rc != SQL_INVALID_HANDLE) {
                    program_.FirstRecord(SQL_HANDLE_DBC, program_.dbc, state, message);
                }
            }
            tally_.Record(Program::Road(allocatedAt) == kNoRoad ? kAllocOff : kAlloc, rc, state, message);
            if (!SQL_SUCCEEDED(rc)) {
                std::uniform_int_distribution<int> micros(200, 1000);
                std::this_thread::sleep_for(std::chrono::microseconds(micros(random_)));
                continue;
            }
            program_.statements.fetch_add(1, std::memory_order_relaxed);
            allocatedAt_ = allocatedAt;
            gone_ = false;
            const int rows = 1 + static_cast<int>((round * 7 + index_ * 13) % 60);
            if (ExecuteAndCheck(rows) && !gone_) {
                CallOnStatement(kFree, [&] { return program_.api.freeHandle(SQL_HANDLE_STMT, stmt_); });
            }
        }
    }

    const Tally& Seen() const { return tally_; }

private:
    // Calls `op` on this worker's statement unless it is no longer usable (counted, and false
    // returned then), with its record read when it fails; `answer` takes the return code.
    template <typename Op>
    bool CallOnStatement(Call call, Op op, SQLRETURN* answer = nullptr) {
        if (program_.guard) program_.gate.Enter();
        const bool usable = program_.Usable(allocatedAt_);
        SQLRETURN rc = SQL_SUCCESS;
        std::string state, message;
        if (usable) {
            rc = op();
            // Through iODBC a statement of a connection whose disconnect has begun is not read (its
            // record may be freed); the driver answers SQL_INVALID_HANDLE for one it freed.
            if (rc == SQL_ERROR || rc == SQL_SUCCESS_WITH_INFO) {
                if (!program_.iodbc || program_.Usable(allocatedAt_)) {
                    program_.FirstRecord(SQL_HANDLE_STMT, stmt_, state, message);
                } else {
                    message = "(a disconnect began before the record was read)";
                }
            }
        }
        if (program_.guard) program_.gate.Leave();
        if (!usable) {
            ++tally_.abandoned[call];
            return false;
        }
        tally_.Record(call, rc, state, message);
        if (rc == SQL_INVALID_HANDLE) gone_ = true;
        if (answer != nullptr) *answer = rc;
        return true;
    }

    // Executes the query of `rows` rows and fetches and checks them; false when the statement was
    // abandoned (nothing more may be called on it).
    bool ExecuteAndCheck(int rows) {
        const std::string query = "SELECT ROWS " + std::to_string(rows) + " COLS 3";
        SQLRETURN rc = SQL_ERROR;
        if (!CallOnStatement(
                kExec, [&] { return program_.api.execDirect(stmt_, Text(query), SQL_NTS); }, &rc)) {
            return false;
        }
        if (!SQL_SUCCEEDED(rc)) return true;
        // The road of the connection this statement runs on: that of the last connect, when no
        // disconnect has begun since the statement's allocation and a connect has since the last one
        // (else kNoRoad: the statement ran while its connection was disconnecting or disconnected).
        const uint64_t now = program_.phase.load();
        const unsigned road =
            Program::Disconnects(now) == Program::Disconnects(allocatedAt_) ? Program::Road(now) : kNoRoad;
        for (int row = 1;; ++row) {
            if (!CallOnStatement(
                    kFetch, [&] { return program_.api.fetch(stmt_); }, &rc)) {
                return false;
            }
            if (rc == SQL_NO_DATA) {
                if (row - 1 != rows) Wrong(road, query, "the rows ended after " + std::to_string(row - 1));
                return true;
            }
            if (!SQL_SUCCEEDED(rc)) return true;
            if (row > rows) {
                Wrong(road, query, "a row " + std::to_string(row) + " came");
                return true;
            }
            for (SQLUSMALLINT column = 1; column <= 3; ++column) {
                char cell[32] = {};
                SQLLEN indicator = 0;
                if (!CallOnStatement(
                        kGetData,
                        [&] { return program_.api.getData(stmt_, column, SQL_C_CHAR, cell, sizeof cell, &indicator); },
                        &rc)) {
                    return false;
                }
                if (!SQL_SUCCEEDED(rc)) return true;
                const std::string expected = "r" + std::to_string(row) + "c" + std::to_string(column);
                const std::string got = indicator == SQL_NULL_DATA ? "NULL" : std::string(cell);
                if (got != expected || indicator != static_cast<SQLLEN>(expected.size())) {
                    Wrong(road, query,
                          "row " + std::to_string(row) + " column " + std::to_string(column) + ": \"" + got +
                              "\" (length " + std::to_string(indicator) + "), expected \"" + expected + "\"");
                    return true;
                }
            }
            ++tally_.rows[road];
            program_.rowsChecked.fetch_add(1, std::memory_order_relaxed);
        }
    }

    void Wrong(unsigned road, const std::string& query, const std::string& what) {
        tally_.Wrong("thread " + std::to_string(index_) + ", " + kRoadNames[road] + ", " + query + ": " + what);
    }

    Program& program_;
    const unsigned index_;
    std::minstd_rand random_;
    Tally tally_;
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    uint64_t allocatedAt_ = 0;
    bool gone_ = false;  // the statement answered SQL_INVALID_HANDLE
};

// Makes a call on the connection (`op`) and counts its answer and time, with the connection's first
// record when it failed.
template <typename Op>
void OnConnection(const Program& program, Tally& tally, Call call, Op op) {
    const auto start = std::chrono::steady_clock::now();
    const SQLRETURN rc = op();
    const auto took = std::chrono::steady_clock::now() - start;
    Tally::Timing& timing = tally.timings[call];
    ++timing.calls;
    timing.total += took;
    timing.longest = std::max(timing.longest, took);
    std::string state, message;
    if (rc != SQL_SUCCESS && rc != SQL_INVALID_HANDLE) program.FirstRecord(SQL_HANDLE_DBC, program.dbc, state, message);
    tally.Record(call, rc, state, message);
}

// The reconnecting thread: disconnect, pause, connect on the next road, pause, until the program stops.
void Reconnect(Program& program, Tally& tally) {
    std::minstd_rand random(1000);
    for (uint64_t disconnects = 1; !program.stop.load(); ++disconnects) {
        if (program.guard) program.gate.Close();
        program.phase.store(disconnects << 2 | kNoRoad);
        OnConnection(program, tally, kDisconnect, [&] { return program.api.disconnect(program.dbc); });
        if (program.guard) program.gate.Open();
        program.disconnects.fetch_add(1, std::memory_order_relaxed);
        PauseUpTo(random, program.disconnectedMs);
        const unsigned road = static_cast<unsigned>(disconnects % kRoads);
        program.phase.store(disconnects << 2 | road);
        OnConnection(program, tally, kConnect, [&] { return program.Connect(road); });
        PauseUpTo(random, program.connectedMs);
    }
}

int Usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s <direct|iodbc> <seconds> [<threads>] [--driver <library>] [--log-level <level>]\n"
                 "       [--connected-ms <n>] [--disconnected-ms <n>] [--guard]\n",
                 program);
    return 2;
}

bool ParseCount(const std::string& text, int& value) {
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed < 0 || parsed > 1000000) return false;
    value = static_cast<int>(parsed);
    return true;
}

void PrintTable(const Tally& all, long& unexpected) {
    std::printf("%-11s %-28s %10s  %s\n", "call", "answer", "count", "");
    for (const auto& [key, count] : all.answers) {
        const auto& [call, rc, state] = key;
        const bool accepted = IsAccepted(call, rc, state);
        if (!accepted) unexpected += count;
        std::string answer = ReturnCodeName(rc);
        if (!state.empty()) answer += " " + state;
        if (state.empty() && rc == SQL_ERROR) answer += " (no record)";
        std::printf("%-11s %-28s %10ld  %s\n", kCallNames[call], answer.c_str(), count, accepted ? "" : "UNEXPECTED");
    }
    std::printf("statements abandoned after a disconnect began, by the call that would have come next:");
    for (int call = kExec; call <= kFree; ++call) std::printf(" %s %ld", kCallNames[call], all.abandoned[call]);
    long rows = 0;
    for (long count : all.rows) rows += count;
    std::printf("\nrows checked: %ld (", rows);
    for (unsigned road = 0; road <= kRoads; ++road) {
        std::printf("%s%s %ld", road == 0 ? "" : ", ", kRoadNames[road], all.rows[road]);
    }
    std::printf(")\nWRONG rows: %ld\n", all.wrongRows);
    for (const std::string& line : all.wrong) std::printf("  %s\n", line.c_str());
    for (int call : {kDisconnect, kConnect}) {
        const Tally::Timing& timing = all.timings[call];
        const auto ms = [](std::chrono::steady_clock::duration d) {
            return std::chrono::duration<double, std::milli>(d).count();
        };
        std::printf("%s: %ld calls, %.1f ms on average, %.1f ms the longest\n", kCallNames[call], timing.calls,
                    timing.calls == 0 ? 0.0 : ms(timing.total) / static_cast<double>(timing.calls), ms(timing.longest));
    }
    std::printf("messages:\n");
    for (const auto& [key, count] : all.messages) {
        const auto& [call, rc, state, message] = key;
        std::printf("  %s %s %s \"%s\": %ld\n", kCallNames[call], ReturnCodeName(rc).c_str(), state.c_str(),
                    message.c_str(), count);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string driverPath = QUARRY_DRIVER_PATH, logLevel = "OFF";
    auto program = std::make_unique<Program>();
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--guard") {
            program->guard = true;
        } else if (arg == "--driver" && hasValue) {
            driverPath = args[++i];
        } else if (arg == "--log-level" && hasValue) {
            logLevel = args[++i];
        } else if (arg == "--connected-ms" && hasValue) {
            if (!ParseCount(args[++i], program->connectedMs)) return Usage(argv[0]);
        } else if (arg == "--disconnected-ms" && hasValue) {
            if (!ParseCount(args[++i], program->disconnectedMs)) return Usage(argv[0]);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 2 || positional.size() > 3) return Usage(argv[0]);
    const std::string mode = positional[0];
    int seconds = 0, threads = 8;
    if ((mode != "direct" && mode != "iodbc") || !ParseCount(positional[1], seconds) ||
        (positional.size() == 3 && (!ParseCount(positional[2], threads) || threads == 0)) ||
        (program->guard && mode != "iodbc")) {
        return Usage(argv[0]);
    }

    // The object store and the service that stores each result file there, living past the run.
    const std::string lifetime = std::to_string(seconds + 120);
    std::unique_ptr<quarry_test::CaskFake> store;
    std::unique_ptr<QuarryTest::LocalQuarryService> service;
    try {
        store = std::make_unique<quarry_test::CaskFake>(QUARRY_FAKES_DIR "/cask_service.py",
                                                        std::vector<std::string>{"--lifetime", lifetime});
        service = std::make_unique<QuarryTest::LocalQuarryService>(
            std::vector<std::string>{"--cask-control", store->Endpoint(), "--lifetime", lifetime});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "disconnect race: %s\n", e.what());
        return 2;
    }
    quarry_e2e::IniOptions options;
    options.wideSettings = {{"LogLevel", logLevel}, {"LogPath", "@LOGDIR@"}, {"UseTavLogger", "0"}};
    options.dataSources["QuarryTest"] = {{"TavRegion", "us-east-1"}};
    options.driver = driverPath;
    quarry_e2e::TempIni ini(options);
    ini.Install();  // before the driver's first call, which reads its settings
    for (unsigned road = 0; road < kRoads; ++road) {
        program->connections[road] =
            (mode == "iodbc" ? "DRIVER=" + driverPath + ";" : std::string()) +
            quarry_e2e::ServiceConnectionString(service->Endpoint(), store->Endpoint(), kFetchers[road],
                                                "cask://results/race", "TavRegion=us-east-1;RowsToFetchPerBlock=16;");
    }

    std::unique_ptr<quarry_e2e::DirectDriver> direct;
    quarry_e2e::EntryPoints& api = program->api;
    if (mode == "direct") {
        direct = std::make_unique<quarry_e2e::DirectDriver>(driverPath);
        direct->KeepLoaded();  // the driver's exit work runs at the process's end, as for an application
        api = quarry_e2e::DriverEntryPoints(*direct);
        if (!direct->Error().empty()) {
            std::fprintf(stderr, "disconnect race: %s", direct->Error().c_str());
            return 2;
        }
    } else {
        program->iodbc = true;
        api = quarry_e2e::ManagerEntryPoints();
    }

    if (!SQL_SUCCEEDED(api.allocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &program->env)) ||
        !SQL_SUCCEEDED(
            api.setEnvAttr(program->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) ||
        !SQL_SUCCEEDED(api.allocHandle(SQL_HANDLE_DBC, program->env, &program->dbc))) {
        std::fprintf(stderr, "disconnect race: no environment or connection handle\n");
        return 2;
    }
    if (program->Connect(0) != SQL_SUCCESS) {
        std::string state, message;
        program->FirstRecord(SQL_HANDLE_DBC, program->dbc, state, message);
        std::fprintf(stderr, "disconnect race: the first connect failed: %s %s\n", state.c_str(), message.c_str());
        return 2;
    }

    std::printf(
        "disconnect race: %s%s, %d s, %d threads and one reconnecting (connected 0-%d ms, disconnected 0-%d "
        "ms), driver %s, log %s\n",
        mode.c_str(), program->guard ? " --guard" : "", seconds, threads, program->connectedMs, program->disconnectedMs,
        driverPath.c_str(), logLevel.c_str());
    std::fflush(stdout);
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>(*program, static_cast<unsigned>(i)));
    for (auto& worker : workers) running.emplace_back([&worker] { worker->Run(); });
    Tally reconnecting;
    running.emplace_back([&] { Reconnect(*program, reconnecting); });

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    for (auto next = start + 5s; next < deadline; next += 5s) {
        std::this_thread::sleep_until(next);
        std::fprintf(stderr, "%3lld s: %ld statements, %ld rows checked, %ld disconnects\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(next - start).count()),
                     program->statements.load(), program->rowsChecked.load(), program->disconnects.load());
        std::fflush(stderr);
    }
    std::this_thread::sleep_until(deadline);
    program->stop.store(true);
    for (std::thread& thread : running) thread.join();

    // The end: the connection's last disconnect (counted with the others), then the frees.
    OnConnection(*program, reconnecting, kDisconnect, [&] { return api.disconnect(program->dbc); });
    const SQLRETURN freedDbc = api.freeHandle(SQL_HANDLE_DBC, program->dbc);
    const SQLRETURN freedEnv = api.freeHandle(SQL_HANDLE_ENV, program->env);
    Tally all = reconnecting;
    for (const auto& worker : workers) all.Merge(worker->Seen());
    long unexpected = 0;
    PrintTable(all, unexpected);
    if (freedDbc != SQL_SUCCESS || freedEnv != SQL_SUCCESS) {
        std::printf("UNEXPECTED at the end: SQLFreeHandle of the connection %s, of the environment %s\n",
                    ReturnCodeName(freedDbc).c_str(), ReturnCodeName(freedEnv).c_str());
        ++unexpected;
    }
    std::printf("unexpected answers: %ld\n", unexpected);
    std::fflush(stdout);
    return all.wrongRows == 0 && unexpected == 0 ? 0 : 1;
}
