// Data at execution over the scripted query service: SQLCancel in each state of a sequence and the
// calls a sequence refuses, with the driver loaded directly (iODBC answers the calls after a cancel
// and those refused calls itself, so only its entry points called with nothing in between show
// what the driver does), the pieces and bound values the driver refuses, through iODBC and
// directly, and SQLCancel from another thread beside sequences through iODBC. The service's record
// of the executions shows what was sent.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "direct_driver_support.h"
#include "scripted_e2e_support.h"
#include "support/bounded_wait.h"

namespace quarry_e2e {
namespace {

enum class Road { DriverManager, Direct };

const char* const kQuery = "SELECT id FROM people WHERE name = ?";
const char* const kSequenceError = "HY010 Function sequence error";

class DataAtExecutionE2e : public ScriptedE2e {
protected:
    void TearDown() override {
        if (calls_.freeHandle != nullptr) {
            if (stmt_ != nullptr) calls_.freeHandle(SQL_HANDLE_STMT, stmt_);
            if (hdbc_ != nullptr) {
                calls_.disconnect(hdbc_);
                calls_.freeHandle(SQL_HANDLE_DBC, hdbc_);
            }
            if (henv_ != nullptr) calls_.freeHandle(SQL_HANDLE_ENV, henv_);
        }
        ScriptedE2e::TearDown();
    }

    // Connects on `road` as an application of ODBC `version` and allocates stmt_.
    void Open(Road road, SQLINTEGER version = SQL_OV_ODBC3) {
        if (road == Road::DriverManager) {
            calls_ = ManagerEntryPoints();
        } else {
            direct_ = std::make_unique<DirectDriver>(QUARRY_E2E_DRIVER_PATH);
            ASSERT_TRUE(direct_->Loaded()) << direct_->Error();
            calls_ = DriverEntryPoints(*direct_);
            ASSERT_TRUE(direct_->Error().empty()) << direct_->Error();
        }
        ASSERT_EQ(SQL_SUCCESS, calls_.allocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv_));
        ASSERT_EQ(SQL_SUCCESS, calls_.setEnvAttr(henv_, SQL_ATTR_ODBC_VERSION,
                                                 reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(version)), 0));
        ASSERT_EQ(SQL_SUCCESS, calls_.allocHandle(SQL_HANDLE_DBC, henv_, &hdbc_));
        std::string in = ConnectionString();
        ASSERT_TRUE(SQL_SUCCEEDED(calls_.driverConnect(hdbc_, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQL_NTS,
                                                       nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
        ASSERT_EQ(SQL_SUCCESS, calls_.allocHandle(SQL_HANDLE_STMT, hdbc_, &stmt_));
    }

    // The statement's first record as "<state> <message>", "<none>" when there is none.
    std::string Record() {
        SQLCHAR state[6] = {0}, message[512] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(
                calls_.getDiagRec(SQL_HANDLE_STMT, stmt_, 1, state, &native, message, sizeof message, &length))) {
            return "<none>";
        }
        return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(message);
    }

    // The executions the service received (the describe of a prepare is none).
    std::vector<std::string> Executions() const {
        std::vector<std::string> executions;
        for (const std::string& line : RecordedQueries()) {
            if (line.rfind("execute\t", 0) == 0) executions.push_back(line);
        }
        return executions;
    }

    SQLRETURN Put(const void* data, SQLLEN length) { return calls_.putData(stmt_, const_cast<void*>(data), length); }
    SQLRETURN Prepare() {
        return calls_.prepare(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kQuery)), SQL_NTS);
    }
    SQLRETURN ExecDirect() {
        return calls_.execDirect(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kQuery)), SQL_NTS);
    }

    // The calls a case makes, iODBC's or the driver's own.
    EntryPoints calls_;
    std::unique_ptr<DirectDriver> direct_;
    SQLHANDLE henv_ = nullptr, hdbc_ = nullptr, stmt_ = nullptr;
};

// ---------------------------------------------------------------------------
// SQLCancel in a sequence

enum class CancelPoint { BeforeTheFirstParamData, AfterTheFirstParamData, AfterAPiece };

void PrintTo(CancelPoint point, std::ostream* out) {
    const char* const names[] = {"before the first SQLParamData", "after the first SQLParamData", "after a piece"};
    *out << names[static_cast<int>(point)];
}

class CancelInASequence
    : public DataAtExecutionE2e,
      public ::testing::WithParamInterface<std::tuple<CancelPoint, bool /*prepared*/, SQLINTEGER /*version*/>> {};

