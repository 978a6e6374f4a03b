// The client against nginx (plain and TLS) and against small raw loopback peers: keep-alive reuse,
// Connection: close, HEAD/204/304, chunked uploads with trailers, large downloads, replies framed by
// the close, and the first-byte time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "http_test_support.h"

using namespace HttpTest;

namespace {

// A blocking loopback peer: accepts one connection and runs `script` on it in a thread. Its end
// shuts the connection down, which also ends a script still blocked on it.
class RawPeer {
  public:
    // When this returns, the peer can be connected to: the port is known and the socket listens,
    // so a client that is quicker than the thread waits in the backlog.
    explicit RawPeer(std::function<void(int fd)> script) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at zero, so the system picks a free one and getsockname reads it back.
        // Tests running side by side therefore do not collide on a port.
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        listen(listener_, 4);
        // `script` is captured by value, because the constructor's parameter is gone by the time
        // the thread uses it.
        thread_ = std::thread([this, script] {
            // Fails when the destructor shuts the listener down before a client has come, and the
            // thread then ends without running the script.
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            {
                // Closes the gap between accepting and publishing the connection. If the
                // destructor ran in between, it saw -1 and shut nothing down, so a script started
                // now could block for good and the join with it.
                std::lock_guard<std::mutex> guard(mutex_);
                if (ending_) {
                    close(fd);
                    return;
                }
                connection_ = fd;
            }
            // Runs without the lock; otherwise the destructor could not get in to shut down the
            // connection a script is blocked on.
            script(fd);
            std::lock_guard<std::mutex> guard(mutex_);
            // Cleared before the close and under the same lock, so the destructor cannot shut down
            // a descriptor number that has been closed and given to something else.
            connection_ = -1;
            close(fd);
        });
    }
    ~RawPeer() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ending_ = true;
            // A shutdown rather than a close: it wakes a blocked read or send in the script, while
            // the descriptor stays with the thread, which closes it.
            if (connection_ >= 0)
                shutdown(connection_, SHUT_RDWR);
        }
        // Wakes a thread still waiting in accept. The listener itself is closed after the join, so
        // its number stays valid for as long as the thread may use it.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    int Port() const { return port_; }

    // Reads until the end of a request head.
    static std::string ReadHead(int fd) {
        // Reads byte by byte so that nothing behind the blank line is taken from the socket. If
        // the client closes early, the part read so far is returned.
        std::string data;
        char c;
        while (data.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1)
            data.push_back(c);
        return data;
    }
    // Keeps the connection open until the client closes it (or the peer ends).
    static void Hold(int fd) {
        char c;
        while (read(fd, &c, 1) > 0) {
        }
    }
    static void Write(int fd, const std::string &text) {
        // send may take just a part of the text, so the loop goes on from the first unsent byte.
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
        // would end the test program; the error is dropped here, since the tests judge the
        // client's side.
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

  private:
    int listener_ = -1;
    int port_ = 0;
    // Started in the constructor's body, when the members declared below it already exist; its
    // function uses them.
    std::thread thread_;
    std::mutex mutex_;
    // -1 while no script is running. Guarded by mutex_, like ending_.
    int connection_ = -1;
    bool ending_ = false;
};

// One nginx and one large file serve the whole suite, while each test gets its own Loopback. The
// shared members are static because GoogleTest makes a new fixture object for each test.
class NginxTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // 17 bytes more than 8 MiB, 8388625 in all, so the download does not end on a power-of-two
        // block.
        big_ = new std::string(8 * 1024 * 1024 + 17, '\0');
        // Gives a, h, o, v, c and so on, repeating after 26 bytes. Power-of-two blocks are no
        // multiple of 26, so a block that is lost, doubled or swapped with its neighbour shows in
        // the comparison.
        for (size_t i = 0; i < big_->size(); ++i)
            (*big_)[i] = static_cast<char>('a' + (i * 7) % 26);
        nginx_ = new Nginx({{"hello.txt", "hello world"}, {"big.bin", *big_}});
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete big_;
    }
    // A fatal failure here skips the test's body, so no test talks to a server that is not there.
    void SetUp() override { ASSERT_TRUE(nginx_->Started()); }
    static Nginx *nginx_;
    static std::string *big_;
    Loopback loopback_;
};

