// The HTTP/2 client against a server that misbehaves on purpose (tests/fakes/h2_peer.py over Debian's
// python3-h2): connection errors answered with GOAWAY and a shutdown, stream errors answered with
// RST_STREAM while the connection goes on, GOAWAY in the middle of a stream, refused pushes, and what a
// stream does when asked to reset or widen its window after it completed. The peer logs every frame
// the client sent, so the tests see the wire.
#include "http_test_support.h"

extern "C" {
#include <tav/http/private/h2_frames.h>
}

using namespace HttpTest;

namespace {

class Peer {
  public:
    explicit Peer(const std::string &scenario) {
        if (process_.Start({"/usr/bin/python3", std::string(QUARRY_FAKES_DIR) + "/h2_peer.py", scenario})) {
            port_ = process_.ReadPort();
        }
    }
    int port() const { return port_; }
    // Everything the peer logged; call once the client connection is gone.
    const std::string &Finish() {
        if (!finished_) {
            log_ = process_.ReadAll();
            finished_ = true;
        }
        return log_;
    }
    bool Logged(const std::string &line) const { return log_.find(line + "\n") != std::string::npos; }
    size_t Count(const std::string &text) const {
        size_t count = 0;
        for (size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1))
            ++count;
        return count;
    }

  private:
    ChildProcess process_;
    int port_ = 0;
    bool finished_ = false;
    std::string log_;
};

std::unique_ptr<ClientConnection>
Connect(Loopback &loopback, const Peer &peer, const ClientConnection::Tweak &tweak = nullptr) {
    return std::make_unique<ClientConnection>(
        loopback, peer.port(), nullptr, [&](tav_http_client_connection_options &o) {
            o.prior_knowledge_http2 = true;
            if (tweak)
                tweak(o);
        });
}

// A PING round trip: the peer's frames sent before its ACK (its SETTINGS) have been processed.
void PingRoundTrip(tav_http_connection *connection) {
    struct Ping {
        Waiter waiter;
        bool done = false;
        int error = -1;
    } ping;
    ASSERT_EQ(
        0,
        tav_http2_connection_ping(
            connection,
            nullptr,
            [](tav_http_connection *, uint64_t, int error, void *user_data) {
                auto *p = static_cast<Ping *>(user_data);
                p->waiter.update([&] {
                    p->done = true;
                    p->error = error;
                });
            },
            &ping));
    ping.waiter.wait([&] { return ping.done; });
    EXPECT_EQ(0, ping.error);
}

std::string Pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>('a' + (i * 7) % 26);
    return out;
}

const tav_http2_connection_options kManualConnectionWindow = [] {
    tav_http2_connection_options options{};
    options.conn_manual_window_management = true;
    return options;
}();

struct ConnectionErrorCase {
    const char *scenario;
    uint32_t goaway_code;
    bool manual_connection_window;
};

class H2PeerConnectionError : public ::testing::TestWithParam<ConnectionErrorCase> {};

