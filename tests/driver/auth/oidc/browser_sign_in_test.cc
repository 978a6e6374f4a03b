// The browser sign-ins against the local sign-in services, with the scripted browser of
// tests/fakes/http_browser.py as the user's browser: the device-authorization flow (polling,
// display of the user code, refused codes and file cache), and the OIDC authorization-code flow
// with PKCE feeding identity propagation (discovery, refresh instead of the browser, cached tokens
// kept apart by the trust of their sign-in, wrong state, time-out and the log of each ending,
// callbacks over either loopback address and in a process holding more than a thousand descriptors,
// a port another program holds, a slow connection of another program ahead of the callback,
// plain-http addresses).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <platform/device_code_display.h>

#include "auth/auth.h"
#include "auth/http/web_server.h"
#include "auth/oidc/browser_oidc_tip_credentials_provider.h"
#include "auth/oidc/browser_portico_oidc_credentials_provider.h"
#include "auth/oidc/oidc_idp_auth_code_workflow.h"
#include "connection_settings.h"
#include "driver.h"
#include "loopback_support.h"
#include "oidc_test_support.h"
#include "sql_exception.h"
#include "support/child_process.h"
#include "support/held_descriptors.h"
#include "support/loopback_dripper.h"
#include "support/loopback_port.h"
#include "support/one_attempt_http.h"
#include "support/python.h"
#include "support/scoped_env.h"
#include "support/sdk_scope.h"