// A cancel ends the sequence wherever it comes: SQLPutData and SQLParamData answer HY010 and
// nothing is sent. A prepared statement stays prepared, and its next SQLExecute asks for the value
// again; after SQLExecDirect the statement holds no query (SQLExecute: HY010), and the next
// SQLExecDirect asks again. What was put before the cancel is never sent.
TEST_P(CancelInASequence, EndsItAndTheNextExecutionAsksAgain) {
    const CancelPoint point = std::get<0>(GetParam());
    const bool prepared = std::get<1>(GetParam());
    const SQLINTEGER version = std::get<2>(GetParam());
    ASSERT_NO_FATAL_FAILURE(Open(Road::Direct, version));
    char token[] = "token";
    SQLLEN atExecution = SQL_DATA_AT_EXEC;
    ASSERT_EQ(SQL_SUCCESS,
              calls_.bindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 0, 0, token, 0, &atExecution));
    if (prepared) {
        ASSERT_EQ(SQL_SUCCESS, Prepare()) << Record();
    }
    const auto begin = [&] { return prepared ? calls_.execute(stmt_) : ExecDirect(); };
    const size_t before = Executions().size();

    ASSERT_EQ(SQL_NEED_DATA, begin()) << Record();
    SQLPOINTER asked = nullptr;
    if (point != CancelPoint::BeforeTheFirstParamData) {
        ASSERT_EQ(SQL_NEED_DATA, calls_.paramData(stmt_, &asked)) << Record();
    }
    if (point == CancelPoint::AfterAPiece) {
        ASSERT_EQ(SQL_SUCCESS, Put("abc", 3)) << Record();
    }
    EXPECT_EQ(SQL_SUCCESS, calls_.cancel(stmt_)) << Record();

    EXPECT_EQ(SQL_ERROR, Put("def", 3));
    EXPECT_EQ(kSequenceError, Record());
    EXPECT_EQ(SQL_ERROR, calls_.paramData(stmt_, &asked));
    EXPECT_EQ(kSequenceError, Record());
    EXPECT_EQ(before, Executions().size()) << Executions().back();

    if (!prepared) {
        EXPECT_EQ(SQL_ERROR, calls_.execute(stmt_));
        EXPECT_EQ(kSequenceError, Record());
    }
    ASSERT_EQ(SQL_NEED_DATA, begin()) << Record();
    ASSERT_EQ(SQL_NEED_DATA, calls_.paramData(stmt_, &asked)) << Record();
    EXPECT_EQ(static_cast<void*>(token), asked);
    ASSERT_EQ(SQL_SUCCESS, Put("def", 3)) << Record();
    ASSERT_EQ(SQL_SUCCESS, calls_.paramData(stmt_, &asked)) << Record();
    const std::vector<std::string> executions = Executions();
    ASSERT_EQ(before + 1, executions.size());
    EXPECT_EQ(std::string("execute\t") + kQuery + "\tCAST('def' AS CHAR(3))", executions.back());
}

std::string CancelCaseName(const ::testing::TestParamInfo<CancelInASequence::ParamType>& info) {
    const char* const points[] = {"BeforeTheFirstParamData", "AfterTheFirstParamData", "AfterAPiece"};
    return std::string(points[static_cast<int>(std::get<0>(info.param))]) +
           (std::get<1>(info.param) ? "_Prepared" : "_Direct") +
           (std::get<2>(info.param) == SQL_OV_ODBC2 ? "_Odbc2" : "_Odbc3");
}

INSTANTIATE_TEST_SUITE_P(DirectDriver, CancelInASequence,
                         ::testing::Combine(::testing::Values(CancelPoint::BeforeTheFirstParamData,
                                                              CancelPoint::AfterTheFirstParamData,
                                                              CancelPoint::AfterAPiece),
                                            ::testing::Bool(), ::testing::Values(SQL_OV_ODBC3, SQL_OV_ODBC2)),
                         CancelCaseName);

// ---------------------------------------------------------------------------
// Calls refused in a sequence

enum class RefusedCall { Execute, ExecDirect, Prepare, CloseStatement, CloseCursor };

void PrintTo(RefusedCall call, std::ostream* out) {
    const char* const names[] = {"SQLExecute", "SQLExecDirect", "SQLPrepare", "SQLFreeStmt(SQL_CLOSE)",
                                 "SQLCloseCursor"};
    *out << names[static_cast<int>(call)];
}

