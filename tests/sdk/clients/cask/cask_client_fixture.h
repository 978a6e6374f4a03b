// The client tests against the loopback object store (tests/fakes/cask_service.py): the shared
// service-client fixture with that store as the suite's fake, and clients that reach it.
//
//   class CaskSomethingTest : public CaskTest::CaskClientFixture<CaskSomethingTest> {};
//   ... Client(CaskConfiguration(Configuration(), false)) ... s_fake->Requests() ...
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <tav/cask/cask_client.h>

#include "support/cask_fake.h"
#include "support/service_client_fixture.h"

namespace CaskTest {

template <typename Suite>
class CaskClientFixture : public quarry_test::ServiceClientFixture<Suite, quarry_test::CaskFake> {
 public:
  static quarry_test::CaskFake* StartFake() { return new quarry_test::CaskFake(QUARRY_FAKES_DIR "/cask_service.py"); }

 protected:
  // Payloads unsigned, the regional us-east-1 endpoint; the bucket goes into the host name only with
  // `virtualHosting` and an endpoint with a host name.
  static Tav::Cask::CaskClientConfiguration CaskConfiguration(const Tav::Client::ClientConfiguration& general,
                                                              bool virtualHosting) {
    return Tav::Cask::CaskClientConfiguration(general, Tav::Client::TAVAuthV4Signer::PayloadSigningPolicy::Never,
                                              virtualHosting, Tav::Cask::US_EAST_1_REGIONAL_ENDPOINT_OPTION::REGIONAL);
  }
  // With the keys the store accepts unless told otherwise.
  static std::unique_ptr<Tav::Cask::CaskClient> Client(
      const Tav::Cask::CaskClientConfiguration& config,
      const Tav::Auth::TAVCredentials& credentials = Tav::Auth::TAVCredentials(quarry_test::CaskFake::kAccessKey,
                                                                               quarry_test::CaskFake::kSecretKey)) {
    return std::make_unique<Tav::Cask::CaskClient>(credentials, nullptr, config);
  }
  static std::string Body(std::iostream& body) {
    std::ostringstream text;
    text << body.rdbuf();
    return text.str();
  }
};

}  // namespace CaskTest
