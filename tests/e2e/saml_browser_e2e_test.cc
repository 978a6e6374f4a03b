// The browser SAML and browser Azure AD sign-ins through iODBC, with the test browser
// (tests/support/test_browser.py: headless Chromium over chromedriver) as $BROWSER: Chromium signs in
// at the loopback identity provider's page (tests/fakes/saml_idp_browser.py over TLS, its certificate
// checked against the test CA), and the identity provider's self-posting form reaches the driver's
// loopback listener; the driver then takes temporary keys from the local Pylon service and runs a
// query on the local Quarry service signed with them. The identity provider's page also makes
// Chromium open an idle connection to the listener and fetch a favicon there before it posts. A local
// program sending its request a byte at a time holds no connect past the sign-in's time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "odbc_e2e_support.h"
#include "saml_e2e_support.h"
#include "support/bounded_wait.h"
#include "support/loopback_dripper.h"
#include "support/loopback_port.h"
#include "support/scoped_env.h"
#include "support/test_browser.h"

namespace quarry_e2e {
namespace {

const char kUser[] = "alice@example.com";
const char kPassword[] = "browser-Pa55word";

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string DriverLog() {
    std::string text;
    for (const std::string& line : ReadLogLines(DefaultIni().LogDir())) text += line + "\n";
    return text;
}

class BrowserSignInE2e : public SamlE2e {
protected:
    BrowserSignInE2e() : SamlE2e({"saml_idp_browser.py"}) {}
    void SetUp() override {
        SamlE2e::SetUp();
        logSecrets_.values.push_back(kPassword);  // the browser types it; the driver must not see or log it
    }

    // The test browser, detached like xdg-open, signing in with the identity provider's credentials.
    std::map<std::string, std::string> Browser() const {
        return {{"TEST_BROWSER_USER", kUser},
                {"TEST_BROWSER_PASSWORD", kPassword},
                {"TEST_BROWSER_CA", quarry_test::SamlIdp::CaFile()},
                {"TEST_BROWSER_DETACH", "1"},
                {"TEST_BROWSER_TIMEOUT", "120"}};
    }
    void Configure(const std::string& browserSettings) const {
        idp_->Configure(R"({"browser": {"user": ")" + std::string(kUser) + R"(", "password": ")" + kPassword +
                        R"(", "extras": true)" + browserSettings + "}}");
    }
};

class BrowserSamlE2e : public BrowserSignInE2e {
protected:
    std::string Keys(int port, const std::string& timeout) const {
        return "AuthenticationType=BrowserSAML;login_url=" + idp_->Url("/app/sso/saml") +
               ";listen_port=" + std::to_string(port) + ";timeout=" + timeout + ";";
    }
};

