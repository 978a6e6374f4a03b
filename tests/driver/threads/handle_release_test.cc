// Releasing a handle while another thread is inside a call on it, or on a
// handle it holds: the release waits for that call to end (its diagnostics
// written), a call that arrives afterwards answers SQL_INVALID_HANDLE, and
// nothing is touched after it is freed (the sanitizer builds watch that).
//
// The tests that order threads stop them at the release route's points
// (Driver::SetReleaseProbe) rather than counting on timing: each fault they
// look for shows on the first run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver.h"
#include "driver_overrides.h"
#include "odbc_api.h"
#include "result_set_fetcher/fetcher_factory.h"
#include "driver/odbc_handles/statement_support.h"
#include "driver/trace_log.h"
#include "support/blocked_thread.h"
#include "support/bounded_wait.h"

namespace quarry_test {
namespace {

using namespace std::chrono_literals;

// A return code a call may give while its handle is being released.
bool Defined(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA || rc == SQL_ERROR ||
           rc == SQL_INVALID_HANDLE;
}

class HandleRelease : public StatementTest {
protected:
    void SetUp() override {
        StatementTest::SetUp();
        result_.columns = {Column("id", "integer"), Column("name", "varchar"), Column("amount", "double")};
        for (int i = 0; i < 400; ++i) {
            result_.rows.push_back({std::to_string(i), "name-" + std::to_string(i), std::to_string(i * 0.5)});
        }
        result_.blockSize = 64;
    }

    // Connects conn_ (a fresh connection after the first round) with the
    // result above.
    void ConnectWithRows() {
        if (conn_ == nullptr) conn_ = env_->allocateConnection();
        Connect();
        client_->result = result_;
    }

    // Fetches row by row, each column read, until the statement is gone;
    // every return code is defined and every error carries a record.
    static void FetchUntilGone(SQLHSTMT statement, std::atomic<int>& rowsSeen, std::vector<std::string>& faults) {
        char cell[64];
        SQLLEN indicator = 0;
        for (int calls = 0; calls < 1000000; ++calls) {
            SQLRETURN rc = api::DriverFetch(statement);
            if (rc == SQL_SUCCESS) {
                for (SQLUSMALLINT c = 1; c <= 3 && rc == SQL_SUCCESS; ++c) {
                    rc = api::DriverGetData(statement, c, SQL_C_CHAR, cell, sizeof(cell), &indicator);
                }
                if (rc == SQL_SUCCESS) ++rowsSeen;
            }
            if (!Defined(rc)) faults.push_back("undefined return code " + std::to_string(rc));
            if (rc == SQL_INVALID_HANDLE) return;
            if (rc == SQL_ERROR && FirstState(SQL_HANDLE_STMT, statement).empty()) {
                faults.push_back("an error without a diagnostic record");
            }
            if (rc == SQL_NO_DATA || rc == SQL_ERROR) {
                // Start over, as long as the statement lives.
                api::DriverCloseCursor(statement);
                std::string text = "SELECT * FROM t";
                rc = api::DriverExecDirect<SQLCHAR>(statement, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
                if (!Defined(rc)) faults.push_back("undefined return code " + std::to_string(rc));
                if (rc == SQL_INVALID_HANDLE) return;
            }
        }
        faults.push_back("the statement was never released");
    }

    ScriptedResult result_;
};

// One thread fetches on one statement, another executes on a second; a third
// disconnects, then frees the connection. The disconnect returns only after
// the execution in progress has ended, and every call answers a defined code.
TEST_F(HandleRelease, DisconnectAndFreeWhileStatementsAreInCalls) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ConnectWithRows();
        SQLHSTMT fetching = NewStatement();
        SQLHSTMT executing = NewStatement();
        ASSERT_EQ(SQL_SUCCESS, ExecDirect(fetching, "SELECT * FROM t"));

        std::atomic<bool> executionStarted{false};
        std::atomic<bool> executionEnded{false};
        client_->whileRunning = [&] {
            if (executionStarted.exchange(true)) return;
            std::this_thread::sleep_for(2ms);
            executionEnded = true;
        };
        std::atomic<int> rowsSeen{0};
        std::vector<std::string> fetchFaults;
        SQLRETURN executed = SQL_SUCCESS;
        std::string executedState;
        BoundedThread fetcher([&] { FetchUntilGone(fetching, rowsSeen, fetchFaults); });
        BoundedThread executor([&] {
            std::string text = "SELECT * FROM t";
            executed = api::DriverExecDirect<SQLCHAR>(executing, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
            if (executed == SQL_ERROR) executedState = FirstState(SQL_HANDLE_STMT, executing);
        });
        ASSERT_TRUE(PollUntil([&] { return executionStarted.load() && rowsSeen.load() > round % 7; },
                              "the fetch and the execution under way", 1ms));

        EXPECT_EQ(SQL_SUCCESS, api::DriverDisconnect(conn_->GetHandle()));
        EXPECT_TRUE(executionEnded.load()) << "the disconnect returned while an execution was running";
        EXPECT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_DBC, conn_->GetHandle()));
        conn_ = nullptr;
        fetcher.Join("the fetching thread to find its statement gone");
        executor.Join("the execution on another thread to return");

        EXPECT_TRUE(fetchFaults.empty()) << fetchFaults.front();
        EXPECT_TRUE(Defined(executed)) << executed;
        if (executed == SQL_ERROR) {
            EXPECT_NE("", executedState);
        }
        // The released statements are gone for every later call.
        EXPECT_EQ(SQL_INVALID_HANDLE, api::DriverFetch(fetching));
        EXPECT_EQ(SQL_INVALID_HANDLE, api::DriverCancel(executing));
    }
}

// Freeing the statement, or the environment that holds it, while another
// thread executes on the statement waits for the execution, which completes
// with its own result; the statement is gone afterwards.
TEST_F(HandleRelease, FreeWaitsForTheCallInside) {
    for (const SQLSMALLINT freed : {SQL_HANDLE_STMT, SQL_HANDLE_ENV}) {
        SCOPED_TRACE(freed == SQL_HANDLE_STMT ? "statement" : "environment");
        ConnectWithRows();
        SQLHSTMT statement = NewStatement();
        std::atomic<bool> started{false};
        std::atomic<bool> ended{false};
        client_->whileRunning = [&] {
            started = true;
            std::this_thread::sleep_for(20ms);
            ended = true;
        };
        SQLRETURN executed = SQL_ERROR;
        BoundedThread executor([&] { executed = ExecDirect(statement, "SELECT * FROM t"); });
        ASSERT_TRUE(PollUntil([&] { return started.load(); }, "the execution under way", 1ms));
        EXPECT_EQ(SQL_SUCCESS, api::DriverFreeHandle(freed, freed == SQL_HANDLE_STMT ? statement : env_->GetHandle()));
        EXPECT_TRUE(ended.load());
        executor.Join("the execution on another thread to return");
        EXPECT_EQ(SQL_SUCCESS, executed);
        EXPECT_EQ(SQL_INVALID_HANDLE, api::DriverFetch(statement));
        if (freed == SQL_HANDLE_ENV) {
            // The fixture's tear-down gets a fresh environment to free.
            env_ = NewEnvironment();
        } else {
            EXPECT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_DBC, conn_->GetHandle()));
        }
        conn_ = nullptr;
    }
}

// Stops threads at the points of the release route: an action runs once, on
// the first thread that reaches its point on its handle, and every point
// reached is recorded. In place for the fixture's lifetime.
class ReleaseProbes {
public:
    ReleaseProbes() {
        Driver::instance().SetReleaseProbe([this](ReleasePoint point, void* handle) { OnPoint(point, handle); });
    }
    ~ReleaseProbes() { Driver::instance().SetReleaseProbe(nullptr); }

