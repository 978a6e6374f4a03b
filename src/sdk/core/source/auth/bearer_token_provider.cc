/*
 * Checks bearer tokens for use and walks a chain's providers in order, stopping at the first
 * usable token; an empty token means none was found.
 */
#include <tav/core/auth/bearer_token_provider.h>

#include <tav/core/auth/auth_clock.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Auth {

namespace {
const char kTag[] = "PorticoBearerTokenProvider";
}  // namespace

// A token expiring exactly now is already unusable, as the comparison is strict.
bool TAVBearerToken::IsUsable() const { return !m_token.empty() && m_expiration > Clock::Now(); }

TAVBearerToken TAVBearerTokenProviderChainBase::GetTAVBearerToken() {
  for (const auto& provider : GetProviders()) {
    if (!provider) {
      TAV_LOG_FATAL(kTag, "Unexpected nullptr in DefaultBearerTokenProviderChain::m_providerChain");
      break;
    }
    TAVBearerToken token = provider->GetTAVBearerToken();
    if (token.IsUsable()) return token;
  }
  return TAVBearerToken();
}

}  // namespace Auth
}  // namespace Tav
