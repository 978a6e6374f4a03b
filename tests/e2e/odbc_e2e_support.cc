/*
 * Gives each end-to-end test program its ODBC configuration, handles and small helpers for logs,
 * sockets and text. DefaultIni() builds one TempIni for the process and points the environment at
 * its files; this must happen before the first ODBC call, because the driver manager finds the
 * driver through them. A test listener shares that TempIni through g_defaultIni and empties its
 * logs between tests, so ReadLogLines() returns the current test's lines. ThisProgramAsChild()
 * hands the same kind of files to a second process when a test needs settings of its own.
 */
#include "odbc_e2e_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "iodbc_leaks.h"
#include "quarry_service_support.h"

namespace quarry_e2e {

namespace {

// Only a value that is exactly "@LOGDIR@" is replaced; one that merely contains it is written as
// it stands. Callers that leave logDir out would get an empty value for it, so the wide settings
// are written with the folder passed in.
void WriteSection(std::ofstream& out, const std::string& name, const Section& keys,
                  const std::string& logDir = std::string()) {
    out << "[" << name << "]\n";
    for (const auto& [key, value] : keys) out << key << " = " << (value == "@LOGDIR@" ? logDir : value) << "\n";
    out << "\n";
}

// Works depth first, because rmdir removes only empty folders. A symbolic link is not DT_DIR, so
// the link itself is unlinked and its target stays. A path that cannot be opened goes straight to
// rmdir, whose failure is ignored.
void RemoveTree(const std::string& path) {
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            if (entry->d_type == DT_DIR) {
                RemoveTree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

}  // namespace

TempIni::TempIni(const IniOptions& options) {
    // A writable array, not a pointer to a literal: mkdtemp replaces the six X characters in
    // place.
    char templ[] = "/tmp/quarry-e2e-XXXXXX";
    if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    mkdir(LogDir().c_str(), 0700);
    {
        std::ofstream inst(OdbcInstIni());
        WriteSection(inst, "ODBC Drivers", {{"Quarry", "Installed"}});
        WriteSection(inst, "Quarry", {{"Driver", options.driver.empty() ? QUARRY_DRIVER_PATH : options.driver}});
    }
    std::ofstream ini(OdbcIni());
    Section sources;
    // The manager's index of data sources: each DSN name maps to the driver entry "Quarry" of
    // odbcinst.ini, and the DSN's own section follows below.
    for (const auto& [name, keys] : options.dataSources) sources[name] = "Quarry";
    WriteSection(ini, "ODBC Data Sources", sources);
    for (const auto& [name, keys] : options.dataSources) {
        Section withDriver = keys;
        // Set after the copy, so it replaces a "Driver" key that the caller gave.
        withDriver["Driver"] = "Quarry";
        WriteSection(ini, name, withDriver);
    }
    WriteSection(ini, "QUARRY_WIDE_SETTINGS", options.wideSettings, LogDir());
}

TempIni::~TempIni() {
    RemoveTree(dir_);
}

// setenv copies its arguments, so the temporary strings may go at once. The destructor leaves both
// variables set, so they name deleted files once this object is gone, until another Install().
void TempIni::Install() const {
    setenv("ODBCINI", OdbcIni().c_str(), 1);
    setenv("ODBCINSTINI", OdbcInstIni().c_str(), 1);
}

namespace {
// Null until DefaultIni() first runs; the log listener then has nothing to empty.
TempIni* g_defaultIni = nullptr;

// The tests of one program share the driver and its log file (the driver reads its settings once per
// process), but each test reads the log of its own calls: every file of the log folder is emptied when
// a test starts. The driver appends, so it goes on writing at the start of the emptied file.
class FreshLogPerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        if (g_defaultIni == nullptr) return;
        const std::string dir = g_defaultIni->LogDir();
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* entry = readdir(d)) {
                // Skips "." and ".." along with hidden files.
                if (entry->d_name[0] == '.') continue;
                if (truncate((dir + "/" + entry->d_name).c_str(), 0) != 0) continue;  // gone already
            }
            closedir(d);
        }
    }
};

// The variable exists for its initializer, which runs before main and so registers the listener
// before any test starts. Append takes ownership of the object, so nothing here deletes it.
const bool g_freshLogs = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshLogPerTest);
    return true;
}();
}  // namespace

