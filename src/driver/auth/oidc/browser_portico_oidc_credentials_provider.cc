/*
 * Signs a user in through the device authorization grant and trades the resulting access token for
 * role credentials. GetTAVCredentials runs the whole sequence under the mutex:
 * GetPorticoBearerToken registers a client, starts the authorization and shows the code,
 * RequestAndPollForAccessToken waits for the user's approval, and GetTAVCredentialsWithPorticoOIDC
 * makes the role call. Only the final credentials are kept in the provider; the client id, secrets
 * and access token are passed along as locals. Service failures are turned into exceptions by
 * ThrowOnFailureResponse, so each step can rely on the result of the one before.
 */
#include "auth/oidc/browser_portico_oidc_credentials_provider.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <platform/device_code_display.h>
#include <tav/core/utils/date_time.h>
#include <tav/core/utils/process_exit.h>
#include <tav/core/utils/string_utils.h>
#include <tav/portico/portico_client.h>
#include <tav/portico_oidc/portico_oidc_client.h>

#include "auth/providers/authentication_utils.h"
#include "auth/parameter_validation.h"
#include "logger.h"
#include "client_options.h"
#include "text_utils.h"

namespace {

constexpr char CLIENT_NAME[] = "CorvaneQuarryODBCDriver";
constexpr char CLIENT_TYPE[] = "public";
// The grant type that RFC 8628 defines for redeeming a device code at the token endpoint.
constexpr char GRANT_TYPE[] = "urn:ietf:params:oauth:grant-type:device_code";
// Compared with the numeric error type of a failed CreateToken call; it is the one failure that
// keeps the polling loop going.
constexpr int kAuthorizationPending = 129;
constexpr int kMinimumPollingSeconds = 60;
constexpr std::chrono::milliseconds kPollingInterval(500);

std::string DisplayCodeMessage() {
    return "Verify the code opened on the browser page: ";
}

// These two names end up in the exception text, so that the user can tell which of the two
// services refused or could not be reached.
constexpr char kOidcService[] = "the sign-on portal's OIDC service";
constexpr char kPortal[] = "the sign-on portal";

// "<what failed> <what the service said, or that it could not be reached>", such as "Failed to
// register client. Could not reach the sign-on portal's OIDC service (curlCode: 7, ...)".
template <typename Outcome>
void ThrowOnFailureResponse(const Outcome& outcome, const std::string& failed, const char* service) {
    // A template because the four calls checked here return different outcome types. After it
    // returns, the caller may read GetResult().
    if (outcome.IsSuccess()) return;
    const auto& error = outcome.GetError();
    LOG_ERROR("Error:", static_cast<int>(error.GetErrorType()), "Code:", static_cast<int>(error.GetResponseCode()),
              "Exception:", error.GetExceptionName(), "Message:", error.GetMessage());
    throw std::runtime_error(failed + " " + ServiceCallErrorText(error, service));
}

// Whether `text` holds a character a terminal acts on instead of showing it: a C0 control, DEL, a
// C1 control (U+0080..U+009F), or a byte 80..9F outside a well-formed UTF-8 sequence (which a
// terminal reading 8-bit controls takes as a C1 control).
bool HoldsTerminalControl(const std::string& text) {
    // Plain char may be signed. Without the cast, a byte such as 0xC3 would be negative, pass the
    // test for being below 0x20 and make every non-ASCII code look like a control.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = byte(i);
        if (c < 0x20 || c == 0x7F) return true;
        const size_t length = Utf8CharacterAt(text, i);
        // Length 0 marks a byte that starts no well-formed character. Bytes above 0x9F are no
        // controls, so the scan steps over just that one byte and resumes at the next.
        if (length == 0) {
            if (c <= 0x9F) return true;  // a stray byte 80..9F
            ++i;
            continue;
        }
        if (c == 0xC2 && byte(i + 1) <= 0x9F) return true;  // U+0080..U+009F
        i += length;
    }
    return false;
}

}  // namespace

