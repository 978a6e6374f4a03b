// The JWT and JWT_TIP sign-ins against the local sign-in services: the web-identity exchange and its
// refusals, reuse and renewal of credentials, the identity-propagation chain with its signers, the
// identity-centre token from memory and from the file cache with the refresh grant, kept apart by
// the endpoint it came from and the trust of the clients that fetched it, and a refused refresh that
// falls back once to the JWT-bearer grant.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/oidc/jwt_basic_credentials_provider.h"
#include "auth/oidc/jwt_tip_credentials_provider.h"
#include "auth/cache/oidc_cache_service.h"
#include "auth/oidc/oidc_vsb_workflow.h"
#include "connection_settings.h"
#include "driver.h"
#include "oidc_test_support.h"
#include "support/fake_process.h"
#include "support/loopback_port.h"
#include "support/one_attempt_http.h"
#include "support/sdk_scope.h"

namespace {

using oidc_test::Message;
using oidc_test::Settings;
using oidc_test::SignInServices;
using Lines = std::vector<std::string>;

class JwtSignIn : public ::testing::Test {
protected:
    QuarryTest::SdkScope sdk_;
    SignInServices services_;
};

TEST_F(JwtSignIn, RequiredKeysAreCheckedInOrder) {
    EXPECT_EQ(Message([] { JwtBasicCredentialsProvider p(Settings("role_session_name=s")); }),
              "Required connection parameter is missing: preferred_role");
    EXPECT_EQ(Message([] { JwtBasicCredentialsProvider p(Settings("preferred_role=r")); }),
              "Required connection parameter is missing: role_session_name");
    EXPECT_EQ(Message([] { JwtBasicCredentialsProvider p(Settings("preferred_role=r;role_session_name=s")); }),
              "no exception");  // the token itself is not required
    EXPECT_EQ(Message([] { JwtTipCredentialsProvider p(Settings("")); }),
              "Required connection parameter is missing: web_identity_token");
    EXPECT_EQ(Message([] {
                  JwtTipCredentialsProvider p(Settings("web_identity_token=t;ApplicationRoleLocus=a;WorkgroupLocus=w"));
              }),
              "Required connection parameter is missing: role_session_name");
    EXPECT_TRUE(services_.TakeCalls().empty());  // construction sends nothing
}

TEST_F(JwtSignIn, WebIdentityExchangeIsReusedAndCarriesTheDuration) {
    const std::string base = services_.Overrides() + "AuthenticationType=JWT;preferred_role=locus:role/reader;" +
                             "role_session_name=s;web_identity_token=" + oidc_test::Jwt(R"({"sub":"alice"})");
    const auto provider = BuildCredentialProvider(Settings(base));
    ASSERT_NE(std::dynamic_pointer_cast<JwtBasicCredentialsProvider>(provider), nullptr);
    const auto first = provider->GetTAVCredentials();
    EXPECT_EQ(first.GetAccessKeyId(), "QTMPWEBIDENTITY");
    EXPECT_EQ(provider->GetTAVCredentials().GetSessionToken(), first.GetSessionToken());
    EXPECT_EQ(services_.TakeCalls(), Lines({"pylon AssumeRoleWithWebIdentity - role=locus:role/reader duration=-"}));

    const std::pair<const char*, const char*> durations[] = {
        {";duration=0", "-"}, {";duration=-5", "-"}, {";duration=3600", "3600"}};
    for (const auto& [key, sent] : durations) {
        JwtBasicCredentialsProvider(Settings(base + key)).GetTAVCredentials();
        EXPECT_EQ(services_.TakeCalls(),
                  Lines({std::string("pylon AssumeRoleWithWebIdentity - role=locus:role/reader duration=") + sent}))
            << key;
    }
}

TEST_F(JwtSignIn, CredentialsCloseToTheirExpiryAreExchangedAgain) {
    const std::string base = services_.Overrides() + "preferred_role=r;role_session_name=s;web_identity_token=t";
    const std::pair<int, size_t> cases[] = {{100, 2}, {200, 1}};
    for (const auto& [lifetime, exchanges] : cases) {
        services_.Configure(R"({"credential_lifetime":)" + std::to_string(lifetime) + "}");
        JwtBasicCredentialsProvider provider(Settings(base));
        provider.GetTAVCredentials();
        provider.GetTAVCredentials();
        EXPECT_EQ(services_.TakeCalls().size(), exchanges) << lifetime;
    }
}

TEST_F(JwtSignIn, RefusalsCarryTheServiceErrorAndStatus) {
    const std::string base = services_.Overrides() + "preferred_role=r;";
    EXPECT_EQ(Message([&] {
                  JwtBasicCredentialsProvider(Settings(base + "role_session_name=error:AccessDenied:400;"
                                                              "web_identity_token=t"))
                      .GetTAVCredentials();
              }),
              "AccessDenied: scripted failure (HTTP response code: 400)");
    EXPECT_EQ(Message([&] { JwtBasicCredentialsProvider(Settings(base + "role_session_name=s")).GetTAVCredentials(); }),
              "InvalidIdentityToken: the web identity token is missing (HTTP response code: 400)");
}

TEST_F(JwtSignIn, AnUnreachableTokenServiceIsNamedWithTheTransportsReason) {
    // Nothing listens on the port: the exchange gets no answer, so there is no status to show.
    const quarry_test::OneAttemptHttp oneAttempt;
    const std::string closed =
        "PylonEndpointOverride=http://127.0.0.1:" + std::to_string(quarry_test::FreeLoopbackPort()) +
        ";TavRegion=us-east-1;";
    const std::string jwt = oidc_test::Jwt(R"({"sub":"alice"})");
    const std::string cases[] = {
        "AuthenticationType=JWT;preferred_role=r;role_session_name=s;web_identity_token=" + jwt,
        "AuthenticationType=JWT_TIP;ApplicationRoleLocus=locus:role/app;WorkgroupLocus=w;role_session_name=s;"
        "web_identity_token=" +
            jwt,
    };
    for (const std::string& keys : cases) {
        SCOPED_TRACE(keys);
        EXPECT_EQ(Message([&] { BuildCredentialProvider(Settings(closed + keys))->GetTAVCredentials(); }),
                  std::string("Could not reach the token service (curlCode: 7, ") +
                      curl_easy_strerror(CURLE_COULDNT_CONNECT) + ")");
    }
}

// ---- identity propagation

// The services over TLS when `tls`.
std::string TipSettings(const SignInServices& services, const std::string& extra = "", bool tls = false) {
    return services.Overrides(tls) + "AuthenticationType=JWT_TIP;ApplicationRoleLocus=locus:role/app;" +
           "WorkgroupLocus=locus:quarry::workgroup/primary;role_session_name=alice;web_identity_token=" +
           oidc_test::Jwt(R"({"sub":"alice","n":1})") + ";" + extra;
}

std::string ReplaceSession(std::string text) {
    const std::string from = "role_session_name=alice";
    return text.replace(text.find(from), from.size(), "role_session_name=error:AccessDenied:400");
}

const Lines kFullChainUpToToken = {
    "pylon AssumeRoleWithWebIdentity - role=locus:role/app duration=3600",
    "quarry ListTagsForResource QTMPWEBIDENTITY",
    "quarry ListTagsForResource QTMPWEBIDENTITY",
    "admin ListTagsForResource QTMPWEBIDENTITY",
    "admin ListTagsForResource QTMPWEBIDENTITY",
};

TEST_F(JwtSignIn, PropagationChainWithItsSigners) {
    const auto provider = BuildCredentialProvider(Settings(TipSettings(services_, "duration=0;DSN=chain")));
    ASSERT_NE(std::dynamic_pointer_cast<JwtTipCredentialsProvider>(provider), nullptr);
    const auto credentials = provider->GetTAVCredentials();
    EXPECT_EQ(credentials.GetAccessKeyId(), "QTMPACCESSROLE");
    Lines expected = kFullChainUpToToken;
    expected.push_back(
        "oidc CreateTokenWithWarden QTMPWEBIDENTITY urn:ietf:params:oauth:grant-type:jwt-bearer "
        "client=locus:portico::instance/app-1");
    const Lines calls = services_.TakeCalls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(Lines(calls.begin(), calls.end() - 1), expected);
    EXPECT_EQ(calls.back().rfind("pylon AssumeRole QTMPWEBIDENTITY role=locus:warden::role/access duration=3600 "
                                 "locus:tav:warden::tav:contextProvider/Vestibule ctx-",
                                 0),
              0u)
        << calls.back();
    EXPECT_EQ(provider->GetTAVCredentials().GetAccessKeyId(), "QTMPACCESSROLE");
    EXPECT_TRUE(services_.TakeCalls().empty());
}

TEST_F(JwtSignIn, ConfiguredLociSkipTheTagLookups) {
    JwtTipCredentialsProvider provider(Settings(TipSettings(services_,
                                                            "DSN=loci;duration=900;CustomerVsbApplicationLocus=locus:"
                                                            "app/configured;AccessRoleLocus=locus:role/configured")));
    provider.GetTAVCredentials();
    const Lines calls = services_.TakeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "pylon AssumeRoleWithWebIdentity - role=locus:role/app duration=900");
    EXPECT_EQ(calls[1],
              "oidc CreateTokenWithWarden QTMPWEBIDENTITY urn:ietf:params:oauth:grant-type:jwt-bearer "
              "client=locus:app/configured");
    EXPECT_EQ(calls[2].rfind("pylon AssumeRole QTMPWEBIDENTITY role=locus:role/configured duration=900", 0), 0u);
}

