/*
 * Puts the driver's twin behind the driver manager with canned results, and gives tests helpers
 * that turn ODBC output into plain strings and maps. SetUp loads the twin on first use and passes
 * the JSON built by Script to its hook; Connect then opens the handles that NewStatement and the
 * test bodies work on. The twin and its hook last for the process, while the handles and the
 * record file name belong to one test. TearDown disconnects before it passes null to the hook.
 */
#include "scripted_e2e_support.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "direct_driver_support.h"

namespace quarry_e2e {

const std::vector<PersonRow> kPeople = {
    {"1", "Ada", "first"},    {"2", "Zo\xC3\xAB", nullptr}, {"3", "Grace", "third"},
    {"4", "Linus", "fourth"}, {"5", "Barbara", "fifth"},
};

std::string LongText() {
    std::string text;
    for (int i = 0; text.size() < 1000; ++i) text += "line " + std::to_string(i) + "; ";
    return text.substr(0, 1000);
}

namespace {

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    // Only the quote and the backslash are escaped, so UTF-8 bytes pass unchanged. The text must
    // hold no control characters, which JSON does not allow raw.
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string Script(bool failCheck, const std::string& recordFile) {
    std::ostringstream rows;
    for (size_t i = 0; i < kPeople.size(); ++i) {
        const PersonRow& p = kPeople[i];
        // A null note is written as a bare null, not as a quoted text, which keeps SQL NULL apart
        // from the string "null".
        rows << (i ? "," : "") << "[" << JsonText(p.id) << "," << JsonText(p.name) << ","
             << (p.note ? JsonText(p.note) : "null") << "]";
    }
    std::ostringstream script;
    script << "{\"engineVersion\":" << JsonText(kScriptEngineVersion)
           << ",\"failCheck\":" << (failCheck ? "true" : "false") << ",\"recordFile\":" << JsonText(recordFile)
           << ",\"results\":["
           << "{\"match\":\"FROM people\",\"columns\":[{\"name\":\"id\",\"type\":\"integer\"},"
           << "{\"name\":\"name\",\"type\":\"varchar\",\"precision\":64},"
           << "{\"name\":\"note\",\"type\":\"varchar\"}],\"rows\":[" << rows.str() << "]},"
           << "{\"match\":\"FROM documents\",\"columns\":[{\"name\":\"body\",\"type\":\"varchar\"}],"
           << "\"rows\":[[" << JsonText(LongText()) << "]]},"
           << "{\"match\":\"INSERT\",\"updateCount\":2}]}";
    return script.str();
}

using InstallHook = int (*)(const char*);

// Registers the twin in the harness's odbcinst.ini, adds its data source to
// odbc.ini and loads it once per process, for the rest of the process.
DirectDriver& Twin() {
    static DirectDriver& twin = []() -> DirectDriver& {
        // The temporary stream closes at the end of the statement, so the entry is written out
        // before the twin loads. Append mode keeps what the file already holds.
        std::ofstream(DefaultIni().OdbcInstIni(), std::ios::app)
            << "[QuarryE2E]\nDriver = " << QUARRY_E2E_DRIVER_PATH << "\n\n";
        std::ofstream(DefaultIni().OdbcIni(), std::ios::app)
            << "[" << kScriptedDsn << "]\nDriver = QuarryE2E\nTavRegion = us-east-1\nCatalog = ScriptedCatalog\n"
            << "ResultFetcher = GetQueryResults\n\n";
        static DirectDriver loaded(QUARRY_E2E_DRIVER_PATH);
        loaded.KeepLoaded();
        return loaded;
    }();
    return twin;
}

// The twin's hook; nullptr when it cannot be had (Twin().Error() says why).
InstallHook TwinHook() {
    // Looked up once; a null result is kept too, so each later SetUp fails the same way.
    static InstallHook hook = Twin().Function<InstallHook>("quarry_e2e_install_script");
    return hook;
}

}  // namespace

std::vector<Diag> Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<Diag> records;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {0};
        SQLCHAR message[1024] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        // Records count from 1, and the first call that does not succeed ends the list. A message
        // cut to fit the buffer returns SQL_SUCCESS_WITH_INFO and is still kept.
        if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, message, sizeof(message), &length))) break;
        records.push_back({reinterpret_cast<char*>(state), reinterpret_cast<char*>(message)});
    }
    return records;
}

std::string FirstState(SQLSMALLINT type, SQLHANDLE handle) {
    const std::vector<Diag> records = Diagnostics(type, handle);
    return records.empty() ? std::string() : records.front().state;
}

