// The express signer: session token first, then SigV4 with the bucket's session keys.
#include <tav/cask/cask_express_signer.h>

#include <chrono>

#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/memory/never_destroyed.h>
#include <tav/core/utils/string_utils.h>
#include <tav/core/utils/uuid.h>

namespace Tav {
namespace Cask {

namespace {

const char LOG_TAG[] = "CaskExpressSigner";
const char DEDUPE_ID[] = "dedupeId";

// Spares callers a null check: a request without parameters gets a shared empty object that is
// never destroyed, so the reference stays valid even during program exit. Otherwise the reference
// is to the request's own parameters.
const Http::ServiceSpecificParameters& ParametersOf(const Http::HttpRequest& request) {
  static const Utils::NeverDestroyed<Http::ServiceSpecificParameters> kNone;
  const auto& parameters = request.GetServiceSpecificParameters();
  return parameters ? *parameters : *kNone;
}

// Removes the id from the set when the signing ends, whatever the base signer did.
class RequestIdScope {
 public:
  RequestIdScope(const CaskExpressSigner& signer, std::string id) : m_signer(signer), m_id(std::move(id)) {}
  ~RequestIdScope() { m_signer.deleteRequestId(m_id); }
  // Not copyable, since a copy's destructor would remove the id while the signing is still
  // running.
  RequestIdScope(const RequestIdScope&) = delete;
  RequestIdScope& operator=(const RequestIdScope&) = delete;

 private:
  const CaskExpressSigner& m_signer;
  std::string m_id;
};

// The identity of the signing running on this thread: the token the request carries and the keys it
// is signed with come from one lookup, even when the bucket's identity is renewed in between.
thread_local const CaskExpressIdentity* t_signingIdentity = nullptr;

// Sets the thread's signing identity for the length of a scope and restores the previous one at
// the end, so a nested signing does not disturb the outer one. Only the address is kept, so the
// identity must outlive this object; the signing methods declare it first for that reason.
class PinnedIdentity {
 public:
  explicit PinnedIdentity(const CaskExpressIdentity& identity) : m_previous(t_signingIdentity) {
    t_signingIdentity = &identity;
  }
  ~PinnedIdentity() { t_signingIdentity = m_previous; }
  PinnedIdentity(const PinnedIdentity&) = delete;
  PinnedIdentity& operator=(const PinnedIdentity&) = delete;