TEST_F(JwtSignIn, IdentityCentreTokenFromMemoryForTheNextConnection) {
    oidc_test::TraceLog log;
    const std::string settings = TipSettings(services_, "DSN=memory-test");
    JwtTipCredentialsProvider(Settings(settings)).GetTAVCredentials();
    EXPECT_EQ(services_.TakeCalls("oidc").size(), 1u);
    JwtTipCredentialsProvider(Settings(settings)).GetTAVCredentials();  // another connection, same process
    EXPECT_TRUE(services_.TakeCalls("oidc").empty());
    EXPECT_TRUE(log.Has("Found valid VSB id token in memory cache"));

    // A token valid for less than 180 s more is not reused.
    services_.Configure(R"({"id_token_lifetime":179})");
    const std::string shortLived = TipSettings(services_, "DSN=memory-short");
    JwtTipCredentialsProvider(Settings(shortLived)).GetTAVCredentials();
    JwtTipCredentialsProvider(Settings(shortLived)).GetTAVCredentials();
    EXPECT_EQ(services_.TakeCalls("oidc").size(), 2u);
}

TEST_F(JwtSignIn, FileCacheServesAnotherProcessAndTakesTheRefreshGrant) {
    oidc_test::TraceLog log;
    const ConnectionSettings settings = Settings(TipSettings(services_, "JwtTipFileCache=1;DSN=file-cache"));
    const std::string jwt = settings.GetParameter("web_identity_token");
    auto newProcess = [] { Driver::instance().GetCache()->clear(); };  // nothing left in memory
    // Tokens that are never fresh enough: each new workflow refreshes the one in the file.
    services_.Configure(R"({"id_token_lifetime":100})");
    OidcVsbWorkflow(settings, JwtTipCredentialsProvider::HashParameters()).ObtainCredentials(jwt);
    EXPECT_EQ(services_.TakeCalls("oidc"),
              Lines({"oidc CreateTokenWithWarden QTMPWEBIDENTITY urn:ietf:params:oauth:grant-type:jwt-bearer "
                     "client=locus:portico::instance/app-1"}));
    newProcess();
    services_.Configure(R"({"id_token_lifetime":3600})");
    OidcVsbWorkflow(settings, JwtTipCredentialsProvider::HashParameters()).ObtainCredentials(jwt);
    EXPECT_EQ(services_.TakeCalls("oidc"),
              Lines({"oidc CreateTokenWithWarden QTMPWEBIDENTITY refresh_token client=locus:portico::instance/app-1"}));

    // The refreshed token is fresh: the next process takes it from the file without any call.
    newProcess();
    OidcVsbWorkflow(settings, JwtTipCredentialsProvider::HashParameters()).ObtainCredentials(jwt);
    EXPECT_TRUE(services_.TakeCalls("oidc").empty());
    EXPECT_TRUE(log.Has("Found valid VSB id token in cache file"));

    // Another JWT selects other files and starts with the JWT-bearer grant.
    newProcess();
    OidcVsbWorkflow(settings, JwtTipCredentialsProvider::HashParameters()).ObtainCredentials(jwt + "x");
    EXPECT_EQ(services_.TakeCalls("oidc"),
              Lines({"oidc CreateTokenWithWarden QTMPWEBIDENTITY urn:ietf:params:oauth:grant-type:jwt-bearer "
                     "client=locus:portico::instance/app-1"}));
}

