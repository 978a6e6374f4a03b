// OIDC discovery: endpoints fetched once per object and kept a day in the token cache, one entry for
// each way of trusting the server, every refusal with its text (a failed transfer with the
// transport's reason), cached entries that are stale or malformed fetched again, and addresses that
// must be https off the loopback host.
#include "auth/oidc/oidc_configuration_service.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/cache/oidc_cache_service.h"
#include "connection_settings.h"
#include "loopback_support.h"
#include "oidc_test_support.h"
#include "support/saml_idp.h"
#include "support/sdk_scope.h"

namespace {

using Lines = std::vector<std::string>;
using oidc_test::Message;

class Discovery : public ::testing::Test {
protected:
    std::string Url() const { return services_.Endpoint() + "/idp/.well-known/openid-configuration"; }
    ConnectionSettings Settings() const {
        return ConnectionSettings(CreateAttrFromString("IdpWellKnownConfigurationUrl=" + Url()), {});
    }
    void Script(int status, const std::string& body) const {
        std::string escaped;
        for (const char c : body) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        services_.Configure(R"({"discovery":{"status":)" + std::to_string(status) + R"(,"body":")" + escaped + "\"}}");
    }
    // The discovery cache entry of this URL for these settings, written directly.
    void WriteCache(const std::string& expiration) const {
        const ConnectionSettings settings = Settings();
        const std::vector<std::string> keys = {"IdpWellKnownConfigurationUrl"};
        OidcCacheService cache(settings, keys, "_oidc_config", CacheTrust::ForIdentityProvider(settings, Url()));
        cache.Set("authorization_endpoint", "https://cached.example/authorize");
        cache.Set("token_endpoint", "https://cached.example/token");
        if (!expiration.empty()) cache.Set("expiration", expiration);
        cache.Save();
    }

    QuarryTest::SdkScope sdk_;
    oidc_test::SignInServices services_;
};

TEST_F(Discovery, FetchedOnceThenServedFromObjectAndCache) {
    const ConnectionSettings settings = Settings();
    OidcConfigurationService service(Url(), settings);
    EXPECT_EQ(service.GetTokenEndpoint(), services_.Endpoint() + "/idp/token");
    EXPECT_EQ(service.GetAuthorizationEndpoint(), services_.Endpoint() + "/idp/authorize");
    EXPECT_EQ(service.GetTokenEndpoint(), services_.Endpoint() + "/idp/token");
    EXPECT_EQ(services_.TakeCalls(), Lines({"idp Discovery -"}));

    OidcConfigurationService another(Url(), settings);  // another connection: the cache file
    EXPECT_EQ(another.GetAuthorizationEndpoint(), services_.Endpoint() + "/idp/authorize");
    EXPECT_TRUE(services_.TakeCalls().empty());
}

TEST_F(Discovery, StaleOrMalformedCacheEntriesAreFetchedAgain) {
    const ConnectionSettings settings = Settings();
    const std::pair<std::string, size_t> cases[] = {
        {std::to_string(oidc_test::Now() + 3600), 0},  // fresh: used
        {std::to_string(oidc_test::Now()), 1},         // expires this second: fetched
        {"", 1},                                       // no expiration: fetched
        {"tomorrow", 1},                               // not a number: a miss, fetched and rewritten
    };
    for (const auto& [expiration, fetches] : cases) {
        WriteCache(expiration);
        OidcConfigurationService service(Url(), settings);
        const std::string endpoint = service.GetAuthorizationEndpoint();
        EXPECT_EQ(services_.TakeCalls().size(), fetches) << expiration;
        EXPECT_EQ(endpoint,
                  fetches == 0 ? "https://cached.example/authorize" : services_.Endpoint() + "/idp/authorize");
    }
}

