#include "http_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern "C" {
#include <tav/common/allocator.h>
#include <tav/common/logging.h>
#include <tav/io/channel_bootstrap.h>
#include <tav/io/event_loop.h>
#include <tav/io/host_resolver.h>
#include <tav/io/stream.h>
#include <tav/io/tls_channel_handler.h>
}

extern char **environ;

namespace HttpTest {

namespace {

// Registered below during static initialisation, so it is in place before the tests run.
// GoogleTest takes ownership of the object, calls SetUp before the first test and TearDown after
// the last.
class HttpLibraryEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        tav_http_library_init(tav_default_allocator());
        // TAV_HTTP_TEST_LOG=1 traces every line to standard error while a test is being studied.
        if (getenv("TAV_HTTP_TEST_LOG")) {
            tav_logger_standard_options options{};
            options.level = TAV_LL_TRACE;
            options.file = stderr;
            if (tav_logger_init_standard(&logger_, tav_default_allocator(), &options) == 0) {
                tav_logger_set(&logger_);
                logging_ = true;
            }
        }
    }
    void TearDown() override {
        if (logging_) {
            // The logger is detached before it is cleaned up, because the library clean-up that
            // follows may still log.
            tav_logger_set(nullptr);
            tav_logger_clean_up(&logger_);
        }
        tav_http_library_clean_up();
    }

  private:
    tav_logger logger_{};
    // Set only once the logger is both initialised and installed, so TearDown does not clean up
    // one that was never set up.
    bool logging_ = false;
};
::testing::Environment *const s_environment = ::testing::AddGlobalTestEnvironment(new HttpLibraryEnvironment);

// The cursor points into the string and copies nothing, so the string must outlive it. The length
// comes from size(), so embedded zero bytes are kept.
tav_byte_cursor Cursor(const std::string &text) {
    return tav_byte_cursor_from_array(text.data(), text.size());
}

} // namespace

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a caller
// cannot tell the two apart.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const TestCertificates &TestCertificates::Get() {
    static TempDir *s_dir = new TempDir(); // lives to the end of the program
    // The lambda runs on the first call only, so all users share one set of certificate files, and
    // client and server trust settings match.
    static const TestCertificates s_certificates = [] {
        const quarry_test::TestCertificate made = quarry_test::MakeTestCertificate(s_dir->Path(), "HTTP Test CA");
        TestCertificates certs;
        certs.caFile = made.trusted;
        certs.serverCert = made.certificate;
        certs.serverKey = made.key;
        return certs;
    }();
    return s_certificates;
}

// Asks for two ports: ports[0] listens for plain HTTP and ports[1] for TLS. The callback receives
// the server's folder, fills the document root with the given files, whose names are relative to
// it, and returns the configuration text.
Nginx::Nginx(const std::vector<std::pair<std::string, std::string>> &files) {
    const TestCertificates &certs = TestCertificates::Get();
    server_ = std::make_unique<quarry_test::NginxServer>(2, [&](const std::string &d, const std::vector<int> &ports) {
        root_ = d + "/www";
        mkdir(root_.c_str(), 0755);
        mkdir((root_ + "/upload").c_str(), 0755);
        for (const auto &file : files)
            quarry_test::WriteFileWithFolders(root_ + "/" + file.first, file.second);
        // /empty answers 204 without a body. /close turns keep-alive off, so nginx closes the
        // connection after that reply. /upload/ accepts PUT and creates folders as needed, and a
        // client_max_body_size of 0 switches off nginx's limit on body size.
        return "  keepalive_requests 1000;\n  server {\n    listen 127.0.0.1:" + std::to_string(ports[0]) +
               ";\n    listen 127.0.0.1:" + std::to_string(ports[1]) + " ssl;\n    ssl_certificate " +
               certs.serverCert + ";\n    ssl_certificate_key " + certs.serverKey + ";\n    root " + root_ +
               ";\n    location = /empty { return 204; }\n    location = /close { keepalive_timeout 0; return 200 "
               "\"closing\"; }\n"
               "    location /upload/ { dav_methods PUT; create_full_put_path on; client_max_body_size 0; }\n  }\n";
    });
}

Nginx::~Nginx() = default;