TEST_F(JwtSignIn, RefusedRefreshDropsTheCachedTokensAndFallsBackOnce) {
    const ConnectionSettings settings = Settings(TipSettings(services_, "JwtTipFileCache=1;DSN=refresh-refused"));
    const std::string jwt = settings.GetParameter("web_identity_token");
    services_.Configure(R"({"id_token_lifetime":100})");
    OidcVsbWorkflow(settings, JwtTipCredentialsProvider::HashParameters()).ObtainCredentials(jwt);
    services_.TakeCalls();

    Driver::instance().GetCache()->clear();
    services_.Configure(R"({"refuse_refresh":true})");
    const auto credentials =
        OidcVsbWorkflow(settings, JwtTipCredentialsProvider::HashParameters()).ObtainCredentials(jwt);
    EXPECT_EQ(credentials.GetAccessKeyId(), "QTMPACCESSROLE");
    EXPECT_EQ(services_.TakeCalls("oidc"),
              Lines({"oidc CreateTokenWithWarden QTMPWEBIDENTITY refresh_token client=locus:portico::instance/app-1",
                     "oidc CreateTokenWithWarden QTMPWEBIDENTITY urn:ietf:params:oauth:grant-type:jwt-bearer "
                     "client=locus:portico::instance/app-1"}));
    // The file now holds the fallback's tokens: the next refresh uses the new refresh token.
    services_.Configure(R"({"refuse_refresh":false})");
    Driver::instance().GetCache()->clear();
    OidcVsbWorkflow(settings, JwtTipCredentialsProvider::HashParameters()).ObtainCredentials(jwt);
    EXPECT_EQ(services_.TakeCalls("oidc"),
              Lines({"oidc CreateTokenWithWarden QTMPWEBIDENTITY refresh_token client=locus:portico::instance/app-1"}));
}

