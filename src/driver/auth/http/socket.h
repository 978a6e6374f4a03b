// One socket descriptor of the loopback listener (close-on-exec, non-blocking once listening).
#ifndef QUARRY_DRIVER_AUTH_HTTP_SOCKET_H
#define QUARRY_DRIVER_AUTH_HTTP_SOCKET_H

#include <chrono>
#include <stdexcept>
#include <string>

// A listening socket that could not be set up. `Error()`: the system's error code (errno) of the call
// that failed, 0 when there is none.
class ListenError : public std::runtime_error {
public:
    ListenError(const std::string& what, int error) : std::runtime_error(what), error_(error) {}
    int Error() const { return error_; }

private:
    int error_;
};

// The two loopback addresses a listener can hold.
enum class Loopback { V4, V6 };

class Socket {
public:
    Socket() = default;
    explicit Socket(int descriptor) : descriptor_(descriptor) {}
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Binds <address>:<port> ("0": the system's choice) and listens: 127.0.0.1, or ::1 on a socket
    // that takes IPv6 only. Throws ListenError: "Unable to get address information.", "Unable to
    // reuse the address.", "Unable to set socket to non-blocking mode." or, when the socket cannot be
    // made, bound or listen, "Can not start listening on port: <port> (<address>:<port> ...)" with the
    // system's reason ("is already in use" for EADDRINUSE). Nothing stays open after a throw.
    void PrepareListenSocket(const std::string& port, Loopback address = Loopback::V4);
    int GetListenPort() const;
    // At most capacity - 1 bytes of what has arrived, as soon as anything has: waits up to `wait`
    // for the first byte. The count; 0 when the peer closed the connection, -1 when nothing came
    // within the wait (or the socket failed).
    int Receive(char* buffer, int capacity, std::chrono::milliseconds wait);
    // Sends all of the data unless send fails; the bytes sent, or send's last result.
    int Send(const char* data, int length, int flags);
    bool Close();

    int Descriptor() const { return descriptor_; }
    void SetDescriptor(int descriptor) { descriptor_ = descriptor; }

private:
    int descriptor_ = -1;
};

#endif
