/*
 * Turns a Base64 SAML response into temporary credentials and caches them. GetTAVCredentials asks
 * the subclass for an assertion when the cache is empty or near expiry, then
 * GetTAVCredentialsWithSaml decodes it, reads the roles through ParseSamlRoles, picks one and
 * calls one of two role services. The decoded XML serves only to choose the role, while the
 * service receives the original Base64 text. The cached credentials are the state shared between
 * callers, and GetTAVCredentials reads and replaces them under the mutex.
 */
#include "auth/saml/saml_credentials_provider.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/client/client_configuration.h>
#include <tav/core/utils/string_utils.h>
#include <tav/core/utils/xml/xml_serializer.h>
#include <tav/corbel/corbel_client.h>
#include <tav/corbel/model/assume_decorated_role_with_saml_request.h>
#include <tav/pylon/model/assume_role_with_saml_request.h>
#include <tav/pylon/pylon_client.h>

#include "logger.h"
#include "sql_exception.h"
#include "base64.h"
#include "client_options.h"

// These three names are passed together to select the role values: Attribute elements whose Name
// is the role URL.
const char SAML_NODE_NAME[] = "Attribute";
const char SAML_ATTR_KEYNAME[] = "Name";
const char SAML_ATTR_ROLE[] = "https://corvane-cloud.com/SAML/Attributes/Role";

namespace {

const char kSamlProviderMarker[] = ":saml-provider/";

// The client configuration of a role call: the service-client proxy and certificate keys, not the
// identity-provider ones.
Tav::Client::ClientConfiguration RoleCallConfiguration(const ConnectionSettings& settings) {
    Tav::Client::ClientConfiguration configuration(true, "legacy", true);
    InitializeProxyOptionsForClients(configuration, settings);
    InitializeClientCertificate(configuration, settings);
    return configuration;
}

// "DurationSeconds" is sent only for a positive duration.
int32_t RequestedDuration(const ConnectionSettings& settings) {
    return settings.GetAsInteger("duration");
}

}  // namespace

// Collects the attribute values first, then folds them into one entry per role. With P1, P2 and P3
// holding the provider marker, the values "R1,P1", "P2,R2", "R1,P3" give (R1,P3), (R2,P2): R1
// keeps its first place but takes the later principal.
SamlRoleTable ParseSamlRoles(const std::string& samlXml) {
    const Tav::Utils::Xml::XmlDocument document = Tav::Utils::Xml::XmlDocument::CreateFromXmlString(samlXml);
    // Tested before the root element is touched, so a malformed document is reported as a parse
    // error and not as an assertion without roles.
    if (!document.WasParseSuccessful()) {
        LOG_ERROR("[SAML] Failed to parse SAML XML: " + document.GetErrorMessage());
        throw std::runtime_error(document.GetErrorMessage());
    }
    std::vector<std::string> values;
    getXmlAttributeValues(document.GetRootElement(), SAML_NODE_NAME, SAML_ATTR_KEYNAME, SAML_ATTR_ROLE, values, true);

    SamlRoleTable roles;
    // Maps each role to its index in the vector. An index stays valid when the vector grows, which
    // a pointer to an entry would not.
    std::unordered_map<std::string, size_t> position;
    for (const std::string& value : values) {
        const std::vector<std::string> pieces = Tav::Utils::StringUtils::Split(value, ',');
        if (pieces.size() != 2) continue;
        // Only the first piece is tested. If neither piece holds the marker, the first counts as
        // the role and the second as the principal.
        const bool principalFirst = pieces[0].find(kSamlProviderMarker) != std::string::npos;
        const std::string& role = principalFirst ? pieces[1] : pieces[0];
        const std::string& principal = principalFirst ? pieces[0] : pieces[1];
        const auto found = position.find(role);
        if (found != position.end()) {
            roles[found->second].second = principal;
        } else {
            // The size is read before the append and so equals the new entry's index; with the two
            // lines swapped, it would point one past it.
            position.emplace(role, roles.size());
            roles.emplace_back(role, principal);
        }
    }
    return roles;
}

