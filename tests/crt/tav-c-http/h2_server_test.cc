// The server side of HTTP/2: the in-process server negotiates "h2" over TLS and makes an HTTP/2 server
// connection, which handles no requests: the first HEADERS fails the connection with GOAWAY
// INTERNAL_ERROR, and the client's stream fails with it.
#include "http_test_support.h"

extern "C" {
#include <tav/http/private/h2_frames.h>
}

using namespace HttpTest;

namespace {

TEST(H2Server, ServerConnectionRefusesRequests) {
    Loopback loopback;
    ServerTls server_tls("h2");
    TestServer server(
        loopback, [](const ServerRequest &) { return ServerReply{}; }, &server_tls.options);
    ASSERT_NE(0, server.Port());
    ClientTls client_tls("h2");
    {
        ClientConnection client(loopback, server.Port(), &client_tls.options);
        ASSERT_TRUE(client.Ok()) << client.setupError;
        ASSERT_EQ(TAV_HTTP_VERSION_2, tav_http_connection_get_version(client.connection));
        Request get("GET", "/", {{"Host", "127.0.0.1"}});
        Response response = client.Send(get.message);
        EXPECT_EQ(TAV_ERROR_HTTP_GOAWAY_RECEIVED, response.error);
        client.WaitShutdown();
        uint32_t code = 99, last = 99;
        ASSERT_EQ(0, tav_http2_connection_get_received_goaway(client.connection, &code, &last));
        EXPECT_EQ(static_cast<uint32_t>(TAV_HTTP2_ERR_INTERNAL_ERROR), code);
        EXPECT_EQ(0u, last);
    }
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(1, server.waiter.read([&] { return server.connections; }));
}

} // namespace
