// The token sign-ins through iODBC against the local sign-in services (tests/fakes/sign_in_services.py:
// Pylon, Quarry, the Portico admin, OIDC and portal services and an OIDC identity provider, which log
// every call with the access key that signed it): JWT, JWT_TIP with its chain of calls, reuse from
// memory and, in a new process, from the file cache with the refresh grant, each kept apart by the
// endpoint it came from and the trust of the sign-in's clients; BrowserOidcTip with PKCE and BrowserPorticoOIDC with the device
// flow, both with headless Chromium as the user's browser (tests/support/test_browser.py). Each
// connect is followed by a query that the Quarry service sees signed with the keys of the
// sign-in's last step.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "log_secrets_support.h"
#include "support/child_process.h"
#include "odbc_e2e_support.h"
#include "scripted_e2e_support.h"
#include "support/fake_process.h"
#include "support/loopback_port.h"
#include "support/saml_idp.h"
#include "support/test_browser.h"

extern char** environ;

namespace quarry_e2e {
namespace {

using Lines = std::vector<std::string>;

std::string Base64Url(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (const unsigned char c : bytes) {
        value = (value << 8) | c;
        bits += 8;
        while (bits >= 6) {
            out += kAlphabet[(value >> (bits - 6)) & 63];
            bits -= 6;
        }
    }
    if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 63];
    return out;
}

std::string Jwt(const std::string& payload) {
    return Base64Url(R"({"alg":"RS256"})") + "." + Base64Url(payload) + ".c2ln";
}

// Connects, runs "SELECT 42" and reads its one cell; the diagnostic of the first failure otherwise.
std::string ConnectAndQuery(const std::string& text) {
    Handles handles;
    SQLRETURN rc = SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                    SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) return "connect: " + FirstRecord(SQL_HANDLE_DBC, handles.dbc);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, handles.dbc, &stmt);
    std::string result;
    rc = SQLExecDirect(stmt, (SQLCHAR*)"SELECT 42", SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) {
        result = "query: " + FirstRecord(SQL_HANDLE_STMT, stmt);
    } else if (SQLFetch(stmt) == SQL_SUCCESS) {
        char buffer[64] = {0};
        SQLLEN length = 0;
        SQLGetData(stmt, 1, SQL_C_CHAR, buffer, sizeof buffer, &length);
        result = std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(handles.dbc);
    return result;
}

// What the sign-in services hand out, none of which may reach a log: id tokens (every JWT, the tests'
// own web identity tokens included), access and refresh tokens, the device flow's codes and client
// secret, the identity provider's password and authorization codes, and the keys and session tokens
// of the role calls.
LogSecrets TokenSecrets() {
    return {{"eyJhbGci", "vsb-refresh-", "vsb-access-", "idp-refresh-", "idp-access", "device-access-",
             "device-secret-1", "device-code-", "wonderland", "code-", "secret/QTMP", "token/QTMP"},
            {}};
}

class TokenSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        DefaultIni();
        sdkLog_ = std::make_unique<SdkLogInDriverLog>();
        char dir[] = "/tmp/quarry-token-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home_ = dir;
        if (const char* previous = std::getenv("HOME")) previousHome_ = previous;
        setenv("HOME", home_.c_str(), 1);
        setenv("TAV_CONFIG_FILE", (home_ + "/config").c_str(), 1);
        setenv("TAV_SHARED_CREDENTIALS_FILE", (home_ + "/credentials").c_str(), 1);
        setenv("TAV_DROVER_METADATA_DISABLED", "true", 1);
        unsetenv("TAV_ACCESS_KEY_ID");
        unsetenv("TAV_SECRET_ACCESS_KEY");
    }
    void TearDown() override {
        setenv("HOME", previousHome_.c_str(), 1);
        for (const char* name : {"TAV_CONFIG_FILE", "TAV_SHARED_CREDENTIALS_FILE", "TAV_DROVER_METADATA_DISABLED"}) {
            unsetenv(name);
        }
        std::system(("rm -rf '" + home_ + "'").c_str());
        // Every sign-in of the test ran with the SDK's log in the driver log at TRACE.
        ExpectNoSecretsInLogs(TokenSecrets());
        sdkLog_.reset();
    }

    Lines TakeCalls(const std::string& prefix = "") {
        Lines lines;
        std::istringstream text(services_.Get("/__calls"));
        for (std::string line; std::getline(text, line);) {
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        services_.Get("/__clear");
        return lines;
    }
    void Configure(const std::string& json) {
        CURL* curl = curl_easy_init();
        const std::string url = services_.Endpoint() + "/__config";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);  // a fake that stops answering fails the call
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    }
    // Every service over TLS when `tls` (the services' port speaks both; the server's certificate is
    // issued by the test authority CaFile(), which no system store holds).
    std::string Base(bool tls = false) const {
        const std::string e = tls ? TlsEndpoint() : services_.Endpoint();
        return "DSN=QuarryTest;TavRegion=us-east-1;MinQueryExecutionPollingInterval=1;ResultFetcher=GetQueryResults;"
               "EndpointOverride=" +
               e + ";StreamingEndpointOverride=" + e + ";PylonEndpointOverride=" + e +
               ";PorticoOIDCEndpointOverride=" + e + ";PorticoAdminEndpointOverride=" + e +
               ";PorticoEndpointOverride=" + e + ";";
    }
    // The token names this run of the test (its home folder): the driver's process-wide cache keeps
    // tokens by it, and a repeated run must find none of an earlier run's tokens there.
    std::string TipBase(const std::string& dsnTag, bool tls = false) const {
        return Base(tls) +
               "AuthenticationType=JWT_TIP;ApplicationRoleLocus=locus:role/app;"
               "WorkgroupLocus=locus:quarry::workgroup/primary;role_session_name=alice;duration=0;"
               "CustomerVsbApplicationLocus=;web_identity_token=" +
               Jwt(R"({"sub":"alice","tag":")" + dsnTag + R"(","run":")" + home_ + "\"}") + ";";
    }
    std::string TlsEndpoint() const { return "https://127.0.0.1:" + std::to_string(services_.Port()); }
    static std::string CaFile() { return quarry_test::SamlIdp::CaFile(); }
    // Runs this test program again with only the child test, which connects with `connection` and
    // expects the query's "42", or else a diagnostic holding `failure`; its standard error goes to
    // the file `errors` when one is named.
    int RunInNewProcess(const std::string& connection, const std::string& failure = "",
                        const std::string& errors = "") {
        // The child runs its one test whichever shard of this program runs the parent.
        quarry_test::ChildOptions options;
        options.input = quarry_test::ChildStream::kInherit;
        options.output = quarry_test::ChildStream::kInherit;
        options.errors_to = errors;
        options.env = {
            "QUARRY_TOKEN_E2E_CHILD=" + connection, "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX",
            failure.empty() ? "QUARRY_TOKEN_E2E_CHILD_FAILURE" : "QUARRY_TOKEN_E2E_CHILD_FAILURE=" + failure};
        quarry_test::ChildProcess child;
        if (!child.Start({"/proc/self/exe", "--gtest_filter=TokenSignInChild.ConnectsOnce"}, options)) return -1;
        return child.Wait(std::chrono::seconds(20));
    }

    quarry_test::FakeProcess services_{
        {QUARRY_FAKES_DIR "/sign_in_services.py", "--cert-dir", quarry_test::IdpCertificateDir::Path()}};
    std::string home_;
    std::string previousHome_ = "/root";
    std::unique_ptr<SdkLogInDriverLog> sdkLog_;
};

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(TokenSignIn, JwtExchangesTheTokenAndReportsRefusals) {
    const std::string jwt = Jwt(R"({"sub":"alice"})");
    EXPECT_EQ(ConnectAndQuery(Base() +
                              "AuthenticationType=JWT;preferred_role=locus:role/reader;role_session_name=s;"
                              "web_identity_token=" +
                              jwt),
              "42");
    const Lines calls = TakeCalls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "pylon AssumeRoleWithWebIdentity - role=locus:role/reader duration=-");
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].rfind("quarry ", 0), 0u) << calls[i];
        EXPECT_NE(calls[i].find(" QTMPWEBIDENTITY"), std::string::npos) << calls[i];
    }
    EXPECT_NE(std::find(calls.begin(), calls.end(), "quarry StartQueryExecution QTMPWEBIDENTITY"), calls.end());

    const std::string missing =
        ConnectAndQuery(Base() + "AuthenticationType=JWT;role_session_name=s;web_identity_token=" + jwt);
    EXPECT_NE(missing.find("Required connection parameter is missing: preferred_role"), std::string::npos) << missing;
    const std::string refused = ConnectAndQuery(Base() +
                                                "AuthenticationType=JWT;preferred_role=r;"
                                                "role_session_name=error:InvalidIdentityToken:400;"
                                                "web_identity_token=" +
                                                jwt);
    EXPECT_NE(refused.find("InvalidIdentityToken: scripted failure (HTTP response code: 400)"), std::string::npos)
        << refused;
}

