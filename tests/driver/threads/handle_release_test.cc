// Releasing a handle while another thread is inside a call on it, or on a
// handle it holds: the release waits for that call to end (its diagnostics
// written), a call that arrives afterwards answers SQL_INVALID_HANDLE, and
// nothing is touched after it is freed (the sanitizer builds watch that).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "odbc_api.h"
#include "driver/odbc_handles/statement_support.h"
#include "support/bounded_wait.h"

namespace quarry_test {
namespace {

using namespace std::chrono_literals;

// A return code a call may give while its handle is being released.
bool Defined(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA || rc == SQL_ERROR ||
           rc == SQL_INVALID_HANDLE;
}

// The SQLSTATE of the first record, "gone" when the handle no longer exists.
std::string FirstState(SQLSMALLINT kind, SQLHANDLE handle) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[512];
    SQLSMALLINT length = 0;
    const SQLRETURN rc =
        api::DriverGetDiagRec<SQLCHAR>(kind, handle, 1, state, &native, message, sizeof(message), &length);
    if (rc == SQL_INVALID_HANDLE) return "gone";
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return "";
    return reinterpret_cast<const char*>(state);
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
        std::thread fetcher([&] { FetchUntilGone(fetching, rowsSeen, fetchFaults); });
        std::thread executor([&] {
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
        fetcher.join();
        executor.join();

        EXPECT_TRUE(fetchFaults.empty()) << fetchFaults.front();
        EXPECT_TRUE(Defined(executed)) << executed;
        if (executed == SQL_ERROR) EXPECT_NE("", executedState);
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
        std::thread executor([&] { executed = ExecDirect(statement, "SELECT * FROM t"); });
        ASSERT_TRUE(PollUntil([&] { return started.load(); }, "the execution under way", 1ms));
        EXPECT_EQ(SQL_SUCCESS, api::DriverFreeHandle(freed, freed == SQL_HANDLE_STMT ? statement : env_->GetHandle()));
        EXPECT_TRUE(ended.load());
        executor.join();
        EXPECT_EQ(SQL_SUCCESS, executed);
        EXPECT_EQ(SQL_INVALID_HANDLE, api::DriverFetch(statement));
        if (freed == SQL_HANDLE_ENV) {
            // The fixture's tear-down gets a fresh environment to free.
            env_ = &Driver::instance().allocateEnvironment();
        } else {
            EXPECT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_DBC, conn_->GetHandle()));
        }
        conn_ = nullptr;
    }
}

}  // namespace
}  // namespace quarry_test
