/*
 * Lets a test steer a fake REST-JSON service running in its own process, serve fixed files through
 * nginx, and capture the SDK's log lines. The fake is controlled over HTTP on its own endpoint,
 * through paths that begin with two underscores. A test scripts the replies first, lets its client
 * run, then reads the recorded requests back as JSON; clearing drops both the requests and the
 * scripts. These control calls block, so each one has finished or timed out before the test's next
 * statement runs.
 */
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

// Tells a header sent with an empty value from one that is absent; Header() returns an empty
// string for both.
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
// Curl may deliver one body in several pieces, so each piece is appended. The return value must
// equal the bytes offered, because curl treats a smaller number as a write error and aborts the
// transfer.
size_t Collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}
}  // namespace

void LocalRestJsonService::Clear() const {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, (Endpoint() + "/__clear").c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);  // a fake that stops answering fails the call
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
}

void LocalRestJsonService::Script(const std::string& path, int status, const std::string& body, bool requestId) const {
  Tav::Utils::Json::JsonValue reply;
  reply.WithString("path", path)
      .WithInteger("status", status)
      .WithString("body", body)
      .WithBool("request_id", requestId);
  const std::string text = reply.View().WriteCompact();
  std::string answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, (Endpoint() + "/__reply").c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);  // a fake that stops answering fails the call
  // Curl keeps this pointer instead of copying the data, so `text` has to be a named string that
  // lives until the transfer is done.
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
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);  // a fake that stops answering fails the call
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
    // Headers travel as [name, value] arrays rather than as an object, so repeated names and their
    // order survive into the vector.
    for (size_t h = 0; h < headers.GetLength(); ++h) {
      const auto pair = headers[h].AsArray();
      request.headers.emplace_back(pair[0].AsString(), pair[1].AsString());
    }
    out.push_back(std::move(request));
  }
  return out;
}

LocalNginx::LocalNginx(const std::vector<std::pair<std::string, std::string>>& files, const std::string& requestId)
    : m_server(
          1,
          [&](const std::string& d, const std::vector<int>& ports) {
            mkdir((d + "/www").c_str(), 0755);
            for (const auto& file : files) quarry_test::WriteFileWithFolders(d + "/www/" + file.first, file.second);
            // For static files nginx answers a POST with 405. The error_page line redirects that
            // internally to the same file and replaces the status with 200. "/failing/" is the
            // longer prefix, so it wins over "/", and its add_header needs `always` because nginx
            // otherwise omits such headers from a 400.
            return "  server {\n    listen 127.0.0.1:" + std::to_string(ports[0]) + ";\n    root " + d +
                   "/www;\n"
                   "    location / {\n      error_page 405 =200 $uri;\n"
                   "      add_header x-crvn-requestid \"" +
                   requestId +
                   "\" always;\n    }\n"
                   "    location /failing/ {\n"
                   "      add_header x-crvn-ErrorType WorkUnitsNotReadyYetException always;\n"
                   "      return 400 '{\"__type\":\"WorkUnitsNotReadyYetException\",\"message\":\"not yet\"}';\n"
                   "    }\n  }\n";
          },
          "application/octet-stream") {}

LocalNginx::~LocalNginx() = default;

std::string RecordingLog::Format(const char* format, va_list args) {
  // Holds 4095 characters and the terminator; vsnprintf cuts longer messages there.
  char text[4096];
  vsnprintf(text, sizeof text, format, args);
  return text;
}

// The push here is matched by the pop in the destructor, so scopes must nest: the one opened last
// has to end first.
LogScope::LogScope() : log(std::make_shared<RecordingLog>()) { Tav::Utils::Logging::PushLogger(log); }
LogScope::~LogScope() { Tav::Utils::Logging::PopLogger(); }

}  // namespace RestJsonTest
