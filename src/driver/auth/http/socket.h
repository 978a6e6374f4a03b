// One socket descriptor of the loopback listener: a listening socket (close-on-exec, non-blocking
// once listening) or an accepted connection.
//
// A descriptor is a number that the whole process shares: an application that closes it by mistake (a
// double close of its own) frees the number, and its next open may take it. Each socket therefore
// remembers which socket it holds (device and inode, fstat: a listening socket once it listens, an
// accepted connection when the constructor takes it) and looks before it acts on the number: Holds
// says what the number holds now, Receive and Send read and write only this object's own socket, and
// Close closes only it. A number closed and taken again between the look and the call that follows it
// cannot be told apart; nothing can, by number.
#ifndef QUARRY_DRIVER_AUTH_HTTP_SOCKET_H
#define QUARRY_DRIVER_AUTH_HTTP_SOCKET_H

#include <sys/types.h>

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
    // Takes an open descriptor (an accepted connection) and records which socket it holds.
    explicit Socket(int descriptor) : descriptor_(descriptor) { Identify(); }
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // What the descriptor holds now.
    enum class Holding {
        OWN,           // the socket this object opened or was given (or, for a descriptor fstat could not
                       // look at, or a listening socket not yet listening, whatever it holds: no other is known)
        CLOSED,        // nothing: the number is closed (or -1)
        OTHER_SOCKET,  // another socket: the number was closed outside this object and taken again
        OTHER_FILE,    // a file, pipe or device likewise
    };

    // Binds <address>:<port> ("0": the system's choice) and listens: 127.0.0.1, or ::1 on a socket
    // that takes IPv6 only. Throws ListenError: "Unable to get address information.", "Unable to
    // reuse the address.", "Unable to set socket to non-blocking mode." or, when the socket cannot be
    // made, bound or listen, "Can not start listening on port: <port> (<address>:<port> ...)" with the
    // system's reason ("is already in use" for EADDRINUSE). Nothing stays open after a throw.
    void PrepareListenSocket(const std::string& port, Loopback address = Loopback::V4);
    int GetListenPort() const;
    // At most capacity - 1 bytes of what has arrived, as soon as anything has: waits up to `wait`
    // for the first byte (in poll; recv itself never waits, MSG_DONTWAIT). The count; 0 when the peer
    // closed the connection, -1 when nothing came within the wait (or the socket failed), and -1 at
    // once when the number no longer holds this object's socket (Holds, looked at before each recv).
    int Receive(char* buffer, int capacity, std::chrono::milliseconds wait);
    // Sends all of the data unless send fails or the number no longer holds this object's socket
    // (Holds, looked at before each send); send never waits (MSG_DONTWAIT). The bytes sent, or send's
    // last result (-1 when nothing was sent to a number that holds something else).
    int Send(const char* data, int length, int flags);
    // Whether the number still holds this object's socket.
    Holding Holds() const;
    // Closes the descriptor when it is not -1 and Holds() is OWN; one that holds something else belongs
    // to someone else and is only forgotten. Either way the object holds -1 afterwards. True when
    // close returned 0.
    bool Close();

    int Descriptor() const { return descriptor_; }

private:
    // Records the socket the descriptor holds, when fstat can look at it.
    void Identify();

    int descriptor_ = -1;
    // The socket's identity: a listening socket's once it listens, an accepted connection's from the
    // constructor; identified_ false before, after Close and when fstat could not look at it.
    bool identified_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

#endif