TEST_F(BrowserSamlE2e, ChromiumSignsInAndItsAutoPostReachesTheListener) {
    const int port = quarry_test::FreeLoopbackPort();
    Configure(R"(, "acs": "http://localhost:)" + std::to_string(port) + R"(/quarry/acs")");
    quarry_test::TestBrowser browser(Browser());
    const SamlOutcome outcome = ConnectAndQuery(Keys(port, "120"));
    ASSERT_EQ(outcome.connect, SQL_SUCCESS) << outcome.state << " " << outcome.message << "\n" << browser.Log();
    EXPECT_EQ(outcome.value, "1") << outcome.message;
    ASSERT_TRUE(browser.WaitForEnd(60)) << browser.Log();
    EXPECT_EQ(browser.ExitCode(), 0) << browser.Log();
    EXPECT_TRUE(Has(browser.Log(), "FILL " + idp_->Url("/app/sso/saml"))) << browser.Log();

    // The response came in lines with CR LF breaks; the role call carries it as one line.
    const std::string pylon = PylonRequests();
    EXPECT_TRUE(Has(pylon, "SAMLAssertion=PD94bWwg")) << pylon;
    EXPECT_FALSE(Has(pylon, "%0D")) << pylon;
    EXPECT_FALSE(Has(pylon, "%0A")) << pylon;
    const std::string log = DriverLog();
    // The favicon request that Chromium sent to the listener before the post was refused there.
    EXPECT_TRUE(Has(log, "Wrong request line: <redacted>")) << log;
    EXPECT_TRUE(Has(log, "[BROWSER_SAML] Successfully obtained SAML assertion from browser")) << log;
    for (const char* secret : {"PD94bWwg", kPassword, "secret/AssumeRoleWithSAML"}) {
        EXPECT_FALSE(Has(log, secret)) << secret;
    }
}

TEST_F(BrowserSamlE2e, NoPostAndAPostToAnotherPathEndWithTheirMessages) {
    const int port = quarry_test::FreeLoopbackPort();
    Configure(R"(, "callback": "none")");
    {
        quarry_test::TestBrowser browser(Browser());
        // Nothing ever reaches the listener: its own time-out ends the wait, however far the browser got.
        const SamlOutcome none = ConnectAndQuery(Keys(port, "2"));
        EXPECT_EQ(none.connect, SQL_ERROR);
        EXPECT_EQ(none.state, "HY000");
        EXPECT_EQ(none.message, "Connection timeout. Please verify the connection settings.") << browser.Log();
    }
    {
        // The identity provider's form posted to another path: the listener refuses it with its error
        // page, goes on waiting, and after its time-out the sign-in ends with the empty response rather
        // than the time-out message. The post is made here, the moment the listener listens, so that a
        // time-out of seconds is certain to come after it (a browser may take longer than that to start).
        const quarry_test::ScopedEnv idleBrowser("BROWSER", "true");  // the sign-in opens no page
        std::string refused;
        std::thread identityProvider([&] {
            const std::string body = "SAMLResponse=PD94bWwg&RelayState=r";
            const std::string post = "POST /elsewhere HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                     "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body;
            quarry_test::PollUntil([&] { return !(refused = LoopbackExchange(port, post)).empty(); },
                                   "the listener to answer", std::chrono::milliseconds(20));
        });
        const SamlOutcome elsewhere = ConnectAndQuery(Keys(port, "5"));
        identityProvider.join();
        EXPECT_EQ(elsewhere.connect, SQL_ERROR);
        EXPECT_EQ(elsewhere.state, "HY000");
        EXPECT_EQ(elsewhere.message, "Received empty SAML response");
        EXPECT_EQ(refused.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << "the listener's error page: " << refused;
    }
    EXPECT_EQ(PylonRequests(), "[]");
}

// Another local program that connects to the listener and sends a request line, then a byte every 0.9
// seconds, keeps no sign-in past its time-out: SQLDriverConnect answers at the time-out (a second
// after the listener starts), well before the connection's own deadline, and the listener dropped the
// connection without a reply. No request came in time, so the answer is the time-out's.
TEST_F(BrowserSamlE2e, ConnectAnswersAtItsTimeOutWhileAConnectionDrips) {
    const int port = quarry_test::FreeLoopbackPort();
    const quarry_test::ScopedEnv idleBrowser("BROWSER", "true");  // the sign-in opens no page
    quarry_test::LoopbackDripper drip(port, "POST /quarry HTTP/1.1\r\nHost: localhost\r\nX-Slow: ",
                                      std::chrono::milliseconds(900), std::chrono::seconds(16));
    const auto start = std::chrono::steady_clock::now();
    const SamlOutcome outcome = ConnectAndQuery(Keys(port, "1"));
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(drip.WaitConnected());
    drip.Join();
    const double fromCall = std::chrono::duration<double>(answered - start).count();
    const double fromListening = std::chrono::duration<double>(answered - drip.ConnectedAt()).count();
    RecordProperty("connect_seconds", std::to_string(fromCall));
    RecordProperty("connect_seconds_from_listening", std::to_string(fromListening));
    EXPECT_EQ(outcome.connect, SQL_ERROR);
    EXPECT_EQ(outcome.message, "Connection timeout. Please verify the connection settings.");
    // The time-out of 1 second, and a second and a half for the rest of the answer.
    EXPECT_LT(fromListening, 2.5) << "SQLDriverConnect answered " << fromCall << " s after the call";
    EXPECT_TRUE(drip.ClosedByListener());
    EXPECT_EQ(drip.Reply(), "");
    const std::string log = DriverLog();
    EXPECT_TRUE(Has(log, "[AUTH] Callback connection dropped: the sign-in's wait for its callback ended"));
    EXPECT_TRUE(Has(log, "[AUTH] No callback came within the sign-in's time-out of 1 second")) << log;
    EXPECT_FALSE(Has(log, "time-out of 1 seconds")) << log;
    EXPECT_EQ(PylonRequests(), "[]");
}

// The browser Azure AD sign-in reaches the identity provider through the Azure AD host seam of the
// test-only driver library (libquarryodbc_e2e.so).
class BrowserAzureE2e : public BrowserSignInE2e {
protected:
    void SetUp() override {
        BrowserSignInE2e::SetUp();
        UseTwinWithAzureAdAtTheIdp();
    }
    std::string Keys(const std::string& timeout) const {
        return "AuthenticationType=BrowserAzureAD;idp_tenant=tenant-1;client_id=quarry-client;listen_port=1;timeout=" +
               timeout + ";";
    }
};

TEST_F(BrowserAzureE2e, CodeAndStateReachTheListenerAndTheCodeIsExchangedWithoutSecret) {
    Configure("");
    quarry_test::TestBrowser browser(Browser());
    const SamlOutcome outcome = ConnectAndQuery(Keys("120"));
    ASSERT_EQ(outcome.connect, SQL_SUCCESS) << outcome.state << " " << outcome.message << "\n" << browser.Log();
    EXPECT_EQ(outcome.value, "1") << outcome.message;
    ASSERT_TRUE(browser.WaitForEnd(60)) << browser.Log();
    EXPECT_EQ(browser.ExitCode(), 0) << browser.Log();

    const std::string requests = idp_->Requests();
    // The authorization request names a listener port the system chose (not listen_port=1), and the
    // token request (which the identity provider refuses with a client secret or another redirect
    // URI) names the same.
    const std::string redirect = "redirect_uri=http%3A%2F%2Flocalhost%3A";
    const size_t at = requests.find(redirect);
    ASSERT_NE(at, std::string::npos) << requests;
    const size_t from = at + redirect.size();
    const std::string port = requests.substr(from, requests.find("%2Fquarry", from) - from);
    EXPECT_NE(port, "1");
    EXPECT_TRUE(
        Has(requests, R"({"method": "GET", "path": "/tenant-1/oauth2/authorize", "query": "client_id=quarry-client)"
                      R"(&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A)" +
                          port + R"(%2Fquarry&response_mode=form_post&scope=openid&state=)"))
        << requests;
    const size_t token = requests.find(R"({"method": "POST", "path": "/tenant-1/oauth2/token")");
    ASSERT_NE(token, std::string::npos) << requests;
    const std::string body = requests.substr(requests.find(R"("body": ")", token));
    const std::string fields[] = {"grant_type=authorization_code",
                                  "code=azure-code-",
                                  "client_id=quarry-client",
                                  "resource=quarry-client",
                                  "scope=openid",
                                  "redirect_uri=http%3A%2F%2Flocalhost%3A" + port + "%2Fquarry",
                                  "requested_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Asaml2"};
    for (const std::string& field : fields) {
        EXPECT_TRUE(Has(body, field)) << field << " in " << body;
    }
    EXPECT_FALSE(Has(body, "client_secret"));
    EXPECT_TRUE(Has(PylonRequests(), "SAMLAssertion=")) << PylonRequests();

    // Neither the state, the code, the token nor the password reaches the driver log.
    const size_t state = requests.find("&state=", at);
    const std::string stateValue = requests.substr(state + 7, requests.find('"', state) - state - 7);
    ASSERT_GE(stateValue.size(), 32u);
    const std::string log = DriverLog();
    EXPECT_TRUE(Has(log, "[BROWSER_AZURE] Successfully obtained TAV credentials using browser Azure AD")) << log;
    const std::string secrets[] = {stateValue, "azure-code-", kPassword, "oauth2/authorize"};
    for (const std::string& secret : secrets) {
        EXPECT_FALSE(Has(log, secret)) << secret;
    }
}

TEST_F(BrowserAzureE2e, ACallbackWithAnotherStateIsRefused) {
    Configure(R"(, "callback": "wrong_state")");
    quarry_test::TestBrowser browser(Browser());
    // The listener refuses the browser's callback with another state and goes on waiting. Once the
    // browser has shown the refusal, the answer an identity provider posts for a refused sign-in (this
    // sign-in's state, an error and no code) ends the wait, instead of the listener's time-out.
    std::string answered;
    std::thread identityProvider([&] {
        if (!browser.WaitForEnd(40)) return;
        const std::string requests = idp_->Requests();
        const std::string redirect = "redirect_uri=http%3A%2F%2Flocalhost%3A";
        const size_t at = requests.find(redirect);
        const size_t state = requests.find("&state=", at);
        if (at == std::string::npos || state == std::string::npos) return;
        const size_t from = at + redirect.size();
        const std::string port = requests.substr(from, requests.find("%2Fquarry", from) - from);
        const std::string body =
            "error=access_denied&state=" + requests.substr(state + 7, requests.find('"', state) - state - 7);
        answered = LoopbackExchange(std::atoi(port.c_str()),
                                    "POST /quarry HTTP/1.1\r\nHost: localhost:" + port +
                                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    const SamlOutcome outcome = ConnectAndQuery(Keys("45"));
    identityProvider.join();
    EXPECT_EQ(outcome.connect, SQL_ERROR);
    EXPECT_EQ(outcome.state, "HY000");
    EXPECT_EQ(outcome.message, "Failed to retrieve authorization code. Please verify the connection settings.")
        << browser.Log();
    EXPECT_EQ(browser.ExitCode(), 1) << "the listener's error page: " << browser.Log();
    EXPECT_EQ(answered.rfind("HTTP/1.1 200 OK", 0), 0u) << "the listener took the answer: " << answered;
    EXPECT_FALSE(Has(idp_->Requests(), "/oauth2/token")) << "no code was exchanged";
    EXPECT_EQ(PylonRequests(), "[]");
}

}  // namespace
}  // namespace quarry_e2e
