// SQLCancel from another thread while a thread feeds data-at-execution sequences to the same
// statement. The cancel takes the statement's mutex, so each call of a sequence finds it either
// before or after the cancel, never during: a sequence runs with its whole value, or it ends at the
// cancel, sends nothing, and its later calls answer HY010; either way the next execution asks for
// the value again. ThreadSanitizer (label threads) watches the statement's state between the two.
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

class CancelBesideSequences : public StatementTest {};

// 400 sequences of SQLExecute, SQLParamData, two SQLPutData pieces and the SQLParamData that runs
// the statement; during every other one a second thread cancels in a loop. Each sequence is either
// sent whole or cancelled with nothing sent; the service receives exactly the values of the
// sequences that ran, in their order, and every execution after a cancel asks for the value again.
TEST_F(CancelBesideSequences, EachSequenceRunsWholeOrEndsAtTheCancel) {
    Connect();
    const SQLHSTMT stmt = NewStatement();
    client_->result.hasRows = false;
    client_->result.statementType = "INSERT";
    client_->result.updateCount = 1;
    ASSERT_EQ(SQL_SUCCESS, Prepare(stmt, "INSERT INTO t VALUES (?)"));
    char token[] = "token";
    SQLLEN atExecution = SQL_DATA_AT_EXEC;
    ASSERT_EQ(SQL_SUCCESS, api::DriverBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 0, 0, token, 0,
                                                    &atExecution));
    const size_t before = client_->executed.size();

    constexpr int kSequences = 400;
    // The sequence running now; the odd ones run beside cancels. kSequences: all have ended.
    std::atomic<int> round{-1};
    // The last round the canceller has begun cancelling in.
    std::atomic<int> cancellerRound{-1};
    std::atomic<int> cancels{0};
    std::vector<std::string> cancelFaults;
    BoundedThread canceller([&] {
        for (int r = round.load(); r < kSequences; r = round.load()) {
            if (r % 2 != 1) {
                std::this_thread::yield();
                continue;
            }
            cancellerRound = r;
            const SQLRETURN rc = api::DriverCancel(stmt);
            if (rc != SQL_SUCCESS) cancelFaults.push_back("SQLCancel answered " + std::to_string(rc));
            ++cancels;
        }
    });

    std::vector<std::string> sent;  // the parameter of each sequence that ran, as the service must see it
    int cancelled = 0;
    bool waitedInVain = false;
    for (int i = 0; i < kSequences && !waitedInVain; ++i) {
        SCOPED_TRACE("sequence " + std::to_string(i));
        round = i;
        if (i % 2 == 1 && !PollUntil([&] { return cancellerRound.load() == i; }, "the canceller to begin its round",
                                     std::chrono::milliseconds(1))) {
            break;
        }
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
        const auto put = [&](const std::string& piece) {
            return api::DriverPutParamData(stmt, const_cast<char*>(piece.data()), static_cast<SQLLEN>(piece.size()));
        };
        // The calls after SQLExecute, with what each answers while the sequence is open.
        const struct {
            std::function<SQLRETURN()> call;
            SQLRETURN open;
        } steps[] = {
            {[&] { return api::DriverGetParamData(stmt, &asked); }, SQL_NEED_DATA},
            {[&] { return put(first); }, SQL_SUCCESS},
            {[&] { return put(second); }, SQL_SUCCESS},
            {[&] { return api::DriverGetParamData(stmt, &asked); }, SQL_SUCCESS},
        };
        // Beside the cancels, the sequence waits before one of its first three calls (by turns) until
        // a whole cancel has run there, so that a cancel surely meets each state of it; its other
        // calls race with the cancels.
        const int waitBefore = i % 2 == 1 ? (i / 2) % 3 : -1;
        size_t step = 0;
        SQLRETURN rc = SQL_SUCCESS;
        for (; step < std::size(steps); ++step) {
            if (static_cast<int>(step) == waitBefore) {
                const int seen = cancels.load();
                if (!PollUntil([&] { return cancels.load() >= seen + 2; }, "a whole cancel to run",
                               std::chrono::milliseconds(1))) {
                    waitedInVain = true;
                    break;
                }
            }
            rc = steps[step].call();
            if (rc != steps[step].open) break;
        }
        if (waitedInVain) break;
        if (step == std::size(steps)) {
            EXPECT_EQ(static_cast<void*>(token), asked);
            sent.push_back("CAST('" + first + second + "' AS CHAR(" + std::to_string(first.size() + second.size()) +
                           "))");
            continue;
        }
        // Cancelled: the call after it answers HY010 (its record may already be gone, cleared by the
        // cancel's own call on the statement), and so does every later call of the sequence.
        EXPECT_EQ(SQL_ERROR, rc) << "step " << step;
        const std::string state = FirstState(SQL_HANDLE_STMT, stmt);
        EXPECT_TRUE(state == "HY010" || state.empty()) << "step " << step << ": " << state;
        EXPECT_EQ(SQL_ERROR, put(second)) << "step " << step;
        EXPECT_EQ(SQL_ERROR, api::DriverGetParamData(stmt, &asked)) << "step " << step;
        ++cancelled;
    }
    round = kSequences;
    canceller.Join("the canceller to stop");

    EXPECT_TRUE(cancelFaults.empty()) << cancelFaults.front();
    // Each sequence beside the cancels met one whole; those without them mostly ran.
    EXPECT_GE(cancelled, kSequences / 2) << cancels.load() << " cancels";
    EXPECT_GT(sent.size(), 0u) << "every sequence was cancelled";
    ASSERT_EQ(before + sent.size(), client_->executed.size())
        << cancelled << " cancelled, " << sent.size() << " ran, " << cancels.load() << " cancels";
    for (size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(std::vector<std::string>{sent[k]}, client_->executed[before + k].executionParameters)
            << "execution " << k;
    }
}

}  // namespace
}  // namespace quarry_test
