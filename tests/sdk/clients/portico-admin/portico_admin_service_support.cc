#include "portico_admin_service_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <curl/curl.h>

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

}  // namespace PorticoAdminTest