namespace {

using oidc_test::Message;
using oidc_test::Settings;
using oidc_test::SignInServices;
using Lines = std::vector<std::string>;

class BrowserSignIn : public ::testing::Test {
protected:
    // The scripted browser and its settings for the test (a test sets its mode and callback host in
    // env_ where it needs them); the values from before the test come back after it.
    void SetUp() override {
        browserLog_ = services_.Home() + "/browser.log";
        env_.Set("BROWSER", QUARRY_FAKES_DIR "/http_browser.py")
            .Set("QUARRY_TEST_BROWSER_LOG", browserLog_.c_str())
            .Set("QUARRY_TEST_BROWSER_CA", SignInServices::CaFile().c_str())
            .Set("QUARRY_TEST_BROWSER_MODE", nullptr)
            .Set("QUARRY_TEST_BROWSER_CALLBACK_HOST", nullptr);
        Driver::instance().GetCache()->clear();
    }
    void TearDown() override { DeviceCodeDisplaySetHook(nullptr, nullptr); }
    // A whole sign-in: the browser's three visits, the callback's code exchanged, the role's key.
    void ExpectASignInThroughTheBrowser();
    // The paths the browser visited since the last call.
    Lines TakeBrowserVisits() {
        Lines lines;
        std::ifstream in(browserLog_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::ofstream(browserLog_, std::ios::trunc);
        return lines;
    }

    quarry_test::ScopedEnv env_;
    QuarryTest::SdkScope sdk_;
    SignInServices services_;
    std::string browserLog_;
};

// ---- device authorization

std::string DeviceSettings(const SignInServices& services, const std::string& extra = "") {
    return services.Overrides() + "AuthenticationType=BrowserPorticoOIDC;portico_oidc_region=us-east-1;" +
           "portico_oidc_start_url=https://start.example/start;portico_oidc_account_id=123456789012;" +
           "portico_oidc_role_name=reader;" + extra;
}

void CollectShown(const char* text, void* context) {
    static_cast<Lines*>(context)->push_back(text);
}

TEST_F(BrowserSignIn, DeviceFlowPollsUntilApprovedAndShowsTheCode) {
    oidc_test::TraceLog log;
    Lines shown;
    DeviceCodeDisplaySetHook(&CollectShown, &shown);
    const auto provider = BuildCredentialProvider(Settings(DeviceSettings(services_)));
    ASSERT_NE(std::dynamic_pointer_cast<BrowserPorticoOIDCCredentialsProvider>(provider), nullptr);
    EXPECT_EQ(provider->GetTAVCredentials().GetAccessKeyId(), "QTMPPORTICOROLE");
    EXPECT_EQ(services_.TakeCalls(),
              Lines({"oidc RegisterClient -", "oidc StartDeviceAuthorization -", "device Page -", "device Approve - 1",
                     "oidc CreateToken -", "oidc CreateToken -", "oidc CreateToken -", "oidc CreateToken -",
                     "portal GetRoleCredentials - role=reader account=123456789012"}));
    EXPECT_EQ(shown, Lines({"Verify the code opened on the browser page: ABCD-1234"}));
    EXPECT_TRUE(log.Has("INFO") && log.Has("Verify the code opened on the browser page: ABCD-1234"));
    // Each poll waits its half second after a pending answer.
    const std::string state = services_.State();
    const size_t at = state.find("\"create_token_times\": [");
    ASSERT_NE(at, std::string::npos);
    std::vector<double> times;
    std::istringstream list(state.substr(at + 23, state.find(']', at) - at - 23));
    for (std::string item; std::getline(list, item, ',');) times.push_back(std::stod(item));
    ASSERT_EQ(times.size(), 4u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.45) << i;

    EXPECT_EQ(provider->GetTAVCredentials().GetAccessKeyId(), "QTMPPORTICOROLE");  // reused
    EXPECT_TRUE(services_.TakeCalls().empty());
}

TEST_F(BrowserSignIn, DeviceCodesWithShellOrTerminalControlsAreRefusedBeforeAnythingIsShown) {
    Lines shown;
    DeviceCodeDisplaySetHook(&CollectShown, &shown);
    // As JSON strings of the service's reply: a blank, a quote, a command, a separator, a line feed,
    // and codes that erase a line, move up and conceal (ESC), ring (BEL), back up (BS), or open a
    // control sequence with the C1 control CSI.
    for (const char* code :
         {"ABCD 1234", "AB\\\"CD", "$(id)", "AB;CD", "AB\\nCD", "AB\\u001b[2K\\u001b[1A-12\\u001b[8m", "AB\\u0007-12",
          "AB\\b\\b-12", "AB\\u000b\\f\\u007f-12", "AB\\u009b2K-12"}) {
        services_.Configure(std::string(R"({"user_code":")") + code + "\"}");
        BrowserPorticoOIDCCredentialsProvider provider(Settings(DeviceSettings(services_)));
        try {
            provider.GetTAVCredentials();
            ADD_FAILURE() << code;
        } catch (const SqlException& e) {
            EXPECT_STREQ(e.what(), "The device code has forbidden symbols.") << code;
            EXPECT_EQ(e.getSqlState(), "HY000");
        }
        EXPECT_EQ(services_.TakeCalls(), Lines({"oidc RegisterClient -", "oidc StartDeviceAuthorization -"})) << code;
    }
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(TakeBrowserVisits().empty());

    // These 17 characters and every control a terminal acts on (C0, DEL, and a byte 80..9F that is
    // no part of a well-formed UTF-8 sequence) are refused, wherever they stand; every other byte
    // passes.
    const std::string forbidden("\t\n\r !\"$&'();<>\\`|");
    ASSERT_EQ(forbidden.size(), 17u);
    const auto refusedCode = [](const std::string& code) {
        try {
            VerifyUserCodeFromVsbAndThrow(code);
        } catch (const SqlException& e) {
            EXPECT_STREQ(e.what(), "The device code has forbidden symbols.");
            return true;
        }
        return false;
    };
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const bool refused =
            forbidden.find(c) != std::string::npos || byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F);
        for (const std::string& code : {std::string(1, c), "AB" + std::string(1, c) + "-12"}) {
            EXPECT_EQ(refusedCode(code), refused) << "byte " << byte;
        }
    }
    // C1 controls written in UTF-8 (U+0080..U+009F) are refused; the characters beside them, and
    // continuation bytes 80..9F inside other characters, pass.
    const std::pair<const char*, bool> sequences[] = {
        {"AB\xc2\x80-12", true},
        {"AB\xc2\x9b"
         "2K-12",
         true},
        {"AB\xc2\x9f-12", true},
        {"AB\xc2\xa0-12", false},
        {"AB\xe2\x82\xac-12", false},
        {"AB\xf0\x9f\x98\x80-12", false},
        {"AB\xe2\x82-12", true},
        {"AB\xed\x9f\xbf-12", false},
        {"AB\xed\xa0\x80-12", true},
        {"AB\xe0\x9f\x80-12", true},
        {"AB\xc0\x9b-12", true},
        {"AB\xf4\x90\x80\x80-12", true},
    };
    for (const auto& [code, refused] : sequences) EXPECT_EQ(refusedCode(code), refused) << code;
}