std::vector<std::vector<std::string>> FetchAllAsText(SQLHSTMT stmt) {
    SQLSMALLINT columns = 0;
    EXPECT_EQ(SQLNumResultCols(stmt, &columns), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt);
    std::vector<std::vector<std::string>> rows;
    SQLRETURN rc;
    // SQL_SUCCESS_WITH_INFO ends the loop as well, and the check after it then fails the test.
    while ((rc = SQLFetch(stmt)) == SQL_SUCCESS) {
        std::vector<std::string> row;
        for (SQLUSMALLINT c = 1; c <= columns; ++c) {
            char buffer[256];
            SQLLEN length = 0;
            EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, c, SQL_C_CHAR, buffer, sizeof(buffer), &length)))
                << "row " << rows.size() + 1 << " column " << c << ": " << FirstRecord(SQL_HANDLE_STMT, stmt);
            if (length == SQL_NULL_DATA) {
                row.push_back("<null>");
            } else {
                const SQLLEN kept = sizeof(buffer) - 1;
                // For a 1000-byte cell the length reports more than the buffer holds, so 255 bytes
                // are kept. A negative length other than SQL_NULL_DATA, such as SQL_NO_TOTAL, is
                // treated the same way.
                row.push_back(std::string(buffer, static_cast<size_t>(length < 0 || length > kept ? kept : length)));
            }
        }
        rows.push_back(row);
    }
    EXPECT_EQ(rc, SQL_NO_DATA) << FirstRecord(SQL_HANDLE_STMT, stmt);
    return rows;
}

std::map<std::string, std::string> ParseConnectionString(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    for (std::string pair; std::getline(in, pair, ';');) {
        const size_t eq = pair.find('=');
        // Drops the empty piece that a doubled ';' leaves. The split comes before the braces are
        // looked at, so a value must not contain ';'.
        if (eq == std::string::npos) continue;
        std::string key = pair.substr(0, eq);
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string value = pair.substr(eq + 1);
        // The size test keeps front() and back() off an empty value.
        if (value.size() >= 2 && value.front() == '{' && value.back() == '}') value = value.substr(1, value.size() - 2);
        keys[key] = value;
    }
    return keys;
}

void ScriptedE2e::SetUp() {
    DefaultIni();
    ASSERT_NE(TwinHook(), nullptr) << Twin().Error();
    // A parameterised test's name holds a '/' before its parameter's name.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '-');
    recordFile_ = DefaultIni().Dir() + "/queries-" + test;
    InstallScript();
}

void ScriptedE2e::TearDown() {
    Disconnect();
    // TearDown also runs after a SetUp that failed for want of the hook, hence the null test.
    if (InstallHook hook = TwinHook()) hook(nullptr);
}

void ScriptedE2e::InstallScript(bool failCheck) {
    ASSERT_EQ(TwinHook()(Script(failCheck, recordFile_).c_str()), 0);
}

std::string ScriptedE2e::ConnectionString() {
    return "DRIVER={QuarryE2E};TavRegion=us-east-1;UID=QKEYTESTID01;PWD=example;ResultFetcher=GetQueryResults";
}

SQLRETURN ScriptedE2e::Connect(SQLINTEGER odbcVersion, bool wide, std::string* out) {
    // Lets a test connect repeatedly. After a failed connect the handles stay allocated, so the
    // caller can still read the diagnostics from dbc_.
    Disconnect();
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(odbcVersion)), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    const std::string in = ConnectionString();
    SQLSMALLINT length = 0;
    SQLRETURN rc;
    if (wide) {
        std::wstring text = Wide(in);
        SQLWCHAR buffer[2048] = {0};
        rc = SQLDriverConnectW(dbc_, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS, buffer, 2048, &length,
                               SQL_DRIVER_NOPROMPT);
        if (out) *out = Narrow(buffer, static_cast<size_t>(length));
    } else {
        SQLCHAR buffer[2048] = {0};
        rc = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(in.c_str())), SQL_NTS, buffer,
                              sizeof(buffer), &length, SQL_DRIVER_NOPROMPT);
        if (out) *out = std::string(reinterpret_cast<char*>(buffer));
    }
    return rc;
}

void ScriptedE2e::Disconnect() {
    // The connection goes before the environment it was allocated from. Resetting both handles
    // makes a second call do nothing.
    if (dbc_ != SQL_NULL_HDBC) {
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        dbc_ = SQL_NULL_HDBC;
    }
    if (env_ != SQL_NULL_HENV) {
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
        env_ = SQL_NULL_HENV;
    }
}

SQLHSTMT ScriptedE2e::NewStatement() {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &statement), SQL_SUCCESS);
    return statement;
}

std::vector<std::string> ScriptedE2e::RecordedQueries() const {
    std::vector<std::string> lines;
    // A record file that does not exist yet gives an empty list.
    std::ifstream in(recordFile_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace quarry_e2e
