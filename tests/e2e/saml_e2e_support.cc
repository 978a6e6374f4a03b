/*
 * Runs the fixture behind the SAML sign-in tests: it starts the local services, builds the
 * connection string, makes one connect and query, and scans the logs at the end. The credentials
 * form a chain: SetUp puts the caller's keys in the environment and starts Pylon with the same
 * pair, and each Quarry service is started with the keys its role service issues. ConnectAndQuery
 * adds the passwords of its connection string to the secrets that TearDown looks for, so SetUp has
 * to run first and the scan last.
 */
#include "saml_e2e_support.h"

#include <sqlext.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>

#include "direct_driver_support.h"
#include "odbc_e2e_support.h"
#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

// The caller's own keys, with which the Pylon client signs its role call (the default chain reads them
// from the environment).
const char kCallerKey[] = "AKIDSAMLCALLER";
const char kCallerSecret[] = "saml/caller/secret";
// SetUp clears these before it sets its own, so a session token or profile inherited from the
// shell cannot mix with the test's keys. TearDown clears them again and does not bring back
// earlier values.
const char* const kEnvironment[] = {"TAV_ACCESS_KEY_ID", "TAV_SECRET_ACCESS_KEY",       "TAV_SESSION_TOKEN",
                                    "TAV_CONFIG_FILE",   "TAV_SHARED_CREDENTIALS_FILE", "TAV_DROVER_METADATA_DISABLED",
                                    "TAV_PROFILE"};

// The secrets of the SAML sign-ins that the stand-ins hand out: the role calls' keys and session
// tokens (Pylon's for its action, Corbel's fixed ones), Okta's session and state tokens, the Azure
// authorization codes, the sign-on pages' session cookies, and every assertion (each carries the
// identity provider's issuer element).
LogSecrets SamlSecrets() {
    LogSecrets secrets;
    secrets.values = {kCallerSecret,
                      "secret/AssumeRoleWithSAML",
                      "token&AssumeRoleWithSAML",
                      "corbel-secret-key-example",
                      "corbel-session-token-example",
                      "okta-session-",
                      "okta-state-token-1",
                      "azure-code-",
                      "MSISContext=ctx-",
                      "PF=pf-"};
    secrets.documentTexts = {"<saml:Issuer>https://idp.test/</saml:Issuer>"};
    return secrets;
}

// The values of the keys that hold a password or a client secret in a connection string.
void AddConnectionSecrets(const std::string& keys, std::vector<std::string>* secrets) {
    for (const char* key : {"PWD=", "client_secret="}) {
        for (size_t at = keys.find(key); at != std::string::npos; at = keys.find(key, at + 1)) {
            // A match counts only at the start of the string or right after a semicolon, so the
            // tail of a longer key name is passed over.
            if (at > 0 && keys[at - 1] != ';') continue;
            const size_t begin = at + strlen(key);
            // For the last key no semicolon follows: find gives npos, the length becomes huge, and
            // substr stops at the end of the text. "PWD=adfs-password" at position 0 gives begin 4
            // and the value "adfs-password".
            const std::string value = keys.substr(begin, keys.find(';', begin) - begin);
            if (value.size() >= 6) secrets->push_back(value);  // "nope" and the empty one are no secrets
        }
    }
}

}  // namespace

void SamlE2e::SetUp() {
    DefaultIni();
    sdkLog_ = std::make_unique<SdkLogInDriverLog>();
    logSecrets_ = SamlSecrets();
    for (const char* name : kEnvironment) unsetenv(name);
    setenv("TAV_ACCESS_KEY_ID", kCallerKey, 1);
    setenv("TAV_SECRET_ACCESS_KEY", kCallerSecret, 1);
    setenv("TAV_CONFIG_FILE", "/nonexistent/quarry-saml-config", 1);
    setenv("TAV_SHARED_CREDENTIALS_FILE", "/nonexistent/quarry-saml-credentials", 1);
    setenv("TAV_DROVER_METADATA_DISABLED", "true", 1);
    idp_ = std::make_unique<quarry_test::SamlIdp>(plugins_);
    pylon_ = std::make_unique<quarry_test::FakeProcess>(std::vector<std::string>{
        QUARRY_FAKES_DIR "/pylon_service.py", "--access-key", kCallerKey, "--secret-key", kCallerSecret});
    // These three values must match what Pylon returns for the role call, or the query's signature
    // is refused. The secret and the token also stand in SamlSecrets, so change them together.
    quarry_ = std::make_unique<QuarryTest::LocalQuarryService>(
        std::vector<std::string>{"--access-key", "QTMPASSUMEROLEWITHSAML", "--secret-key", "secret/AssumeRoleWithSAML",
                                 "--session-token", "token&AssumeRoleWithSAML"});
}

