// Ordered chains of credentials providers. A chain answers with the first member whose credentials
// carry both an access key id and a secret key, and asks that member first next time.
//
// Thread safety: the fast path (the remembered member answers) runs under the reader side of the
// chain's cache lock; the walk over the list runs under the writer side, one thread at a time, with
// the members called while it is held. The list is filled before the chain is shared.
#pragma once

#include <memory>
#include <vector>

#include <tav/core/auth/tav_credentials_provider.h>

namespace Tav {
namespace Auth {

class TAVCredentialsProviderChain : public TAVCredentialsProvider {
 public:
  TAVCredentialsProviderChain() = default;
  TAVCredentials GetTAVCredentials() override;
  const std::vector<std::shared_ptr<TAVCredentialsProvider>>& GetProviders() const { return m_providerChain; }
  // Appends at the end of the list.
  void AddProvider(const std::shared_ptr<TAVCredentialsProvider>& provider) { m_providerChain.push_back(provider); }

 protected:
  std::vector<std::shared_ptr<TAVCredentialsProvider>> m_providerChain;
  std::shared_ptr<TAVCredentialsProvider> m_cachedProvider;
  Utils::Threading::ReaderWriterLock m_cachedProviderLock;
};

// Environment, shared credentials file, credential process, web identity, sign-on, and then the
// container endpoint (when its variables are set) or instance metadata (unless switched off).
class DefaultTAVCredentialsProviderChain : public TAVCredentialsProviderChain {
 public:
  DefaultTAVCredentialsProviderChain();
  // Fresh locks, nothing remembered, the same member objects in the same order.
  DefaultTAVCredentialsProviderChain(const DefaultTAVCredentialsProviderChain& chain);
};

}  // namespace Auth
}  // namespace Tav
