// Object-layer HTTP messages, client connections and streams, against nginx on 127.0.0.1.
#include <tav/crt/api.h>
#include <tav/crt/http/http_connection.h>
#include <tav/crt/http/http_request_response.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_wait.h"
#include "support/nginx_server.h"

namespace {

using namespace Tav::Crt;
using namespace Tav::Crt::Http;

std::string Text(ByteCursor cursor) {
    return cursor.len == 0 ? std::string() : std::string(reinterpret_cast<const char *>(cursor.ptr), cursor.len);
}

ByteCursor Cursor(const char *text) {
    return ByteCursorFromCString(text);
}

using quarry_test::FreeLoopbackPort;

// nginx on an OS-chosen port: /hello is a file, /echo answers with the request body (through a proxied
// sub-request that sees it), /sink is the proxied location.
class Nginx {
  public:
    // Asks for one port and returns the server block built around it. The location /echo passes
    // the body on to /sink on the same port in an X-Body header, and /sink answers with the
    // method, a space and that header. The 64k buffer keeps the body in memory, because nginx
    // fills $request_body from memory and not from a temporary file.
    Nginx()
        : server_(1, [](const std::string &d, const std::vector<int> &ports) {
              quarry_test::WriteFileWithFolders(d + "/hello", "hello from nginx");
              const std::string p = std::to_string(ports[0]);
              return "  server {\n    listen 127.0.0.1:" + p + ";\n    root " + d +
                     ";\n    location = /echo { client_body_buffer_size 64k; proxy_pass http://127.0.0.1:" + p +
                     "/sink; proxy_set_header X-Body $request_body; }\n    location = /sink { return 200 "
                     "\"$request_method $http_x_body\"; }\n  }\n";
          }) {}
    int Port() const { return server_.Port(); }

