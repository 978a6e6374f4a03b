/*
 * Exchanges a JWT for credentials of the access role, with an identity-centre token as the link
 * between the two. ObtainCredentials drives the rest: it looks for a token in memory, then in the
 * file cache, and otherwise requests one, while the application role's credentials are fetched
 * anew on each call because they sign the later requests. The Create methods build the clients
 * from one shared base configuration, and the Resolve methods prefer a configured locus to a tag
 * lookup. The settings are read once in the constructor, and the latest token stays in members and
 * in the driver's process-wide cache.
 */
#include "auth/oidc/oidc_vsb_workflow.h"

#include <chrono>
#include <stdexcept>

#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/portico_admin/model/model.h>
#include <tav/portico_admin/portico_admin_client.h>
#include <tav/portico_oidc/portico_oidc_client.h>
#include <tav/portico_oidc/portico_oidc_endpoint_provider.h>
#include <tav/pylon/pylon_client.h>
#include <tav/quarry/model/model.h>
#include <tav/quarry/quarry_client.h>

#include "auth/providers/credentials_provider.h"
#include "auth/oidc/jwt_token_util.h"
#include "auth/cache/oidc_cache_service.h"
#include "user_agent.h"
#include "driver.h"
#include "logger.h"
#include "client_options.h"

namespace {

// A token with less than this left counts as expired, so one with 170 seconds to go is replaced
// rather than risk running out during the exchanges that follow.
constexpr std::chrono::seconds kTokenMargin(180);
// Seconds; used when "duration" is zero or negative.
constexpr int32_t kDefaultDuration = 3600;

Tav::Auth::TAVCredentials ToCredentials(const Tav::Pylon::Model::Credentials& credentials) {
    // The expiration travels with the keys, so whoever holds the result can tell when it needs
    // renewing.
    return Tav::Auth::TAVCredentials(credentials.GetAccessKeyId(), credentials.GetSecretAccessKey(),
                                     credentials.GetSessionToken(), credentials.GetExpiration());
}

// The id token's "exp" claim in seconds (std::stoll reading; its exceptions propagate).
int64_t ExpiryOf(const std::string& idToken) {
    // std::stoll stops at the first character that is not a digit, so "1700000000.5" reads as
    // 1700000000; text without leading digits throws std::invalid_argument.
    return std::stoll(JwtTokenUtil::GetValueFromJwt(idToken, "exp"));
}

// The identity-centre token kept in the driver's process-wide cache.
class VsbTokenMemoryEntry : public CacheEntry {
public:
    VsbTokenMemoryEntry(std::string idToken, int64_t expiry) : idToken(std::move(idToken)), expiry(expiry) {}
    std::string idToken;
    // The "exp" claim, in seconds since the epoch.
    int64_t expiry;
};

// The key of a token in the driver's process-wide cache: the token cache's own key.
std::string MemoryKey(const OidcCacheService& cache) {
    // The prefix separates these entries from others in the shared cache: a key hash of 42 gives
    // "oidc_vsb:42". The hash covers the JWT and the trust, so a different JWT leads to a
    // different entry.
    return "oidc_vsb:" + std::to_string(cache.KeyHash());
}

void SetEndpoint(Tav::Client::ClientConfiguration& configuration, const std::string& endpoint, const char* prefix) {
    // Without an override the configuration is left untouched and the client resolves its endpoint
    // from the region.
    if (endpoint.empty()) return;
    LOG_TRACE(prefix + endpoint);
    configuration.endpointOverride = endpoint;
}

}  // namespace