TEST_F(TokenSignIn, JwtTipChainThenMemoryThenFileCacheInANewProcess) {
    EXPECT_EQ(ConnectAndQuery(TipBase("chain")), "42");
    const Lines calls = TakeCalls();
    ASSERT_GE(calls.size(), 8u);
    EXPECT_EQ(Lines(calls.begin(), calls.begin() + 6),
              Lines({"pylon AssumeRoleWithWebIdentity - role=locus:role/app duration=3600",
                     "quarry ListTagsForResource QTMPWEBIDENTITY", "quarry ListTagsForResource QTMPWEBIDENTITY",
                     "admin ListTagsForResource QTMPWEBIDENTITY", "admin ListTagsForResource QTMPWEBIDENTITY",
                     "oidc CreateTokenWithWarden QTMPWEBIDENTITY urn:ietf:params:oauth:grant-type:jwt-bearer "
                     "client=locus:portico::instance/app-1"}));
    EXPECT_EQ(calls[6].rfind("pylon AssumeRole QTMPWEBIDENTITY role=locus:warden::role/access duration=3600 "
                             "locus:tav:warden::tav:contextProvider/Vestibule ctx-",
                             0),
              0u)
        << calls[6];
    for (size_t i = 7; i < calls.size(); ++i)
        EXPECT_NE(calls[i].find(" QTMPACCESSROLE"), std::string::npos) << calls[i];
    EXPECT_NE(std::find(calls.begin(), calls.end(), "quarry StartQueryExecution QTMPACCESSROLE"), calls.end());

    // A second connection: the identity-centre token comes from memory.
    EXPECT_EQ(ConnectAndQuery(TipBase("chain")), "42");
    EXPECT_TRUE(TakeCalls("oidc").empty());

    // The file cache, with tokens never fresh enough to skip the identity centre: the first process
    // takes the JWT-bearer grant, a new process the refresh grant with the token from the file.
    Configure(R"({"id_token_lifetime":100})");
    const std::string cached = TipBase("file") + "JwtTipFileCache=1;";
    EXPECT_EQ(ConnectAndQuery(cached), "42");
    EXPECT_EQ(TakeCalls("oidc"), Lines({"oidc CreateTokenWithWarden QTMPWEBIDENTITY "
                                        "urn:ietf:params:oauth:grant-type:jwt-bearer "
                                        "client=locus:portico::instance/app-1"}));
    EXPECT_EQ(RunInNewProcess(cached), 0);
    const Lines child = TakeCalls();
    EXPECT_NE(
        std::find(child.begin(), child.end(),
                  "oidc CreateTokenWithWarden QTMPWEBIDENTITY refresh_token client=locus:portico::instance/app-1"),
        child.end());
    EXPECT_NE(std::find(child.begin(), child.end(), "quarry StartQueryExecution QTMPACCESSROLE"), child.end());
}

