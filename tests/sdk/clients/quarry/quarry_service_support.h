// Starts the local Quarry service (tests/fakes/quarry_service.py) for one test and stops it after.
#pragma once

#include <string>
#include <vector>

namespace QuarryTest {

class LocalQuarryService {
 public:
  // Keys the service accepts; `extraArgs` are passed on (e.g. "--tls-cert", path).
  explicit LocalQuarryService(const std::vector<std::string>& extraArgs = {});
  ~LocalQuarryService();
  LocalQuarryService(const LocalQuarryService&) = delete;
  LocalQuarryService& operator=(const LocalQuarryService&) = delete;

  int Port() const { return m_port; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // Every request the service received, as its JSON text.
  std::string Requests() const;

  static constexpr const char* kAccessKey = "AKIDEXAMPLE";
  static constexpr const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

 private:
  int m_pid = -1;
  int m_stdin = -1;
  int m_port = 0;
};

}  // namespace QuarryTest
