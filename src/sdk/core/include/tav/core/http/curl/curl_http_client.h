// The libcurl HTTP client of the SDK core.
//
// For each request it borrows an easy handle from its pool, configures it from the request and
// from the client's proxy and TLS settings (curl_client_options.h: TLS 1.2 at least, whether
// verification is on or off), runs the transfer on the calling thread and returns a
// StandardHttpResponse: the status and headers when the exchange completed, or a client error
// (NETWORK_CONNECTION for a failed transfer or a body whose length differs from its content-length,
// USER_CANCELLED when the request's continue handler stopped it, INTERNAL_FAILURE when the body
// stream could not be flushed, INVALID_PARAMETER_VALUE for a header that could split header lines).
//
// Redirects follow the configuration's policy, but never from https to http; a request that
// carries credentials is not followed to another scheme, host or port: its redirect response is
// returned as it is. libcurl's trace is switched on only when the log system is at Trace, and then
// the values of secret headers are replaced by "[REDACTED]" and the bodies of requests marked as
// sensitive are shown by size only.
//
// Thread safety: MakeRequest may run on many threads at once; a request object must not be sent by
// two threads at once. Destroy the client only when none of its transfers runs.
#pragma once

#include <atomic>
#include <memory>

#include <tav/core/http/curl/curl_client_options.h>
#include <tav/core/http/curl/curl_handle_container.h>
#include <tav/core/http/http_client.h>

namespace Tav {
namespace Client {
struct ClientConfiguration;
}  // namespace Client

namespace Http {

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(const Client::ClientConfiguration& clientConfig);

  std::shared_ptr<HttpResponse> MakeRequest(
      const std::shared_ptr<HttpRequest>& request, Utils::RateLimits::RateLimiterInterface* readLimiter = nullptr,
      Utils::RateLimits::RateLimiterInterface* writeLimiter = nullptr) const override;

  // libcurl's process-wide set-up and tear-down.
  static void InitGlobalState();
  static void CleanupGlobalState();
  static bool IsGlobalStateInitialized() { return isInit.load(); }

  // The pool (for its size).
  const CurlHandleContainer& GetHandleContainer() const { return m_curlHandleContainer; }

 protected:
  // Called on the fully configured handle just before the transfer; empty here.
  virtual void OverrideOptionsOnConnectionHandle(CURL* connectionHandle) const;

 private:
  mutable CurlHandleContainer m_curlHandleContainer;
  // TLS, proxy, redirect and cookie options of every transfer, read from the configuration once.
  CurlClientOptions m_curlOptions;
  bool m_disableExpectHeader = false;

  static std::atomic<bool> isInit;
};

}  // namespace Http
}  // namespace Tav
