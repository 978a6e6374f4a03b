// A byte-rate limiter handed to HttpClient::MakeRequest. The SDK core has no implementation; the
// HTTP client only charges it, before the request headers (write limiter) and for every block of
// body (read limiter for the response, write limiter for the request). Implementations must accept
// calls from every thread that sends requests through the client.
#pragma once

#include <cstdint>

namespace Tav {
namespace Utils {
namespace RateLimits {

class RateLimiterInterface {
 public:
  virtual ~RateLimiterInterface() = default;

  // Charges `cost` bytes; an implementation may block the caller to keep its rate.
  virtual void PayForCost(int64_t cost) = 0;
};

}  // namespace RateLimits
}  // namespace Utils
}  // namespace Tav