 private:
  const CaskExpressIdentity* m_previous;
};

}  // namespace

CaskExpressSigner::CaskExpressSigner(std::shared_ptr<CaskExpressIdentityProvider> identityProvider,
                                     const std::shared_ptr<Auth::TAVCredentialsProvider>& credentialsProvider,
                                     const std::string& serviceName, const std::string& region,
                                     PayloadSigningPolicy signingPolicy, bool urlEscapePath,
                                     Auth::TAVSigningAlgorithm signingAlgorithm)
    : Client::TAVAuthV4Signer(credentialsProvider, serviceName.c_str(), region, signingPolicy, urlEscapePath,
                              signingAlgorithm),
      m_identityProvider(std::move(identityProvider)) {}

// Registers the request as being signed and returns false if its id is already registered. The id
// is the "dedupeId" parameter, or a random UUID when there is none, so only requests that share a
// dedupeId are refused. The check and the insertion share one lock, so two threads cannot both get
// in with the same id.
bool CaskExpressSigner::EnterRequest(const Http::HttpRequest& request, std::string& requestId) const {
  const auto& parameters = ParametersOf(request).parameterMap;
  const auto dedupe = parameters.find(DEDUPE_ID);
  requestId = dedupe != parameters.end() ? dedupe->second : static_cast<std::string>(Utils::UUID::RandomUUID());
  std::lock_guard<std::mutex> lock(m_requestProcessing);
  if (m_requestsProcessing.count(requestId) != 0) {
    TAV_LOG_ERROR(LOG_TAG, "Refusing to sign request more than once");
    return false;
  }
  m_requestsProcessing.insert(requestId);
  return true;
}

// Called from the destructor of RequestIdScope. Once the id is gone, a request with the same
// dedupeId can be signed again.
void CaskExpressSigner::deleteRequestId(const std::string& requestId) const {
  std::lock_guard<std::mutex> lock(m_requestProcessing);
  m_requestsProcessing.erase(requestId);
}

bool CaskExpressSigner::SignRequest(Http::HttpRequest& request, const char* region, const char* serviceName,
                                    bool signBody) const {
  std::string requestId;
  // The early return must precede the scope object: a refused call that built one would remove the
  // id belonging to the signing still in progress.
  if (!EnterRequest(request, requestId)) return false;
  RequestIdScope scope(*this, requestId);
  // Without a provider the identity is default-constructed and signing still goes ahead with it.
  const CaskExpressIdentity identity =
      m_identityProvider ? m_identityProvider->GetCaskExpressIdentity(ParametersOf(request)) : CaskExpressIdentity();
  // The token is set before the base signer runs, so that the header is already on the request
  // when the signature is computed.
  request.SetHeaderValue(CASK_EXPRESS_SESSION_HEADER, identity.getSessionToken());
  PinnedIdentity pinned(identity);
  return Client::TAVAuthV4Signer::SignRequest(request, region, serviceName, signBody);
}

// Follows the same steps as SignRequest, but the token goes into the query string, because a
// presigned URL has to carry it by itself. It too is added before the base signer computes the
// signature.
bool CaskExpressSigner::PresignRequest(Http::HttpRequest& request, const char* region, const char* serviceName,
                                       long long expirationInSeconds) const {
  std::string requestId;
  if (!EnterRequest(request, requestId)) return false;
  RequestIdScope scope(*this, requestId);
  const CaskExpressIdentity identity =
      m_identityProvider ? m_identityProvider->GetCaskExpressIdentity(ParametersOf(request)) : CaskExpressIdentity();
  request.GetUri().AddQueryStringParameter(CASK_EXPRESS_SESSION_QUERY, identity.getSessionToken());
  PinnedIdentity pinned(identity);
  return Client::TAVAuthV4Signer::PresignRequest(request, region, serviceName, expirationInSeconds);
}

// While a signing runs on this thread, the pinned identity supplies the keys and the parameters
// are ignored. Outside one, the identity comes from a provider lookup, or is default-constructed
// when there is no provider.
Auth::TAVCredentials CaskExpressSigner::GetCredentials(const Http::ServiceSpecificParameters& parameters) const {
  const CaskExpressIdentity identity = t_signingIdentity != nullptr ? *t_signingIdentity
                                       : m_identityProvider ? m_identityProvider->GetCaskExpressIdentity(parameters)
                                                            : CaskExpressIdentity();
  // The session token is left empty here because the signing methods already put it on the request
  // under its own name. The expiration is the largest time point, so these credentials do not
  // count as expired; the identity provider looks after the session's real lifetime.
  return Auth::TAVCredentials(identity.getAccessKeyId(), identity.getSecretKeyId(), std::string(),
                              Utils::DateTime((std::chrono::system_clock::time_point::max)()));
}

// Adds "caskexpress" to the services the base class names; the answer for other names is the
// base's own.
bool CaskExpressSigner::ServiceRequireUnsignedPayload(const std::string& serviceName) const {
  return serviceName == "caskexpress" || Client::TAVAuthV4Signer::ServiceRequireUnsignedPayload(serviceName);
}

}  // namespace Cask

namespace Auth {

CaskExpressSignerProvider::CaskExpressSignerProvider(
    const std::shared_ptr<TAVCredentialsProvider>& credentialsProvider,
    const std::shared_ptr<Cask::CaskExpressIdentityProvider>& identityProvider, const std::string& serviceName,
    const std::string& region, Client::TAVAuthV4Signer::PayloadSigningPolicy signingPolicy, bool urlEscapePath)
    : DefaultAuthSignerProvider(credentialsProvider, serviceName, region, signingPolicy, urlEscapePath) {
  // The express signer joins the signers that the base provider sets up, with the same service,
  // region and payload policy. Its algorithm is fixed to symmetric SigV4.
  AddSigner(std::make_shared<Cask::CaskExpressSigner>(identityProvider, credentialsProvider, serviceName, region,
                                                      signingPolicy, urlEscapePath, TAVSigningAlgorithm::SymmetricV4));
}

}  // namespace Auth
}  // namespace Tav
