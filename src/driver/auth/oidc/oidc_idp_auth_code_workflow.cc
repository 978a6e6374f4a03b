/*
 * Obtains and renews identity tokens with the OAuth 2.0 authorization code flow and PKCE.
 * FetchToken is the interactive path: GetAuthCodeFromIdP opens the browser and waits for the
 * redirect on a local server, then ExchangeAuthCodeForIdTokenFromIdP trades the code and its
 * verifier for tokens. RefreshToken needs no browser and starts from a refresh token. Both paths
 * post their form through MakeTokenRequest and build the result with EntryOf.
 * configurationService_ supplies the endpoints, and secrets_ is given the code and the tokens as
 * they turn up.
 */
#include "auth/oidc/oidc_idp_auth_code_workflow.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include <tav/core/client/client_configuration.h>
#include <tav/core/http/http_client.h>
#include <tav/core/http/http_client_factory.h>
#include <tav/core/http/http_request.h>
#include <tav/core/http/http_response.h>
#include <tav/core/http/uri.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/stream/response_stream.h>
#include <tav/core/utils/string_utils.h>

#include "auth/providers/authentication_utils.h"
#include "auth/http/web_server.h"
#include "auth/oidc/jwt_token_util.h"
#include "auth/oidc/oidc_util.h"
#include "logger.h"
#include "client_options.h"

namespace {

std::string RedirectUri(const std::string& port) {
    return "http://localhost:" + port + "/quarry";
}

std::string ParameterOr(const ConnectionSettings& settings, const char* key, const std::string& fallback) {
    return settings.IsParamMissing(key) ? fallback : settings.GetParameter(key);
}

std::shared_ptr<TokenCacheEntry> EntryOf(const std::string& idToken, const std::string& refreshToken) {
    // The entry's expiry comes from the token's own "exp" claim, turned from seconds into
    // microseconds: 1700000000 becomes 1700000000000000. A token whose claim is absent or not a
    // number makes this throw, so no entry is created for it.
    const long long seconds = std::stoll(JwtTokenUtil::GetValueFromJwt(idToken, "exp"), nullptr, 10);
    return std::make_shared<TokenCacheEntry>(
        idToken, refreshToken,
        TokenCacheEntry::TimePoint(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(seconds))));
}

}  // namespace

OidcIdpAuthCodeWorkflow::OidcIdpAuthCodeWorkflow(const ConnectionSettings& settings,
                                                 const std::string& wellKnownConfigurationUrl)
    : settings_(settings),
      configurationService_(std::make_unique<OidcConfigurationService>(wellKnownConfigurationUrl, settings)) {}

// Serves both the query string of the browser URL and the body of the token request. Pairs come
// out in the map's name order, as in "client_id=abc&state=x1". Only values are encoded; names go
// in as written, so they must not contain reserved characters.
std::string OidcIdpAuthCodeWorkflow::EncodeForm(const std::map<std::string, std::string>& form) {
    std::string text;
    for (const auto& [name, value] : form) {
        if (!text.empty()) text += "&";
        text += name + "=" + Tav::Utils::StringUtils::URLEncode(value.c_str());
    }
    return text;
}

std::shared_ptr<TokenCacheEntry> OidcIdpAuthCodeWorkflow::FetchToken() {
    LOG_DEBUG("Getting auth code from IdP through browser");
    const std::string clientId = settings_.GetParameter("client_id");
    const std::string clientSecret = settings_.GetParameter("client_secret");
    const std::string port = ParameterOr(settings_, "listen_port", CALLBACK_SERVER_DEFAULT_LISTEN_PORT);
    // The code and the verifier belong to the same attempt and must stay together: the provider
    // hashes the verifier and compares it with the challenge it received along with the
    // authorization request.
    const auto [code, verifier] = GetAuthCodeFromIdP(clientId, port);
    secrets_.Keep(code);
    LOG_DEBUG("Sending auth code and getting id token from IdP");
    const auto [idToken, refreshToken] =
        ExchangeAuthCodeForIdTokenFromIdP(clientId, clientSecret, code, verifier, port);
    return EntryOf(idToken, refreshToken);
}

