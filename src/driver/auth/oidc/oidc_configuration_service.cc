/*
 * Finds an identity provider's two endpoints by looking in three places in turn: the object's own
 * strings, the token cache and the configuration document on the network. Both getters go through
 * EnsureEndpoints, which fills the two strings from one call of FetchEndpointsFromIdPConfig. That
 * method takes a cache entry if it is complete, unexpired and holds usable URLs; otherwise it
 * downloads the document, checks it and stores the result for later.
 */
#include "auth/oidc/oidc_configuration_service.h"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <tav/core/client/client_configuration.h>
#include <tav/core/http/http_client.h>
#include <tav/core/http/http_client_factory.h>
#include <tav/core/http/http_request.h>
#include <tav/core/http/http_response.h>
#include <tav/core/http/uri.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/memory/never_destroyed.h>
#include <tav/core/utils/stream/response_stream.h>

#include "auth/cache/oidc_cache_service.h"
#include "auth/oidc/oidc_util.h"
#include "logger.h"
#include "client_options.h"

namespace {

// One day, counted from the moment the fetched endpoints are put into the cache.
constexpr long long kDiscoveryLifetimeSeconds = 86400;
// Built on first use and never destroyed: the discovery cache keeps it by reference, and a sign-in
// may still run while the process exits (driver.h, "Process exit").
const std::vector<std::string>& DiscoveryHashParameters() {
    static const Tav::Utils::NeverDestroyed<std::vector<std::string>> parameters{
        std::vector<std::string>{"IdpWellKnownConfigurationUrl"}};
    return *parameters;
}

// Never returns, so the code after a failed check can rely on what was checked, for instance on a
// non-null client.
[[noreturn]] void Fail(const std::string& text) {
    LOG_ERROR(text);
    throw std::runtime_error(text);
}

long long NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool IsUsableEndpoint(const std::string& uri) {
    return OidcUtil::IsURIValid(uri) && OidcUtil::IsSecureOrLoopback(uri);
}

}  // namespace

OidcConfigurationService::OidcConfigurationService(std::string configurationUrl, const ConnectionSettings& settings)
    : configurationUrl_(std::move(configurationUrl)), settings_(settings) {
    // The check reads the member because the parameter has been moved from. settings_ is a
    // reference, so the settings object must outlive this service.
    if (!IsUsableEndpoint(configurationUrl_)) {
        LOG_DEBUG("Invalid IdP configuration URL: " + configurationUrl_);
        throw std::runtime_error("Invalid IdP configuration URL: " + configurationUrl_);
    }
}

void OidcConfigurationService::EnsureEndpoints() {
    // If either string is empty, both are replaced from the same fetch, so the two endpoints
    // belong together. A throw during the fetch leaves them as they were, and the next getter call
    // tries again.
    if (!authorizationEndpoint_.empty() && !tokenEndpoint_.empty()) return;
    auto [authorization, token] = FetchEndpointsFromIdPConfig();
    authorizationEndpoint_ = std::move(authorization);
    tokenEndpoint_ = std::move(token);
}

std::string OidcConfigurationService::GetAuthorizationEndpoint() {
    if (authorizationEndpoint_.empty()) EnsureEndpoints();
    return authorizationEndpoint_;
}

std::string OidcConfigurationService::GetTokenEndpoint() {
    if (tokenEndpoint_.empty()) EnsureEndpoints();
    return tokenEndpoint_;
}