// The first request meets a connection error: the client sends GOAWAY with the error's code, the
// stream fails with the connection, and the shutdown reports the error.
TEST_P(H2PeerConnectionError, AnsweredWithGoawayAndShutdown) {
    const ConnectionErrorCase &c = GetParam();
    Loopback loopback;
    Peer peer(c.scenario);
    ASSERT_NE(0, peer.port());
    {
        auto client = Connect(loopback, peer, [&](tav_http_client_connection_options &o) {
            if (c.manual_connection_window)
                o.http2_options = &kManualConnectionWindow;
        });
        ASSERT_TRUE(client->Ok()) << client->setupError;
        Request get("GET", "/first", {{"Host", "127.0.0.1"}});
        Response response = client->Send(get.message);
        EXPECT_EQ(TAV_ERROR_HTTP_CONNECTION_CLOSED, response.error);
        client->WaitShutdown();
        EXPECT_EQ(TAV_ERROR_HTTP_PROTOCOL_ERROR, client->shutdownError);
        EXPECT_FALSE(tav_http_connection_new_requests_allowed(client->connection));
    }
    peer.Finish();
    EXPECT_TRUE(peer.Logged("request 1 GET /first"));
    EXPECT_TRUE(peer.Logged("frame GOAWAY 0 last=0 code=" + std::to_string(c.goaway_code)));
    EXPECT_EQ(1u, peer.Count("frame GOAWAY")) << "one GOAWAY, not a second at shutdown\n" << peer.Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    H2PeerConnectionError,
    ::testing::Values(
        ConnectionErrorCase{"ping_wrong_size", TAV_HTTP2_ERR_FRAME_SIZE_ERROR, false},
        ConnectionErrorCase{"data_on_idle_stream", TAV_HTTP2_ERR_PROTOCOL_ERROR, false},
        ConnectionErrorCase{"window_update_zero", TAV_HTTP2_ERR_PROTOCOL_ERROR, false},
        ConnectionErrorCase{"oversized_headers", TAV_HTTP2_ERR_FRAME_SIZE_ERROR, false},
        ConnectionErrorCase{"extra_settings_ack", TAV_HTTP2_ERR_PROTOCOL_ERROR, false},
        ConnectionErrorCase{"goaway_raising_last_stream", TAV_HTTP2_ERR_PROTOCOL_ERROR, false},
        ConnectionErrorCase{"flow_control_connection", TAV_HTTP2_ERR_FLOW_CONTROL_ERROR, true}),
    [](const ::testing::TestParamInfo<ConnectionErrorCase> &info) { return std::string(info.param.scenario); });

struct StreamErrorCase {
    const char *scenario;
    // The RST_STREAM the client sends on stream 1, or none ("").
    const char *client_reset;
    int stream_error;
    bool manual_stream_window;
};

class H2PeerStreamError : public ::testing::TestWithParam<StreamErrorCase> {};

// The first stream meets a stream error and fails alone; the second request on the same connection
// succeeds.
TEST_P(H2PeerStreamError, ResetsTheStreamAndTheConnectionGoesOn) {
    const StreamErrorCase &c = GetParam();
    Loopback loopback;
    Peer peer(c.scenario);
    ASSERT_NE(0, peer.port());
    {
        auto client = Connect(loopback, peer, [&](tav_http_client_connection_options &o) {
            o.manual_window_management = c.manual_stream_window;
            o.initial_window_size = 65535;
        });
        ASSERT_TRUE(client->Ok()) << client->setupError;
        Request first("GET", "/first", {{"Host", "127.0.0.1"}});
        Response response = client->Send(first.message);
        EXPECT_EQ(c.stream_error, response.error);
        Request second("GET", "/second", {{"Host", "127.0.0.1"}});
        response = client->Send(second.message);
        EXPECT_EQ(0, response.error);
        EXPECT_EQ("after", response.body);
        EXPECT_TRUE(tav_http_connection_is_open(client->connection));
    }
    peer.Finish();
    if (*c.client_reset) {
        EXPECT_TRUE(peer.Logged(std::string("frame RST_STREAM 1 code=") + c.client_reset)) << peer.Finish();
    } else {
        EXPECT_EQ(0u, peer.Count("frame RST_STREAM"));
    }
    EXPECT_TRUE(peer.Logged("frame GOAWAY 0 last=0 code=0")) << "a clean close at the end";
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    H2PeerStreamError,
    ::testing::Values(
        StreamErrorCase{"flow_control_stream", "3", TAV_ERROR_HTTP_PROTOCOL_ERROR, true},
        StreamErrorCase{"content_length_exceeded", "1", TAV_ERROR_HTTP_PROTOCOL_ERROR, false},
        StreamErrorCase{"data_before_headers", "1", TAV_ERROR_HTTP_PROTOCOL_ERROR, false},
        // A connection-specific field makes the response malformed (RFC 9113 section 8.2.2).
        StreamErrorCase{"connection_header", "1", TAV_ERROR_HTTP_PROTOCOL_ERROR, false},
        // The peer resets the stream, then sends DATA on it: answered with RST_STREAM STREAM_CLOSED.
        StreamErrorCase{"rst_then_data", "5", TAV_ERROR_HTTP_RST_STREAM_RECEIVED, false}),
    [](const ::testing::TestParamInfo<StreamErrorCase> &info) { return std::string(info.param.scenario); });