    // Set before the threads that reach the point start.
    void At(ReleasePoint point, void* handle, std::function<void()> action) {
        actions_.push_back(std::make_unique<Action>(point, handle, [action = std::move(action)](void*) { action(); }));
    }
    // The same on the first handle of any value that reaches the point (one
    // the test does not know yet: a handle being allocated), given to the
    // action.
    void AtAny(ReleasePoint point, std::function<void(void*)> action) {
        actions_.push_back(std::make_unique<Action>(point, kAnyHandle, std::move(action)));
    }
    bool Reached(ReleasePoint point, void* handle) { return Times(point, handle) != 0; }
    // How many times `point` has been reached on `handle`.
    size_t Times(ReleasePoint point, void* handle) {
        return waiter_.read([&] { return reached_.count({point, handle}); });
    }
    // Waits until `point` has been reached `times` times on `handle` (by
    // any threads) or `otherwise` holds; true for the point.
    bool WaitForTimes(ReleasePoint point, void* handle, size_t times, const std::function<bool()>& otherwise) {
        waiter_.wait([&] { return reached_.count({point, handle}) >= times || otherwise(); });
        return waiter_.read([&] { return reached_.count({point, handle}) >= times; });
    }
    // Waits until `point` is reached on `handle` or `otherwise` holds; true
    // for the point.
    bool WaitFor(ReleasePoint point, void* handle, const std::function<bool()>& otherwise) {
        waiter_.wait([&] { return reached_.count({point, handle}) != 0 || otherwise(); });
        return Reached(point, handle);
    }
    // Waits until `done` holds (a failure when it does not in time).
    bool WaitUntil(const std::function<bool()>& done) {
        waiter_.wait([&] { return done(); });
        return waiter_.read([&] { return done(); });
    }
    // The same within `limit`, silent: false when `done` still does not
    // hold, for a caller that reports it in its own words.
    bool WaitUntilWithin(std::chrono::milliseconds limit, const std::function<bool()>& done) {
        return waiter_.wait_for([&] { return done(); }, limit);
    }
    // For events of the test's own threads, so that the waits see them.
    void Notify() {
        waiter_.update([] {});
    }
    // Forgets the points reached and the actions (no thread may be running).
    void Clear() {
        waiter_.update([&] { reached_.clear(); });
        actions_.clear();
    }

private:
    struct Action {
        Action(ReleasePoint p, void* h, std::function<void(void*)> a) : point(p), handle(h), run(std::move(a)) {}
        ReleasePoint point;
        void* handle;
        std::function<void(void*)> run;
        std::atomic<bool> done{false};
    };
    // The handle of an action for any handle (AtAny): no handle's value.
    static inline void* const kAnyHandle = reinterpret_cast<void*>(~uintptr_t{0});

    void OnPoint(ReleasePoint point, void* handle) {
        waiter_.update([&] { reached_.insert({point, handle}); });
        for (auto& action : actions_) {
            if (action->point == point && (action->handle == handle || action->handle == kAnyHandle) &&
                !action->done.exchange(true)) {
                action->run(handle);
            }
        }
    }

    Waiter waiter_;
    std::multiset<std::pair<ReleasePoint, void*>> reached_;
    std::vector<std::unique_ptr<Action>> actions_;
};

// A call on a thread of its own, whose end the test can wait for without
// blocking; Join waits within the budget (BoundedThread: a call that never
// returns fails the test at the Join's line and stops the program).
class Call {
public:
    explicit Call(std::function<SQLRETURN()> body, ReleaseProbes* probes = nullptr)
        : thread_([this, body = std::move(body), probes] {
              rc_ = body();
              ended_ = std::chrono::steady_clock::now();
              done_ = true;
              if (probes != nullptr) probes->Notify();
          }) {}
    bool Done() const { return done_.load(); }
    SQLRETURN Join(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        thread_.Join("a call on another thread to return", file, line);
        return rc_;
    }
    std::chrono::steady_clock::time_point Ended() const { return ended_; }

private:
    std::atomic<bool> done_{false};
    SQLRETURN rc_ = SQL_ERROR;
    std::chrono::steady_clock::time_point ended_;
    BoundedThread thread_;
};

SQLRETURN GetRowArraySize(SQLHSTMT statement) {
    SQLULEN size = 0;
    return api::DriverGetStmtAttr(statement, SQL_ATTR_ROW_ARRAY_SIZE, &size, sizeof(size), nullptr);
}

// A result whose destruction the test can hold up.
class ResultHeldAtItsEnd : public InMemoryResultFetcher {
public:
    ResultHeldAtItsEnd(Statement& statement, const ScriptedResult& r, std::function<void()> atEnd)
        : InMemoryResultFetcher(statement, r.columns, r.rows, r.blockSize), atEnd_(std::move(atEnd)) {}
    ~ResultHeldAtItsEnd() override {
        if (atEnd_) atEnd_();
    }

private:
    std::function<void()> atEnd_;
};

class ReleaseOrder : public HandleRelease {
protected:
    void SetUp() override {
        HandleRelease::SetUp();
        Driver::Overrides().SetResultFetcherFactory(
            [this](ResultFetcherKind kind, QuarryClient&, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>,
                   ConnectionSettings&, QueryContext&, Statement& statement) -> std::unique_ptr<ResultSetFetcherBase> {
                if (kind != ResultFetcherKind::GetQueryResults) return nullptr;
                return std::make_unique<ResultHeldAtItsEnd>(statement, client_->result,
                                                            [this, &statement] { AtResultEnd(statement); });
            });
        // The test's own thread makes the process's first driver call, so it
        // holds the oldest call slot: the call the releases below wait for
        // runs there, the releases on fresh threads.
        ConnectWithRows();
        statement_ = NewStatement();
    }

    // The next result to be destroyed (its statement freed) holds the
    // destroying thread, inside the statement's destruction, until
    // LetTheResultEnd(); WaitForTheResultEnding() waits until it is held.
    // `atEnd` then runs on that thread as it goes on, the statement not yet
    // destroyed.
    void HoldTheNextResultEnd(std::function<void(Statement&)> atEnd = nullptr) {
        resultEnding_ = false;
        letResultEnd_ = false;
        atHeldEnd_ = std::move(atEnd);
        holdNextEnd_ = true;
    }
    bool WaitForTheResultEnding() {
        return probes_.WaitUntil([&] { return resultEnding_.load(); });
    }
    void LetTheResultEnd() { letResultEnd_ = true; }

    ReleaseProbes probes_;
    SQLHSTMT statement_ = nullptr;

private:
    void AtResultEnd(Statement& statement) {
        if (!holdNextEnd_.exchange(false)) return;
        resultEnding_ = true;
        probes_.Notify();
        PollUntil([&] { return letResultEnd_.load(); }, "the test lets the result end", 1ms);
        if (atHeldEnd_) atHeldEnd_(statement);
    }

    std::atomic<bool> holdNextEnd_{false};
    std::atomic<bool> resultEnding_{false};
    std::atomic<bool> letResultEnd_{false};
    std::function<void(Statement&)> atHeldEnd_;
};

