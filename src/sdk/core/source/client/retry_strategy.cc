/*
 * Decides whether a failed request is sent again, how long to wait first and, in the adaptive
 * case, how fast requests may leave at all. The simpler strategies count retries and double the
 * delay, while the standard one also pays for each retry from a quota and gets tokens back through
 * RequestBookkeeping on success. The adaptive one adds a token bucket: HasSendToken takes a token
 * before a send, and bookkeeping after the response adjusts the fill rate. Quota and bucket guard
 * their state with their own locks; the bucket's is recursive because its locked methods call each
 * other.
 */
#include <tav/core/client/retry_strategy.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include <tav/core/utils/process_exit.h>

namespace Tav {
namespace Client {

// Matched whole and case-sensitively by IsThrottlingResponse. Keep the size equal to the number of
// names: a spare slot would be a null pointer, which the string comparison there must not receive.
const char* const THROTTLING_EXCEPTIONS[14] = {"Throttling",
                                               "ThrottlingException",
                                               "ThrottledException",
                                               "RequestThrottledException",
                                               "TooManyRequestsException",
                                               "ProvisionedThroughputExceededException",
                                               "TransactionInProgressException",
                                               "RequestLimitExceeded",
                                               "BandwidthLimitExceeded",
                                               "LimitExceededException",
                                               "RequestThrottled",
                                               "SlowDown",
                                               "PriorRequestNotComplete",
                                               "DroverThrottledException"};

// The count starts at 0 for the first failure, so a limit of 3 allows retries at 0, 1 and 2.
bool DefaultRetryStrategy::ShouldRetry(const TAVError<CoreErrors>& error, long attemptedRetries) const {
  return error.ShouldRetry() && attemptedRetries < m_maxRetries;
}

// The first retry is immediate and later delays double: with a scale factor of 25, counts 0, 1, 2
// and 3 give 0, 50, 100 and 200. The overflow test shifts the maximum down instead of the factor
// up, so the test itself cannot overflow.
long DefaultRetryStrategy::CalculateDelayBeforeNextRetry(const TAVError<CoreErrors>&, long attemptedRetries) const {
  if (attemptedRetries <= 0) return 0;
  // A shift by 63 or more bits is undefined: saturate instead.
  if (attemptedRetries >= 62 || m_scaleFactor > (std::numeric_limits<long>::max() >> attemptedRetries)) {
    return std::numeric_limits<long>::max();
  }
  return m_scaleFactor << attemptedRetries;
}

// The limit applies to the listed names too. Below it, a listed name is retried even when the
// error itself says it is not retryable.
bool SpecifiedRetryableErrorsRetryStrategy::ShouldRetry(const TAVError<CoreErrors>& error,
                                                        long attemptedRetries) const {
  if (attemptedRetries >= m_maxRetries) return false;
  for (const std::string& name : m_specifiedRetryableErrors) {
    if (name == error.GetExceptionName()) return true;
  }
  return error.ShouldRetry();
}

namespace {
// Used for both taking and returning quota, so a retry that succeeds gives back exactly what the
// same error cost.
int CostOf(const TAVError<CoreErrors>& error) {
  return error.GetErrorType() == CoreErrors::REQUEST_TIMEOUT ? DefaultRetryQuotaContainer::TIMEOUT_RETRY_COST
                                                             : DefaultRetryQuotaContainer::RETRY_COST;
}
}  // namespace

// The lock makes the check and the subtraction one step, so two threads cannot spend the same
// tokens; relaxed ordering is enough under it. A refusal takes nothing: with 3 left, a request for
// 5 returns false and leaves 3.
bool DefaultRetryQuotaContainer::AcquireRetryQuota(int capacityAmount) {
  Utils::Threading::WriterLockGuard guard(m_lock);
  const int quota = m_retryQuota.load(std::memory_order_relaxed);
  if (quota < capacityAmount) return false;
  m_retryQuota.store(quota - capacityAmount, std::memory_order_relaxed);
  return true;
}

bool DefaultRetryQuotaContainer::AcquireRetryQuota(const TAVError<CoreErrors>& error) {
  return AcquireRetryQuota(CostOf(error));
}

void DefaultRetryQuotaContainer::ReleaseRetryQuota(int capacityAmount) {
  Utils::Threading::WriterLockGuard guard(m_lock);
  const int quota = m_retryQuota.load(std::memory_order_relaxed);
  // Capped, so a long run of successes cannot save up more retries than a fresh container holds.
  m_retryQuota.store(std::min(quota + capacityAmount, INITIAL_RETRY_TOKENS), std::memory_order_relaxed);
}

void DefaultRetryQuotaContainer::ReleaseRetryQuota(const TAVError<CoreErrors>& error) {
  ReleaseRetryQuota(CostOf(error));
}

StandardRetryStrategy::StandardRetryStrategy(long maxAttempts)
    : StandardRetryStrategy(std::make_shared<DefaultRetryQuotaContainer>(), maxAttempts) {}

StandardRetryStrategy::StandardRetryStrategy(std::shared_ptr<RetryQuotaContainer> retryQuotaContainer, long maxAttempts)
    : m_retryQuotaContainer(std::move(retryQuotaContainer)), m_maxAttempts(maxAttempts) {}

// The limit includes the first send: with 3 attempts, counts 0 and 1 may retry and 2 may not. The
// quota is asked last because a true answer has already spent tokens, so call this once per
// failure and only when the retry will follow.
bool StandardRetryStrategy::ShouldRetry(const TAVError<CoreErrors>& error, long attemptedRetries) const {
  if (!error.ShouldRetry() || attemptedRetries + 1 >= m_maxAttempts) return false;
  return m_retryQuotaContainer->AcquireRetryQuota(error);
}

long StandardRetryStrategy::CalculateDelayBeforeNextRetry(const TAVError<CoreErrors>&, long attemptedRetries) const {
  // A uniform source of our own: the C library's generator is process-wide state of the application.
  thread_local std::minstd_rand generator(
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                            std::hash<std::thread::id>()(std::this_thread::get_id())));
  // Between 0 and 999, so clients that failed together spread out, and some retry at once.
  const long random = static_cast<long>(generator() % 1000);
  // The shift limit keeps the product small: 999 << 15 is 32735232, which fits even a 32-bit long.
  // A draw of 700 gives 5600 at count 3, while at count 5 it gives 22400 and is cut to 20000.
  const long shift = std::max(0L, std::min(attemptedRetries, 15L));
  return std::min(random << shift, 20000L);
}

// For a request that needed no retry: success slowly refills the quota, failure leaves it alone.
void StandardRetryStrategy::RequestBookkeeping(const HttpResponseOutcome& httpResponseOutcome) {
  if (httpResponseOutcome.IsSuccess())
    m_retryQuotaContainer->ReleaseRetryQuota(DefaultRetryQuotaContainer::NO_RETRY_INCREMENT);
}

// For a request that was retried: lastError must be the error that ShouldRetry charged for, or the
// refund will not match the cost.
void StandardRetryStrategy::RequestBookkeeping(const HttpResponseOutcome& httpResponseOutcome,
                                               const TAVError<CoreErrors>& lastError) {
  if (httpResponseOutcome.IsSuccess()) m_retryQuotaContainer->ReleaseRetryQuota(lastError);
}

RetryTokenBucket::RetryTokenBucket(double fillRate, double maxCapacity, double currentCapacity,
                                   const Utils::DateTime& lastTimestamp, double measuredTxRate, double lastTxRateBucket,
                                   size_t requestCount, bool enabled, double lastMaxRate,
                                   const Utils::DateTime& lastThrottleTime)
    : m_fillRate(fillRate),
      m_maxCapacity(maxCapacity),
      m_currentCapacity(currentCapacity),
      m_lastTimestamp(lastTimestamp),
      m_measuredTxRate(measuredTxRate),
      m_lastTxRateBucket(lastTxRateBucket),
      m_requestCount(requestCount),
      m_enabled(enabled),
      m_lastMaxRate(lastMaxRate),
      m_lastThrottleTime(lastThrottleTime) {}

namespace {
double Seconds(const Utils::DateTime& time) { return static_cast<double>(time.Millis()) / 1000.0; }
}  // namespace

// Until throttling enables the bucket, each request passes without spending anything. The lock is
// held through the wait, so other callers queue behind this one. A false result means that fast
// failing was asked for or the process is exiting, and no token was taken.
bool RetryTokenBucket::Acquire(size_t amount, bool fastFail) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_enabled) return true;
  Refill();
  const double wanted = static_cast<double>(amount);
  if (wanted > m_currentCapacity) {
    if (fastFail) return false;
    // The time until the missing part has flowed in: 1 wanted, 0.25 present and a rate of 0.5 give
    // 1.5 seconds.
    const double waitSeconds = (wanted - m_currentCapacity) / m_fillRate;
    int64_t nanos;
    // Written as a negation so that NaN and infinity also take the saturating branch; below the
    // bound, the product in nanoseconds fits int64_t.
    if (!(waitSeconds < 9223372036.0)) {
      nanos = std::numeric_limits<int64_t>::max();
    } else {
      nanos = static_cast<int64_t>(std::ceil(waitSeconds * 1e9));
    }
    // The process's exit ends the wait, and the request is then not sent.
    // (A wait of a day or more is a day: the clock's end stays out of reach.)
    const auto wait = std::min<std::chrono::milliseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(nanos)), std::chrono::hours(24));
    if (Utils::ProcessExit::SleepFor(wait)) return false;
    Refill();
  }
  // Not checked again after the wait, so the balance may drop below zero; later refills pay off
  // that debt before tokens are available again.
  m_currentCapacity -= wanted;
  return true;
}

