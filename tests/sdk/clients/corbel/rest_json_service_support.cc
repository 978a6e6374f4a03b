#include "rest_json_service_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <curl/curl.h>

#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/logging/tav_logging.h>

extern char** environ;

namespace RestJsonTest {

std::string ReceivedRequest::Header(const std::string& name) const {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return header.second;
  }
  return {};
}

bool ReceivedRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

LocalRestJsonService::LocalRestJsonService(const std::string& service) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<std::string> args = {"python3",      REST_JSON_FAKES_DIR "/rest_json_service.py",
                                   "--service",    service,
                                   "--access-key", kAccessKey,
                                   "--secret-key", kSecretKey,
                                   "--lifetime",   "300"};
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
  if (output == nullptr || fgets(line, sizeof line, output) == nullptr || sscanf(line, "PORT %d", &m_port) != 1) {
    if (output != nullptr) fclose(output);
    throw std::runtime_error("the local REST-JSON service did not start");
  }
  fclose(output);
}

LocalRestJsonService::~LocalRestJsonService() {
  if (m_stdin >= 0) close(m_stdin);  // the service stops when its standard input closes
  if (m_pid > 0) {
    int status = 0;
    for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) usleep(20000);
    if (waitpid(m_pid, &status, WNOHANG) == 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
  }
}

namespace {
size_t Collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}
}  // namespace

void LocalRestJsonService::Clear() const {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, (Endpoint() + "/__clear").c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
}

std::vector<ReceivedRequest> LocalRestJsonService::Requests() const {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, (Endpoint() + "/__requests").c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  std::vector<ReceivedRequest> out;
  const Tav::Utils::Json::JsonValue parsed(body);
  const auto list = parsed.View().AsArray();
  for (size_t i = 0; i < list.GetLength(); ++i) {
    const auto item = list[i];
    ReceivedRequest request;
    request.method = item.GetString("method");
    request.path = item.GetString("path");
    request.query = item.GetString("query");
    request.body = item.GetString("body");
    const auto headers = item.GetArray("headers");
    for (size_t h = 0; h < headers.GetLength(); ++h) {
      const auto pair = headers[h].AsArray();
      request.headers.emplace_back(pair[0].AsString(), pair[1].AsString());
    }
    out.push_back(std::move(request));
  }
  return out;
}

std::string RecordingLog::Format(const char* format, va_list args) {
  char text[4096];
  vsnprintf(text, sizeof text, format, args);
  return text;
}

LogScope::LogScope() : log(std::make_shared<RecordingLog>()) { Tav::Utils::Logging::PushLogger(log); }
LogScope::~LogScope() { Tav::Utils::Logging::PopLogger(); }

}  // namespace RestJsonTest
