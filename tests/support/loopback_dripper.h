// A slow local client of a loopback listener: it connects to 127.0.0.1:port (or [::1]:port) as soon
// as something listens there, sends the start of a request, then one byte at a time with a pause between them, and
// notes whether the listener closed the connection (and what it answered) before the client's own
// bound ran out. On a thread of its own; the destructor waits for it.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/bounded_wait.h"

namespace quarry_test {

class LoopbackDripper {
  public:
    // Connects within `bound` (retrying while nothing listens) to the loopback address of `family`
    // (AF_INET: 127.0.0.1, AF_INET6: ::1), sends `head`, then one byte of `drip` (round and round)
    // every `pause` until the listener closes the connection or `bound`, counted from the start, has
    // passed.
    LoopbackDripper(
        int port,
        std::string head,
        std::chrono::milliseconds pause,
        std::chrono::milliseconds bound,
        std::string drip = "a",
        int family = AF_INET)
        : thread_([this, port, head = std::move(head), drip = std::move(drip), pause, bound, family] {
              Run(port, head, drip, pause, bound, family);
          }) {}
    ~LoopbackDripper() { Join(); }
    LoopbackDripper(const LoopbackDripper &) = delete;
    LoopbackDripper &operator=(const LoopbackDripper &) = delete;

    // Bounded wait until the head was sent; false (a test failure) when it could not be.
    bool WaitConnected() {
        return PollUntil([this] { return connected_.load() || ended_.load(); }, "the dripping client to connect") &&
               connected_.load();
    }
    void Join() {
        if (thread_.joinable())
            thread_.join();
    }
    // After Join: the listener closed the connection while the client was still dripping.
    bool ClosedByListener() const { return closedByListener_; }
    // After Join: what the listener sent back.
    const std::string &Reply() const { return reply_; }
    // The moment the head was sent (meaningful once WaitConnected is true).
    std::chrono::steady_clock::time_point ConnectedAt() const { return connectedAt_; }

  private:
    void
    Run(int port,
        const std::string &head,
        const std::string &drip,
        std::chrono::milliseconds pause,
        std::chrono::milliseconds bound,
        int family) {
        const auto end = std::chrono::steady_clock::now() + bound;
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(port));
            in6->sin6_addr = in6addr_loopback;
            length = sizeof *in6;
        } else {
            auto *in = reinterpret_cast<sockaddr_in *>(&address);
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<uint16_t>(port));
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *in;
        }
        int fd = -1;
        while (std::chrono::steady_clock::now() < end) {
            fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0)
                break;
            close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd != -1 && send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
            connectedAt_ = std::chrono::steady_clock::now();
            connected_.store(true);
            for (size_t next = 0; std::chrono::steady_clock::now() < end; ++next) {
                pollfd readable{fd, POLLIN, 0};
                if (poll(&readable, 1, static_cast<int>(pause.count())) > 0) {
                    char buffer[1024];
                    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        reply_.append(buffer, static_cast<size_t>(n));
                        continue;
                    }
                    closedByListener_ = true; // its FIN (0) or its reset (-1)
                    break;
                }
                if (send(fd, &drip[next % drip.size()], 1, MSG_NOSIGNAL) != 1) {
                    closedByListener_ = true;
                    break;
                }
            }
        }
        if (fd != -1)
            close(fd);
        ended_.store(true);
    }

    std::atomic<bool> connected_{false};
    std::atomic<bool> ended_{false};
    std::chrono::steady_clock::time_point connectedAt_;
    bool closedByListener_ = false;
    std::string reply_;
    std::thread thread_; // last: starts once the members above exist
};

} // namespace quarry_test
