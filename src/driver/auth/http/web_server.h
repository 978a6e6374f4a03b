// The loopback listener of the browser sign-ins: an HTTP server on the loopback addresses that waits,
// on a thread of its own, for the one callback that ends a browser sign-in (a GET redirect carrying
// code and state, or a POST carrying SAMLResponse and RelayState), answers with a fixed page and stops.
//
// The redirect addresses name "localhost", which a browser may resolve to 127.0.0.1 or to ::1, so the
// server holds its port on both (on 127.0.0.1 alone where the machine has no IPv6 loopback) and takes
// the callback on either. It serves one connection at a time, taking the two addresses' waiting
// connections in turn (Selector), so that connections kept coming on one address never keep a
// browser on the other waiting. When either address has the port taken already, the server does not
// start (StartFailed, GetStartFailure): whoever holds it would otherwise receive the code. A port of
// "0" is chosen by the system on 127.0.0.1 and chosen again when ::1 has it taken.
//
// What counts as the callback depends on the sign-in (SetCallbackKind):
// - AUTHORIZATION_CODE (the default): a request that carries the state this server was given (the
//   "state" parameter of a GET or of a form POST, or the "RelayState" field of a POST);
// - SAML_RESPONSE: a form POST that carries a non-empty "SAMLResponse" field (an identity provider's
//   response to a sign-in it started itself, which knows no state of ours).
// Any other request gets the error page and the server goes on waiting. Each connection is read by a
// fresh Parser, and the first accepted callback ends the wait, so no later request can replace it.
//
// A connection that cannot be accepted because the process has no descriptor (or the system no
// memory) left for it stays waiting: the listener says why in an ERROR line, tries again every
// kAcceptRetry, and takes it once a descriptor is free; a wait that ends so without a callback says
// why in its WARN line. It does not count as a connection that came (IsTimeout).
//
// The listening descriptors are numbers the whole process shares: an application that closes them by
// mistake (a double close of its own) frees them, and its next open may take the same numbers. Before
// each wait, and before each accept, the listener looks whether a descriptor still holds its own
// socket (Socket::Holds); one that does not (closed, or now another file or socket), or on which
// accept fails as on no listening socket (ENOTSOCK, EINVAL, EOPNOTSUPP, EBADF), is watched no more,
// with one ERROR line naming the cause (StopListeningOn), and the wait's WARN line names it again. So
// the listener never spins on a file that every poll finds readable, never answers the clients of
// another listening socket, and never closes a descriptor that is no longer its own: it closes only
// what still holds its socket, at the end as before (Socket::Close).
//
// An accepted connection's descriptor is such a number as well: the connection records its socket when
// it is accepted, and the listener looks whether the number still holds it before each receive and each
// send (Socket::Receive, Socket::Send) and before it closes it. One that does not is dropped with one
// ERROR line naming the cause ("[AUTH] The callback listener drops a connection: its descriptor 7 was
// closed outside it and now holds another socket"): the listener reads nothing from the number, writes
// nothing into it and leaves it open; the connection does not count as one that came (IsTimeout),
// unless the callback had been read in full before, which is taken without its reply.
// Its receives and sends never block (MSG_DONTWAIT), whatever the number holds, so the reading still
// ends at the sign-in's time-out.
//
// A browser sends its callback at once: each connection has kRequestDeadline for its whole request,
// and the reading also ends at the sign-in's time-out and when the owner destroys the server (seen
// within a second). A connection cut off there without a complete request is closed without a reply,
// a WARN line says why (never its bytes), and it does not count as a connection that came
// (IsTimeout); the server then goes on with the next connection, or stops when the wait is over. So
// no local program that sends slowly holds the sign-in past its time-out or keeps the browser's
// callback waiting behind it for more than kRequestDeadline.
//
// Use: construct, LaunchServer, WaitForServer (authentication_utils.h), GetListenPort, open the
// browser, Join, then IsTimeout / GetCode / GetSamlResponse. The owner's thread and the listener
// thread share only atomics until Join, and the start failure once StartFailed is true.
#ifndef QUARRY_DRIVER_AUTH_HTTP_WEB_SERVER_H
#define QUARRY_DRIVER_AUTH_HTTP_WEB_SERVER_H

#include <atomic>
#include <chrono>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/http/parser.h"
#include "auth/http/selector.h"
#include "auth/http/socket.h"

// One of the listener's two replies: its status line and its HTML page. Constant and trivially
// destructible (a sign-in may still run while the process exits: driver.h, "Process exit").
struct BrowserReply {
    std::string_view status;
    std::string_view page;
};

// After a complete request that is the callback.
inline constexpr BrowserReply BROWSER_VALID_RESPONSE{
    "HTTP/1.1 200 OK",
    "<!DOCTYPE html><html><body><p>Thank you for using Corvane Quarry! You can now close this window.</p>"
    "</body></html>"};
// After any other request.
inline constexpr BrowserReply BROWSER_INVALID_RESPONSE{
    "HTTP/1.1 400 Bad Request",
    "<!DOCTYPE html><html><body>The request could not be understood by the server! Please check driver log "
    "files to debug issue.</p></body></html>"};

// The bytes sent for `reply`: the status line, "Content-Length" (the page's length in bytes),
// "Connection: close", "Content-Type: text/html; charset=utf-8", the blank line and the page, every
// line ended by CR LF.
std::string ReplyBytes(const BrowserReply& reply);