void RetryTokenBucket::Refill(const Utils::DateTime& now) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // A zero timestamp means no earlier refill, so the first call only records the time. Afterwards,
  // half a second at a rate of 2 adds 1 token, up to the capacity.
  if (m_lastTimestamp.Millis() != 0) {
    const double elapsed = std::fabs(Seconds(now) - Seconds(m_lastTimestamp));
    m_currentCapacity = std::min(m_maxCapacity, m_currentCapacity + elapsed * m_fillRate);
  }
  m_lastTimestamp = now;
}

void RetryTokenBucket::UpdateRate(double newRps, const Utils::DateTime& now) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Must come before the new rate is set, so that the time already passed is credited at the old
  // one.
  Refill(now);
  // The lower bounds keep the division in Acquire away from zero and leave room for the single
  // token that HasSendToken asks for.
  m_fillRate = std::max(newRps, 0.5);
  m_maxCapacity = std::max(newRps, 1.0);
  m_currentCapacity = std::min(m_currentCapacity, m_maxCapacity);
}

void RetryTokenBucket::UpdateMeasuredRate(const Utils::DateTime& now) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Rounds down to half seconds, so 10.7 becomes 10.5. With the last mark at 10.0, 6 requests give
  // a rate of 12, and a former average of 4 becomes 12 * 0.8 + 4 * 0.2 = 10.4. Within the same
  // half second, requests are only counted.
  const double t = std::floor(Seconds(now) * 2) * 0.5;
  m_requestCount += 1;
  if (t > m_lastTxRateBucket) {
    const double currentRate = static_cast<double>(m_requestCount) / (t - m_lastTxRateBucket);
    m_measuredTxRate = currentRate * 0.8 + m_measuredTxRate * (1 - 0.8);
    m_requestCount = 0;
    m_lastTxRateBucket = t;
  }
}

