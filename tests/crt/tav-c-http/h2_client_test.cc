// The HTTP/2 client through the public connection and stream calls against nghttpd (Debian
// nghttp2-server) on 127.0.0.1: prior knowledge and ALPN "h2" over TLS with the test CA; GET and POST
// with bodies larger than every flow-control window, many concurrent streams, PING, SETTINGS, GOAWAY,
// RST_STREAM, refused server push, manual writes, and the connection manager handing out HTTP/2.
#include "h2_nghttpd.h"
#include "http_test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

extern "C" {
#include <tav/http/connection_manager.h>
#include <tav/http/private/h2_frames.h>
#include <tav/io/stream.h>
}

using namespace HttpTest;

namespace {

// Repeatable bytes: the same size and seed give the same string, so expected data need not be kept
// in files. Unsigned arithmetic wraps modulo 2^32. With seed 0, x starts at 1, becomes 1103527590
// in the first round, and its top byte is 65, an 'A'.
std::string Pattern(size_t size, unsigned seed) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte because the low bits of such a generator repeat after very few steps.
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// Files served by both nghttpd processes; started once for the program.
struct Servers {
    // Declared first and so destroyed last: both servers have stopped before the directory they
    // serve is removed.
    TempDir dir;
    std::string small = "hello over HTTP/2";
    std::string large = Pattern(3 * 1024 * 1024 + 17, 1);
    std::string mid = Pattern(200 * 1024, 2);
    std::unique_ptr<h2test::NghttpdProcess> plain;
    std::unique_ptr<h2test::NghttpdProcess> tls;

    Servers() {
        WriteFile(dir.Path() + "/small.txt", small);
        WriteFile(dir.Path() + "/large.bin", large);
        WriteFile(dir.Path() + "/mid.bin", mid);
        WriteFile(dir.Path() + "/index.html", "<html>pushes</html>");
        WriteFile(dir.Path() + "/pushed.css", "body{}");
        // The tests rely on each of these: uploads come back as the reply, the server announces a
        // limit of 77 concurrent streams, and /index.html brings a push of /pushed.css.
        const std::vector<std::string> args = {"--echo-upload", "-m", "77", "-p", "/index.html=/pushed.css"};
        plain = std::make_unique<h2test::NghttpdProcess>(dir.Path(), args);
        const TestCertificates &certs = TestCertificates::Get();
        tls = std::make_unique<h2test::NghttpdProcess>(dir.Path(), args, certs.serverKey, certs.serverCert);
    }
    // Starts the servers on first use, so a run that filters out the HTTP/2 tests starts none.
    static Servers &Get() {
        if (!instance)
            instance = new Servers();
        return *instance;
    }
    // A plain pointer rather than a static object, so that the environment below decides when the
    // processes end.
    static Servers *instance;
};

Servers *Servers::instance = nullptr;

// Stops the servers (and removes their files) when the program's tests are over.
class ServersEnvironment : public ::testing::Environment {
  public:
    // If no test asked for the servers, the pointer is null and the delete does nothing. Resetting
    // it lets a later Get() start new ones.
    void TearDown() override {
        delete Servers::instance;
        Servers::instance = nullptr;
    }
};

// Registered while the program's globals are initialised, before the tests run. GoogleTest owns
// the object from then on and deletes it.
const ::testing::Environment *const kServersEnvironment = ::testing::AddGlobalTestEnvironment(new ServersEnvironment);

enum class Mode { PriorKnowledge, Alpn };

// Runs each test twice, over plain TCP and over TLS, against the shared servers but with its own
// event loop and TLS options.
class H2Client : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        servers_ = &Servers::Get();
        // A port of 0 stands for a server that failed to start; the fatal failure skips the test's
        // body.
        ASSERT_NE(servers_->plain->port(), 0) << "nghttpd did not start";
        ASSERT_NE(servers_->tls->port(), 0) << "nghttpd (TLS) did not start";
    }

    // Opens a connection to the server that fits the mode. An empty `tweak` changes nothing.
    std::unique_ptr<ClientConnection> Connect(Mode mode, const ClientConnection::Tweak &tweak = nullptr) {
        if (mode == Mode::PriorKnowledge) {
            return std::make_unique<ClientConnection>(
                loopback_, servers_->plain->port(), nullptr, [&](tav_http_client_connection_options &o) {
                    // Without TLS there is no ALPN to agree on HTTP/2, so the client has to be
                    // told. The caller's tweak runs afterwards and can override this.
                    o.prior_knowledge_http2 = true;
                    if (tweak)
                        tweak(o);
                });
        }
        return std::make_unique<ClientConnection>(loopback_, servers_->tls->port(), &tls_.options, tweak);
    }

    Loopback loopback_;
    // HTTP/1.1 is offered as well, so a connection alone does not prove HTTP/2; the first test
    // checks the version for that reason.
    ClientTls tls_{"h2;http/1.1"};
    Servers *servers_ = nullptr;
};

