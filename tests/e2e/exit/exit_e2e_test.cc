// Applications that return from main while they still hold the driver (tests/e2e/exit/exit_child.cc):
// the driver tears down what they leave from its exit work, after the process has begun destroying
// its statics. The program ends with its own exit code, nothing on standard error, and the sanitizer
// of the build (AddressSanitizer with UndefinedBehaviorSanitizer and LeakSanitizer, or
// ThreadSanitizer: this program has the label threads) reports nothing:
//   - ExitWithOpenHandles: one thread, its handles left open with the rest of a result unread, on
//     every road of the rows (service pages, streamed rows, the result file in the object store),
//     with the SDK's lines in the driver log or not (UseTavLogger) and at the log levels OFF, ERROR
//     and TRACE;
//   - ExitWhileCallsRun: twelve threads over three connections, one per road, fetching, cancelling,
//     closing cursors and freeing statements while main returns, so that calls are inside the driver
//     (and the SDK) while the statics go; UseTavLogger 0 and 1, the log at OFF and TRACE.
// The driver reads its settings once per process, so each case is a child process of its own.
//
// QUARRY_EXIT_DRIVER=<library> runs the children against another build of the driver (the release
// build's build/release/src/driver/libquarryodbc.so) and QUARRY_EXIT_CHILD=<program> runs another
// build of the child; with --gtest_repeat the threaded case measures how often such an exit goes
// through.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "support/cask_fake.h"
#include "support/child_process.h"

namespace {

using QuarryTest::LocalQuarryService;

struct Road {
    const char* name;
    const char* fetcher;  // ResultFetcher
};
const Road kRoads[] = {{"Pages", "GetQueryResults"}, {"StreamedRows", "GetQueryResultsStream"}, {"ResultFile", "Cask"}};
const char* const kLevels[] = {"OFF", "ERROR", "TRACE"};

// Far more rows than the single-thread child reads: the readers still hold pages, batches or blocks,
// and may be reading ahead, when the program ends.
constexpr const char* kQuery = "SELECT ROWS 20000 COLS 3";

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string FromEnvironment(const char* name, const char* otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : otherwise;
}

// The store and the service that stores each result file there, for the suite; each case's
// configuration and child.
class ExitTest {
protected:
    static void StartServices() {
        store_ = new quarry_test::CaskFake(QUARRY_FAKES_DIR "/cask_service.py");
        service_ = new LocalQuarryService({"--cask-control", store_->Endpoint()});
    }
    static void StopServices() {
        delete service_;
        service_ = nullptr;
        delete store_;
        store_ = nullptr;
    }

    static std::string Connection(size_t road) {
        return quarry_e2e::ServiceConnectionString(service_->Endpoint(), store_->Endpoint(), kRoads[road].fetcher,
                                                   "cask://results/exit");
    }

    struct Outcome {
        int status = -1;     // the exit code, -1 when a signal ended the child
        std::string rows;    // standard output
        std::string errors;  // standard error
        // From the child's first line of output to its end.
        std::chrono::steady_clock::duration afterFirstLine{};
        std::vector<std::string> log;  // the driver log's lines
    };

