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
//     (and the SDK) while the statics go; UseTavLogger 0 and 1, the log at OFF and TRACE. Over plain
//     http, and over https: the service and the object store then serve TLS with a self-signed
//     certificate (TrustedCerts), twenty-four threads over six connections, two per road, and one
//     more thread in an ADFS sign-in at a peer that never answers, so that handshakes, reads and
//     writes of OpenSSL run in other threads while the process exits;
//   - CallAfterTheExitWork: one thread in a call when main returns, of three kinds: a transfer the
//     service holds, a wait between the polls of a query the service keeps RUNNING, and a sign-in
//     busy without the network (its browser sleeps) past the exit's wait for calls. The first two
//     leave at once, since the exit cuts the transfer short and ends the wait, and every environment
//     is released; the third is left running, its environment with it, after the exit work waited
//     its bounded time. Either way the process ends without waiting for the call, and an exit handler of the
//     application, registered before the driver was loaded, then finds: SQL_INVALID_HANDLE for a
//     call on a handle of a released environment and on one of the environment a call is inside,
//     and its own sockets, on the numbers of sockets the driver's transfers had closed, untouched;
//   - ChurnAtExit: twelve threads starting new calls in a tight loop on one environment
//     (tests/e2e/exit/churn_child.cc), while main returns: six executing on statements of three
//     shared connections, three connecting, querying, disconnecting and freeing connections of their
//     own, three running SQLTables, over https on the three roads, in a program that initialised
//     OpenSSL itself first. Calls on what the exit work took away answer SQL_INVALID_HANDLE, but
//     SQLDisconnect and SQLFreeHandle on such a handle succeed: iODBC keeps a connection whose
//     disconnect failed as connected, answers S1010 to the free that follows and frees its
//     connection anyway, leaving it in its list of connections for the next free to walk. So the
//     program's own clean-up, run by an exit handler after the exit work (the threads stopped
//     first), disconnects and frees each shared connection with SQL_SUCCESS, the newest first, then
//     frees a connection allocated before them and never connected (iODBC's free of it walks its list
//     past those freed before) and the environment; the threads' disconnects and frees during the
//     exit take the same road.
// The driver reads its settings once per process, so each case is a child process of its own.
//
// QUARRY_EXIT_DRIVER=<library> runs the children against another build of the driver (the release
// build's build/release/src/driver/libquarryodbc.so), and QUARRY_EXIT_CHILD=<program> and
// QUARRY_CHURN_CHILD=<program> run other builds of the two child programs; with --gtest_repeat the
// threaded cases (ExitWhileCallsRun, ChurnAtExit) measure how often such an exit goes through, and
// with QUARRY_EXIT_REPORT set ExitWhileCallsRun prints how long each took.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <sstream>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "support/bounded_wait.h"
#include "support/cask_fake.h"
#include "support/child_process.h"
#include "support/loopback_port.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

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

