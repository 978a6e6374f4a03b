#include "rest_json_service_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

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

LocalRestJsonService::LocalRestJsonService(const std::string& service)
    : m_process({REST_JSON_FAKES_DIR "/rest_json_service.py", "--service", service, "--access-key", kAccessKey,
                 "--secret-key", kSecretKey, "--lifetime", "300"}) {}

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

void LocalRestJsonService::Script(const std::string& path, int status, const std::string& body,
                                  bool requestId) const {
  Tav::Utils::Json::JsonValue reply;
  reply.WithString("path", path).WithInteger("status", status).WithString("body", body).WithBool("request_id",
                                                                                                 requestId);
  const std::string text = reply.View().WriteCompact();
  std::string answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, (Endpoint() + "/__reply").c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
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

namespace {
void WriteFile(const std::string& path, const std::string& content) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  std::ofstream(path, std::ios::binary) << content;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// True once nginx (pid) has written its pid file, which it does after binding its port, and the
// port accepts; false when nginx exits first or after about ten seconds.
bool Accepting(int pid, const std::string& pidFile, int port) {
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != 0) return false;
    if (access(pidFile.c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void Reap(int pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
}
}  // namespace

LocalNginx::LocalNginx(const std::vector<std::pair<std::string, std::string>>& files, const std::string& requestId) {
  char pattern[] = "/tmp/corbel-nginx-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  m_dir = pattern;
  for (const auto& file : files) WriteFile(m_dir + "/www/" + file.first, file.second);
  mkdir((m_dir + "/www").c_str(), 0755);
  // A port taken by someone else between the choice and nginx's bind makes nginx exit: try again.
  for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
    const int port = FreePort();
    const std::string& d = m_dir;
    WriteFile(d + "/nginx.conf",
              "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                  "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                  "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                  "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                  "  scgi_temp_path " + d + "/scgi;\n  default_type application/octet-stream;\n"
                  "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + d + "/www;\n"
                  "    location / {\n      error_page 405 =200 $uri;\n"
                  "      add_header x-crvn-requestid \"" + requestId + "\" always;\n    }\n"
                  "    location /failing/ {\n"
                  "      add_header x-crvn-ErrorType WorkUnitsNotReadyYetException always;\n"
                  "      return 400 '{\"__type\":\"WorkUnitsNotReadyYetException\",\"message\":\"not yet\"}';\n"
                  "    }\n  }\n}\n");
    remove((d + "/nginx.pid").c_str());
    const std::string conf = d + "/nginx.conf";
    std::vector<std::string> args = {"nginx", "-p", d, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "nginx", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) break;
    if (Accepting(pid, d + "/nginx.pid", port)) {
      m_pid = pid;
      m_port = port;
    } else {
      Reap(pid);
    }
  }
}

LocalNginx::~LocalNginx() {
  if (m_pid > 0) Reap(m_pid);
  if (!m_dir.empty()) {
    nftw(
        m_dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
}

std::string RecordingLog::Format(const char* format, va_list args) {
  char text[4096];
  vsnprintf(text, sizeof text, format, args);
  return text;
}

LogScope::LogScope() : log(std::make_shared<RecordingLog>()) { Tav::Utils::Logging::PushLogger(log); }
LogScope::~LogScope() { Tav::Utils::Logging::PopLogger(); }

}  // namespace RestJsonTest
