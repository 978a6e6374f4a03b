#ifndef QUARRY_TESTS_SUPPORT_SDK_SCOPE_H
#define QUARRY_TESTS_SUPPORT_SDK_SCOPE_H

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

} // namespace QuarryTest

#endif // QUARRY_TESTS_SUPPORT_SDK_SCOPE_H