// A call that found its handle in the registry is inside it: a free from
// another thread waits until the call has ended and then returns at once
// (the call's end wakes it), whether the call is on the freed handle itself
// or looks the freed handle up inside a call on another (SQLSetStmtAttr with
// an application descriptor as the ARD).
TEST_F(ReleaseOrder, AFreeWaitsForACallThatFoundTheHandle) {
    struct Case {
        const char* name;
        bool descriptor;  // free the descriptor that SQLSetStmtAttr sets
    };
    for (const Case& c : {Case{"statement call", false}, Case{"descriptor looked up by SQLSetStmtAttr", true}}) {
        SCOPED_TRACE(c.name);
        probes_.Clear();
        SQLHSTMT statement = NewStatement();
        SQLHDESC descriptor = nullptr;
        // Allocating changes the registry, so the call below looks its handle
        // up under the registry mutex.
        ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, conn_->GetHandle(), &descriptor));
        void* freed = c.descriptor ? descriptor : statement;
        std::unique_ptr<Call> free;
        bool waited = false;
        probes_.At(ReleasePoint::Found, freed, [&] {
            free = std::make_unique<Call>(
                [&] { return api::DriverFreeHandle(c.descriptor ? SQL_HANDLE_DESC : SQL_HANDLE_STMT, freed); },
                &probes_);
            waited = probes_.WaitFor(ReleasePoint::CallInside, freed, [&] { return free->Done(); });
        });
        const SQLRETURN rc =
            c.descriptor ? SetAttrPtr(statement, SQL_ATTR_APP_ROW_DESC, descriptor) : GetRowArraySize(statement);
        const auto callEnded = std::chrono::steady_clock::now();
        EXPECT_EQ(SQL_SUCCESS, rc);
        ASSERT_NE(nullptr, free) << "the call never found its handle";
        EXPECT_TRUE(waited) << "the free returned while a call that had found the handle was inside";
        EXPECT_EQ(SQL_SUCCESS, free->Join());
        // Half the release's safety-net time-out: only a wake-up meets it.
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(free->Ended() - callEnded);
        EXPECT_LT(late.count(), 500) << "the free went on " << late.count()
                                     << " ms after the call it waited for had ended";
        if (c.descriptor) {
            // The freed descriptor lapsed; the implicit ARD is back.
            EXPECT_NE(reinterpret_cast<uint64_t>(descriptor), GetAttr(statement, SQL_ATTR_APP_ROW_DESC));
            EXPECT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_STMT, statement));
        } else {
            EXPECT_EQ(SQL_INVALID_HANDLE, GetRowArraySize(statement));
            EXPECT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_DESC, descriptor));
        }
    }
}

// An implicit descriptor that the application freed stays in use by its
// statement and is released with it: the statement's free waits for a call
// that found the descriptor after the application's free, and releases it
// once, after that call has ended.
TEST_F(ReleaseOrder, AFreedImplicitDescriptorIsReleasedWithItsStatementAfterTheCallInsideIt) {
    SQLHSTMT statement = NewStatement();
    const auto ard = reinterpret_cast<SQLHDESC>(static_cast<uintptr_t>(GetAttr(statement, SQL_ATTR_APP_ROW_DESC)));
    ASSERT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_DESC, ard));
    EXPECT_FALSE(probes_.Reached(ReleasePoint::CallsEnded, ard)) << "the free released what the statement holds";
    // A call on another handle in between: the call below looks the
    // descriptor up in the registry (Found).
    EXPECT_EQ(SQL_SUCCESS, GetRowArraySize(statement));
    std::unique_ptr<Call> free;
    bool waited = false;
    probes_.At(ReleasePoint::Found, ard, [&] {
        free = std::make_unique<Call>([&] { return api::DriverFreeHandle(SQL_HANDLE_STMT, statement); }, &probes_);
        waited = probes_.WaitFor(ReleasePoint::CallInside, ard, [&] { return free->Done(); });
    });
    SQLSMALLINT count = -1;
    EXPECT_EQ(SQL_SUCCESS, api::DriverGetDescField(ard, 0, SQL_DESC_COUNT, &count, 0, nullptr, false));
    ASSERT_NE(nullptr, free) << "the call never found the freed descriptor";
    EXPECT_TRUE(waited) << "the statement's free did not wait for the call inside its implicit descriptor";
    EXPECT_EQ(SQL_SUCCESS, free->Join());
    EXPECT_EQ(1u, probes_.Times(ReleasePoint::CallsEnded, ard)) << "releases of the descriptor";
    EXPECT_EQ(SQL_INVALID_HANDLE, api::DriverGetDescField(ard, 0, SQL_DESC_COUNT, &count, 0, nullptr, false));
}

// Once the release has found no call inside the handle, a call that arrives
// no longer finds it.
TEST_F(ReleaseOrder, ACallAfterTheReleaseHasWaitedFindsNoHandle) {
    SQLRETURN late = SQL_SUCCESS;
    probes_.At(ReleasePoint::CallsEnded, statement_,
               [&] { late = Call([&] { return GetRowArraySize(statement_); }).Join(); });
    EXPECT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_STMT, statement_));
    EXPECT_TRUE(probes_.Reached(ReleasePoint::CallsEnded, statement_));
    EXPECT_EQ(SQL_INVALID_HANDLE, late);
}