  private:
    quarry_test::NginxServer server_;
};

// Hands a value from a callback's thread to the test's thread. A second Set overwrites the first.
// Wait returns a copy and leaves the flag set, so a later Wait returns at once with the same
// value; use a fresh Slot for each event to wait for.
template <typename T> class Slot {
  public:
    void Set(T value) {
        std::lock_guard<std::mutex> guard(mutex_);
        value_ = std::move(value);
        set_ = true;
        // Notified under the lock, so a waiter cannot return, and let the slot go out of scope,
        // while the notification is still running.
        cv_.notify_all();
    }
    T Wait() {
        std::unique_lock<std::mutex> guard(mutex_);
        // The flag covers a value that was set before the wait began and wake-ups without a value.
        quarry_test::WaitUntil(
            cv_, guard, [this] { return set_; }, "a callback's value");
        return value_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    T value_{};
    bool set_ = false;
};

// What one request brings back. The mutex guards the text fields and the counter while callbacks
// run; done has its own lock. The test reads the fields without the mutex after done.Wait(),
// because completion comes after the headers and body and the slot's lock makes those writes
// visible.
struct Exchange {
    std::mutex mutex;
    std::string body;
    std::string contentType;
    int headerCalls = 0;
    Slot<int> done;
};

class HttpWrappersTest : public ::testing::Test {
  protected:
    ApiHandle handle;

    struct Setup {
        std::shared_ptr<HttpClientConnection> connection;
        int error = -1;
        int calls = 0;
    };

    // The callbacks keep references to both slots, so the slots must outlive any callback of the
    // connection. A test that opens a connection should wait for its shutdown before it returns.
    HttpClientConnectionOptions Options(int port, Slot<Setup> &setup, Slot<int> &shutdown) {
        HttpClientConnectionOptions options;
        options.HostName = "127.0.0.1";
        options.Port = static_cast<uint32_t>(port);
        options.OnConnectionSetupCallback =
            [&setup](const std::shared_ptr<HttpClientConnection> &connection, int error) {
                setup.Set(Setup{connection, error, 1});
            };
        options.OnConnectionShutdownCallback = [&shutdown](HttpClientConnection &, int error) {
            // The offset separates a shutdown without error, stored as 1000, from the slot's
            // initial 0.
            shutdown.Set(error + 1000);
        };
        return options;
    }

    // Keeps the request's address and a reference to the exchange, so both must live until the
    // stream completes, even if the stream pointer is dropped sooner.
    static HttpRequestOptions RequestOptions(HttpRequest &request, Exchange &exchange) {
        HttpRequestOptions options;
        options.request = &request;
        // A response's headers may come in several calls, so the match is stored when it turns up.
        // The text is copied, as the cursors belong to the caller.
        options.onIncomingHeaders =
            [&exchange](HttpStream &, enum tav_http_header_block, const HttpHeader *headers, size_t count) {
                std::lock_guard<std::mutex> guard(exchange.mutex);
                exchange.headerCalls++;
                for (size_t i = 0; i < count; ++i) {
                    if (Text(headers[i].name) == "Content-Type") {
                        exchange.contentType = Text(headers[i].value);
                    }
                }
            };
        // The body may arrive in pieces, which are joined in order.
        options.onIncomingBody = [&exchange](HttpStream &, const ByteCursor &data) {
            std::lock_guard<std::mutex> guard(exchange.mutex);
            exchange.body += Text(data);
        };
        // Setting the slot comes last: it releases the test's thread, which may then destroy the
        // exchange.
        options.onStreamComplete = [&exchange](HttpStream &stream, int error) {
            EXPECT_EQ(error, 0);
            exchange.done.Set(stream.GetResponseStatusCode());
        };
        return options;
    }
};

TEST_F(HttpWrappersTest, MessagesHoldOneReferenceAndTheirBody) {
    HttpRequest request;
    ASSERT_TRUE(request);
    EXPECT_FALSE(request.GetMethod().has_value());
    EXPECT_FALSE(request.GetPath().has_value());
    EXPECT_FALSE(request.GetHeader(0).has_value());
    ASSERT_TRUE(request.SetMethod(Cursor("PUT")));
    ASSERT_TRUE(request.SetPath(Cursor("/a?b=c")));
    EXPECT_EQ(Text(*request.GetMethod()), "PUT");
    HttpHeader header{};
    header.name = Cursor("X-One");
    header.value = Cursor("1");
    ASSERT_TRUE(request.AddHeader(header));
    // The record is used again with a new name; the value "1" stays.
    header.name = Cursor("X-Two");
    ASSERT_TRUE(request.AddHeader(header));
    // Erasing index 0 moves X-Two down to index 0.
    ASSERT_TRUE(request.EraseHeader(0));
    EXPECT_EQ(request.GetHeaderCount(), 1u);
    EXPECT_EQ(Text(request.GetHeader(0)->name), "X-Two");
    EXPECT_FALSE(request.EraseHeader(5));

    // Another holder of the runtime message sees the wrapper's reference come and go.
    tav_http_message *message = request.GetUnderlyingMessage();
    {
        HttpRequest wrapped(ApiAllocator(), message);
        EXPECT_EQ(Text(*wrapped.GetPath()), "/a?b=c");
    }
    EXPECT_EQ(Text(*request.GetPath()), "/a?b=c");

    auto body = std::make_shared<std::stringstream>("payload");
    ASSERT_TRUE(request.SetBody(std::static_pointer_cast<std::istream>(body)));
    ASSERT_TRUE(request.GetBody());
    EXPECT_EQ(tav_http_message_get_body_stream(message), request.GetBody()->GetUnderlyingStream());
    // The typed empty pointer selects the standard stream overload. It must clear the body in the
    // wrapper and in the runtime message, or the message would keep a stream the wrapper no longer
    // holds.
    ASSERT_TRUE(request.SetBody(std::shared_ptr<std::istream>()));
    EXPECT_FALSE(request.GetBody());
    EXPECT_EQ(tav_http_message_get_body_stream(message), nullptr);

    HttpResponse response;
    EXPECT_FALSE(response.GetResponseCode().has_value());
    ASSERT_TRUE(response.SetResponseCode(404));
    EXPECT_EQ(*response.GetResponseCode(), 404);
}

TEST_F(HttpWrappersTest, InvalidOptionsAndFailedConnects) {
    Slot<Setup> setup;
    Slot<int> shutdown;
    HttpClientConnectionOptions options = Options(1, setup, shutdown);
    // Default-made TLS options are not valid for a connection, so the call fails at once, before a
    // connect to port 1 is tried.
    options.TlsOptions = Io::TlsConnectionOptions();
    tav_reset_error();
    EXPECT_FALSE(HttpClientConnection::CreateConnection(options));
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);

    // The connection's own TLS options are removed, so this refusal can come only from the
    // proxy's.
    options.TlsOptions.reset();
    options.ProxyOptions = HttpClientConnectionProxyOptions();
    options.ProxyOptions->TlsOptions = Io::TlsConnectionOptions();
    EXPECT_FALSE(HttpClientConnection::CreateConnection(options));

    // Nothing listens on a port just released: one setup call with the error, never a shutdown call.
    HttpClientConnectionOptions refused = Options(FreeLoopbackPort(), setup, shutdown);
    // The attempt starts, so the result is true, and the failure arrives through the setup
    // callback. The slot is shared with the refused calls above, which must not have filled it.
    ASSERT_TRUE(HttpClientConnection::CreateConnection(refused));
    Setup result = setup.Wait();
    EXPECT_EQ(result.calls, 1);
    EXPECT_FALSE(result.connection);
    EXPECT_NE(result.error, 0);
}

TEST_F(HttpWrappersTest, ProxyOptionsFillTheRuntimeRecord) {
    HttpClientConnectionProxyOptions proxy;
    // Fifteen bytes: ten of host name, a zero byte and "junk". The record takes the name up to the
    // zero byte.
    proxy.HostName = String("proxy.test\0junk", 15);
    proxy.Port = 3128;
    proxy.ProxyConnectionType = TavHttpProxyConnectionType::Tunneling;
    proxy.BasicAuthUsername = "user";
    proxy.BasicAuthPassword = "pass";
    tav_http_proxy_options raw{};
    proxy.InitializeRawProxyOptions(raw);
    EXPECT_EQ(Text(raw.host), "proxy.test");
    EXPECT_EQ(raw.port, 3128u);
    EXPECT_EQ(raw.connection_type, TAV_PROXY_CONNECTION_TUNNEL);
    // A user name alone does not turn authentication on; until AuthType is Basic the record gets
    // neither name nor password.
    EXPECT_EQ(raw.auth_type, TAV_PROXY_AUTH_NONE);
    EXPECT_EQ(raw.auth_username.len, 0u);
    proxy.AuthType = TavHttpProxyAuthenticationType::Basic;
    proxy.ProxyStrategy =
        std::make_shared<HttpProxyStrategy>(tav_http_proxy_strategy_new_forwarding_identity(ApiAllocator()));
    proxy.InitializeRawProxyOptions(raw);
    EXPECT_EQ(raw.auth_type, TAV_PROXY_AUTH_BASIC);
    EXPECT_EQ(Text(raw.auth_username), "user");
    EXPECT_EQ(Text(raw.auth_password), "pass");
    // The record holds the strategy's own handle, so the options must outlive its use.
    EXPECT_EQ(raw.proxy_strategy, proxy.ProxyStrategy->GetUnderlyingHandle());
}

TEST_F(HttpWrappersTest, GetAndPostThroughAConnectionToNginx) {
    // Declared first and so destroyed last, after the connection and streams that use the server.
    Nginx nginx;
    // Port 0 means the server did not start; the test is then skipped, not failed.
    if (nginx.Port() == 0) {
        GTEST_SKIP() << "nginx did not start";
    }
    Slot<Setup> setup;
    Slot<int> shutdown;
    ASSERT_TRUE(HttpClientConnection::CreateConnection(Options(nginx.Port(), setup, shutdown)));
    Setup result = setup.Wait();
    ASSERT_EQ(result.error, 0);
    ASSERT_TRUE(result.connection);
    std::shared_ptr<HttpClientConnection> connection = result.connection;
    EXPECT_TRUE(connection->IsOpen());
    EXPECT_EQ(connection->GetVersion(), TAV_HTTP_VERSION_1_1);

    // GET, with the caller dropping its stream pointer right after activation.
    HttpRequest get;
    get.SetMethod(Cursor("GET"));
    get.SetPath(Cursor("/hello"));
    HttpHeader host{Cursor("Host"), Cursor("127.0.0.1"), TAV_HTTP_HEADER_COMPRESSION_USE_CACHE};
    get.AddHeader(host);
    // Declared outside the block because the callbacks still write to it after the stream pointer
    // is gone.
    Exchange first;
    {
        std::shared_ptr<HttpClientStream> stream = connection->NewClientStream(RequestOptions(get, first));
        ASSERT_TRUE(stream);
        // The status is -1 until a response has arrived.
        EXPECT_EQ(stream->GetResponseStatusCode(), -1);
        ASSERT_TRUE(stream->Activate());
    }
    EXPECT_EQ(first.done.Wait(), 200);
    EXPECT_EQ(first.body, "hello from nginx");
    EXPECT_EQ(first.contentType, "text/plain");

    // POST with a body from a standard stream on the same connection.
    HttpRequest post;
    post.SetMethod(Cursor("POST"));
    post.SetPath(Cursor("/echo"));
    post.AddHeader(host);
    const std::string payload = "name=quarry&kind=odbc";
    HttpHeader length{Cursor("Content-Length"), Cursor("21"), TAV_HTTP_HEADER_COMPRESSION_USE_CACHE};
    // The length header is a literal, so this keeps it in step with the payload: 11 for
    // "name=quarry", 1 for "&" and 9 for "kind=odbc".
    ASSERT_EQ(payload.size(), 21u);
    post.AddHeader(length);
    ASSERT_TRUE(post.SetBody(std::static_pointer_cast<std::istream>(std::make_shared<std::stringstream>(payload))));
    Exchange second;
    std::shared_ptr<HttpClientStream> stream = connection->NewClientStream(RequestOptions(post, second));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->Activate());
    EXPECT_EQ(second.done.Wait(), 200);
    // The method and the body both went through the proxied location, so this shows that the whole
    // body was sent.
    EXPECT_EQ(second.body, "POST " + payload);
    // Compares addresses: the stream must refer to the very connection object the setup callback
    // delivered.
    EXPECT_EQ(&stream->GetConnection(), connection.get());

    connection->Close();
    // Closing finishes on another thread, so the test waits for the shutdown callback before
    // checking IsOpen. The wait also keeps the local slot alive until the callback has used it;
    // 1000 stands for error 0.
    EXPECT_EQ(shutdown.Wait(), 1000);
    EXPECT_FALSE(connection->IsOpen());
}

} // namespace