void SamlE2e::StartCorbel() {
    // A test may connect through Corbel several times; later calls keep the running pair and its
    // endpoints.
    if (corbel_) return;
    corbel_ = std::make_unique<quarry_test::FakeProcess>(
        std::vector<std::string>{QUARRY_FAKES_DIR "/rest_json_service.py", "--service", "corbel"});
    corbelQuarry_ = std::make_unique<QuarryTest::LocalQuarryService>(
        std::vector<std::string>{"--access-key", "QTMPCORBEL", "--secret-key", "corbel-secret-key-example",
                                 "--session-token", "corbel-session-token-example"});
}

// Needs idp_, so call it after SetUp. The ini sections are appended inside a static initializer
// because a second test in the same process would otherwise append them again.
void SamlE2e::UseTwinWithAzureAdAtTheIdp() {
    using SetBase = void (*)(const char*);
    // Registered and loaded once per process, for the rest of the process.
    static DirectDriver& twin = []() -> DirectDriver& {
        std::ofstream(DefaultIni().OdbcInstIni(), std::ios::app)
            << "\n[QuarrySamlTwin]\nDriver = " << QUARRY_E2E_DRIVER_PATH << "\n\n";
        std::ofstream(DefaultIni().OdbcIni(), std::ios::app) << "\n[QuarrySamlTwin]\nDriver = QuarrySamlTwin\n\n";
        static DirectDriver loaded(QUARRY_E2E_DRIVER_PATH);
        loaded.KeepLoaded();
        return loaded;
    }();
    static SetBase hook = twin.Function<SetBase>("quarry_e2e_set_azure_ad_base_url");
    // A failed assertion returns from this function only, and the caller goes on. The pointer is
    // static, so a failed lookup stays null for later tests too.
    ASSERT_NE(hook, nullptr) << twin.Error();
    hook(idp_->Url().c_str());
    setAzureBase_ = hook;
    dsn_ = "QuarrySamlTwin";
}

void SamlE2e::TearDown() {
    // The library stays loaded after the test, so the base URL set in it is taken back before the
    // identity provider it names is stopped.
    if (setAzureBase_ != nullptr) setAzureBase_(nullptr);
    corbelQuarry_.reset();
    quarry_.reset();
    corbel_.reset();
    pylon_.reset();
    idp_.reset();
    for (const char* name : kEnvironment) unsetenv(name);
    ExpectNoSecretsInLogs(logSecrets_);
    sdkLog_.reset();
}

std::string SamlE2e::BaseKeys(bool corbel) {
    // Must come before the endpoint is read, since corbelQuarry_ is null until then.
    if (corbel) StartCorbel();
    const std::string endpoint = corbel ? corbelQuarry_->Endpoint() : quarry_->Endpoint();
    return "DSN=" + dsn_ + ";TavRegion=us-east-1;EndpointOverride=" + endpoint +
           ";StreamingEndpointOverride=" + endpoint +
           ";MinQueryExecutionPollingInterval=1;PylonEndpointOverride=" + pylon_->Endpoint() + ";" +
           (corbel ? "CorbelEnabled=1;CorbelEndpointOverride=" + corbel_->Endpoint() + ";" : std::string()) +
           "TrustedCerts=" + quarry_test::SamlIdp::CaFile() + ";";
}

SamlOutcome SamlE2e::ConnectAndQuery(const std::string& keys, bool corbel) {
    SamlOutcome outcome;
    Handles handles;
    const std::string text = BaseKeys(corbel) + keys;
    // Recorded before the connect, so that a failed sign-in is covered by the log scan as well.
    AddConnectionSecrets(text, &logSecrets_.values);
    outcome.connect = SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                       SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(outcome.connect)) {
        const std::vector<Diag> records = Diagnostics(SQL_HANDLE_DBC, handles.dbc);
        if (!records.empty()) {
            outcome.state = records.front().state;
            outcome.message = records.front().message;
        }
        return outcome;
    }
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, handles.dbc, &stmt);
    SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)"SELECT 1", SQL_NTS);
    // Each step runs only if the one before succeeded. SQL_NO_DATA is no success, so an empty
    // result leaves the value empty and goes on to the diagnostics below.
    if (SQL_SUCCEEDED(rc)) rc = SQLFetch(stmt);
    if (SQL_SUCCEEDED(rc)) {
        char buffer[64] = {0};
        SQLLEN length = 0;
        rc = SQLGetData(stmt, 1, SQL_C_CHAR, buffer, sizeof buffer, &length);
        // A NULL cell reports a negative length, which would turn into a huge size_t; the value
        // then stays empty.
        if (SQL_SUCCEEDED(rc) && length >= 0) outcome.value.assign(buffer, static_cast<size_t>(length));
    }
    // A failed query fills state and message while connect keeps its success code, so tests check
    // the value as well.
    if (!SQL_SUCCEEDED(rc)) {
        const std::vector<Diag> records = Diagnostics(SQL_HANDLE_STMT, stmt);
        if (!records.empty()) {
            outcome.state = records.front().state;
            outcome.message = records.front().message;
        }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(handles.dbc);
    return outcome;
}

}  // namespace quarry_e2e