// While a release waits for the call inside a statement, the statement's
// connection still serves other threads: a new statement is allocated (the
// statement table is free), and, while a disconnect waits, the connection's
// attributes are read (the connection mutex is free).
TEST_F(ReleaseOrder, TheOwnerServesCallsWhileAReleaseWaits) {
    struct Case {
        const char* name;
        std::function<SQLRETURN(SQLHDBC, SQLHSTMT)> release;
        std::function<SQLRETURN(SQLHDBC)> call;
    };
    const Case cases[] = {
        {"statement freed; statement allocated",
         [](SQLHDBC, SQLHSTMT statement) { return api::DriverFreeHandle(SQL_HANDLE_STMT, statement); },
         [](SQLHDBC connection) {
             SQLHANDLE allocated = nullptr;
             return api::DriverAllocHandle(SQL_HANDLE_STMT, connection, &allocated);
         }},
        {"disconnect; connection attribute read",
         [](SQLHDBC connection, SQLHSTMT) { return api::DriverDisconnect(connection); },
         [](SQLHDBC connection) {
             SQLUINTEGER mode = 0;
             return api::DriverGetConnectAttr(connection, SQL_ATTR_ACCESS_MODE, &mode, sizeof(mode), nullptr, false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probes_.Clear();
        if (!conn_->IsConnected()) Connect();
        SQLHSTMT statement = NewStatement();
        SQLHDBC connection = conn_->GetHandle();
        std::unique_ptr<Call> release;
        std::unique_ptr<Call> call;
        bool served = false;
        std::atomic<bool> once{false};
        client_->whileRunning = [&] {
            if (once.exchange(true)) return;
            release = std::make_unique<Call>([&] { return c.release(connection, statement); }, &probes_);
            if (!probes_.WaitFor(ReleasePoint::CallInside, statement, [&] { return release->Done(); })) return;
            call = std::make_unique<Call>([&] { return c.call(connection); }, &probes_);
            // The call inside the statement ends only after this: a call
            // that waits for the release would wait for good.
            served = probes_.WaitUntil([&] { return call->Done(); });
        };
        EXPECT_EQ(SQL_SUCCESS, ExecDirect(statement, "SELECT * FROM t"));
        ASSERT_NE(nullptr, release);
        ASSERT_NE(nullptr, call) << "the release did not wait for the call inside the statement";
        EXPECT_TRUE(served) << "the call on the connection waited for the release";
        EXPECT_EQ(SQL_SUCCESS, call->Join());
        EXPECT_EQ(SQL_SUCCESS, release->Join());
    }
}

// Two threads freeing one statement at once both return, the one that finds
// it gone in the connection's table with SQL_SUCCESS as well.
TEST_F(ReleaseOrder, TwoFreesOfOneStatementBothReturn) {
    std::unique_ptr<Call> second;
    probes_.At(ReleasePoint::Found, statement_, [&] {
        second = std::make_unique<Call>([&] { return api::DriverFreeHandle(SQL_HANDLE_STMT, statement_); }, &probes_);
        probes_.WaitFor(ReleasePoint::CallInside, statement_, [&] { return second->Done(); });
    });
    Call first([&] { return api::DriverFreeHandle(SQL_HANDLE_STMT, statement_); }, &probes_);
    if (!probes_.WaitUntil([&] { return first.Done() && second != nullptr && second->Done(); })) {
        // The two frees wait for each other: nothing ends them.
        std::fprintf(stderr, "two frees of one statement are stuck on each other\n");
        std::_Exit(1);
    }
    const SQLRETURN rcs[] = {first.Join(), second->Join()};
    EXPECT_TRUE(rcs[0] == SQL_SUCCESS || rcs[1] == SQL_SUCCESS) << rcs[0] << " " << rcs[1];
    for (const SQLRETURN rc : rcs) EXPECT_TRUE(rc == SQL_SUCCESS || rc == SQL_INVALID_HANDLE) << rc;
    EXPECT_EQ(SQL_INVALID_HANDLE, GetRowArraySize(statement_));
}

// A thread that ends gives its call slot back: threads that call the driver
// one after another share one slot.
TEST_F(ReleaseOrder, EndedThreadsGiveTheirCallSlotBack) {
    const size_t before = Driver::instance().CallSlotCount();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(SQL_SUCCESS, Call([&] { return GetRowArraySize(statement_); }).Join());
    }
    EXPECT_LE(Driver::instance().CallSlotCount(), before + 1);
}

// A statement that one thread is still destroying (its result takes a while
// to go) when another thread disconnects and frees its connection, or frees
// its environment: the connection goes only after the statement, which
// frees its descriptors through it.
TEST_F(ReleaseOrder, AConnectionOutlivesAStatementAnotherThreadDestroys) {
    for (const SQLSMALLINT owner : {SQL_HANDLE_DBC, SQL_HANDLE_ENV}) {
        SCOPED_TRACE(owner == SQL_HANDLE_DBC ? "connection freed" : "environment freed");
        probes_.Clear();
        if (conn_ == nullptr) conn_ = env_->allocateConnection();
        if (!conn_->IsConnected()) Connect();
        SQLHDBC connection = conn_->GetHandle();
        SQLHSTMT statement = NewStatement();
        ASSERT_EQ(SQL_SUCCESS, ExecDirect(statement, "SELECT * FROM t"));

        HoldTheNextResultEnd();
        Call freeStatement([&] { return api::DriverFreeHandle(SQL_HANDLE_STMT, statement); }, &probes_);
        ASSERT_TRUE(WaitForTheResultEnding()) << "the statement's destruction never began";
        void* ownerHandle = owner == SQL_HANDLE_DBC ? connection : env_->GetHandle();
        Call freeOwner(
            [&] {
                if (owner == SQL_HANDLE_DBC && api::DriverDisconnect(connection) != SQL_SUCCESS) {
                    return static_cast<SQLRETURN>(SQL_ERROR);
                }
                return api::DriverFreeHandle(owner, ownerHandle);
            },
            &probes_);
        const bool waited =
            probes_.WaitFor(ReleasePoint::HandlesBeingDestroyed, connection, [&] { return freeOwner.Done(); });
        EXPECT_TRUE(waited) << "the connection went while its statement was still being destroyed";
        LetTheResultEnd();
        EXPECT_EQ(SQL_SUCCESS, freeStatement.Join());
        EXPECT_EQ(SQL_SUCCESS, freeOwner.Join());
        conn_ = nullptr;
        // The fixture's tear-down gets a fresh environment to free.
        if (owner == SQL_HANDLE_ENV) env_ = NewEnvironment();
    }
}

// A connection that one thread is freeing (out of its environment's table,
// not yet destroyed) when another thread frees the environment: the
// environment goes only after the connection, which reports its end to it.
TEST_F(ReleaseOrder, AnEnvironmentOutlivesAConnectionAnotherThreadFrees) {
    SQLHDBC connection = conn_->GetHandle();
    SQLHENV environment = env_->GetHandle();
    std::unique_ptr<Call> freeEnvironment;
    bool waited = false;
    probes_.At(ReleasePoint::CallsEnded, connection, [&] {
        freeEnvironment =
            std::make_unique<Call>([&] { return api::DriverFreeHandle(SQL_HANDLE_ENV, environment); }, &probes_);
        waited =
            probes_.WaitFor(ReleasePoint::HandlesBeingDestroyed, environment, [&] { return freeEnvironment->Done(); });
    });
    EXPECT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_DBC, connection));
    ASSERT_NE(nullptr, freeEnvironment) << "the connection's release never reached its end";
    EXPECT_TRUE(waited) << "the environment went while its connection was still being destroyed";
    EXPECT_EQ(SQL_SUCCESS, freeEnvironment->Join());
    EXPECT_EQ(SQL_INVALID_HANDLE, api::DriverDisconnect(connection));
    conn_ = nullptr;
    // The fixture's tear-down gets a fresh environment to free.
    env_ = NewEnvironment();
}

// SQLDisconnect alone, while another thread is still destroying a statement
// of the connection: the disconnect waits until the statement is gone, so
// the statement's destruction still finds the connection's client and
// settings; meanwhile the connection serves other calls (its mutex is free).
TEST_F(ReleaseOrder, ADisconnectWaitsForAStatementBeingDestroyedAndServesCalls) {
    SQLHDBC connection = conn_->GetHandle();
    bool clientSeen = false;
    std::string regionSeen;
    HoldTheNextResultEnd([&](Statement& statement) {
        clientSeen = statement.GetConnection().GetClient() != nullptr;
        regionSeen = statement.GetConnection().GetConnectionSettings().GetParameter("TavRegion");
    });
    ASSERT_EQ(SQL_SUCCESS, ExecDirect(statement_, "SELECT * FROM t"));
    Call freeStatement([&] { return api::DriverFreeHandle(SQL_HANDLE_STMT, statement_); }, &probes_);
    ASSERT_TRUE(WaitForTheResultEnding()) << "the statement's destruction never began";

    // Read on a third thread while the disconnect waits.
    std::unique_ptr<Call> read;
    bool served = false;
    std::atomic<bool> readTried{false};
    probes_.At(ReleasePoint::HandlesBeingDestroyed, connection, [&] {
        read = std::make_unique<Call>(
            [&] {
                SQLUINTEGER mode = 0;
                return api::DriverGetConnectAttr(connection, SQL_ATTR_ACCESS_MODE, &mode, sizeof(mode), nullptr, false);
            },
            &probes_);
        // Shorter than the test's own waits, so that a read stuck behind the
        // disconnect is reported as such.
        served = probes_.WaitUntilWithin(10s, [&] { return read->Done(); });
        readTried = true;
        probes_.Notify();
    });
    Call disconnect([&] { return api::DriverDisconnect(connection); }, &probes_);
    const bool waited =
        probes_.WaitFor(ReleasePoint::HandlesBeingDestroyed, connection, [&] { return disconnect.Done(); });
    EXPECT_TRUE(waited) << "the disconnect did not wait for the statement being destroyed";
    if (waited) {
        ASSERT_TRUE(probes_.WaitUntil([&] { return readTried.load(); }));
        EXPECT_TRUE(served) << "reading a connection attribute waited for the disconnect";
    }
    EXPECT_FALSE(disconnect.Done()) << "the disconnect returned while the statement was still being destroyed";
    LetTheResultEnd();
    EXPECT_EQ(SQL_SUCCESS, freeStatement.Join());
    EXPECT_EQ(SQL_SUCCESS, disconnect.Join());
    if (read != nullptr) {
        EXPECT_EQ(SQL_SUCCESS, read->Join());
    }
    EXPECT_TRUE(clientSeen) << "the statement's destruction found its connection's client gone";
    EXPECT_EQ("us-test-1", regionSeen) << "the statement's destruction found its connection's settings emptied";
    EXPECT_FALSE(conn_->IsConnected());
}

