// The abstract HTTP client every service client sends its requests through.
//
// Thread safety: MakeRequest may run on many threads at once. DisableRequestProcessing,
// EnableRequestProcessing and IsRequestProcessingEnabled may be called from any thread;
// DisableRequestProcessing wakes every thread sleeping in RetryRequestSleep, and running transfers
// abort at their next callback. The process's exit ends every RetryRequestSleep too
// (utils/process_exit.h).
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

 private:
  std::atomic<bool> m_disableRequestProcessing;
};

}  // namespace Http
}  // namespace Tav
