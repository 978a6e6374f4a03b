// Every credentials and signing test runs with the crypto factories installed, as after SDK
// start-up, and with the system clock unless a test fixes it.
#include <gtest/gtest.h>

#include <tav/core/auth/auth_clock.h>
#include <tav/core/utils/crypto/factories.h>

#include "auth_test_support.h"

namespace TavTest {

std::string RunPython(const std::string& script, const std::string& input, const ScratchDir& dir) {
  const std::string scriptPath = dir.Write("reference.py", script);
  const std::string inputPath = dir.Write("input.json", input);
  const std::string command = "/usr/bin/python3 " + scriptPath + " " + inputPath;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

namespace {
class AuthEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Tav::Utils::Crypto::InitCrypto(); }
  void TearDown() override {
    Tav::Utils::Crypto::CleanupCrypto();
    Tav::Auth::Clock::ReleaseForTesting();
  }
};
const ::testing::Environment* const kAuthEnvironment = ::testing::AddGlobalTestEnvironment(new AuthEnvironment);
}  // namespace

}  // namespace TavTest
