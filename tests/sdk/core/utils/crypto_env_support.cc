// Every utility test runs with the crypto factories installed, as after SDK start-up.
#include <gtest/gtest.h>

#include <tav/core/utils/crypto/factories.h>

#include "test_support.h"

namespace TavTest {

std::string Hex(const unsigned char* data, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0x0F];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

namespace {
class CryptoEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Tav::Utils::Crypto::InitCrypto(); }
  void TearDown() override { Tav::Utils::Crypto::CleanupCrypto(); }
};
const ::testing::Environment* const kCryptoEnvironment =
    ::testing::AddGlobalTestEnvironment(new CryptoEnvironment);
}  // namespace

}  // namespace TavTest
