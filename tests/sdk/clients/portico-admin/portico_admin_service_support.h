// Test support for the admin client: the local admin service (tests/fakes/portico_admin_service.py)
// started for a suite (cleared before each test) or for one test, the requests it received, and a
// log system that records.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_process.h"

#include <tav/core/utils/logging/log_system_interface.h>
#include <tav/portico_admin/portico_admin_client.h>

namespace PorticoAdminTest {

class LocalAdminService {
 public:
  // `extraArgs` are passed on (e.g. "--session-token", token).
  explicit LocalAdminService(const std::vector<std::string>& extraArgs = {});

  std::string Endpoint() const { return m_process.Endpoint(); }
  // Every request the service received, as its JSON text: a list of {method, path, headers, body}.
  std::string Requests() const;
  // Forgets the requests received so far and the retry-once texts seen.
  void Clear() const;

  static constexpr const char* kAccessKey = "QUARRYTESTKEYID";
  static constexpr const char* kSecretKey = "quarry/test+secret";

 private:
  quarry_test::FakeProcess m_process;
};

// One request as the service received it.
struct Received {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the header of this name, in any case ("" when absent), and how often it was sent.
  std::string Header(const std::string& name, int* count = nullptr) const;
};

std::vector<Received> ReceivedBy(const LocalAdminService& service);

struct LogLine {
  Tav::Utils::Logging::LogLevel level;
  std::string tag;
  std::string text;
};

class RecordingLog : public Tav::Utils::Logging::LogSystemInterface {
 public:
  explicit RecordingLog(Tav::Utils::Logging::LogLevel level) : m_level(level) {}
  Tav::Utils::Logging::LogLevel GetLogLevel() const override { return m_level; }
  void Log(Tav::Utils::Logging::LogLevel level, const char* tag, const char* format, ...) override;
  void LogStream(Tav::Utils::Logging::LogLevel level, const char* tag, const Tav::OStringStream& stream) override;
  void Flush() override {}

  std::vector<LogLine> Lines();

 private:
  void Add(Tav::Utils::Logging::LogLevel level, const char* tag, const std::string& text);
  Tav::Utils::Logging::LogLevel m_level;
  std::mutex m_mutex;
  std::vector<LogLine> m_lines;
};

// Installs a recording log system for one scope.
struct LogScope {
  explicit LogScope(Tav::Utils::Logging::LogLevel level);
  ~LogScope();
  std::shared_ptr<RecordingLog> log;
};

// The operation names of the model table, in table order.
std::vector<std::string> TableOperations();

// What an operation answered.
struct Answer {
  bool success;
  int errorType;
  std::string exception;
  std::string message;
  bool retryable;
  int retryCount;
  std::string requestId;  // "<none>" for the operations without a result
};

// Each operation of the client, called with a default request of its own type.
std::map<std::string, std::function<Answer(const Tav::PorticoAdmin::PorticoAdminClient&)>> Operations();

}  // namespace PorticoAdminTest
