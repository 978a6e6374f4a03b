/*
 * Obtains a SAML assertion with a single token request, with no HTML page involved. The user name,
 * password and client credentials go out in one form POST, and the JSON reply carries the
 * assertion as an encoded token. That token is decoded, wrapped and encoded again before it is
 * returned. Settings are checked at construction, and GetSamlAssertion relies on that check
 * without repeating it.
 */
#include "auth/saml/azure_credentials_provider.h"

#include <memory>
#include <stdexcept>
#include <unordered_map>

#include <tav/core/client/client_configuration.h>
#include <tav/core/http/http_types.h>
#include <tav/core/utils/json/json_serializer.h>

#include "auth/providers/authentication_utils.h"
#include "auth/saml/azure_sign_in_host.h"
#include "auth/http/curl_client.h"
#include "auth/parameter_validation.h"
#include "auth/saml/saml_html_form.h"
#include "logger.h"
#include "base64.h"
#include "client_options.h"

const char AZURE_AUTH_API_ENDPOINT[] = "/oauth2/token";
const char AZURE_ACCESS_TOKEN[] = "access_token";

AzureCredentialsProvider::AzureCredentialsProvider(const ConnectionSettings& settings)
    : SamlCredentialsProvider(settings) {
    LOG_INFO("[AZURE] Setting up Azure AD authentication");
    // The qualified name fixes the call to this class's check, which is also what virtual dispatch
    // would pick while the object is being constructed.
    AzureCredentialsProvider::ValidateConnectionParameters(settings);
}

AzureCredentialsProvider::~AzureCredentialsProvider() = default;

void AzureCredentialsProvider::ValidateConnectionParameters(const ConnectionSettings& settings) {
    LOG_DEBUG("[AZURE] Validating Azure AD connection parameters");
    const ValidationResult result = ValidateAzureAdRequiredParameters(settings);
    if (!IsValid(result)) {
        LOG_ERROR("[AZURE] Connection parameter validation failed: " + ValidationMessage(result));
        // Thrown from the constructor, this means no provider object exists with incomplete
        // settings.
        throw std::runtime_error(ValidationMessage(result));
    }
    LOG_DEBUG("[AZURE] Connection parameters validated successfully");
}

std::string AzureCredentialsProvider::GetSamlAssertion() {
    LOG_INFO("[AZURE] Starting Azure AD authentication flow");
    // The tenant forms the middle of the path: idp_tenant "t1" gives the base URL followed by
    // /t1/oauth2/token.
    const std::string url = GetAzureAdBaseUrl() + "/" + settings_.GetParameter("idp_tenant") + AZURE_AUTH_API_ENDPOINT;
    LOG_TRACE("[AZURE] Azure SAML URI: " + url);

    const std::string clientId = settings_.GetParameter("client_id");
    // The requested token type asks for a SAML 2.0 assertion, which still arrives under
    // access_token. The client id is sent as resource too, so the token is issued for the
    // application itself.
    const std::unordered_map<std::string, std::string> fields = {
        {"grant_type", "password"},
        {"requested_token_type", "urn:ietf:params:oauth:token-type:saml2"},
        {"username", settings_.GetParameter("UID")},
        {"password", settings_.GetParameter("PWD")},
        {"client_secret", settings_.GetParameter("client_secret")},
        {"client_id", clientId},
        {"resource", clientId},
    };
    const std::unordered_map<std::string, std::string> headers = {
        {"Accept", "application/json"},
        {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
    };
    const auto request = CreateHttpRequest(Tav::Http::HttpMethod::HTTP_POST, url, headers, CreateRequestBody(fields));

    Tav::Client::ClientConfiguration configuration(true, "legacy", true);
    // Both calls must come before the client is constructed, since it takes its proxy and
    // certificate settings from this configuration.
    InitializeProxyOptionsForIdP(configuration, settings_);
    InitializeClientCertificateForIdP(configuration, settings_);
    std::shared_ptr<Tav::Http::HttpClient> client = std::make_shared<CurlHttpClient>(configuration);
    const auto response = SendHttpRequest(client, request);

    const Tav::Utils::Json::JsonValue reply(response->GetResponseBody());
    // A body that is not JSON, such as a proxy's HTML page, stops here before any field is read.
    if (!reply.WasParseSuccessful()) {
        throw std::runtime_error("There was a problem parsing the JSON file in the response body");
    }
    LOG_DEBUG("[AZURE] Successfully received and parsed JSON response from Azure AD");
    const std::string token = reply.View().GetString(AZURE_ACCESS_TOKEN);
    KeepSecret(token);

    // The token has to be decoded before wrapping because Base64 turns each 3 bytes into 4
    // characters: text put around the encoded form would not decode as one document. The fix-up
    // comes first, as the decoder works on its result.
    const std::string assertion = DecodeBase64EncodedString(FixAzureEncodedAssertion(token));
    const std::string encoded = EncodeStringBase64(WrapAzureSamlAssertion(assertion));
    LOG_INFO("[AZURE] Successfully obtained SAML assertion from Azure AD");
    return encoded;
}
