// Retry strategies: whether a failed attempt of a service call is retried, the delay before the
// retry, the largest number of attempts, and (standard and adaptive) a retry budget shared by the
// calls of every client of a configuration. "default" retries retryable errors with an exponential
// delay; "standard" adds a random delay and the retry quota; "adaptive" adds client-side rate
// limiting through a token bucket that follows a CUBIC curve after throttling replies.
//
// Thread safety: one strategy is shared by every call of every client built from a configuration.
// The quota container serialises its changes on the writer side of a reader-writer lock; the token
// bucket guards its fields with one recursive mutex, held also while a caller waits for a token.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tav/core/client/http_response_outcome.h>
#include <tav/core/utils/date_time.h>
#include <tav/core/utils/threading/reader_writer_lock.h>

namespace Tav {
namespace Client {

// Exception names that mark a throttling reply.
extern const char* const THROTTLING_EXCEPTIONS[14];

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  // `attemptedRetries` counts the retries already made: 0 after the first attempt failed.
  virtual bool ShouldRetry(const TAVError<CoreErrors>& error, long attemptedRetries) const = 0;
  // Milliseconds to wait before the next attempt.
  virtual long CalculateDelayBeforeNextRetry(const TAVError<CoreErrors>& error, long attemptedRetries) const = 0;
  virtual long GetMaxAttempts() const = 0;
  virtual void GetSendToken() {}
  // Whether an attempt may be sent now; may wait for a token.
  virtual bool HasSendToken() {
    GetSendToken();
    return true;
  }
  // Told of the outcome of the first attempt, and of each later attempt with the error before it.
  virtual void RequestBookkeeping(const HttpResponseOutcome& httpResponseOutcome) { (void)httpResponseOutcome; }
  virtual void RequestBookkeeping(const HttpResponseOutcome& httpResponseOutcome,
                                  const TAVError<CoreErrors>& lastError) {
    (void)httpResponseOutcome;
    (void)lastError;
  }
  virtual const char* GetStrategyName() const = 0;
};

class DefaultRetryStrategy : public RetryStrategy {
 public:
  DefaultRetryStrategy(long maxRetries = 10, long scaleFactor = 25)
      : m_scaleFactor(scaleFactor), m_maxRetries(maxRetries) {}
  bool ShouldRetry(const TAVError<CoreErrors>& error, long attemptedRetries) const override;
  // 0 before the first retry, scale factor x 2^attemptedRetries afterwards.
  long CalculateDelayBeforeNextRetry(const TAVError<CoreErrors>& error, long attemptedRetries) const override;
  long GetMaxAttempts() const override { return m_maxRetries + 1; }
  const char* GetStrategyName() const override { return "default"; }

 protected:
  long m_scaleFactor;
  long m_maxRetries;
};

// The default strategy, also retrying every error whose exception name is listed.
class SpecifiedRetryableErrorsRetryStrategy : public DefaultRetryStrategy {
 public:
  SpecifiedRetryableErrorsRetryStrategy(std::vector<std::string> specifiedRetryableErrors, long maxRetries = 10,
                                        long scaleFactor = 25)
      : DefaultRetryStrategy(maxRetries, scaleFactor),
        m_specifiedRetryableErrors(std::move(specifiedRetryableErrors)) {}
  bool ShouldRetry(const TAVError<CoreErrors>& error, long attemptedRetries) const override;

 private:
  std::vector<std::string> m_specifiedRetryableErrors;
};

class RetryQuotaContainer {
 public:
  virtual ~RetryQuotaContainer() = default;
  virtual bool AcquireRetryQuota(int capacityAmount) = 0;
  virtual bool AcquireRetryQuota(const TAVError<CoreErrors>& error) = 0;
  virtual void ReleaseRetryQuota(int capacityAmount) = 0;
  virtual void ReleaseRetryQuota(const TAVError<CoreErrors>& error) = 0;
  virtual int GetRetryQuota() const = 0;
};

// A budget of 500: a retry costs 5 (10 after a time-out), a call that succeeds at once refunds 1.
class DefaultRetryQuotaContainer : public RetryQuotaContainer {
 public:
  static constexpr int INITIAL_RETRY_TOKENS = 500;
  static constexpr int RETRY_COST = 5;
  static constexpr int TIMEOUT_RETRY_COST = 10;
  static constexpr int NO_RETRY_INCREMENT = 1;