// The event loop group is made first because the resolver and both bootstraps are built on it.
Loopback::Loopback() {
    tav_allocator *alloc = tav_default_allocator();
    elg = tav_event_loop_group_new_default(alloc, 2, nullptr);
    tav_host_resolver_default_options resolver_options{};
    resolver_options.max_entries = 8;
    resolver_options.event_loop_group = elg;
    resolver = tav_host_resolver_new_default(alloc, &resolver_options);
    tav_client_bootstrap_options client_options{};
    client_options.event_loop_group = elg;
    client_options.host_resolver = resolver;
    client = tav_client_bootstrap_new(alloc, &client_options);
    server = tav_server_bootstrap_new(alloc, elg);
}

// Releases in reverse order of creation, so the group goes after everything that was built on it.
// The join then keeps library threads from running on past this object.
Loopback::~Loopback() {
    tav_server_bootstrap_release(server);
    tav_client_bootstrap_release(client);
    tav_host_resolver_release(resolver);
    tav_event_loop_group_release(elg);
    tav_thread_join_all_managed();
}

ClientTls::ClientTls(const char *alpn) {
    tav_allocator *alloc = tav_default_allocator();
    tav_tls_ctx_options ctx_options;
    tav_tls_ctx_options_init_default_client(&ctx_options, alloc);
    // Replaces the system trust store with the test CA, without which the test server's
    // certificate would not be accepted.
    tav_tls_ctx_options_override_default_trust_store_from_path(
        &ctx_options, nullptr, TestCertificates::Get().caFile.c_str());
    // A null alpn leaves the protocol list unset.
    if (alpn)
        tav_tls_ctx_options_set_alpn_list(&ctx_options, alpn);
    ctx_ = tav_tls_client_ctx_new(alloc, &ctx_options);
    tav_tls_ctx_options_clean_up(&ctx_options);
    tav_tls_connection_options_init_from_ctx(&options, ctx_);
    tav_byte_cursor server_name = tav_byte_cursor_from_c_str("localhost");
    tav_tls_connection_options_set_server_name(&options, alloc, &server_name);
}

ClientTls::~ClientTls() {
    // The connection options were initialised from the context, so they are cleaned up before it
    // is released.
    tav_tls_connection_options_clean_up(&options);
    tav_tls_ctx_release(ctx_);
}

ServerTls::ServerTls(const char *alpn) {
    tav_allocator *alloc = tav_default_allocator();
    tav_tls_ctx_options ctx_options;
    const TestCertificates &certs = TestCertificates::Get();
    tav_tls_ctx_options_init_default_server_from_path(
        &ctx_options, alloc, certs.serverCert.c_str(), certs.serverKey.c_str());
    tav_tls_ctx_options_set_alpn_list(&ctx_options, alpn);
    ctx_ = tav_tls_server_ctx_new(alloc, &ctx_options);
    tav_tls_ctx_options_clean_up(&ctx_options);
    tav_tls_connection_options_init_from_ctx(&options, ctx_);
}

ServerTls::~ServerTls() {
    tav_tls_connection_options_clean_up(&options);
    tav_tls_ctx_release(ctx_);
}

// Returns the first match, ignoring case. An absent header and one with an empty value both give
// an empty string.
std::string Response::Header(const std::string &name) const {
    for (const auto &header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0)
            return header.second;
    }
    return std::string();
}

Request::Request(const std::string &method, const std::string &path, const Headers &headers, const std::string &body)
    : body_(body) {
    tav_allocator *alloc = tav_default_allocator();
    message = tav_http_message_new_request(alloc);
    tav_http_message_set_request_method(message, Cursor(method));
    tav_http_message_set_request_path(message, Cursor(path));
    for (const auto &header : headers) {
        tav_http_header h{};
        h.name = Cursor(header.first);
        h.value = Cursor(header.second);
        tav_http_message_add_header(message, h);
    }
    if (!body_.empty()) {
        // The cursor covers the member copy of the body and not the constructor's argument, which
        // may be a temporary that is gone before the request is sent.
        tav_byte_cursor cursor = Cursor(body_);
        stream_ = tav_input_stream_new_from_cursor(alloc, &cursor);
        tav_http_message_set_body_stream(message, stream_);
    }
}

Request::~Request() {
    tav_http_message_release(message);
    tav_input_stream_release(stream_);
}

// Returns once response.complete is set, either by s_on_complete or by StartExchange when the
// request could not be started.
bool Exchange::Wait(const char *file, int line) {
    return waiter.wait([this] { return response.complete; }, file, line);
}

bool Exchange::WaitFor(std::chrono::milliseconds limit) {
    return waiter.wait_for([this] { return response.complete; }, limit);
}