TEST(H2Peer, PushIsRefusedAndLargeHeaderBlocksArriveWhole) {
    Loopback loopback;
    {
        Peer peer("push");
        ASSERT_NE(0, peer.port());
        {
            auto client = Connect(loopback, peer);
            ASSERT_TRUE(client->Ok()) << client->setupError;
            Request get("GET", "/index.html", {{"Host", "127.0.0.1"}});
            Response response = client->Send(get.message);
            EXPECT_EQ(0, response.error);
            EXPECT_EQ("<html/>", response.body);
        }
        peer.Finish();
        EXPECT_TRUE(peer.Logged("frame RST_STREAM 2 code=7")) << "REFUSED_STREAM on the promised stream";
        EXPECT_EQ(1u, peer.Count("frame RST_STREAM"));
    }
    {
        Peer peer("big_header_block");
        ASSERT_NE(0, peer.port());
        {
            auto client = Connect(loopback, peer);
            ASSERT_TRUE(client->Ok()) << client->setupError;
            Request get("GET", "/big", {{"Host", "127.0.0.1"}});
            Response response = client->Send(get.message);
            EXPECT_EQ(0, response.error);
            EXPECT_EQ(std::string(40000, 'v'), response.Header("x-big"));
            EXPECT_EQ("big", response.body);
        }
        peer.Finish();
    }
}