  DefaultRetryQuotaContainer() = default;
  // Takes the amount when the quota holds it; otherwise leaves the quota and answers false.
  bool AcquireRetryQuota(int capacityAmount) override;
  bool AcquireRetryQuota(const TAVError<CoreErrors>& error) override;
  // Gives the amount back, never above 500.
  void ReleaseRetryQuota(int capacityAmount) override;
  void ReleaseRetryQuota(const TAVError<CoreErrors>& error) override;
  int GetRetryQuota() const override { return m_retryQuota.load(std::memory_order_relaxed); }

 private:
  Utils::Threading::ReaderWriterLock m_lock;
  std::atomic<int> m_retryQuota{INITIAL_RETRY_TOKENS};
};

class StandardRetryStrategy : public RetryStrategy {
 public:
  explicit StandardRetryStrategy(long maxAttempts = 3);
  StandardRetryStrategy(std::shared_ptr<RetryQuotaContainer> retryQuotaContainer, long maxAttempts = 3);

  bool ShouldRetry(const TAVError<CoreErrors>& error, long attemptedRetries) const override;
  // A uniform random 0..999 ms shifted left by min(attemptedRetries, 15), at most 20000 ms.
  long CalculateDelayBeforeNextRetry(const TAVError<CoreErrors>& error, long attemptedRetries) const override;
  long GetMaxAttempts() const override { return m_maxAttempts; }
  void RequestBookkeeping(const HttpResponseOutcome& httpResponseOutcome) override;
  void RequestBookkeeping(const HttpResponseOutcome& httpResponseOutcome,
                          const TAVError<CoreErrors>& lastError) override;
  const char* GetStrategyName() const override { return "standard"; }
  const std::shared_ptr<RetryQuotaContainer>& GetRetryQuotaContainer() const { return m_retryQuotaContainer; }

 protected:
  std::shared_ptr<RetryQuotaContainer> m_retryQuotaContainer;
  long m_maxAttempts;
};

class RetryTokenBucket {
 public:
  RetryTokenBucket() = default;
  RetryTokenBucket(double fillRate, double maxCapacity, double currentCapacity, const Utils::DateTime& lastTimestamp,
                   double measuredTxRate, double lastTxRateBucket, size_t requestCount, bool enabled,
                   double lastMaxRate, const Utils::DateTime& lastThrottleTime);

  // Takes `amount` tokens, waiting for them (the lock held) unless `fastFail` is set.
  bool Acquire(size_t amount = 1, bool fastFail = false);
  void Refill(const Utils::DateTime& now = Utils::DateTime::Now());
  void UpdateRate(double newRps, const Utils::DateTime& now = Utils::DateTime::Now());
  void UpdateMeasuredRate(const Utils::DateTime& now = Utils::DateTime::Now());
  void UpdateClientSendingRate(bool isThrottlingResponse, const Utils::DateTime& now = Utils::DateTime::Now());
  void Enable();
  double CUBICThrottle(double rateToUse) const;
  double CalculateTimeWindow() const;
  double CUBICSuccess(const Utils::DateTime& now, double timeWindow) const;

  // Read-outs for monitoring and tests (taken under the lock).
  double GetFillRate() const;
  double GetMaxCapacity() const;
  double GetCurrentCapacity() const;
  double GetMeasuredTxRate() const;
  double GetLastMaxRate() const;
  bool IsEnabled() const;

 private:
  double m_fillRate = 0;
  double m_maxCapacity = 0;
  double m_currentCapacity = 0;
  Utils::DateTime m_lastTimestamp;
  double m_measuredTxRate = 0;
  double m_lastTxRateBucket = 0;
  size_t m_requestCount = 0;
  bool m_enabled = false;
  double m_lastMaxRate = 0;
  Utils::DateTime m_lastThrottleTime;
  mutable std::recursive_mutex m_mutex;
};

class AdaptiveRetryStrategy : public StandardRetryStrategy {
 public:
  explicit AdaptiveRetryStrategy(long maxAttempts = 3);
  AdaptiveRetryStrategy(std::shared_ptr<RetryQuotaContainer> retryQuotaContainer, long maxAttempts = 3);

  bool HasSendToken() override;
  void RequestBookkeeping(const HttpResponseOutcome& httpResponseOutcome) override;
  void RequestBookkeeping(const HttpResponseOutcome& httpResponseOutcome,
                          const TAVError<CoreErrors>& lastError) override;
  const char* GetStrategyName() const override { return "adaptive"; }
  static bool IsThrottlingResponse(const HttpResponseOutcome& httpResponseOutcome);
  RetryTokenBucket& GetTokenBucket() { return m_retryTokenBucket; }

 private:
  RetryTokenBucket m_retryTokenBucket;
  bool m_fastFail = false;
};

}  // namespace Client
}  // namespace Tav