TEST_P(H2Client, GetAndPostWithBodiesLargerThanTheWindows) {
    auto client = Connect(GetParam());
    ASSERT_TRUE(client->Ok()) << client->setupError;
    EXPECT_EQ(TAV_HTTP_VERSION_2, tav_http_connection_get_version(client->connection));

    // The message is written in HTTP/1 style. HTTP/2 has no Connection field and carries the host
    // as the authority, so the client has to translate the head before sending it.
    Request small("GET", "/small.txt", {{"Host", "127.0.0.1"}, {"Connection", "keep-alive"}});
    Response response = client->Send(small.message);
    EXPECT_EQ(0, response.error);
    EXPECT_EQ(200, response.status);
    EXPECT_EQ(servers_->small, response.body);

    Request large("GET", "/large.bin", {{"Host", "127.0.0.1"}});
    response = client->Send(large.message);
    EXPECT_EQ(0, response.error);
    EXPECT_EQ(200, response.status);
    // 3 * 1048576 + 17 = 3145745. The name is in lower case, as HTTP/2 sends its field names.
    EXPECT_EQ(std::to_string(servers_->large.size()), response.Header("content-length"));
    EXPECT_TRUE(response.body == servers_->large) << "received " << response.body.size() << " bytes";

    // The upload is larger than the server's stream window: it needs the server's WINDOW_UPDATEs.
    const std::string upload = Pattern(1024 * 1024 + 3, 9);
    Request post("POST", "/echo", {{"Host", "127.0.0.1"}, {"Content-Length", std::to_string(upload.size())}}, upload);
    response = client->Send(post.message);
    EXPECT_EQ(0, response.error);
    EXPECT_EQ(200, response.status);
    EXPECT_TRUE(response.body == upload) << "echoed " << response.body.size() << " bytes";

    Request missing("GET", "/missing.txt", {{"Host", "127.0.0.1"}});
    response = client->Send(missing.message);
    // A 404 is a complete exchange, so the error stays 0 and just the status tells of the missing
    // file.
    EXPECT_EQ(0, response.error);
    EXPECT_EQ(404, response.status);
}

TEST_P(H2Client, ManyConcurrentStreamsShareOneConnection) {
    auto client = Connect(GetParam());
    ASSERT_TRUE(client->Ok()) << client->setupError;
    const std::string upload = Pattern(150 * 1024, 4);
    // Both lists keep their objects until the test ends, and the pointers keep each object at its
    // address while the vectors grow.
    std::vector<std::unique_ptr<Request>> requests;
    std::vector<std::unique_ptr<Exchange>> exchanges;
    for (int i = 0; i < 60; ++i) {
        // Three kinds take turns, 20 of each: remainder 0 gets the small file, 1 the middle one
        // and 2 posts. Together the 60 streams stay below the server's limit of 77, so none has to
        // wait for a free slot.
        if (i % 3 == 2) {
            requests.push_back(std::make_unique<Request>(
                "POST",
                "/echo",
                Headers{{"Host", "127.0.0.1"}, {"Content-Length", std::to_string(upload.size())}},
                upload));
        } else {
            requests.push_back(
                std::make_unique<Request>("GET", i % 3 ? "/mid.bin" : "/small.txt", Headers{{"Host", "127.0.0.1"}}));
        }
        // Everything is started before the first wait, so the streams really overlap.
        exchanges.push_back(client->Start(requests.back()->message));
    }
    std::vector<uint32_t> ids;
    for (int i = 0; i < 60; ++i) {
        exchanges[i]->Wait();
        // Copies the response under the waiter's lock, since the loop thread may still be writing
        // to other exchanges.
        const Response response = exchanges[i]->waiter.read([&] { return exchanges[i]->response; });
        SCOPED_TRACE(i);
        ASSERT_EQ(0, response.error);
        EXPECT_EQ(200, response.status);
        const std::string &expected = i % 3 == 2 ? upload : (i % 3 ? servers_->mid : servers_->small);
        EXPECT_TRUE(response.body == expected) << response.body.size();
        ids.push_back(tav_http_stream_get_id(exchanges[i]->stream));
    }
    // Streams opened by a client have odd ids: 1, 3, 5 and so on up to 1 + 2 * 59 = 119. A gap or
    // a repeat would mean a lost stream or a second connection.
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(1 + 2 * i, ids[i]) << "one connection, ids in activation order";
    }
}

