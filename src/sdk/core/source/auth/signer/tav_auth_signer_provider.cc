/*
 * Keeps lists of signers and hands one out by the name a request asks for. The default provider
 * fills its list with the V4 variants, the event stream signer and a null signer, or with a null
 * signer and one supplied by the caller; the bearer provider holds a bearer and a null signer.
 * Lookup walks the list from the front and returns the first match, so a signer added later under
 * a name already present is not reached. A null result means that nothing matched, and callers
 * have to check for it.
 */
#include <tav/core/auth/signer/tav_auth_signer_provider.h>

#include <tav/core/auth/signer/tav_auth_bearer_signer.h>
#include <tav/core/auth/signer/tav_auth_event_stream_v4_signer.h>
#include <tav/core/auth/tav_credentials_provider_chain.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Auth {

// Each call builds a new chain, so two callers do not share a provider; keep the returned pointer
// to go on using the same one.
std::shared_ptr<TAVCredentialsProvider> TAVAuthSignerProvider::GetCredentialsProvider() const {
  return std::make_shared<DefaultTAVCredentialsProviderChain>();
}

DefaultAuthSignerProvider::DefaultAuthSignerProvider(const std::shared_ptr<TAVCredentialsProvider>& credentialsProvider,
                                                     const std::string& serviceName, const std::string& region,
                                                     Client::TAVAuthV4Signer::PayloadSigningPolicy signingPolicy,
                                                     bool urlEscapePath)
    : m_credentialsProvider(credentialsProvider) {
  // The two V4 signers differ only in algorithm, and since their GetName depends on it, they can
  // be told apart in the same list.
  m_signers.push_back(std::make_shared<Client::TAVAuthV4Signer>(credentialsProvider, serviceName.c_str(), region,
                                                                signingPolicy, urlEscapePath,
                                                                TAVSigningAlgorithm::SymmetricV4));
  m_signers.push_back(std::make_shared<Client::TAVAuthV4Signer>(credentialsProvider, serviceName.c_str(), region,
                                                                signingPolicy, urlEscapePath,
                                                                TAVSigningAlgorithm::AsymmetricV4));
  m_signers.push_back(
      std::make_shared<Client::TAVAuthEventStreamV4Signer>(credentialsProvider, serviceName.c_str(), region));
  m_signers.push_back(std::make_shared<Client::TAVNullSigner>());
}

DefaultAuthSignerProvider::DefaultAuthSignerProvider(const std::shared_ptr<Client::TAVAuthSigner>& signer) {
  // The null signer comes first, so a supplied signer that reports the same name would never be
  // chosen. Without a supplied signer, only the null signer is available.
  m_signers.push_back(std::make_shared<Client::TAVNullSigner>());
  if (signer) m_signers.push_back(signer);
}

std::shared_ptr<Client::TAVAuthSigner> DefaultAuthSignerProvider::GetSigner(const std::string& signerName) const {
  for (const auto& signer : m_signers) {
    // An empty entry that AddSigner let in is passed over.
    if (signer && signerName == signer->GetName()) return signer;
  }
  TAV_LOGSTREAM_ERROR("AuthSignerProvider",
                      "Request's signer: '" << signerName << "' is not found in the signer's map.");
  return nullptr;
}

void DefaultAuthSignerProvider::AddSigner(const std::shared_ptr<Client::TAVAuthSigner>& signer) {
  m_signers.push_back(signer);
}

BearerTokenAuthSignerProvider::BearerTokenAuthSignerProvider(
    const std::shared_ptr<TAVBearerTokenProviderBase>& bearerTokenProvider) {
  m_signers.push_back(std::make_shared<Client::TAVAuthBearerSigner>(bearerTokenProvider));
  m_signers.push_back(std::make_shared<Client::TAVNullSigner>());
}

std::shared_ptr<Client::TAVAuthSigner> BearerTokenAuthSignerProvider::GetSigner(const std::string& signerName) const {
  for (const auto& signer : m_signers) {
    // Unlike the default provider, this one ends the search at an empty entry and does not look at
    // signers behind it.
    if (!signer) {
      TAV_LOG_FATAL("BearerTokenAuthSignerProvider", "Unexpected nullptr in BearerTokenAuthSignerProvider::m_signers");
      break;
    }
    if (signerName == signer->GetName()) return signer;
  }
  TAV_LOGSTREAM_ERROR("BearerTokenAuthSignerProvider",
                      "Request's signer: '" << signerName << "' is not found in the signer's map.");
  return nullptr;
}

void BearerTokenAuthSignerProvider::AddSigner(const std::shared_ptr<Client::TAVAuthSigner>& signer) {
  m_signers.push_back(signer);
}

}  // namespace Auth
}  // namespace Tav
