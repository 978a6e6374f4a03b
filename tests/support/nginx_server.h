// nginx for the life of one object, on loopback ports the OS chose, in a temporary directory removed at
// the end. The caller writes the server blocks (given the directory and the ports); the common settings
// (no daemon, one worker, temporary paths and logs inside the directory) are written here.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/loopback_port.h"

namespace quarry_test {

// Writes `content` to `path`, making the missing folders of the path first.
inline void WriteFileWithFolders(const std::string &path, const std::string &content) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    std::ofstream(path, std::ios::binary) << content;
}

class NginxServer {
  public:
    // Returns what goes inside `http { }` after the common settings: the server blocks.
    using ServerBlocks = std::function<std::string(const std::string &dir, const std::vector<int> &ports)>;

    // `portCount` ports are chosen; `defaultType` is the http block's default_type.
    NginxServer(size_t portCount, const ServerBlocks &servers, const std::string &defaultType = "text/plain") {
        char pattern[] = "/tmp/quarry-nginx-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        m_dir = pattern;
        // A port taken by someone else between the choice and nginx's bind makes nginx exit: try again.
        for (int attempt = 0; attempt < 5 && m_ports.empty(); ++attempt) {
            std::vector<int> ports;
            for (size_t i = 0; i < portCount; ++i)
                ports.push_back(FreeLoopbackPort());
            const std::string &d = m_dir;
            WriteFileWithFolders(
                d + "/nginx.conf",
                "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                    "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                    "  client_body_temp_path " +
                    d + "/body;\n  proxy_temp_path " + d +
                    "/proxy;\n"
                    "  fastcgi_temp_path " +
                    d + "/fastcgi;\n  uwsgi_temp_path " + d +
                    "/uwsgi;\n"
                    "  scgi_temp_path " +
                    d + "/scgi;\n  default_type " + defaultType + ";\n" + servers(d, ports) + "}\n");
            remove((d + "/nginx.pid").c_str());
            if (!Spawn())
                break;
            if (Accepting(ports)) {
                m_ports = ports;
            } else {
                Stop();
            }
        }
    }
    ~NginxServer() {
        Stop();
        if (!m_dir.empty()) {
            nftw(
                m_dir.c_str(),
                [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
                16,
                FTW_DEPTH | FTW_PHYS);
        }
    }
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    bool Started() const { return !m_ports.empty(); }
    // The i-th chosen port, 0 when nginx did not start.
    int Port(size_t i = 0) const { return i < m_ports.size() ? m_ports[i] : 0; }
    // The temporary directory (the server blocks may put their roots in it).
    const std::string &Dir() const { return m_dir; }

  private:
    bool Spawn() {
        ChildOptions quiet;
        quiet.input = quarry_test::ChildStream::kNull;
        quiet.output = quarry_test::ChildStream::kNull;
        quiet.errors_to = "/dev/null";
        return m_process.Start({"nginx", "-p", m_dir, "-c", m_dir + "/nginx.conf"}, quiet);
    }

    // True once nginx has written its pid file (it does so after binding) and every port accepts; false
    // when nginx exits first or after about ten seconds.
    bool Accepting(const std::vector<int> &ports) {
        const std::string pidFile = m_dir + "/nginx.pid";
        for (int i = 0; i < 200; ++i) {
            if (!m_process.Running())
                return false;
            bool all = access(pidFile.c_str(), F_OK) == 0;
            for (size_t p = 0; all && p < ports.size(); ++p)
                all = LoopbackPortAccepts(ports[p]);
            if (all)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void Stop() { m_process.Terminate(); }

    std::string m_dir;
    ChildProcess m_process;
    std::vector<int> m_ports;
};

} // namespace quarry_test
