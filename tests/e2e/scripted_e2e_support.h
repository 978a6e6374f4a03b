// A connected driver through iODBC, over a scripted query service.
//
// The fixture loads the test-only twin of the driver (libquarryodbc_e2e.so),
// registers it as the driver "QuarryE2E" in the harness's odbcinst.ini (and
// the data source kScriptedDsn on it in odbc.ini) and
// installs, through the twin's hook, a script: the engine version, whether
// the work-group check fails, the file where every execution is recorded and
// the canned results (see test_driver/scripted_service_hook.cc). The process
// keeps its own reference to the twin, so the script survives the driver
// manager unloading the driver when the last connection goes.
#ifndef QUARRY_TESTS_E2E_SCRIPTED_E2E_SUPPORT_H
#define QUARRY_TESTS_E2E_SCRIPTED_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "child_calls.h"
#include "odbc_e2e_support.h"

namespace quarry_e2e {

// The engine version every script reports, and the DBMS version made of it.
inline constexpr const char* kScriptEngineVersion = "Quarry engine version 3";
inline constexpr const char* kScriptDbmsVersion = "03.00.0000";

// A data source of odbc.ini on the twin: TavRegion us-east-1, Catalog
// "ScriptedCatalog", ResultFetcher GetQueryResults.
inline constexpr const char* kScriptedDsn = "QuarryScripted";

// The rows of the default script's "people" table (id integer, name
// varchar(64), note varchar), as the service sends them.
struct PersonRow {
    const char* id;
    const char* name;  // UTF-8
    const char* note;  // nullptr: SQL NULL
};
extern const std::vector<PersonRow> kPeople;
// The single cell of "SELECT body FROM documents": a long ASCII text.
std::string LongText();

struct Diag {
    std::string state;
    std::string message;
};
// Every diagnostic record of the handle, read through the ANSI call.
std::vector<Diag> Diagnostics(SQLSMALLINT type, SQLHANDLE handle);
std::string FirstState(SQLSMALLINT type, SQLHANDLE handle);
// The first record as "<state> <message>", "<none>" when there is none.
using quarry_child::FirstRecord;

// Every remaining row of the statement's result, each cell read by SQLGetData as SQL_C_CHAR (at
// most 255 bytes kept), NULL as "<null>". A cell that cannot be read, or a fetch that ends other
// than with SQL_NO_DATA, fails the test. The cursor stays open.
std::vector<std::vector<std::string>> FetchAllAsText(SQLHSTMT stmt);

// "KEY=value;..." split at ';' and the first '='; keys upper-cased; braces
// around a value removed.
std::map<std::string, std::string> ParseConnectionString(const std::string& text);

class ScriptedE2e : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Installs the default script, with the work-group check failing when
    // asked.
    void InstallScript(bool failCheck = false);
    // Allocates environment (of that ODBC version) and connection, then
    // SQLDriverConnect (ANSI or wide) with ConnectionString(). Returns the
    // connect's code; `out` receives the output connection string.
    SQLRETURN Connect(SQLINTEGER odbcVersion = SQL_OV_ODBC3, bool wide = false, std::string* out = nullptr);
    void Disconnect();
    SQLHSTMT NewStatement();

    static std::string ConnectionString();
    // The recorded executions, one line each: "describe" or "execute", the
    // query text and the execution parameters, tab-separated.
    std::vector<std::string> RecordedQueries() const;

    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    std::string recordFile_;
};

}  // namespace quarry_e2e

#endif
