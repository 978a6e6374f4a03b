// The abstract HTTP client every service client sends its requests through.
//
// Thread safety: MakeRequest may run on many threads at once. DisableRequestProcessing,
// EnableRequestProcessing and IsRequestProcessingEnabled may be called from any thread;
// DisableRequestProcessing wakes every thread sleeping in RetryRequestSleep, and running transfers
// abort at their next callback. The process's exit ends every RetryRequestSleep too
// (utils/process_exit.h).
//
// At the process's exit (utils/process_exit.h) a client must let the calls inside leave at once and
// send nothing more, so every client:
//  - opens and closes every socket of its transfers through ProcessExit::OpenSocket and CloseSocket
//    (a libcurl handle gets them from ApplyCurlClientOptions, http/curl/curl_client_options.h), so
//    that the exit's shutdown of them ends a transfer in flight;
//  - checks FailedForExit before it sends a request (none is sent, nor signed, once the exit began)
//    and again after the transfer returns, whatever it received: a body cut short at a shut socket
//    may look whole to the transfer, and must not pass for one;
//  - waits only through RetryRequestSleep or ProcessExit::SleepFor, and fails when they say the
//    exit began.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <tav/core/http/http_request.h>
#include <tav/core/http/http_response.h>
#include <tav/core/utils/ratelimiter/rate_limiter_interface.h>

namespace Tav {
namespace Http {

class HttpClient {
 public:
  HttpClient();
  virtual ~HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one transfer and returns its response, never null for a transport failure: a failed
  // or aborted transfer shows as a client error on the response. Either limiter may be null.
  virtual std::shared_ptr<HttpResponse> MakeRequest(
      const std::shared_ptr<HttpRequest>& request, Utils::RateLimits::RateLimiterInterface* readLimiter = nullptr,
      Utils::RateLimits::RateLimiterInterface* writeLimiter = nullptr) const = 0;

  virtual bool SupportsChunkedTransferEncoding() const { return true; }

  void DisableRequestProcessing();
  void EnableRequestProcessing();
  bool IsRequestProcessingEnabled() const;
  // Waits up to the given time, waking early when processing is disabled or the process exits; true
  // then.
  bool RetryRequestSleep(std::chrono::milliseconds sleepTime);
  // The request's continue handler's answer, or true when it has none.
  bool ContinueRequest(const HttpRequest& request) const;

 protected:
  // True once the process's exit began, with `response` then failed as a NETWORK_CONNECTION error
  // with ProcessExit::kRefusedMessage; false, and `response` untouched, before. The check a client
  // makes before sending and after its transfer returns (see the top of this file).
  static bool FailedForExit(HttpResponse& response);

 private:
  std::atomic<bool> m_disableRequestProcessing;
};

}  // namespace Http
}  // namespace Tav
