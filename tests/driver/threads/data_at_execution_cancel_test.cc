// SQLCancel from another thread while a thread feeds data-at-execution sequences to the same
// statement. The cancel waits for the sequence's next call, which takes it: the sequence ends there
// and sends nothing, the cancel leaves the statement, and that call answers HY008 once the cancel
// has left (their returns to the program may then come in either order); so no call of the sequence
// before the one that took the cancel is still on its way back when the cancel returns. A sequence
// runs with its whole value, or ends at the call that took the cancel, and its later calls answer
// HY010; either way the next execution asks for the value again. ThreadSanitizer (label threads)
// watches the statement's state between the two.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "driver/odbc_handles/statement_support.h"
#include "odbc_api.h"
#include "support/bounded_wait.h"

namespace quarry_test {
namespace {

class CancelBesideSequences : public StatementTest {
protected:
    // Prepares "INSERT INTO t VALUES (?)" with one data-at-execution parameter on a new statement of
    // the connection (Connect first) and returns it.
    SQLHSTMT PreparedInsert() {
        const SQLHSTMT stmt = NewStatement();
        client_->result.hasRows = false;
        client_->result.statementType = "INSERT";
        client_->result.updateCount = 1;
        EXPECT_EQ(SQL_SUCCESS, Prepare(stmt, "INSERT INTO t VALUES (?)"));
        EXPECT_EQ(SQL_SUCCESS, api::DriverBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 0, 0, token_,
                                                        0, &atExecution_));
        return stmt;
    }