// A stream completed by a GOAWAY keeps its protocol state (its request was sent, no response came);
// a reset or window update asked for afterwards must send nothing and not complete it again. The
// same holds for a stream that completed normally.
TEST(H2Peer, GoawayMidStreamAndCallsAfterCompletion) {
    Loopback loopback;
    Peer peer("goaway_mid_stream");
    ASSERT_NE(0, peer.port());
    struct Counted {
        Waiter waiter;
        int completions = 0;
        int error = -1;
        std::string body;
        tav_http_stream *stream = nullptr;
    };
    Counted first, second;
    {
        auto client = Connect(loopback, peer, [](tav_http_client_connection_options &o) {
            o.manual_window_management = true;
            o.initial_window_size = 65535;
        });
        ASSERT_TRUE(client->Ok()) << client->setupError;
        tav_http_connection *connection = client->connection;
        Request get1("GET", "/one", {{"Host", "127.0.0.1"}});
        Request get3("GET", "/three", {{"Host", "127.0.0.1"}});
        for (auto [counted, request] : {std::pair{&first, &get1}, std::pair{&second, &get3}}) {
            tav_http_make_request_options options{};
            options.self_size = sizeof options;
            options.request = request->message;
            options.user_data = counted;
            options.on_response_body = [](tav_http_stream *, const tav_byte_cursor *data, void *user_data) {
                auto *c = static_cast<Counted *>(user_data);
                c->waiter.update([&] { c->body.append(reinterpret_cast<const char *>(data->ptr), data->len); });
                return 0;
            };
            options.on_complete = [](tav_http_stream *, int error, void *user_data) {
                auto *c = static_cast<Counted *>(user_data);
                c->waiter.update([&] {
                    ++c->completions;
                    c->error = error;
                });
            };
            counted->stream = tav_http_connection_make_request(connection, &options);
            ASSERT_NE(nullptr, counted->stream);
            ASSERT_EQ(0, tav_http_stream_activate(counted->stream));
        }
        first.waiter.wait([&] { return first.completions > 0; });
        second.waiter.wait([&] { return second.completions > 0; });
        EXPECT_EQ(0, first.error);
        EXPECT_EQ("1234567890", first.body);
        EXPECT_EQ(TAV_ERROR_HTTP_GOAWAY_RECEIVED, second.error);

        uint32_t code = 99, last = 99;
        ASSERT_EQ(0, tav_http2_connection_get_received_goaway(connection, &code, &last));
        EXPECT_EQ(0u, code);
        EXPECT_EQ(1u, last);
        EXPECT_FALSE(tav_http_connection_new_requests_allowed(connection));
        Request get5("GET", "/five", {{"Host", "127.0.0.1"}});
        Response refused = client->Send(get5.message);
        EXPECT_EQ(TAV_ERROR_HTTP_GOAWAY_RECEIVED, refused.error);

        // Asked after completion: accepted, but nothing goes out and nothing completes again.
        for (Counted *counted : {&first, &second}) {
            EXPECT_EQ(0, tav_http2_stream_reset(counted->stream, TAV_HTTP2_ERR_CANCEL));
            tav_http_stream_update_window(counted->stream, 1000);
        }
        // A PING round trip: everything queued before it has reached the peer.
        struct Ping {
            Waiter waiter;
            bool done = false;
        } ping;
        ASSERT_EQ(
            0,
            tav_http2_connection_ping(
                connection,
                nullptr,
                [](tav_http_connection *, uint64_t, int, void *user_data) {
                    auto *p = static_cast<Ping *>(user_data);
                    p->waiter.update([&] { p->done = true; });
                },
                &ping));
        ping.waiter.wait([&] { return ping.done; });
        tav_http_stream_release(first.stream);
        tav_http_stream_release(second.stream);
    }
    EXPECT_EQ(1, first.completions);
    EXPECT_EQ(1, second.completions);
    peer.Finish();
    EXPECT_TRUE(peer.Logged("request 1 GET /one"));
    EXPECT_TRUE(peer.Logged("request 3 GET /three"));
    EXPECT_FALSE(peer.Logged("request 5 GET /five"));
    EXPECT_EQ(0u, peer.Count("frame RST_STREAM")) << peer.Finish();
    EXPECT_EQ(0u, peer.Count("frame WINDOW_UPDATE 1 ")) << "stream 1 ended with its last DATA";
    EXPECT_EQ(0u, peer.Count("frame WINDOW_UPDATE 3 "));
}

// The connection opens with the preface, SETTINGS and the connection window top-up; a close with a
// stream still waiting sends GOAWAY NO_ERROR (no stream of the peer's) and fails the stream.
TEST(H2Peer, OpeningFramesAndACloseWithAStreamOpen) {
    Loopback loopback;
    Peer peer("silent");
    ASSERT_NE(0, peer.port());
    {
        auto client = Connect(loopback, peer);
        ASSERT_TRUE(client->Ok()) << client->setupError;
        Request get("GET", "/never", {{"Host", "127.0.0.1"}});
        auto exchange = client->Start(get.message);
        PingRoundTrip(client->connection);
        tav_http_connection_close(client->connection);
        exchange->Wait();
        EXPECT_EQ(TAV_ERROR_HTTP_CONNECTION_CLOSED, exchange->response.error);
        client->WaitShutdown();
        EXPECT_EQ(0, client->shutdownError);
        uint32_t code = 99, last = 99;
        ASSERT_EQ(0, tav_http2_connection_get_sent_goaway(client->connection, &code, &last));
        EXPECT_EQ(0u, code);
        EXPECT_EQ(0u, last);
    }
    const std::string log = peer.Finish();
    EXPECT_EQ(0u, log.find("frame SETTINGS 0 ack=0\nframe WINDOW_UPDATE 0 increment=2147418112\n")) << log;
    EXPECT_TRUE(peer.Logged("request 1 GET /never"));
    EXPECT_TRUE(peer.Logged("frame GOAWAY 0 last=0 code=0"));
    EXPECT_LT(log.find("frame HEADERS 1"), log.find("frame GOAWAY"));
}

