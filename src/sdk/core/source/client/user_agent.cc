/*
 * Builds the User-Agent text for a client: an override in the configuration is returned unchanged,
 * otherwise space-separated parts are appended in a fixed order. Version, system and environment
 * texts go through the token filter first, because a blank inside one of them would otherwise
 * split it into two parts.
 */
#include <tav/core/client/user_agent.h>

#include <cstring>

#include <tav/core/client/client_configuration.h>
#include <tav/core/platform/environment.h>
#include <tav/core/platform/os_version_info.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/version.h>

namespace Tav {
namespace Client {

const char TOKEN_ALLOWED_CHARACTERS[] =
    "!#$%&'*+-.^_`|~ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890/";

namespace {
const char kCrtVersion[] = "0.24.11";
const size_t kMaxTokenLength = 256;
}  // namespace

// Null gives an empty string and input past 256 bytes is cut. Each byte is replaced by exactly one
// other, so "Linux 5.4 (x)" becomes "Linux_5.4_-x-".
std::string FilterUserAgentToken(const char* token) {
  if (token == nullptr) return std::string();
  std::string filtered(token, strnlen(token, kMaxTokenLength));
  // strchr also matches the terminating zero of the allowed set, hence the separate test for a
  // zero byte.
  for (char& c : filtered) {
    if (c == ' ') {
      c = '_';
    } else if (c == '\0' || std::strchr(TOKEN_ALLOWED_CHARACTERS, c) == nullptr) {
      c = '-';
    }
  }
  return filtered;
}

std::string ComputeUserAgentString(const ClientConfiguration* config) {
  if (config != nullptr && !config->userAgent.empty()) {
    TAV_LOGSTREAM_INFO("ClientConfiguration", "User agent is overridden in the config: " << config->userAgent);
    return config->userAgent;
  }
  std::string agent = "tavkit/" + FilterUserAgentToken(Version::GetVersionString());
  agent += " ua/2.0";
  agent += std::string(" md/tav-crt#") + kCrtVersion;
  agent += " os/" + FilterUserAgentToken(OSVersionInfo::ComputeOSVersionString().c_str());
  const std::string arch = OSVersionInfo::ComputeOSVersionArch();
  if (!arch.empty()) agent += " md/arch#" + FilterUserAgentToken(arch.c_str());
  agent += std::string(" lang/c++#") + FilterUserAgentToken(Version::GetLanguageStandard());
  agent += " md/" + FilterUserAgentToken(Version::GetCompilerVersionString());
  // Without a configuration, a strategy or a strategy name this part is left out.
  if (config != nullptr && config->retryStrategy && config->retryStrategy->GetStrategyName() != nullptr) {
    agent += " cfg/retry-mode#" + FilterUserAgentToken(config->retryStrategy->GetStrategyName());
  }
  const std::string execEnv = Environment::GetEnv("TAV_EXECUTION_ENV");
  if (!execEnv.empty()) agent += " exec-env/" + FilterUserAgentToken(execEnv.c_str());
  // With no configuration the lookup falls back to the profile named "default".
  const std::string appId = ClientConfiguration::LoadConfigFromEnvOrProfile(
      "TAV_SDK_UA_APP_ID", config != nullptr ? config->profileName : std::string("default"), "sdk_ua_app_id", {}, "");
  if (!appId.empty()) agent += " app/" + appId;
  return agent;
}

}  // namespace Client
}  // namespace Tav