// Filled by the ping callback on the loop thread. The error starts at -1, so a callback that never
// ran cannot be taken for a success.
struct PingResult {
    Waiter waiter;
    bool done = false;
    int error = -1;
    uint64_t rtt = 0;
};

struct SettingsResult {
    Waiter waiter;
    int calls = 0;
    int error = -1;
};

TEST_P(H2Client, PingSettingsAndGoaway) {
    auto client = Connect(GetParam());
    ASSERT_TRUE(client->Ok()) << client->setupError;
    tav_http_connection *connection = client->connection;

    // A first exchange makes sure the server's SETTINGS have been read.
    Request small("GET", "/small.txt", {{"Host", "127.0.0.1"}});
    ASSERT_EQ(0, client->Send(small.message).error);

    // Six entries in the order of the setting ids, which begin at 1, so the setting with id n is
    // at index n - 1: the stream limit (3) at 2, push (2) at 1 and the initial window (4) at 3.
    tav_http2_setting remote[6];
    tav_http2_connection_get_remote_settings(connection, remote);
    EXPECT_EQ(TAV_HTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, remote[2].id);
    EXPECT_EQ(77u, remote[2].value) << "nghttpd -m 77";

    PingResult ping;
    // A PING carries exactly 8 bytes, and "quarry!!" has 8. The 7-byte text below is refused at
    // once, before anything is sent.
    const tav_byte_cursor opaque = tav_byte_cursor_from_c_str("quarry!!");
    ASSERT_EQ(
        0,
        tav_http2_connection_ping(
            connection,
            &opaque,
            [](tav_http_connection *, uint64_t rtt, int error, void *user_data) {
                auto *p = static_cast<PingResult *>(user_data);
                p->waiter.update([&] {
                    p->done = true;
                    p->error = error;
                    p->rtt = rtt;
                });
            },
            &ping));
    // `ping` lives on this test's stack, so the callback has to have run before the test goes on.
    ping.waiter.wait([&] { return ping.done; });
    EXPECT_EQ(0, ping.error);
    EXPECT_GT(ping.rtt, 0u);

    const tav_byte_cursor seven = tav_byte_cursor_from_c_str("7 bytes");
    EXPECT_EQ(-1, tav_http2_connection_ping(connection, &seven, nullptr, nullptr));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());

    // Our settings change takes effect when the server acknowledges it.
    SettingsResult settings;
    const tav_http2_setting change[] = {
        {TAV_HTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}, {TAV_HTTP2_SETTINGS_ENABLE_PUSH, 0}};
    ASSERT_EQ(
        0,
        tav_http2_connection_change_settings(
            connection,
            change,
            2,
            [](tav_http_connection *, int error, void *user_data) {
                auto *s = static_cast<SettingsResult *>(user_data);
                s->waiter.update([&] {
                    ++s->calls;
                    s->error = error;
                });
            },
            &settings));
    // The call above merely queues the change. Reading the local settings before the
    // acknowledgement could still show the old values.
    settings.waiter.wait([&] { return settings.calls > 0; });
    EXPECT_EQ(0, settings.error);
    tav_http2_setting local[6];
    tav_http2_connection_get_local_settings(connection, local);
    EXPECT_EQ(1u << 20, local[3].value);
    EXPECT_EQ(0u, local[1].value);
    Request large("GET", "/large.bin", {{"Host", "127.0.0.1"}});
    Response response = client->Send(large.message);
    EXPECT_EQ(0, response.error);
    EXPECT_TRUE(response.body == servers_->large) << "a larger stream window still accounts right";

    // 99 is none of the expected results, so the zeros checked after the GOAWAY must have been
    // written by the call.
    uint32_t code = 99, last = 99;
    EXPECT_EQ(-1, tav_http2_connection_get_sent_goaway(connection, &code, &last));
    EXPECT_EQ(TAV_ERROR_INVALID_STATE, tav_last_error());

    // A graceful GOAWAY: no stream was opened by the server, so the last stream id is 0.
    tav_http2_connection_send_goaway(connection, TAV_HTTP2_ERR_NO_ERROR, false, nullptr);
    // The GOAWAY is sent from the loop thread, so the test waits until it is on record. A shutdown
    // ends the wait too; the ASSERT below then tells whether it had been sent.
    client->waiter.wait([&] {
        uint32_t c = 0, l = 0;
        return tav_http2_connection_get_sent_goaway(connection, &c, &l) == 0 || client->shutdownCalls > 0;
    });
    ASSERT_EQ(0, tav_http2_connection_get_sent_goaway(connection, &code, &last));
    EXPECT_EQ(0u, code);
    EXPECT_EQ(0u, last);
    client->WaitShutdown();
    EXPECT_FALSE(tav_http_connection_is_open(connection));
    // Null opaque data is passed here, so the refusal is about the closed connection and not about
    // a wrong length.
    EXPECT_EQ(-1, tav_http2_connection_ping(connection, nullptr, nullptr, nullptr));
    EXPECT_EQ(TAV_ERROR_INVALID_STATE, tav_last_error());
    Request after("GET", "/small.txt", {{"Host", "127.0.0.1"}});
    // The request is still made on the closed connection, and its failure arrives as the
    // response's error.
    response = client->Send(after.message);
    EXPECT_EQ(TAV_ERROR_HTTP_CONNECTION_CLOSED, response.error);
}