// The identity-centre token is kept with the trust of the service clients that fetched it, over
// TLS, the server's certificate issued by the test authority: one fetched with "VerifySSL=0" never
// serves a connection that checks certificates, nor one that trusts other anchors (a copy of the
// authority at another path); each such connection makes its own token request, and after that
// each trust reuses its own token. The parameter: from the file, each connection in a new process
// (nothing left in memory), or from memory, every connection in this process without the file.
class IdentityCentreTokenTrust : public JwtSignIn, public ::testing::WithParamInterface<bool> {
protected:
    // The connection's token requests to the identity centre; `first` goes before every other key
    // (the first of a key wins), `last` after them. The error when the sign-in fails.
    std::string TokenRequests(const std::string& first, const std::string& last, bool tls) {
        if (GetParam()) Driver::instance().GetCache()->clear();
        const std::string cache = GetParam() ? "JwtTipFileCache=1;" : "";
        const std::string message = Message([&] {
            EXPECT_EQ(
                JwtTipCredentialsProvider(Settings(first + TipSettings(services_,
                                                                       "DSN=vsb-trust;" + cache + last +
                                                                           "TrustedCerts=" + SignInServices::CaFile(),
                                                                       tls)))
                    .GetTAVCredentials()
                    .GetAccessKeyId(),
                "QTMPACCESSROLE");
        });
        const size_t requests = services_.TakeCalls("oidc CreateTokenWithWarden").size();
        return message == "no exception" ? std::to_string(requests) : message;
    }
};

TEST_P(IdentityCentreTokenTrust, CachedTokensServeOnlyConnectionsThatTrustTheSameWay) {
    Driver::instance().GetCache()->clear();
    const std::string anchors = services_.Home() + "/anchors.pem";
    {
        std::ifstream authority(SignInServices::CaFile());
        std::ofstream(anchors) << authority.rdbuf();
    }
    const auto tokenRequests = [&](const std::string& trust) { return TokenRequests(trust, "", true); };
    EXPECT_EQ(tokenRequests("VerifySSL=0;"), "1");
    EXPECT_EQ(tokenRequests("VerifySSL=1;"), "1");
    EXPECT_EQ(tokenRequests(""), "0");  // checks by default: the token of "VerifySSL=1"
    EXPECT_EQ(tokenRequests("VerifySSL=0;"), "0");
    EXPECT_EQ(tokenRequests("TrustedCerts=" + anchors + ";"), "1");
    EXPECT_EQ(tokenRequests("TrustedCerts=" + anchors + ";"), "0");
    EXPECT_EQ(tokenRequests("VerifySSL=1;"), "0");
}