// A user's first connect with the file cache finds the cache's files empty, as the connect itself
// makes them: a miss, which is no error; the connect writes no line at ERROR, neither the driver's
// nor the SDK's.
TEST_F(TokenSignIn, TheFirstConnectWithTheFileCacheWritesNoErrorLine) {
    const auto errorLines = [] {
        Lines errors;
        for (const std::string& line : ReadLogLines(DefaultIni().LogDir())) {
            if (line.find(": ERROR: ") != std::string::npos || line.rfind("[ERROR]", 0) == 0) errors.push_back(line);
        }
        return errors;
    };
    const Lines before = errorLines();
    EXPECT_EQ(ConnectAndQuery(TipBase("first-file") + "JwtTipFileCache=1;"), "42");
    const Lines after = errorLines();
    EXPECT_EQ(after.size(), before.size()) << (after.empty() ? std::string() : after.back());
    EXPECT_EQ(TakeCalls("oidc").size(), 1u) << "the token came from the identity centre";
}

// The identity-centre token of a sign-in made with "VerifySSL=0" serves no connection that checks
// certificates (every service over TLS, trusted through TrustedCerts): within one process (from
// memory) and in a new process (from the file), the checking connection makes its own token
// request; after that each trust reuses its own token.
TEST_F(TokenSignIn, JwtTipTokenOfAnUncheckedSignInServesNoCheckingConnection) {
    const std::string token = "oidc CreateTokenWithWarden";
    const std::string trusted = "TrustedCerts=" + CaFile() + ";";
    const std::string memory = TipBase("trust-memory", true) + trusted;
    EXPECT_EQ(ConnectAndQuery(memory + "VerifySSL=0;"), "42");
    EXPECT_EQ(TakeCalls(token).size(), 1u);
    EXPECT_EQ(ConnectAndQuery(memory + "VerifySSL=1;"), "42");
    EXPECT_EQ(TakeCalls(token).size(), 1u);
    EXPECT_EQ(ConnectAndQuery(memory + "VerifySSL=1;"), "42");
    EXPECT_EQ(TakeCalls(token).size(), 0u);

    const std::string file = TipBase("trust-file", true) + trusted + "JwtTipFileCache=1;";
    EXPECT_EQ(ConnectAndQuery(file + "VerifySSL=0;"), "42");
    EXPECT_EQ(TakeCalls(token).size(), 1u);
    EXPECT_EQ(RunInNewProcess(file + "VerifySSL=1;"), 0);
    EXPECT_EQ(TakeCalls(token).size(), 1u);
    EXPECT_EQ(RunInNewProcess(file + "VerifySSL=1;"), 0);
    EXPECT_EQ(TakeCalls(token).size(), 0u);
}