// A stream the test drives itself: manual writes, resets, completion counts.
struct OwnStream {
    tav_http_stream *stream = nullptr;
    Waiter waiter;
    std::string body;
    int status = -1;
    int completions = 0;
    int error = -1;
    size_t destroyed = 0;

    // Points the callbacks at `self`, which has to stay in place until the stream has completed.
    // The lambdas capture nothing, as C callbacks require, and find the object through
    // `user_data`.
    static tav_http_make_request_options Options(OwnStream *self, tav_http_message *request, bool manual_writes) {
        tav_http_make_request_options options{};
        options.self_size = sizeof options;
        options.request = request;
        options.user_data = self;
        options.http2_use_manual_data_writes = manual_writes;
        // Asks the stream for its status before taking the lock. The kind of block is ignored, so
        // an interim status would be replaced by the final one.
        options.on_response_header_block_done = [](tav_http_stream *stream, tav_http_header_block, void *user_data) {
            auto *s = static_cast<OwnStream *>(user_data);
            int status = -1;
            tav_http_stream_get_incoming_response_status(stream, &status);
            s->waiter.update([&] { s->status = status; });
            return 0;
        };
        options.on_response_body = [](tav_http_stream *, const tav_byte_cursor *data, void *user_data) {
            auto *s = static_cast<OwnStream *>(user_data);
            // The body arrives in pieces, each appended under the lock, because the reset test
            // watches the string from its own thread.
            s->waiter.update([&] { s->body.append(reinterpret_cast<const char *>(data->ptr), data->len); });
            return 0;
        };
        options.on_complete = [](tav_http_stream *, int error, void *user_data) {
            auto *s = static_cast<OwnStream *>(user_data);
            s->waiter.update([&] {
                ++s->completions;
                s->error = error;
            });
        };
        return options;
    }
    void WaitComplete() {
        waiter.wait([&] { return completions > 0; });
    }
};