// Members are initialised in the order the header declares them, not in the order of this list.
// trust_ calls PorticoOidcEndpoint(), which reads region_ and porticoOidcEndpoint_, so it must
// stay declared after both; moved above them, it would read strings not yet constructed.
OidcVsbWorkflow::OidcVsbWorkflow(const ConnectionSettings& settings, std::vector<std::string> hashParameters)
    : settings_(settings),
      region_(settings.GetParameter("TavRegion")),
      applicationRole_(settings.GetParameter("ApplicationRoleLocus")),
      roleSessionName_(settings.GetParameter("role_session_name")),
      duration_(settings.GetAsInteger("duration") > 0 ? settings.GetAsInteger("duration") : kDefaultDuration),
      customerApplication_(settings.GetParameter("CustomerVsbApplicationLocus")),
      accessRole_(settings.GetParameter("AccessRoleLocus")),
      workgroup_(settings.GetParameter("WorkgroupLocus")),
      fileCache_(settings.GetAsBool("JwtTipFileCache")),
      pylonEndpoint_(settings.GetParameter("PylonEndpointOverride")),
      porticoOidcEndpoint_(settings.GetParameter("PorticoOIDCEndpointOverride")),
      porticoAdminEndpoint_(settings.GetParameter("PorticoAdminEndpointOverride")),
      quarryEndpoint_(settings.GetParameter("EndpointOverride")),
      hashParameters_(std::move(hashParameters)),
      trust_(CacheTrust::ForServiceClient(settings, PorticoOidcEndpoint())) {}

OidcVsbWorkflow::~OidcVsbWorkflow() = default;

void OidcVsbWorkflow::InitializePylonEndpoint(Tav::Client::ClientConfiguration& configuration) const {
    SetEndpoint(configuration, pylonEndpoint_, "Using custom Pylon endpoint: ");
}

void OidcVsbWorkflow::InitializePorticoOidcEndpoint(Tav::Client::ClientConfiguration& configuration) const {
    SetEndpoint(configuration, porticoOidcEndpoint_, "Using custom PorticoOIDC endpoint: ");
}

void OidcVsbWorkflow::InitializePorticoAdminEndpoint(Tav::Client::ClientConfiguration& configuration) const {
    SetEndpoint(configuration, porticoAdminEndpoint_, "Using custom Portico Admin endpoint: ");
}

void OidcVsbWorkflow::InitializeQuarryEndpoint(Tav::Client::ClientConfiguration& configuration) const {
    SetEndpoint(configuration, quarryEndpoint_, "Using custom Quarry endpoint: ");
}

Tav::Client::ClientConfiguration OidcVsbWorkflow::EndpointConfiguration() const {
    Tav::Client::ClientConfiguration configuration(true, "legacy", true);
    // An empty region must not overwrite the one the configuration chose for itself.
    if (!region_.empty()) configuration.region = region_;
    return configuration;
}

// Starting point of each service client in this class. Proxy and certificate options go on top of
// the endpoint settings; they are kept apart so that PorticoOidcEndpoint can resolve an address
// without them.
Tav::Client::ClientConfiguration OidcVsbWorkflow::BaseConfiguration() const {
    Tav::Client::ClientConfiguration configuration = EndpointConfiguration();
    InitializeProxyOptionsForClients(configuration, settings_);
    InitializeClientCertificate(configuration, settings_);
    return configuration;
}

// Runs the endpoint rules without sending a request. It has to start from the same
// EndpointConfiguration and override as CreatePorticoOidcClient, because the result goes into the
// cache key: if the two drifted apart, tokens would be filed under an address they did not come
// from.
std::string OidcVsbWorkflow::PorticoOidcEndpoint() const {
    Tav::Client::ClientConfiguration configuration = EndpointConfiguration();
    configuration.endpointOverride = porticoOidcEndpoint_;
    Tav::PorticoOIDC::Endpoint::PorticoOIDCEndpointProvider provider;
    provider.InitBuiltInParameters(configuration);
    const auto resolved = provider.ResolveEndpoint({});
    // No address (no region and no override): the token request fails too, and nothing is cached.
    return resolved.IsSuccess() ? resolved.GetResult().GetURL() : std::string();
}

