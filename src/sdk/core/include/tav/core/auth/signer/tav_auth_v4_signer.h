// Signature Version 4 request signing: the canonical request (method, encoded path, sorted query,
// selected headers, payload hash) is hashed and a string built from that hash, the request time and
// the credential scope is signed with an HMAC-SHA256 key derived from the secret key, the scope
// date, the region and the service name. Header signing adds "x-crv-content-sha256",
// "X-Crv-Date", "X-Crv-Security-Token" (temporary credentials) and "authorization"; presigning puts
// the same fields into the query string. With the asymmetric algorithm both go to the runtime's
// SigV4a signer.
//
// Thread safety: one signer serves every thread of its client; all operations are const and keep
// their working data on the stack. A request is signed by one thread at a time. Security tokens
// never reach the log.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include <tav/core/auth/signer/sigv4a_runtime_signer.h>
#include <tav/core/auth/signer/tav_auth_signer.h>
#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/utils/array.h>
#include <tav/core/utils/crypto/sha256.h>
#include <tav/core/utils/crypto/sha256_hmac.h>

namespace Tav {
namespace Auth {

constexpr char SIGNATURE[] = "Signature";
constexpr char UNSIGNED_PAYLOAD[] = "UNSIGNED-PAYLOAD";
constexpr char STREAMING_UNSIGNED_PAYLOAD_TRAILER[] = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
constexpr char EMPTY_STRING_SHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

enum class TAVSigningAlgorithm : int32_t { SymmetricV4 = 0, AsymmetricV4 = 1 };

class TAVAuthHelper {
 public:
  static const char* const X_CRVN_TRACE_ID;
  static const char* const X_CRV_CONTENT_SHA256;
  static const char* const NEWLINE;
  static const char* const SIMPLE_DATE_FORMAT_STR;
  static const char* const TAV_HMAC_SHA256;
  static const char* const CREDENTIAL;
  static const char* const EQ;
  static const char* const TAV4_REQUEST;
  static const char* const SIGNED_HEADERS;
  static const char* const SIGNING_KEY;

  // Names and values trimmed, multi-line values joined with single spaces, runs of spaces
  // collapsed; a later entry with the same trimmed name wins.
  static std::map<std::string, std::string> CanonicalizeHeaders(std::map<std::string, std::string>&& headers);
  // Method, encoded path (twice with urlEscapePath) and canonical query, each followed by a line
  // feed. Sorts the request's own query string in place.
  static std::string CanonicalizeRequestSigningString(Http::HttpRequest& request, bool urlEscapePath);
};

}  // namespace Auth

namespace Client {

class TAVAuthV4Signer : public TAVAuthSigner {
 public:
  enum class PayloadSigningPolicy : int32_t { PerRequest = 0, Always = 1, Never = 2 };

  // serviceName must not be null. Asks the provider once for credentials (its first load).
  TAVAuthV4Signer(const std::shared_ptr<Auth::TAVCredentialsProvider>& credentialsProvider, const char* serviceName,
                  const std::string& region, PayloadSigningPolicy signingPolicy = PayloadSigningPolicy::PerRequest,
                  bool urlEscapePath = true,
                  Auth::TAVSigningAlgorithm signingAlgorithm = Auth::TAVSigningAlgorithm::SymmetricV4);
  ~TAVAuthV4Signer() override = default;

  bool SignRequest(Http::HttpRequest& request) const override;
  bool SignRequest(Http::HttpRequest& request, bool signBody) const override;
  bool SignRequest(Http::HttpRequest& request, const char* region, bool signBody) const override;
  bool SignRequest(Http::HttpRequest& request, const char* region, const char* serviceName,
                   bool signBody) const override;
  bool PresignRequest(Http::HttpRequest& request, long long expirationInSeconds) const override;
  bool PresignRequest(Http::HttpRequest& request, const char* region, long long expirationInSeconds) const override;
  bool PresignRequest(Http::HttpRequest& request, const char* region, const char* serviceName,
                      long long expirationInSeconds) const override;
  const char* GetName() const override;

  // The credentials to sign a request with; a derived signer may choose per request.
  virtual Auth::TAVCredentials GetCredentials(const Http::ServiceSpecificParameters& serviceSpecificParameters) const;
  // True for the object-store signing names "cask" and "cask-object-sprocket".
  virtual bool ServiceRequireUnsignedPayload(const std::string& serviceName) const;

  bool ShouldSignHeader(const std::string& header) const;
  // Lower-case hex SHA-256 of the body (the constant for no body); "" on failure.
  std::string ComputePayloadHash(Http::HttpRequest& request) const;
  std::string GenerateStringToSign(const std::string& dateValue, const std::string& simpleDate,
                                   const std::string& canonicalRequestHash, const std::string& region,
                                   const std::string& serviceName) const;
  // The 32-byte signing key; empty on failure.
  Utils::ByteBuffer ComputeHash(const std::string& secretKey, const std::string& simpleDate, const std::string& region,
                                const std::string& serviceName) const;
  // Lower-case hex HMAC-SHA256 of the string under the key; "" on failure.
  std::string GenerateSignature(const std::string& stringToSign, const Utils::ByteBuffer& key) const;
  std::string GenerateSignature(const Auth::TAVCredentials& credentials, const std::string& stringToSign,
                                const std::string& simpleDate, const std::string& region,
                                const std::string& serviceName) const;
  std::string GenerateSignature(const Auth::TAVCredentials& credentials, const std::string& stringToSign,
                                const std::string& simpleDate) const;

  // Signs through the process-wide runtime SigV4a signer; region and service are never null here.
  bool SignRequestWithSigV4a(Http::HttpRequest& request, const char* region, const char* serviceName, bool signBody,
                             long long expirationInSeconds, Auth::SigV4aSignatureType signatureType) const;

  const std::string& GetRegion() const { return m_region; }
  const std::string& GetServiceName() const { return m_serviceName; }

 private:
  // The canonical header block and the signed-header list of the request's current headers.
  void BuildCanonicalHeaders(const Http::HttpRequest& request, std::string& block, std::string& signedHeaders) const;

  bool m_includeSha256HashHeader;
  Auth::TAVSigningAlgorithm m_signingAlgorithm;
  std::shared_ptr<Auth::TAVCredentialsProvider> m_credentialsProvider;
  const std::string m_serviceName;
  const std::string m_region;
  Tav::UniquePtr<Utils::Crypto::Sha256> m_hash;
  Tav::UniquePtr<Utils::Crypto::Sha256HMAC> m_HMAC;
  std::set<std::string> m_unsignedHeaders;
  PayloadSigningPolicy m_payloadSigningPolicy;
  bool m_urlEscapePath;
};

}  // namespace Client
}  // namespace Tav
