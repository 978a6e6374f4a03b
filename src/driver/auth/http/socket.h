// One socket descriptor of the loopback listener (close-on-exec, non-blocking once listening).
#ifndef QUARRY_DRIVER_AUTH_HTTP_SOCKET_H
#define QUARRY_DRIVER_AUTH_HTTP_SOCKET_H

#include <string>

class Socket {
public:
    Socket() = default;
    explicit Socket(int descriptor) : descriptor_(descriptor) {}
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Binds 127.0.0.1:<port> ("0": the system's choice) and listens; throws std::runtime_error.
    void PrepareListenSocket(const std::string& port);
    int GetListenPort() const;
    // Gathers what arrives within one second, at most capacity - 1 bytes; the count, or the last
    // result of recv when nothing came (0: closed by the peer, -1: nothing there).
    int Receive(char* buffer, int capacity, int flags);
    // Sends all of the data unless send fails; the bytes sent, or send's last result.
    int Send(const char* data, int length, int flags);
    bool Close();

    int Descriptor() const { return descriptor_; }
    void SetDescriptor(int descriptor) { descriptor_ = descriptor; }

private:
    int descriptor_ = -1;
};

#endif
