// The seam between the SDK's SigV4a signing and the runtime's asymmetric signer. The SDK fills a
// signing configuration, hands the runtime a copy of the request and copies back what the runtime
// signed (headers, or the query string of a presigned URL).
//
// The process-wide runtime signer is the runtime object layer's (CrtSigV4aRuntimeSigner below):
// InitAPI installs it and the last ShutdownAPI removes it. Without one, SigV4a signing fails with an
// Error line. SetSigV4aRuntimeSigner replaces it (tests install fakes); the installed signer is read
// under a mutex and held by a shared pointer for the length of each call.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tav/core/utils/date_time.h>

namespace Tav {
namespace Auth {

// Where the signature goes (the runtime's SignatureType values).
enum class SigV4aSignatureType : int32_t {
  HttpRequestViaHeaders = 0,
  HttpRequestViaQueryParams = 1,
  HttpRequestViaChunk = 2,
  HttpRequestViaEvent = 3,
};

// The runtime's SignedBodyHeaderType values.
enum class SignedBodyHeaderType : int32_t { None = 0, XCrvContentSha256 = 1 };

// The fields of the runtime's signing configuration that the SDK sets.
struct SigV4aSigningConfig {
  int32_t signingAlgorithm = 1;  // 1: SigV4a
  SigV4aSignatureType signatureType = SigV4aSignatureType::HttpRequestViaHeaders;
  std::string region;  // serves as the region set
  std::string service;
  Utils::DateTime signingTimepoint;
  bool useDoubleUriEncode = true;
  bool shouldNormalizeUriPath = true;
  bool omitSessionToken = false;
  // Called with each header name; false leaves the header out of the signature.
  std::function<bool(const std::string& headerName)> shouldSignHeader;
  // Empty: the runtime hashes the body itself; otherwise used as the payload line unchanged.
  std::string signedBodyValue;
  // Unset keeps the runtime's default.
  bool signedBodyHeaderSet = false;
  SignedBodyHeaderType signedBodyHeader = SignedBodyHeaderType::None;
  uint64_t expirationInSeconds = 0;
  // The credentials to sign with (expiration in whole seconds since the epoch).
  std::string accessKeyId;
  std::string secretKey;
  std::string sessionToken;
  uint64_t credentialsExpirationSeconds = 0;
};

// The runtime's view of a request: method text, path text (the whole URL with its query string),
// headers in order and the body.
struct SigV4aMessage {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<std::iostream> body;
};

class SigV4aRuntimeSigner {
 public:
  virtual ~SigV4aRuntimeSigner() = default;
  // Returns false without calling the completion when signing cannot start (no credentials, no key
  // pair can be derived). Otherwise signs before returning, calls the completion exactly once on
  // the calling thread with the signed message and 0, or with a non-zero runtime error code, and
  // returns true.
  virtual bool SignRequest(
      const SigV4aMessage& request, const SigV4aSigningConfig& config,
      const std::function<void(const SigV4aMessage& signedRequest, int errorCode)>& completion) = 0;
};

// Signs through the runtime object layer (Tav::Crt::Auth::Sigv4HttpRequestSigner): each call builds
// runtime credentials from the configuration's access key pair, a runtime signing configuration and a
// runtime copy of the message (the body stream is shared, read for its hash and rewound), so the
// runtime signs on the calling thread before SignRequest returns. The signed message comes back with
// the copy's method, path and every header, the added ones included, and the caller's body. Needs a
// started runtime (InitAPI). Returns false, with an Error line naming the runtime's error, when the
// runtime cannot start signing (copy or configuration not made, refused configuration). Holds no
// state: one object may sign on several threads at once.
class CrtSigV4aRuntimeSigner : public SigV4aRuntimeSigner {
 public:
  bool SignRequest(const SigV4aMessage& request, const SigV4aSigningConfig& config,
                   const std::function<void(const SigV4aMessage& signedRequest, int errorCode)>& completion) override;
};

void SetSigV4aRuntimeSigner(const std::shared_ptr<SigV4aRuntimeSigner>& signer);
std::shared_ptr<SigV4aRuntimeSigner> GetSigV4aRuntimeSigner();

}  // namespace Auth
}  // namespace Tav
