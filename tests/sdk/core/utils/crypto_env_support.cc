// Every utility test runs with the crypto factories installed, as after SDK start-up.
#include <gtest/gtest.h>

#include <tav/core/utils/crypto/factories.h>

#include "support/hex.h"
#include "test_support.h"

namespace TavTest {

std::string Hex(const unsigned char* data, size_t length) { return quarry_test::Hex(data, length); }

std::string Unhex(const std::string& hex) {
  const std::vector<uint8_t> bytes = quarry_test::Unhex(hex);
  return std::string(bytes.begin(), bytes.end());
}

namespace {
class CryptoEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Tav::Utils::Crypto::InitCrypto(); }
  void TearDown() override { Tav::Utils::Crypto::CleanupCrypto(); }
};
const ::testing::Environment* const kCryptoEnvironment = ::testing::AddGlobalTestEnvironment(new CryptoEnvironment);
}  // namespace

}  // namespace TavTest
