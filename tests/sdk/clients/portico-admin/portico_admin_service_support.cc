#include "portico_admin_service_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <curl/curl.h>

#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/logging/tav_logging.h>
#include <tav/portico_admin/portico_admin_operation_list.h>

extern char** environ;

namespace PorticoAdminTest {

LocalAdminService::LocalAdminService(const std::vector<std::string>& extraArgs) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe2 failed");
  }
  std::vector<std::string> args = {"python3", PORTICO_ADMIN_FAKES_DIR "/portico_admin_service.py", "--access-key",
                                   kAccessKey, "--secret-key", kSecretKey, "--lifetime", "300"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start python3");
  }
  m_pid = pid;
  m_stdin = in[1];
  FILE* output = fdopen(out[0], "r");
  char line[64] = {0};
  const bool started = output != nullptr && fgets(line, sizeof line, output) != nullptr &&
                       sscanf(line, "PORT %d", &m_port) == 1;
  if (output != nullptr) fclose(output);
  if (!started) {
    Stop();
    throw std::runtime_error("the local admin service did not start");
  }
}

LocalAdminService::~LocalAdminService() { Stop(); }

void LocalAdminService::Stop() {
  if (m_stdin >= 0) close(m_stdin);  // the service stops when its standard input closes
  m_stdin = -1;
  if (m_pid > 0) {
    int status = 0;
    for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) usleep(20000);
    if (waitpid(m_pid, &status, WNOHANG) == 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
  }
  m_pid = -1;
}

namespace {
size_t Collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}
}  // namespace

std::string LocalAdminService::Requests() const {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "X-Crv-Target: Fake.Requests");
  curl_easy_setopt(curl, CURLOPT_URL, (Endpoint() + "/").c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return body;
}

std::string Received::Header(const std::string& name, int* count) const {
  std::string value;
  int n = 0;
  for (const auto& h : headers) {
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
  va_list copy;
  va_copy(copy, args);
  const int size = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) vsnprintf(&text[0], text.size() + 1, format, args);
  va_end(args);
  Add(level, tag, text);
}

void RecordingLog::LogStream(Tav::Utils::Logging::LogLevel level, const char* tag, const Tav::OStringStream& stream) {
  Add(level, tag, stream.str());
}

std::vector<LogLine> RecordingLog::Lines() {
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

LogScope::~LogScope() { Tav::Utils::Logging::PopLogger(); }

std::vector<std::string> TableOperations() {
  std::ifstream in(PORTICO_ADMIN_MODEL_TABLE);
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("operation ", 0) == 0) names.push_back(line.substr(10, line.find(' ', 10) - 10));
  }
  return names;
}

namespace {
template <typename R>
std::string RequestIdOf(const R& result) {
  return result.GetRequestId();
}
std::string RequestIdOf(const Tav::NoResult&) { return "<none>"; }

template <typename OUTCOME>
Answer AnswerOf(const OUTCOME& o) {
  return {o.IsSuccess(),       static_cast<int>(o.GetError().GetErrorType()), o.GetError().GetExceptionName(),
          o.GetError().GetMessage(), o.GetError().ShouldRetry(), o.GetRetryCount(), RequestIdOf(o.GetResult())};
}
}  // namespace

std::map<std::string, std::function<Answer(const Tav::PorticoAdmin::PorticoAdminClient&)>> Operations() {
  using namespace Tav::PorticoAdmin::Model;
  using Tav::PorticoAdmin::PorticoAdminClient;
  std::map<std::string, std::function<Answer(const PorticoAdminClient&)>> ops;
#define X(Name) ops[#Name] = [](const PorticoAdminClient& c) { return AnswerOf(c.Name(Name##Request())); };
  PORTICOADMIN_OPERATIONS(X)
#undef X
  return ops;
}

}  // namespace PorticoAdminTest