// The identity-centre token is kept with the Portico OIDC endpoint it came from. With the same JWT
// and "VerifySSL=1": a connection naming another server of the service (one that takes the keys
// of the first one's Pylon) makes its own token request there, and so does one naming another
// address of the same server (in one process); one over TLS does not take the token fetched over
// plain "http" (which checked nothing). Within one process (memory) and in new processes (the file).
TEST_F(TokenSignIn, JwtTipTokenServesOnlyTheEndpointItCameFrom) {
    quarry_test::FakeProcess other({QUARRY_FAKES_DIR "/sign_in_services.py"});
    other.Post("/__config", R"({"accept_any_signer":true})", "Content-Type: application/json");
    const std::string token = "oidc CreateTokenWithWarden";
    const auto otherRequests = [&] {
        size_t count = 0;
        std::istringstream calls(other.Get("/__calls"));
        for (std::string line; std::getline(calls, line);) count += line.rfind(token, 0) == 0;
        other.Get("/__clear");
        return count;
    };
    const std::string alias = "http://localhost:" + std::to_string(services_.Port());
    const auto at = [](const std::string& endpoint) { return "PorticoOIDCEndpointOverride=" + endpoint + ";"; };
    const std::string trusted = "TrustedCerts=" + CaFile() + ";VerifySSL=1;";

    const std::string memory = TipBase("endpoint-memory") + trusted;
    EXPECT_EQ(ConnectAndQuery(memory), "42");
    EXPECT_EQ(TakeCalls(token).size(), 1u);
    EXPECT_EQ(ConnectAndQuery(at(other.Endpoint()) + memory), "42");
    EXPECT_EQ(otherRequests(), 1u);
    EXPECT_EQ(ConnectAndQuery(at(alias) + memory), "42");
    EXPECT_EQ(ConnectAndQuery(at(TlsEndpoint()) + memory), "42");
    EXPECT_EQ(TakeCalls(token).size(), 2u);
    EXPECT_EQ(ConnectAndQuery(memory), "42");
    EXPECT_EQ(ConnectAndQuery(at(other.Endpoint()) + memory), "42");
    EXPECT_EQ(TakeCalls(token).size(), 0u);
    EXPECT_EQ(otherRequests(), 0u);

    const std::string file = TipBase("endpoint-file") + trusted + "JwtTipFileCache=1;";
    EXPECT_EQ(RunInNewProcess(file), 0);
    EXPECT_EQ(TakeCalls(token).size(), 1u);
    EXPECT_EQ(RunInNewProcess(at(other.Endpoint()) + file), 0);
    EXPECT_EQ(otherRequests(), 1u);
    EXPECT_EQ(RunInNewProcess(at(TlsEndpoint()) + file), 0);
    EXPECT_EQ(TakeCalls(token).size(), 1u);
    EXPECT_EQ(RunInNewProcess(file), 0);
    EXPECT_EQ(TakeCalls(token).size(), 0u);
}

TEST_F(TokenSignIn, BrowserOidcTipSignsInWithPkceThenRefreshes) {
    quarry_test::TestBrowser browser(
        {{"TEST_BROWSER_USER", "alice"}, {"TEST_BROWSER_PASSWORD", "wonderland"}, {"TEST_BROWSER_TIMEOUT", "90"}});
    Configure(R"({"idp_token_lifetime":100})");
    const std::string text = Base() +
                             "AuthenticationType=BrowserOidcTip;client_id=quarry-client;"
                             "IdpWellKnownConfigurationUrl=" +
                             services_.Endpoint() +
                             "/idp/.well-known/openid-configuration;ApplicationRoleLocus=locus:role/app;"
                             "WorkgroupLocus=locus:quarry::workgroup/primary;role_session_name=alice;"
                             "JwtTipFileCache=1;listen_port=" +
                             std::to_string(quarry_test::FreeLoopbackPort()) + ";";
    EXPECT_EQ(ConnectAndQuery(text), "42");
    const std::string log = browser.Log();
    EXPECT_EQ(browser.ExitCode(), 0) << log;
    EXPECT_NE(log.find("/idp/authorize user=1 password=1"), std::string::npos) << log;
    EXPECT_NE(log.find("RESULT done: You can now close this window."), std::string::npos) << log;
    // The provider checked base64url(SHA-256(code_verifier)) against the challenge before it
    // answered the code exchange.
    const Lines calls = TakeCalls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(Lines(calls.begin(), calls.begin() + 5),
              Lines({"idp Discovery -", "idp Authorize - scope=openid+email+offline_access", "idp Login -",
                     "idp Token - authorization_code",
                     "pylon AssumeRoleWithWebIdentity - role=locus:role/app duration=3600"}));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "quarry StartQueryExecution QTMPACCESSROLE"), calls.end());

    // A later connection refreshes the identity token instead of opening the browser.
    EXPECT_EQ(ConnectAndQuery(text), "42");
    EXPECT_EQ(TakeCalls("idp"), Lines({"idp Token - refresh_token"}));
    EXPECT_EQ(Count(browser.Log(), " START pid="), 1u);
}

