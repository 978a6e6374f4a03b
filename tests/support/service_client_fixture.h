// The set-up the service-client tests share: the SDK started for the suite (QuarryTest::SdkSuite),
// one loopback fake for the suite (starting the interpreter is slow on a loaded machine) cleared
// before each test, and client configurations that reach an endpoint override with no retries (or a
// few, without back-off).
//
//   class CorbelClientTest : public quarry_test::ServiceClientFixture<CorbelClientTest, LocalRestJsonService> {
//     public:
//       static LocalRestJsonService *StartFake() { return new LocalRestJsonService("corbel"); }
//   };
//   TEST_F(CorbelClientTest, ...) { CorbelClient client(keys, Configuration()); ... s_fake->Requests() ... }
//
// `Suite` is the test class itself; `Fake` has `Endpoint()` and `Clear()` (forget what was received and
// what was scripted or injected).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <tav/core/client/client_configuration.h>
#include <tav/core/client/retry_strategy.h>

#include "support/sdk_scope.h"

namespace quarry_test {

template <typename Suite, typename Fake> class ServiceClientFixture : public QuarryTest::SdkSuite {
  protected:
    static void SetUpTestSuite() {
        QuarryTest::SdkSuite::SetUpTestSuite();
        s_fake = Suite::StartFake();
    }
    static void TearDownTestSuite() {
        delete s_fake;
        s_fake = nullptr;
        QuarryTest::SdkSuite::TearDownTestSuite();
    }
    void SetUp() override { s_fake->Clear(); }

    // The suite's fake's endpoint as the override.
    static Tav::Client::ClientConfiguration Configuration() { return Configuration(s_fake->Endpoint()); }
    // `endpoint` as the override, taken as it is (empty: none).
    static Tav::Client::ClientConfiguration
    Configuration(const std::string &endpoint, const char *region = "us-east-1") {
        Tav::Client::ClientConfiguration configuration;
        configuration.region = region;
        configuration.endpointOverride = endpoint;
        configuration.requestTimeoutMs = 10000;
        configuration.retryStrategy = std::make_shared<Tav::Client::DefaultRetryStrategy>(0);
        return configuration;
    }
    // The suite's fake with `retries` retries of a failed call, each at once (no back-off).
    static Tav::Client::ClientConfiguration Retrying(long retries) {
        Tav::Client::ClientConfiguration configuration = Configuration();
        configuration.retryStrategy = std::make_shared<Tav::Client::DefaultRetryStrategy>(retries, 0);
        return configuration;
    }

    static Fake *s_fake;
};

template <typename Suite, typename Fake> Fake *ServiceClientFixture<Suite, Fake>::s_fake = nullptr;

} // namespace quarry_test
