// nghttpd (Debian nghttp2-server) as a child of the test: 127.0.0.1, a port the system chooses (found
// among the process's listening sockets), cleartext or TLS with the test certificates. Stopped by its
// process id when the object goes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace h2test {

class NghttpdProcess {
  public:
    // `tls_key`/`tls_cert` empty: cleartext (--no-tls).
    NghttpdProcess(const std::string &docroot, const std::vector<std::string> &extra_args, const std::string &tls_key = "",
                   const std::string &tls_cert = "") {
        std::vector<std::string> args = {"nghttpd", "-a", "127.0.0.1", "-d", docroot};
        if (tls_key.empty()) {
            args.push_back("--no-tls");
        }
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        args.push_back("0");
        if (!tls_key.empty()) {
            args.push_back(tls_key);
            args.push_back(tls_cert);
        }
        std::vector<char *> argv;
        for (std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid_, "nghttpd", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        for (int attempt = 0; attempt < 400 && port_ == 0; ++attempt) {
            port_ = FindListeningPort();
            if (port_ == 0) {
                usleep(25000);
            }
        }
    }
    ~NghttpdProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    NghttpdProcess(const NghttpdProcess &) = delete;
    NghttpdProcess &operator=(const NghttpdProcess &) = delete;
    int port() const { return port_; }

  private:
    int FindListeningPort() const {
        std::vector<std::string> inodes;
        const std::string fd_dir = "/proc/" + std::to_string(pid_) + "/fd";
        DIR *dir = opendir(fd_dir.c_str());
        if (!dir) {
            return 0;
        }
        while (dirent *entry = readdir(dir)) {
            char target[256] = {};
            std::string path = fd_dir + "/" + entry->d_name;
            if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 && strncmp(target, "socket:[", 8) == 0) {
                inodes.push_back(std::string(target + 8, strlen(target) - 9));
            }
        }
        closedir(dir);
        std::ifstream tcp("/proc/" + std::to_string(pid_) + "/net/tcp");
        std::string line;
        std::getline(tcp, line);
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
                return static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
            }
        }
        return 0;
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace h2test
