#include <tav/core/http/curl/curl_handle_container.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "../utils/test_support.h"

using Tav::Http::CurlHandleContainer;
using Tav::Http::Version;

namespace {

// A pool whose handle creation can be made to fail.
class FailingPool : public CurlHandleContainer {
 public:
  explicit FailingPool(unsigned maxSize) : CurlHandleContainer(maxSize) {}
  std::atomic<bool> failCreation{false};

 protected:
  CURL* NewEasyHandle() override { return failCreation ? nullptr : CurlHandleContainer::NewEasyHandle(); }
};

TEST(CurlHandleContainerTest, GrowsGeometricallyUpToItsCap) {
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Info);
  CurlHandleContainer pool(25);
  EXPECT_EQ(pool.GetPoolSize(), 0u);
  std::vector<CURL*> borrowed;
  std::vector<unsigned> sizesAtGrowth;
  for (int i = 0; i < 25; ++i) {
    const unsigned before = pool.GetPoolSize();
    borrowed.push_back(pool.AcquireCurlHandle());
    ASSERT_NE(borrowed.back(), nullptr);
    if (pool.GetPoolSize() != before) sizesAtGrowth.push_back(pool.GetPoolSize());
  }
  EXPECT_EQ(sizesAtGrowth, (std::vector<unsigned>{2, 6, 18, 25}));
  for (CURL* handle : borrowed) pool.ReleaseCurlHandle(handle);
  // All idle: the next acquire takes the most recently returned one and does not grow.
  CURL* again = pool.AcquireCurlHandle();
  EXPECT_EQ(again, borrowed.back());
  pool.ReleaseCurlHandle(again);
  EXPECT_EQ(pool.GetPoolSize(), 25u);
}

TEST(CurlHandleContainerTest, AtCapAcquireWaitsForAReturnedHandle) {
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Info);
  CurlHandleContainer pool(1);
  CURL* first = pool.AcquireCurlHandle();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pool.GetPoolSize(), 1u);
  auto second = std::async(std::launch::async, [&] { return pool.AcquireCurlHandle(); });
  // The second request finds the pool at its cap and waits; only then is the handle returned.
  for (int i = 0; i < 500 && !log->Contains("Pool cannot be grown any further, already at max size."); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(log->Contains("Pool cannot be grown any further, already at max size."));
  pool.ReleaseCurlHandle(first);
  EXPECT_EQ(second.get(), first);
  pool.ReleaseCurlHandle(first);
}

TEST(CurlHandleContainerTest, FailedTransferHandleIsReplaced) {
  CurlHandleContainer pool(2);
  CURL* a = pool.AcquireCurlHandle();
  CURL* b = pool.AcquireCurlHandle();
  pool.DestroyCurlHandle(a);
  EXPECT_EQ(pool.GetPoolSize(), 2u);
  CURL* c = pool.AcquireCurlHandle();  // the replacement, without growing
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(pool.GetPoolSize(), 2u);
  pool.ReleaseCurlHandle(b);
  pool.ReleaseCurlHandle(c);
  pool.ReleaseCurlHandle(nullptr);
  pool.DestroyCurlHandle(nullptr);
  EXPECT_EQ(pool.GetPoolSize(), 2u);
}

TEST(CurlHandleContainerTest, PoolShrinksWhenNoReplacementCanBeMadeAndShutdownStillEnds) {
  auto pool = std::make_unique<FailingPool>(2);
  CURL* a = pool->AcquireCurlHandle();
  CURL* b = pool->AcquireCurlHandle();
  pool->failCreation = true;
  pool->DestroyCurlHandle(a);
  EXPECT_EQ(pool->GetPoolSize(), 1u);
  pool->ReleaseCurlHandle(b);
  // A lost handle can be made again once creation works.
  pool->failCreation = false;
  CURL* c = pool->AcquireCurlHandle();
  CURL* d = pool->AcquireCurlHandle();
  EXPECT_NE(c, d);
  EXPECT_EQ(pool->GetPoolSize(), 2u);
  pool->failCreation = true;
  pool->DestroyCurlHandle(c);
  pool->DestroyCurlHandle(d);
  EXPECT_EQ(pool->GetPoolSize(), 0u);
  pool.reset();  // would wait forever for the lost handles if they were still counted
}

TEST(CurlHandleContainerTest, ShutdownEndsWhenABorrowedHandleIsLostWhileItWaits) {
  auto* pool = new FailingPool(2);
  CURL* a = pool->AcquireCurlHandle();
  pool->failCreation = true;
  // The destructor waits for the borrowed handle; the handle then comes back as lost. Whichever
  // runs first, the destructor must end.
  std::thread destroyer([pool] { delete pool; });
  pool->DestroyCurlHandle(a);
  destroyer.join();
}

TEST(CurlHandleContainerTest, OptionConversions) {
  EXPECT_EQ(CurlHandleContainer::LowSpeedTimeSeconds(500), 1);
  EXPECT_EQ(CurlHandleContainer::LowSpeedTimeSeconds(3000), 3);
  EXPECT_EQ(CurlHandleContainer::LowSpeedTimeSeconds(3999), 3);
  EXPECT_EQ(CurlHandleContainer::LowSpeedTimeSeconds(0), 0);
  const struct {
    int version;
    long curl;
  } versions[] = {{0, CURL_HTTP_VERSION_NONE}, {1, CURL_HTTP_VERSION_1_0},   {2, CURL_HTTP_VERSION_1_1},
                  {3, CURL_HTTP_VERSION_2_0},  {4, CURL_HTTP_VERSION_2TLS},  {5, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE},
                  {6, CURL_HTTP_VERSION_3},    {7, CURL_HTTP_VERSION_3ONLY}, {9, CURL_HTTP_VERSION_2TLS}};
  for (const auto& v : versions) {
    EXPECT_EQ(CurlHandleContainer::ConvertHttpVersion(static_cast<Version>(v.version)), v.curl) << v.version;
  }
}

}  // namespace
