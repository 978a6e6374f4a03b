// Starts the local REST-JSON service (tests/fakes/rest_json_service.py) for one test and stops it
// after; reads back what it received.
#pragma once

#include "support/fake_process.h"
#include "support/nginx_server.h"

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tav/core/utils/logging/log_system_interface.h>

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

  std::string Endpoint() const { return m_process.Endpoint(); }
  std::vector<ReceivedRequest> Requests() const;
  // Forgets the requests received so far and the scripted replies, and starts the request ids anew.
  void Clear() const;
  // Answers every later call on `path` with this status and body (with or without the request id).
  void Script(const std::string& path, int status, const std::string& body, bool requestId = true) const;

  static constexpr const char* kAccessKey = "QUARRYTESTKEYID";
  static constexpr const char* kSecretKey = "quarry/test+secret";

 private:
  quarry_test::FakeProcess m_process;
};

// nginx on 127.0.0.1 serving the given files (path below the root, content) to any method: a POST
// to a file answers the file with 200 and the header "x-crvn-requestid: <requestId>". Every path
// below "/failing/" answers 400 with the service error WorkUnitsNotReadyYetException.
class LocalNginx {
 public:
  LocalNginx(const std::vector<std::pair<std::string, std::string>>& files, const std::string& requestId);
  ~LocalNginx();
  LocalNginx(const LocalNginx&) = delete;
  LocalNginx& operator=(const LocalNginx&) = delete;
  bool Started() const { return m_server.Started(); }
  int Port() const { return m_server.Port(); }

 private:
  quarry_test::NginxServer m_server;
};

struct LogLine {
  Tav::Utils::Logging::LogLevel level;
  std::string tag;
  std::string text;
};

// Keeps every line of the SDK log (at the most verbose level) while a LogScope lives.
class RecordingLog : public Tav::Utils::Logging::LogSystemInterface {
 public:
  Tav::Utils::Logging::LogLevel GetLogLevel() const override { return Tav::Utils::Logging::LogLevel::Trace; }
  void Log(Tav::Utils::Logging::LogLevel level, const char* tag, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Add(level, tag, Format(format, args).c_str());
    va_end(args);
  }
  void LogStream(Tav::Utils::Logging::LogLevel level, const char* tag, const Tav::OStringStream& stream) override {
    Add(level, tag, stream.str().c_str());
  }
  void Flush() override {}
  std::vector<LogLine> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  std::vector<LogLine> Tagged(const std::string& tag) {
    std::vector<LogLine> out;
    for (const auto& line : Lines()) {
      if (line.tag == tag) out.push_back(line);
    }
    return out;
  }

 private:
  static std::string Format(const char* format, va_list args);
  void Add(Tav::Utils::Logging::LogLevel level, const char* tag, const char* text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back({level, tag, text});
  }
  std::mutex m_mutex;
  std::vector<LogLine> m_lines;
};

struct LogScope {
  LogScope();
  ~LogScope();
  std::shared_ptr<RecordingLog> log;
};

}  // namespace RestJsonTest