std::unique_ptr<Tav::Pylon::PylonClient> OidcVsbWorkflow::CreateAnonymousPylonClient() const {
    LOG_TRACE("Creating anonymous Pylon client for initial authentication");
    Tav::Client::ClientConfiguration configuration = BaseConfiguration();
    InitializePylonEndpoint(configuration);
    // No credentials exist at this point of the chain; the JWT inside the request is what
    // identifies the caller.
    return std::make_unique<Tav::Pylon::PylonClient>(std::make_shared<Tav::Auth::AnonymousTAVCredentialsProvider>(),
                                                     configuration);
}

std::unique_ptr<Tav::Pylon::PylonClient> OidcVsbWorkflow::CreatePylonClient(
    const Tav::Auth::TAVCredentials& credentials) const {
    LOG_TRACE("Creating authenticated Pylon client for role assumption");
    Tav::Client::ClientConfiguration configuration = BaseConfiguration();
    InitializePylonEndpoint(configuration);
    return std::make_unique<Tav::Pylon::PylonClient>(credentials, configuration);
}

std::unique_ptr<Tav::Quarry::QuarryClient> OidcVsbWorkflow::CreateQuarryClient(
    const Tav::Auth::TAVCredentials& credentials) const {
    LOG_TRACE("Creating Quarry client");
    Tav::Client::ClientConfiguration configuration = BaseConfiguration();
    // Of the clients built here, this is the one that gets the driver's own user agent.
    configuration.userAgent = BuildUserAgentForJwtTipPlugin(settings_);
    InitializeQuarryEndpoint(configuration);
    return std::make_unique<Tav::Quarry::QuarryClient>(credentials, configuration);
}

std::unique_ptr<Tav::PorticoOIDC::PorticoOIDCClient> OidcVsbWorkflow::CreatePorticoOidcClient(
    const Tav::Auth::TAVCredentials& credentials) const {
    LOG_TRACE("Creating Portico OIDC client for token operations");
    Tav::Client::ClientConfiguration configuration = BaseConfiguration();
    InitializePorticoOidcEndpoint(configuration);
    return std::make_unique<Tav::PorticoOIDC::PorticoOIDCClient>(credentials, configuration);
}

std::unique_ptr<Tav::PorticoAdmin::PorticoAdminClient> OidcVsbWorkflow::CreatePorticoAdminClient(
    const Tav::Auth::TAVCredentials& credentials) const {
    LOG_TRACE("Creating Portico Admin client for application tag retrieval");
    Tav::Client::ClientConfiguration configuration = BaseConfiguration();
    InitializePorticoAdminEndpoint(configuration);
    return std::make_unique<Tav::PorticoAdmin::PorticoAdminClient>(credentials, configuration);
}

// First exchange of the chain, repeated even when a cached identity-centre token is found, so the
// JWT must still be acceptable to Pylon then. On refusal the same text is logged and thrown.
Tav::Auth::TAVCredentials OidcVsbWorkflow::AssumeApplicationRoleWithJWT(const std::string& jwt) const {
    const auto client = CreateAnonymousPylonClient();
    Tav::Pylon::Model::AssumeRoleWithWebIdentityRequest request;
    request.SetRoleLocus(applicationRole_);
    request.SetRoleSessionName(roleSessionName_);
    request.SetWebIdentityToken(jwt);
    request.SetDurationSeconds(duration_);
    const auto outcome = client->AssumeRoleWithWebIdentity(request);
    if (outcome.IsSuccess()) return ToCredentials(outcome.GetResult().GetCredentials());
    const auto& error = outcome.GetError();
    const std::string detail = ServiceCallErrorText(error, "the token service");
    LOG_ERROR("Failed to assume application role: " + detail);
    throw std::runtime_error(detail);
}

