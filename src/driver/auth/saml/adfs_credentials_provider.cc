/*
 * Turns connection settings into a SAML assertion by walking an HTML sign-in form. Construction
 * checks the settings, and GetSamlAssertion then picks a branch from UID and PWD. The form branch
 * builds one base URI, fetches the sign-on page from it, joins the scraped form action to the same
 * base and posts the credentials there. The steps share only settings_ and local variables, so
 * each call starts a new sign-in. Failures leave as exceptions, not as an empty assertion.
 */
#include "auth/saml/adfs_credentials_provider.h"

#include <memory>
#include <stdexcept>
#include <unordered_map>

#include <tav/core/client/client_configuration.h>
#include <tav/core/http/http_client_factory.h>
#include <tav/core/utils/stream/response_stream.h>

#include "auth/http/curl_client.h"
#include "auth/parameter_validation.h"
#include "auth/saml/saml_html_form.h"
#include "logger.h"
#include "client_options.h"

namespace {
// The captured group has to start with a slash because it is appended to the base URI.
// action="/adfs/ls/?a=1" yields /adfs/ls/?a=1, while an action holding an absolute URL does not
// match, so the password goes to the configured host and port.
constexpr char ADFS_ACTION_PATTERN[] = R"(action="(/[^\"]+)\")";
const char kDefaultRelyingParty[] = "urn:corvane:webservices";
}  // namespace

AdfsCredentialsProvider::AdfsCredentialsProvider(const ConnectionSettings& settings)
    : SamlCredentialsProvider(settings) {
    LOG_TRACE();
    LOG_INFO("[ADFS] Setting up ADFS authentication");
    // During construction a virtual call resolves to this class's version, so an override in a
    // further derived class would not run here.
    ValidateConnectionParameters(settings);
}

AdfsCredentialsProvider::~AdfsCredentialsProvider() = default;

void AdfsCredentialsProvider::ValidateConnectionParameters(const ConnectionSettings& settings) {
    LOG_TRACE();
    LOG_DEBUG("[ADFS] Validating ADFS connection parameters");
    // The order decides which message the caller sees: the first failing check throws, so a
    // missing host or port is reported ahead of an incomplete UID and PWD pair.
    for (const Validator check : {&ValidateAdfsRequiredParameters, &ValidateAdfsFormParameters}) {
        const ValidationResult result = check(settings);
        if (!IsValid(result)) {
            LOG_ERROR("[ADFS] Connection parameter validation failed: " + ValidationMessage(result));
            throw std::runtime_error(ValidationMessage(result));
        }
    }
    LOG_DEBUG("[ADFS] Connection parameters validated successfully");
}

std::string AdfsCredentialsProvider::GetSamlAssertion() {
    LOG_INFO("[ADFS] Starting ADFS authentication flow");
    // Both must be missing to leave the form branch. With only one missing the constructor has
    // already thrown, so FormBasedAuthentication can read both.
    if (settings_.IsParamMissing("UID") && settings_.IsParamMissing("PWD")) {
        LOG_DEBUG("[ADFS] Using Windows Integrated Authentication");
        return WindowsIntegratedAuthentication();
    }
    LOG_DEBUG("[ADFS] Using form-based authentication");
    return FormBasedAuthentication();
}

std::string AdfsCredentialsProvider::FormBasedAuthentication() {
    LOG_TRACE();
    Tav::Client::ClientConfiguration configuration(true, "legacy", true);
    // Proxy and certificate settings go into the configuration before the client is built from it;
    // the client then serves both requests, as a second one would lack the first one's cookies.
    InitializeProxyOptionsForIdP(configuration, settings_);
    InitializeClientCertificateForIdP(configuration, settings_);
    const auto client = std::make_shared<CurlHttpClient>(configuration);

    const std::string baseUri = GetAdfsBaseUri();
    LOG_DEBUG("[ADFS] Connecting to ADFS endpoint: " + baseUri);
    const auto signOnRequest = CreateHttpRequest(Tav::Http::HttpMethod::HTTP_GET, BuildAdfsRequestUri(baseUri), {}, "");
    const auto signOnPage = SendHttpRequest(client, signOnRequest);
    const std::string page = GetRequestBodyAsString(signOnPage->GetResponseBody());

    // A page without a matching action throws here, before the password is put into any request.
    const std::string actionUri = baseUri + ExtractAssertion(page, ADFS_ACTION_PATTERN);
    LOG_TRACE("[ADFS] Using action URI: " + actionUri);
    const std::unordered_map<std::string, std::string> headers = {
        {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    const std::unordered_map<std::string, std::string> fields = {{"username", settings_.GetParameter("UID")},
                                                                 {"password", settings_.GetParameter("PWD")}};
    const auto reply = SendHttpRequest(
        client, CreateHttpRequest(Tav::Http::HttpMethod::HTTP_POST, actionUri, headers, CreateRequestBody(fields)));
    // The same extractor now runs with the SAML pattern on the second page, so a missing response
    // field ends in an exception rather than a return.
    const std::string assertion = ExtractAssertion(GetRequestBodyAsString(reply->GetResponseBody()), SAML_PATTERN);
    // Success only once the reply proved it: after a wrong password the sign-in page comes back
    // with status 200 and no SAML response.
    LOG_INFO("[ADFS] Successfully completed form-based ADFS authentication");
    return assertion;
}

std::string AdfsCredentialsProvider::WindowsIntegratedAuthentication() {
    LOG_ERROR("[ADFS] Windows Integrated Authentication is not supported on this platform");
    throw std::runtime_error("Windows integrated authentication is only supported on Windows.");
}

std::string AdfsCredentialsProvider::GetAdfsBaseUri() {
    // The port is always written out, even 443, and there is no trailing slash: callers append
    // paths that begin with one.
    return "https://" + settings_.GetParameter("idp_host") + ":" + settings_.GetParameter("idp_port");
}

std::string AdfsCredentialsProvider::BuildAdfsRequestUri(const std::string& baseUri) {
    const std::string relyingParty = settings_.GetParameter("LoginToRP");
    // An empty LoginToRP counts as unset and selects the default relying party.
    return baseUri + "/adfs/ls/IdpInitiatedSignOn.aspx?loginToRp=" +
           (relyingParty.empty() ? std::string(kDefaultRelyingParty) : relyingParty);
}
