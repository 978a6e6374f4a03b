// Bearer tokens: the token value, the abstract source of tokens and the ordered chain of sources.
// The sign-on (Portico) token source is in portico_bearer_token_provider.h.
//
// Thread safety: GetTAVBearerToken may be called from any thread; sources guard their own state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tav/core/utils/date_time.h>

namespace Tav {
namespace Auth {

class TAVBearerToken {
 public:
  // Empty text, expiration at the Unix epoch.
  TAVBearerToken() : m_expiration(int64_t(0)) {}
  TAVBearerToken(const std::string& token, const Utils::DateTime& expiration)
      : m_token(token), m_expiration(expiration) {}

  const std::string& GetToken() const { return m_token; }
  const Utils::DateTime& GetExpiration() const { return m_expiration; }
  void SetToken(const std::string& token) { m_token = token; }
  void SetExpiration(const Utils::DateTime& expiration) { m_expiration = expiration; }
  bool IsEmpty() const { return m_token.empty(); }
  // Non-empty text and an expiration later than now.
  bool IsUsable() const;

 private:
  std::string m_token;
  Utils::DateTime m_expiration;
};

class TAVBearerTokenProviderBase {
 public:
  virtual ~TAVBearerTokenProviderBase() = default;
  virtual TAVBearerToken GetTAVBearerToken() = 0;
};

class TAVBearerTokenProviderChainBase : public TAVBearerTokenProviderBase {
 public:
  // The first usable token of the list, else the empty token.
  TAVBearerToken GetTAVBearerToken() override;
  virtual const std::vector<std::shared_ptr<TAVBearerTokenProviderBase>>& GetProviders() = 0;
};

// One member: a sign-on token provider for the active profile.
class DefaultBearerTokenProviderChain : public TAVBearerTokenProviderChainBase {
 public:
  DefaultBearerTokenProviderChain();
  const std::vector<std::shared_ptr<TAVBearerTokenProviderBase>>& GetProviders() override { return m_providerChain; }

 protected:
  // A chain of the given members (for callers that bring their own sources).
  explicit DefaultBearerTokenProviderChain(std::vector<std::shared_ptr<TAVBearerTokenProviderBase>> providers)
      : m_providerChain(std::move(providers)) {}

 private:
  std::vector<std::shared_ptr<TAVBearerTokenProviderBase>> m_providerChain;
};

}  // namespace Auth
}  // namespace Tav