Nginx *NginxTest::nginx_ = nullptr;
std::string *NginxTest::big_ = nullptr;

TEST_F(NginxTest, KeepAliveReusesOneConnection) {
    ClientConnection client(loopback_, nginx_->HttpPort());
    ASSERT_TRUE(client.Ok());
    for (int i = 0; i < 3; ++i) {
        Request get("GET", "/hello.txt", {{"Host", "127.0.0.1"}});
        Response response = client.Send(get.message);
        EXPECT_EQ(response.error, 0);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "hello world");
    }
    // The three replies came through a single ClientConnection. Its connection is still open and
    // has reported no shutdown, so none of them cost a new one.
    EXPECT_TRUE(tav_http_connection_is_open(client.connection));
    EXPECT_EQ(client.shutdownCalls, 0);
}

TEST_F(NginxTest, ConnectionCloseFromTheServerEndsTheConnection) {
    ClientConnection client(loopback_, nginx_->HttpPort());
    ASSERT_TRUE(client.Ok());
    Request get("GET", "/close", {{"Host", "127.0.0.1"}});
    Response response = client.Send(get.message);
    EXPECT_EQ(response.error, 0);
    EXPECT_EQ(response.body, "closing");
    EXPECT_EQ(response.Header("Connection"), "close");
    // The shutdown may come after the reply has completed, so the test waits for it before asking
    // whether new requests are allowed.
    client.WaitShutdown();
    EXPECT_FALSE(tav_http_connection_new_requests_allowed(client.connection));
}

TEST_F(NginxTest, HeadNoContentAndNotModified) {
    ClientConnection client(loopback_, nginx_->HttpPort());
    ASSERT_TRUE(client.Ok());
    Request head("HEAD", "/hello.txt", {{"Host", "127.0.0.1"}});
    Response r1 = client.Send(head.message);
    EXPECT_EQ(r1.status, 200);
    // 11 is the length of "hello world". The client has to report the header and yet not wait for
    // those 11 bytes, or the next reply would be taken for this one's body.
    EXPECT_EQ(r1.Header("Content-Length"), "11");
    EXPECT_EQ(r1.body, "");
    Request empty("GET", "/empty", {{"Host", "127.0.0.1"}});
    Response r2 = client.Send(empty.message);
    EXPECT_EQ(r2.status, 204);
    EXPECT_EQ(r2.error, 0);
    // Sends the file's own Last-Modified back, so the server finds it unchanged and answers 304.
    Request cond("GET", "/hello.txt", {{"Host", "127.0.0.1"}, {"If-Modified-Since", r1.Header("Last-Modified")}});
    Response r3 = client.Send(cond.message);
    EXPECT_EQ(r3.status, 304);
    EXPECT_EQ(r3.body, "");
    // Still in step after all three bodiless replies.
    Request get("GET", "/hello.txt", {{"Host", "127.0.0.1"}});
    EXPECT_EQ(client.Send(get.message).body, "hello world");
}