SamlCredentialsProvider::SamlCredentialsProvider(const ConnectionSettings& settings) : CredentialsProvider(settings) {
    LOG_INFO("[AUTH] Setting up SAML-based authentication");
}

SamlCredentialsProvider::~SamlCredentialsProvider() = default;

Tav::Auth::TAVCredentials SamlCredentialsProvider::GetTAVCredentials() {
    // Callers that arrive during a sign-in wait here and then find the fresh credentials, instead
    // of each starting a sign-in of their own.
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsCredentialsEmpty(credentials_) || IsExpiresSoon(credentials_)) {
        LOG_DEBUG("[SAML] Obtaining TAV credentials using SAML assertion");
        const std::string samlResponse = GetSamlAssertion();
        // The cache is assigned only after both steps have returned, so an exception from either
        // one skips the assignment.
        credentials_ = GetTAVCredentialsWithSaml(samlResponse);
        LOG_DEBUG("[SAML] Successfully obtained TAV credentials using SAML");
    }
    // The returned copy is made before the lock is released, so another thread cannot change the
    // credentials halfway through it.
    return credentials_;
}

size_t SamlCredentialsProvider::GeneratePluginHashCode(const ConnectionSettings&) {
    THROW_SQL_EXCEPTION("File-cache not supported for this auhentication plugin.", "HY000", -1);
}

std::string SamlCredentialsProvider::GetCredentialsCacheFileName() {
    THROW_SQL_EXCEPTION("File-cache not supported for this auhentication plugin.", "HY000", -1);
}

// Not virtual, so a call through this class ends in this exception whatever the subclass.
Tav::Auth::TAVCredentials SamlCredentialsProvider::GetTAVCredentialsWithFileCache() {
    throw std::runtime_error("File-cache is only supported on Windows platforms.");
}

Tav::Auth::TAVCredentials SamlCredentialsProvider::GetTAVCredentialsWithSaml(const std::string& samlResponse) {
    LOG_DEBUG("[SAML] Processing SAML assertion for TAV credentials");
    // Caught here so that an empty response gets its own message instead of going on to the
    // decoder and the XML parser.
    if (samlResponse.empty()) {
        LOG_ERROR("[SAML] Received empty SAML response");
        throw std::runtime_error("Received empty SAML response");
    }
    // A refusal of the role call may repeat the assertion.
    KeepSecret(samlResponse);
    const std::string decoded = DecodeBase64EncodedString(samlResponse);
    LOG_DEBUG("[SAML] Decoded SAML assertion response successfully");

    const SamlRoleTable roles = ParseSamlRoles(decoded);
    if (roles.empty()) {
        LOG_ERROR("[SAML] No role found in SAML assertion");
        throw std::runtime_error("No role found in SAML assertion");
    }

    // front() needs the emptiness check above. The entry is copied so that a preferred role can
    // replace it.
    std::pair<std::string, std::string> chosen = roles.front();
    if (!settings_.IsParamMissing("preferred_role")) {
        const std::string preferred = settings_.GetParameter("preferred_role");
        bool found = false;
        for (const auto& entry : roles) {
            // The whole role text must match exactly, including case. Each role occurs once in the
            // table, so stopping at the first match misses nothing.
            if (entry.first == preferred) {
                chosen = entry;
                found = true;
                break;
            }
        }
        if (!found) {
            LOG_ERROR("[SAML] Preferred role not found in the SAML assertion: " + preferred);
            // An unmatched preference ends the sign-in; falling back to the first role would give
            // the user other rights than those requested.
            throw std::runtime_error("Preferred role not found in the SAML assertion:" + preferred);
        }
    }
    LOG_TRACE("[SAML] Using role LOCUS: " + chosen.first + ", Principal LOCUS: " + chosen.second);

    if (settings_.GetAsBool("CorbelEnabled")) {
        LOG_DEBUG("[SAML] Using Corbel for assuming role");
        return AssumeDecoratedRoleWithSamlRequest(samlResponse, chosen.first, chosen.second);
    }
    LOG_DEBUG("[SAML] Using Pylon for assuming role");
    return AssumeRoleWithSamlRequest(samlResponse, chosen.first, chosen.second);
}