// One entry for each write reported back, whether it went through or was refused.
struct WriteResult {
    Waiter waiter;
    std::vector<int> errors;
};

void OnWriteComplete(tav_http_stream *, int error, void *user_data) {
    auto *w = static_cast<WriteResult *>(user_data);
    w->waiter.update([&] { w->errors.push_back(error); });
}

TEST_P(H2Client, ManualWritesResetAndRefusedPush) {
    auto client = Connect(GetParam());
    ASSERT_TRUE(client->Ok()) << client->setupError;
    tav_http_connection *connection = client->connection;

    // Manual writes: the body arrives in two writes; the second ends it; a third is refused.
    {
        OwnStream own;
        // Has no Content-Length. In HTTP/2 the end of the body is a flag on the last frame, set
        // here through `end_stream`.
        Request post("POST", "/echo", {{"Host", "127.0.0.1"}});
        tav_http_make_request_options options = OwnStream::Options(&own, post.message, true);
        own.stream = tav_http_connection_make_request(connection, &options);
        ASSERT_NE(nullptr, own.stream);

        // Kept apart from `writes`, so that the refused early attempt is not counted among the
        // three completions awaited below.
        WriteResult early;
        std::string part1 = Pattern(100000, 5);
        tav_byte_cursor c1 = tav_byte_cursor_from_array(part1.data(), part1.size());
        tav_input_stream *s1 = tav_input_stream_new_from_cursor(tav_default_allocator(), &c1);
        tav_http2_stream_write_data_options write{};
        write.data = s1;
        write.on_complete = OnWriteComplete;
        write.user_data = &early;
        EXPECT_EQ(-1, tav_http2_stream_write_data(own.stream, &write)) << "not activated yet";
        EXPECT_EQ(TAV_ERROR_HTTP_STREAM_NOT_ACTIVATED, tav_last_error());
        // The refused write has already called its callback before returning -1, so a caller that
        // frees things in the callback must not free them again on the error.
        ASSERT_EQ(std::vector<int>{TAV_ERROR_HTTP_STREAM_NOT_ACTIVATED}, early.errors);

        ASSERT_EQ(0, tav_http_stream_activate(own.stream));
        WriteResult writes;
        write.user_data = &writes;
        // The 100000 bytes are more than HTTP/2's default window of 65535, so this write may go
        // out in several parts while the next one queues behind it.
        ASSERT_EQ(0, tav_http2_stream_write_data(own.stream, &write));
        std::string part2 = "and the end";
        tav_byte_cursor c2 = tav_byte_cursor_from_array(part2.data(), part2.size());
        tav_input_stream *s2 = tav_input_stream_new_from_cursor(tav_default_allocator(), &c2);
        write.data = s2;
        // `end_stream` stays set in the reused options. The third write finds the body already
        // ended, and its null data is not the cause of the refusal.
        write.end_stream = true;
        ASSERT_EQ(0, tav_http2_stream_write_data(own.stream, &write));
        write.data = nullptr;
        EXPECT_EQ(-1, tav_http2_stream_write_data(own.stream, &write));
        EXPECT_EQ(TAV_ERROR_HTTP_MANUAL_WRITE_HAS_COMPLETED, tav_last_error());
        // The queued writes may not have been sent yet; they hold the streams themselves.
        tav_input_stream_release(s1);
        tav_input_stream_release(s2);

        own.WaitComplete();
        EXPECT_EQ(0, own.error);
        EXPECT_EQ(200, own.status);
        EXPECT_TRUE(own.body == part1 + part2) << own.body.size();
        // Two sent writes and one refused make three. The refused one can be reported before the
        // others, so the list is sorted before it is compared.
        writes.waiter.wait([&] { return writes.errors.size() == 3; });
        std::vector<int> errors = writes.waiter.read([&] { return writes.errors; });
        std::sort(errors.begin(), errors.end());
        EXPECT_EQ((std::vector<int>{0, 0, TAV_ERROR_HTTP_MANUAL_WRITE_HAS_COMPLETED}), errors);

        // Without manual writes the call is refused outright.
        Request get("GET", "/small.txt", {{"Host", "127.0.0.1"}});
        // Never activated: this stream exists just to have calls refused, and it is released
        // without a completion to wait for.
        OwnStream plain;
        tav_http_make_request_options plain_options = OwnStream::Options(&plain, get.message, false);
        plain.stream = tav_http_connection_make_request(connection, &plain_options);
        write.data = nullptr;
        EXPECT_EQ(-1, tav_http2_stream_write_data(plain.stream, &write));
        EXPECT_EQ(TAV_ERROR_HTTP_MANUAL_WRITE_NOT_ENABLED, tav_last_error());
        EXPECT_EQ(-1, tav_http2_stream_reset(plain.stream, TAV_HTTP2_ERR_CANCEL)) << "reset before activation";
        EXPECT_EQ(TAV_ERROR_INVALID_STATE, tav_last_error());
        tav_http_stream_release(plain.stream);
        tav_http_stream_release(own.stream);
    }

    // A reset in the middle of a large download; the connection goes on.
    {
        OwnStream own;
        Request get("GET", "/large.bin", {{"Host", "127.0.0.1"}});
        tav_http_make_request_options options = OwnStream::Options(&own, get.message, false);
        own.stream = tav_http_connection_make_request(connection, &options);
        ASSERT_EQ(0, tav_http_stream_activate(own.stream));
        // Waits for the first bytes, so that the reset falls in the middle of the download. A
        // stream that completes early ends the wait too, and the checks below then fail instead of
        // the test hanging.
        own.waiter.wait([&] { return !own.body.empty() || own.completions > 0; });
        ASSERT_EQ(0, tav_http2_stream_reset(own.stream, TAV_HTTP2_ERR_CANCEL));
        // The first reset decides the code: CANCEL is what the stream reports further down,
        // although this call also returns 0.
        EXPECT_EQ(0, tav_http2_stream_reset(own.stream, TAV_HTTP2_ERR_INTERNAL_ERROR)) << "a second reset is ignored";
        own.WaitComplete();
        EXPECT_EQ(TAV_ERROR_HTTP_RST_STREAM_SENT, own.error);
        uint32_t sent = 99;
        ASSERT_EQ(0, tav_http2_stream_get_sent_reset_error_code(own.stream, &sent));
        EXPECT_EQ(static_cast<uint32_t>(TAV_HTTP2_ERR_CANCEL), sent);
        uint32_t received = 99;
        // The server never reset the stream, so asking for its code fails instead of giving 0,
        // which would be a valid code.
        EXPECT_EQ(-1, tav_http2_stream_get_received_reset_error_code(own.stream, &received));
        EXPECT_EQ(TAV_ERROR_HTTP_DATA_NOT_AVAILABLE, tav_last_error());
        // The data stopped short of the 3145745 bytes, so the reset did cut the transfer and did
        // not merely come after its end.
        EXPECT_LT(own.body.size(), servers_->large.size());
        tav_http_stream_release(own.stream);
    }

    // nghttpd pushes /pushed.css with /index.html: the promise is refused and nothing of it arrives.
    Request index("GET", "/index.html", {{"Host", "127.0.0.1"}});
    Response response = client->Send(index.message);
    EXPECT_EQ(0, response.error);
    EXPECT_EQ("<html>pushes</html>", response.body);
    // Another exchange after the refused push shows that refusing it left the header compression
    // and stream ids of the connection intact.
    Request small("GET", "/small.txt", {{"Host", "127.0.0.1"}});
    response = client->Send(small.message);
    EXPECT_EQ(0, response.error);
    EXPECT_EQ(servers_->small, response.body);
    EXPECT_TRUE(tav_http_connection_is_open(connection));
}