void RetryTokenBucket::UpdateClientSendingRate(bool isThrottlingResponse, const Utils::DateTime& now) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Measured first, because the throttling branch and the final cap both use the result.
  UpdateMeasuredRate(now);
  double calculatedRate;
  if (isThrottlingResponse) {
    // The fill rate counts only if the bucket was already limiting, so this must be read before
    // Enable. With a measured rate of 10 and a fill rate of 8, 8 becomes the remembered maximum
    // and 5.6 the new rate.
    const double rateToUse = m_enabled ? std::min(m_measuredTxRate, m_fillRate) : m_measuredTxRate;
    m_lastMaxRate = rateToUse;
    m_lastThrottleTime = now;
    calculatedRate = CUBICThrottle(rateToUse);
    Enable();
  } else {
    calculatedRate = CUBICSuccess(now, CalculateTimeWindow());
  }
  // The cap of twice the measured rate stops the curve from running far ahead of what the client
  // really sends.
  UpdateRate(std::min(2 * m_measuredTxRate, calculatedRate), now);
}

void RetryTokenBucket::Enable() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_enabled = true;
}

double RetryTokenBucket::CUBICThrottle(double rateToUse) const { return rateToUse * 0.7; }

double RetryTokenBucket::CalculateTimeWindow() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The time the curve needs to climb back to the rate at which throttling struck: for a maximum
  // of 10 it is the cube root of 7.5, about 1.96 seconds.
  return std::pow(m_lastMaxRate * (1 - 0.7) / 0.4, 0.3333333333333333);
}