// Two disconnects waiting for the same statement's destruction both return
// once it is gone.
TEST_F(ReleaseOrder, TwoDisconnectsWaitingForOneDestructionBothReturn) {
    SQLHDBC connection = conn_->GetHandle();
    ASSERT_EQ(SQL_SUCCESS, ExecDirect(statement_, "SELECT * FROM t"));
    HoldTheNextResultEnd();
    Call freeStatement([&] { return api::DriverFreeHandle(SQL_HANDLE_STMT, statement_); }, &probes_);
    ASSERT_TRUE(WaitForTheResultEnding()) << "the statement's destruction never began";
    Call first([&] { return api::DriverDisconnect(connection); }, &probes_);
    Call second([&] { return api::DriverDisconnect(connection); }, &probes_);
    if (!probes_.WaitForTimes(ReleasePoint::HandlesBeingDestroyed, connection, 2,
                              [&] { return first.Done() || second.Done(); })) {
        ADD_FAILURE() << "a disconnect did not wait for the statement being destroyed";
        LetTheResultEnd();
        return;
    }
    // From the point each has a few instructions left before it sleeps; a
    // disconnect still short of its sleep when the destruction ends sees the
    // end for itself, which hides a lost wake-up but never fails the test.
    std::this_thread::sleep_for(100ms);
    LetTheResultEnd();
    EXPECT_EQ(SQL_SUCCESS, freeStatement.Join());
    const bool bothReturned = probes_.WaitUntil([&] { return first.Done() && second.Done(); });
    EXPECT_TRUE(bothReturned) << "a disconnect waiting for a statement's destruction never returned";
    if (!bothReturned) {
        // Another release on the connection wakes a waiter that was left
        // asleep, so that the threads can be joined.
        SQLHSTMT other = NewStatement();
        api::DriverFreeHandle(SQL_HANDLE_STMT, other);
        if (!probes_.WaitUntil([&] { return first.Done() && second.Done(); })) {
            std::fprintf(stderr, "a disconnect waiting for a statement's destruction never returned\n");
            std::_Exit(1);
        }
    }
    EXPECT_EQ(SQL_SUCCESS, first.Join());
    EXPECT_EQ(SQL_SUCCESS, second.Join());
}

// SQLDriverConnect with the fixture's keys: the return code, and the
// connection's first SQLSTATE when it failed.
std::pair<SQLRETURN, std::string> DriverConnect(SQLHDBC connection) {
    std::string text = "TavRegion=us-test-1;UID=QKEYTESTID01;PWD=example;ResultFetcher=GetQueryResults";
    SQLCHAR completed[1024];
    SQLSMALLINT length = 0;
    const SQLRETURN rc =
        api::DriverDriverConnect<SQLCHAR>(connection, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                          completed, sizeof(completed), &length, SQL_DRIVER_NOPROMPT);
    return {rc, rc == SQL_SUCCESS ? "" : FirstState(SQL_HANDLE_DBC, connection)};
}

// Two disconnects on two threads: the first waits for an execution that the
// service holds inside a statement; the second, with nothing to release,
// returns only once the first has emptied the connection, so a connect right
// after it succeeds ("connect again, after the disconnect has returned").
TEST_F(ReleaseOrder, AConnectAfterEitherOfTwoDisconnectsSucceeds) {
    SQLHDBC connection = conn_->GetHandle();
    std::unique_ptr<Call> first;
    std::unique_ptr<Call> second;
    std::pair<SQLRETURN, std::string> connected{SQL_ERROR, "never tried"};
    std::atomic<bool> once{false};
    client_->whileRunning = [&] {
        if (once.exchange(true)) return;
        first = std::make_unique<Call>([&] { return api::DriverDisconnect(connection); }, &probes_);
        if (!probes_.WaitFor(ReleasePoint::CallInside, statement_, [&] { return first->Done(); })) return;
        second = std::make_unique<Call>(
            [&] {
                const SQLRETURN rc = api::DriverDisconnect(connection);
                if (rc == SQL_SUCCESS) connected = DriverConnect(connection);
                return rc;
            },
            &probes_);
        // The execution ends after this: the second disconnect has released
        // what it took, or has returned (and connected).
        probes_.WaitFor(ReleasePoint::OtherDisconnectReleasing, connection, [&] { return second->Done(); });
    };
    EXPECT_EQ(SQL_SUCCESS, ExecDirect(statement_, "SELECT * FROM t"));
    ASSERT_NE(nullptr, second) << "the first disconnect did not wait for the execution";
    EXPECT_EQ(SQL_SUCCESS, first->Join());
    EXPECT_EQ(SQL_SUCCESS, second->Join());
    EXPECT_EQ(SQL_SUCCESS, connected.first)
        << "the connect after the second disconnect had returned answered " << connected.second;
    EXPECT_TRUE(conn_->IsConnected());
}

// Of disconnects on three threads, the one still releasing a statement (it
// waits for the execution the service holds inside it) when the others have
// released what they took is the last, and it alone empties the connection:
// the execution reads the connection's client and settings to its end, and
// the others return once it has emptied the connection.
TEST_F(ReleaseOrder, TheLastDisconnectStillReleasingEmptiesTheConnection) {
    SQLHDBC connection = conn_->GetHandle();
    std::unique_ptr<Call> releasing;
    std::vector<std::unique_ptr<Call>> others;
    std::string regionSeen = "the execution never saw two other disconnects";
    std::atomic<bool> once{false};
    client_->whileRunning = [&] {
        if (once.exchange(true)) return;
        releasing = std::make_unique<Call>([&] { return api::DriverDisconnect(connection); }, &probes_);
        if (!probes_.WaitFor(ReleasePoint::CallInside, statement_, [&] { return releasing->Done(); })) return;
        for (int i = 0; i < 2; ++i) {
            others.push_back(std::make_unique<Call>([&] { return api::DriverDisconnect(connection); }, &probes_));
        }
        const auto othersDone = [&] { return others[0]->Done() && others[1]->Done(); };
        probes_.WaitForTimes(ReleasePoint::OtherDisconnectReleasing, connection, 2, othersDone);
        regionSeen = conn_->GetConnectionSettings().GetParameter("TavRegion");
    };
    // The execution builds its result with the connection's client after the
    // point (08003 once the client is gone).
    EXPECT_EQ(SQL_SUCCESS, ExecDirect(statement_, "SELECT * FROM t"))
        << "the execution a disconnect waited for found its connection's client gone";
    EXPECT_EQ("us-test-1", regionSeen) << "the connection's settings, read by the execution a disconnect waited for";
    ASSERT_EQ(2u, others.size()) << "the first disconnect did not wait for the execution";
    EXPECT_EQ(SQL_SUCCESS, releasing->Join());
    for (auto& other : others) EXPECT_EQ(SQL_SUCCESS, other->Join());
    EXPECT_FALSE(conn_->IsConnected());
    EXPECT_EQ("", conn_->GetConnectionSettings().GetParameter("TavRegion"));
}

// A disconnect that fails while it releases (its release of an explicit
// descriptor throws: the probe) when the other disconnect waits for it to
// empty the connection: the waiting one is woken and empties the connection
// itself, so it returns with the connection empty.
TEST_F(ReleaseOrder, ADisconnectThatFailsWhileItReleasesLeavesTheEmptyingToTheOneWaiting) {
    SQLHDBC connection = conn_->GetHandle();
    SQLHDESC descriptor = nullptr;
    ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, connection, &descriptor));
    std::atomic<long> waiting{0};
    std::unique_ptr<Call> second;
    probes_.At(ReleasePoint::OtherDisconnectReleasing, connection, [&] { waiting = ThisThreadId(); });
    probes_.At(ReleasePoint::CallsEnded, descriptor, [&] {
        second = std::make_unique<Call>([&] { return api::DriverDisconnect(connection); }, &probes_);
        // The second one has released nothing and sleeps until the emptying.
        PollUntil([&] { return waiting.load() != 0 && BlockedIn(waiting.load(), SYS_futex); },
                  "the other disconnect to wait for the emptying", 1ms);
        throw std::runtime_error("the release fails");
    });
    EXPECT_EQ(SQL_ERROR, api::DriverDisconnect(connection));
    ASSERT_NE(nullptr, second) << "the disconnect never released its descriptor";
    const bool returned = probes_.WaitUntil([&] { return second->Done(); });
    EXPECT_TRUE(returned) << "the disconnect waiting for the emptying was not woken when the one releasing failed";
    // A third disconnect empties the connection and wakes a waiter left asleep.
    if (!returned) api::DriverDisconnect(connection);
    EXPECT_EQ(SQL_SUCCESS, second->Join());
    EXPECT_FALSE(conn_->IsConnected());
    EXPECT_EQ("", conn_->GetConnectionSettings().GetParameter("TavRegion"));
}