Tav::Auth::TAVCredentials SamlCredentialsProvider::AssumeRoleWithSamlRequest(const std::string& samlResponse,
                                                                             const std::string& role,
                                                                             const std::string& principal) {
    Tav::Client::ClientConfiguration configuration = RoleCallConfiguration(settings_);
    InitializePylonEndpoint(settings_, configuration);
    // Set after the endpoint step, so a configured TavRegion overrides any region already in the
    // configuration. Both must precede the client, which is constructed from this configuration.
    if (!settings_.IsParamMissing("TavRegion")) configuration.region = settings_.GetParameter("TavRegion");
    Tav::Pylon::PylonClient client(configuration);

    Tav::Pylon::Model::AssumeRoleWithSAMLRequest request;
    request.SetSAMLAssertion(samlResponse);
    request.SetRoleLocus(role);
    request.SetPrincipalLocus(principal);
    const int32_t duration = RequestedDuration(settings_);
    // For zero or a negative number the field stays unset, leaving the session length to the
    // service.
    if (duration > 0) request.SetDurationSeconds(duration);

    const auto outcome = client.AssumeRoleWithSAML(request);
    if (!outcome.IsSuccess()) {
        // The same text goes to the log and into the exception, so a user's error message can be
        // matched with the log entry.
        const std::string text = ServiceCallErrorText(outcome.GetError(), "the token service");
        LOG_ERROR("[SAML] Failed to assume role with Pylon: " + text);
        throw std::runtime_error(text);
    }
    LOG_DEBUG("[SAML] Successfully assumed role with SAML using Pylon");
    const auto& credentials = outcome.GetResult().GetCredentials();
    // The expiry travels with the keys because GetTAVCredentials later needs it to decide whether
    // to sign in again.
    return Tav::Auth::TAVCredentials(credentials.GetAccessKeyId(), credentials.GetSecretAccessKey(),
                                     credentials.GetSessionToken(), credentials.GetExpiration());
}

// Takes the same steps as AssumeRoleWithSamlRequest at the other service, with its own endpoint
// setup and an explicit anonymous credentials provider. A change to region or duration handling in
// one of the two usually belongs in the other as well.
Tav::Auth::TAVCredentials SamlCredentialsProvider::AssumeDecoratedRoleWithSamlRequest(const std::string& samlResponse,
                                                                                      const std::string& role,
                                                                                      const std::string& principal) {
    LOG_TRACE();
    Tav::Client::ClientConfiguration configuration = RoleCallConfiguration(settings_);
    InitializeCBEndpoint(settings_, configuration);
    if (!settings_.IsParamMissing("TavRegion")) configuration.region = settings_.GetParameter("TavRegion");
    // The role call carries no account credentials: the assertion is the caller's proof.
    auto anonymous = std::make_shared<Tav::Auth::AnonymousTAVCredentialsProvider>();
    Tav::Corbel::CorbelClient client(anonymous, configuration);

    Tav::Corbel::Model::AssumeDecoratedRoleWithSAMLRequest request;
    request.SetSAMLAssertion(samlResponse);
    request.SetRoleLocus(role);
    request.SetPrincipalLocus(principal);
    const int32_t duration = RequestedDuration(settings_);
    if (duration > 0) request.SetDurationSeconds(duration);

    const auto outcome = client.AssumeDecoratedRoleWithSAML(request);
    if (!outcome.IsSuccess()) {
        const std::string text = ServiceCallErrorText(outcome.GetError(), "the role service");
        LOG_ERROR("[SAML] Failed to assume decorated role with Corbel: " + text);
        throw std::runtime_error(text);
    }
    LOG_DEBUG("[SAML] Successfully assumed decorated role with SAML using Corbel");
    const auto& result = outcome.GetResult();
    // Here the keys and the expiry sit directly on the result, whereas the Pylon reply holds them
    // in a nested credentials object.
    return Tav::Auth::TAVCredentials(result.GetAccessKeyId(), result.GetSecretAccessKey(), result.GetSessionToken(),
                                     result.GetExpiration());
}