TEST_F(BrowserSignIn, DeviceCodesOutsideTheRefusedSetAreShownUnchanged) {
    for (const char* code : {"wxyz-2345", "Zz9#%*+,./:=?@[]^_{}~-\xc3\xa9"}) {
        Lines shown;
        DeviceCodeDisplaySetHook(&CollectShown, &shown);
        services_.Configure(std::string(R"({"pending_answers":0,"user_code":")") + code + "\"}");
        BrowserPorticoOIDCCredentialsProvider provider(Settings(DeviceSettings(services_)));
        EXPECT_EQ(provider.GetTAVCredentials().GetAccessKeyId(), "QTMPPORTICOROLE") << code;
        EXPECT_EQ(shown, Lines({std::string("Verify the code opened on the browser page: ") + code}));
        services_.TakeCalls();
        TakeBrowserVisits();
    }
}

TEST_F(BrowserSignIn, DeviceFlowSettingsAndRefusals) {
    EXPECT_EQ(Message([&] {
                  BrowserPorticoOIDCCredentialsProvider(Settings(DeviceSettings(services_, "portico_oidc_cache=1")))
                      .GetTAVCredentials();
              }),
              "File-cache is only supported on Windows platforms.");
    EXPECT_TRUE(services_.TakeCalls().empty());
    EXPECT_EQ(Message([&] {
                  BrowserPorticoOIDCCredentialsProvider(Settings(DeviceSettings(services_, "portico_oidc_cache=true")))
                      .GetTAVCredentials();
              }),
              "no exception");
    services_.TakeCalls();
    EXPECT_EQ(Message([&] {
                  BrowserPorticoOIDCCredentialsProvider(Settings(services_.Overrides() +
                                                                 "portico_oidc_region=r;portico_oidc_start_url=u;"
                                                                 "portico_oidc_role_name=n"));
              }),
              "Required connection parameter is missing: portico_oidc_account_id");
    EXPECT_EQ(SplitScopes("openid, profile"), Lines({"openid", "profile"}));
    EXPECT_EQ(SplitScopes(",,"), Lines());
    EXPECT_EQ(SplitScopes(" a ,  ,b"), Lines({"a", "", "b"}));
    EXPECT_EQ(GetDisplayCodeCommand("AB-12"),
              "osascript -e 'tell app \"Terminal\" to do script \"echo Verify the code opened on the browser page: "
              "AB-12\"'");
}