// Does not wait for completion. The stream's callbacks hold a raw pointer to this object, so
// whoever owns it must see the exchange complete first, as ClientConnection::Send does.
Exchange::~Exchange() {
    tav_http_stream_release(stream);
}

namespace {

int s_on_headers(
    tav_http_stream *,
    enum tav_http_header_block block,
    const tav_http_header *headers,
    size_t count,
    void *user_data) {
    auto *exchange = static_cast<Exchange *>(user_data);
    // The hook runs outside the waiter update and before the headers are recorded. It is called
    // once per callback, informational blocks included, so it may run several times for one
    // response.
    if (exchange->onHeader)
        exchange->onHeader();
    exchange->waiter.update([&] {
        // Headers of 1xx responses are dropped. Those of any other block join one list, so
        // trailers are looked up through Response::Header like ordinary headers.
        if (block == TAV_HTTP_HEADER_BLOCK_INFORMATIONAL)
            return;
        for (size_t i = 0; i < count; ++i) {
            exchange->response.headers.emplace_back(
                std::string(reinterpret_cast<const char *>(headers[i].name.ptr), headers[i].name.len),
                std::string(reinterpret_cast<const char *>(headers[i].value.ptr), headers[i].value.len));
        }
    });
    return 0;
}

int s_on_header_block_done(tav_http_stream *stream, enum tav_http_header_block block, void *user_data) {
    auto *exchange = static_cast<Exchange *>(user_data);
    int status = -1;
    tav_http_stream_get_incoming_response_status(stream, &status);
    exchange->waiter.update([&] {
        // With a 103 followed by a 200, informational becomes {103} and status becomes 200.
        if (block == TAV_HTTP_HEADER_BLOCK_INFORMATIONAL) {
            exchange->response.informational.push_back(status);
        } else {
            exchange->response.status = status;
        }
    });
    return 0;
}

int s_on_body(tav_http_stream *, const tav_byte_cursor *data, void *user_data) {
    auto *exchange = static_cast<Exchange *>(user_data);
    exchange->waiter.update(
        [&] { exchange->response.body.append(reinterpret_cast<const char *>(data->ptr), data->len); });
    return 0;
}

void s_on_complete(tav_http_stream *stream, int error_code, void *user_data) {
    auto *exchange = static_cast<Exchange *>(user_data);
    int status = -1;
    tav_http_stream_get_incoming_response_status(stream, &status);
    exchange->waiter.update([&] {
        // Keeps the status recorded when the header block ended. If there was none, the value
        // comes from the stream and stays -1 when the stream has none to give.
        if (exchange->response.status < 0)
            exchange->response.status = status;
        exchange->response.error = error_code;
        exchange->response.complete = true;
    });
}

void s_client_on_setup(tav_http_connection *connection, int error_code, void *user_data) {
    auto *client = static_cast<ClientConnection *>(user_data);
    client->waiter.update([&] {
        client->connection = connection;
        client->setupError = error_code;
        // A counter and not a flag, so a callback delivered twice would show as 2.
        ++client->setupCalls;
    });
}

void s_client_on_shutdown(tav_http_connection *, int error_code, void *user_data) {
    auto *client = static_cast<ClientConnection *>(user_data);
    client->waiter.update([&] {
        client->shutdownError = error_code;
        ++client->shutdownCalls;
    });
}

} // namespace

// Blocks until the connection attempt is settled, so after construction either connection is set
// or setupError tells why not.
ClientConnection::ClientConnection(
    Loopback &loopback, int port, const tav_tls_connection_options *tls, const Tweak &tweak) {
    tav_socket_options socket_options{};
    socket_options.type = TAV_SOCKET_STREAM;
    socket_options.domain = TAV_SOCKET_IPV4;
    socket_options.connect_timeout_ms = 10000;
    tav_http_client_connection_options options{};
    options.self_size = sizeof options;
    options.allocator = tav_default_allocator();
    options.bootstrap = loopback.client;
    options.host_name = tav_byte_cursor_from_c_str("127.0.0.1");
    options.port = static_cast<uint32_t>(port);
    options.socket_options = &socket_options;
    options.tls_options = tls;
    options.user_data = this;
    options.on_setup = s_client_on_setup;
    options.on_shutdown = s_client_on_shutdown;
    // Runs last, so a test can override any of the options set above.
    if (tweak)
        tweak(options);
    // An immediate failure is recorded here and the constructor returns without waiting, since no
    // setup callback will arrive to end the wait.
    if (tav_http_client_connect(&options)) {
        setupError = tav_last_error();
        setupDone_ = true;
        shutdownDone_ = true;
        return;
    }
    waiter.wait([this] { return setupCalls > 0; });
    setupDone_ = true;
    // Without a connection there will be no shutdown to wait for.
    if (!connection)
        shutdownDone_ = true;
}