    // Runs the child with `arguments` under a configuration of `level` and `useTavLogger`.
    static Outcome RunChild(const std::vector<std::string>& arguments, const char* level, bool useTavLogger) {
        quarry_e2e::IniOptions options;
        options.driver = FromEnvironment("QUARRY_EXIT_DRIVER", QUARRY_DRIVER_PATH);
        options.wideSettings = {
            {"LogLevel", level}, {"LogPath", "@LOGDIR@"}, {"UseTavLogger", useTavLogger ? "1" : "0"}};
        options.dataSources["QuarryTest"] = {{"TavRegion", "us-east-1"}};
        quarry_e2e::TempIni ini(options);
        quarry_test::ChildOptions child_options;
        child_options.program = FromEnvironment("QUARRY_EXIT_CHILD", QUARRY_E2E_EXIT_CHILD);
        child_options.input = quarry_test::ChildStream::kNull;
        child_options.output = quarry_test::ChildStream::kPipe;
        child_options.errors_to = ini.Dir() + "/stderr";
        child_options.env = {"ODBCINI=" + ini.OdbcIni(), "ODBCINSTINI=" + ini.OdbcInstIni()};
        std::vector<std::string> argv{"quarry_e2e_exit_child"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        quarry_test::ChildProcess child;
        Outcome outcome;
        if (!child.Start(argv, child_options)) {
            ADD_FAILURE() << "the child did not start: " << child_options.program;
            return outcome;
        }
        outcome.rows = child.ReadLine();
        const auto firstLine = std::chrono::steady_clock::now();
        if (!outcome.rows.empty()) outcome.rows += "\n" + child.ReadAll();
        outcome.status = child.Wait();
        outcome.afterFirstLine = std::chrono::steady_clock::now() - firstLine;
        outcome.errors = Slurp(ini.Dir() + "/stderr");
        outcome.log = quarry_e2e::ReadLogLines(ini.LogDir());
        return outcome;
    }

    static quarry_test::CaskFake* store_;
    static LocalQuarryService* service_;
};

quarry_test::CaskFake* ExitTest::store_ = nullptr;
LocalQuarryService* ExitTest::service_ = nullptr;

// road, UseTavLogger, LogLevel
class ExitWithOpenHandles : public ExitTest, public ::testing::TestWithParam<std::tuple<size_t, bool, size_t>> {
protected:
    static void SetUpTestSuite() { StartServices(); }
    static void TearDownTestSuite() { StopServices(); }
};

TEST_P(ExitWithOpenHandles, EndsWithItsExitCodeAndNoSanitizerReport) {
    const auto& [road, useTavLogger, level] = GetParam();
    const Outcome outcome = RunChild({Connection(road), kQuery}, kLevels[level], useTavLogger);
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(outcome.rows, "r1c1\nr2c1\nr3c1\n");
    // A sanitizer's report, or anything else, on standard error.
    EXPECT_EQ(outcome.errors, "");
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, ExitWithOpenHandles,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kRoads)), ::testing::Bool(),
                                            ::testing::Range<size_t>(0, std::size(kLevels))),
                         [](const ::testing::TestParamInfo<ExitWithOpenHandles::ParamType>& info) {
                             return std::string(kRoads[std::get<0>(info.param)].name) + "_UseTavLogger" +
                                    (std::get<1>(info.param) ? "1" : "0") + "_" + kLevels[std::get<2>(info.param)];
                         });

// UseTavLogger, LogLevel (OFF or TRACE)
class ExitWhileCallsRun : public ExitTest, public ::testing::TestWithParam<std::tuple<bool, bool>> {
protected:
    static void SetUpTestSuite() { StartServices(); }
    static void TearDownTestSuite() { StopServices(); }
};

// What a running call still reaches (the driver object, the SDK's factories and log systems, the
// constant tables) is never destroyed, and the exit work frees only the environment no call is inside
// (the one with a statement and no thread), leaving the others to the process's end: the program
// ends with its exit code 0 and nothing on standard error. And the exit waits for no running call:
// it ends within seconds of "running", while the service still holds one call for ten.
TEST_P(ExitWhileCallsRun, EndsWithExitCodeZeroAndNoSanitizerReport) {
    const auto& [useTavLogger, trace] = GetParam();
    std::vector<std::string> arguments{"--threads", kQuery};
    for (size_t road = 0; road < std::size(kRoads); ++road) arguments.push_back(Connection(road));
    const Outcome outcome = RunChild(arguments, trace ? "TRACE" : "OFF", useTavLogger);
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    // Every connection delivered rows before main returned.
    EXPECT_EQ(outcome.rows, "running\n");
    EXPECT_EQ(outcome.errors, "");
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(outcome.afterFirstLine).count(), 5000)
        << "ms from \"running\" to the end";
    if (trace) {
        const auto released = std::find_if(outcome.log.begin(), outcome.log.end(), [](const std::string& line) {
            return line.find("Process exit: releasing") != std::string::npos;
        });
        ASSERT_NE(released, outcome.log.end());
        EXPECT_NE(released->find("releasing 1 environment(s)"), std::string::npos) << *released;
    }
}

INSTANTIATE_TEST_SUITE_P(ThreeRoadsTwelveThreads, ExitWhileCallsRun,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<ExitWhileCallsRun::ParamType>& info) {
                             return std::string("UseTavLogger") + (std::get<0>(info.param) ? "1" : "0") + "_" +
                                    (std::get<1>(info.param) ? "TRACE" : "OFF");
                         });

}  // namespace
