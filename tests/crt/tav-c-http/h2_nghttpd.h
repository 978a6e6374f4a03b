// nghttpd (Debian nghttp2-server) as a child of the test: 127.0.0.1, a port the system chooses (found
// among the process's listening sockets), cleartext or TLS with the test certificates. Stopped when the
// object goes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace h2test {

// Launches the server in the constructor and blocks there until it listens, so a nonzero port()
// can be connected to at once. The constructor polls FindListeningPort, which matches the child's
// open descriptors against the kernel's TCP table, and keeps the result in port_. A failed start
// or a timeout shows only as port() returning 0, so callers check it before connecting.
class NghttpdProcess {
  public:
    // `tls_key`/`tls_cert` empty: cleartext (--no-tls).
    NghttpdProcess(
        const std::string &docroot,
        const std::vector<std::string> &extra_args,
        const std::string &tls_key = "",
        const std::string &tls_cert = "") {
        std::vector<std::string> args = {"nghttpd", "-a", "127.0.0.1", "-d", docroot};
        if (tls_key.empty()) {
            args.push_back("--no-tls");
        }
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        // Positional arguments start here, after every option: port 0 makes the kernel pick a free
        // one, and the key and certificate follow in that order.
        args.push_back("0");
        if (!tls_key.empty()) {
            args.push_back(tls_key);
            args.push_back(tls_cert);
        }
        quarry_test::ChildOptions quiet;
        quiet.input = quarry_test::ChildStream::kNull;
        quiet.output = quarry_test::ChildStream::kNull;
        quiet.errors_to = "/dev/null";
        if (!process_.Start(args, quiet)) {
            return;
        }
        // Up to 400 tries 25 ms apart, about 10 seconds, ending as soon as a port turns up.
        for (int attempt = 0; attempt < 400 && port_ == 0; ++attempt) {
            port_ = FindListeningPort();
            if (port_ == 0) {
                usleep(25000);
            }
        }
    }
    ~NghttpdProcess() { process_.Terminate(); }
    NghttpdProcess(const NghttpdProcess &) = delete;
    NghttpdProcess &operator=(const NghttpdProcess &) = delete;
    int port() const { return port_; }

  private:
    int FindListeningPort() const {
        std::vector<std::string> inodes;
        const std::string fd_dir = "/proc/" + std::to_string(process_.Pid()) + "/fd";
        DIR *dir = opendir(fd_dir.c_str());
        if (!dir) {
            return 0;
        }
        while (dirent *entry = readdir(dir)) {
            char target[256] = {};
            std::string path = fd_dir + "/" + entry->d_name;
            // readlink adds no terminator; the zeroed buffer with its last byte held back supplies
            // it for strncmp and strlen.
            if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 && strncmp(target, "socket:[", 8) == 0) {
                // Drops the 8-character prefix and the closing bracket: "socket:[12345]" has 14
                // characters, so 14 - 9 = 5 are kept, "12345".
                inodes.push_back(std::string(target + 8, strlen(target) - 9));
            }
        }
        closedir(dir);
        std::ifstream tcp("/proc/" + std::to_string(process_.Pid()) + "/net/tcp");
        std::string line;
        // The first line holds column titles.
        std::getline(tcp, line);
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // 0A is the LISTEN state. The table covers the whole network namespace, so the inode
            // must also be one of the child's.
            if (state == "0A" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
                // The port is the hexadecimal part after the colon: "0100007F:1F90" gives 8080.
                return static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
            }
        }
        return 0;
    }

    quarry_test::ChildProcess process_;
    int port_ = 0;
};

} // namespace h2test
