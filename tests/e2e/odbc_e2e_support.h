// End-to-end harness: drives the built libquarryodbc.so through the iODBC
// driver manager.
//
// The harness writes a temporary odbcinst.ini (driver "Quarry") and odbc.ini
// (data source "QuarryTest" plus the driver-wide section
// QUARRY_WIDE_SETTINGS) and points ODBCINI / ODBCINSTINI at them. The driver
// reads its driver-wide settings once per process, at its first call, so a
// test program shares one configuration: DefaultIni() installs it (log level
// TRACE into DefaultIni().LogDir()) and every test should call it before its
// first ODBC call.
//
// Remember: iODBC routes ANSI calls to the driver's wide entry points, and it
// loads the driver only at connect time (a connect attempt is what creates the
// driver's own environment and connection handles).
#ifndef QUARRY_TESTS_E2E_ODBC_E2E_SUPPORT_H
#define QUARRY_TESTS_E2E_ODBC_E2E_SUPPORT_H

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quarry_e2e {

using Section = std::map<std::string, std::string>;

struct IniOptions {
    // QUARRY_WIDE_SETTINGS; the value "@LOGDIR@" stands for LogDir().
    Section wideSettings;
    std::map<std::string, Section> dataSources;  // DSN name -> keys (Driver added)
    // The driver library of the "Quarry" entry; empty: this build's (QUARRY_DRIVER_PATH).
    std::string driver;
};

class TempIni {
public:
    explicit TempIni(const IniOptions& options);
    ~TempIni();
    TempIni(const TempIni&) = delete;
    TempIni& operator=(const TempIni&) = delete;

    // Sets ODBCINI and ODBCINSTINI to this set of files.
    void Install() const;
    const std::string& Dir() const { return dir_; }
    std::string OdbcIni() const { return dir_ + "/odbc.ini"; }
    std::string OdbcInstIni() const { return dir_ + "/odbcinst.ini"; }
    // <dir>/logs, created empty.
    std::string LogDir() const { return dir_ + "/logs"; }

private:
    std::string dir_;
};

// The process-wide configuration, written and installed on first use:
// LogLevel TRACE, LogPath <dir>/logs, UseTavLogger 0, data source
// "QuarryTest" with TavRegion us-east-1.
TempIni& DefaultIni();

// Environment (ODBC 3) and connection handles allocated through iODBC,
// freed at the end of the scope.
struct Handles {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    Handles();
    ~Handles();
};

// The options that run this test program again (/proc/self/exe) as a child for the tests whose
// settings must be the process's first: QUARRY_E2E_CHILD=1 tells the child's tests that they are the
// child part, the sharding variables are removed (the child runs its tests whichever shard of this
// program runs the parent), and with `ini` ODBCINI and ODBCINSTINI name its files (without, the
// child reads the parent's). Standard input and output as given, standard error into `errorsTo`.
quarry_test::ChildOptions ThisProgramAsChild(const TempIni* ini, quarry_test::ChildStream input,
                                             quarry_test::ChildStream output, const std::string& errorsTo);

// All lines of every driver log file in `dir`.
std::vector<std::string> ReadLogLines(const std::string& dir);

// One request to a loopback port, the way a browser sends it to the driver's sign-in listener: the
// reply's bytes, "" when nothing came (no connection, or no reply within 15 seconds).
std::string LoopbackExchange(int port, const std::string& request);

// The connection string of the local Quarry service (tests/sdk/clients/quarry/quarry_service_support.h)
// through the data source "QuarryTest": the Warden credentials the service accepts, its endpoint for
// queries and streamed rows, polling every millisecond, the rows read by `fetcher` (ResultFetcher:
// GetQueryResults, GetQueryResultsStream or Cask), result files under `location` in the object store
// at `storeEndpoint`; then the keys `extra` (each ending in ';').
std::string ServiceConnectionString(const std::string& serviceEndpoint, const std::string& storeEndpoint,
                                    const std::string& fetcher, const std::string& location,
                                    const std::string& extra = "");

// The four roads a result reaches the program by: the reader the connection names (`fetcher`, as
// ServiceConnectionString takes it) and the tail that the local service's scripted queries take
// (" TABBED": the result file written tab-separated).
struct FetchRoad {
    const char* fetcher;
    const char* tail;
};
inline constexpr FetchRoad kFetchRoads[] = {
    {"GetQueryResults", ""},
    {"GetQueryResultsStream", ""},
    {"Cask", ""},
    {"Cask", " TABBED"},
};

std::wstring Wide(const std::string& text);
std::string Narrow(const SQLWCHAR* text, size_t length);

}  // namespace quarry_e2e

#endif
