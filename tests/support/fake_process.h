// Runs one loopback fake of tests/fakes (a Python 3 script that prints "PORT <n>" first and stops when
// its standard input closes) for the life of the object, and reads a path of it back with libcurl.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "support/python.h"

extern char** environ;

namespace quarry_test {

class FakeProcess {
 public:
  // `args`: the script's path and its arguments.
  explicit FakeProcess(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      throw std::runtime_error("pipe2 failed");
    }
    std::vector<std::string> all = {PythonInterpreter()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, all.front().c_str(), &actions, nullptr, argv.data(), environ);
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
      throw std::runtime_error("the fake " + args.front() + " did not start");
    }
  }
  ~FakeProcess() { Stop(); }
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  int Port() const { return m_port; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  // The body of a GET of `path`.
  std::string Get(const std::string& path) const {
    std::string body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, (Endpoint() + path).c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);  // a fake that stops answering fails the call
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return body;
  }

  // The body of the answer to a POST of `body` to `path` carrying `header` ("Name: value").
  std::string Post(const std::string& path, const std::string& body, const std::string& header) const {
    std::string answer;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, (Endpoint() + path).c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);  // a fake that stops answering fails the call
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
  }

 private:
  static size_t Collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  }

  void Stop() {
    if (m_stdin >= 0) close(m_stdin);  // the fake stops when its standard input closes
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

  int m_pid = -1;
  int m_stdin = -1;
  int m_port = 0;
};

}  // namespace quarry_test
