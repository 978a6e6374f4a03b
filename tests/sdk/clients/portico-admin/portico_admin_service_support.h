// Starts the local admin service (tests/fakes/portico_admin_service.py) for one test and stops it after.
#pragma once

#include <string>
#include <vector>

namespace PorticoAdminTest {

class LocalAdminService {
 public:
  // `extraArgs` are passed on (e.g. "--session-token", token).
  explicit LocalAdminService(const std::vector<std::string>& extraArgs = {});
  ~LocalAdminService();
  LocalAdminService(const LocalAdminService&) = delete;
  LocalAdminService& operator=(const LocalAdminService&) = delete;

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // Every request the service received, as its JSON text: a list of {method, path, headers, body}.
  std::string Requests() const;

  static constexpr const char* kAccessKey = "AKIDEXAMPLE";
  static constexpr const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

 private:
  void Stop();
  int m_pid = -1;
  int m_stdin = -1;
  int m_port = 0;
};

}  // namespace PorticoAdminTest