class CallInASequence : public DataAtExecutionE2e,
                        public ::testing::WithParamInterface<std::tuple<RefusedCall, CancelPoint>> {};

// As ODBC's statement states have it, a sequence is ended by SQLCancel or by freeing the statement:
// SQLExecute, SQLExecDirect and SQLPrepare during one answer HY010, and so do SQLFreeStmt(SQL_CLOSE)
// and SQLCloseCursor, which close nothing. The sequence goes on where it was, the pieces put kept,
// the statement's text unchanged: nothing is sent until its last SQLParamData, which sends the value
// whole. (Through iODBC, iODBC refuses these calls itself.)
TEST_P(CallInASequence, AnswersHY010AndTheSequenceGoesOn) {
    const RefusedCall call = std::get<0>(GetParam());
    const CancelPoint point = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(Open(Road::Direct));
    char token[] = "token";
    SQLLEN atExecution = SQL_DATA_AT_EXEC;
    ASSERT_EQ(SQL_SUCCESS,
              calls_.bindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 0, 0, token, 0, &atExecution));
    ASSERT_EQ(SQL_SUCCESS, Prepare()) << Record();
    const size_t before = Executions().size();
    ASSERT_EQ(SQL_NEED_DATA, calls_.execute(stmt_)) << Record();
    SQLPOINTER asked = nullptr;
    if (point != CancelPoint::BeforeTheFirstParamData) {
        ASSERT_EQ(SQL_NEED_DATA, calls_.paramData(stmt_, &asked)) << Record();
    }
    std::string value;
    if (point == CancelPoint::AfterAPiece) {
        ASSERT_EQ(SQL_SUCCESS, Put("abc", 3)) << Record();
        value = "abc";
    }

    char other[] = "SELECT name FROM people WHERE id = ?";
    SQLRETURN rc = SQL_SUCCESS;
    switch (call) {
        case RefusedCall::Execute: rc = calls_.execute(stmt_); break;
        case RefusedCall::ExecDirect: rc = calls_.execDirect(stmt_, reinterpret_cast<SQLCHAR*>(other), SQL_NTS); break;
        case RefusedCall::Prepare: rc = calls_.prepare(stmt_, reinterpret_cast<SQLCHAR*>(other), SQL_NTS); break;
        case RefusedCall::CloseStatement: rc = calls_.freeStmt(stmt_, SQL_CLOSE); break;
        case RefusedCall::CloseCursor: rc = calls_.closeCursor(stmt_); break;
    }
    EXPECT_EQ(SQL_ERROR, rc);
    EXPECT_EQ(kSequenceError, Record());
    EXPECT_EQ(before, Executions().size()) << Executions().back();

    if (point == CancelPoint::BeforeTheFirstParamData) {
        ASSERT_EQ(SQL_NEED_DATA, calls_.paramData(stmt_, &asked)) << Record();
    }
    EXPECT_EQ(static_cast<void*>(token), asked);
    ASSERT_EQ(SQL_SUCCESS, Put("def", 3)) << Record();
    value += "def";
    EXPECT_EQ(before, Executions().size()) << Executions().back();
    ASSERT_EQ(SQL_SUCCESS, calls_.paramData(stmt_, &asked)) << Record();
    const std::vector<std::string> executions = Executions();
    ASSERT_EQ(before + 1, executions.size());
    EXPECT_EQ(
        std::string("execute\t") + kQuery + "\tCAST('" + value + "' AS CHAR(" + std::to_string(value.size()) + "))",
        executions.back());
}

