/*
 * Runs the admin client's local service as a child process and turns what it saw into values a
 * test can compare. LocalAdminService builds the command line, then steers the running process
 * with posts whose target header names the control call; ReceivedBy parses the JSON list it
 * returns into Received records. RecordingLog gathers formatted lines behind a mutex while a
 * LogScope keeps it on the logger stack. Operation names come from two separate sources:
 * TableOperations reads the model table file, and Operations expands the client's own macro list
 * into callables that flatten each outcome to an Answer.
 */
#include "portico_admin_service_support.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <curl/curl.h>

#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/logging/tav_logging.h>
#include <tav/portico_admin/portico_admin_operation_list.h>

namespace PorticoAdminTest {

namespace {
std::vector<std::string> ServiceArgs(const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {PORTICO_ADMIN_FAKES_DIR "/portico_admin_service.py",
                                   "--access-key",
                                   LocalAdminService::kAccessKey,
                                   "--secret-key",
                                   LocalAdminService::kSecretKey,
                                   "--lifetime",
                                   "300"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return args;
}
}  // namespace

LocalAdminService::LocalAdminService(const std::vector<std::string>& extraArgs) : m_process(ServiceArgs(extraArgs)) {}

// Both control calls post the same empty object to the same path, so the target header alone tells
// the service which one is meant.
std::string LocalAdminService::Requests() const { return m_process.Post("/", "{}", "X-Crv-Target: Fake.Requests"); }

void LocalAdminService::Clear() const { m_process.Post("/", "{}", "X-Crv-Target: Fake.Clear"); }

std::string Received::Header(const std::string& name, int* count) const {
  std::string value;
  int n = 0;
  for (const auto& h : headers) {
    // A repeated header leaves the last value and the full count: "Host: a" then "Host: b" gives
    // "b" and 2.
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
      value = h.second;
      ++n;
    }
  }
  if (count != nullptr) *count = n;
  return value;
}

std::vector<Received> ReceivedBy(const LocalAdminService& service) {
  const Tav::Utils::Json::JsonValue all(service.Requests());
  std::vector<Received> out;
  const auto list = all.View().AsArray();
  for (size_t i = 0; i < list.GetLength(); ++i) {
    // The fields are filled in declaration order; headers start empty and are appended below as
    // name and value pairs, which keeps repeats.
    Received r{list[i].GetString("method"), list[i].GetString("path"), {}, list[i].GetString("body")};
    const auto headers = list[i].GetArray("headers");
    for (size_t h = 0; h < headers.GetLength(); ++h) {
      r.headers.emplace_back(headers[h].AsArray()[0].AsString(), headers[h].AsArray()[1].AsString());
    }
    out.push_back(std::move(r));
  }
  return out;
}

void RecordingLog::Log(Tav::Utils::Logging::LogLevel level, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Measuring uses up a va_list, so it works on a copy and leaves args intact for the second pass.
  va_list copy;
  va_copy(copy, args);
  const int size = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  // The size leaves out the terminator, so the buffer given is one larger: "ab" has size 2 and
  // needs 3.
  if (size > 0) vsnprintf(&text[0], text.size() + 1, format, args);
  va_end(args);
  Add(level, tag, text);
}

void RecordingLog::LogStream(Tav::Utils::Logging::LogLevel level, const char* tag, const Tav::OStringStream& stream) {
  Add(level, tag, stream.str());
}

std::vector<LogLine> RecordingLog::Lines() {
  // Returns a copy made under the lock, so a caller can loop over it while other threads still
  // log.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

void RecordingLog::Add(Tav::Utils::Logging::LogLevel level, const char* tag, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.push_back({level, tag, text});
}

LogScope::LogScope(Tav::Utils::Logging::LogLevel level) : log(std::make_shared<RecordingLog>(level)) {
  Tav::Utils::Logging::PushLogger(log);
}

// Pops whatever logger is on top, so scopes must end in the reverse order of their start.
LogScope::~LogScope() { Tav::Utils::Logging::PopLogger(); }

std::vector<std::string> TableOperations() {
  std::ifstream in(PORTICO_ADMIN_MODEL_TABLE);
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 10 characters long: in "operation Foo x" the next space is at 13, so 3
    // characters are taken. With no further space the length is huge and substr stops at the
    // line's end.
    if (line.rfind("operation ", 0) == 0) names.push_back(line.substr(10, line.find(' ', 10) - 10));
  }
  return names;
}

namespace {
template <typename R>
std::string RequestIdOf(const R& result) {
  return result.GetRequestId();
}
// A plain function wins over the template for NoResult, which carries no request id to read.
std::string RequestIdOf(const Tav::NoResult&) { return "<none>"; }

template <typename OUTCOME>
Answer AnswerOf(const OUTCOME& o) {
  return {o.IsSuccess(),
          static_cast<int>(o.GetError().GetErrorType()),
          o.GetError().GetExceptionName(),
          o.GetError().GetMessage(),
          o.GetError().ShouldRetry(),
          o.GetRetryCount(),
          RequestIdOf(o.GetResult())};
}
}  // namespace

std::map<std::string, std::function<Answer(const Tav::PorticoAdmin::PorticoAdminClient&)>> Operations() {
  using namespace Tav::PorticoAdmin::Model;
  using Tav::PorticoAdmin::PorticoAdminClient;
  std::map<std::string, std::function<Answer(const PorticoAdminClient&)>> ops;
// One name yields both the map key and the request type. The lambda captures nothing, so the
// client is chosen at each call.
#define X(Name) ops[#Name] = [](const PorticoAdminClient& c) { return AnswerOf(c.Name(Name##Request())); };
  PORTICOADMIN_OPERATIONS(X)
#undef X
  return ops;
}

}  // namespace PorticoAdminTest
