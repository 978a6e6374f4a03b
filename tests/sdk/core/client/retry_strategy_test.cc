/*
 * Exercises the retry strategies without any network: each test builds errors by hand, asks a
 * strategy whether and when to retry, and compares delays, attempts and remaining quota. The
 * standard strategy draws on a quota container that the test also holds, so the order of calls
 * matters there, as each check depends on what earlier calls spent. The adaptive test passes in
 * its own clock values to get exact rates.
 */
#include <tav/core/client/retry_strategy.h>

#include <gtest/gtest.h>

namespace {

using namespace Tav::Client;

// The flag true marks the error as retryable; the strategies combine it with their own attempt
// limits.
TAVError<CoreErrors> Retryable(CoreErrors type = CoreErrors::INTERNAL_FAILURE) {
  return TAVError<CoreErrors>(type, true);
}

TEST(RetryStrategy, DefaultBacksOffExponentiallyAndRetriesOnlyRetryableErrors) {
  const DefaultRetryStrategy strategy(10, 25);
  const struct {
    long retries;
    long delay;
  } delays[] = {{0, 0}, {1, 50}, {2, 100}, {3, 200}, {10, 25600}};
  // Zero retries means no wait. After that the delay is 25 times two to the power of the retry
  // count: 1 gives 50, 3 gives 200 and 10 gives 25 * 1024 = 25600.
  for (const auto& d : delays) EXPECT_EQ(d.delay, strategy.CalculateDelayBeforeNextRetry(Retryable(), d.retries));
  EXPECT_TRUE(strategy.ShouldRetry(Retryable(), 9));
  EXPECT_FALSE(strategy.ShouldRetry(Retryable(), 10));
  EXPECT_FALSE(strategy.ShouldRetry(TAVError<CoreErrors>(CoreErrors::ACCESS_DENIED, false), 0));
  // Ten retries plus the first try make eleven attempts.
  EXPECT_EQ(11, strategy.GetMaxAttempts());
  EXPECT_STREQ("default", strategy.GetStrategyName());

  const SpecifiedRetryableErrorsRetryStrategy specified({"TooManyRequestsException"}, 3, 25);
  // The retryable flag is false, so only the listed exception name can make this error eligible.
  const TAVError<CoreErrors> named(CoreErrors::ACCESS_DENIED, "TooManyRequestsException", "", false);
  EXPECT_TRUE(specified.ShouldRetry(named, 2));
  EXPECT_FALSE(specified.ShouldRetry(named, 3));
}

TEST(RetryStrategy, StandardSpendsAndRefundsTheSharedQuota) {
  auto quota = std::make_shared<DefaultRetryQuotaContainer>();
  StandardRetryStrategy strategy(quota, 3);
  EXPECT_TRUE(strategy.ShouldRetry(Retryable(), 1));
  // Two retries already mean three attempts, the maximum. The refusal costs nothing: only the
  // accepted call before it took 5 from the 500, which leaves 495.
  EXPECT_FALSE(strategy.ShouldRetry(Retryable(), 2));
  EXPECT_EQ(495, quota->GetRetryQuota());
  for (long retries : {0L, 5L, 20L}) {
    const long delay = strategy.CalculateDelayBeforeNextRetry(Retryable(), retries);
    EXPECT_GE(delay, 0);
    // The delay is random, so only its bounds are checked: below one second for the first retry,
    // and capped at 20000 however high the count.
    EXPECT_LE(delay, retries == 0 ? 999 : 20000);
  }
  // A success after a time-out retry refunds its cost of 10.
  EXPECT_TRUE(quota->AcquireRetryQuota(Retryable(CoreErrors::REQUEST_TIMEOUT)));
  EXPECT_EQ(485, quota->GetRetryQuota());
  strategy.RequestBookkeeping(HttpResponseOutcome(std::shared_ptr<Tav::Http::HttpResponse>()),
                              Retryable(CoreErrors::REQUEST_TIMEOUT));
  EXPECT_EQ(495, quota->GetRetryQuota());

  DefaultRetryQuotaContainer fresh;
  // One hundred withdrawals of 5 use up exactly 500, so the next one must fail and leave the quota
  // at 0, not below.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(fresh.AcquireRetryQuota(5));
  EXPECT_FALSE(fresh.AcquireRetryQuota(5));
  EXPECT_EQ(0, fresh.GetRetryQuota());
  DefaultRetryQuotaContainer full;
  // A refund to a full container is capped at the starting 500.
  full.ReleaseRetryQuota(1);
  EXPECT_EQ(500, full.GetRetryQuota());
}

TEST(RetryStrategy, AdaptiveThrottlingDetectionAndTokenBucket) {
  EXPECT_TRUE(AdaptiveRetryStrategy::IsThrottlingResponse(
      HttpResponseOutcome(TAVError<CoreErrors>(CoreErrors::THROTTLING, false))));
  // The type is UNKNOWN here, so the exception name alone identifies throttling.
  EXPECT_TRUE(AdaptiveRetryStrategy::IsThrottlingResponse(
      HttpResponseOutcome(TAVError<CoreErrors>(CoreErrors::UNKNOWN, "PriorRequestNotComplete", "", false))));
  EXPECT_FALSE(
      AdaptiveRetryStrategy::IsThrottlingResponse(HttpResponseOutcome(std::shared_ptr<Tav::Http::HttpResponse>())));

  // A throttling reply at a measured rate of 10 requests/s: the rate drops to 7 and the bucket turns on.
  // Measured within the current half second, so the measured rate stays 10.
  RetryTokenBucket bucket(0, 0, 0, Tav::Utils::DateTime(int64_t(0)), 10, 1700000000.0, 0, false, 0,
                          Tav::Utils::DateTime(int64_t(0)));
  // This is in milliseconds and equals the 1700000000.0 seconds given to the bucket, so no time
  // has passed between them. The new rate is 0.7 * 10 = 7.
  const Tav::Utils::DateTime now(int64_t(1700000000000));
  bucket.UpdateClientSendingRate(true, now);
  EXPECT_TRUE(bucket.IsEnabled());
  EXPECT_DOUBLE_EQ(7.0, bucket.GetFillRate());
  EXPECT_DOUBLE_EQ(7.0, bucket.GetMaxCapacity());
}

}  // namespace