std::string CallCaseName(const ::testing::TestParamInfo<CallInASequence::ParamType>& info) {
    const char* const calls[] = {"Execute", "ExecDirect", "Prepare", "FreeStmtClose", "CloseCursor"};
    const char* const points[] = {"BeforeTheFirstParamData", "AfterTheFirstParamData", "AfterAPiece"};
    return std::string(calls[static_cast<int>(std::get<0>(info.param))]) + "_" +
           points[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    DirectDriver, CallInASequence,
    ::testing::Combine(::testing::Values(RefusedCall::Execute, RefusedCall::ExecDirect, RefusedCall::Prepare,
                                         RefusedCall::CloseStatement, RefusedCall::CloseCursor),
                       ::testing::Values(CancelPoint::BeforeTheFirstParamData, CancelPoint::AfterTheFirstParamData,
                                         CancelPoint::AfterAPiece)),
    CallCaseName);

// ---------------------------------------------------------------------------
// Refused pieces and values

struct Piece {
    const void* data;
    SQLLEN length;
};

const SQLWCHAR kAbc[] = {L'a', L'b', L'c', 0};
const SQLWCHAR kCaf[] = {L'c', L'a', L'f', 0};
const SQLWCHAR kE[] = {L'e', 0};

struct Refusal {
    const char* name;
    SQLSMALLINT cType;
    bool atExecution;           // the value comes through SQLPutData; else it is bound
    std::vector<Piece> pieces;  // at execution: the pieces, the last refused; bound: the one value, refused
    const char* record;         // the refusal
    Piece good;                 // a value sent afterwards, which is sent as 'abc'
};

const Refusal kRefusals[] = {
    {"ANullPieceThenAValue",
     SQL_C_CHAR,
     true,
     {{nullptr, SQL_NULL_DATA}, {"abc", 3}},
     "HY020 Attempt to concatenate a null value.",
     {"abc", 3}},
    {"ADefaultPieceThenAValue",
     SQL_C_CHAR,
     true,
     {{nullptr, SQL_DEFAULT_PARAM}, {"abc", 3}},
     "HY020 Attempt to concatenate a null value.",
     {"abc", 3}},
    {"AWidePieceOfTwoBytes",
     SQL_C_WCHAR,
     true,
     {{kCaf, 3 * sizeof(SQLWCHAR)}, {kE, 2}},
     "HY090 Invalid string or buffer length",
     {kAbc, 3 * sizeof(SQLWCHAR)}},
    {"AWideValueBoundWithTenBytes",
     SQL_C_WCHAR,
     false,
     {{kAbc, 10}},
     "HY090 Invalid string or buffer length",
     {kAbc, 3 * sizeof(SQLWCHAR)}},
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

void PrintTo(Road road, std::ostream* out) {
    *out << (road == Road::Direct ? "the driver loaded directly" : "iODBC");
}

class RefusedValue : public DataAtExecutionE2e, public ::testing::WithParamInterface<std::tuple<Refusal, Road>> {};

// The refusal sends nothing. At execution it ends the sequence (SQLPutData and SQLParamData then
// answer HY010) and the next execution asks for the value again; a bound value is taken again at
// the next execution. Either way the value given then is sent, and only it.
TEST_P(RefusedValue, SendsNothingAndTheNextExecutionTakesAGoodOne) {
    const Refusal& c = std::get<0>(GetParam());
    const Road road = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(Open(road));
    char token[] = "token";
    SQLLEN indicator = c.atExecution ? SQL_DATA_AT_EXEC : c.pieces[0].length;
    SQLPOINTER bound = c.atExecution ? static_cast<SQLPOINTER>(token) : const_cast<void*>(c.pieces[0].data);
    ASSERT_EQ(SQL_SUCCESS,
              calls_.bindParameter(stmt_, 1, SQL_PARAM_INPUT, c.cType, SQL_VARCHAR, 0, 0, bound, 0, &indicator));
    ASSERT_EQ(SQL_SUCCESS, Prepare()) << Record();
    const size_t before = Executions().size();

    SQLPOINTER asked = nullptr;
    if (c.atExecution) {
        ASSERT_EQ(SQL_NEED_DATA, calls_.execute(stmt_)) << Record();
        ASSERT_EQ(SQL_NEED_DATA, calls_.paramData(stmt_, &asked)) << Record();
        for (size_t i = 0; i + 1 < c.pieces.size(); ++i) {
            ASSERT_EQ(SQL_SUCCESS, Put(c.pieces[i].data, c.pieces[i].length)) << "piece " << i << ": " << Record();
        }
        EXPECT_EQ(SQL_ERROR, Put(c.pieces.back().data, c.pieces.back().length));
        EXPECT_EQ(c.record, Record());
        // iODBC answers the calls of a sequence that ended itself, with ODBC 2's code.
        const std::string ended =
            road == Road::Direct ? kSequenceError : "S1010 [iODBC][Driver Manager]Function sequence error";
        EXPECT_EQ(SQL_ERROR, Put(c.good.data, c.good.length));
        EXPECT_EQ(ended, Record());
        EXPECT_EQ(SQL_ERROR, calls_.paramData(stmt_, &asked));
        EXPECT_EQ(ended, Record());
        EXPECT_EQ(before, Executions().size()) << Executions().back();

        ASSERT_EQ(SQL_NEED_DATA, calls_.execute(stmt_)) << Record();
        ASSERT_EQ(SQL_NEED_DATA, calls_.paramData(stmt_, &asked)) << Record();
        ASSERT_EQ(SQL_SUCCESS, Put(c.good.data, c.good.length)) << Record();
        ASSERT_EQ(SQL_SUCCESS, calls_.paramData(stmt_, &asked)) << Record();
    } else {
        EXPECT_EQ(SQL_ERROR, calls_.execute(stmt_));
        EXPECT_EQ(c.record, Record());
        EXPECT_EQ(before, Executions().size()) << Executions().back();
        indicator = c.good.length;
        ASSERT_EQ(SQL_SUCCESS, calls_.execute(stmt_)) << Record();
    }
    const std::vector<std::string> executions = Executions();
    ASSERT_EQ(before + 1, executions.size());
    EXPECT_EQ(std::string("execute\t") + kQuery + "\tCAST('abc' AS CHAR(3))", executions.back());
}

std::string RefusalCaseName(const ::testing::TestParamInfo<RefusedValue::ParamType>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == Road::Direct ? "_Direct" : "_Iodbc");
}

INSTANTIATE_TEST_SUITE_P(Roads, RefusedValue,
                         ::testing::Combine(::testing::ValuesIn(kRefusals),
                                            ::testing::Values(Road::DriverManager, Road::Direct)),
                         RefusalCaseName);

// ---------------------------------------------------------------------------
// SQLCancel from another thread beside sequences, through iODBC

// Holds up the thread the signal finds for 50 to 250 µs, wherever in its calls it is, as a loaded
// machine's scheduler holds a thread up (async-signal-safe: clock_gettime only).
void HoldUp(int) {
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const long spin = 50000 + start.tv_nsec % 200000;
    do {
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < spin);
}

class CancelBesideSequencesThroughIodbc : public DataAtExecutionE2e {};

// iODBC keeps a state of the statement of its own, which each call sets as it returns. A prepared
// INSERT runs sequences of 16 pieces 150 µs apart for 3 s (100 at the least); 0 to 3 ms after
// SQLParamData has asked for the value another thread cancels, and the next sequence begins once
// that cancel has returned; a third thread holds the sequence's thread up at random points. No
// sequence finds the statement refused: each SQLExecute asks for the value. A call after the cancel
// answers HY008 (the driver's: the cancel took the sequence there), HY010 or iODBC's own S1010, and
// the service receives the sequences that ran whole, each whole, and nothing of the others.
//
// What holds the cancel's wait for the sequence's next call (Statement::CancelProcessing) here: a
// cancel that returns at once never hands a call HY008, so the count of HY008 answers fails in every
// run without the wait; and it leaves the statement refused (SQLExecute answers iODBC's S1010) only
// when its whole return fits between the driver's return of a SQLPutData and iODBC's own change of
// its state for that call, a few microseconds that the hold-ups meet in most runs, not in every one
// (13 of 15 measured; holding the cancelling thread up inside its call as well met them no more
// often). That the cancel waits is shown without the scheduler's help by the threads test that
// waits for it in the statement (CancelBesideSequences.EachSequenceRunsWholeOrEndsAtTheCallThatTookTheCancel).
TEST_F(CancelBesideSequencesThroughIodbc, NeverLeavesTheStatementRefused) {
    ASSERT_NO_FATAL_FAILURE(Open(Road::DriverManager));
    char token[] = "token";
    SQLLEN atExecution = SQL_DATA_AT_EXEC;
    ASSERT_EQ(SQL_SUCCESS,
              calls_.bindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 0, 0, token, 0, &atExecution));
    const char* const insert = "INSERT INTO t VALUES (?)";
    ASSERT_EQ(SQL_SUCCESS, calls_.prepare(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(insert)), SQL_NTS))
        << Record();
    const size_t before = Executions().size();

    struct sigaction holdUp = {};
    struct sigaction previous = {};
    holdUp.sa_handler = HoldUp;
    holdUp.sa_flags = SA_RESTART;
    ASSERT_EQ(0, sigaction(SIGUSR2, &holdUp, &previous));
    const pthread_t sequenceThread = pthread_self();
    std::atomic<bool> stop{false};
    // The round whose value SQLParamData has asked for, and the last round the canceller has ended.
    std::atomic<int> asked{-1};
    std::atomic<int> cancelled{-1};
    std::atomic<int> cancelFaults{0};
    quarry_test::BoundedThread canceller([&] {
        unsigned seed = 1;
        for (int round = 0; !stop.load(); ++round) {
            if (!quarry_test::PollUntil([&] { return stop.load() || asked.load() >= round; }, "a round to cancel",
                                        std::chrono::milliseconds(0))) {
                return;
            }
            if (stop.load()) return;
            std::this_thread::sleep_for(std::chrono::microseconds(rand_r(&seed) % 3000));
            if (calls_.cancel(stmt_) != SQL_SUCCESS) ++cancelFaults;
            cancelled = round;
        }
    });
    quarry_test::BoundedThread holder([&] {
        unsigned seed = 2;
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100 + rand_r(&seed) % 400));
            pthread_kill(sequenceThread, SIGUSR2);
        }
    });

    const std::string piece = "0123";
    std::string faults;
    int whole = 0, endedAtAPiece = 0, canceledAnswers = 0, round = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (; (std::chrono::steady_clock::now() < end || round < 100) && faults.empty(); ++round) {
        SQLRETURN rc = calls_.execute(stmt_);
        if (rc != SQL_NEED_DATA) {
            faults =
                "sequence " + std::to_string(round) + ": SQLExecute answered " + std::to_string(rc) + " " + Record();
            break;
        }
        SQLPOINTER value = nullptr;
        rc = calls_.paramData(stmt_, &value);
        if (rc != SQL_NEED_DATA) {
            faults =
                "sequence " + std::to_string(round) + ": SQLParamData answered " + std::to_string(rc) + " " + Record();
            break;
        }
        asked = round;
        int put = 0;
        for (; put < 16; ++put) {
            rc = Put(piece.data(), static_cast<SQLLEN>(piece.size()));
            if (rc != SQL_SUCCESS) break;
            std::this_thread::sleep_for(std::chrono::microseconds(150));
        }
        if (put == 16) rc = calls_.paramData(stmt_, &value);
        if (rc == SQL_SUCCESS) {
            ++whole;
        } else {
            const std::string record = Record();
            if (record.rfind("HY008 ", 0) == 0) ++canceledAnswers;
            // (A cancel's call that begins after it clears the record.)
            if (record.rfind("HY008 ", 0) != 0 && record.rfind("HY010 ", 0) != 0 && record.rfind("S1010 ", 0) != 0 &&
                record != "<none>") {
                faults = "sequence " + std::to_string(round) + ": the call after the cancel answered " +
                         std::to_string(rc) + " " + record;
            }
            if (put < 16) ++endedAtAPiece;
        }
        // The next sequence begins once this round's cancel has returned.
        if (!quarry_test::PollUntil([&] { return cancelled.load() >= round; }, "the round's cancel to return",
                                    std::chrono::milliseconds(0))) {
            break;
        }
    }
    stop = true;
    canceller.Join("the canceller to stop");
    holder.Join("the holder to stop");
    sigaction(SIGUSR2, &previous, nullptr);

    EXPECT_EQ("", faults) << whole << " of " << round << " sequences ran whole";
    EXPECT_EQ(0, cancelFaults.load());
    // The race met the sequences where they put their pieces, and the driver's answer came: only a
    // cancel that waited for the sequence's next call gives it.
    EXPECT_GT(endedAtAPiece, 0) << round << " sequences";
    EXPECT_GT(canceledAnswers, 0) << round << " sequences";
    // The statement runs a sequence after the race: not refused for good.
    SQLPOINTER value = nullptr;
    EXPECT_EQ(SQL_NEED_DATA, calls_.execute(stmt_)) << Record();
    EXPECT_EQ(SQL_NEED_DATA, calls_.paramData(stmt_, &value)) << Record();
    EXPECT_EQ(SQL_SUCCESS, Put("end", 3)) << Record();
    EXPECT_EQ(SQL_SUCCESS, calls_.paramData(stmt_, &value)) << Record();
    std::string sent;
    for (int i = 0; i < 16; ++i) sent += piece;
    std::vector<std::string> executions = Executions();
    ASSERT_EQ(before + static_cast<size_t>(whole) + 1, executions.size());
    for (size_t i = before; i + 1 < executions.size(); ++i) {
        EXPECT_EQ(std::string("execute\t") + insert + "\tCAST('" + sent + "' AS CHAR(64))", executions[i]) << i;
    }
    EXPECT_EQ(std::string("execute\t") + insert + "\tCAST('end' AS CHAR(3))", executions.back());
}

}  // namespace
}  // namespace quarry_e2e
