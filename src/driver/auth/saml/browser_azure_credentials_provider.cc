/*
 * Turns a browser sign-in into a SAML response in three steps that GetSamlAssertion runs in order:
 * obtain a code through a loopback listener, trade the code for a token over HTTP, and repackage
 * the token. An empty code or token stops the chain with its own error text. The steps share
 * settings_: validation in the constructor fills in the timeout, and the first step stores the
 * listener's port there for the second, so RequestAccessToken depends on RequestAuthorizationCode
 * having run. GetTAVCredentials drives the chain and keeps the resulting credentials for later
 * calls.
 */
#include "auth/saml/browser_azure_credentials_provider.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include <tav/core/client/client_configuration.h>
#include <tav/core/utils/json/json_serializer.h>

#include "auth/providers/authentication_utils.h"
#include "auth/saml/azure_sign_in_host.h"
#include "auth/http/curl_client.h"
#include "auth/http/parser.h"
#include "auth/http/web_server.h"
#include "auth/parameter_validation.h"
#include "auth/saml/saml_html_form.h"
#include "logger.h"
#include "base64.h"
#include "client_options.h"

const char AUTH_CODE_ERROR[] = "Failed to retrieve authorization code. Please verify the connection settings.";
const char ACCESS_CODE_ERROR[] = "Failed to retrieve access token. Please verify the connection settings.";
const char ACCESS_TOKEN[] = "access_token";

namespace {
const char kDefaultTimeout[] = "120";
}  // namespace

BrowserAzureAdCredentialsProvider::BrowserAzureAdCredentialsProvider(const ConnectionSettings& settings)
    : SamlCredentialsProvider(settings) {
    LOG_INFO("[BROWSER_AZURE] Setting up browser-based Azure AD authentication");
    ValidateConnectionParameters(settings);
}

BrowserAzureAdCredentialsProvider::~BrowserAzureAdCredentialsProvider() = default;

// The required keys are checked in the argument, while the default is written to settings_, where
// RequestAuthorizationCode reads it. A timeout already present is left as it is.
void BrowserAzureAdCredentialsProvider::ValidateConnectionParameters(const ConnectionSettings& settings) {
    LOG_DEBUG("[BROWSER_AZURE] Validating browser Azure AD connection parameters");
    const ValidationResult result = ValidateBrowserAzureAdRequiredParameters(settings);
    if (!IsValid(result)) {
        LOG_ERROR("[BROWSER_AZURE] Connection parameter validation failed: " + ValidationMessage(result));
        throw std::runtime_error(ValidationMessage(result));
    }
    if (settings_.IsParamMissing("timeout")) settings_.SetParameter("timeout", kDefaultTimeout);
    LOG_DEBUG("[BROWSER_AZURE] Connection parameters validated successfully");
}

Tav::Auth::TAVCredentials BrowserAzureAdCredentialsProvider::GetTAVCredentials() {
    LOG_DEBUG("[BROWSER_AZURE] Obtaining TAV credentials using browser Azure AD");
    // Held through the whole sign-in, so a second caller waits and can then use the fresh
    // credentials instead of opening another browser window.
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsCredentialsEmpty(credentials_) || IsExpiresSoon(credentials_)) {
        // If either source throws, the assignment does not happen and credentials_ keeps its old
        // value, so the next call tries again.
        credentials_ = settings_.GetAsBool("browser_azure_cache") ? GetTAVCredentialsWithFileCache()
                                                                  : GetTAVCredentialsWithSaml(GetSamlAssertion());
        LOG_DEBUG("[BROWSER_AZURE] Successfully obtained TAV credentials using browser Azure AD");
    }
    return credentials_;
}

std::string BrowserAzureAdCredentialsProvider::GetSamlAssertion() {
    LOG_INFO("[BROWSER_AZURE] Starting browser-based Azure AD authentication flow");
    const std::string code = RequestAuthorizationCode();
    KeepSecret(code);
    if (code.empty()) {
        LOG_ERROR("[BROWSER_AZURE] Failed to obtain authorization code from browser");
        throw std::runtime_error(AUTH_CODE_ERROR);
    }
    const std::string token = RequestAccessToken(code);
    KeepSecret(token);
    if (token.empty()) {
        LOG_ERROR("[BROWSER_AZURE] Failed to obtain access token from Azure AD");
        throw std::runtime_error(ACCESS_CODE_ERROR);
    }
    LOG_INFO("[BROWSER_AZURE] Successfully obtained SAML assertion from browser Azure AD");
    return RetrieveSamlFromAccessToken(token);
}