// Finds the application's locus, which serves as the client id of the token request and as the
// resource whose tags name the access role. A configured value wins and costs no request.
std::string OidcVsbWorkflow::ResolveCustomerVsbApplication(const Tav::Auth::TAVCredentials& credentials) const {
    if (!customerApplication_.empty()) return customerApplication_;
    const auto client = CreateQuarryClient(credentials);
    std::string nextToken;
    do {
        Tav::Quarry::Model::ListTagsForResourceRequest request;
        request.SetResourceLOCUS(workgroup_);
        // The first page is asked for without a token; sending an empty one would not mean the
        // same as leaving it out.
        if (!nextToken.empty()) request.SetNextToken(nextToken);
        const auto outcome = client->ListTagsForResource(request);
        if (!outcome.IsSuccess()) {
            // A failure on a later page also ends the search, since the tag might be on the page
            // that could not be read.
            throw std::runtime_error("Failed to list tags for resource: " + outcome.GetError().GetMessage());
        }
        for (const auto& tag : outcome.GetResult().GetTags()) {
            // The first match ends the search and further pages are not fetched. The value is
            // returned as it stands, even if empty.
            if (tag.GetKey() == CUSTOMER_APPLICATION_LOCUS_TAG) return tag.GetValue();
        }
        nextToken = outcome.GetResult().GetNextToken();
    } while (!nextToken.empty());
    // Reached when the last page, the one with an empty next token, has been searched without a
    // match.
    throw std::runtime_error("Unable to find the customer application LOCUS from the workgroup tags");
}

// Same paging search as ResolveCustomerVsbApplication, but over the application's tags and through
// Portico Admin. `applicationLocus` goes unused when the access role is configured.
std::string OidcVsbWorkflow::ResolveAccessRoleLocus(const Tav::Auth::TAVCredentials& credentials,
                                                    const std::string& applicationLocus) const {
    if (!accessRole_.empty()) return accessRole_;
    const auto client = CreatePorticoAdminClient(credentials);
    std::string nextToken;
    do {
        Tav::PorticoAdmin::Model::ListTagsForResourceRequest request;
        request.SetResourceLocus(applicationLocus);
        if (!nextToken.empty()) request.SetNextToken(nextToken);
        const auto outcome = client->ListTagsForResource(request);
        if (!outcome.IsSuccess()) {
            throw std::runtime_error("Failed to list tags for resource: " + outcome.GetError().GetMessage());
        }
        for (const auto& tag : outcome.GetResult().GetTags()) {
            if (tag.GetKey() == ACCESS_ROLE_LOCUS_TAG) return tag.GetValue();
        }
        nextToken = outcome.GetResult().GetNextToken();
    } while (!nextToken.empty());
    throw std::runtime_error("Unable to find the access role LOCUS from the VSB application tags");
}

std::pair<std::string, std::string> OidcVsbWorkflow::GetOrRefreshVsbToken(const Tav::Auth::TAVCredentials& credentials,
                                                                          const std::string& refreshToken,
                                                                          const std::string& clientId,
                                                                          const std::string& assertion) const {
    LOG_TRACE("Starting VSB token creation/refresh process");
    const auto client = CreatePorticoOidcClient(credentials);
    Tav::PorticoOIDC::Model::CreateTokenWithWardenRequest request;
    request.SetClientId(clientId);
    // The refresh token alone selects the grant: if it is present the assertion is not sent, and
    // if it is empty the JWT is the proof. Callers force the bearer grant by passing an empty
    // string.
    if (!refreshToken.empty()) {
        request.SetGrantType(REFRESH_TOKEN_GRANT_TYPE);
        request.SetRefreshToken(refreshToken);
        request.SetRequestedTokenType(REFRESH_TOKEN_REQUESTED_TYPE);
    } else {
        request.SetGrantType(GRANT_TYPE);
        request.SetAssertion(assertion);
    }
    // Logs the grant type and the client id; the assertion and the refresh token are left out.
    LOG_DEBUG("Sending request to createTokenWithWarden with: " + request.GetGrantType() + ": " + clientId);
    const auto outcome = client->CreateTokenWithWarden(request);
    if (!outcome.IsSuccess()) {
        // Thrown as std::runtime_error because that is the type ObtainCredentials catches to fall
        // back from a failed refresh.
        throw std::runtime_error("Failed to create VSB token: " + outcome.GetError().GetExceptionName() + ", " +
                                 outcome.GetError().GetMessage());
    }
    LOG_DEBUG("Successfully created a token after calling VSB");
    return {outcome.GetResult().GetIdToken(), outcome.GetResult().GetRefreshToken()};
}