std::pair<std::string, std::string> OidcIdpAuthCodeWorkflow::GetAuthCodeFromIdP(const std::string& clientId,
                                                                                const std::string& port) {
    // Resolved first, so a failed discovery ends the sign-in before a server is started or a
    // browser opened.
    const std::string endpoint = configurationService_->GetAuthorizationEndpoint();
    LOG_INFO("Fetching authorization code with endpoint: " + endpoint);
    std::string state;
    std::string verifier;
    std::string challenge;
    // A failure in any of the three steps reaches the caller as one general message; the specific
    // reason goes to the log alone.
    try {
        state = GenerateState();
        verifier = OidcUtil::GenerateCodeVerifier();
        challenge = OidcUtil::GenerateCodeChallenge(verifier);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Failed to generate PKCE parameters: ") + e.what());
        throw std::runtime_error("Failed to generate PKCE parameters");
    }
    LOG_DEBUG("Successfully generated PKCE parameters");

    const std::string timeout = ParameterOr(settings_, "IdpResponseTimeout", CALLBACK_SERVER_DEFAULT_TIMEOUT);
    const std::string redirectUri = RedirectUri(port);
    // The state goes to the server and also into the authorization URL. The provider sends it back
    // with the code, which ties a redirect to this sign-in attempt.
    WEBServer server(state, port, timeout);
    LOG_DEBUG("Starting local callback server on port " + port + " with " + timeout + "s timeout");
    // The server has to be ready before the browser opens. A user who is already signed in may be
    // redirected at once, and the redirect would find nobody listening on the port.
    server.LaunchServer();
    WaitForServer(server);
    LOG_INFO("Local callback server ready to receive authorization response");

    const std::string scope = ParameterOr(settings_, "Scope", DEFAULT_SCOPES);
    const std::map<std::string, std::string> form = {{"client_id", clientId},
                                                     {"code_challenge", challenge},
                                                     {"code_challenge_method", CODE_CHALLENGE_METHOD},
                                                     {"redirect_uri", redirectUri},
                                                     {"response_type", RESPONSE_TYPE_METHOD},
                                                     {"scope", scope},
                                                     {"state", state}};
    const std::string url = endpoint + "?" + EncodeForm(form);
    LOG_INFO("Launching browser for user authentication");
    LaunchBrowser(url);
    // Waits for the server to finish, whether with a redirect or a timeout. Its results are read
    // after this point, not while it is still running.
    server.Join();
    // Tested before the code, so that a timeout is reported as such and not as a missing
    // authorization code.
    if (server.IsTimeout()) {
        LOG_ERROR("Authorization timeout after " + timeout + "s");
        throw std::runtime_error("Authentication timeout");
    }
    const std::string code = server.GetCode();
    if (code.empty()) {
        LOG_ERROR("Authorization failed: No authorization code received from IdP");
        throw std::runtime_error("Authorization failed: No authorization code received from IdP");
    }
    LOG_INFO("User authentication completed successfully");
    LOG_INFO("Authorization code obtained successfully from IdP");
    return {code, verifier};
}

std::pair<std::string, std::string> OidcIdpAuthCodeWorkflow::ExchangeAuthCodeForIdTokenFromIdP(
    const std::string& clientId, const std::string& clientSecret, const std::string& code,
    const std::string& codeVerifier, const std::string& port) {
    LOG_DEBUG("Fetching id token from IdP");
    std::map<std::string, std::string> form = {{"client_id", clientId},
                                               {"code", code},
                                               {"code_verifier", codeVerifier},
                                               {"grant_type", "authorization_code"},
                                               {"redirect_uri", RedirectUri(port)}};
    // The field is sent only when a secret is configured. A public client has none and proves
    // itself by the code verifier alone.
    if (!clientSecret.empty()) form["client_secret"] = clientSecret;
    auto tokens = MakeTokenRequest(form);
    LOG_DEBUG("Successfully obtained ID token from IdP");
    return tokens;
}

