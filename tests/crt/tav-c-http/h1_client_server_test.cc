// Client and in-process server round trips over loopback: plain and chunked bodies, trailers,
// pipelining, Connection: close, HEAD, and curl as an independent client.
#include "http_test_support.h"

extern "C" {
#include <tav/http/private/connection_impl.h>
}

using namespace HttpTest;

namespace {

// Reflects the request so that a test can tell from the reply alone what the server decoded. The
// method and path come back as headers, and the body is prefixed with its byte count: "hello"
// returns as "got 5:hello", an empty body as "got 0:".
ServerReply Echo(const ServerRequest &request) {
    ServerReply reply;
    reply.headers = {{"X-Method", request.method}, {"X-Path", request.path}};
    reply.body = "got " + std::to_string(request.body.size()) + ":" + request.body;
    return reply;
}

} // namespace

TEST(H1ClientServer, RoundTripsWithBodiesAndKeepsTheConnection) {
    Loopback loopback;
    TestServer server(loopback, Echo);
    ASSERT_NE(server.Port(), 0);
    ClientConnection client(loopback, server.Port());
    // An ASSERT, since everything below uses client.connection and is pointless without a
    // connection.
    ASSERT_TRUE(client.Ok()) << client.setupError;
    EXPECT_EQ(tav_http_connection_get_version(client.connection), TAV_HTTP_VERSION_1_1);

    // The query is part of the path the server reports: "/a?x=1" has to come back whole, not cut
    // at the question mark.
    Request get("GET", "/a?x=1", {{"Host", "127.0.0.1"}});
    Response first = client.Send(get.message);
    EXPECT_EQ(first.error, 0);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.Header("X-Path"), "/a?x=1");
    EXPECT_EQ(first.body, "got 0:");

    // The length is written out by hand and has to match the body, here 5 bytes for "hello".
    Request post("POST", "/b", {{"Host", "127.0.0.1"}, {"Content-Length", "5"}}, "hello");
    Response second = client.Send(post.message);
    EXPECT_EQ(second.error, 0);
    EXPECT_EQ(second.Header("X-Method"), "POST");
    EXPECT_EQ(second.body, "got 5:hello");
    EXPECT_TRUE(tav_http_connection_is_open(client.connection));
    // A count of 1 shows that the POST travelled over the same connection as the GET.
    EXPECT_EQ(server.waiter.read([&] { return server.connections; }), 1);
}

TEST(H1ClientServer, PipelinedRequestsAreAnsweredInOrder) {
    Loopback loopback;
    TestServer server(loopback, Echo);
    ClientConnection client(loopback, server.Port());
    ASSERT_TRUE(client.Ok());
    // Held by unique_ptr so that each object keeps its address when the vector grows. The requests
    // are declared first and so destroyed last, after the exchanges that were started with their
    // messages.
    std::vector<std::unique_ptr<Request>> requests;
    std::vector<std::unique_ptr<Exchange>> exchanges;
    // All five are started before the first wait. Waiting inside this loop would turn the test
    // into plain round trips with nothing queued behind a pending request.
    for (int i = 0; i < 5; ++i) {
        requests.push_back(std::make_unique<Request>("GET", "/p" + std::to_string(i), Headers{{"Host", "x"}}));
        exchanges.push_back(client.Start(requests.back()->message));
    }
    for (int i = 0; i < 5; ++i) {
        exchanges[i]->Wait();
        EXPECT_EQ(exchanges[i]->response.error, 0);
        EXPECT_EQ(exchanges[i]->response.Header("X-Path"), "/p" + std::to_string(i));
        // Streams opened by a client take odd ids in the order of their start: request 0 has id 1,
        // request 4 has id 9.
        EXPECT_EQ(tav_http_stream_get_id(exchanges[i]->stream), static_cast<uint32_t>(2 * i + 1));
    }
}

