// The request signer of directory buckets and the object-store client's signer provider.
//
// CaskExpressSigner is a SigV4 signer whose keys are the session identity of the request's bucket
// (the parameter "bucketName" of the request's service-specific parameters): it puts the session
// token into the request ("x-crv-casksession-token" when signing, "X-Crv-Casksession-Token" in the
// query when presigning) and then signs with the identity's keys. It refuses a request whose id
// ("dedupeId", else a fresh UUID) is being signed at that moment.
//
// CaskExpressSignerProvider holds the default signers (SigV4, SigV4a, event stream, null) and the
// express signer as the fifth.
//
// The token and the keys of one signing come from one identity lookup: a renewal of the bucket's
// identity during the signing cannot pair one identity's token with another's keys.
//
// Thread safety: one signer serves every thread of a client; the set of ids in flight is guarded by
// its own mutex, which is never held while an identity is looked up or a request is signed.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <tav/cask/cask_express_identity_provider.h>
#include <tav/core/auth/signer/tav_auth_signer_provider.h>
#include <tav/core/auth/signer/tav_auth_v4_signer.h>

namespace Tav {
namespace Cask {

constexpr char CASK_EXPRESS_SIGNER_NAME[] = "CaskExpressSigner";
constexpr char CASK_EXPRESS_SESSION_HEADER[] = "x-crv-casksession-token";
constexpr char CASK_EXPRESS_SESSION_QUERY[] = "X-Crv-Casksession-Token";

class CaskExpressSigner : public Client::TAVAuthV4Signer {
 public:
  CaskExpressSigner(std::shared_ptr<CaskExpressIdentityProvider> identityProvider,
                    const std::shared_ptr<Auth::TAVCredentialsProvider>& credentialsProvider,
                    const std::string& serviceName, const std::string& region, PayloadSigningPolicy signingPolicy,
                    bool urlEscapePath,
                    Auth::TAVSigningAlgorithm signingAlgorithm = Auth::TAVSigningAlgorithm::SymmetricV4);
  ~CaskExpressSigner() override = default;

  using Client::TAVAuthV4Signer::PresignRequest;
  using Client::TAVAuthV4Signer::SignRequest;
  bool SignRequest(Http::HttpRequest& request, const char* region, const char* serviceName,
                   bool signBody) const override;
  bool PresignRequest(Http::HttpRequest& request, const char* region, const char* serviceName,
                      long long expirationInSeconds) const override;
  const char* GetName() const override { return CASK_EXPRESS_SIGNER_NAME; }
  // The identity's keys without a session token, valid for ever: the identity of the signing in
  // progress on this thread, else the provider's for the parameters.
  Auth::TAVCredentials GetCredentials(const Http::ServiceSpecificParameters& parameters) const override;
  // True for the signing name "caskexpress"; otherwise the SigV4 signer's answer.
  bool ServiceRequireUnsignedPayload(const std::string& serviceName) const override;

  void deleteRequestId(const std::string& requestId) const;

 private:
  // Enters the request's id in the set of ids in flight; false (with the Error line) when it is
  // there already.
  bool EnterRequest(const Http::HttpRequest& request, std::string& requestId) const;

  std::shared_ptr<CaskExpressIdentityProvider> m_identityProvider;
  mutable std::set<std::string> m_requestsProcessing;
  mutable std::mutex m_requestProcessing;
};

}  // namespace Cask

namespace Auth {

class CaskExpressSignerProvider : public DefaultAuthSignerProvider {
 public:
  CaskExpressSignerProvider(const std::shared_ptr<TAVCredentialsProvider>& credentialsProvider,
                            const std::shared_ptr<Cask::CaskExpressIdentityProvider>& identityProvider,
                            const std::string& serviceName, const std::string& region,
                            Client::TAVAuthV4Signer::PayloadSigningPolicy signingPolicy, bool urlEscapePath);
  ~CaskExpressSignerProvider() override = default;
};

}  // namespace Auth
}  // namespace Tav