// One discovery address over TLS, its server's certificate issued by a test authority that the
// system store does not hold. A document fetched with SSL_Insecure=1 serves later connections that
// skip the check too; a connection that checks makes its own request, which fails against that server,
// or succeeds and reads the server's current document once TrustedCerts names the authority.
TEST_F(Discovery, ADocumentFetchedWithoutCertificateChecksServesNoConnectionThatChecks) {
    quarry_test::SamlIdp idp;
    const std::string path = "/.well-known/openid-configuration";
    const std::string url = idp.Url(path);
    const auto publish = [&](const std::string& name) {
        idp.AddPage(R"({"path": ")" + path + R"(", "headers": [["Content-Type", "application/json"]], "body": )" +
                    R"("{\"authorization_endpoint\": \"https://)" + name +
                    R"(.example/authorize\", \"token_endpoint\": \"https://)" + name + R"(.example/token\"}"})");
    };
    const auto fetches = [&] {
        const std::string requests = idp.Requests();
        size_t count = 0;
        for (size_t at = requests.find(path); at != std::string::npos; at = requests.find(path, at + 1)) ++count;
        return count;
    };
    const auto authorization = [&](const std::string& keys) {
        const ConnectionSettings settings(CreateAttrFromString("IdpWellKnownConfigurationUrl=" + url + ";" + keys), {});
        OidcConfigurationService service(url, settings);
        std::string endpoint;
        const std::string message = Message([&] { endpoint = service.GetAuthorizationEndpoint(); });
        return message == "no exception" ? endpoint : message;
    };
    // Refusals name the transport's reason. The system's trust store takes long enough to load under
    // a sanitizer on a busy machine to outlast the HTTP client's connect time-out of a second, so
    // with it the reason may be that time-out; trust anchors of another authority refuse the
    // certificate itself.
    const std::string refused = "HTTP request failed when fetching idp configuration: -1 (curlCode: ";
    const std::string unverified = refused + "60, " + curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION) + ")";
    const std::string trusted = "TrustedCerts=" + quarry_test::SamlIdp::CaFile();
    const std::string otherAuthority = "TrustedCerts=" + TavTest::TestCertificates::Get().caFile;

    publish("unchecked");
    EXPECT_EQ(authorization("SSL_Insecure=1"), "https://unchecked.example/authorize");
    EXPECT_EQ(fetches(), 1u);
    publish("checked");
    for (const char* keys : {"", "SSL_Insecure=0", "SSL_Insecure=true"}) {
        EXPECT_EQ(authorization(keys).rfind(refused, 0), 0u) << keys;
    }
    EXPECT_EQ(authorization(otherAuthority), unverified);
    EXPECT_EQ(fetches(), 1u);  // every handshake refused: no request reached the server
    EXPECT_EQ(authorization(trusted), "https://checked.example/authorize");
    EXPECT_EQ(fetches(), 2u);

    // Each way of trusting reads its own entry from then on.
    EXPECT_EQ(authorization("SSL_Insecure=1"), "https://unchecked.example/authorize");
    EXPECT_EQ(authorization(trusted), "https://checked.example/authorize");
    EXPECT_EQ(authorization("").rfind(refused, 0), 0u);
    EXPECT_EQ(authorization(otherAuthority), unverified);
    EXPECT_EQ(fetches(), 2u);
}

TEST_F(Discovery, RefusalsAndTheirTexts) {
    const ConnectionSettings settings = Settings();
    const std::string base = services_.Endpoint() + "/idp";
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {404, "{}", "HTTP request failed when fetching idp configuration: 404"},
        {200, "not json", "Failed to parse idp configuration JSON"},
        {200, "", "Failed to parse idp configuration JSON"},
        {200, R"({"authorization_endpoint":"https://a.example/x"})", "Missing required endpoints in IdP configuration"},
        {200, R"({"authorization_endpoint":"https://a.example/x","token_endpoint":null})",
         "Missing required endpoints in IdP configuration"},
        {200, "[1,2]", "Missing required endpoints in IdP configuration"},
        {200, R"({"authorization_endpoint":7,"token_endpoint":"https://a.example/t"})",
         "Invalid authorization endpoint in IdP configuration"},
        {200, R"({"authorization_endpoint":"https://a.example/x","token_endpoint":"http://idp.example.com/t"})",
         "Invalid token endpoint in IdP configuration"},
    };
    for (const Case& c : cases) {
        Script(c.status, c.body);
        OidcConfigurationService service(Url(), settings);
        EXPECT_EQ(Message([&] { service.GetTokenEndpoint(); }), c.message) << c.body;
    }
    // Nothing of a refused document was cached: a good one is fetched next time.
    services_.Configure(R"({"discovery":null})");
    OidcConfigurationService service(Url(), settings);
    EXPECT_EQ(service.GetTokenEndpoint(), base + "/token");

    const ConnectionSettings unreachable(
        CreateAttrFromString("IdpWellKnownConfigurationUrl=http://127.0.0.1:9/.well-known"), {});
    OidcConfigurationService nobody("http://127.0.0.1:9/.well-known", unreachable);
    EXPECT_EQ(Message([&] { nobody.GetAuthorizationEndpoint(); }),
              std::string("HTTP request failed when fetching idp configuration: -1 (curlCode: 7, ") +
                  curl_easy_strerror(CURLE_COULDNT_CONNECT) + ")");
    EXPECT_EQ(Message([&] { OidcConfigurationService("http://idp.example.com/.well-known", settings); }),
              "Invalid IdP configuration URL: http://idp.example.com/.well-known");
}

}  // namespace