// Holds what the OIDC client and the portal client share. Proxy options and the endpoint override
// are added by the callers, since each client has its own override key.
Tav::Client::ClientConfiguration BuildClientConfig(const ConnectionSettings& settings) {
    Tav::Client::ClientConfiguration configuration(true, "legacy", true);
    configuration.region = settings.GetParameter("portico_oidc_region");
    InitializeClientCertificate(configuration, settings);
    return configuration;
}

void InitializeEndpointOverride(Tav::Client::ClientConfiguration& configuration, const ConnectionSettings& settings,
                                const std::string& key) {
    if (settings.IsParamMissing(key)) return;
    configuration.endpointOverride = settings.GetParameter(key);
}

std::vector<std::string> SplitScopes(const std::string& text) {
    std::vector<std::string> scopes;
    // For example, "openid,, profile" yields "openid" and "profile".
    for (const std::string& piece : Tav::Utils::StringUtils::Split(text, ',')) {
        scopes.push_back(Tav::Utils::StringUtils::Trim(piece.c_str()));
    }
    return scopes;
}

// The code lands inside double quotes for the script, which sit inside single quotes for the
// shell, and nothing is escaped here. The text is therefore well formed only for a code that has
// passed VerifyUserCodeFromVsbAndThrow.
std::string GetDisplayCodeCommand(const std::string& userCode) {
    static constexpr char openTerminal[] = "osascript -e 'tell app \"Terminal\" to do script \"echo ";
    return openTerminal + DisplayCodeMessage() + userCode + "\"'";
}

void DisplayUserCode(const std::string& userCode) {
    const std::string text = DisplayCodeMessage() + userCode;
    LOG_INFO(text);
    // A failed display only logs a warning and the sign-in goes on, since the browser page is
    // already open and the code is also in the log message above.
    if (DeviceCodeDisplayShow(text.c_str()) != 0) LOG_WARN("[BROWSER_PORTICO_OIDC] The user code could not be shown");
}

void VerifyUserCodeFromVsbAndThrow(const std::string& userCode) {
    // The characters a shell or the Terminal's script text would read as more than plain text, and
    // the controls a terminal would act on when the code is shown.
    static const char kForbidden[] = "\t\n\r !\"$&'();<>\\`|";
    // The explicit count leaves out the array's terminating NUL. A NUL within the code is still
    // refused, as HoldsTerminalControl treats it as a C0 control. This is a list of refused
    // characters, so a code such as "abcd-1234" passes.
    if (userCode.find_first_of(kForbidden, 0, sizeof kForbidden - 1) != std::string::npos ||
        HoldsTerminalControl(userCode)) {
        THROW_SQL_EXCEPTION("The device code has forbidden symbols.", "HY000", -1);
    }
}

BrowserPorticoOIDCCredentialsProvider::BrowserPorticoOIDCCredentialsProvider(const ConnectionSettings& settings)
    : CredentialsProvider(settings) {
    LOG_INFO("[BROWSER_PORTICO_OIDC] Setting up browser-based Portico OIDC authentication");
    ValidateConnectionParameters(settings_);
}

void BrowserPorticoOIDCCredentialsProvider::ValidateConnectionParameters(const ConnectionSettings& settings) {
    LOG_DEBUG("[BROWSER_PORTICO_OIDC] Validating browser Portico OIDC connection parameters");
    const ValidationResult result = ValidateBrowserPorticoOIDCRequiredParameters(settings);
    if (!IsValid(result)) {
        LOG_ERROR("[BROWSER_PORTICO_OIDC] Connection parameter validation failed: " + ValidationMessage(result));
        throw std::runtime_error(ValidationMessage(result));
    }
    LOG_DEBUG("[BROWSER_PORTICO_OIDC] Connection parameters validated successfully");
}

void BrowserPorticoOIDCCredentialsProvider::GetCredentialsWithFileCache() {
    LOG_ERROR("[BROWSER_PORTICO_OIDC] File cache is only supported on Windows platforms.");
    throw std::runtime_error("File-cache is only supported on Windows platforms.");
}