TEST_F(BrowserSignIn, DeviceFlowFailuresSayWhatFailedAndWhy) {
    // Nothing listens on the port (an override given first wins over the fixture's): no answer, so
    // there is no status to show. A service that answers with a refusal: its error, message and status.
    const quarry_test::OneAttemptHttp oneAttempt;
    const std::string closed = "http://127.0.0.1:" + std::to_string(quarry_test::FreeLoopbackPort());
    const std::string refused = std::string(" (curlCode: 7, ") + curl_easy_strerror(CURLE_COULDNT_CONNECT) + ")";
    const struct {
        std::string settings;
        std::string config;
        std::string message;
    } cases[] = {
        {"PorticoOIDCEndpointOverride=" + closed + ";", "",
         "Failed to register client. Could not reach the sign-on portal's OIDC service" + refused},
        {"PorticoEndpointOverride=" + closed + ";", "",
         "Failed to get TAV temporary credentials. Could not reach the sign-on portal" + refused},
        {"",
         R"({"register_refusal": {"status": 400, "type": "InvalidClientMetadataException",)"
         R"( "message": "the client name is not allowed"}})",
         "Failed to register client. InvalidClientMetadataException: the client name is not allowed (HTTP "
         "response code: 400)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        services_.Configure(c.config.empty() ? R"({"register_refusal": null})" : c.config);
        BrowserPorticoOIDCCredentialsProvider provider(Settings(c.settings + DeviceSettings(services_)));
        EXPECT_EQ(Message([&] { provider.GetTAVCredentials(); }), c.message);
        services_.TakeCalls();
        TakeBrowserVisits();
    }
}

// ---- OIDC authorization code with PKCE, then identity propagation

// Every service over TLS when `tls`.
std::string OidcSettings(const SignInServices& services, const std::string& extra = "",
                         const std::string& port = std::to_string(quarry_test::FreeLoopbackPort()), bool tls = false) {
    return services.Overrides(tls) + "AuthenticationType=BrowserOidcTip;client_id=quarry-client;" +
           "IdpWellKnownConfigurationUrl=" + (tls ? services.TlsEndpoint() : services.Endpoint()) +
           "/idp/.well-known/openid-configuration;" +
           "ApplicationRoleLocus=locus:role/app;WorkgroupLocus=locus:quarry::workgroup/primary;" +
           "role_session_name=alice;listen_port=" + port + ";" + extra;
}

void BrowserSignIn::ExpectASignInThroughTheBrowser() {
    std::string keyId;
    EXPECT_EQ(Message([&] {
                  keyId = BrowserOidcTipCredentialsProvider(Settings(OidcSettings(services_, "IdpResponseTimeout=15")))
                              .GetTAVCredentials()
                              .GetAccessKeyId();
              }),
              "no exception");
    EXPECT_EQ(keyId, "QTMPACCESSROLE");
    EXPECT_EQ(TakeBrowserVisits(), Lines({"/idp/authorize", "/idp/login", "/quarry"}));
}

TEST_F(BrowserSignIn, AuthorizationCodeWithPkceFeedsThePropagationChain) {
    oidc_test::TraceLog log;
    const auto provider = BuildCredentialProvider(Settings(OidcSettings(services_, "DSN=oidc-chain")));
    ASSERT_NE(std::dynamic_pointer_cast<BrowserOidcTipCredentialsProvider>(provider), nullptr);
    EXPECT_TRUE(services_.TakeCalls().empty());  // nothing before the first request for credentials
    EXPECT_EQ(provider->GetTAVCredentials().GetAccessKeyId(), "QTMPACCESSROLE");
    const Lines calls = services_.TakeCalls();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(Lines(calls.begin(), calls.begin() + 5),
              Lines({"idp Discovery -", "idp Authorize - scope=openid+email+offline_access", "idp Login -",
                     "idp Token - authorization_code",
                     "pylon AssumeRoleWithWebIdentity - role=locus:role/app duration=3600"}));
    EXPECT_EQ(calls.back().rfind("pylon AssumeRole QTMPWEBIDENTITY role=locus:warden::role/access", 0), 0u);
    EXPECT_EQ(TakeBrowserVisits(), Lines({"/idp/authorize", "/idp/login", "/quarry"}));
    EXPECT_TRUE(log.Has("User authentication completed successfully"));
}

TEST_F(BrowserSignIn, LaterConnectionsRefreshInsteadOfOpeningTheBrowser) {
    const std::string settings = OidcSettings(services_, "DSN=oidc-refresh;JwtTipFileCache=1");
    services_.Configure(R"({"idp_token_lifetime":100})");  // within the 180 s margin: refreshed every time
    BrowserOidcTipCredentialsProvider(Settings(settings)).GetTAVCredentials();
    EXPECT_EQ(TakeBrowserVisits().size(), 3u);
    services_.TakeCalls();

    Driver::instance().GetCache()->clear();
    BrowserOidcTipCredentialsProvider(Settings(settings)).GetTAVCredentials();
    EXPECT_TRUE(TakeBrowserVisits().empty());
    EXPECT_EQ(services_.TakeCalls("idp"), Lines({"idp Token - refresh_token"}));  // discovery came from the cache

    // Without the file cache every connection signs in at the browser.
    const std::string noCache = OidcSettings(services_, "DSN=oidc-nocache");
    BrowserOidcTipCredentialsProvider(Settings(noCache)).GetTAVCredentials();
    BrowserOidcTipCredentialsProvider(Settings(noCache)).GetTAVCredentials();
    EXPECT_EQ(TakeBrowserVisits().size(), 6u);
}

// The file cache keeps a token with the trust its sign-in went by, over TLS, the server's
// certificate issued by the test authority: one signed in for without certificate checks never
// serves a connection that checks (the parameter: by default, or with "SSL_Insecure=0"), which
// signs in at the identity provider itself; after that, each trust reuses its own token. Over plain
// "http" nothing is checked whatever "SSL_Insecure" says: both ways share one token.
class BrowserSignInTrust : public BrowserSignIn, public ::testing::WithParamInterface<const char*> {};

TEST_P(BrowserSignInTrust, CachedTokensServeOnlyConnectionsThatTrustTheSameWay) {
    // "browser" when the connection's sign-in went to the browser and the token endpoint, "cache"
    // when it took the cached token.
    const auto signIn = [&](const std::string& extra, bool tls = true) -> std::string {
        Driver::instance().GetCache()->clear();
        BrowserOidcTipCredentialsProvider(
            Settings(OidcSettings(services_,
                                  "JwtTipFileCache=1;DSN=trust;TrustedCerts=" + SignInServices::CaFile() + ";" + extra,
                                  std::to_string(quarry_test::FreeLoopbackPort()), tls)))
            .GetTAVCredentials();
        const Lines tokenCalls = services_.TakeCalls("idp Token");
        const size_t visits = TakeBrowserVisits().size();
        if (tokenCalls.empty() && visits == 0) return "cache";
        if (tokenCalls == Lines({"idp Token - authorization_code"}) && visits == 3) return "browser";
        return std::to_string(tokenCalls.size()) + " token calls, " + std::to_string(visits) + " browser visits";
    };
    EXPECT_EQ(signIn("SSL_Insecure=1;"), "browser");
    EXPECT_EQ(signIn(GetParam()), "browser");
    EXPECT_EQ(signIn(GetParam()), "cache");
    EXPECT_EQ(signIn("SSL_Insecure=1;"), "cache");

    EXPECT_EQ(signIn(GetParam(), false), "browser");
    EXPECT_EQ(signIn("SSL_Insecure=1;", false), "cache");
}

INSTANTIATE_TEST_SUITE_P(CheckingConnections, BrowserSignInTrust, ::testing::Values("", "SSL_Insecure=0;"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "ByDefault" : "WithSslInsecure0");
                         });

