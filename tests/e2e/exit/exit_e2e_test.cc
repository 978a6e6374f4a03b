// An application that returns from main with its handles open (tests/e2e/exit/exit_child.cc): the
// driver destroys the environment, the connection with its service clients and the statement with
// its reader from its exit work, after the process has begun destroying its statics. On every road
// of the rows (service pages, streamed rows, the result file in the object store), with the SDK's
// lines in the driver log or not (UseTavLogger) and at the log levels OFF, ERROR and TRACE, the
// program ends with its own exit code and the sanitizer of the build (AddressSanitizer with
// UndefinedBehaviorSanitizer and LeakSanitizer, or ThreadSanitizer: this program has the label
// threads) reports nothing. The driver reads its settings once per process, so each case is a
// child process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>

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

// Far more rows than the three read: the readers still hold pages, batches or blocks, and may be
// reading ahead, when the program ends.
constexpr const char* kQuery = "SELECT ROWS 20000 COLS 3";

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// road, UseTavLogger, LogLevel
class ExitWithOpenHandles : public ::testing::TestWithParam<std::tuple<size_t, bool, size_t>> {
protected:
    // The object store and the service that stores each result file there, for the suite.
    static void SetUpTestSuite() {
        store_ = new quarry_test::CaskFake(QUARRY_FAKES_DIR "/cask_service.py");
        service_ = new LocalQuarryService({"--cask-control", store_->Endpoint()});
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
        delete store_;
        store_ = nullptr;
    }

    static quarry_test::CaskFake* store_;
    static LocalQuarryService* service_;
};

quarry_test::CaskFake* ExitWithOpenHandles::store_ = nullptr;
LocalQuarryService* ExitWithOpenHandles::service_ = nullptr;

TEST_P(ExitWithOpenHandles, EndsWithItsExitCodeAndNoSanitizerReport) {
    const auto& [road, useTavLogger, level] = GetParam();
    quarry_e2e::IniOptions options;
    options.wideSettings = {
        {"LogLevel", kLevels[level]}, {"LogPath", "@LOGDIR@"}, {"UseTavLogger", useTavLogger ? "1" : "0"}};
    options.dataSources["QuarryTest"] = {{"TavRegion", "us-east-1"}};
    quarry_e2e::TempIni ini(options);
    const std::string connection =
        std::string("DSN=QuarryTest;AuthenticationType=Warden Credentials;UID=") + LocalQuarryService::kAccessKey +
        ";PWD=" + LocalQuarryService::kSecretKey + ";EndpointOverride=" + service_->Endpoint() +
        ";StreamingEndpointOverride=" + service_->Endpoint() +
        ";MinQueryExecutionPollingInterval=1;ResultFetcher=" + kRoads[road].fetcher +
        ";CaskOutputLocation=cask://results/exit;CaskEndpointOverride=" + store_->Endpoint() + ";";

    quarry_test::ChildOptions child_options;
    child_options.program = QUARRY_E2E_EXIT_CHILD;
    child_options.input = quarry_test::ChildStream::kNull;
    child_options.output = quarry_test::ChildStream::kPipe;
    child_options.errors_to = ini.Dir() + "/stderr";
    child_options.env = {"ODBCINI=" + ini.OdbcIni(), "ODBCINSTINI=" + ini.OdbcInstIni()};
    quarry_test::ChildProcess child;
    ASSERT_TRUE(child.Start({"quarry_e2e_exit_child", connection, kQuery}, child_options));
    const std::string rows = child.ReadAll();
    const int status = child.Wait();
    const std::string errors = Slurp(ini.Dir() + "/stderr");
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(rows, "r1c1\nr2c1\nr3c1\n");
    // A sanitizer's report, or anything else, on standard error.
    EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, ExitWithOpenHandles,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kRoads)), ::testing::Bool(),
                                            ::testing::Range<size_t>(0, std::size(kLevels))),
                         [](const ::testing::TestParamInfo<ExitWithOpenHandles::ParamType>& info) {
                             return std::string(kRoads[std::get<0>(info.param)].name) + "_UseTavLogger" +
                                    (std::get<1>(info.param) ? "1" : "0") + "_" + kLevels[std::get<2>(info.param)];
                         });

}  // namespace
