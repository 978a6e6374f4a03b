// An application that ends while its threads start new calls in a tight loop, through iODBC
// (tests/e2e/exit/churn_child.cc): one environment, three shared connections, six threads executing
// on statements of those connections, three connecting, querying, disconnecting and freeing
// connections of their own, three running SQLTables, over https on the three roads of the rows, in a
// program that initialised OpenSSL itself first; main returns 1.5 s after the threads start.
//
// Calls on what the driver's exit work took away answer SQL_INVALID_HANDLE, but SQLDisconnect and
// SQLFreeHandle on such a handle succeed: iODBC keeps a connection whose disconnect failed as
// connected, answers S1010 to the free that follows and frees its connection anyway, leaving it in
// its list of connections for the next free to walk. So the program's own clean-up, run by an exit
// handler after the exit work (the threads stopped first), disconnects and frees each shared
// connection with SQL_SUCCESS, the newest first, then frees a connection allocated before them and
// never connected (iODBC's free of it walks its list past those freed before) and the environment;
// the threads' disconnects and frees during the exit take the same road. The program ends with its
// exit code 0 and nothing on standard error.
//
// QUARRY_EXIT_DRIVER=<library> and QUARRY_CHURN_CHILD=<program> run another build of the driver and
// of the child (the release build's, with --gtest_repeat, to measure how often such an exit goes
// through).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "support/cask_fake.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace {

std::string FromEnvironment(const char* name, const char* otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : otherwise;
}

class ChurnAtExit : public ::testing::TestWithParam<int> {
protected:
    // The service and the object store over TLS, with a self-signed certificate for 127.0.0.1 that
    // the connections trust (TrustedCerts).
    static void SetUpTestSuite() {
        folder_ = new quarry_test::TempDir;
        tls_ = quarry_test::MakeTestCertificate(folder_->Path());
        store_ = new quarry_test::CaskFake(QUARRY_FAKES_DIR "/cask_service.py",
                                           {"--tls-cert", tls_.certificate, "--tls-key", tls_.key});
        service_ = new QuarryTest::LocalQuarryService(
            {"--cask-control", StoreEndpoint(), "--tls-cert", tls_.certificate, "--tls-key", tls_.key});
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
        delete store_;
        store_ = nullptr;
        delete folder_;
        folder_ = nullptr;
    }

    static std::string StoreEndpoint() { return "https://127.0.0.1:" + std::to_string(store_->Port()); }

    // One connection string per road of the rows.
    static std::vector<std::string> Connections() {
        std::vector<std::string> connections;
        for (const char* fetcher : {"GetQueryResults", "GetQueryResultsStream", "Cask"}) {
            connections.push_back(quarry_e2e::ServiceConnectionString(
                "https://127.0.0.1:" + std::to_string(service_->Port()), StoreEndpoint(), fetcher,
                "cask://results/churn", "TrustedCerts=" + tls_.certificate + ";"));
        }
        return connections;
    }

    static quarry_test::TempDir* folder_;
    static quarry_test::TestCertificate tls_;
    static quarry_test::CaskFake* store_;
    static QuarryTest::LocalQuarryService* service_;
};

quarry_test::TempDir* ChurnAtExit::folder_ = nullptr;
quarry_test::TestCertificate ChurnAtExit::tls_;
quarry_test::CaskFake* ChurnAtExit::store_ = nullptr;
QuarryTest::LocalQuarryService* ChurnAtExit::service_ = nullptr;

// Each run is a process of its own (the driver reads its settings once per process); a few runs,
// since where each thread is when the exit work begins differs from run to run.
TEST_P(ChurnAtExit, CleanUpAfterTheExitWorkSucceedsAndTheProgramEndsCleanly) {
    quarry_e2e::IniOptions options;
    options.driver = FromEnvironment("QUARRY_EXIT_DRIVER", QUARRY_DRIVER_PATH);
    options.wideSettings = {{"LogLevel", "OFF"}, {"LogPath", "@LOGDIR@"}, {"UseTavLogger", "0"}};
    options.dataSources["QuarryTest"] = {{"TavRegion", "us-east-1"}};
    quarry_e2e::TempIni ini(options);
    quarry_test::ChildOptions childOptions;
    childOptions.program = FromEnvironment("QUARRY_CHURN_CHILD", QUARRY_E2E_CHURN_CHILD);
    childOptions.input = quarry_test::ChildStream::kNull;
    childOptions.output = quarry_test::ChildStream::kPipe;
    childOptions.errors_to = ini.Dir() + "/stderr";
    childOptions.env = {"ODBCINI=" + ini.OdbcIni(), "ODBCINSTINI=" + ini.OdbcInstIni()};
    std::vector<std::string> argv{"quarry_e2e_churn_child", "--openssl-first", "SELECT ROWS 20000 COLS 3"};
    for (const std::string& connection : Connections()) argv.push_back(connection);
    quarry_test::ChildProcess child;
    ASSERT_TRUE(child.Start(argv, childOptions)) << childOptions.program;
    std::string rows;
    for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) rows += line + "\n";
    const int status = child.Wait();
    std::ifstream in(ini.Dir() + "/stderr");
    const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(rows,
              "returning\n"
              "after the exit work: SQLDisconnect 0 0 0, SQLFreeHandle 0 0 0, never connected 0, environment 0\n");
    // A sanitizer's report, or anything else, on standard error.
    EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(Runs, ChurnAtExit, ::testing::Range(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return "Run" + std::to_string(info.param); });

}  // namespace