// Neither failure logs the sign-in as completed (a successful one does: the test above).
TEST_F(BrowserSignIn, WrongStateAndTimeoutEndWithTheirMessages) {
    oidc_test::TraceLog log;
    // The scripted browser sends its redirect the moment it starts: a listener time-out of a few seconds
    // is waited out after the refusal. It leaves the browser's start-up (a Python program, seconds on a
    // loaded machine) room enough to arrive first.
    env_.Set("QUARRY_TEST_BROWSER_MODE", "wrong-state");
    EXPECT_EQ(Message([&] {
                  BrowserOidcTipCredentialsProvider(Settings(OidcSettings(services_, "IdpResponseTimeout=6")))
                      .GetTAVCredentials();
              }),
              "Authorization failed: No authorization code received from IdP");
    EXPECT_TRUE(services_.TakeCalls("idp Token").empty());
    EXPECT_TRUE(log.Has("Callback refused: it is not the callback this sign-in waits for"));
    EXPECT_FALSE(log.Has("User authentication completed successfully"));

    env_.Set("QUARRY_TEST_BROWSER_MODE", "ignore");
    EXPECT_EQ(Message([&] {
                  BrowserOidcTipCredentialsProvider(Settings(OidcSettings(services_, "IdpResponseTimeout=1")))
                      .GetTAVCredentials();
              }),
              "Authentication timeout");
    EXPECT_FALSE(log.Has("User authentication completed successfully"));
}