TempIni& DefaultIni() {
    // The static initializer runs once, so later calls reuse the same folder and only repeat
    // Install().
    static TempIni* ini = [] {
        IniOptions options;
        options.wideSettings = {{"LogLevel", "TRACE"}, {"LogPath", "@LOGDIR@"}, {"UseTavLogger", "0"}};
        options.dataSources["QuarryTest"] = {{"TavRegion", "us-east-1"}};
        g_defaultIni = new TempIni(options);
        // Registered before the driver's own exit work, so it runs after it.
        std::atexit([] { delete g_defaultIni; });
        return g_defaultIni;
    }();
    ini->Install();  // again each time: another test may have pointed elsewhere
    return *ini;
}

Handles::Handles() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    // The version must be set before the connection handle is allocated: ODBC refuses a connection
    // on an environment without one.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
}

// Goes from the inside out: a connection must be disconnected before it is freed, and an
// environment can be freed only when its connections are gone. On a handle that never connected
// SQLDisconnect just returns an error, which is ignored.
Handles::~Handles() {
    if (dbc != SQL_NULL_HDBC) {
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
}

quarry_test::ChildOptions ThisProgramAsChild(const TempIni* ini, quarry_test::ChildStream input,
                                             quarry_test::ChildStream output, const std::string& errorsTo) {
    quarry_test::ChildOptions options;
    options.input = input;
    options.output = output;
    options.errors_to = errorsTo;
    options.program = "/proc/self/exe";
    // An entry with "=" sets a variable; the two bare names are the sharding variables to remove.
    options.env = {"QUARRY_E2E_CHILD=1", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"};
    if (ini != nullptr) {
        options.env.push_back("ODBCINI=" + ini->OdbcIni());
        options.env.push_back("ODBCINSTINI=" + ini->OdbcInstIni());
    }
    return options;
}

// Lines keep their order within a file, but readdir gives the files in no set order, so don't rely
// on order across files. A folder that cannot be opened gives an empty list.
std::vector<std::string> ReadLogLines(const std::string& dir) {
    std::vector<std::string> lines;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            // rfind with position 0 can match only at the start, so this tests for the prefix
            // without searching the whole name.
            if (name.rfind("quarry_tid", 0) != 0) continue;
            std::ifstream in(dir + "/" + name);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
        }
        closedir(d);
    }
    return lines;
}

std::string LoopbackExchange(int port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string();
    // The limit applies to each blocking call, not to the whole exchange, so a peer that keeps
    // sending slowly can take longer than 15 seconds.
    timeval limit{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // A short send counts as failure and yields an empty reply. MSG_NOSIGNAL turns a closed peer
    // into an error return; otherwise SIGPIPE would end the test program.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[1024];
        // Reads until the peer closes (0) or an error or timeout (-1), and keeps what came before
        // either. A peer that answers but leaves the connection open therefore costs the full
        // receive limit.
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

// Values go in unescaped, so a ";" inside one would start a new key.
std::string ServiceConnectionString(const std::string& serviceEndpoint, const std::string& storeEndpoint,
                                    const std::string& fetcher, const std::string& location, const std::string& extra) {
    using QuarryTest::LocalQuarryService;
    return std::string("DSN=QuarryTest;AuthenticationType=Warden Credentials;UID=") + LocalQuarryService::kAccessKey +
           ";PWD=" + LocalQuarryService::kSecretKey + ";EndpointOverride=" + serviceEndpoint +
           ";StreamingEndpointOverride=" + serviceEndpoint +
           ";MinQueryExecutionPollingInterval=1;ResultFetcher=" + fetcher + ";CaskOutputLocation=" + location +
           ";CaskEndpointOverride=" + storeEndpoint + ";" + extra;
}

// Widens byte by byte, so it suits ASCII text only: a two-byte UTF-8 character would become two
// wrong wide characters.
std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// Stops at the first zero or at `length`, whichever comes first, so a whole buffer's size may be
// passed: "abc" in a 512-unit buffer gives "abc". Each unit is cut to one byte, which again keeps
// only ASCII intact.
std::string Narrow(const SQLWCHAR* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length && text[i] != 0; ++i) out += static_cast<char>(text[i]);
    return out;
}

}  // namespace quarry_e2e

// The driver manager keeps a few small allocations until process exit; they
// are not the driver's (the one list: tests/e2e/iodbc_leaks.supp).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    // LeakSanitizer's runtime looks this function up by name, hence the C linkage and default
    // visibility.
    return QUARRY_IODBC_LEAKS;
}