TEST_F(TokenSignIn, BrowserOidcTipWrongStateAndTimeout) {
    const std::string text = Base() +
                             "AuthenticationType=BrowserOidcTip;client_id=quarry-client;"
                             "IdpWellKnownConfigurationUrl=" +
                             services_.Endpoint() +
                             "/idp/.well-known/openid-configuration;ApplicationRoleLocus=locus:role/app;"
                             "WorkgroupLocus=locus:quarry::workgroup/primary;role_session_name=alice;";
    {
        // The browser goes on by itself, as a desktop browser does; the listener refuses the
        // redirect with another state and waits for a proper one. Once the browser has shown the
        // refusal, the redirect an identity provider makes for a refused sign-in (this sign-in's state,
        // an error and no code) ends the wait, instead of the listener's time-out.
        quarry_test::TestBrowser browser({{"TEST_BROWSER_USER", "alice"},
                                          {"TEST_BROWSER_PASSWORD", "wonderland"},
                                          {"TEST_BROWSER_DETACH", "1"},
                                          {"TEST_BROWSER_TIMEOUT", "60"}});
        Configure(R"({"tamper_state":true})");
        const std::string port = std::to_string(quarry_test::FreeLoopbackPort());
        std::string answered;
        std::thread identityProvider([&] {
            if (!browser.WaitForEnd(40)) return;
            const std::string state = services_.Get("/__state");
            const std::string stateKey = R"("authorizations": [{"state": ")";
            const size_t at = state.find(stateKey);
            const std::string redirect = "\"redirect_uri\": \"http://localhost:" + port;
            const size_t path = state.find(redirect, at);
            if (at == std::string::npos || path == std::string::npos) return;
            const size_t from = at + stateKey.size();
            const size_t pathFrom = path + redirect.size();
            answered =
                LoopbackExchange(std::atoi(port.c_str()),
                                 "GET " + state.substr(pathFrom, state.find('"', pathFrom) - pathFrom) +
                                     "?error=access_denied&state=" + state.substr(from, state.find('"', from) - from) +
                                     " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n");
        });
        const std::string wrong = ConnectAndQuery(text + "IdpResponseTimeout=45;listen_port=" + port);
        identityProvider.join();
        EXPECT_NE(wrong.find("Authorization failed: No authorization code received from IdP"), std::string::npos)
            << wrong;
        EXPECT_NE(browser.Log().find("RESULT fail: The request could not be understood by the server!"),
                  std::string::npos)
            << browser.Log();
        EXPECT_EQ(answered.rfind("HTTP/1.1 200 OK", 0), 0u) << "the listener took the redirect: " << answered;
        EXPECT_TRUE(TakeCalls("idp Token").empty());
    }
    // The user never signs in: the browser stays at the login page.
    quarry_test::TestBrowser idle({{"TEST_BROWSER_DETACH", "1"}, {"TEST_BROWSER_TIMEOUT", "20"}});
    const std::string timeout =
        ConnectAndQuery(text + "IdpResponseTimeout=1;listen_port=" + std::to_string(quarry_test::FreeLoopbackPort()));
    EXPECT_NE(timeout.find("Authentication timeout"), std::string::npos) << timeout;
}

