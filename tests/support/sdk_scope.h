#ifndef QUARRY_TESTS_SUPPORT_SDK_SCOPE_H
#define QUARRY_TESTS_SUPPORT_SDK_SCOPE_H

#include <gtest/gtest.h>

#include <cstdlib>

#include <tav/core/tav_sdk.h>

namespace QuarryTest {

// Starts the SDK for the lifetime of the object (the endpoint rule engine needs the runtime).
class SdkScope {
  public:
    SdkScope() { Tav::InitAPI(options_); }
    ~SdkScope() { Tav::ShutdownAPI(options_); }
    SdkScope(const SdkScope &) = delete;
    SdkScope &operator=(const SdkScope &) = delete;

  private:
    Tav::SDKOptions options_;
};

// A test suite with the SDK started once for the whole suite, in which no client looks for instance
// metadata (nothing leaves the machine):
//
//   class CaskEndpointTest : public QuarryTest::SdkSuite {};
//
// A suite with a set-up of its own calls SdkSuite::SetUpTestSuite first and
// SdkSuite::TearDownTestSuite last.
class SdkSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("TAV_DROVER_METADATA_DISABLED", "true", 1);
        Tav::InitAPI(s_options);
    }
    static void TearDownTestSuite() { Tav::ShutdownAPI(s_options); }

  private:
    static inline Tav::SDKOptions s_options;
};

} // namespace QuarryTest

#endif // QUARRY_TESTS_SUPPORT_SDK_SCOPE_H
