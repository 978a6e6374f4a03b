// Starts the local Quarry service (tests/fakes/quarry_service.py) for one test and stops it after.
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
  // Every request the service received, as its JSON text.
  std::string Requests() const;

  static constexpr const char* kAccessKey = "QUARRYTESTKEYID";
  static constexpr const char* kSecretKey = "quarry/test+secret";

 private:
  std::unique_ptr<quarry_test::FakeProcess> m_process;
};

}  // namespace QuarryTest