// Last exchange of the chain. The application role's credentials sign it, and the context
// assertion attaches the user's identity to the new session; the session name and duration are
// those of the first exchange.
Tav::Auth::TAVCredentials OidcVsbWorkflow::GetPylonIdentityEnhancedCredentials(
    const Tav::Auth::TAVCredentials& credentials, const std::string& contextAssertion,
    const std::string& roleLocus) const {
    const auto client = CreatePylonClient(credentials);
    Tav::Pylon::Model::ProvidedContext context;
    context.SetProviderLocus(PROVIDER_LOCUS);
    context.SetContextAssertion(contextAssertion);
    Tav::Pylon::Model::AssumeRoleRequest request;
    request.SetRoleLocus(roleLocus);
    request.SetRoleSessionName(roleSessionName_);
    request.SetDurationSeconds(duration_);
    request.SetProvidedContexts({context});
    const auto outcome = client->AssumeRole(request);
    if (!outcome.IsSuccess()) {
        throw std::runtime_error("Failed to assume role with identity enhanced credentials: " +
                                 outcome.GetError().GetMessage());
    }
    LOG_INFO("Successfully obtained Identity Enhanced credentials with access role from Pylon");
    return ToCredentials(outcome.GetResult().GetCredentials());
}

OidcCacheService OidcVsbWorkflow::TokenCache(const std::string& jwt) const {
    // Building the cache object does not load the file; ObtainCredentials calls Load itself. The
    // object is needed even with the file cache off, because its key hash also names the entry in
    // process memory.
    return OidcCacheService(settings_, hashParameters_, "_oidc_vsb", trust_, {jwt});
}

bool OidcVsbWorkflow::FindTokenInMemory(const OidcCacheService& cache) {
    // The workflow's own copy comes first. The empty check matters for a new workflow, whose
    // cachedExpiry_ is still 0.
    if (!cachedIdToken_.empty() && !JwtTokenUtil::IsTokenExpired(std::to_string(cachedExpiry_), kTokenMargin)) {
        return true;
    }
    const auto entry =
        std::dynamic_pointer_cast<VsbTokenMemoryEntry>(Driver::instance().GetCache()->get(MemoryKey(cache)));
    // The cast gives null for a missing entry and for one of another type. An entry that is too
    // old is left in place until a later KeepTokenInMemory stores over it.
    if (!entry || JwtTokenUtil::IsTokenExpired(std::to_string(entry->expiry), kTokenMargin)) return false;
    // Copied into the members because ObtainCredentials reads the token from cachedIdToken_ after
    // a hit.
    cachedIdToken_ = entry->idToken;
    cachedExpiry_ = entry->expiry;
    return true;
}

// Updates both places FindTokenInMemory looks at, so they hold the same token and expiry
// afterwards.
void OidcVsbWorkflow::KeepTokenInMemory(const OidcCacheService& cache, const std::string& idToken, int64_t expiry) {
    cachedIdToken_ = idToken;
    cachedExpiry_ = expiry;
    Driver::instance().GetCache()->store(MemoryKey(cache), std::make_shared<VsbTokenMemoryEntry>(idToken, expiry));
}