INSTANTIATE_TEST_SUITE_P(
    PriorKnowledgeAndAlpn,
    H2Client,
    ::testing::Values(Mode::PriorKnowledge, Mode::Alpn),
    [](const ::testing::TestParamInfo<Mode> &info) {
        // Ends up in the test names and so consists of letters and digits only.
        return info.param == Mode::PriorKnowledge ? std::string("PriorKnowledge") : std::string("AlpnH2");
    });

// The manager hands out an HTTP/2 connection only once its SETTINGS were acknowledged, and drops an
// idle one that the server closed.
TEST(H2ConnectionManager, VendsHttp2ConnectionsAfterTheirSettingsExchange) {
    Servers &servers = Servers::Get();
    ASSERT_NE(servers.plain->port(), 0);
    Loopback loopback;
    tav_socket_options socket_options{};
    socket_options.type = TAV_SOCKET_STREAM;
    socket_options.domain = TAV_SOCKET_IPV4;
    socket_options.connect_timeout_ms = 10000;
    // Switches push off from the very start. The value comes back in the check after the
    // connection has been handed out.
    const tav_http2_setting initial[] = {{TAV_HTTP2_SETTINGS_ENABLE_PUSH, 0}};
    Waiter waiter;
    bool shut_down = false;
    tav_http_connection_manager_options options{};
    options.bootstrap = loopback.client;
    options.socket_options = &socket_options;
    options.host = tav_byte_cursor_from_c_str("127.0.0.1");
    options.port = static_cast<uint32_t>(servers.plain->port());
    options.max_connections = 2;
    options.http2_prior_knowledge = true;
    options.initial_settings_array = initial;
    options.num_initial_settings = 1;
    options.shutdown_complete_user_data = &waiter;
    // The shutdown callback gets a single pointer, so the waiter and the flag it guards travel
    // together.
    struct Ctx {
        Waiter *waiter;
        bool *shut_down;
    } ctx{&waiter, &shut_down};
    options.shutdown_complete_user_data = &ctx;
    options.shutdown_complete_callback = [](void *user_data) {
        auto *c = static_cast<Ctx *>(user_data);
        c->waiter->update([&] { *c->shut_down = true; });
    };
    tav_http_connection_manager *manager = tav_http_connection_manager_new(tav_default_allocator(), &options);
    ASSERT_NE(nullptr, manager);

    // Receives the connection from the manager's callback. The fields change under the waiter's
    // lock, so whoever sees `done` also sees the connection and the error.
    struct Acquired {
        Waiter waiter;
        tav_http_connection *connection = nullptr;
        int error = -1;
        bool done = false;
    } acquired;
    tav_http_connection_manager_acquire_connection(
        manager,
        [](tav_http_connection *connection, int error, void *user_data) {
            auto *a = static_cast<Acquired *>(user_data);
            a->waiter.update([&] {
                a->connection = connection;
                a->error = error;
                a->done = true;
            });
        },
        &acquired);
    acquired.waiter.wait([&] { return acquired.done; });
    ASSERT_EQ(0, acquired.error);
    ASSERT_EQ(TAV_HTTP_VERSION_2, tav_http_connection_get_version(acquired.connection));
    tav_http2_setting local[6];
    tav_http2_connection_get_local_settings(acquired.connection, local);
    // Push is on by default in HTTP/2, so the 0 proves that the acknowledged settings are in force
    // and not just the defaults.
    EXPECT_EQ(0u, local[1].value) << "vended only after the initial SETTINGS were acknowledged";

    OwnStream own;
    Request get("GET", "/mid.bin", {{"Host", "127.0.0.1"}});
    tav_http_make_request_options request_options = OwnStream::Options(&own, get.message, false);
    own.stream = tav_http_connection_make_request(acquired.connection, &request_options);
    ASSERT_EQ(0, tav_http_stream_activate(own.stream));
    own.WaitComplete();
    EXPECT_EQ(0, own.error);
    EXPECT_TRUE(own.body == servers.mid);
    // The stream is given back before its connection returns to the manager.
    tav_http_stream_release(own.stream);

    // The connection is still open, so the manager keeps it for the next caller: idle goes to 1
    // and vended to 0.
    ASSERT_EQ(0, tav_http_connection_manager_release_connection(manager, acquired.connection));
    tav_http_connection_manager_metrics metrics{};
    tav_http_connection_manager_fetch_metrics(manager, &metrics);
    EXPECT_EQ(1u, metrics.idle_connection_count);
    EXPECT_EQ(0u, metrics.vended_connection_count);
    tav_http_connection_manager_release(manager);
    // The manager shuts down asynchronously and its callback writes to locals of this test, so the
    // test must not return before the callback has run.
    waiter.wait([&] { return shut_down; });
}

} // namespace