Tav::Auth::TAVCredentials BrowserPorticoOIDCCredentialsProvider::GetTAVCredentials() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsCredentialsEmpty(credentials_) || IsExpiresSoon(credentials_)) {
        LOG_DEBUG("[BROWSER_PORTICO_OIDC] Obtaining TAV credentials using browser Portico OIDC");
        // This call never returns, so with the cache key set a renewal ends here, before any
        // client is registered or browser opened.
        if (settings_.GetAsBool("portico_oidc_cache")) GetCredentialsWithFileCache();
        const std::string token = GetPorticoBearerToken();
        // Assigned only after both the sign-in and the role call have succeeded. If either throws,
        // the next call starts again from client registration.
        credentials_ = GetTAVCredentialsWithPorticoOIDC(token);
        LOG_DEBUG("[BROWSER_PORTICO_OIDC] Successfully obtained TAV credentials using browser Portico OIDC");
    }
    return credentials_;
}

std::string BrowserPorticoOIDCCredentialsProvider::GetPorticoBearerToken() {
    LOG_INFO("[BROWSER_PORTICO_OIDC] Starting browser-based Portico OIDC authentication flow");
    Tav::Client::ClientConfiguration configuration = BuildClientConfig(settings_);
    InitializeProxyOptionsForClients(configuration, settings_);
    InitializeEndpointOverride(configuration, settings_, "PorticoOIDCEndpointOverride");
    Tav::PorticoOIDC::PorticoOIDCClient client(configuration);

    // Scopes are optional. When the key is missing, SetScopes is not called at all, and
    // RequestAndPollForAccessToken applies the same rule to the token request.
    const bool hasScopes = !settings_.IsParamMissing("portico_oidc_scopes");
    const std::vector<std::string> scopes =
        hasScopes ? SplitScopes(settings_.GetParameter("portico_oidc_scopes")) : std::vector<std::string>();

    Tav::PorticoOIDC::Model::RegisterClientRequest registration;
    registration.SetClientName(CLIENT_NAME);
    registration.SetClientType(CLIENT_TYPE);
    if (hasScopes) registration.SetScopes(scopes);
    // Each sign-in registers its own client. The id and secret it returns must accompany both the
    // authorization request and every token request below.
    const auto registered = client.RegisterClient(registration);
    ThrowOnFailureResponse(registered, "Failed to register client.", kOidcService);
    LOG_DEBUG("[BROWSER_PORTICO_OIDC] Portico OIDC client registered successfully");
    const std::string clientId = registered.GetResult().GetClientId();
    const std::string clientSecret = registered.GetResult().GetClientSecret();
    KeepSecret(clientSecret);

    Tav::PorticoOIDC::Model::StartDeviceAuthorizationRequest start;
    start.SetClientId(clientId);
    start.SetClientSecret(clientSecret);
    start.SetStartUrl(settings_.GetParameter("portico_oidc_start_url"));
    const auto started = client.StartDeviceAuthorization(start);
    ThrowOnFailureResponse(started, "Failed to start device authorization.", kOidcService);
    LOG_DEBUG("[BROWSER_PORTICO_OIDC] Device authorization flow started successfully");
    const std::string deviceCode = started.GetResult().GetDeviceCode();
    KeepSecret(deviceCode);
    const std::string userCode = started.GetResult().GetUserCode();

    // The code is checked before anything is opened or shown.
    VerifyUserCodeFromVsbAndThrow(userCode);
    // The complete verification address already carries the user code, so the user compares the
    // code on the page with the one shown instead of typing it.
    LaunchBrowser(started.GetResult().GetVerificationUriComplete());
    DisplayUserCode(userCode);
    LOG_INFO("[BROWSER_PORTICO_OIDC] Launching browser for Portico OIDC authentication");
    return RequestAndPollForAccessToken(client, clientId, clientSecret, deviceCode);
}

