/*
 * Fetches the sign-in page of a PingFederate server, fills the user name and password into its
 * form and posts it back to obtain a SAML response. The constructor refuses settings that fail
 * validation, so GetSamlAssertion builds its URL without checking the keys again. Each sign-in
 * creates its own client and keeps nothing in the object afterwards. The base class calls
 * GetSamlAssertion when its cached credentials are empty or near expiry, and turns the returned
 * text into credentials.
 */
#include "auth/saml/ping_credentials_provider.h"

#include <memory>
#include <stdexcept>

#include <tav/core/client/client_configuration.h>
#include <tav/core/http/http_client_factory.h>
#include <tav/core/utils/stream/response_stream.h>

#include "auth/http/curl_client.h"
#include "auth/parameter_validation.h"
#include "auth/saml/saml_html_form.h"
#include "logger.h"
#include "client_options.h"

PingCredentialsProvider::PingCredentialsProvider(const ConnectionSettings& settings)
    : SamlCredentialsProvider(settings) {
    LOG_INFO("[PING] Setting up Ping Identity authentication");
    // While this constructor runs, the virtual call resolves to the version in this class, so an
    // override in a further subclass would not take part.
    ValidateConnectionParameters(settings);
}

PingCredentialsProvider::~PingCredentialsProvider() = default;

void PingCredentialsProvider::ValidateConnectionParameters(const ConnectionSettings& settings) {
    LOG_DEBUG("[PING] Validating Ping Identity connection parameters");
    const ValidationResult result = ValidatePingRequiredParameters(settings);
    if (!IsValid(result)) {
        LOG_ERROR("[PING] Connection parameter validation failed: " + ValidationMessage(result));
        throw std::runtime_error(ValidationMessage(result));
    }
    LOG_DEBUG("[PING] Connection parameters validated successfully");
}

std::unordered_map<std::string, std::string> PingCredentialsProvider::GetKeyValuePairFromInputTag(
    const std::vector<std::string>& tags) {
    std::unordered_map<std::string, std::string> fields;
    for (const std::string& tag : tags) {
        const std::string name = GetValueByKeyFromInputTag(tag, "name");
        const std::string value = GetValueByKeyFromInputTag(tag, "value");
        // Matching is case-sensitive and the order decides: "userpass" holds both words and gets
        // UID. These two branches ignore the tag's own value, so the empty boxes of a sign-in form
        // are filled too.
        if (name.find("user") != std::string::npos || name.find("email") != std::string::npos) {
            fields[name] = settings_.GetParameter("UID");
        } else if (name.find("pass") != std::string::npos) {
            fields[name] = settings_.GetParameter("PWD");
        } else if (!name.empty() && !value.empty()) {
            // Carries over preset fields, such as hidden form state, that the server expects back.
            // A tag without a name or with an empty value is not posted.
            fields[name] = value;
        }
    }
    return fields;
}

std::string PingCredentialsProvider::GetSamlAssertion() {
    LOG_INFO("[PING] Starting Ping Identity authentication flow");
    Tav::Client::ClientConfiguration configuration(true, "legacy", true);
    InitializeProxyOptionsForIdP(configuration, settings_);
    InitializeClientCertificateForIdP(configuration, settings_);
    const auto client = std::make_shared<CurlHttpClient>(configuration);

    const std::string host = settings_.GetParameter("idp_host");
    std::string uri = "https://" + host + ":" + settings_.GetParameter("idp_port") +
                      "/idp/startSSO.ping?PartnerSpId=" + settings_.GetParameter("partner_spid");
    // The parameter is appended as written, so one setting can carry several pairs, as in
    // "a=1&b=2".
    if (!settings_.IsParamMissing("ping_uri_param")) uri += "&" + settings_.GetParameter("ping_uri_param");
    LOG_DEBUG("[PING] Connecting to Ping Identity endpoint: " + host);

    const auto startPage = SendHttpRequest(client, CreateHttpRequest(Tav::Http::HttpMethod::HTTP_GET, uri, {}, ""));
    const std::string page = GetRequestBodyAsString(startPage->GetResponseBody());
    LOG_DEBUG("[PING] Received HTML response from Ping Identity");

    const auto fields = GetKeyValuePairFromInputTag(GetInputTagFromHtmlResponse(page));
    const std::unordered_map<std::string, std::string> headers = {
        {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    const auto reply = SendHttpRequest(
        client, CreateHttpRequest(Tav::Http::HttpMethod::HTTP_POST, uri, headers, CreateRequestBody(fields)));
    return ExtractAssertion(GetRequestBodyAsString(reply->GetResponseBody()), SAML_PATTERN);
}