// The peer's SETTINGS bound what the client does: one concurrent stream, stream windows of 0 (opened
// later by SETTINGS alone) and of 300 bytes (DATA pauses at 256 and resumes with each WINDOW_UPDATE).
TEST(H2Peer, PeerSettingsLimitStreamsAndWindows) {
    Loopback loopback;
    {
        Peer peer("one_stream");
        ASSERT_NE(0, peer.port());
        auto client = Connect(loopback, peer);
        ASSERT_TRUE(client->Ok()) << client->setupError;
        PingRoundTrip(client->connection);
        Request a("GET", "/a", {{"Host", "127.0.0.1"}});
        Request b("GET", "/b", {{"Host", "127.0.0.1"}});
        auto first = client->Start(a.message);
        auto second = client->Start(b.message);
        second->Wait();
        EXPECT_EQ(TAV_ERROR_HTTP_MAX_CONCURRENT_STREAMS_EXCEEDED, second->response.error);
        PingRoundTrip(client->connection);
        first->Wait();
        EXPECT_EQ(0, first->response.error);
        EXPECT_EQ("released", first->response.body);
    }
    for (const char *scenario : {"window_opened_by_settings", "echo_small_window"}) {
        SCOPED_TRACE(scenario);
        Peer peer(scenario);
        ASSERT_NE(0, peer.port());
        auto client = Connect(loopback, peer);
        ASSERT_TRUE(client->Ok()) << client->setupError;
        PingRoundTrip(client->connection);
        const std::string upload = Pattern(30000);
        Request post(
            "POST", "/echo", {{"Host", "127.0.0.1"}, {"Content-Length", std::to_string(upload.size())}}, upload);
        Response response = client->Send(post.message);
        EXPECT_EQ(0, response.error);
        EXPECT_TRUE(response.body == upload) << response.body.size();
    }
}

// Three uploads at once share the connection round-robin: the other two streams have sent DATA
// before the first one finishes its body.
TEST(H2Peer, UploadsTakeTurns) {
    Loopback loopback;
    Peer peer("echo");
    ASSERT_NE(0, peer.port());
    const std::string upload = Pattern(300000);
    // Stream windows large enough for the peer to echo each body at once.
    const tav_http2_setting settings[] = {{TAV_HTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    tav_http2_connection_options h2_options{};
    h2_options.initial_settings_array = settings;
    h2_options.num_initial_settings = 1;
    {
        auto client =
            Connect(loopback, peer, [&](tav_http_client_connection_options &o) { o.http2_options = &h2_options; });
        ASSERT_TRUE(client->Ok()) << client->setupError;
        std::vector<std::unique_ptr<Request>> requests;
        std::vector<std::unique_ptr<Exchange>> exchanges;
        for (int i = 0; i < 3; ++i) {
            requests.push_back(std::make_unique<Request>(
                "POST",
                "/echo",
                Headers{{"Host", "127.0.0.1"}, {"Content-Length", std::to_string(upload.size())}},
                upload));
            exchanges.push_back(client->Start(requests.back()->message));
        }
        for (auto &exchange : exchanges) {
            exchange->Wait();
            EXPECT_EQ(0, exchange->response.error);
            EXPECT_TRUE(exchange->response.body == upload) << exchange->response.body.size();
        }
    }
    const std::string log = peer.Finish();
    size_t end_of_1 = std::string::npos;
    for (size_t at = log.find("frame DATA 1 "); at != std::string::npos; at = log.find("frame DATA 1 ", at + 1)) {
        if (log.compare(log.find('\n', at) - 5, 5, "end=1") == 0)
            end_of_1 = at;
    }
    ASSERT_NE(std::string::npos, end_of_1) << log;
    EXPECT_LT(log.find("frame DATA 3 "), end_of_1);
    EXPECT_LT(log.find("frame DATA 5 "), end_of_1);
}

} // namespace
