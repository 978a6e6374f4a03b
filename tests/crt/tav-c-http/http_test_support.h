// Shared helpers of the HTTP library tests: library start-up once per program, a waiter (never a
// timed assertion; bounded, so that a response that never comes fails the test), child processes (tests/support/child_process.h), test certificates, and small harnesses
// around the client connection and the in-process server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <tav/http/connection.h>
#include <tav/http/request_response.h>
#include <tav/http/server.h>
}

#include "support/bounded_wait.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace HttpTest {

using Headers = std::vector<std::pair<std::string, std::string>>;

using quarry_test::Waiter;

using quarry_test::ChildProcess;
using quarry_test::TempDir;

void WriteFile(const std::string &path, const std::string &content);
inline int FreePort() {
    return quarry_test::FreeLoopbackPort();
}
std::string ReadFile(const std::string &path);

// A CA and a server certificate for 127.0.0.1 and localhost, made once per program
// (tests/support/test_certificate.h).
struct TestCertificates {
    std::string caFile;
    std::string serverCert;
    std::string serverKey;
    static const TestCertificates &Get();
};

// nginx on 127.0.0.1 (plain and TLS ports) serving the given files, with a few fixed locations:
// /empty (204), /close (200 with Connection: close), /echo (request body length as text).
class Nginx {
  public:
    explicit Nginx(const std::vector<std::pair<std::string, std::string>> &files);
    ~Nginx();
    bool Started() const { return server_->Started(); }
    int HttpPort() const { return server_->Port(0); }
    int HttpsPort() const { return server_->Port(1); }
    const std::string &Root() const { return root_; }

  private:
    std::string root_;
    std::unique_ptr<quarry_test::NginxServer> server_;
};

// Event-loop group, resolver and both bootstraps.
class Loopback {
  public:
    Loopback();
    ~Loopback();
    tav_client_bootstrap *client = nullptr;
    tav_server_bootstrap *server = nullptr;
    tav_event_loop_group *elg = nullptr;
    tav_host_resolver *resolver = nullptr;
};

// A TLS client context trusting the test CA.
class ClientTls {
  public:
    explicit ClientTls(const char *alpn = nullptr);
    ~ClientTls();
    tav_tls_connection_options options{};

  private:
    tav_tls_ctx *ctx_ = nullptr;
};

// A TLS server context with the test server certificate, offering the protocols of `alpn`.
class ServerTls {
  public:
    explicit ServerTls(const char *alpn);
    ~ServerTls();
    tav_tls_connection_options options{};

  private:
    tav_tls_ctx *ctx_ = nullptr;
};

struct Response {
    int status = -1;
    Headers headers;
    std::vector<int> informational;
    std::string body;
    int error = -1;
    bool complete = false;
    std::string Header(const std::string &name) const;
};

// One request: the message and its body (kept alive for the body stream).
class Request {
  public:
    Request(const std::string &method, const std::string &path, const Headers &headers, const std::string &body = "");
    ~Request();
    tav_http_message *message = nullptr;

  private:
    std::string body_;
    tav_input_stream *stream_ = nullptr;
};

// One exchange in flight on a client connection.
class Exchange {
  public:
    tav_http_stream *stream = nullptr;
    Response response;
    // Until the exchange completes; false (a failure at the caller's line) when it does not in time.
    bool Wait(const char *file = __builtin_FILE(), int line = __builtin_LINE());
    // False when the exchange has not completed within `limit`.
    bool WaitFor(std::chrono::milliseconds limit);
    // Runs on the loop thread at each response header, informational ones included.
    std::function<void()> onHeader;
    ~Exchange();
    Waiter waiter;
};

// Makes and activates a request stream on `connection`; the response arrives in the returned exchange.
std::unique_ptr<Exchange> StartExchange(
    tav_http_connection *connection,
    tav_http_message *request,
    uint64_t first_byte_timeout_ms = 0,
    std::function<void()> onHeader = nullptr);

class ClientConnection {
  public:
    using Tweak = std::function<void(tav_http_client_connection_options &)>;
    ClientConnection(
        Loopback &loopback, int port, const tav_tls_connection_options *tls = nullptr, const Tweak &tweak = nullptr);
    ~ClientConnection();
    bool Ok() const { return connection != nullptr; }
    // Makes and activates the stream; the response arrives in the returned exchange.
    std::unique_ptr<Exchange>
    Start(tav_http_message *request, uint64_t first_byte_timeout_ms = 0, std::function<void()> onHeader = nullptr);
    // Start() and Exchange::Wait(): a response with complete == false when none came in time.
    Response Send(
        tav_http_message *request,
        uint64_t first_byte_timeout_ms = 0,
        const char *file = __builtin_FILE(),
        int line = __builtin_LINE());
    bool WaitShutdown(const char *file = __builtin_FILE(), int line = __builtin_LINE());
    // False when the connection has not shut down within `limit`.
    bool WaitShutdownFor(std::chrono::milliseconds limit);
    tav_http_connection *connection = nullptr;
    int setupError = 0;
    int shutdownError = -1;
    int setupCalls = 0;
    int shutdownCalls = 0;
    Waiter waiter;

  private:
    bool setupDone_ = false;
    bool shutdownDone_ = false;
};

struct ServerRequest {
    std::string method;
    std::string path;
    Headers headers;
    std::string body;
};

struct ServerReply {
    int status = 200;
    Headers headers;
    std::string body;
    bool chunked = false; // send the body as two chunks with a trailer "X-Trailer: done"
};

// The in-process server on 127.0.0.1 with an OS-chosen port.
class TestServer {
  public:
    using Handler = std::function<ServerReply(const ServerRequest &)>;
    TestServer(Loopback &loopback, Handler handler, const tav_tls_connection_options *tls = nullptr);
    ~TestServer();
    int Port() const;
    std::vector<ServerRequest> Requests();
    Handler handler;
    Waiter waiter;
    std::vector<ServerRequest> requests;
    int connections = 0;

  private:
    tav_http_server *server_ = nullptr;
    bool destroyed_ = false;
};

} // namespace HttpTest
