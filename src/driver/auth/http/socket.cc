/*
 * Opens loopback listening sockets and moves bytes over accepted ones, with recv and send never
 * blocking. PrepareListenSocket fills descriptor_, and Identify then records the identity that
 * Holds compares with a fresh fstat. Receive, Send and Close act on the number only when Holds
 * answers OWN. Setup copies errno before it calls Close, whose own system calls could overwrite
 * it.
 */
#include "auth/http/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "auth/http/addr_information.h"
#include "logger.h"

namespace {
// "Can not start listening on port: 7890 ([::1]:7890 is already in use)".
std::string CannotListen(const std::string& port, const char* address, int error) {
    std::string text = "Can not start listening on port: " + port + " (" + address + ":" + port;
    if (error == EADDRINUSE) return text + " is already in use)";
    return text + ": " + std::generic_category().message(error) + ")";
}
}  // namespace

// Expects descriptor_ to be -1, since the loop overwrites it: ListenOnLoopback closes the IPv4
// socket before it tries again.
void Socket::PrepareListenSocket(const std::string& port, Loopback address) {
    const bool v6 = address == Loopback::V6;
    const char* shown = v6 ? "[::1]" : "127.0.0.1";
    AddrInformation addresses(v6 ? "::1" : "127.0.0.1", port);
    int error = EADDRNOTAVAIL;
    for (const addrinfo* entry = addresses.List(); entry != nullptr; entry = entry->ai_next) {
        descriptor_ = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (descriptor_ == -1) {
            error = errno;
            continue;
        }
        // Socket options must precede bind, which is where they take effect.
        const int yes = 1;
        if (setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
            error = errno;
            Close();
            throw ListenError("Unable to reuse the address.", error);
        }
        // The IPv6 socket keeps to IPv6: IPv4 callers reach the other socket.
        if (entry->ai_family == AF_INET6 && setsockopt(descriptor_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0) {
            error = errno;
            Close();
            throw ListenError(CannotListen(port, shown, error), error);
        }
        if (bind(descriptor_, entry->ai_addr, entry->ai_addrlen) == 0) break;
        error = errno;
        // Puts descriptor_ back to -1, so that after the loop -1 means no entry could be bound and
        // `error` holds the last failure.
        Close();
    }
    if (descriptor_ == -1) throw ListenError(CannotListen(port, shown, error), error);
    // A connection can vanish between poll and accept; a blocking accept would then hold the
    // listener thread past its time-out.
    const int flags = fcntl(descriptor_, F_GETFL);
    if (flags == -1 || fcntl(descriptor_, F_SETFL, flags | O_NONBLOCK) == -1) {
        error = errno;
        Close();
        throw ListenError("Unable to set socket to non-blocking mode.", error);
    }
    if (listen(descriptor_, 10) != 0) {
        error = errno;
        Close();
        throw ListenError(CannotListen(port, shown, error), error);
    }
    // Until here identified_ is false and Holds answers OWN for the open number, which lets the
    // Close calls above really close it.
    Identify();
}

void Socket::Identify() {
    struct stat status {};
    if (descriptor_ == -1 || fstat(descriptor_, &status) != 0) return;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    identified_ = true;
}

Socket::Holding Socket::Holds() const {
    if (descriptor_ == -1) return Holding::CLOSED;
    if (!identified_) return Holding::OWN;
    struct stat status {};
    if (fstat(descriptor_, &status) != 0) return Holding::CLOSED;
    if (status.st_dev == device_ && status.st_ino == inode_) return Holding::OWN;
    return S_ISSOCK(status.st_mode) ? Holding::OTHER_SOCKET : Holding::OTHER_FILE;
}

int Socket::GetListenPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int port = 0;
    if (getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        if (address.ss_family == AF_INET) {
            // Network byte order: port 7890 is stored as 1E D2, which a little-endian machine
            // would read as 53790 without ntohs.
            port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
        } else if (address.ss_family == AF_INET6) {
            port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
        }
    }
    LOG_TRACE("Listen port:", port);
    return port;
}

int Socket::Receive(char* buffer, int capacity, std::chrono::milliseconds wait) {
    // One byte of the buffer is always left unused, so a capacity of 1 has no room and gives 0,
    // the same result as a closed peer.
    if (capacity <= 1) return 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        // The number may hold another file of the process's by now: it is read only while it holds this
        // socket. One closed and taken again between this look and the recv is read all the same (nothing
        // can tell, by number); the look narrows the harm to that moment.
        if (Holds() != Holding::OWN) return -1;
        const ssize_t received = recv(descriptor_, buffer, static_cast<size_t>(capacity - 1), MSG_DONTWAIT);
        if (received >= 0) return static_cast<int>(received);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // Nothing there yet: wait for bytes (or the peer's close) until the wait is over.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Rounding up turns 0.3 ms into 1, so poll is not called with 0 in a busy loop just before
        // the deadline.
        if (left <= 0) return -1;
        pollfd readable{descriptor_, POLLIN, 0};
        // A time-out, signal or hang-up loops back to recv, which has the last word; after a
        // signal at 400 ms of 1000, the next poll gets 600.
        if (poll(&readable, 1, static_cast<int>(left)) < 0 && errno != EINTR) return -1;
    }
}

int Socket::Send(const char* data, int length, int flags) {
    int sent = 0;
    ssize_t last = 0;
    while (sent < length) {
        if (Holds() != Holding::OWN) {
            last = -1;
            break;
        }
        // Without MSG_NOSIGNAL, a peer that has closed could end the whole process with SIGPIPE.
        last = send(descriptor_, data + sent, static_cast<size_t>(length - sent), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (last <= 0) break;
        sent += static_cast<int>(last);
    }
    // Progress outranks a later failure: 300 of 500 bytes sent and then EAGAIN returns 300, not
    // -1.
    return sent > 0 ? sent : static_cast<int>(last);
}

bool Socket::Close() {
    if (descriptor_ == -1) return false;
    const bool closed = Holds() == Holding::OWN && close(descriptor_) == 0;
    descriptor_ = -1;
    // A stale identity would make Holds disown the next socket opened here, and Close would then
    // leave it open.
    identified_ = false;
    return closed;
}