// The token is kept with the Portico OIDC endpoint it came from: a connection that names another
// server of the service (which takes the keys of the first one's Pylon), or another address of
// the same one, makes its own token request there. One fetched over plain "http" with
// "VerifySSL=1" checked nothing: it serves no connection over TLS, and serves one over "http" with
// "VerifySSL=0" alike.
TEST_P(IdentityCentreTokenTrust, CachedTokensServeOnlyTheEndpointTheyCameFrom) {
    Driver::instance().GetCache()->clear();
    quarry_test::FakeProcess other({QUARRY_FAKES_DIR "/sign_in_services.py"});
    other.Post("/__config", R"({"accept_any_signer":true})", "Content-Type: application/json");
    const auto tokenRequests = [&](const std::string& endpoint, const std::string& trust) {
        return TokenRequests(endpoint.empty() ? "" : "PorticoOIDCEndpointOverride=" + endpoint + ";", trust, false);
    };
    const auto otherRequests = [&] {
        size_t count = 0;
        std::istringstream calls(other.Get("/__calls"));
        for (std::string line; std::getline(calls, line);) count += line.rfind("oidc CreateTokenWithWarden", 0) == 0;
        other.Get("/__clear");
        return count;
    };
    const std::string alias = "http://localhost:" + std::to_string(services_.Port());
    EXPECT_EQ(tokenRequests("", "VerifySSL=1;"), "1");
    EXPECT_EQ(tokenRequests(other.Endpoint(), "VerifySSL=1;"), "0");
    EXPECT_EQ(otherRequests(), 1u);
    EXPECT_EQ(tokenRequests(alias, "VerifySSL=1;"), "1");
    EXPECT_EQ(tokenRequests("", "VerifySSL=1;"), "0");
    EXPECT_EQ(tokenRequests(other.Endpoint(), "VerifySSL=1;"), "0");
    EXPECT_EQ(tokenRequests(alias, "VerifySSL=1;"), "0");
    EXPECT_EQ(otherRequests(), 0u);
    EXPECT_EQ(tokenRequests(services_.TlsEndpoint(), "VerifySSL=1;"), "1");
    EXPECT_EQ(tokenRequests("", "VerifySSL=0;"), "0");
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, IdentityCentreTokenTrust, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FromTheFileInANewProcess" : "FromMemoryInOneProcess");
                         });

// Where the token requests go, which keys the cached token: the override as the service clients
// read it (https when it names no scheme), or the default endpoint of the region.
TEST_F(JwtSignIn, TokenRequestsGoToTheOverrideOrTheRegionsDefault) {
    const std::pair<const char*, const char*> cases[] = {
        {"TavRegion=us-east-1", "https://oidc.us-east-1."},
        {"TavRegion=eu-west-1", "https://oidc.eu-west-1."},
        {"TavRegion=eu-west-1;PorticoOIDCEndpointOverride=127.0.0.1:9", "https://127.0.0.1:9"},
        {"TavRegion=eu-west-1;PorticoOIDCEndpointOverride=http://127.0.0.1:9", "http://127.0.0.1:9"},
    };
    for (const auto& [keys, endpoint] : cases) {
        EXPECT_EQ(OidcVsbWorkflow(Settings(keys), {}).PorticoOidcEndpoint().rfind(endpoint, 0), 0u) << keys;
    }
}

TEST_F(JwtSignIn, PropagationFailuresKeepTheirTexts) {
    EXPECT_EQ(Message([&] {
                  JwtTipCredentialsProvider(Settings(ReplaceSession(TipSettings(services_, "DSN=failures"))))
                      .GetTAVCredentials();
              }),
              "AccessDenied: scripted failure (HTTP response code: 400)");
}

}  // namespace