    char token_[6] = "token";
    SQLLEN atExecution_ = SQL_DATA_AT_EXEC;
};

SQLRETURN Put(SQLHSTMT stmt, const std::string& piece) {
    return api::DriverPutParamData(stmt, const_cast<char*>(piece.data()), static_cast<SQLLEN>(piece.size()));
}

// 400 sequences of SQLExecute, SQLParamData, two SQLPutData pieces and the SQLParamData that runs
// the statement; a second thread cancels during every other one. In half of those the sequence
// stops before one of its four calls (by turns) until the cancel waits in the statement, so that a
// cancel surely meets each state of it; in the other half the cancel comes at once and races with
// the calls. Each sequence is either sent whole or ends at the call that answered HY008, with
// nothing sent; the service receives exactly the values of the sequences that ran, in their order,
// every cancel answers SQL_SUCCESS, and every execution after a cancel asks for the value again.
TEST_F(CancelBesideSequences, EachSequenceRunsWholeOrEndsAtTheCallThatTookTheCancel) {
    Connect();
    const SQLHSTMT stmt = PreparedInsert();
    const size_t before = client_->executed.size();

    constexpr int kSequences = 400;
    // The round whose cancel the canceller may begin (kSequences: all have ended), and the last round
    // whose cancel has returned.
    std::atomic<int> cancelRound{-1};
    std::atomic<int> cancelledRound{-1};
    std::atomic<int> cancelFaults{0};
    BoundedThread canceller([&] {
        for (int r = 1; r < kSequences; r += 2) {
            if (!PollUntil([&] { return cancelRound.load() >= r; }, "a round to cancel",
                           std::chrono::milliseconds(0))) {
                return;
            }
            if (cancelRound.load() >= kSequences) return;
            if (api::DriverCancel(stmt) != SQL_SUCCESS) ++cancelFaults;
            cancelledRound = r;
        }
    });

    std::vector<std::string> sent;  // the parameter of each sequence that ran, as the service must see it
    int cancelled = 0;
    std::vector<int> metAtStep(4, 0);
    for (int i = 0; i < kSequences; ++i) {
        SCOPED_TRACE("sequence " + std::to_string(i));
        // Every sequence before this one ran or was cancelled: the execution asks for the value.
        // (No ASSERT while the canceller runs: it stops at the round after the last.)
        const SQLRETURN started = api::DriverExecute(stmt);
        if (started != SQL_NEED_DATA) {
            ADD_FAILURE() << "SQLExecute answered " << started << " " << FirstState(SQL_HANDLE_STMT, stmt);
            break;
        }
        const std::string first = "seq" + std::to_string(i);
        const std::string second = "-whole";
        SQLPOINTER asked = nullptr;
        // The calls after SQLExecute, with what each answers while the sequence is open.
        const struct {
            std::function<SQLRETURN()> call;
            SQLRETURN open;
        } steps[] = {
            {[&] { return api::DriverGetParamData(stmt, &asked); }, SQL_NEED_DATA},
            {[&] { return Put(stmt, first); }, SQL_SUCCESS},
            {[&] { return Put(stmt, second); }, SQL_SUCCESS},
            {[&] { return api::DriverGetParamData(stmt, &asked); }, SQL_SUCCESS},
        };
        const bool beside = i % 2 == 1;
        // The step before which the sequence waits for the cancel, by turns; -1: the cancel races.
        const int waitBefore = i % 4 == 1 ? (i / 4) % 4 : -1;
        if (beside && waitBefore < 0) cancelRound = i;
        size_t step = 0;
        SQLRETURN rc = SQL_SUCCESS;
        bool waitedInVain = false;
        for (; step < std::size(steps); ++step) {
            if (static_cast<int>(step) == waitBefore) {
                cancelRound = i;
                if (!PollUntil([&] { return Stmt(stmt).HasWaitingCancel(); }, "the cancel to wait in the statement",
                               std::chrono::milliseconds(0))) {
                    waitedInVain = true;
                    break;
                }
            }
            rc = steps[step].call();
            if (rc != steps[step].open) break;
        }
        if (waitedInVain) break;
        if (step == std::size(steps)) {
            EXPECT_GE(0, waitBefore) << "the sequence ran beside a cancel that waited";
            EXPECT_EQ(static_cast<void*>(token_), asked);
            sent.push_back("CAST('" + first + second + "' AS CHAR(" + std::to_string(first.size() + second.size()) +
                           "))");
        } else {
            // The call that took the cancel answers HY008, and every later call of the sequence HY010.
            EXPECT_TRUE(beside) << "step " << step;
            if (waitBefore >= 0) {
                EXPECT_EQ(waitBefore, static_cast<int>(step));
            }
            EXPECT_EQ(SQL_ERROR, rc) << "step " << step;
            EXPECT_EQ("HY008", FirstState(SQL_HANDLE_STMT, stmt)) << "step " << step;
            EXPECT_EQ(SQL_ERROR, Put(stmt, second)) << "step " << step;
            EXPECT_EQ("HY010", FirstState(SQL_HANDLE_STMT, stmt)) << "step " << step;
            EXPECT_EQ(SQL_ERROR, api::DriverGetParamData(stmt, &asked)) << "step " << step;
            EXPECT_EQ("HY010", FirstState(SQL_HANDLE_STMT, stmt)) << "step " << step;
            ++metAtStep[step];
            ++cancelled;
        }
        // The next sequence begins once this round's cancel has returned.
        if (beside && !PollUntil([&] { return cancelledRound.load() >= i; }, "the round's cancel to return",
                                 std::chrono::milliseconds(0))) {
            break;
        }
    }
    cancelRound = kSequences;
    canceller.Join("the canceller to stop");

    EXPECT_EQ(0, cancelFaults.load());
    // Each of the four states met a cancel that waited, and each waiting cancel took its sequence.
    // How many racing cancels took one is the scheduler's: on a busy machine each of them came after
    // its sequence had ended (400 sequences, 100 cancelled) and ended nothing, as it must.
    for (size_t k = 0; k < metAtStep.size(); ++k) EXPECT_LT(0, metAtStep[k]) << "step " << k;
    EXPECT_LE(kSequences / 4, cancelled);
    EXPECT_LE(kSequences / 2, static_cast<int>(sent.size()));
    ASSERT_EQ(before + sent.size(), client_->executed.size()) << cancelled << " cancelled, " << sent.size() << " ran";
    for (size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(std::vector<std::string>{sent[k]}, client_->executed[before + k].executionParameters)
            << "execution " << k;
    }
}

// A cancel from another thread that no further call of the sequence meets ends the sequence itself
// (after Statement::kCancelWaitForNextCall), and one that waits while the statement is freed lets
// the free through: in both the cancel answers SQL_SUCCESS and nothing is sent.
TEST_F(CancelBesideSequences, AWaitingCancelEndsWithoutTheSequencesNextCall) {
    Connect();
    for (const bool freed : {false, true}) {
        SCOPED_TRACE(freed ? "the statement freed" : "no further call");
        const SQLHSTMT stmt = PreparedInsert();
        const size_t before = client_->executed.size();
        SQLPOINTER asked = nullptr;
        ASSERT_EQ(SQL_NEED_DATA, api::DriverExecute(stmt));
        ASSERT_EQ(SQL_NEED_DATA, api::DriverGetParamData(stmt, &asked));
        ASSERT_EQ(SQL_SUCCESS, Put(stmt, "abc"));
        std::atomic<SQLRETURN> cancelled{SQL_INVALID_HANDLE};
        BoundedThread canceller([&] { cancelled = api::DriverCancel(stmt); });
        if (freed) {
            ASSERT_TRUE(PollUntil([&] { return Stmt(stmt).HasWaitingCancel(); }, "the cancel to wait in the statement",
                                  std::chrono::milliseconds(0)));
            EXPECT_EQ(SQL_SUCCESS, api::DriverFreeHandle(SQL_HANDLE_STMT, stmt));
        }
        canceller.Join("the cancel to return");
        EXPECT_EQ(SQL_SUCCESS, cancelled.load());
        if (!freed) {
            EXPECT_EQ(SQL_ERROR, Put(stmt, "def"));
            EXPECT_EQ("HY010", FirstState(SQL_HANDLE_STMT, stmt));
            EXPECT_EQ(SQL_ERROR, api::DriverGetParamData(stmt, &asked));
            ASSERT_EQ(SQL_NEED_DATA, api::DriverExecute(stmt));
            ASSERT_EQ(SQL_NEED_DATA, api::DriverGetParamData(stmt, &asked));
            api::DriverFreeHandle(SQL_HANDLE_STMT, stmt);
        }
        EXPECT_EQ(before, client_->executed.size());
    }
}

}  // namespace
}  // namespace quarry_test
