// Starts the local REST-JSON service (tests/fakes/rest_json_service.py) for one test and stops it
// after; reads back what it received.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace RestJsonTest {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // The value of the first header of that name (any letter case); empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class LocalRestJsonService {
 public:
  // `service` names the service the fake plays ("corbel").
  explicit LocalRestJsonService(const std::string& service);
  ~LocalRestJsonService();
  LocalRestJsonService(const LocalRestJsonService&) = delete;
  LocalRestJsonService& operator=(const LocalRestJsonService&) = delete;

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  std::vector<ReceivedRequest> Requests() const;
  // Forgets the requests received so far and starts the request ids anew.
  void Clear() const;

  static constexpr const char* kAccessKey = "AKIDEXAMPLE";
  static constexpr const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

 private:
  int m_pid = -1;
  int m_stdin = -1;
  int m_port = 0;
};

}  // namespace RestJsonTest