Tav::Auth::TAVCredentials OidcVsbWorkflow::ObtainCredentials(const std::string& jwt) {
    // Every secret of the chain is registered before the exchange that carries it: a refusal may
    // repeat what the request held.
    const auto keep = [this](const Tav::Auth::TAVCredentials& credentials) {
        secrets_.Keep(credentials.GetSecretKey());
        secrets_.Keep(credentials.GetSessionToken());
    };
    secrets_.Keep(jwt);
    OidcCacheService cache = TokenCache(jwt);
    if (FindTokenInMemory(cache)) {
        LOG_DEBUG("Found valid VSB id token in memory cache");
        // The token may have been put in the process-wide cache by another workflow, so it has to
        // be registered with this one's secrets too.
        secrets_.Keep(cachedIdToken_);
        const Tav::Auth::TAVCredentials application = AssumeApplicationRoleWithJWT(jwt);
        keep(application);
        const std::string applicationLocus = ResolveCustomerVsbApplication(application);
        const std::string accessRole = ResolveAccessRoleLocus(application, applicationLocus);
        // A memory hit saves the token request only. The role assumption and any tag lookups still
        // run, since the application credentials are not cached.
        const std::string context = JwtTokenUtil::GetValueFromJwt(cachedIdToken_, PYLON_IDENTITY_CONTEXT);
        return GetPylonIdentityEnhancedCredentials(application, context, accessRole);
    }

    // Must come before the reads of "id_token", "expiration" and "refresh_token" further down.
    if (fileCache_) cache.Load();
    const Tav::Auth::TAVCredentials application = AssumeApplicationRoleWithJWT(jwt);
    keep(application);
    const std::string applicationLocus = ResolveCustomerVsbApplication(application);
    const std::string accessRole = ResolveAccessRoleLocus(application, applicationLocus);

    std::string idToken;
    // With the file cache off, the token request follows directly. A stored id token that is about
    // to expire is passed over, but the refresh token beside it can still be used in the other
    // branch.
    if (fileCache_ && cache.Has("id_token") && !JwtTokenUtil::IsTokenExpired(cache.Get("expiration"), kTokenMargin)) {
        LOG_DEBUG("Found valid VSB id token in cache file");
        idToken = cache.Get("id_token");
        secrets_.Keep(idToken);
    } else {
        LOG_DEBUG("Getting or refreshing VSB id token");
        // Empty on a first sign-in or without the file cache, which makes the request below a
        // JWT-bearer grant.
        const std::string refreshToken = fileCache_ ? cache.Get("refresh_token") : std::string();
        secrets_.Keep(refreshToken);
        std::pair<std::string, std::string> tokens;
        try {
            tokens = GetOrRefreshVsbToken(application, refreshToken, applicationLocus, jwt);
        } catch (const std::runtime_error& e) {
            // With no refresh token the failed attempt was already the bearer grant, so repeating
            // it would gain nothing.
            if (refreshToken.empty()) throw;
            // A refresh token the service no longer takes is worthless: forget it with its id token,
            // then sign in once more with the JWT itself.
            LOG_WARN(std::string("VSB token refresh failed, falling back to the JWT bearer grant: ") + e.what());
            cache.Remove("refresh_token");
            cache.Remove("id_token");
            cache.Remove("expiration");
            // Saved before the second attempt: if that one throws as well, the rejected refresh
            // token is already gone from the file and the next sign-in starts with the JWT.
            cache.Save();
            // Outside the try block, so a failure here reaches the caller and there is no third
            // attempt.
            tokens = GetOrRefreshVsbToken(application, std::string(), applicationLocus, jwt);
        }
        idToken = tokens.first;
        secrets_.Keep(tokens.first);
        secrets_.Keep(tokens.second);
        if (fileCache_) {
            LOG_DEBUG("Saving VSB token cache");
            cache.Set("id_token", idToken);
            // Whatever came back replaces the old refresh token. If the service sent none, the
            // stored value is empty and the next renewal uses the JWT.
            cache.Set("refresh_token", tokens.second);
            // ExpiryOf can throw on an unreadable "exp"; it runs before Save, so such a token is
            // not written to the file.
            cache.Set("expiration", std::to_string(ExpiryOf(idToken)));
            cache.Save();
        }
    }
    // Runs for a token from the file as well as a new one, so the next call finds it in memory.
    // The expiry is read from the token itself, not from the stored "expiration".
    KeepTokenInMemory(cache, idToken, ExpiryOf(idToken));
    // The claim is passed on as the provided context of the final role assumption.
    const std::string context = JwtTokenUtil::GetValueFromJwt(idToken, PYLON_IDENTITY_CONTEXT);
    return GetPylonIdentityEnhancedCredentials(application, context, accessRole);
}
