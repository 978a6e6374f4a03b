/*
 * Runs one browser sign-in against a local listener and hands back the posted SAML text.
 * Construction validates the settings and fills in missing defaults, which GetSamlAssertion then
 * reads without a fallback of its own. That method starts the listener, waits until it is ready,
 * opens the login page, joins the listener and cleans up what it received, with EraseLineFeeds as
 * the last step.
 */
#include "auth/saml/browser_saml_credentials_provider.h"

#include <stdexcept>

#include <tav/core/utils/string_utils.h>

#include "auth/providers/authentication_utils.h"
#include "auth/http/web_server.h"
#include "auth/parameter_validation.h"
#include "logger.h"

namespace {
const char kDefaultTimeout[] = "120";
const char kDefaultListenPort[] = "7890";
}  // namespace

BrowserSamlCredentialsProvider::BrowserSamlCredentialsProvider(const ConnectionSettings& settings)
    : SamlCredentialsProvider(settings) {
    LOG_INFO("[BROWSER_SAML] Setting up browser-based SAML authentication");
    ValidateConnectionParameters(settings);
}

BrowserSamlCredentialsProvider::~BrowserSamlCredentialsProvider() = default;

void BrowserSamlCredentialsProvider::ValidateConnectionParameters(const ConnectionSettings& settings) {
    LOG_DEBUG("[BROWSER_SAML] Validating browser SAML connection parameters");
    const ValidationResult result = ValidateBrowserSamlRequiredParameters(settings);
    if (!IsValid(result)) {
        LOG_ERROR("[BROWSER_SAML] Connection parameter validation failed: " + ValidationMessage(result));
        throw std::runtime_error(ValidationMessage(result));
    }
    if (settings_.IsParamMissing("timeout")) {
        settings_.SetParameter("timeout", kDefaultTimeout);
        LOG_TRACE("[BROWSER_SAML] Default timeout set: ", kDefaultTimeout);
    }
    if (settings_.IsParamMissing("listen_port")) {
        settings_.SetParameter("listen_port", kDefaultListenPort);
        LOG_TRACE("[BROWSER_SAML] Default listen port set: ", kDefaultListenPort);
    }
    LOG_DEBUG("[BROWSER_SAML] Connection parameters validated successfully");
}

std::string BrowserSamlCredentialsProvider::GetSamlAssertion() {
    LOG_INFO("[BROWSER_SAML] Starting browser-based SAML authentication flow");
    const std::string state = GenerateState();
    const std::string timeout = settings_.GetParameter("timeout");
    const std::string port = settings_.GetParameter("listen_port");
    LOG_DEBUG("[BROWSER_SAML] Configuring web server - port: " + port + ", timeout: " + timeout + "s");

    WEBServer server(state, port, timeout);
    // Set before LaunchServer, so that the listener expects a SAML response form from its very
    // first request.
    server.SetCallbackKind(WEBServer::CallbackKind::SAML_RESPONSE);
    server.LaunchServer();
    WaitForServer(server);
    LOG_DEBUG("[BROWSER_SAML] Local web server started and listening for SAML response");

    LOG_DEBUG("[BROWSER_SAML] Launching browser for SAML authentication");
    LaunchBrowser(settings_.GetParameter("login_url"));
    server.Join();
    // The outcome is read only after Join, when the listener has finished. A timeout is thrown
    // here and not passed on as an empty response.
    if (server.IsTimeout()) {
        LOG_ERROR("[BROWSER_SAML] Browser authentication timeout exceeded");
        throw std::runtime_error("Connection timeout. Please verify the connection settings.");
    }
    // Percent-decoding must come first: line breaks posted as %0D%0A become CR LF pairs only then,
    // and EraseLineFeeds would miss them in their encoded form.
    std::string response = Tav::Utils::StringUtils::URLDecode(server.GetSamlResponse().c_str());
    EraseLineFeeds(response);
    LOG_TRACE("[BROWSER_SAML] Cleaned line feeds from SAML response");
    LOG_INFO("[BROWSER_SAML] Successfully obtained SAML assertion from browser");
    return response;
}

void EraseLineFeeds(std::string& text) {
    // Erasing a pair can join a CR before it to an LF after it: look again one character back.
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at == 0 ? 0 : at - 1)) {
        // In CR CR LF LF the pair at 1 goes first, which leaves CR LF; the search resumes at 0 and
        // removes that too, so the text ends up empty.
        text.erase(at, 2);
    }
}