// The application frees the explicit ARD a statement call has just taken,
// before the call uses it (a bind, a fetch, an SQL_ARD_TYPE read): the free
// returns at once, the call completes on the descriptor it took, and the
// statement is back on its implicit ARD. The call holds its statement's
// mutex there, and it alone, as a counted handle lock.
//
// The point must come before the call's first use of the ARD, else the free
// follows the use and no use after it can show. So the thread that frees
// first looks at, or changes, what the call reads from the ARD: the bind
// has not yet written column 2's record; the fetch goes by a column 1 the
// ARD points elsewhere after the point; the SQL_ARD_TYPE read converts to
// the type the ARD names after the point.
TEST_F(ReleaseOrder, AnExplicitArdFreedUnderAStatementCallLastsThroughTheCall) {
    struct Case {
        const char* name;
        std::function<SQLRETURN(SQLHSTMT)> call;
        // On the freeing thread at the point, before the free: a fault seen
        // there, or "" (the descriptor is read or changed there).
        std::function<std::string(SQLHDESC)> atPoint;
        // After the call: a fault seen, or "".
        std::function<std::string()> after;
    };
    char cell[64] = {};
    SQLLEN indicator = 0;
    char moved[64] = {};
    char out[64] = {};
    SQLLEN outIndicator = 0;
    SQLULEN rowCount = 0;
    SQLUSMALLINT rowStatus[1] = {};
    const Case cases[] = {
        {"SQLBindCol",
         [&](SQLHSTMT s) { return api::DriverBindColumn(s, 2, SQL_C_CHAR, cell, sizeof(cell), &indicator); },
         [&](SQLHDESC ard) -> std::string {
             SQLSMALLINT count = -1;
             api::DriverGetDescField(ard, 0, SQL_DESC_COUNT, &count, 0, nullptr, false);
             if (count != 1)
                 return "the bind had written the ARD (" + std::to_string(count) + " records) before the point";
             return "";
         },
         [] { return std::string(); }},
        {"SQLExtendedFetch",
         [&](SQLHSTMT s) { return api::DriverExtendedFetch(s, SQL_FETCH_NEXT, 0, &rowCount, rowStatus); },
         [&](SQLHDESC ard) -> std::string {
             if (std::string(cell) != "0" || indicator != 1) {
                 return "the fetch had written column 1's buffer (\"" + std::string(cell) + "\") before the point";
             }
             // Column 1 now goes to `moved`: a fetch that read the ARD before
             // the point still writes `cell`.
             if (api::DriverSetDescField(ard, 1, SQL_DESC_DATA_PTR, moved, 0, false) != SQL_SUCCESS) {
                 return "column 1 could not be moved at the point";
             }
             return "";
         },
         [&]() -> std::string {
             if (std::string(moved) != "1" || std::string(cell) != "0") {
                 return "the fetch wrote row 2 to \"" + std::string(cell) + "\" / \"" + std::string(moved) +
                        "\" (cell / moved), not by the ARD as it was at the point";
             }
             return "";
         }},
        {"SQLGetData with SQL_ARD_TYPE",
         [&](SQLHSTMT s) { return api::DriverGetData(s, 1, SQL_ARD_TYPE, out, sizeof(out), &outIndicator); },
         [&](SQLHDESC ard) -> std::string {
             if (outIndicator != -7) return "the read had written its buffer before the point";
             // Column 1 is now an SQL_C_SLONG: a read that took the type
             // before the point converts to text.
             if (api::DriverSetDescField(ard, 1, SQL_DESC_CONCISE_TYPE, reinterpret_cast<SQLPOINTER>(SQL_C_SLONG), 0,
                                         false) != SQL_SUCCESS) {
                 return "column 1's type could not be changed at the point";
             }
             return "";
         },
         [&]() -> std::string {
             if (outIndicator != static_cast<SQLLEN>(sizeof(SQLINTEGER))) {
                 return "the read gave " + std::to_string(outIndicator) +
                        " byte(s), not the SQL_C_SLONG the ARD named at the point";
             }
             return "";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probes_.Clear();
        SQLHSTMT statement = NewStatement();
        SQLHDESC ard = nullptr;
        ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, conn_->GetHandle(), &ard));
        ASSERT_EQ(SQL_SUCCESS, SetAttrPtr(statement, SQL_ATTR_APP_ROW_DESC, ard));
        // Column 1 bound as text in the explicit ARD, a row current.
        ASSERT_EQ(SQL_SUCCESS, api::DriverBindColumn(statement, 1, SQL_C_CHAR, cell, sizeof(cell), &indicator));
        ASSERT_EQ(SQL_SUCCESS, ExecDirect(statement, "SELECT * FROM t"));
        ASSERT_EQ(SQL_SUCCESS, api::DriverFetch(statement));
        ASSERT_STREQ("0", cell);
        std::memset(moved, 0, sizeof(moved));
        std::memset(out, 0, sizeof(out));
        outIndicator = -7;

        std::unique_ptr<Call> free;
        bool freed = false;
        std::string atPoint = "the point was never reached";
        [[maybe_unused]] int locksHeld = -1;
        probes_.At(ReleasePoint::DescriptorTaken, ard, [&] {
#if QUARRY_COUNT_HANDLE_LOCKS
            locksHeld = HandleLock::Held();
#endif
            free = std::make_unique<Call>(
                [&] {
                    atPoint = c.atPoint(ard);
                    return api::DriverFreeHandle(SQL_HANDLE_DESC, ard);
                },
                &probes_);
            freed = probes_.WaitUntil([&] { return free->Done(); });
        });
        EXPECT_EQ(SQL_SUCCESS, c.call(statement));
        ASSERT_NE(nullptr, free) << "the call never took the explicit ARD";
#if QUARRY_COUNT_HANDLE_LOCKS
        // The statement's mutex, counted as a handle lock (else a release
        // under it would pass the check unseen), and no other.
        EXPECT_EQ(1, locksHeld) << "the statement call held " << locksHeld
                                << " counted handle lock(s) where it took the explicit ARD";
#endif
        EXPECT_TRUE(freed) << "the free waited for the statement call";
        EXPECT_EQ(SQL_SUCCESS, free->Join());
        EXPECT_EQ("", atPoint) << "the call used the ARD before it took it (the point)";
        EXPECT_EQ("", c.after());
        SQLINTEGER count = 0;
        EXPECT_EQ(SQL_INVALID_HANDLE, api::DriverGetDescField(ard, 0, SQL_DESC_COUNT, &count, 0, nullptr, false));
        EXPECT_NE(reinterpret_cast<uint64_t>(ard), GetAttr(statement, SQL_ATTR_APP_ROW_DESC));
        EXPECT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_STMT, statement));
    }
}

// A release that throws once no call is inside the statement any more (the
// probe throws there): the free answers SQL_ERROR and the statement is
// destroyed all the same; its connection counts it until the destruction has
// ended, so a disconnect on another thread meanwhile waits for it.
TEST_F(ReleaseOrder, AReleaseThatThrowsIsCountedUntilTheHandleIsDestroyed) {
    SQLHDBC connection = conn_->GetHandle();
    ASSERT_EQ(SQL_SUCCESS, ExecDirect(statement_, "SELECT * FROM t"));
    probes_.At(ReleasePoint::CallsEnded, statement_, [] { throw std::runtime_error("the release fails"); });
    HoldTheNextResultEnd();
    Call freeStatement([&] { return api::DriverFreeHandle(SQL_HANDLE_STMT, statement_); }, &probes_);
    ASSERT_TRUE(WaitForTheResultEnding()) << "the statement was not destroyed after its release threw";
    Call disconnect([&] { return api::DriverDisconnect(connection); }, &probes_);
    const bool waited =
        probes_.WaitFor(ReleasePoint::HandlesBeingDestroyed, connection, [&] { return disconnect.Done(); });
    EXPECT_TRUE(waited) << "the connection stopped counting the statement before its destruction had ended";
    LetTheResultEnd();
    EXPECT_EQ(SQL_ERROR, freeStatement.Join());
    EXPECT_EQ(SQL_SUCCESS, disconnect.Join());
    EXPECT_EQ(SQL_INVALID_HANDLE, GetRowArraySize(statement_));
}

