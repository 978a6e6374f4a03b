// Event-stream signing. The request that opens the stream gets a SigV4 header signature whose
// payload value is the marker "STREAMING-TAV4-HMAC-SHA256-EVENTS"; every message written to the
// stream then carries its own ":chunk-signature", computed over the previous message's signature,
// so consecutive messages form a chain.
//
// Thread safety: several threads may sign with one signer; the derived signing key is cached under
// a reader-writer lock (keyed by secret key and scope date). One stream is signed by one writer at
// a time, since each signature depends on the previous one.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <tav/core/auth/signer/tav_auth_signer.h>
#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/utils/array.h>
#include <tav/core/utils/crypto/sha256.h>
#include <tav/core/utils/crypto/sha256_hmac.h>
#include <tav/core/utils/threading/reader_writer_lock.h>

namespace Tav {
namespace Auth {

constexpr char EVENTSTREAM_DATE_HEADER[] = ":date";
constexpr char EVENTSTREAM_SIGNATURE_HEADER[] = ":chunk-signature";
constexpr char EVENTSTREAM_SHA256_PAYLOAD[] = "STREAMING-TAV4-HMAC-SHA256-EVENTS";
constexpr char EVENTSTREAM_SIGV4_ALGORITHM[] = "TAV4-HMAC-SHA256-PAYLOAD";

}  // namespace Auth

namespace Client {

class TAVAuthEventStreamV4Signer : public TAVAuthSigner {
 public:
  // serviceName must not be null. Does not ask the provider for credentials here.
  TAVAuthEventStreamV4Signer(const std::shared_ptr<Auth::TAVCredentialsProvider>& credentialsProvider,
                             const char* serviceName, const std::string& region);

  bool SignRequest(Http::HttpRequest& request) const override;
  bool SignRequest(Http::HttpRequest& request, bool signBody) const override;
  bool SignRequest(Http::HttpRequest& request, const char* region, bool signBody) const override;
  bool SignRequest(Http::HttpRequest& request, const char* region, const char* serviceName,
                   bool signBody) const override;
  // Adds ":date" and ":chunk-signature" (unless present) and replaces priorSignature by the new
  // signature's hex text. False, with message and priorSignature unchanged, when hashing fails.
  bool SignEventMessage(Utils::Event::Message& message, std::string& priorSignature) const override;
  bool PresignRequest(Http::HttpRequest&, long long) const override { return false; }
  bool PresignRequest(Http::HttpRequest&, const char*, long long) const override { return false; }
  bool PresignRequest(Http::HttpRequest&, const char*, const char*, long long) const override { return false; }
  const char* GetName() const override { return Auth::EVENTSTREAM_SIGV4_SIGNER; }

  bool ShouldSignHeader(const std::string& header) const;
  std::string GenerateStringToSign(const std::string& dateValue, const std::string& simpleDate,
                                   const std::string& canonicalRequestHash, const std::string& region,
                                   const std::string& serviceName) const;
  Utils::ByteBuffer ComputeHash(const std::string& secretKey, const std::string& simpleDate, const std::string& region,
                                const std::string& serviceName) const;
  // The raw signature bytes under the cached key (derived again for a new secret or day).
  Utils::ByteBuffer GenerateSignature(const Auth::TAVCredentials& credentials, const std::string& stringToSign,
                                      const std::string& simpleDate, const std::string& region,
                                      const std::string& serviceName) const;
  Utils::ByteBuffer GenerateSignature(const std::string& stringToSign, const Utils::ByteBuffer& key) const;

  // How many signing keys have been derived (one per secret key and day).
  size_t KeyDerivationCount() const { return m_keyDerivations; }

 private:
  const std::string m_serviceName;
  const std::string m_region;
  mutable Utils::Crypto::Sha256 m_hash;
  mutable Utils::Crypto::Sha256HMAC m_HMAC;
  mutable Utils::Threading::ReaderWriterLock m_derivedKeyLock;
  mutable Utils::ByteBuffer m_derivedKey;
  mutable std::string m_currentDateStr;
  mutable std::string m_currentSecretKey;
  mutable std::atomic<size_t> m_keyDerivations{0};
  std::vector<std::string> m_unsignedHeaders;
  std::shared_ptr<Auth::TAVCredentialsProvider> m_credentialsProvider;
};

}  // namespace Client
}  // namespace Tav
