// Signer providers: the registry of signers, by name, that a service client asks for the signer
// each request names.
//
// Thread safety: GetSigner and GetCredentialsProvider only read the list and may run on any number
// of threads; AddSigner changes it without a lock and is meant for setting a client up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tav/core/auth/bearer_token_provider.h>
#include <tav/core/auth/signer/tav_auth_v4_signer.h>
#include <tav/core/auth/tav_credentials_provider.h>

namespace Tav {
namespace Auth {

class TAVAuthSignerProvider {
 public:
  virtual ~TAVAuthSignerProvider() = default;
  // The first signer of that name (exact, case-sensitive), or null.
  virtual std::shared_ptr<Client::TAVAuthSigner> GetSigner(const std::string& signerName) const = 0;
  // Appends without any check.
  virtual void AddSigner(const std::shared_ptr<Client::TAVAuthSigner>& signer) = 0;
  // A new default credentials chain on every call unless a provider keeps its own.
  virtual std::shared_ptr<TAVCredentialsProvider> GetCredentialsProvider() const;
};

class DefaultAuthSignerProvider : public TAVAuthSignerProvider {
 public:
  // SigV4, SigV4a, event-stream and null signers over one credentials provider.
  DefaultAuthSignerProvider(const std::shared_ptr<TAVCredentialsProvider>& credentialsProvider,
                            const std::string& serviceName, const std::string& region,
                            Client::TAVAuthV4Signer::PayloadSigningPolicy signingPolicy =
                                Client::TAVAuthV4Signer::PayloadSigningPolicy::PerRequest,
                            bool urlEscapePath = true);
  // A null signer, followed by the given one when it is not null.
  explicit DefaultAuthSignerProvider(const std::shared_ptr<Client::TAVAuthSigner>& signer);

  std::shared_ptr<Client::TAVAuthSigner> GetSigner(const std::string& signerName) const override;
  void AddSigner(const std::shared_ptr<Client::TAVAuthSigner>& signer) override;
  std::shared_ptr<TAVCredentialsProvider> GetCredentialsProvider() const override { return m_credentialsProvider; }

 private:
  std::vector<std::shared_ptr<Client::TAVAuthSigner>> m_signers;
  std::shared_ptr<TAVCredentialsProvider> m_credentialsProvider;
};

class BearerTokenAuthSignerProvider : public TAVAuthSignerProvider {
 public:
  // A bearer signer over the token provider, then a null signer.
  explicit BearerTokenAuthSignerProvider(const std::shared_ptr<TAVBearerTokenProviderBase>& bearerTokenProvider);

  std::shared_ptr<Client::TAVAuthSigner> GetSigner(const std::string& signerName) const override;
  void AddSigner(const std::shared_ptr<Client::TAVAuthSigner>& signer) override;

 private:
  std::vector<std::shared_ptr<Client::TAVAuthSigner>> m_signers;
};

}  // namespace Auth
}  // namespace Tav