TEST_F(NginxTest, ChunkedUploadWithTrailerIsStored) {
    ClientConnection client(loopback_, nginx_->HttpPort());
    ASSERT_TRUE(client.Ok());
    Request put("PUT", "/upload/chunked.txt", {{"Host", "127.0.0.1"}, {"Transfer-Encoding", "chunked"}});
    // Start rather than Send: the request has to be under way while the test thread is still
    // handing in the body.
    auto exchange = client.Start(put.message);
    // The parts make 6 + 40000 + 5 = 40011 bytes. The cursors point into these strings, which stay
    // alive until the exchange has ended.
    std::vector<std::string> parts = {"first-", std::string(40000, 'x'), "-last"};
    for (auto &part : parts) {
        tav_byte_cursor cursor = tav_byte_cursor_from_array(part.data(), part.size());
        tav_input_stream *stream = tav_input_stream_new_from_cursor(tav_default_allocator(), &cursor);
        tav_http1_chunk_options chunk{};
        chunk.chunk_data = stream;
        chunk.chunk_data_size = part.size();
        ASSERT_EQ(tav_http1_stream_write_chunk(exchange->stream, &chunk), 0);
        // The chunk may still be unsent here, so the stream's life must not depend on the test's
        // reference.
        tav_input_stream_release(stream);
    }
    tav_http_headers *trailer = tav_http_headers_new(tav_default_allocator());
    tav_http_headers_add(trailer, tav_byte_cursor_from_c_str("X-Checksum"), tav_byte_cursor_from_c_str("abc"));
    // Has to come before the empty chunk below, since the trailer is sent right behind the chunk
    // that ends the body.
    ASSERT_EQ(tav_http1_stream_add_chunked_trailer(exchange->stream, trailer), 0);
    tav_http_headers_release(trailer);
    // A chunk without data has size 0 and ends the body. Without it the server would go on waiting
    // for more.
    tav_http1_chunk_options last{};
    ASSERT_EQ(tav_http1_stream_write_chunk(exchange->stream, &last), 0);
    exchange->Wait();
    EXPECT_EQ(exchange->response.error, 0);
    EXPECT_EQ(exchange->response.status, 201);
    // The stored file holds the bare parts: no size lines and nothing of the trailer.
    EXPECT_EQ(ReadFile(nginx_->Root() + "/upload/chunked.txt"), parts[0] + parts[1] + parts[2]);
}

TEST_F(NginxTest, LargeDownloadPlainAndTls) {
    {
        ClientConnection client(loopback_, nginx_->HttpPort());
        ASSERT_TRUE(client.Ok());
        Request get("GET", "/big.bin", {{"Host", "127.0.0.1"}});
        Response response = client.Send(get.message);
        EXPECT_EQ(response.error, 0);
        // Compared through EXPECT_TRUE so that a mismatch prints the received size and not
        // megabytes of text.
        EXPECT_TRUE(response.body == *big_) << response.body.size();
    }
    // Offers just HTTP/1.1 through ALPN, which the version check below confirms.
    ClientTls tls("http/1.1");
    ClientConnection secure(loopback_, nginx_->HttpsPort(), &tls.options);
    ASSERT_TRUE(secure.Ok()) << secure.setupError;
    EXPECT_EQ(tav_http_connection_get_version(secure.connection), TAV_HTTP_VERSION_1_1);
    // The second round shows that the first 8 MiB left the TLS connection in step and open for
    // reuse.
    for (int i = 0; i < 2; ++i) {
        Request get("GET", "/big.bin", {{"Host", "127.0.0.1"}});
        Response response = secure.Send(get.message);
        EXPECT_EQ(response.error, 0);
        EXPECT_TRUE(response.body == *big_) << response.body.size();
    }
}

TEST_F(NginxTest, ManualWindowDeliversOnlyWhatTheWindowAllows) {
    // With manual management the window does not open by itself, and a start value of 0 holds back
    // even the first byte.
    ClientConnection client(loopback_, nginx_->HttpPort(), nullptr, [](tav_http_client_connection_options &o) {
        o.manual_window_management = true;
        o.initial_window_size = 0;
    });
    ASSERT_TRUE(client.Ok());
    Request get("GET", "/hello.txt", {{"Host", "127.0.0.1"}});
    auto exchange = client.Start(get.message);
    // Nothing of the reply is delivered (not even the status) until the window opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // -1 is the value from before a response. It is read through the waiter because the loop
    // thread writes the response.
    EXPECT_EQ(exchange->waiter.read([&] { return exchange->response.status; }), -1);
    tav_http_stream_update_window(exchange->stream, 0); // does nothing
    // Opens the window by 1048576 bytes, far more than the whole reply needs, so a single update
    // is enough.
    tav_http_stream_update_window(exchange->stream, 1 << 20);
    exchange->Wait();
    EXPECT_EQ(exchange->response.body, "hello world");
}

TEST(H1RawPeer, ReplyFramedByTheCloseIsReadToTheEnd) {
    Loopback loopback;
    // The reply has neither Content-Length nor chunks, so its body lasts until the connection
    // ends. That happens when the script returns and RawPeer closes the socket; the pause lets the
    // two halves arrive apart.
    RawPeer peer([](int fd) {
        RawPeer::ReadHead(fd);
        RawPeer::Write(fd, "HTTP/1.0 200 OK\r\nServer: old\r\n\r\nbody until ");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        RawPeer::Write(fd, "the close");
    });
    ClientConnection client(loopback, peer.Port());
    ASSERT_TRUE(client.Ok());
    Request get("GET", "/", {{"Host", "x"}});
    Response response = client.Send(get.message);
    EXPECT_EQ(response.error, 0);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "body until the close");
}