double RetryTokenBucket::CUBICSuccess(const Utils::DateTime& now, double timeWindow) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const double dt = Seconds(now) - Seconds(m_lastThrottleTime) - timeWindow;
  // Right after throttling, dt is minus the window, so a maximum of 10 gives 10 - 0.4 * 7.5 = 7,
  // the same as the cut to 70 percent. The curve flattens near the old maximum and then rises past
  // it ever faster.
  return 0.4 * dt * dt * dt + m_lastMaxRate;
}

// Each getter locks only for its own read, so values from two calls may belong to different
// moments.
#define TAV_BUCKET_READ(name, field)                     \
  double RetryTokenBucket::name() const {                \
    std::lock_guard<std::recursive_mutex> lock(m_mutex); \
    return field;                                        \
  }
TAV_BUCKET_READ(GetFillRate, m_fillRate)
TAV_BUCKET_READ(GetMaxCapacity, m_maxCapacity)
TAV_BUCKET_READ(GetCurrentCapacity, m_currentCapacity)
TAV_BUCKET_READ(GetMeasuredTxRate, m_measuredTxRate)
TAV_BUCKET_READ(GetLastMaxRate, m_lastMaxRate)
#undef TAV_BUCKET_READ

bool RetryTokenBucket::IsEnabled() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_enabled;
}

AdaptiveRetryStrategy::AdaptiveRetryStrategy(long maxAttempts) : StandardRetryStrategy(maxAttempts) {}

AdaptiveRetryStrategy::AdaptiveRetryStrategy(std::shared_ptr<RetryQuotaContainer> retryQuotaContainer, long maxAttempts)
    : StandardRetryStrategy(std::move(retryQuotaContainer), maxAttempts) {}

bool AdaptiveRetryStrategy::HasSendToken() { return m_retryTokenBucket.Acquire(1, m_fastFail); }

// The three tests overlap on purpose of coverage: an error counts if its retry type, its core type
// or its name marks throttling, so a bare 429 is caught by its SLOW_DOWN type.
bool AdaptiveRetryStrategy::IsThrottlingResponse(const HttpResponseOutcome& httpResponseOutcome) {
  if (httpResponseOutcome.IsSuccess()) return false;
  const TAVError<CoreErrors>& error = httpResponseOutcome.GetError();
  if (error.GetRetryableType() == RetryableType::RETRYABLE_THROTTLING) return true;
  if (error.GetErrorType() == CoreErrors::THROTTLING || error.GetErrorType() == CoreErrors::SLOW_DOWN) return true;
  for (const char* name : THROTTLING_EXCEPTIONS) {
    if (error.GetExceptionName() == name) return true;
  }
  return false;
}

void AdaptiveRetryStrategy::RequestBookkeeping(const HttpResponseOutcome& httpResponseOutcome) {
  StandardRetryStrategy::RequestBookkeeping(httpResponseOutcome);
  // Runs for failures as well as successes, since each response feeds the rate measurement.
  m_retryTokenBucket.UpdateClientSendingRate(IsThrottlingResponse(httpResponseOutcome));
}

void AdaptiveRetryStrategy::RequestBookkeeping(const HttpResponseOutcome& httpResponseOutcome,
                                               const TAVError<CoreErrors>& lastError) {
  // Calls the base version rather than the overload above, so the rate is updated once per
  // response.
  StandardRetryStrategy::RequestBookkeeping(httpResponseOutcome, lastError);
  m_retryTokenBucket.UpdateClientSendingRate(IsThrottlingResponse(httpResponseOutcome));
}

}  // namespace Client
}  // namespace Tav
