/*
 * Authorizes a request with a bearer token in its Authorization header instead of computing a
 * signature; the presign overloads end in the same SignRequest, so they too write a header and no
 * query parameters.
 */
#include <tav/core/auth/signer/tav_auth_bearer_signer.h>

#include <tav/core/auth/auth_clock.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Client {

namespace {
const char kTag[] = "TAVAuthBearerSigner";
}  // namespace

bool TAVAuthBearerSigner::SignRequest(Http::HttpRequest& request) const {
  // A bearer token works for whoever reads it, so a scheme without TLS is refused before the
  // provider is even asked for one.
  if (request.GetUri().GetScheme() != Http::Scheme::HTTPS) {
    TAV_LOG_ERROR(kTag, "HTTPS scheme must be used with a bearer token authorization");
    return false;
  }
  if (!m_bearerTokenProvider) {
    TAV_LOG_FATAL(kTag, "Unexpected nullptr TAVAuthBearerSigner::m_bearerTokenProvider");
    return false;
  }
  const Auth::TAVBearerToken token = m_bearerTokenProvider->GetTAVBearerToken();
  // A token that expires at this very moment already counts as expired.
  if (token.IsEmpty() || token.GetExpiration() <= Auth::Clock::Now()) {
    TAV_LOG_ERROR(kTag, "Invalid bearer token to use: expired or empty");
    return false;
  }
  request.SetHeaderValue(Http::AUTHORIZATION_HEADER, "Bearer " + token.GetToken());
  return true;
}

// The lifetime argument is dropped: how long the request stays usable depends on the token's own
// expiration.
bool TAVAuthBearerSigner::PresignRequest(Http::HttpRequest& request, long long) const { return SignRequest(request); }

bool TAVAuthBearerSigner::PresignRequest(Http::HttpRequest& request, const char*, long long expirationInSeconds) const {
  return PresignRequest(request, expirationInSeconds);
}

bool TAVAuthBearerSigner::PresignRequest(Http::HttpRequest& request, const char*, const char*,
                                         long long expirationInSeconds) const {
  return PresignRequest(request, expirationInSeconds);
}

}  // namespace Client
}  // namespace Tav