TEST(H1RawPeer, ReplyCutShortFailsTheStream) {
    Loopback loopback;
    // Promises 100 bytes, sends 11 and closes. As the length was declared, this close is an error
    // and not the end of the body, but the 11 bytes are still delivered.
    RawPeer peer([](int fd) {
        RawPeer::ReadHead(fd);
        RawPeer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
    });
    ClientConnection client(loopback, peer.Port());
    ASSERT_TRUE(client.Ok());
    Request get("GET", "/", {{"Host", "x"}});
    Response response = client.Send(get.message);
    EXPECT_NE(response.error, 0);
    EXPECT_EQ(response.body, "only a part");
}

TEST(H1RawPeer, UnsolicitedBytesCloseTheClientConnection) {
    Loopback loopback;
    // Answers without having been asked: no request is ever made, so the client has no stream
    // these bytes could belong to.
    RawPeer peer([](int fd) { RawPeer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
    ClientConnection client(loopback, peer.Port());
    ASSERT_TRUE(client.Ok());
    client.WaitShutdown();
    EXPECT_EQ(client.shutdownError, TAV_ERROR_INVALID_STATE);
}

TEST(H1RawPeer, FirstByteTimeOutShutsASilentConnectionDown) {
    Loopback loopback;
    // Takes the request in and then stays silent with the connection open, so the time-out is what
    // ends the exchange. Hold returns once the client has closed.
    RawPeer peer([](int fd) {
        RawPeer::ReadHead(fd);
        RawPeer::Hold(fd);
    });
    // Ten seconds for the whole connection against 100 ms for the stream below. If the wrong one
    // were used, the test would take a hundred times as long.
    ClientConnection client(loopback, peer.Port(), nullptr, [](tav_http_client_connection_options &o) {
        o.response_first_byte_timeout_ms = 10000;
    });
    ASSERT_TRUE(client.Ok());
    Request get("GET", "/", {{"Host", "x"}});
    Response response = client.Send(get.message, 100); // the stream's own setting wins
    EXPECT_EQ(response.error, TAV_ERROR_HTTP_RESPONSE_FIRST_BYTE_TIMEOUT);
    // The time-out ends more than the stream: the connection goes down too, with the same error.
    client.WaitShutdown();
    EXPECT_EQ(client.shutdownError, TAV_ERROR_HTTP_RESPONSE_FIRST_BYTE_TIMEOUT);
}

} // namespace

namespace {

// Bounds every wait of the tests below: a caught fault fails the test instead of hanging it.
constexpr std::chrono::milliseconds kLimit{5000};

// Reads and drops what the client sends until it closes the connection (or stays silent for 5 s).
void DrainUntilClosed(int fd) {
    // After five silent seconds read returns -1, which ends the loop just as a close does, so the
    // peer's thread can be joined.
    timeval silence{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

// A switch of protocols while another request is queued behind the switching one fails: so does the
// queued request, and the connection shuts down. The CONNECT's GET is queued from the test thread
// before the peer answers; the upgrade's GET from the 101's header callback on the loop thread,
// that is before the loop has taken the new stream in.
TEST(H1RawPeer, ConnectSwitchFailsWhileAnotherStreamIsQueued) {
    // `queueFromCallback` selects which thread starts the second request, and with it the moment
    // at which the client learns of it.
    struct Case {
        const char *name;
        const char *method;
        const char *target;
        Headers headers;
        const char *reply;
        bool queueFromCallback;
        int status;
        int error;
    };
    const Case cases[] = {
        {"CONNECT",
         "CONNECT",
         "origin:443",
         {{"Host", "origin:443"}},
         "HTTP/1.1 200 Connection established\r\n\r\n",
         false,
         200,
         TAV_ERROR_HTTP_PROTOCOL_SWITCH_FAILURE},
        {"upgrade",
         "GET",
         "/chat",
         {{"Host", "x"}, {"Upgrade", "echo"}, {"Connection", "Upgrade"}},
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n",
         true,
         101,
         TAV_ERROR_INVALID_STATE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loopback loopback;
        // In the upgrade case the peer may answer at once, since the answer itself triggers the
        // second request. In the CONNECT case it has to wait until the GET has been queued.
        std::atomic<bool> mayReply{c.queueFromCallback};
        RawPeer peer([&](int fd) {
            RawPeer::ReadHead(fd);
            // The destructor's shutdown does not reach this loop, so it has a limit of its own;
            // otherwise a test that gives up early would hang in the join.
            const auto until = std::chrono::steady_clock::now() + kLimit;
            while (!mayReply && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            RawPeer::Write(fd, c.reply);
            DrainUntilClosed(fd);
        });
        Request switching(c.method, c.target, c.headers);
        Request get("GET", "/", {{"Host", "x"}});
        // Declared before the client and so destroyed after it. In the upgrade case the loop
        // thread fills it.
        std::unique_ptr<Exchange> queued;
        ClientConnection client(loopback, peer.Port());
        ASSERT_TRUE(client.Ok());
        std::function<void()> queueOnFirstHeader = [&] {
            // Keeps it to one GET if the callback runs again. Assigning a second time would
            // destroy an exchange still in use.
            if (!queued)
                queued = client.Start(get.message);
        };
        auto switcher = client.Start(switching.message, 0, c.queueFromCallback ? queueOnFirstHeader : nullptr);
        if (!c.queueFromCallback) {
            queued = client.Start(get.message);
            // Set after Start has returned, so the 200 cannot reach the client before the GET is
            // queued.
            mayReply = true;
        }
        // The order matters: `queued` is read once the switching request has completed, when the
        // callback that fills it has already run.
        bool complete = switcher->WaitFor(kLimit) && queued && queued->WaitFor(kLimit);
        if (!complete) {
            // Ends every stream, so that none outlives its exchange.
            tav_http_connection_close(client.connection);
            switcher->WaitFor(kLimit);
            if (queued)
                queued->WaitFor(kLimit);
        }
        ASSERT_TRUE(complete) << "the switching request or the queued GET did not complete within " << kLimit.count()
                              << " ms";
        EXPECT_EQ(switcher->response.status, c.status);
        EXPECT_EQ(switcher->response.error, c.error);
        // The exact error is left open for the queued request; what counts is that it fails
        // instead of hanging or succeeding.
        EXPECT_NE(queued->response.error, 0);
        EXPECT_TRUE(client.WaitShutdownFor(kLimit))
            << "the connection did not shut down within " << kLimit.count() << " ms";
    }
}

// The peer answers and closes while most of the upload is still unsent, so a write can fail before
// the answer has been read; the answer waiting in the socket still completes the exchange.
TEST(H1RawPeer, ResponseCompleteBeforeTheUploadEndsStillSucceeds) {
    Loopback loopback;
    // Reads just the head, so the body piles up unread. The shutdown in both directions then makes
    // the client's further writes fail.
    RawPeer peer([](int fd) {
        RawPeer::ReadHead(fd);
        RawPeer::Write(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbig");
        shutdown(fd, SHUT_RDWR);
    });
    ClientConnection client(loopback, peer.Port());
    ASSERT_TRUE(client.Ok());
    // 64 << 20 is 67108864 bytes, far more than the socket buffers take, so most of the upload is
    // still waiting when the answer arrives.
    const std::string body(64 << 20, 'u');
    Request put("PUT", "/", {{"Host", "x"}, {"Content-Length", std::to_string(body.size())}}, body);
    auto exchange = client.Start(put.message);
    bool complete = exchange->WaitFor(kLimit);
    if (!complete) {
        // Forces the exchange to an end before it is destroyed; the ASSERT below then reports the
        // time-out.
        tav_http_connection_close(client.connection);
        exchange->WaitFor(kLimit);
    }
    ASSERT_TRUE(complete) << "the upload did not complete within " << kLimit.count() << " ms";
    EXPECT_EQ(exchange->response.status, 413);
    EXPECT_EQ(exchange->response.body, "big");
    EXPECT_EQ(exchange->response.error, 0);
}

} // namespace