// Another thread takes a handle out of the connection's tables while a
// disconnect is emptying them (it frees an explicit descriptor while the
// disconnect releases a statement of its own): the disconnect waits for that
// handle's destruction as well, since it waits for the handles being
// destroyed only once both its tables are empty.
TEST_F(ReleaseOrder, ADisconnectWaitsForAHandleTakenOutWhileItEmptiesItsTables) {
    SQLHDBC connection = conn_->GetHandle();
    SQLHDESC descriptor = nullptr;
    ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, connection, &descriptor));
    std::atomic<bool> letGo{false};
    // The free stops with the descriptor out of the table, not yet destroyed.
    probes_.At(ReleasePoint::CallsEnded, descriptor, [&] { probes_.WaitUntil([&] { return letGo.load(); }); });
    std::unique_ptr<Call> other;
    bool taken = false;
    probes_.At(ReleasePoint::CallsEnded, statement_, [&] {
        other = std::make_unique<Call>([&] { return api::DriverFreeHandle(SQL_HANDLE_DESC, descriptor); }, &probes_);
        taken = probes_.WaitFor(ReleasePoint::CallsEnded, descriptor, [&] { return other->Done(); });
    });
    Call disconnect([&] { return api::DriverDisconnect(connection); }, &probes_);
    const bool waited =
        probes_.WaitFor(ReleasePoint::HandlesBeingDestroyed, connection, [&] { return disconnect.Done(); });
    ASSERT_NE(nullptr, other) << "the disconnect never released its own handle";
    EXPECT_TRUE(taken) << "the other thread never took its handle out of the connection's table";
    EXPECT_TRUE(waited) << "the disconnect returned while a handle taken out of its table was being destroyed";
    letGo = true;
    probes_.Notify();
    EXPECT_EQ(SQL_SUCCESS, other->Join());
    EXPECT_EQ(SQL_SUCCESS, disconnect.Join());
    SQLINTEGER count = 0;
    EXPECT_EQ(SQL_INVALID_HANDLE, api::DriverGetDescField(descriptor, 0, SQL_DESC_COUNT, &count, 0, nullptr, false));
}

// A result that asks its client for every block, as the paged road does.
class ResultReadingItsClient : public InMemoryResultFetcher {
public:
    ResultReadingItsClient(QuarryClient& client, Statement& statement, const ScriptedResult& r)
        : InMemoryResultFetcher(statement, r.columns, r.rows, r.blockSize), client_(client) {}
    void GetNextResultBlock() override {
        if (!client_.Isconnected()) throw std::runtime_error("the client reports itself disconnected");
        InMemoryResultFetcher::GetNextResultBlock();
    }

private:
    QuarryClient& client_;
};

// Statements and descriptors allocated on a connection that is not open, or
// while another thread disconnects it.
class AllocationAndDisconnect : public HandleRelease {
protected:
    void SetUp() override {
        HandleRelease::SetUp();
        Driver::Overrides().SetResultFetcherFactory(
            [this](ResultFetcherKind kind, QuarryClient& client, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>,
                   ConnectionSettings&, QueryContext&, Statement& statement) -> std::unique_ptr<ResultSetFetcherBase> {
                if (kind != ResultFetcherKind::GetQueryResults) return nullptr;
                return std::make_unique<ResultReadingItsClient>(client, statement, client_->result);
            });
        result_.blockSize = 4;
    }

    // Allocates a statement and a descriptor on the connection: each answer
    // with the connection's first SQLSTATE after it. A statement allocated is
    // executed, and its handle kept in `statement`.
    struct Allocation {
        SQLRETURN statementRc = SQL_ERROR;
        std::string statementState;
        SQLRETURN executed = SQL_ERROR;
        SQLRETURN descriptorRc = SQL_ERROR;
        std::string descriptorState;
        SQLHSTMT statement = nullptr;
        SQLHDESC descriptor = nullptr;
    };
    Allocation Allocate(SQLHDBC connection) {
        Allocation a;
        a.statementRc = api::DriverAllocHandle(SQL_HANDLE_STMT, connection, &a.statement);
        a.statementState = FirstState(SQL_HANDLE_DBC, connection);
        if (a.statementRc == SQL_SUCCESS) a.executed = ExecDirect(a.statement, "SELECT * FROM t");
        a.descriptorRc = api::DriverAllocHandle(SQL_HANDLE_DESC, connection, &a.descriptor);
        a.descriptorState = FirstState(SQL_HANDLE_DBC, connection);
        return a;
    }

    ReleaseProbes probes_;
};

// Allocation answers 08003 on a connection that never connected, on one
// another thread is disconnecting (at three points of the disconnect: its
// tables taken, releasing a statement, releasing an explicit descriptor,
// with the client and the settings still there) and after the disconnect;
// it succeeds again once connected. A statement allocated in the window
// would outlive the disconnect and read the client it released.
TEST_F(AllocationAndDisconnect, AllocationOnAConnectionNotOpenAnswers08003) {
    const auto refused = [](const Allocation& a, const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(SQL_ERROR, a.statementRc);
        EXPECT_EQ("08003", a.statementState);
        EXPECT_EQ(nullptr, a.statement);
        EXPECT_EQ(SQL_ERROR, a.descriptorRc);
        EXPECT_EQ("08003", a.descriptorState);
        EXPECT_EQ(nullptr, a.descriptor);
    };
    SQLHDBC connection = conn_->GetHandle();
    refused(Allocate(connection), "never connected");

    enum class Point { TablesTaken, ReleasingAStatement, ReleasingADescriptor };
    for (const Point point : {Point::TablesTaken, Point::ReleasingAStatement, Point::ReleasingADescriptor}) {
        SCOPED_TRACE("in the disconnect, point " + std::to_string(static_cast<int>(point)));
        probes_.Clear();
        ConnectWithRows();
        SQLHSTMT own = NewStatement();
        SQLHDESC ownDescriptor = nullptr;
        ASSERT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_DESC, connection, &ownDescriptor));
        const std::pair<ReleasePoint, void*> at[] = {{ReleasePoint::StatementsTaken, connection},
                                                     {ReleasePoint::CallsEnded, own},
                                                     {ReleasePoint::CallsEnded, ownDescriptor}};
        Allocation inWindow;
        bool inWindowRan = false;
        probes_.At(at[static_cast<int>(point)].first, at[static_cast<int>(point)].second, [&] {
            // On another thread, while the disconnect stands here.
            BoundedThread([&] { inWindow = Allocate(connection); }).Join("the allocation on another thread to answer");
            inWindowRan = true;
        });
        ASSERT_EQ(SQL_SUCCESS, api::DriverDisconnect(connection));
        ASSERT_TRUE(inWindowRan) << "the disconnect never reached the point";
        refused(inWindow, "during the disconnect");
        if (inWindow.statement != nullptr) {
            EXPECT_FALSE(Driver::instance().IsRegistered(SQL_HANDLE_STMT, inWindow.statement))
                << "a statement allocated during the disconnect outlived it";
            // Its next block comes from the client the disconnect released.
            while (api::DriverFetch(inWindow.statement) == SQL_SUCCESS) {
            }
            api::DriverFreeHandle(SQL_HANDLE_STMT, inWindow.statement);
        }
        if (inWindow.descriptor != nullptr) api::DriverFreeHandle(SQL_HANDLE_DESC, inWindow.descriptor);
        refused(Allocate(connection), "after the disconnect");
    }

    ConnectWithRows();
    const Allocation open = Allocate(connection);
    EXPECT_EQ(SQL_SUCCESS, open.statementRc);
    EXPECT_EQ(SQL_SUCCESS, open.executed);
    EXPECT_EQ(SQL_SUCCESS, open.descriptorRc);
}