bool ClientConnection::WaitShutdown(const char *file, int line) {
    return waiter.wait([this] { return shutdownCalls > 0; }, file, line);
}

bool ClientConnection::WaitShutdownFor(std::chrono::milliseconds limit) {
    return waiter.wait_for([this] { return shutdownCalls > 0; }, limit);
}

ClientConnection::~ClientConnection() {
    if (connection) {
        tav_http_connection_release(connection);
        // Shutdown is reported asynchronously through a pointer to this object, so the destructor
        // must not finish before that callback has run.
        WaitShutdown();
    }
}

std::unique_ptr<Exchange>
ClientConnection::Start(tav_http_message *request, uint64_t first_byte_timeout_ms, std::function<void()> onHeader) {
    return StartExchange(connection, request, first_byte_timeout_ms, std::move(onHeader));
}

// Returns without waiting for the response. A failure to start is reported as an exchange that is
// already complete and carries the error, so callers need only one path: wait, then look at the
// response.
std::unique_ptr<Exchange> StartExchange(
    tav_http_connection *connection,
    tav_http_message *request,
    uint64_t first_byte_timeout_ms,
    std::function<void()> onHeader) {
    auto exchange = std::make_unique<Exchange>();
    exchange->onHeader = std::move(onHeader);
    tav_http_make_request_options options{};
    options.self_size = sizeof options;
    options.request = request;
    // The exchange lives on the heap, so this pointer stays valid when the unique_ptr is moved to
    // the caller.
    options.user_data = exchange.get();
    options.on_response_headers = s_on_headers;
    options.on_response_header_block_done = s_on_header_block_done;
    options.on_response_body = s_on_body;
    options.on_complete = s_on_complete;
    options.response_first_byte_timeout_ms = first_byte_timeout_ms;
    exchange->stream = tav_http_connection_make_request(connection, &options);
    if (!exchange->stream) {
        exchange->response.error = tav_last_error();
        exchange->response.complete = true;
        return exchange;
    }
    // Nothing is sent until activation. The stream pointer is stored before it, because callbacks
    // may start on another thread straight away.
    if (tav_http_stream_activate(exchange->stream)) {
        exchange->response.error = tav_last_error();
        exchange->response.complete = true;
    }
    return exchange;
}

Response ClientConnection::Send(tav_http_message *request, uint64_t first_byte_timeout_ms, const char *file, int line) {
    auto exchange = Start(request, first_byte_timeout_ms);
    if (!exchange->Wait(file, line)) {
        // The stream still points at the exchange: close the connection so that it completes before
        // the exchange goes.
        tav_http_connection_close(connection);
        exchange->Wait(file, line);
    }
    // Returns a copy taken through the waiter, because the exchange is destroyed on return.
    return exchange->waiter.read([&] { return exchange->response; });
}

/* ---- in-process server ---- */