TEST(H1ClientServer, ChunkedRequestWithTrailerAndChunkedResponse) {
    Loopback loopback;
    // The server holds its reply until the test has made the writes that come too late: the stream is
    // then still sending, whatever the speed of the machine, and they are refused as repeats.
    Waiter gate;
    // The handler captures this flag and the gate by reference, so both are declared ahead of the
    // server and outlive it.
    bool open = false;
    TestServer server(loopback, [&](const ServerRequest &request) {
        gate.wait([&] { return open; });
        ServerReply reply;
        // The header count follows the body after a bar, so one string proves both that the chunks
        // were joined and how many headers arrived.
        reply.body = request.body + "|" + std::to_string(request.headers.size());
        reply.chunked = true;
        return reply;
    });
    ClientConnection client(loopback, server.Port());
    ASSERT_TRUE(client.Ok());
    // No body is given here. With chunked encoding the request stays unfinished after its head
    // until a chunk of size zero is written.
    Request put("PUT", "/c", {{"Host", "x"}, {"Transfer-Encoding", "chunked"}});
    auto exchange = client.Start(put.message);

    // Writing before the final chunk, then the trailer, then the final chunk.
    std::string parts[2] = {"abc", "defgh"};
    tav_input_stream *streams[2];
    for (int i = 0; i < 2; ++i) {
        tav_byte_cursor cursor = tav_byte_cursor_from_array(parts[i].data(), parts[i].size());
        // The test drops its own reference right after the write, when the chunk may still be
        // waiting to be sent. The bytes live in parts, which stays in scope until the exchange has
        // been waited for.
        streams[i] = tav_input_stream_new_from_cursor(tav_default_allocator(), &cursor);
        tav_http1_chunk_options chunk{};
        chunk.chunk_data = streams[i];
        chunk.chunk_data_size = parts[i].size();
        ASSERT_EQ(tav_http1_stream_write_chunk(exchange->stream, &chunk), 0);
        tav_input_stream_release(streams[i]);
    }
    tav_http_headers *trailer = tav_http_headers_new(tav_default_allocator());
    tav_http_headers_add(trailer, tav_byte_cursor_from_c_str("X-Checksum"), tav_byte_cursor_from_c_str("42"));
    ASSERT_EQ(tav_http1_stream_add_chunked_trailer(exchange->stream, trailer), 0);
    // A stream takes one trailer block, so even the same object is refused the second time,
    // although the body is still open.
    EXPECT_EQ(tav_http1_stream_add_chunked_trailer(exchange->stream, trailer), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_STATE);
    // Left zeroed: a chunk without data and with size 0 is the final chunk. It ends the body,
    // which is why writing it again must fail.
    tav_http1_chunk_options last{};
    ASSERT_EQ(tav_http1_stream_write_chunk(exchange->stream, &last), 0);
    EXPECT_EQ(tav_http1_stream_write_chunk(exchange->stream, &last), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_STATE);
    tav_http_headers_release(trailer);
    gate.update([&] { open = true; });

    ASSERT_TRUE(exchange->Wait());
    EXPECT_EQ(exchange->response.error, 0);
    // The server saw the two header lines and the trailer as headers.
    EXPECT_EQ(exchange->response.body, "abcdefgh|3");
    EXPECT_EQ(exchange->response.Header("X-Trailer"), "done");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Headers are kept in order of arrival, so the trailer, which comes after the body, stands
    // last behind Host and Transfer-Encoding.
    EXPECT_EQ(requests[0].headers.back().first, "X-Checksum");
}

TEST(H1ClientServer, ChunkWritesOutsideAnActiveStreamAreRefused) {
    Loopback loopback;
    TestServer server(loopback, Echo);
    ClientConnection client(loopback, server.Port());
    ASSERT_TRUE(client.Ok());
    Request put("PUT", "/c", {{"Host", "x"}, {"Transfer-Encoding", "chunked"}});
    // The request is made by hand instead of through client.Start, because the test needs a stream
    // that was created but never activated.
    tav_http_make_request_options options{};
    options.self_size = sizeof options;
    options.request = put.message;
    tav_http_stream *stream = tav_http_connection_make_request(client.connection, &options);
    ASSERT_NE(stream, nullptr);
    tav_http1_chunk_options last{};
    EXPECT_EQ(tav_http1_stream_write_chunk(stream, &last), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_HTTP_STREAM_NOT_ACTIVATED);
    // The stream returned by make_request belongs to the caller, who has to release it even though
    // it never ran.
    tav_http_stream_release(stream);

    Request get("GET", "/", {{"Host", "x"}});
    auto exchange = client.Start(get.message);
    exchange->Wait();
    // The finished stream has an error code of its own, and it is reported although this GET never
    // asked for chunked encoding.
    EXPECT_EQ(tav_http1_stream_write_chunk(exchange->stream, &last), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_HTTP_STREAM_HAS_COMPLETED);
}

TEST(H1ClientServer, ConnectionCloseEndsTheConnectionAfterThatExchange) {
    Loopback loopback;
    TestServer server(loopback, [](const ServerRequest &) {
        ServerReply reply;
        reply.headers = {{"Connection", "close"}};
        reply.body = "bye";
        return reply;
    });
    ClientConnection client(loopback, server.Port());
    ASSERT_TRUE(client.Ok());
    Request first("GET", "/1", {{"Host", "x"}});
    Request second("GET", "/2", {{"Host", "x"}});
    // Both requests are started before either is waited for, so the second can already be pending
    // when the reply that closes the connection arrives. It must then fail instead of waiting for
    // an answer.
    auto a = client.Start(first.message);
    auto b = client.Start(second.message);
    a->Wait();
    b->Wait();
    EXPECT_EQ(a->response.error, 0);
    EXPECT_EQ(a->response.body, "bye");
    EXPECT_EQ(b->response.error, TAV_ERROR_HTTP_CONNECTION_CLOSED);
    // The exchange can complete before the connection has finished closing, so the state is
    // checked only after the shutdown was reported.
    client.WaitShutdown();
    EXPECT_FALSE(tav_http_connection_is_open(client.connection));
    EXPECT_FALSE(tav_http_connection_new_requests_allowed(client.connection));
    Request third("GET", "/3", {{"Host", "x"}});
    // There is no Wait here: the error is read as soon as Start returns, so a closed connection
    // has to refuse the request at once.
    auto c = client.Start(third.message);
    EXPECT_EQ(c->response.error, TAV_ERROR_HTTP_CONNECTION_CLOSED);
}

