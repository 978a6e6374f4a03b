// Bearer authorisation: puts the token of a bearer-token provider into the "authorization" header
// ("Bearer " and the token). Only over HTTPS; an empty or expired token refuses the request.
// Thread safety: no state besides the provider, which locks for itself.
#pragma once

#include <memory>

#include <tav/core/auth/bearer_token_provider.h>
#include <tav/core/auth/signer/tav_auth_signer.h>

namespace Tav {
namespace Client {

class TAVAuthBearerSigner : public TAVAuthSigner {
 public:
  explicit TAVAuthBearerSigner(const std::shared_ptr<Auth::TAVBearerTokenProviderBase>& bearerTokenProvider)
      : m_bearerTokenProvider(bearerTokenProvider) {}

  using TAVAuthSigner::SignRequest;
  bool SignRequest(Http::HttpRequest& request) const override;
  // Puts the header on the request exactly as signing does; the expiry has no effect.
  bool PresignRequest(Http::HttpRequest& request, long long expirationInSeconds) const override;
  bool PresignRequest(Http::HttpRequest& request, const char* region, long long expirationInSeconds) const override;
  bool PresignRequest(Http::HttpRequest& request, const char* region, const char* serviceName,
                      long long expirationInSeconds) const override;
  const char* GetName() const override { return Auth::BEARER_SIGNER; }

 private:
  std::shared_ptr<Auth::TAVBearerTokenProviderBase> m_bearerTokenProvider;
};

}  // namespace Client
}  // namespace Tav