namespace {

// State of one request on the server side. It belongs to the stream: s_on_incoming_request creates
// it and s_server_stream_on_destroy deletes it. The strings are the storage that the body streams
// read from, so they have to last as long as the stream does.
struct ServerExchange {
    TestServer *server;
    ServerRequest request;
    std::string responseBody;
    tav_input_stream *bodyStream = nullptr;
    tav_input_stream *chunkStreams[2] = {nullptr, nullptr};
    std::string chunkData[2];
};

// Uses no waiter, because the test thread cannot reach this exchange. It sees only the copy that
// s_server_on_request_done puts into the server's list.
int s_server_on_headers(
    tav_http_stream *, enum tav_http_header_block, const tav_http_header *headers, size_t count, void *user_data) {
    auto *exchange = static_cast<ServerExchange *>(user_data);
    for (size_t i = 0; i < count; ++i) {
        exchange->request.headers.emplace_back(
            std::string(reinterpret_cast<const char *>(headers[i].name.ptr), headers[i].name.len),
            std::string(reinterpret_cast<const char *>(headers[i].value.ptr), headers[i].value.len));
    }
    return 0;
}

int s_server_on_body(tav_http_stream *, const tav_byte_cursor *data, void *user_data) {
    auto *exchange = static_cast<ServerExchange *>(user_data);
    exchange->request.body.append(reinterpret_cast<const char *>(data->ptr), data->len);
    return 0;
}

// Runs when the whole request has arrived: completes the record, asks the handler for a reply and
// sends it, framed as chunks or by Content-Length.
int s_server_on_request_done(tav_http_stream *stream, void *user_data) {
    auto *exchange = static_cast<ServerExchange *>(user_data);
    tav_byte_cursor method{};
    tav_byte_cursor uri{};
    tav_http_stream_get_incoming_request_method(stream, &method);
    tav_http_stream_get_incoming_request_uri(stream, &uri);
    exchange->request.method.assign(reinterpret_cast<const char *>(method.ptr), method.len);
    exchange->request.path.assign(reinterpret_cast<const char *>(uri.ptr), uri.len);
    TestServer *server = exchange->server;
    // The handler runs inside the library's callback, so a handler that blocks also holds up the
    // connection.
    ServerReply reply = server->handler(exchange->request);
    // Recorded before the response is sent, so a client that has received its reply will find the
    // request in Requests().
    server->waiter.update([&] { server->requests.push_back(exchange->request); });

    tav_allocator *alloc = tav_default_allocator();
    tav_http_message *response = tav_http_message_new_response(alloc);
    tav_http_message_set_response_status(response, reply.status);
    for (const auto &header : reply.headers) {
        tav_http_header h{};
        h.name = Cursor(header.first);
        h.value = Cursor(header.second);
        tav_http_message_add_header(response, h);
    }
    // The reply is a local variable, while the body may be read after this function returns, so
    // the exchange keeps a copy.
    exchange->responseBody = reply.body;
    if (reply.chunked) {
        tav_http_header te{};
        te.name = tav_byte_cursor_from_c_str("Transfer-Encoding");
        te.value = tav_byte_cursor_from_c_str("chunked");
        tav_http_message_add_header(response, te);
    } else if (
        reply.status != 204 && reply.status != 304 && reply.status / 100 != 1 &&
        !tav_http_headers_has(tav_http_message_get_headers(response), tav_byte_cursor_from_c_str("Content-Length"))) {
        tav_http_header cl{};
        std::string length = std::to_string(reply.body.size());
        cl.name = tav_byte_cursor_from_c_str("Content-Length");
        cl.value = Cursor(length);
        tav_http_message_add_header(response, cl);
        if (!reply.body.empty()) {
            tav_byte_cursor cursor = Cursor(exchange->responseBody);
            exchange->bodyStream = tav_input_stream_new_from_cursor(alloc, &cursor);
            tav_http_message_set_body_stream(response, exchange->bodyStream);
        }
    }
    int result = tav_http_stream_send_response(stream, response);
    tav_http_message_release(response);
    if (result == 0 && reply.chunked) {
        // Split in two so that the client sees more than one chunk: "hello" goes out as "he" and
        // "llo".
        const size_t half = reply.body.size() / 2;
        exchange->chunkData[0] = reply.body.substr(0, half);
        exchange->chunkData[1] = reply.body.substr(half);
        tav_http_headers *trailer = tav_http_headers_new(alloc);
        tav_http_headers_add(trailer, tav_byte_cursor_from_c_str("X-Trailer"), tav_byte_cursor_from_c_str("done"));
        // The trailer has to be added before the final chunk, because it is sent right after that
        // chunk.
        tav_http1_stream_add_chunked_trailer(stream, trailer);
        tav_http_headers_release(trailer);
        for (int i = 0; i < 2; ++i) {
            tav_byte_cursor cursor = Cursor(exchange->chunkData[i]);
            exchange->chunkStreams[i] = tav_input_stream_new_from_cursor(alloc, &cursor);
            tav_http1_chunk_options chunk{};
            chunk.chunk_data = exchange->chunkStreams[i];
            chunk.chunk_data_size = exchange->chunkData[i].size();
            tav_http1_stream_write_chunk(stream, &chunk);
        }
        // A chunk of size zero marks the end of a chunked body. Without it the client would go on
        // waiting for more data.
        tav_http1_chunk_options last{};
        tav_http1_stream_write_chunk(stream, &last);
    }
    return result;
}

void s_server_stream_on_complete(tav_http_stream *stream, int, void *) {
    // Gives up the reference obtained in s_on_incoming_request. The exchange is not freed here but
    // in the destroy callback, when the stream has no more use for its buffers.
    tav_http_stream_release(stream);
}

void s_server_stream_on_destroy(void *user_data) {
    auto *exchange = static_cast<ServerExchange *>(user_data);
    // The input streams read from strings inside the exchange, so they are released before it is
    // deleted.
    tav_input_stream_release(exchange->bodyStream);
    tav_input_stream_release(exchange->chunkStreams[0]);
    tav_input_stream_release(exchange->chunkStreams[1]);
    delete exchange;
}

tav_http_stream *s_on_incoming_request(tav_http_connection *connection, void *user_data) {
    auto *exchange = new ServerExchange();
    exchange->server = static_cast<TestServer *>(user_data);
    tav_http_request_handler_options options{};
    options.self_size = sizeof options;
    options.server_connection = connection;
    options.user_data = exchange;
    options.on_request_headers = s_server_on_headers;
    options.on_request_body = s_server_on_body;
    options.on_request_done = s_server_on_request_done;
    options.on_complete = s_server_stream_on_complete;
    options.on_destroy = s_server_stream_on_destroy;
    tav_http_stream *stream = tav_http_stream_new_server_request_handler(&options);
    // With no stream there will be no destroy callback, so the exchange is deleted here.
    if (!stream)
        delete exchange;
    return stream;
}

// Gives up the server's reference to the connection, which is kept from s_on_incoming_connection
// until shutdown.
void s_server_connection_shutdown(tav_http_connection *connection, int, void *) {
    tav_http_connection_release(connection);
}

void s_on_incoming_connection(tav_http_server *, tav_http_connection *connection, int error_code, void *user_data) {
    auto *server = static_cast<TestServer *>(user_data);
    // Failed attempts are ignored and do not add to the connections count.
    if (error_code || !connection)
        return;
    server->waiter.update([&] { ++server->connections; });
    tav_http_server_connection_options options{};
    options.self_size = sizeof options;
    options.connection_user_data = server;
    options.on_incoming_request = s_on_incoming_request;
    options.on_shutdown = s_server_connection_shutdown;
    tav_http_connection_configure_server(connection, &options);
}

void s_on_server_destroy(void *user_data) {
    auto *server = static_cast<TestServer *>(user_data);
    server->waiter.update([&] {});
}

} // namespace