std::shared_ptr<TokenCacheEntry> OidcIdpAuthCodeWorkflow::RefreshToken(const std::string& refreshToken) {
    LOG_DEBUG("Refreshing IdP id Token");
    secrets_.Keep(refreshToken);
    const std::string clientId = settings_.GetParameter("client_id");
    const std::string clientSecret = settings_.GetParameter("client_secret");
    std::map<std::string, std::string> form = {
        {"client_id", clientId}, {"grant_type", "refresh_token"}, {"refresh_token", refreshToken}};
    if (!clientSecret.empty()) form["client_secret"] = clientSecret;
    const auto [idToken, newRefreshToken] = MakeTokenRequest(form);
    // The refreshed token must name an algorithm, carry this client id as its audience and still
    // be unexpired before an entry is made from it.
    if (!JwtTokenUtil::ValidateJwtToken(idToken, clientId)) {
        throw std::runtime_error("Invalid IdP id token received from refresh");
    }
    auto entry = EntryOf(idToken, newRefreshToken);
    LOG_DEBUG("Successfully refreshed IdP token");
    return entry;
}

std::pair<std::string, std::string> OidcIdpAuthCodeWorkflow::MakeTokenRequest(
    const std::map<std::string, std::string>& form) {
    const std::string body = EncodeForm(form);
    // In the interactive path GetAuthorizationEndpoint has already filled both endpoints. When a
    // refresh is the first use of the service, this call starts the discovery and may throw its
    // errors.
    const Tav::Http::URI uri(configurationService_->GetTokenEndpoint());

    Tav::Client::ClientConfiguration configuration(true, "legacy", true);
    InitializeProxyOptionsForIdP(configuration, settings_);
    InitializeClientCertificateForIdP(configuration, settings_);
    const std::shared_ptr<Tav::Http::HttpClient> client = Tav::Http::CreateHttpClient(configuration);
    if (!client) throw std::runtime_error("Failed to create HTTP client");

    const std::shared_ptr<Tav::Http::HttpRequest> request = Tav::Http::CreateHttpRequest(
        uri, Tav::Http::HttpMethod::HTTP_POST, Tav::Utils::Stream::DefaultResponseStreamFactoryMethod);
    if (!request) throw std::runtime_error("Token request failed");
    request->SetSensitiveBody(true);  // the form holds the code or refresh token, the reply the tokens
    request->SetHeaderValue("Content-Type", "application/x-www-form-urlencoded");
    // Counts the bytes after encoding, which are exactly those written to the content stream
    // below.
    request->SetHeaderValue("Content-Length", std::to_string(body.size()));
    auto content = std::make_shared<std::stringstream>();
    *content << body;
    request->AddContentBody(content);

    const std::shared_ptr<Tav::Http::HttpResponse> response = client->MakeRequest(request, nullptr, nullptr);
    // Looked at before the status, because a transfer that failed would otherwise end in the
    // general message below and lose its reason.
    if (response && response->HasClientError()) {
        // The transport's reason (a certificate that cannot be verified, a refused connection) is
        // what the user needs to act on; it never holds the form or the reply.
        const std::string text = "Token request failed: " + response->GetClientErrorMessage();
        LOG_ERROR(text);
        throw std::runtime_error(text);
    }
    // A refusal by the provider, for instance 400 for an expired code, ends here with the general
    // text, and the reply body is not read.
    if (!response || static_cast<int>(response->GetResponseCode()) != 200) {
        throw std::runtime_error("Token request failed");
    }
    std::string text;
    std::iostream& stream = response->GetResponseBody();
    if (stream.good()) {
        std::ostringstream collected;
        collected << stream.rdbuf();
        text = collected.str();
    }
    const Tav::Utils::Json::JsonValue json(text);
    // Only "id_token" is required. A reply without "refresh_token" is accepted and gives an empty
    // string in its place.
    if (!json.WasParseSuccessful() || !json.View().ValueExists("id_token")) {
        throw std::runtime_error("Invalid token response");
    }
    const Tav::Utils::Json::JsonView view = json.View();
    const std::string refresh = view.ValueExists("refresh_token") ? view.GetString("refresh_token") : std::string();
    const std::string id = view.GetString("id_token");
    // Both tokens are handed to secrets_ before they leave this method, so this holds for the
    // interactive path and the refresh alike.
    secrets_.Keep(id);
    secrets_.Keep(refresh);
    return {id, refresh};
}