// A loopback port that takes connections and never answers: it listens and never accepts, so a
// client's TLS handshake waits there until its own time-out.
class SilentPeer {
public:
    SilentPeer() {
        fd_ = quarry_test::ListenOnLoopback(256, &port_, SOCK_NONBLOCK);
        if (fd_ < 0) throw std::runtime_error("the silent peer cannot listen");
    }
    ~SilentPeer() { close(fd_); }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    int Port() const { return port_; }
    // The connections made to it so far, taken from its queue.
    int TakeConnections() const {
        int count = 0;
        for (int client; (client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) close(client);
        return count;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The store and the service that stores each result file there, over plain http and over TLS (a
// self-signed certificate for 127.0.0.1, which the connections trust through TrustedCerts), for the
// suite; each case's configuration and child.
class ExitTest {
protected:
    static void StartServices() {
        store_ = new quarry_test::CaskFake(QUARRY_FAKES_DIR "/cask_service.py");
        service_ = new LocalQuarryService({"--cask-control", store_->Endpoint()});
    }
    static void StartTlsServices() {
        tlsFolder_ = new quarry_test::TempDir;
        tls_ = quarry_test::MakeTestCertificate(tlsFolder_->Path());
        const std::string &certificate = tls_.certificate, &key = tls_.key;
        tlsStore_ = new quarry_test::CaskFake(QUARRY_FAKES_DIR "/cask_service.py",
                                              {"--tls-cert", certificate, "--tls-key", key});
        tlsService_ =
            new LocalQuarryService({"--cask-control", TlsStoreEndpoint(), "--tls-cert", certificate, "--tls-key", key});
        peer_ = new SilentPeer;
    }
    static void StopServices() {
        delete service_;
        service_ = nullptr;
        delete store_;
        store_ = nullptr;
        delete tlsService_;
        tlsService_ = nullptr;
        delete tlsStore_;
        tlsStore_ = nullptr;
        delete peer_;
        peer_ = nullptr;
        delete tlsFolder_;
        tlsFolder_ = nullptr;
        tls_ = {};
    }

    static std::string Certificate() { return tls_.certificate; }
    static std::string TlsStoreEndpoint() { return "https://127.0.0.1:" + std::to_string(tlsStore_->Port()); }
    static std::string TlsServiceEndpoint() { return "https://127.0.0.1:" + std::to_string(tlsService_->Port()); }

    static std::string Connection(size_t road, bool tls = false) {
        if (tls) {
            return quarry_e2e::ServiceConnectionString(TlsServiceEndpoint(), TlsStoreEndpoint(), kRoads[road].fetcher,
                                                       "cask://results/exit", "TrustedCerts=" + Certificate() + ";");
        }
        return quarry_e2e::ServiceConnectionString(service_->Endpoint(), store_->Endpoint(), kRoads[road].fetcher,
                                                   "cask://results/exit");
    }

    // An ADFS sign-in over https at the silent peer.
    static std::string SignInAtTheSilentPeer() {
        return "DSN=QuarryTest;AuthenticationType=ADFS;idp_host=127.0.0.1;idp_port=" + std::to_string(peer_->Port()) +
               ";UID=CORP\\alice;PWD=adfs-password;TrustedCerts=" + Certificate() +
               ";EndpointOverride=" + TlsServiceEndpoint() + ";";
    }

    struct Outcome {
        int status = -1;     // the exit code, -1 when a signal ended the child
        std::string rows;    // standard output
        std::string errors;  // standard error
        // From the child's first line of output to its end.
        std::chrono::steady_clock::duration afterFirstLine{};
        // From its last line to its end (the threaded child's last line is printed as main returns).
        std::chrono::steady_clock::duration afterLastLine{};
        // From its line "returning" (printed as main returns), if any, to its end.
        std::chrono::steady_clock::duration afterReturning{};
        std::vector<std::string> log;  // the driver log's lines
    };

    // The child programs: exit_child.cc, and churn_child.cc for ChurnAtExit.
    enum class Child { kExit, kChurn };

    // Runs the child with `arguments` under a configuration of `level` and `useTavLogger`. A child that
    // prints "running" waits for the go to return from main: it is given once `beforeTheGo` has
    // returned.
    static Outcome RunChild(const std::vector<std::string>& arguments, const char* level, bool useTavLogger,
                            const std::vector<std::string>& env = {}, Child program = Child::kExit,
                            const std::function<void()>& beforeTheGo = {}) {
        const bool churn = program == Child::kChurn;
        quarry_e2e::IniOptions options;
        options.driver = FromEnvironment("QUARRY_EXIT_DRIVER", QUARRY_DRIVER_PATH);
        options.wideSettings = {
            {"LogLevel", level}, {"LogPath", "@LOGDIR@"}, {"UseTavLogger", useTavLogger ? "1" : "0"}};
        options.dataSources["QuarryTest"] = {{"TavRegion", "us-east-1"}};
        quarry_e2e::TempIni ini(options);
        quarry_test::ChildOptions child_options;
        child_options.program = churn ? FromEnvironment("QUARRY_CHURN_CHILD", QUARRY_E2E_CHURN_CHILD)
                                      : FromEnvironment("QUARRY_EXIT_CHILD", QUARRY_E2E_EXIT_CHILD);
        child_options.input = quarry_test::ChildStream::kPipe;
        child_options.output = quarry_test::ChildStream::kPipe;
        child_options.errors_to = ini.Dir() + "/stderr";
        child_options.env = {"ODBCINI=" + ini.OdbcIni(), "ODBCINSTINI=" + ini.OdbcInstIni()};
        child_options.env.insert(child_options.env.end(), env.begin(), env.end());
        std::vector<std::string> argv{churn ? "quarry_e2e_churn_child" : "quarry_e2e_exit_child"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        quarry_test::ChildProcess child;
        Outcome outcome;
        if (!child.Start(argv, child_options)) {
            ADD_FAILURE() << "the child did not start: " << child_options.program;
            return outcome;
        }
        std::string line = child.ReadLine();
        const auto firstLine = std::chrono::steady_clock::now();
        auto lastLine = firstLine;
        std::chrono::steady_clock::time_point returning{};
        for (; !line.empty(); line = child.ReadLine()) {
            outcome.rows += line + "\n";
            lastLine = std::chrono::steady_clock::now();
            if (line == "returning") returning = lastLine;
            if (line == "running") {
                if (beforeTheGo) beforeTheGo();
                child.CloseInput();
            }
        }
        child.CloseInput();
        outcome.status = child.Wait();
        const auto end = std::chrono::steady_clock::now();
        outcome.afterFirstLine = end - firstLine;
        outcome.afterLastLine = end - lastLine;
        if (returning != std::chrono::steady_clock::time_point{}) outcome.afterReturning = end - returning;
        outcome.errors = Slurp(ini.Dir() + "/stderr");
        outcome.log = quarry_e2e::ReadLogLines(ini.LogDir());
        return outcome;
    }

    // The holds of a service (a query "DELAY <ms> ..."): how many began, and how many ended, cut short
    // by the client's end of the connection closing or held to their end.
    struct Holds {
        int begun = 0;
        int cutShort = 0;
        int heldToTheEnd = 0;
    };
    static Holds HoldsOf(const LocalQuarryService& service) {
        const std::string text = service.Requests("HOLD");
        const auto count = [&text](const std::string& word) {
            int n = 0;
            for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
            return n;
        };
        return {count("\"begun\""), count("\"cut short\""), count("\"held to its end\"")};
    }
    // Before the go: the service holds the call.
    static void AwaitTheHold(const LocalQuarryService& service) {
        quarry_test::PollUntil([&service] { return HoldsOf(service).begun > 0; }, "the service holding the call",
                               std::chrono::milliseconds(50));
    }
    // After the child's end: the service saw the held call's connection end before its hold did (the
    // exit cut the call short; an exit that waited for the call would see the hold end first).
    static void ExpectTheHoldCutShort(const LocalQuarryService& service) {
        Holds holds;
        quarry_test::PollUntil(
            [&] {
                holds = HoldsOf(service);
                return holds.cutShort + holds.heldToTheEnd >= holds.begun;
            },
            "the end of the service's hold", std::chrono::milliseconds(50));
        EXPECT_EQ(holds.begun, 1);
        EXPECT_EQ(holds.cutShort, 1) << "holds cut short by the connection's end";
        EXPECT_EQ(holds.heldToTheEnd, 0) << "holds that ran their time";
    }

    static quarry_test::CaskFake* store_;
    static LocalQuarryService* service_;
    static quarry_test::CaskFake* tlsStore_;
    static LocalQuarryService* tlsService_;
    static SilentPeer* peer_;
    static quarry_test::TempDir* tlsFolder_;
    static quarry_test::TestCertificate tls_;  // self-signed, in tlsFolder_
};

quarry_test::CaskFake* ExitTest::store_ = nullptr;
LocalQuarryService* ExitTest::service_ = nullptr;
quarry_test::CaskFake* ExitTest::tlsStore_ = nullptr;
LocalQuarryService* ExitTest::tlsService_ = nullptr;
SilentPeer* ExitTest::peer_ = nullptr;
quarry_test::TempDir* ExitTest::tlsFolder_ = nullptr;
quarry_test::TestCertificate ExitTest::tls_;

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

// The exit work's lines: how many calls it saw inside and how many of them left in time; how many
// environments it released and how many it left to a call inside.
const std::string* LogLine(const std::vector<std::string>& log, const char* text) {
    const auto line = std::find_if(log.begin(), log.end(),
                                   [text](const std::string& line) { return line.find(text) != std::string::npos; });
    return line == log.end() ? nullptr : &*line;
}
const std::string* CallsLeftLine(const std::vector<std::string>& log) {
    return LogLine(log, "call(s) inside left within");
}
const std::string* ReleasedLine(const std::vector<std::string>& log) {
    return LogLine(log, "Process exit: releasing");
}

// "N of N call(s) inside left": the same number twice. (N may be 0: the SDK's exit sentinel, which runs
// first, has ended every transfer and every wait already, and on a slow build the calls may all have
// left before the driver's exit work looks.)
void ExpectEveryCallInsideLeft(const std::string& left) {
    const size_t of = left.find(" of ");
    ASSERT_NE(of, std::string::npos) << left;
    const size_t start = left.rfind(' ', of - 1) + 1;
    const std::string leftCount = left.substr(start, of - start);
    EXPECT_NE(left.find(" of " + leftCount + " call(s)"), std::string::npos) << left;
}

// The ms from the child's "returning" (as main returns) to its end.
long long ExitMs(const std::chrono::steady_clock::duration& afterReturning) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(afterReturning).count();
}

// One thread in a call as main returns, and an exit handler of the application, registered before the
// driver was loaded (so run after the driver's exit work), that calls the driver on a statement the
// application left open in an environment the exit work released and on one in the environment the
// call is inside, and tries its own socket pairs, which took the descriptor numbers of the sockets
// that the transfers of a freed connection had closed. The exit work took every handle out of the
// registry first, so neither call finds its handle: both answer SQL_INVALID_HANDLE instead of reaching
// a released statement or one the exit left to the call inside. The exit shut down the sockets of the
// transfers still open, and none of the application's.
//  - held: the service holds the call's transfer for a minute; the exit cuts it short.
//  - poll: the call waits five seconds between the polls of a query the service keeps RUNNING; the
//    exit ends the wait.
//  - busy: the call signs in with a browser that sleeps fifteen seconds: busy without the network,
//    past the exit's wait for calls (two seconds). The exit work leaves the call's environment as it
//    is, everything it holds included, and the process ends without waiting for the call.
// Each time the process ends without waiting for the call: the service sees the held transfer's
// connection end before its hold does, and the browser still sleeps when the process has ended.
struct InsideCall {
    const char* name;
    const char* kind;
    const char* callsLeft;  // the exit work's count, or "" for "N of N", whatever N
    const char* released;
};
const InsideCall kInsideCalls[] = {
    {"HeldTransfer", "held", "", "releasing 2 environment(s); leaving 0 with a call inside"},
    {"WaitBetweenPolls", "poll", "", "releasing 2 environment(s); leaving 0 with a call inside"},
    {"BusyPastTheBound", "busy", "0 of 1 call(s) inside left",
     "releasing 1 environment(s); leaving 1 with a call inside"},
};

class CallAfterTheExitWork : public ExitTest, public ::testing::TestWithParam<InsideCall> {
protected:
    static void SetUpTestSuite() { StartServices(); }
    static void TearDownTestSuite() { StopServices(); }
};

TEST_P(CallAfterTheExitWork, AnswersInvalidHandleAndLeavesTheApplicationsSocketsAlone) {
    const InsideCall& inside = GetParam();
    const bool held = std::string(inside.kind) == "held";
    quarry_test::TempDir folder;
    std::string browser;  // busy: the $BROWSER that sleeps
    std::vector<std::string> env;
    std::string insideConnection = Connection(0);
    if (std::string(inside.kind) == "poll") {
        // In place of the quick polls of the other connections: a keyword's first value is the one
        // the driver takes.
        const std::string quick = "MinQueryExecutionPollingInterval=1;";
        const size_t at = insideConnection.find(quick);
        ASSERT_NE(at, std::string::npos) << insideConnection;
        insideConnection.replace(at, quick.size(),
                                 "MinQueryExecutionPollingInterval=5000;MaxQueryExecutionPollingInterval=5000;");
    } else if (std::string(inside.kind) == "busy") {
        // Sleeps with nothing of the child's open; says when it has started.
        browser = folder.Path() + "/browser";
        {
            std::ofstream script(browser);
            script << "#!/bin/sh\nexec >/dev/null 2>&1 </dev/null\n: > \"$0.started\"\nsleep 15\n: > \"$0.slept\"\n";
        }
        chmod(browser.c_str(), 0700);
        env.push_back("BROWSER=" + browser);
        // The sign-in's listener thread has ended when the process does, unjoined: the call that would
        // join it is the one left running. ThreadSanitizer would report that thread as leaked.
        const char* tsan = std::getenv("TSAN_OPTIONS");
        env.push_back(std::string("TSAN_OPTIONS=") + (tsan != nullptr && *tsan != '\0' ? std::string(tsan) + ":" : "") +
                      "report_thread_leaks=0");
        insideConnection = "DSN=QuarryTest;AuthenticationType=BrowserSAML;login_url=http://127.0.0.1/sso;listen_port=" +
                           std::to_string(quarry_test::FreeLoopbackPort()) + ";timeout=60;";
    }
    service_->Clear();
    const Outcome outcome = RunChild({"--after-exit", Connection(0), kQuery, inside.kind, insideConnection}, "TRACE",
                                     false, env, Child::kExit, [held] {
                                         if (held) AwaitTheHold(*service_);
                                     });
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(outcome.rows,
              "r1c1\nr2c1\nr3c1\nrunning\nreturning\n"
              "SQLFetch after the exit work: -2 (released environment), -2 (environment with a call inside); "
              "own socket pairs carrying: 16 of 16\n");
    EXPECT_EQ(outcome.errors, "");
    // The process did not wait for the call: the held transfer was cut short, the browser still slept
    // as the process ended (the poll's wait: every call inside left, below).
    if (held) ExpectTheHoldCutShort(*service_);
    if (!browser.empty()) {
        struct stat info;
        EXPECT_NE(stat((browser + ".slept").c_str(), &info), 0) << "the process ended after its browser's sleep";
    }
    const std::string* left = CallsLeftLine(outcome.log);
    ASSERT_NE(left, nullptr);
    if (*inside.callsLeft == '\0') {
        ExpectEveryCallInsideLeft(*left);
    } else {
        EXPECT_NE(left->find(inside.callsLeft), std::string::npos) << *left;
    }
    const std::string* released = ReleasedLine(outcome.log);
    ASSERT_NE(released, nullptr);
    EXPECT_NE(released->find(inside.released), std::string::npos) << *released;
}

INSTANTIATE_TEST_SUITE_P(OneCallInside, CallAfterTheExitWork, ::testing::ValuesIn(kInsideCalls),
                         [](const ::testing::TestParamInfo<InsideCall>& info) { return std::string(info.param.name); });

// Over plain http, over https, and over https in a program that initialised OpenSSL itself first.
enum class Transport { kHttp, kHttps, kHttpsOpenSslFirst };
const char* const kTransports[] = {"Http", "Https", "HttpsOpenSslFirst"};

// transport, UseTavLogger, LogLevel (OFF or TRACE)
class ExitWhileCallsRun : public ExitTest, public ::testing::TestWithParam<std::tuple<Transport, bool, bool>> {
protected:
    static void SetUpTestSuite() {
        StartServices();
        StartTlsServices();
    }
    static void TearDownTestSuite() { StopServices(); }
};

// What a running call still reaches (the driver object, the SDK's factories and log systems, the
// constant tables) is never destroyed, and the exit stops the network work of every call inside
// (their transfers, handshakes included, end at once; the held call and the sign-in waiting on its
// silent peer too) and waits for the calls to leave before the clean-ups registered before the
// driver was loaded run: OpenSSL's, when the program initialised OpenSSL first, then frees nothing
// under a thread. The program ends with its exit code 0 and nothing on standard error, and without
// waiting for the call the service holds for a minute: the service sees that call's connection end
// before its hold does; every call inside left in time, and every environment was freed.
TEST_P(ExitWhileCallsRun, EndsWithExitCodeZeroAndNoSanitizerReport) {
    const auto& [transport, useTavLogger, trace] = GetParam();
    const bool tls = transport != Transport::kHttp;
    std::vector<std::string> arguments;
    if (transport == Transport::kHttpsOpenSslFirst) arguments.push_back("--openssl-first");
    if (tls) arguments.insert(arguments.end(), {"--sign-in", SignInAtTheSilentPeer()});
    arguments.insert(arguments.end(), {"--threads", kQuery});
    for (int round = 0; round < (tls ? 2 : 1); ++round) {
        for (size_t road = 0; road < std::size(kRoads); ++road) arguments.push_back(Connection(road, tls));
    }
    if (tls) peer_->TakeConnections();
    const LocalQuarryService& service = tls ? *tlsService_ : *service_;
    service.Clear();
    const Outcome outcome = RunChild(arguments, trace ? "TRACE" : "OFF", useTavLogger, {}, Child::kExit,
                                     [&service] { AwaitTheHold(service); });
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    // Each connection connected, then each delivered rows, before main returned.
    std::string expected;
    const size_t connections = (tls ? 2 : 1) * std::size(kRoads);
    for (size_t i = 1; i <= connections; ++i) expected += "connected " + std::to_string(i) + "\n";
    for (size_t i = 1; i <= connections; ++i) expected += "rows " + std::to_string(i) + "\n";
    EXPECT_EQ(outcome.rows, expected + "running\nreturning\nafter the exit work\n");
    EXPECT_EQ(outcome.errors, "");
    // The exit did not wait for the held call's minute: it cut the call short.
    ExpectTheHoldCutShort(service);
    // The exit's time, one line a run, for measuring it over many runs of a build (QUARRY_EXIT_DRIVER,
    // --gtest_repeat): the figures of docs/internals/driver.md, "Process exit".
    if (std::getenv("QUARRY_EXIT_REPORT") != nullptr) {
        std::printf("exit took %lld ms\n", ExitMs(outcome.afterReturning));
    }
    // The sign-in reached the peer.
    if (tls) {
        EXPECT_GT(peer_->TakeConnections(), 0);
    }
    if (trace) {
        const std::string* released = ReleasedLine(outcome.log);
        ASSERT_NE(released, nullptr);
        EXPECT_NE(released->find("leaving 0 with a call inside"), std::string::npos) << *released;
        const std::string* left = CallsLeftLine(outcome.log);
        ASSERT_NE(left, nullptr);
        ExpectEveryCallInsideLeft(*left);
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadsInCalls, ExitWhileCallsRun,
                         ::testing::Combine(::testing::Values(Transport::kHttp, Transport::kHttps,
                                                              Transport::kHttpsOpenSslFirst),
                                            ::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<ExitWhileCallsRun::ParamType>& info) {
                             return std::string(kTransports[static_cast<int>(std::get<0>(info.param))]) +
                                    "_UseTavLogger" + (std::get<1>(info.param) ? "1" : "0") + "_" +
                                    (std::get<2>(info.param) ? "TRACE" : "OFF");
                         });

// The program's own clean-up after the exit work, while its threads were starting new calls in a
// tight loop as main returned (see the top of this file): each SQLDisconnect and SQLFreeHandle
// answers SQL_SUCCESS (0), and the program ends with its exit code 0 and nothing on standard error.
// A few runs, since where each thread is when the exit work begins differs from run to run.
class ChurnAtExit : public ExitTest, public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() { StartTlsServices(); }
    static void TearDownTestSuite() { StopServices(); }
};

TEST_P(ChurnAtExit, CleanUpAfterTheExitWorkSucceedsAndTheProgramEndsCleanly) {
    std::vector<std::string> arguments{"--openssl-first", kQuery};
    for (size_t road = 0; road < std::size(kRoads); ++road) arguments.push_back(Connection(road, true));
    const Outcome outcome = RunChild(arguments, "OFF", false, {}, Child::kChurn);
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(outcome.rows,
              "returning\n"
              "after the exit work: SQLDisconnect 0 0 0, SQLFreeHandle 0 0 0, never connected 0, environment 0\n");
    // A sanitizer's report, or anything else, on standard error.
    EXPECT_EQ(outcome.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Runs, ChurnAtExit, ::testing::Range(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return "Run" + std::to_string(info.param); });

// A program that forks after it has used the driver, over https on every road (the service and the
// object store as above): the child shares its parent's sockets, TLS sessions, epoll instances and
// wake-up descriptors, and has none of its threads. The child leaves all of it alone, at its exit as
// anywhere else: the parent goes on querying and then ends cleanly, also when its threads were
// querying at the fork. A child whose parent has gone cannot connect (a clear HY000) and gets
// SQL_INVALID_HANDLE on what it inherited; it too ends cleanly. A child that connects on the
// environment it inherited, as pyodbc's does (the driver manager then allocates the child's connection
// on the driver's environment that the parent's connect made), hears the same HY000 through the
// driver manager, and its parent goes on querying. A child forked by an exit handler of the
// application after the driver's exit work has begun no exit of its own: its new connection hears
// the same HY000 and its frees succeed, and the connections its parent's exit work took away answer
// SQL_INVALID_HANDLE but to their disconnect and free, which succeed.
class ForkAfterUse : public ExitTest, public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        StartServices();
        StartTlsServices();
    }
    static void TearDownTestSuite() { StopServices(); }
};

// clang 14's AddressSanitizer holds none of its allocator's locks across a fork: a child forked while
// a thread of its parent was inside malloc blocks in its own first allocation, whatever the driver does
// (tests/e2e/fork/fork_e2e_test.cc). The threads form forks while threads query; it runs under
// ThreadSanitizer and without a sanitizer (scripts/test.sh's plain build, label fork).
TEST_P(ForkAfterUse, EveryProcessEndsWithExitCodeZero) {
    const std::string form = GetParam();
#ifdef QUARRY_TEST_UNDER_ASAN
    if (form == "threads") GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe (see above)";
#endif
    std::vector<std::string> arguments{"--fork", form, kQuery};
    for (size_t road = 0; road < std::size(kRoads); ++road) arguments.push_back(Connection(road, true));
    const Outcome outcome = RunChild(arguments, "OFF", false);
    EXPECT_EQ(outcome.status, 0) << outcome.rows << outcome.errors;
    EXPECT_EQ(outcome.errors, "");
    // The progress lines before the fork ("connected <i>", "forking"), one per connection in every form.
    std::vector<std::string> lines;
    std::istringstream in(outcome.rows);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("connected ", 0) != 0 && line != "forking") lines.push_back(line);
    }
    EXPECT_EQ(std::count(outcome.rows.begin(), outcome.rows.end(), '\n') - lines.size(),
              std::size(kRoads) + (form == "threads" ? 1 : 0))
        << outcome.rows;
    if (form == "parent-exits-first") {
        std::sort(lines.begin(), lines.end());
        ASSERT_EQ(lines.size(), 3u) << outcome.rows;
        EXPECT_EQ(lines[0],
                  "child: connect -1 HY000 This process was forked after it had used the driver: a forked child "
                  "cannot connect (connect in the parent, or start a new program in the child); inherited "
                  "connection -2");
        EXPECT_EQ(lines[1], "child: exit 0");
        EXPECT_EQ(lines[2], "parent: exit 0");
        return;
    }
    if (form == "exit-handler-forks") {
        ASSERT_EQ(lines.size(), 2u) << outcome.rows;
        EXPECT_EQ(lines[0],
                  "child: connect -1 HY000 This process was forked after it had used the driver: a forked child "
                  "cannot connect (connect in the parent, or start a new program in the child); free 0 0; "
                  "inherited connections statement -2 -2 -2, disconnect 0 0 0, free 0 0 0");
        EXPECT_EQ(lines[1].rfind("child: exit 0 after ", 0), 0u) << lines[1];
        return;
    }
    std::string rows;
    for (const std::string& line : lines) rows += line + "\n";
    if (form == "child-connects") {
        // Disconnecting and freeing the parent's connection succeed and touch nothing of it: a
        // failed disconnect would leave the connection connected to the driver manager, whose free
        // then fails yet drops its own object, still in its list of connections.
        const std::string child =
            "child: connect -1 HY000 This process was forked after it had used the driver: a forked child cannot "
            "connect (connect in the parent, or start a new program in the child); free 0; inherited connection "
            "disconnect 0, free 0\n";
        ASSERT_EQ(rows.rfind(child, 0), 0u) << rows;
        rows.erase(0, child.size());
    }
    // "child: exit 0 after <ms> ms": the child ended by itself, its exit touching nothing of the
    // parent's, which then reads its rows again on every connection it shares with the child.
    ASSERT_EQ(rows.rfind("child: exit 0 after ", 0), 0u) << outcome.rows;
    EXPECT_NE(rows.find("\nparent: queried again\n"), std::string::npos) << outcome.rows;
}

INSTANTIATE_TEST_SUITE_P(Forms, ForkAfterUse,
                         ::testing::Values("child-exits", "threads", "child-connects", "parent-exits-first",
                                           "exit-handler-forks"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c != '\0'; ++c) {
                                 if (*c != '-') name += (name.empty() || c[-1] == '-') ? char(std::toupper(*c)) : *c;
                             }
                             return name;
                         });

}  // namespace