// The order of the steps matters: the listener must be up before its port can be read, the port
// must be known before the URL is built, and the browser may open only once something is listening
// for its callback. Join then blocks until the listener has finished.
std::string BrowserAzureAdCredentialsProvider::RequestAuthorizationCode() {
    LOG_INFO("[BROWSER_AZURE] Starting browser-based authorization flow");
    const std::string state = GenerateState();
    // Port "0" asks the system for a free port, so sign-ins running at once do not compete for a
    // fixed one.
    WEBServer server(state, "0", settings_.GetParameter("timeout"));
    server.LaunchServer();
    WaitForServer(server);
    const std::string port = std::to_string(server.GetListenPort());
    // RequestAccessToken rebuilds the redirect URI from this value; OAuth 2.0 requires the token
    // request to repeat the URI of the authorization request exactly.
    settings_.SetParameter("listen_port", port);

    const std::string url = GetAzureAdBaseUrl() + "/" + settings_.GetParameter("idp_tenant") +
                            "/oauth2/authorize?client_id=" + settings_.GetParameter("client_id") +
                            "&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A" + port + "%2Fquarry" +
                            "&response_mode=form_post&scope=openid" + "&state=" + state;
    LOG_DEBUG("[BROWSER_AZURE] Launching browser for Azure AD authentication");
    LaunchBrowser(url);
    server.Join();
    // Tested before the code is read, to keep a timeout distinct from AUTH_CODE_ERROR, which
    // GetSamlAssertion raises for an empty code.
    if (server.IsTimeout()) {
        LOG_ERROR("[BROWSER_AZURE] Browser authentication timeout exceeded");
        throw std::runtime_error("Connection timeout. Please verify the connection settings.");
    }
    LOG_DEBUG("[BROWSER_AZURE] Authorization code received from browser");
    return server.GetCode();
}

std::string BrowserAzureAdCredentialsProvider::RequestAccessToken(const std::string& code) {
    LOG_TRACE();
    const std::unordered_map<std::string, std::string> headers = {
        {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}, {"Accept", "application/json"}};
    const std::string clientId = settings_.GetParameter("client_id");
    // The redirect URI is written unescaped here, unlike in the authorization URL. Both must name
    // the same port and path, so Parser::HTTP_URI has to agree with the "/quarry" spelled out
    // there.
    const std::unordered_map<std::string, std::string> fields = {
        {"grant_type", "authorization_code"},
        {"requested_token_type", "urn:ietf:params:oauth:token-type:saml2"},
        {"scope", "openid"},
        {"client_id", clientId},
        {"code", code},
        {"redirect_uri", "http://localhost:" + settings_.GetParameter("listen_port") + Parser::HTTP_URI},
        {"resource", clientId},
    };
    Tav::Client::ClientConfiguration configuration(true, "legacy", true);
    InitializeProxyOptionsForIdP(configuration, settings_);
    InitializeClientCertificateForIdP(configuration, settings_);
    const auto client = std::make_shared<CurlHttpClient>(configuration);

    const std::string url = GetAzureAdBaseUrl() + "/" + settings_.GetParameter("idp_tenant") + "/oauth2/token";
    LOG_DEBUG("[BROWSER_AZURE] Exchanging authorization code for access token");
    const auto response = SendHttpRequest(
        client, CreateHttpRequest(Tav::Http::HttpMethod::HTTP_POST, url, headers, CreateRequestBody(fields)));
    // Any other status ends the exchange before the body is parsed, so an error reply in JSON
    // counts as a failed request, not as a missing token.
    if (static_cast<int>(response->GetResponseCode()) != 200) {
        LOG_ERROR("[BROWSER_AZURE] Failed to get OK code from request");
        throw std::runtime_error(
            "Azure AD request failed. Please check connection parameters (tenant id, client id, etc).");
    }
    const Tav::Utils::Json::JsonValue json(response->GetResponseBody());
    if (!json.WasParseSuccessful()) {
        LOG_ERROR("[BROWSER_AZURE] Failed to parse JSON in the response body");
        throw std::runtime_error("There was a problem parsing JSON in the response body.");
    }
    LOG_DEBUG("[BROWSER_AZURE] Access token received successfully from Azure AD");
    const Tav::Utils::Json::JsonView view = json.View();
    // Each test relies on the one before: the reply is an object, the member exists, the member is
    // a string. Failing one gives "", which GetSamlAssertion turns into ACCESS_CODE_ERROR.
    if (!view.IsObject() || !view.ValueExists(ACCESS_TOKEN) || !view.GetObject(ACCESS_TOKEN).IsString()) return {};
    return view.GetString(ACCESS_TOKEN);
}

std::string BrowserAzureAdCredentialsProvider::RetrieveSamlFromAccessToken(const std::string& token) {
    LOG_DEBUG("[BROWSER_AZURE] Converting access token to SAML assertion");
    const std::string saml =
        EncodeStringBase64(WrapAzureSamlAssertion(DecodeBase64EncodedString(FixAzureEncodedAssertion(token))));
    LOG_DEBUG("[BROWSER_AZURE] SAML assertion generated successfully");
    return saml;
}

// The number becomes part of the cache file's name, so it covers the settings that tell one
// sign-in's credentials from another's. Changing the list changes the names.
size_t BrowserAzureAdCredentialsProvider::GeneratePluginHashCode(const ConnectionSettings& settings) {
    LOG_TRACE();
    return static_cast<size_t>(
        GetHashKeyFromParams({"DSN", "idp_tenant", "client_id", "preferred_role", "duration"}, settings));
}

std::string BrowserAzureAdCredentialsProvider::GetCredentialsCacheFileName() {
    LOG_TRACE();
    const std::string name = std::to_string(GeneratePluginHashCode(settings_)) + "_odbc_azure";
    // USERPROFILE names the folder where the desktop platform keeps it; HOME stands in where that
    // variable is not set.
    const char* folder = std::getenv("USERPROFILE");
    if (folder == nullptr) folder = std::getenv("HOME");
    const std::string path = std::string(folder != nullptr ? folder : ".") + "\\" + name;
    LOG_TRACE("[BROWSER_AZURE] Credentials cache file path: " + path);
    return path;
}