// A disconnect that begins on another thread while an allocation builds its
// statement (the connection found open, the statement not yet in the table):
// the allocation answers 08003 and its statement is gone, whether the
// disconnect is still under way (held where it has taken the tables) or has
// ended when the allocation goes on. Entered in the table, the statement
// would outlive the disconnect.
TEST_F(AllocationAndDisconnect, ADisconnectWhileAStatementIsBuiltRefusesIt) {
    SQLHDBC connection = conn_->GetHandle();
    for (const bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "the disconnect has ended" : "the disconnect is under way");
        probes_.Clear();
        ConnectWithRows();
        std::unique_ptr<Call> disconnect;
        std::atomic<bool> answered{false};
        probes_.At(ReleasePoint::StatementBuilt, connection, [&] {
            disconnect = std::make_unique<Call>([&] { return api::DriverDisconnect(connection); }, &probes_);
            if (ended) {
                probes_.WaitUntil([&] { return disconnect->Done(); });
            } else {
                probes_.WaitFor(ReleasePoint::StatementsTaken, connection, [&] { return disconnect->Done(); });
            }
        });
        // Held there until the allocation has answered.
        if (!ended)
            probes_.At(ReleasePoint::StatementsTaken, connection,
                       [&] { probes_.WaitUntil([&] { return answered.load(); }); });
        SQLHSTMT statement = nullptr;
        const SQLRETURN rc = api::DriverAllocHandle(SQL_HANDLE_STMT, connection, &statement);
        const std::string state = FirstState(SQL_HANDLE_DBC, connection);
        answered = true;
        probes_.Notify();
        ASSERT_NE(nullptr, disconnect) << "the allocation never built its statement";
        EXPECT_EQ(SQL_SUCCESS, disconnect->Join());
        EXPECT_EQ(SQL_ERROR, rc);
        EXPECT_EQ("08003", state);
        EXPECT_EQ(nullptr, statement);
        if (statement != nullptr) {
            EXPECT_FALSE(Driver::instance().IsRegistered(SQL_HANDLE_STMT, statement))
                << "a statement allocated during the disconnect outlived it";
        }
    }
}

// A disconnect that runs to its end on another thread once an allocation has
// entered its statement in the table (the statements mutex let go): the
// disconnect frees the new statement with the others, and the allocation
// answers SQL_SUCCESS with the handle of the statement it entered, read before
// the disconnect destroyed it (read after, from the freed statement, the
// sanitizer builds stop on it).
TEST_F(AllocationAndDisconnect, ADisconnectRightAfterTheEntryFreesTheStatementAllocated) {
    SQLHDBC connection = conn_->GetHandle();
    ConnectWithRows();
    void* entered = nullptr;
    std::unique_ptr<Call> disconnect;
    probes_.AtAny(ReleasePoint::Entered, [&](void* statement) {
        entered = statement;
        disconnect = std::make_unique<Call>([&] { return api::DriverDisconnect(connection); }, &probes_);
        probes_.WaitUntil([&] { return disconnect->Done(); });
    });
    SQLHSTMT statement = nullptr;
    EXPECT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_STMT, connection, &statement));
    ASSERT_NE(nullptr, disconnect) << "the allocation never entered its statement";
    EXPECT_EQ(SQL_SUCCESS, disconnect->Join());
    EXPECT_EQ(entered, statement) << "the allocation did not return the handle of the statement it entered";
    EXPECT_FALSE(Driver::instance().IsRegistered(SQL_HANDLE_STMT, statement))
        << "a statement allocated before the disconnect outlived it";
    EXPECT_EQ(SQL_INVALID_HANDLE, GetRowArraySize(statement));
}

// A refused allocation writes one line to the log at WARN: the failure line,
// with the record's message, naming the call (the failure line's form:
// "<function>: Exception:  <message> ").
TEST_F(AllocationAndDisconnect, ARefusedAllocationWritesOneLine) {
    quarry_driver_test::TraceLog log("WARN");
    const Allocation refused = Allocate(conn_->GetHandle());
    ASSERT_EQ(SQL_ERROR, refused.statementRc);
    ASSERT_EQ(SQL_ERROR, refused.descriptorRc);
    std::vector<std::string> lines;
    std::istringstream text(log.Text());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(2u, lines.size()) << log.Text();
    for (const auto& [line, function] :
         {std::pair(lines[0], "DriverAllocStmt"), std::pair(lines[1], "DriverAllocDesc")}) {
        EXPECT_NE(std::string::npos, line.find(std::string(function) + ": Exception:  Connection not open ")) << line;
    }
}

// One thread's refused allocations clear and write the connection's records
// while another thread reads the first: each read answers the record
// (08003) or SQL_NO_DATA when it is not there, never an error.
TEST_F(AllocationAndDisconnect, ARecordClearedByAnotherThreadIsNoData) {
    SQLHDBC connection = conn_->GetHandle();
    std::atomic<bool> stop{false};
    BoundedThread allocator([&] {
        while (!stop.load()) {
            SQLHSTMT statement = nullptr;
            api::DriverAllocHandle(SQL_HANDLE_STMT, connection, &statement);
        }
    });
    std::map<std::string, int> answers;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < deadline; ++i) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR message[64];
        SQLSMALLINT length = 0;
        const SQLRETURN rc = api::DriverGetDiagRec<SQLCHAR>(SQL_HANDLE_DBC, connection, 1, state, &native, message,
                                                            sizeof(message), &length);
        ++answers[rc == SQL_SUCCESS ? reinterpret_cast<const char*>(state) : "return code " + std::to_string(rc)];
        if (rc == SQL_ERROR) break;
    }
    stop = true;
    allocator.Join("the allocating thread to stop");
    std::string seen;
    for (const auto& [answer, count] : answers) seen += answer + ": " + std::to_string(count) + "; ";
    for (const auto& [answer, count] : answers) {
        EXPECT_TRUE(answer == "08003" || answer == "return code " + std::to_string(SQL_NO_DATA)) << seen;
    }
}

// A statement allocated while another thread connects the connection,
// released at the moment the connect builds its client: the allocation reads
// the connection's client as the connect enters it (the client mutex orders
// the two; ThreadSanitizer reports a read without it), and answers 08003 or
// a statement that executes.
TEST_F(AllocationAndDisconnect, AllocationWhileAnotherThreadConnects) {
    ConnectFactories factories = Driver::Overrides().GetConnectFactories();
    std::unique_ptr<BoundedThread> allocator;
    Allocation during;
    const auto buildClient = factories.buildClient;
    factories.buildClient = [&](ConnectionSettings& settings, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> p) {
        // Not waited for: it runs beside the rest of the connect.
        if (!allocator) allocator = std::make_unique<BoundedThread>([&] { during = Allocate(conn_->GetHandle()); });
        return buildClient(settings, std::move(p));
    };
    Driver::Overrides().SetConnectFactories(factories);
    Connect();
    ASSERT_NE(nullptr, allocator);
    allocator->Join("the allocation on another thread to answer");
    for (const auto& [rc, state] : {std::pair(during.statementRc, during.statementState),
                                    std::pair(during.descriptorRc, during.descriptorState)}) {
        EXPECT_TRUE(rc == SQL_SUCCESS || (rc == SQL_ERROR && state == "08003")) << rc << " " << state;
    }
    if (during.statementRc == SQL_SUCCESS) {
        EXPECT_EQ(SQL_SUCCESS, during.executed);
    }
}

}  // namespace
}  // namespace quarry_test
