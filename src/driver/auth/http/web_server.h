// The loopback listener of the browser sign-ins: an HTTP server on 127.0.0.1 that waits, on a thread
// of its own, for the one callback that ends a browser sign-in (a GET redirect carrying code and
// state, or a POST carrying SAMLResponse and RelayState), answers with a fixed page and stops.
//
// What counts as the callback depends on the sign-in (SetCallbackKind):
// - AUTHORIZATION_CODE (the default): a request that carries the state this server was given (the
//   "state" parameter of a GET or of a form POST, or the "RelayState" field of a POST);
// - SAML_RESPONSE: a form POST that carries a non-empty "SAMLResponse" field (an identity provider's
//   response to a sign-in it started itself, which knows no state of ours).
// Any other request gets the error page and the server goes on waiting. Each connection is read by a fresh Parser, and the first accepted callback ends
// the wait, so no later request can replace it.
//
// Use: construct, LaunchServer, WaitForServer (authentication_utils.h), GetListenPort, open the
// browser, Join, then IsTimeout / GetCode / GetSamlResponse. The owner's thread and the listener
// thread share only atomics until Join.
#ifndef QUARRY_DRIVER_AUTH_HTTP_WEB_SERVER_H
#define QUARRY_DRIVER_AUTH_HTTP_WEB_SERVER_H

#include <atomic>
#include <streambuf>
#include <string>
#include <thread>

#include "auth/http/parser.h"
#include "auth/http/selector.h"
#include "auth/http/socket.h"

extern const std::string BROWSER_VALID_RESPONSE;
extern const std::string BROWSER_INVALID_RESPONSE;

// A read-only stream buffer over an accepted socket; at most 131072 bytes in all.
class SocketStream : public std::streambuf {
public:
    explicit SocketStream(Socket& socket) : socket_(&socket) {}
    ~SocketStream() override { sync(); }

protected:
    int_type underflow() override;

private:
    int total_ = 0;
    char buffer_[2048];
    Socket* socket_;
};

class WEBServer {
public:
    enum class CallbackKind { AUTHORIZATION_CODE, SAML_RESPONSE };

    // `timeout`: seconds, decimal (std::stoi's exceptions leave the constructor).
    WEBServer(const std::string& state, const std::string& port, const std::string& timeout);
    ~WEBServer();
    WEBServer(const WEBServer&) = delete;
    WEBServer& operator=(const WEBServer&) = delete;

    // Before LaunchServer.
    void SetCallbackKind(CallbackKind kind) { callbackKind_ = kind; }
    void LaunchServer();
    bool IsListening() const;
    int GetListenPort() const;
    void Join();
    // No connection was accepted at all.
    bool IsTimeout() const;
    std::string GetCode() const;
    std::string GetSamlResponse() const;

private:
    bool WEBServerInit();
    void ListenerThread();
    void HandleConnection();
    void Listen();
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
    Socket listenSocket_;
    std::atomic<int> listenPort_{0};
    int connections_ = 0;
    std::atomic<bool> listening_{false};
    std::atomic<bool> stop_{false};
};

#endif