std::pair<std::string, std::string> OidcConfigurationService::FetchEndpointsFromIdPConfig() {
    LOG_DEBUG("Fetching endpoints from idp configuration: " + configurationUrl_);
    OidcCacheService cache(settings_, DiscoveryHashParameters(), "_oidc_config",
                           CacheTrust::ForIdentityProvider(settings_, configurationUrl_));
    cache.Load();
    // An entry that lacks one of the three keys is passed over without an error and the document
    // is fetched.
    if (cache.Has("authorization_endpoint") && cache.Has("token_endpoint") && cache.Has("expiration")) {
        long long expiration = 0;
        // Cached URLs have to pass the same test as fetched ones. The lifetime test is strict: an
        // entry with expiration 87400 is used at second 87399 and no longer at 87400.
        const std::string authorization = cache.Get("authorization_endpoint");
        const std::string token = cache.Get("token_endpoint");
        if (!ParseEpochSeconds(cache.Get("expiration"), expiration)) {
            // A malformed entry is a miss: the document is fetched again and the entry rewritten.
            LOG_ERROR("Failed to parse IdP configuration response: invalid cached expiration");
        } else if (NowSeconds() < expiration && IsUsableEndpoint(authorization) && IsUsableEndpoint(token)) {
            LOG_DEBUG("Using cached endpoints from idp configuration");
            LOG_DEBUG("Authorization endpoint: " + authorization);
            LOG_DEBUG("Token endpoint: " + token);
            return {authorization, token};
        }
    }

    Tav::Client::ClientConfiguration configuration(true, "legacy", true);
    // Proxy and certificate options must be set before CreateHttpClient, which is given the
    // finished configuration.
    InitializeProxyOptionsForIdP(configuration, settings_);
    InitializeClientCertificateForIdP(configuration, settings_);
    const std::shared_ptr<Tav::Http::HttpClient> client = Tav::Http::CreateHttpClient(configuration);
    if (!client) Fail("Failed to create HTTP client for fetching idp configuration");

    const std::shared_ptr<Tav::Http::HttpRequest> request =
        Tav::Http::CreateHttpRequest(Tav::Http::URI(configurationUrl_), Tav::Http::HttpMethod::HTTP_GET,
                                     Tav::Utils::Stream::DefaultResponseStreamFactoryMethod);
    if (request) request->SetSensitiveBody(true);  // an identity-provider exchange, like every other
    // A request that could not be created is treated like a missing response, so both cases end in
    // the failure on the next line.
    const std::shared_ptr<Tav::Http::HttpResponse> response =
        request ? client->MakeRequest(request, nullptr, nullptr) : nullptr;
    if (!response) Fail("No response received when fetching idp configuration");
    const int status = static_cast<int>(response->GetResponseCode());
    // Only 200 is accepted; another success status such as 204 fails here too.
    if (status != 200) {
        // A transfer that failed has no status (-1): the transport's reason says why.
        const std::string reason =
            response->HasClientError() ? " (" + response->GetClientErrorMessage() + ")" : std::string();
        Fail("HTTP request failed when fetching idp configuration: " + std::to_string(status) + reason);
    }

    std::string body;
    std::iostream& stream = response->GetResponseBody();
    // A stream that is not good leaves the body empty, and the JSON checks below decide the
    // outcome instead of a separate error.
    if (stream.good()) {
        std::ostringstream text;
        text << stream.rdbuf();
        body = text.str();
    }
    const Tav::Utils::Json::JsonValue json(body);
    if (!json.WasParseSuccessful()) Fail("Failed to parse idp configuration JSON");
    const Tav::Utils::Json::JsonView view = json.View();
    // IsObject comes first, so a document whose top level is an array or a plain value is refused
    // before its members are read.
    if (!view.IsObject() || !view.ValueExists("authorization_endpoint") || !view.ValueExists("token_endpoint")) {
        Fail("Missing required endpoints in IdP configuration");
    }
    const std::string authorization = view.GetString("authorization_endpoint");
    const std::string token = view.GetString("token_endpoint");
    // Both URLs are tested before the first cache.Set, so a rejected document leaves nothing in
    // the cache.
    if (!IsUsableEndpoint(authorization)) Fail("Invalid authorization endpoint in IdP configuration");
    if (!IsUsableEndpoint(token)) Fail("Invalid token endpoint in IdP configuration");

    cache.Set("authorization_endpoint", authorization);
    cache.Set("token_endpoint", token);
    // Stored as decimal seconds since the epoch, the form the lookup above parses: an entry
    // written at second 1000 gets 87400.
    cache.Set("expiration", std::to_string(NowSeconds() + kDiscoveryLifetimeSeconds));
    cache.Save();
    LOG_DEBUG("Successfully fetched and cached endpoints from idp configuration");
    LOG_DEBUG("Authorization endpoint: " + authorization);
    LOG_DEBUG("Token endpoint: " + token);
    return {authorization, token};
}
