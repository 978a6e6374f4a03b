// Every utility test runs with the crypto factories installed, as after SDK start-up.
#include <gtest/gtest.h>

#include <tav/core/utils/crypto/factories.h>

#include "test_support.h"

namespace TavTest {

namespace {
class CryptoEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Tav::Utils::Crypto::InitCrypto(); }
  void TearDown() override { Tav::Utils::Crypto::CleanupCrypto(); }
};
const ::testing::Environment* const kCryptoEnvironment = ::testing::AddGlobalTestEnvironment(new CryptoEnvironment);
}  // namespace

}  // namespace TavTest