TEST_F(TokenSignIn, BrowserPorticoOidcDeviceFlow) {
    quarry_test::TestBrowser browser({{"TEST_BROWSER_DONE_TEXT", "Device approved"},
                                      {"TEST_BROWSER_AUTOPOST_WAIT", "1"},
                                      {"TEST_BROWSER_TIMEOUT", "90"}});
    const std::string text = Base() +
                             "AuthenticationType=BrowserPorticoOIDC;portico_oidc_region=us-east-1;"
                             "portico_oidc_start_url=https://start.example/start;"
                             "portico_oidc_account_id=123456789012;portico_oidc_role_name=reader;";
    EXPECT_EQ(ConnectAndQuery(text), "42");
    EXPECT_EQ(browser.ExitCode(), 0) << browser.Log();
    EXPECT_NE(browser.Log().find("AUTOSUBMIT"), std::string::npos) << browser.Log();
    const Lines calls = TakeCalls();
    ASSERT_GE(calls.size(), 9u);
    EXPECT_EQ(Lines(calls.begin(), calls.begin() + 9),
              Lines({"oidc RegisterClient -", "oidc StartDeviceAuthorization -", "device Page -", "device Approve - 1",
                     "oidc CreateToken -", "oidc CreateToken -", "oidc CreateToken -", "oidc CreateToken -",
                     "portal GetRoleCredentials - role=reader account=123456789012"}));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "quarry StartQueryExecution QTMPPORTICOROLE"), calls.end());
    // Polls about half a second apart: at least the wait after each pending answer.
    const std::string state = services_.Get("/__state");
    const size_t at = state.find("\"create_token_times\": [");
    ASSERT_NE(at, std::string::npos);
    std::vector<double> times;
    std::istringstream list(state.substr(at + 23, state.find(']', at) - at - 23));
    for (std::string item; std::getline(list, item, ',');) times.push_back(std::stod(item));
    ASSERT_EQ(times.size(), 4u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.45) << i;
    bool shown = false;
    for (const std::string& line : ReadLogLines(DefaultIni().LogDir())) {
        shown = shown || (line.find("INFO") != std::string::npos &&
                          line.find("Verify the code opened on the browser page: ABCD-1234") != std::string::npos);
    }
    EXPECT_TRUE(shown);

    // A code with a blank is refused before anything is shown or opened.
    Configure(R"({"user_code":"ABCD 1234"})");
    const std::string refused = ConnectAndQuery(text);
    EXPECT_NE(refused.find("HY000 The device code has forbidden symbols."), std::string::npos) << refused;
    EXPECT_EQ(TakeCalls(), Lines({"oidc RegisterClient -", "oidc StartDeviceAuthorization -"}));
    EXPECT_EQ(Count(browser.Log(), " START pid="), 1u);

    // So is a code that would erase the line, move up and conceal what follows on the terminal
    // (ESC sequences, and the C1 control CSI): the sign-in, in a new process, writes nothing of it to
    // its standard error.
    Configure(R"({"user_code":"ABCD\u001b[2K\u001b[1A-1234\u009b8m\u001b[8m"})");
    const std::string errors = home_ + "/device-stderr";
    EXPECT_EQ(RunInNewProcess(text, "HY000 The device code has forbidden symbols.", errors), 0);
    std::ifstream errorFile(errors, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(errorFile)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written.find("ABCD"), std::string::npos) << written;
    EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
    EXPECT_EQ(written.find("\xc2\x9b"), std::string::npos) << written;
    EXPECT_EQ(TakeCalls(), Lines({"oidc RegisterClient -", "oidc StartDeviceAuthorization -"}));
    EXPECT_EQ(Count(browser.Log(), " START pid="), 1u);

    const std::string cache = ConnectAndQuery(text + "portico_oidc_cache=1");
    EXPECT_NE(cache.find("File-cache is only supported on Windows platforms."), std::string::npos) << cache;
    EXPECT_TRUE(TakeCalls("oidc").empty());
}

// Run only by RunInNewProcess: one connection and query in a fresh process.
TEST(TokenSignInChild, ConnectsOnce) {
    const char* connection = std::getenv("QUARRY_TOKEN_E2E_CHILD");
    if (connection == nullptr) GTEST_SKIP() << "run by another test in a new process";
    DefaultIni();
    const std::string result = ConnectAndQuery(connection);
    if (const char* failure = std::getenv("QUARRY_TOKEN_E2E_CHILD_FAILURE")) {
        EXPECT_NE(result.find(failure), std::string::npos) << result;
    } else {
        EXPECT_EQ(result, "42");
    }
}

}  // namespace
}  // namespace quarry_e2e