std::string BrowserPorticoOIDCCredentialsProvider::RequestAndPollForAccessToken(
    Tav::PorticoOIDC::PorticoOIDCClient& client, const std::string& clientId, const std::string& clientSecret,
    const std::string& deviceCode) {
    LOG_DEBUG("[BROWSER_PORTICO_OIDC] Polling for Portico OIDC access token");
    const int configured = settings_.GetAsInteger("portico_oidc_timeout");
    // The setting can only lengthen the wait: 30 becomes 60, while 300 stays 300.
    const int limit = configured > kMinimumPollingSeconds ? configured : kMinimumPollingSeconds;

    Tav::PorticoOIDC::Model::CreateTokenRequest request;
    request.SetClientId(clientId);
    request.SetClientSecret(clientSecret);
    request.SetGrantType(GRANT_TYPE);
    request.SetDeviceCode(deviceCode);
    if (!settings_.IsParamMissing("portico_oidc_scopes")) {
        request.SetScope(SplitScopes(settings_.GetParameter("portico_oidc_scopes")));
    }

    const auto start = std::chrono::system_clock::now();
    while (true) {
        // Checked before each request, not during one, so the total wait can exceed the limit by
        // the length of a call and a pause. With a limit of 60 and pauses of 500 ms, at most about
        // 120 requests are sent.
        if (std::chrono::system_clock::now() - start >= std::chrono::seconds(limit)) {
            LOG_ERROR("[BROWSER_PORTICO_OIDC] Portico OIDC token request timed out");
            throw std::runtime_error("Token request timed-out!");
        }
        auto outcome = client.CreateToken(request);
        // Pending means the user has not finished in the browser yet. Any other failure falls
        // through to ThrowOnFailureResponse and ends the sign-in at once.
        if (!outcome.IsSuccess() && static_cast<int>(outcome.GetError().GetErrorType()) == kAuthorizationPending) {
            LOG_TRACE("[BROWSER_PORTICO_OIDC] Polling to get access token.");
            // A true result stops the polling with an exception instead of sending another
            // request, so that the loop does not hold on while the process exits.
            if (Tav::Utils::ProcessExit::SleepFor(kPollingInterval)) {
                throw std::runtime_error(Tav::Utils::ProcessExit::kRefusedMessage);
            }
            continue;
        }
        ThrowOnFailureResponse(outcome, "Failed to get access token.", kOidcService);
        LOG_INFO("[BROWSER_PORTICO_OIDC] Access token retrieved successfully from Portico OIDC");
        KeepSecret(outcome.GetResult().GetAccessToken());
        return outcome.GetResult().GetAccessToken();
    }
}

Tav::Auth::TAVCredentials BrowserPorticoOIDCCredentialsProvider::GetTAVCredentialsWithPorticoOIDC(
    const std::string& accessToken) {
    LOG_DEBUG("[BROWSER_PORTICO_OIDC] Exchanging Portico access token for TAV credentials");
    // A fresh configuration, because this client talks to the portal and takes its override from
    // "PorticoEndpointOverride", not from the key used for the OIDC service.
    Tav::Client::ClientConfiguration configuration = BuildClientConfig(settings_);
    InitializeProxyOptionsForClients(configuration, settings_);
    InitializeEndpointOverride(configuration, settings_, "PorticoEndpointOverride");
    Tav::Portico::PorticoClient client(configuration);

    Tav::Portico::Model::GetRoleCredentialsRequest request;
    request.SetRoleName(settings_.GetParameter("portico_oidc_role_name"));
    request.SetAccountId(settings_.GetParameter("portico_oidc_account_id"));
    request.SetAccessToken(accessToken);
    const auto outcome = client.GetRoleCredentials(request);
    ThrowOnFailureResponse(outcome, "Failed to get TAV temporary credentials.", kPortal);
    LOG_INFO("[BROWSER_PORTICO_OIDC] TAV credentials retrieved successfully from Portico");
    const auto& role = outcome.GetResult().GetRoleCredentials();
    // The expiration is stored with the keys, so GetTAVCredentials can judge from credentials_
    // alone when the next sign-in is due.
    return Tav::Auth::TAVCredentials(role.GetAccessKeyId(), role.GetSecretAccessKey(), role.GetSessionToken(),
                                     Tav::Utils::DateTime(static_cast<int64_t>(role.GetExpiration())));
}