// A token endpoint whose certificate cannot be verified (issued by the test authority, and the trust
// anchors another authority's) ends the sign-in after the browser's callback with the transport's
// reason: the code exchange never got past the handshake.
TEST_F(BrowserSignIn, AnUntrustedTokenEndpointEndsTheSignInWithTheTransportsReason) {
    services_.Configure(R"({"discovery":{"status":200,"body":"{\"authorization_endpoint\":\")" + services_.Endpoint() +
                        R"(/idp/authorize\",\"token_endpoint\":\")" + services_.TlsEndpoint() + R"(/idp/token\"}"}})");
    EXPECT_EQ(Message([&] {
                  BrowserOidcTipCredentialsProvider(
                      Settings(OidcSettings(
                          services_, "IdpResponseTimeout=15;TrustedCerts=" + TavTest::TestCertificates::Get().caFile)))
                      .GetTAVCredentials();
              }),
              std::string("Token request failed: curlCode: 60, ") + curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
    EXPECT_EQ(TakeBrowserVisits(), Lines({"/idp/authorize", "/idp/login", "/quarry"}));
    EXPECT_TRUE(services_.TakeCalls("idp Token").empty());
}

// The redirect address names "localhost"; the user's browser may resolve it to either loopback address.
// The sign-in ends when the callback arrives (the listener answers it at once); the browser, a Python
// program started for it, is given 15 seconds to get there, which a loaded machine needs at worst. One
// sign-in per test keeps each under 20 seconds.
class BrowserSignInCallbackHost : public BrowserSignIn, public ::testing::WithParamInterface<const char*> {};

TEST_P(BrowserSignInCallbackHost, TheCodeArrivesOverEitherLoopbackAddress) {
    const std::string host = GetParam();
    if (host == "[::1]" && !quarry_test::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address";
    env_.Set("QUARRY_TEST_BROWSER_CALLBACK_HOST", host.c_str());
    ExpectASignInThroughTheBrowser();
}

INSTANTIATE_TEST_SUITE_P(Loopback, BrowserSignInCallbackHost, ::testing::Values("127.0.0.1", "[::1]"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "Ipv4" : "Ipv6");
                         });

// A process holding more than a thousand descriptors (a server, a pooled application) signs in at the
// browser: the listener's sockets, numbered above 1100 here, take the callback like any others.
TEST_F(BrowserSignIn, TheCallbackArrivesWithMoreThanAThousandDescriptorsOpen) {
    const quarry_test::HeldDescriptors held(1100);
    if (held.HardLimitTooLow()) GTEST_SKIP() << held.Problem();
    ASSERT_EQ(held.Problem(), "");
    ExpectASignInThroughTheBrowser();
}

// Another local program that connects to the listener first and sends its request a byte at a time
// (a byte every 0.9 seconds, for longer than the sign-in's time-out) does not keep the browser's
// callback out: the listener drops that connection after its few seconds, without a reply, and the
// browser, which gives the listener 5 seconds to answer, signs in.
TEST_F(BrowserSignIn, ADrippingConnectionIsDroppedAndTheBrowsersCallbackStillSignsIn) {
    oidc_test::TraceLog log;
    const int port = quarry_test::FreeLoopbackPort();
    quarry_test::LoopbackDripper drip(port, "GET /quarry HTTP/1.1\r\nHost: localhost\r\nX-Slow: ",
                                      std::chrono::milliseconds(900), std::chrono::seconds(17));
    std::string keyId;
    EXPECT_EQ(Message([&] {
                  keyId = BrowserOidcTipCredentialsProvider(
                              Settings(OidcSettings(services_, "IdpResponseTimeout=15", std::to_string(port))))
                              .GetTAVCredentials()
                              .GetAccessKeyId();
              }),
              "no exception");
    EXPECT_EQ(keyId, "QTMPACCESSROLE");
    EXPECT_EQ(TakeBrowserVisits(), Lines({"/idp/authorize", "/idp/login", "/quarry"}));
    ASSERT_TRUE(drip.WaitConnected());
    drip.Join();
    EXPECT_TRUE(drip.ClosedByListener());
    EXPECT_EQ(drip.Reply(), "");
    EXPECT_TRUE(log.Has("[AUTH] Callback connection dropped: no complete request within " +
                        std::to_string(WEBServer::kRequestDeadline.count()) + " seconds"));
}