TestServer::TestServer(Loopback &loopback, Handler h, const tav_tls_connection_options *tls) : handler(std::move(h)) {
    tav_socket_options socket_options{};
    socket_options.type = TAV_SOCKET_STREAM;
    socket_options.domain = TAV_SOCKET_IPV4;
    socket_options.connect_timeout_ms = 10000;
    tav_socket_endpoint endpoint{};
    strcpy(endpoint.address, "127.0.0.1");
    // Port 0 lets the system pick a free port, so tests do not collide. Port() reports the one
    // chosen.
    endpoint.port = 0;
    tav_http_server_options options{};
    options.self_size = sizeof options;
    options.allocator = tav_default_allocator();
    options.bootstrap = loopback.server;
    options.endpoint = &endpoint;
    options.socket_options = &socket_options;
    options.tls_options = const_cast<tav_tls_connection_options *>(tls);
    options.server_user_data = this;
    options.on_incoming_connection = s_on_incoming_connection;
    // The destructor waits for this flag, which is set once the server is completely gone.
    options.on_destroy_complete = [](void *user_data) {
        auto *server = static_cast<TestServer *>(user_data);
        server->waiter.update([&] { server->destroyed_ = true; });
    };
    server_ = tav_http_server_new(&options);
    (void)s_on_server_destroy;
}

TestServer::~TestServer() {
    // If the server was never created, no destroy callback will come and waiting would be
    // pointless.
    if (!server_)
        return;
    tav_http_server_release(server_);
    // Release only starts the shutdown. Callbacks still hold a pointer to this object, so it must
    // stay alive until destroyed_ is set.
    EXPECT_TRUE(waiter.wait([this] { return destroyed_; })) << "the server was not destroyed";
}

// Returns 0 when the server could not be started.
int TestServer::Port() const {
    return server_ ? tav_http_server_get_listener_endpoint(server_)->port : 0;
}

// Returns a copy, so a test can look through it while further requests are being recorded.
std::vector<ServerRequest> TestServer::Requests() {
    return waiter.read([&] { return requests; });
}

} // namespace HttpTest