TEST(H1ClientServer, HeadResponseCarriesLengthButNoBody) {
    Loopback loopback;
    TestServer server(loopback, [](const ServerRequest &) {
        ServerReply reply;
        reply.body = "0123456789";
        return reply;
    });
    ClientConnection client(loopback, server.Port());
    ASSERT_TRUE(client.Ok());
    Request head("HEAD", "/", {{"Host", "x"}});
    Response response = client.Send(head.message);
    EXPECT_EQ(response.error, 0);
    // The length describes the body a GET would receive. A client that waited for those ten bytes
    // would swallow the start of the next response as body.
    EXPECT_EQ(response.Header("Content-Length"), "10");
    EXPECT_EQ(response.body, "");
    Request get("GET", "/", {{"Host", "x"}});
    Response after = client.Send(get.message); // the connection stayed in step
    EXPECT_EQ(after.error, 0);
    EXPECT_EQ(after.body, "0123456789");
}

TEST(H1ClientServer, CurlTalksToTheServer) {
    Loopback loopback;
    TestServer server(loopback, Echo);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
    ChildProcess curl;
    // The option --next begins a second transfer with its own options, so -s and -i are given
    // again. Because of -i the response headers are part of the output and can be searched below.
    ASSERT_TRUE(curl.Start(
        {"curl",
         "-s",
         "-i",
         "--data-binary",
         "payload",
         url + "/one",
         "--next",
         "-s",
         "-i",
         "-H",
         "Transfer-Encoding: chunked",
         "--data-binary",
         "chunky",
         url + "/two"}));
    // The output is read to its end before Wait, since a child blocked on a full pipe would never
    // exit.
    const std::string output = curl.ReadAll();
    curl.Wait();
    EXPECT_NE(output.find("HTTP/1.1 200 OK"), std::string::npos) << output;
    EXPECT_NE(output.find("got 7:payload"), std::string::npos) << output;
    EXPECT_NE(output.find("X-Path: /two"), std::string::npos) << output;
    EXPECT_NE(output.find("got 6:chunky"), std::string::npos) << output;
    // curl reused the one connection for both requests.
    EXPECT_EQ(server.waiter.read([&] { return server.connections; }), 1);
}

TEST(H1ClientServer, ConnectToAClosedPortReportsSetupFailureOnly) {
    Loopback loopback;
    ClientConnection client(loopback, FreePort());
    EXPECT_FALSE(client.Ok());
    EXPECT_NE(client.setupError, 0);
    // The failure is reported once, through setup. Shutdown is reported only for a connection that
    // was set up, so it must stay silent here.
    EXPECT_EQ(client.setupCalls, 1);
    EXPECT_EQ(client.shutdownCalls, 0);
}

TEST(H1ClientServer, OptionErrorsFailAtOnceWithoutCallbacks) {
    Loopback loopback;
    ClientTls tls;
    // HTTP/2 by prior knowledge contradicts TLS, where the protocol is negotiated. The options are
    // refused before any attempt to connect, so no callback runs and the port number does not
    // matter.
    ClientConnection prior(
        loopback, 1, &tls.options, [](tav_http_client_connection_options &o) { o.prior_knowledge_http2 = true; });
    EXPECT_EQ(prior.setupError, TAV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(prior.setupCalls, 0);
    ClientConnection noHost(loopback, 1, nullptr, [](tav_http_client_connection_options &o) { o.host_name = {}; });
    EXPECT_EQ(noHost.setupError, TAV_ERROR_INVALID_ARGUMENT);
    ClientConnection settings(loopback, 1, nullptr, [](tav_http_client_connection_options &o) {
        // Static because the options keep a pointer to it after the lambda has returned. It
        // announces two settings but leaves the rest zeroed, so there is no array behind the
        // count.
        static tav_http2_connection_options h2{};
        h2.num_initial_settings = 2;
        o.http2_options = &h2;
    });
    EXPECT_EQ(settings.setupError, TAV_ERROR_INVALID_ARGUMENT);
}