// True when another socket holds `port` on the IPv6 (`v6`) or IPv4 loopback address.
bool PortHeldOn(bool v6, int port) {
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address6{};
    sockaddr_in address4{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    address6.sin6_port = htons(static_cast<uint16_t>(port));
    address4.sin_family = AF_INET;
    address4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address4.sin_port = htons(static_cast<uint16_t>(port));
    const int rc = v6 ? bind(fd, reinterpret_cast<sockaddr*>(&address6), sizeof address6)
                      : bind(fd, reinterpret_cast<sockaddr*>(&address4), sizeof address4);
    const bool held = rc != 0 && errno == EADDRINUSE;
    close(fd);
    return held;
}

// Another local program holding the listener's port on one loopback address would receive the
// code of a browser that resolves "localhost" to that address: the sign-in ends before the browser
// is opened, and says why.
TEST_F(BrowserSignIn, APortHeldByAnotherProgramEndsTheSignInBeforeTheBrowser) {
    for (const bool v6 : {true, false}) {
        if (v6 && !quarry_test::HasIpv6Loopback()) continue;
        const std::string address = v6 ? "[::1]" : "127.0.0.1";
        SCOPED_TRACE(address);
        quarry_test::ChildProcess squatter;
        ASSERT_TRUE(squatter.Start(
            {quarry_test::PythonInterpreter(), QUARRY_FAKES_DIR "/loopback_squatter.py", v6 ? "::1" : "127.0.0.1"}));
        const std::string port = std::to_string(squatter.ReadPort());
        ASSERT_NE(port, "0");
        env_.Set("QUARRY_TEST_BROWSER_CALLBACK_HOST", address.c_str());
        const std::string message = Message([&] {
            BrowserOidcTipCredentialsProvider(Settings(OidcSettings(services_, "IdpResponseTimeout=5", port)))
                .GetTAVCredentials();
        });
        // The listener takes the port on both loopback addresses and names the first one it finds
        // taken: another program of the machine may hold the same port on the squatter's other
        // address, so that address may be named instead.
        const std::string other = v6 ? "127.0.0.1" : "[::1]";
        const auto refusal = [&](const std::string& at) {
            return "Can not start listening on port: " + port + " (" + at + ":" + port + " is already in use)";
        };
        if (message == refusal(other)) {
            EXPECT_TRUE(PortHeldOn(!v6, std::stoi(port))) << message << ", where nothing holds the port";
        } else {
            EXPECT_EQ(message, refusal(address));
        }
        EXPECT_TRUE(TakeBrowserVisits().empty());
        EXPECT_TRUE(services_.TakeCalls("idp Authorize").empty());
        squatter.CloseInput();
        const std::string heard = squatter.ReadAll();
        EXPECT_EQ(heard.find("REQUEST"), std::string::npos) << heard;
    }
}

TEST_F(BrowserSignIn, IdentityProviderAddressesMustBeHttpsOffLoopback) {
    const std::string base = services_.Overrides() +
                             "client_id=c;ApplicationRoleLocus=a;WorkgroupLocus=w;role_session_name=s;"
                             "IdpWellKnownConfigurationUrl=";
    EXPECT_EQ(
        Message([&] { BrowserOidcTipCredentialsProvider(Settings(base + "http://idp.example.com/.well-known")); }),
        "Invalid IdP configuration URL: http://idp.example.com/.well-known");
    EXPECT_EQ(Message([&] { BrowserOidcTipCredentialsProvider(Settings(base + "ftp://idp.example.com/x")); }),
              "Invalid IdP configuration URL: ftp://idp.example.com/x");
    EXPECT_EQ(Message([&] { BrowserOidcTipCredentialsProvider(Settings(services_.Overrides() + "client_id=c")); }),
              "Required connection parameter is missing: IdpWellKnownConfigurationUrl");
    EXPECT_EQ(OidcIdpAuthCodeWorkflow::EncodeForm(
                  {{"scope", "openid email"}, {"redirect_uri", "http://localhost:7890/quarry"}, {"client_id", "c"}}),
              "client_id=c&redirect_uri=http%3A%2F%2Flocalhost%3A7890%2Fquarry&scope=openid%20email");
}

}  // namespace
