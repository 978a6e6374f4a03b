// Starts the local Quarry service (tests/fakes/quarry_service.py) and stops it at destruction: for one
// test, or for a suite that clears it before each test (quarry_test::ServiceClientFixture).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/fake_process.h"

namespace QuarryTest {

class LocalQuarryService {
 public:
  // Keys the service accepts; `extraArgs` are passed on (e.g. "--tls-cert", path).
  explicit LocalQuarryService(const std::vector<std::string>& extraArgs = {});
  ~LocalQuarryService();
  LocalQuarryService(const LocalQuarryService&) = delete;
  LocalQuarryService& operator=(const LocalQuarryService&) = delete;

  int Port() const { return m_process->Port(); }
  std::string Endpoint() const { return m_process->Endpoint(); }
  // Every request the service received (of `method` only, when given), as its JSON text.
  std::string Requests(const std::string& method = "") const;
  // Forgets the requests and queries received so far; the recorded replies play from the first again.
  void Clear() const;

  static constexpr const char* kAccessKey = "QUARRYTESTKEYID";
  static constexpr const char* kSecretKey = "quarry/test+secret";

 private:
  std::unique_ptr<quarry_test::FakeProcess> m_process;
};

}  // namespace QuarryTest
