/*
 * Turns a profile name into credentials by a recursive walk over profiles. GetTAVCredentials takes
 * the lock, empties the set of visited names and starts the walk; GetTAVCredentialsWithProfile
 * loads a profile and picks one source for it, and a role with a source profile comes back to it
 * through GetCredentialsUsingRole before AssumeRole is called. The private methods rely on that
 * lock for the settings, the visited names and the loaders. None of them may take it again, since
 * std::mutex is not recursive.
 */
#include "auth/providers/profile_credentials_provider.h"

#include <stdexcept>

#include <tav/core/auth/instance_profile_credentials_provider.h>
#include <tav/core/utils/date_time.h>
#include <tav/pylon/pylon_client.h>

#include "auth/auth.h"
#include "auth/providers/credentials_provider.h"
#include "logger.h"
#include "client_options.h"

const char DEFAULT_PROFILE[] = "default";
const char CREDENTIAL_SOURCE[] = "credential_source";

namespace {

// LoadProfile tests the count before it adds a name, so the 101st profile of a walk still loads
// and the 102nd is refused.
constexpr size_t kMaxChainedProfiles = 101;

}  // namespace

ProfileCredentialsProvider::ProfileCredentialsProvider(const ConnectionSettings& settings)
    : Tav::Auth::ProfileConfigFileTAVCredentialsProvider(settings.GetParameter("TavProfile").c_str(), 300000),
      settings_(settings) {
    LOG_INFO("[AUTH] Setting up TAV profile-based authentication");
    profileName_ = settings_.GetParameter("TavProfile");
    if (profileName_.empty()) profileName_ = DEFAULT_PROFILE;
    LOG_DEBUG("[AUTH] Using TAV profile: " + profileName_);
    // Nothing is read yet: LoadProfile loads a file when it first needs it. The parser takes
    // "[dev]" as well as "[profile dev]", so the same flag value serves both files.
    configLoader_ = std::make_shared<TavProfileConfigFileLoader>(Tav::Auth::GetConfigProfileFilename(), false);
    credentialsLoader_ = std::make_shared<TavProfileConfigFileLoader>(
        Tav::Auth::ProfileConfigFileTAVCredentialsProvider::GetCredentialsProfileFilename(), false);
    LOG_DEBUG("[AUTH] Profile credentials provider initialized successfully");
}

Tav::Auth::TAVCredentials ProfileCredentialsProvider::GetTAVCredentials() {
    std::lock_guard<std::mutex> lock(lock_);
    if (IsCredentialsEmpty(credentials_) || IsExpiresSoon(credentials_)) {
        LOG_DEBUG("[AUTH] Refreshing TAV credentials from profile");
        // Names left from an earlier walk, finished or failed, would make LoadProfile report a
        // loop at the first profile.
        visited_.clear();
        // The cache is assigned only after the walk returns, so an exception leaves the previous
        // credentials in place.
        credentials_ = GetTAVCredentialsWithProfile(profileName_);
        LOG_DEBUG("[AUTH] Successfully obtained TAV credentials from profile");
    } else {
        LOG_DEBUG("[AUTH] Using existing valid TAV credentials");
    }
    return credentials_;
}

// The first source that fits wins, in the order plugin, instance credentials, role, then static
// keys or process: a profile with both a role and static keys assumes the role and does not use
// its own keys.
Tav::Auth::TAVCredentials ProfileCredentialsProvider::GetTAVCredentialsWithProfile(const std::string& profileName) {
    LOG_DEBUG("[AUTH] Getting TAV credentials for profile: " + profileName);
    const TavProfileConfig profile = LoadProfile(profileName);
    const std::string plugin = profile.GetValue("plugin_name");
    LOG_TRACE("[AUTH] Profile analysis - name: " + profileName + ", plugin: " + plugin +
              ", role: " + profile.GetRoleLocus());
    if (!plugin.empty()) {
        // The plugin is a sign-in type whose row lists the keys a profile hands over.
        const SignInType* type = FindSignInType(plugin);
        // The null test must come first, as the other operand reads through the pointer. An
        // unknown name and a known type without profile keys both end here and differ only in the
        // message.
        if (type == nullptr || type->profileKeys.size() == 0) {
            if (type != nullptr && type->profileRefused) {
                LOG_ERROR("[AUTH] Plugin cannot be used in a profile: " + plugin);
                throw std::runtime_error("Plugin " + plugin + " cannot be used in a TAV profile.");
            }
            LOG_ERROR("[AUTH] Invalid plugin name: " + plugin);
            throw std::runtime_error("Plugin name is not found.");
        }
        LOG_DEBUG("[AUTH] Using plugin-based authentication: " + plugin);
        // The type and the profile's keys must be in the settings before BuildCredentialProvider
        // runs, because the settings are all it is given.
        settings_.SetParameter("AuthenticationType", plugin);
        SetConnectionParametersFromProfile(type->profileKeys, profile);
        signIn_ = BuildCredentialProvider(settings_);
        if (!signIn_) throw std::runtime_error("Authentication credential provider does not exist:" + plugin);
        return signIn_->GetTAVCredentials();
    }
    // The presence of a value decides; its text is not compared.
    if (!profile.GetValue(CREDENTIAL_SOURCE).empty()) {
        LOG_DEBUG("[AUTH] Using Drover instance profile credentials");
        Tav::Auth::InstanceProfileCredentialsProvider instance(0);
        return AssumeRole(profile.GetRoleLocus(), instance.GetTAVCredentials());
    }
    if (!profile.GetRoleLocus().empty()) {
        LOG_DEBUG("[AUTH] Using role assumption authentication");
        return GetCredentialsUsingRole(profile, profile.GetRoleLocus());
    }
    if (profile.GetCredentialProcess().empty()) {
        LOG_DEBUG("[AUTH] Using static credentials from profile");
        return profile.GetCredentials();
    }
    LOG_DEBUG("[AUTH] Using credential process authentication");
    return Tav::Auth::GetCredentialsFromProcess(profile.GetCredentialProcess());
}

