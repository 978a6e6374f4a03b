// The signer interface that every request passes through before it is sent, the signer names
// under which signer providers file signers, and the null signer that leaves requests untouched.
//
// Thread safety: one signer serves all requests of a client from any number of threads; every
// signing operation is const. The only mutable shared state is the clock skew, an atomic value.
// Signers report failure through their bool results and never throw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <tav/core/http/http_request.h>
#include <tav/core/utils/date_time.h>
#include <tav/core/utils/event/event_message.h>

namespace Tav {
namespace Auth {

constexpr char SIGV4_SIGNER[] = "SignatureV4";
constexpr char ASYMMETRIC_SIGV4_SIGNER[] = "AsymmetricSignatureV4";
constexpr char EVENTSTREAM_SIGV4_SIGNER[] = "EventStreamSignatureV4";
constexpr char BEARER_SIGNER[] = "Bearer";
constexpr char NULL_SIGNER[] = "NullSigner";

}  // namespace Auth

namespace Client {

class TAVAuthSigner {
 public:
  TAVAuthSigner() : m_clockSkew(0) {}
  virtual ~TAVAuthSigner() = default;

  // Signs the request in place; false ends the attempt before anything is sent.
  virtual bool SignRequest(Http::HttpRequest& request) const = 0;
  // The longer forms ignore their extra arguments unless a signer redefines them. A null region or
  // service name means the signer's own.
  virtual bool SignRequest(Http::HttpRequest& request, bool /*signBody*/) const { return SignRequest(request); }
  virtual bool SignRequest(Http::HttpRequest& request, const char* /*region*/, bool /*signBody*/) const {
    return SignRequest(request);
  }
  virtual bool SignRequest(Http::HttpRequest& request, const char* /*region*/, const char* /*serviceName*/,
                           bool /*signBody*/) const {
    return SignRequest(request);
  }
  // Signs one outgoing event-stream message and advances the chain in priorSignature.
  virtual bool SignEventMessage(Utils::Event::Message&, std::string& /*priorSignature*/) const { return false; }
  // Puts the signature into the query string; the URL is valid for the given number of seconds.
  virtual bool PresignRequest(Http::HttpRequest& request, long long expirationInSeconds) const = 0;
  virtual bool PresignRequest(Http::HttpRequest& request, const char* region, long long expirationInSeconds) const = 0;
  virtual bool PresignRequest(Http::HttpRequest& request, const char* region, const char* serviceName,
                              long long expirationInSeconds) const = 0;
  // The name under which signer providers file the signer.
  virtual const char* GetName() const = 0;

  // Offset added to the local clock when a signature is dated.
  virtual void SetClockSkew(const std::chrono::milliseconds& clockSkew) { m_clockSkew.store(clockSkew.count()); }
  // The local clock plus GetClockSkewOffset().
  virtual Utils::DateTime GetSigningTimestamp() const;
  virtual std::chrono::milliseconds GetClockSkewOffset() const { return std::chrono::milliseconds(m_clockSkew.load()); }

 protected:
  std::atomic<int64_t> m_clockSkew;
};

// Leaves every request and message unchanged; cannot presign.
class TAVNullSigner : public TAVAuthSigner {
 public:
  using TAVAuthSigner::PresignRequest;
  using TAVAuthSigner::SignRequest;
  bool SignRequest(Http::HttpRequest&) const override { return true; }
  bool SignEventMessage(Utils::Event::Message&, std::string&) const override { return true; }
  bool PresignRequest(Http::HttpRequest&, long long) const override { return false; }
  bool PresignRequest(Http::HttpRequest&, const char*, long long) const override { return false; }
  bool PresignRequest(Http::HttpRequest&, const char*, const char*, long long) const override { return false; }
  const char* GetName() const override { return Auth::NULL_SIGNER; }
};

}  // namespace Client
}  // namespace Tav