// A read-only stream buffer over an accepted socket; at most 131072 bytes in all. The stream ends
// when the peer closes, after a second without bytes (a form body has no line end), when the socket's
// number no longer holds it (Socket::Receive), at `deadline`, or at the first refill after `stop` is
// set; CutShort tells the last two apart from the others.
class SocketStream : public std::streambuf {
public:
    using Clock = std::chrono::steady_clock;

    SocketStream(Socket& socket, Clock::time_point deadline, const std::atomic<bool>& stop)
        : socket_(&socket), deadline_(deadline), stop_(&stop) {}
    ~SocketStream() override { sync(); }
    // The stream ended at the deadline or the stop flag, not by the peer.
    bool CutShort() const { return cutShort_; }

protected:
    int_type underflow() override;

private:
    int total_ = 0;
    bool cutShort_ = false;
    char buffer_[2048];
    Socket* socket_;
    Clock::time_point deadline_;
    const std::atomic<bool>* stop_;
};

class WEBServer {
public:
    enum class CallbackKind { AUTHORIZATION_CODE, SAML_RESPONSE };

    // How long one connection has for its whole request, from its acceptance.
    static constexpr std::chrono::seconds kRequestDeadline{3};
    // How long the listener waits before it tries again to accept a connection it could not for want
    // of descriptors or memory (the connection stays ready, so trying at once would only spin).
    static constexpr std::chrono::milliseconds kAcceptRetry{100};

    // `timeout`: seconds, decimal (std::stoi's exceptions leave the constructor).
    WEBServer(const std::string& state, const std::string& port, const std::string& timeout);
    ~WEBServer();
    WEBServer(const WEBServer&) = delete;
    WEBServer& operator=(const WEBServer&) = delete;

    // Before LaunchServer.
    void SetCallbackKind(CallbackKind kind) { callbackKind_ = kind; }
    void LaunchServer();
    bool IsListening() const;
    // The server could not listen and has ended; never true once IsListening is.
    bool StartFailed() const;
    // Why it could not ("Can not start listening on port: 7890 ([::1]:7890 is already in use)");
    // meaningful once StartFailed is true.
    std::string GetStartFailure() const;
    int GetListenPort() const;
    void Join();
    // No connection brought a request in time: none was accepted, or each one accepted was dropped
    // unfinished (cut off at its deadline or at the end of the wait, without a complete request) or
    // lost without bringing the callback (its number closed outside the listener). A connection that
    // sent nothing and was closed after its quiet second counts as one that came.
    bool IsTimeout() const;
    std::string GetCode() const;
    std::string GetSamlResponse() const;
    // How many times a wait found a listening descriptor ready: a connection waiting, or a descriptor
    // that no longer holds the listener's socket. Read after Join; for tests and diagnostics.
    int Wakeups() const { return wakeups_; }

private:
    bool WEBServerInit();
    // Binds and listens on 127.0.0.1 and ::1; throws std::runtime_error (ListenError) with the reason.
    void ListenOnLoopback();
    void ListenerThread();
    // Accepts and serves one connection waiting on the listening socket `listener`, once it has made
    // sure the descriptor still holds that socket (StillListening); its reading ends at `waitEnd` (the
    // sign-in's time-out) at the latest, and it is read, answered and closed only while its own number
    // still holds it (StillConnected). A connection that cannot be accepted for want of descriptors
    // or memory stays waiting: the listener says why once (ERROR), and tries again after
    // kAcceptRetry, not past `waitEnd` (AfterAcceptFailed).
    void HandleConnection(Socket& listener, SocketStream::Clock::time_point waitEnd);
    // A failure of accept that says `listener` is no longer a listening socket of this server stops
    // the listening on it (StopListeningOn).
    void AfterAcceptFailed(Socket& listener, int error, SocketStream::Clock::time_point waitEnd);
    // Whether `listener` still holds this server's socket; if not, stops listening on it.
    bool StillListening(Socket& listener);
    // Stops watching `listener` with an ERROR line naming `cause`, and closes it only if it still
    // holds this server's socket (Socket::Close). The WARN line of a wait that ends without a
    // callback names the cause again.
    void StopListeningOn(Socket& listener, const std::string& cause);
    // The address a listening socket of this server holds, as the log shows it: 127.0.0.1 or [::1].
    const char* Shown(const Socket& listener) const;
    // Waits up to a second, and not past `waitEnd`, for a connection and serves it.
    void Listen(SocketStream::Clock::time_point waitEnd);
    // Whether a complete request is the callback this server waits for.
    bool IsExpectedCallback(const Parser& parser) const;

    std::string state_;
    std::string port_;
    int timeout_;
    CallbackKind callbackKind_ = CallbackKind::AUTHORIZATION_CODE;
    std::string code_;
    std::string samlResponse_;
    std::thread thread_;
    Selector selector_;
    Parser parser_;
    Socket listenSocket_;   // 127.0.0.1
    Socket listenSocket6_;  // ::1 on the same port; closed where the machine has no IPv6 loopback
    std::atomic<int> listenPort_{0};
    int connections_ = 0;
    // The last accept's failure for want of descriptors or memory (errno), 0 when none failed so;
    // the listener thread's own.
    int acceptFailure_ = 0;
    // For each listening socket lost during the wait: "<address>: <cause>"; the listener thread's own
    // until Join.
    std::vector<std::string> lostListeners_;
    int wakeups_ = 0;
    std::string startFailure_;  // written before failed_ is set
    std::atomic<bool> listening_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> stop_{false};
};

#endif