Tav::Auth::TAVCredentials ProfileCredentialsProvider::GetCredentialsUsingRole(const TavProfileConfig& profile,
                                                                              const std::string& roleLocus) {
    LOG_DEBUG("[AUTH] Getting credentials using role assumption for: " + roleLocus);
    // The source is resolved before the role: for a -> b -> c with static keys in c, b's role is
    // assumed with c's keys and a's role with the result. A profile that names itself as its
    // source is refused as a loop, and a missing source name is looked up as an empty one, which
    // no section can have.
    const Tav::Auth::TAVCredentials source = GetTAVCredentialsWithProfile(profile.GetSourceProfile());
    return AssumeRole(roleLocus, source);
}

TavProfileConfig ProfileCredentialsProvider::LoadProfile(const std::string& profileName) {
    LOG_DEBUG("[AUTH] Loading TAV profile configuration: " + profileName);
    if (visited_.count(profileName) != 0) {
        LOG_ERROR("[AUTH] Chained profiles loop detected for profile: " + profileName);
        throw std::runtime_error("Chained profiles loop, please update profile settings.");
    }
    if (visited_.size() >= kMaxChainedProfiles) {
        LOG_ERROR("[AUTH] Maximum chained profiles limit exceeded");
        throw std::runtime_error("Maximum chained profiles reached, please update profile settings.");
    }
    visited_.insert(profileName);
    // The credentials file is searched first and the whole profile comes from the first file that
    // has it, without merging: a "dev" in both hides the one of the config file. A file is read
    // only while its loader holds no profiles, so a missing file is tried again at the next
    // lookup.
    for (const auto& loader : {credentialsLoader_, configLoader_}) {
        if (loader->GetProfiles().empty()) loader->Load();
        const auto found = loader->GetProfiles().find(profileName);
        if (found != loader->GetProfiles().end()) {
            LOG_INFO("[AUTH] Successfully loaded TAV profile configuration: " + profileName);
            return found->second;
        }
    }
    LOG_ERROR("[AUTH] TAV profile not found: " + profileName);
    throw std::runtime_error("No TAV profile found: " + profileName);
}

Tav::Auth::TAVCredentials ProfileCredentialsProvider::AssumeRole(const std::string& roleLocus,
                                                                 const Tav::Auth::TAVCredentials& source) {
    LOG_TRACE("[AUTH] Assuming Warden role: " + roleLocus);
    sources_.Keep(source.GetSecretKey());
    sources_.Keep(source.GetSessionToken());
    Tav::Client::ClientConfiguration configuration;
    InitializeProxyOptionsForClients(configuration, settings_);
    InitializeClientCertificate(configuration, settings_);
    InitializePylonEndpoint(settings_, configuration);
    Tav::Pylon::PylonClient client(std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(source), configuration);
    Tav::Pylon::Model::AssumeRoleRequest request;
    request.SetRoleLocus(roleLocus);
    // The time in milliseconds tells the sessions of successive calls apart.
    request.SetRoleSessionName("QuarryOdbcDriver-" + std::to_string(Tav::Utils::DateTime::CurrentTimeMillis()));
    const auto outcome = client.AssumeRole(request);
    if (outcome.IsSuccess()) {
        LOG_DEBUG("[AUTH] Successfully assumed Warden role and obtained credentials");
        const auto& credentials = outcome.GetResult().GetCredentials();
        // The expiration must go along, since IsExpiresSoon uses it to decide when the role is
        // assumed again.
        return Tav::Auth::TAVCredentials(credentials.GetAccessKeyId(), credentials.GetSecretAccessKey(),
                                         credentials.GetSessionToken(), credentials.GetExpiration());
    }
    const std::string text = outcome.GetError().GetExceptionName() + ": " + outcome.GetError().GetMessage();
    LOG_ERROR("[AUTH] Failed to assume role: " + text);
    throw std::runtime_error(text);
}

void ProfileCredentialsProvider::SetConnectionParametersFromProfile(KeyList keys, const TavProfileConfig& profile) {
    for (std::string_view name : keys) {
        const std::string key(name);
        const std::string value = profile.GetValue(key);
        // The log shows whether the profile had a value, not the value itself.
        LOG_TRACE("Setting parameter", key, "to", value.empty() ? "" : "<value>");
        settings_.SetParameter(key, value);
    }
}
