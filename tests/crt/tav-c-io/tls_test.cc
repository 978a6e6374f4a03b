// TLS against `openssl s_server` on 127.0.0.1 with an OS-chosen port, certificates made by the
// openssl command line in a temporary directory: handshake, ALPN, custom CAs, host names, verification
// off, mutual TLS with PEM and PKCS#12 identities, close_notify, and the reader's window over decrypted bytes.
#include "bootstrap_test_support.h"
#include "support/child_process.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>

extern "C" {
#include <tav/common/file.h>
#include <tav/io/tls_channel_handler.h>
}

namespace {

// Set by make_certificates before the first TlsFixture test and removed after the last. It stays
// empty when only the tests without that fixture run.
std::string s_dir;

// True only for exit status 0. The shell also gives another status when the program is missing, so
// an absent openssl shows up as a failed assertion in the caller, though without its message, as
// the output is dropped.
bool run(const std::string &command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string and
// no error.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Makes two self-signed authorities and two leaf certificates, both signed by ca1. ca2 signs
// nothing, so a test can name a valid authority that is the wrong one. The order is fixed:
// authorities, then leaves, then the PKCS#12 files built from the client's leaf.
void make_certificates() {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char templ[] = "/tmp/tav_io_tls_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    s_dir = templ;
    const std::string d = s_dir + "/";
    std::ofstream(d + "server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n";
    std::ofstream(d + "client.ext") << "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";
    for (const char *ca : {"ca1", "ca2"}) {
        ASSERT_TRUE(
            run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + d + ca +
                ".key -out " + d + ca + ".pem -subj /CN=" + ca +
                " -addext basicConstraints=critical,CA:TRUE -addext "
                "keyUsage=critical,keyCertSign,cRLSign"));
    }
    for (const char *leaf : {"server", "client"}) {
        ASSERT_TRUE(run(
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + leaf + ".key -out " +
            d + leaf + ".csr -subj /CN=" + (std::string(leaf) == "server" ? "localhost" : "client")));
        // By default openssl x509 -req does not take extensions over from the request, so each
        // leaf gets them from its own .ext file. -CAcreateserial makes the authority's serial
        // number file when there is none yet.
        ASSERT_TRUE(
            run("openssl x509 -req -days 2 -in " + d + leaf + ".csr -CA " + d + "ca1.pem -CAkey " + d +
                "ca1.key -CAcreateserial -out " + d + leaf + ".pem -extfile " + d + leaf + ".ext"));
    }
    ASSERT_TRUE(
        run("openssl pkcs12 -export -in " + d + "client.pem -inkey " + d + "client.key -out " + d +
            "client.p12 -passout pass:secret"));
    // Holds the certificate without its private key, for the test that expects such a file to be
    // refused.
    ASSERT_TRUE(
        run("openssl pkcs12 -export -nokeys -in " + d + "client.pem -out " + d + "nokey.p12 -passout pass:secret"));
}

// One `openssl s_server -rev` (each line comes back reversed) for one connection.
class SServer {
  public:
    // Returns once the server has printed its port, so a client can connect straight away; when
    // the start fails, port() stays 0. The server ends after one connection, so every handshake
    // needs an SServer of its own. The extra arguments are added after the fixed ones.
    explicit SServer(const std::vector<std::string> &extra) {
        std::vector<std::string> args = {
            "openssl",
            "s_server",
            "-accept",
            "127.0.0.1:0",
            "-cert",
            s_dir + "/server.pem",
            "-key",
            s_dir + "/server.key",
            "-rev",
            "-naccept",
            "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        quarry_test::ChildOptions options;
        options.input = quarry_test::ChildStream::kNull;
        options.errors_to = "/dev/null";
        EXPECT_TRUE(process_.Start(args, options));
        // "ACCEPT 127.0.0.1:<port>" once it listens (port 0 when it ended first).
        for (int i = 0; i < 50; ++i) {
            // At most 50 lines are read, so endless output of another kind cannot keep the
            // constructor here.
            const std::string line = process_.ReadLine();
            const size_t at = line.find("ACCEPT 127.0.0.1:");
            if (at != std::string::npos) {
                port_ = static_cast<uint16_t>(std::atoi(line.c_str() + at + strlen("ACCEPT 127.0.0.1:")));
                break;
            }
            // An ACCEPT line in another form, or an empty line from a process that has ended,
            // means that no port will come. An empty line from a running process is just skipped.
            if (line.find("ACCEPT ") != std::string::npos || (line.empty() && !process_.Running()))
                break;
        }
    }
    // Needed when no client ever connected, as the server would then go on waiting for its one
    // connection.
    ~SServer() { process_.Terminate(); }
    uint16_t port() const { return port_; }

  private:
    quarry_test::ChildProcess process_;
    uint16_t port_ = 0;
};

// A test fills ctx_options, calls trust if it needs a custom authority, and then make_context,
// which builds ctx from these options and conn_options from ctx. Whatever belongs to the context
// must be set before make_context; a server name is set on conn_options after it.
struct TlsFixture : BootstrapFixture {
    static void SetUpTestSuite() { make_certificates(); }
    static void TearDownTestSuite() { run("rm -rf " + s_dir); }

    tav_tls_ctx_options ctx_options{};
    tav_tls_ctx *ctx = nullptr;
    tav_tls_connection_options conn_options{};

    // Undoes the set-up in reverse, before the base fixture takes down its own part. It also runs
    // for tests that never call make_context, so the calls here meet a null ctx and zeroed
    // options.
    void TearDown() override {
        tav_tls_connection_options_clean_up(&conn_options);
        tav_tls_ctx_release(ctx);
        tav_tls_ctx_options_clean_up(&ctx_options);
        BootstrapFixture::TearDown();
    }

    // Works once for a set of options, since a second override fails with TAV_ERROR_INVALID_STATE.
    // A failed ASSERT leaves only this helper, and the test goes on.
    void trust(const char *ca) {
        std::string pem = read_file(s_dir + "/" + ca + ".pem");
        tav_byte_cursor cursor = tav_byte_cursor_from_array(pem.data(), pem.size());
        ASSERT_EQ(tav_tls_ctx_options_override_default_trust_store(&ctx_options, &cursor), 0);
    }

    void make_context() {
        ctx = tav_tls_client_ctx_new(alloc, &ctx_options);
        ASSERT_NE(ctx, nullptr) << tav_error_name(tav_last_error());
        tav_tls_connection_options_init_from_ctx(&conn_options, ctx);
    }

    // Connects to the server, and when set up, sends a line and waits for it reversed.
    int handshake(ClientConnection *conn, SServer &server, const char *host = "localhost") {
        tav_socket_options options = stream_options(TAV_SOCKET_IPV4);
        // The newline ends the line for s_server, which reverses the text in front of it:
        // "hello\n" comes back as "olleh\n", the 6 bytes awaited below.
        conn->greeting = "hello\n";
        EXPECT_EQ(connect(conn, host, server.port(), &options, &conn_options), 0);
        conn->waiter.wait([&] { return conn->setup_calls > 0; });
        if (conn->setup_error == 0) {
            // Also ends on a shutdown, so a connection lost after setup fails the comparison below
            // instead of waiting forever for the bytes.
            conn->waiter.wait([&] { return conn->capture->received.size() >= 6 || conn->shutdown_calls > 0; });
            EXPECT_EQ(conn->capture->received, "olleh\n");
        }
        // When this is not 0 there is no channel, and the caller must not try to close one.
        return conn->setup_error;
    }

    static tav_channel_handler *tls_handler(tav_channel *channel) {
        // Relies on the order of the slots: the TLS handler sits directly to the right of the
        // first one. Only for a channel that was set up with TLS options and is still up.
        return tav_channel_get_first_slot(channel)->adj_right->handler;
    }
};

TEST_F(TlsFixture, HandshakeWithCustomCaNegotiatesH2AndTheHostNameFromTheRequest) {
    SServer server({"-alpn", "h2,http/1.1"});
    ASSERT_NE(server.port(), 0);
    tav_tls_ctx_options_init_default_client(&ctx_options, alloc);
    trust("ca1");
    // The separator is a semicolon here, while the -alpn option of s_server takes commas.
    ASSERT_EQ(tav_tls_ctx_options_set_alpn_list(&ctx_options, "h2;http/1.1"), 0);
    make_context();
    ClientConnection conn;
    ASSERT_EQ(handshake(&conn, server), 0);
    tav_byte_buf protocol = tav_tls_handler_protocol(tls_handler(conn.channel));
    // The buffer carries a length, so the string is built from both and does not depend on a
    // terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(protocol.buffer), protocol.len), "h2");
    // No server name was given: the host name of the request became the server name.
    tav_byte_buf name = tav_tls_handler_server_name(tls_handler(conn.channel));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(name.buffer), name.len), "localhost");
    close_client(&conn);
    EXPECT_EQ(conn.shutdown_calls, 1);
}

// The server's certificate comes from ca1 while the client accepts only ca2. The failure is
// reported through the setup callback, and as no channel was handed over there is nothing to
// report a shutdown for.
TEST_F(TlsFixture, CustomCaOfAnotherIssuerFailsWithoutShutdownCallback) {
    SServer server({});
    tav_tls_ctx_options_init_default_client(&ctx_options, alloc);
    trust("ca2");
    make_context();
    ClientConnection conn;
    EXPECT_EQ(handshake(&conn, server), TAV_IO_TLS_ERROR_NEGOTIATION_FAILURE);
    EXPECT_EQ(conn.channel, nullptr);
    EXPECT_EQ(conn.shutdown_calls, 0);
}

TEST_F(TlsFixture, WrongHostNameFailsEvenWithTheRightCa) {
    SServer server({});
    tav_tls_ctx_options_init_default_client(&ctx_options, alloc);
    trust("ca1");
    make_context();
    tav_byte_cursor wrong = tav_byte_cursor_from_c_str("wrong.example");
    // Takes the place of the request's host name, localhost, which would have matched. The chain
    // is valid through ca1, so the name alone makes the handshake fail.
    ASSERT_EQ(tav_tls_connection_options_set_server_name(&conn_options, alloc, &wrong), 0);
    ClientConnection conn;
    EXPECT_EQ(handshake(&conn, server), TAV_IO_TLS_ERROR_NEGOTIATION_FAILURE);
}

// The server's certificate names IP:127.0.0.1 (and DNS:localhost): an address is checked against the
// certificate's addresses, never as a DNS name, through a custom CA and through the system store
// (here the private CA, made the system's through SSL_CERT_FILE).
TEST_F(TlsFixture, IpAddressesAreCheckedAgainstTheCertificatesAddresses) {
    struct Case {
        const char *server_name; // nullptr: the connected address is the name
        bool custom_ca;
        int expected;
    } cases[] = {
        {nullptr, true, 0},
        {"127.0.0.2", true, TAV_IO_TLS_ERROR_NEGOTIATION_FAILURE},
        {"::1", true, TAV_IO_TLS_ERROR_NEGOTIATION_FAILURE},
        {nullptr, false, 0},
        {"127.0.0.2", false, TAV_IO_TLS_ERROR_NEGOTIATION_FAILURE},
    };
    const char *saved = getenv("SSL_CERT_FILE");
    // Copied because the setenv below may invalidate what getenv returned. After that, saved
    // itself is only compared with null.
    const std::string saved_value = saved != nullptr ? saved : "";
    // OpenSSL consults this variable when the default store is loaded, so it has to be set before
    // make_context.
    setenv("SSL_CERT_FILE", (s_dir + "/ca1.pem").c_str(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(
            std::string(c.server_name ? c.server_name : "127.0.0.1") + (c.custom_ca ? " custom CA" : " system store"));
        SServer server({});
        ASSERT_NE(server.port(), 0);
        tav_tls_ctx_options_init_default_client(&ctx_options, alloc);
        if (c.custom_ca)
            trust("ca1");
        make_context();
        if (c.server_name != nullptr) {
            tav_byte_cursor name = tav_byte_cursor_from_c_str(c.server_name);
            ASSERT_EQ(tav_tls_connection_options_set_server_name(&conn_options, alloc, &name), 0);
        }
        ClientConnection conn;
        EXPECT_EQ(handshake(&conn, server, "127.0.0.1"), c.expected);
        // A refused handshake leaves no channel, so only the cases that expect 0 have one to
        // close.
        if (conn.channel != nullptr)
            close_client(&conn);
        // The next case uses the same fixture members again. They are cleaned up and also reset to
        // zero, because TearDown cleans them once more after the last case.
        tav_tls_connection_options_clean_up(&conn_options);
        conn_options = {};
        tav_tls_ctx_release(ctx);
        ctx = nullptr;
        tav_tls_ctx_options_clean_up(&ctx_options);
        ctx_options = {};
    }
    // The variable belongs to the whole process. Left at ca1.pem, it would make
    // SystemTrustStoreRejectsThePrivateCa accept the server.
    if (saved != nullptr) {
        setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
    } else {
        unsetenv("SSL_CERT_FILE");
    }
}

// Without a call to trust the system's store decides, and the authority made for these tests is
// not in it. That holds only while SSL_CERT_FILE does not name ca1.pem.
TEST_F(TlsFixture, SystemTrustStoreRejectsThePrivateCa) {
    SServer server({});
    tav_tls_ctx_options_init_default_client(&ctx_options, alloc);
    make_context();
    ClientConnection conn;
    EXPECT_EQ(handshake(&conn, server), TAV_IO_TLS_ERROR_NEGOTIATION_FAILURE);
}

TEST_F(TlsFixture, VerificationOffAcceptsAnUnverifiableServer) {
    SServer server({});
    tav_tls_ctx_options_init_default_client(&ctx_options, alloc);
    // The one change to the options compared with SystemTrustStoreRejectsThePrivateCa, where the
    // same server is refused. It has to come before make_context.
    tav_tls_ctx_options_set_verify_peer(&ctx_options, false);
    make_context();
    ClientConnection conn;
    EXPECT_EQ(handshake(&conn, server, "127.0.0.1"), 0);
    close_client(&conn);
}

TEST_F(TlsFixture, MutualTlsWithPemIdentity) {
    // -Verify with a capital V makes the client's certificate compulsory. In TLS 1.3 a client can
    // finish its handshake before the server has judged that certificate, so the reversed line
    // awaited in handshake is what proves that it was accepted.
    SServer server({"-Verify", "1", "-CAfile", s_dir + "/ca1.pem"});
    ASSERT_EQ(
        tav_tls_ctx_options_init_client_mtls_from_path(
            &ctx_options, alloc, (s_dir + "/client.pem").c_str(), (s_dir + "/client.key").c_str()),
        0);
    trust("ca1");
    make_context();
    ClientConnection conn;
    EXPECT_EQ(handshake(&conn, server), 0);
    close_client(&conn);
}

// The certificate and the key come from one file here, and the password has to be the one
// make_certificates gave to openssl pkcs12. The server demands a client certificate just as in the
// PEM test.
TEST_F(TlsFixture, MutualTlsWithPkcs12Identity) {
    SServer server({"-Verify", "1", "-CAfile", s_dir + "/ca1.pem"});
    tav_byte_cursor password = tav_byte_cursor_from_c_str("secret");
    ASSERT_EQ(
        tav_tls_ctx_options_init_client_mtls_pkcs12_from_path(
            &ctx_options, alloc, (s_dir + "/client.p12").c_str(), &password),
        0);
    trust("ca1");
    make_context();
    ClientConnection conn;
    EXPECT_EQ(handshake(&conn, server), 0);
    close_client(&conn);
}

// One file opens but has no key, the other has a key but cannot be opened. Filling the options
// succeeds for both, as it does not judge the contents; only creating the context does, and it
// gives the same error for both.
TEST_F(TlsFixture, Pkcs12WithoutIdentityOrWithWrongPasswordIsRejected) {
    struct Case {
        const char *file;
        const char *password;
    } cases[] = {{"nokey.p12", "secret"}, {"client.p12", "not-the-password"}};
    for (const Case &c : cases) {
        tav_tls_ctx_options options{};
        tav_byte_cursor password = tav_byte_cursor_from_c_str(c.password);
        ASSERT_EQ(
            tav_tls_ctx_options_init_client_mtls_pkcs12_from_path(
                &options, alloc, (s_dir + "/" + c.file).c_str(), &password),
            0);
        EXPECT_EQ(tav_tls_client_ctx_new(alloc, &options), nullptr) << c.file;
        EXPECT_EQ(tav_last_error(), TAV_IO_FILE_VALIDATION_FAILURE) << c.file;
        tav_tls_ctx_options_clean_up(&options);
    }
}

TEST_F(TlsFixture, PeerCloseNotifyShutsTheChannelDownWithoutError) {
    SServer server({});
    tav_tls_ctx_options_init_default_client(&ctx_options, alloc);
    trust("ca1");
    make_context();
    ClientConnection conn;
    ASSERT_EQ(handshake(&conn, server), 0);
    // "CLOSE" makes s_server end the session with a close notification.
    struct Send {
        tav_channel_task task;
        CaptureHandler *capture;
    } send{{}, conn.capture};
    // Writing belongs to the channel's thread, so it goes through a task. The task and its
    // argument are on the stack; the wait below keeps them alive, because the shutdown it waits
    // for is the answer to this write.
    tav_channel_task_init(
        &send.task,
        [](tav_channel_task *, void *arg, tav_task_status) { static_cast<Send *>(arg)->capture->write("CLOSE\n"); },
        &send,
        "send_close");
    tav_channel_schedule_task_now(conn.channel, &send.task);
    // close_client is not called: the shutdown has to come from the peer's notification alone, and
    // 0 shows that it counts as an orderly end.
    conn.waiter.wait([&] { return conn.shutdown_calls > 0; });
    EXPECT_EQ(conn.shutdown_error, 0);
}

// Uses the library at both ends. The server lists http/1.1 first, but the client offers only h2,
// so h2 is the one protocol they share.
TEST_F(TlsFixture, OwnServerAndClientNegotiateAlpnAndEcho) {
    tav_tls_ctx_options server_options{};
    ASSERT_EQ(
        tav_tls_ctx_options_init_default_server_from_path(
            &server_options, alloc, (s_dir + "/server.pem").c_str(), (s_dir + "/server.key").c_str()),
        0);
    // Server options start with verification off, whereas client options start with it on.
    EXPECT_FALSE(server_options.verify_peer);
    ASSERT_EQ(tav_tls_ctx_options_set_alpn_list(&server_options, "http/1.1;h2"), 0);
    tav_tls_ctx *server_ctx = tav_tls_server_ctx_new(alloc, &server_options);
    ASSERT_NE(server_ctx, nullptr);
    tav_tls_connection_options server_conn{};
    tav_tls_connection_options_init_from_ctx(&server_conn, server_ctx);

    ServerSide side;
    tav_socket_options options = stream_options(TAV_SOCKET_IPV4);
    tav_socket *listener = listen(&side, "127.0.0.1", &options, &server_conn);
    ASSERT_NE(listener, nullptr);
    tav_socket_endpoint bound{};
    tav_socket_get_bound_address(listener, &bound);

    tav_tls_ctx_options_init_default_client(&ctx_options, alloc);
    trust("ca1");
    ASSERT_EQ(tav_tls_ctx_options_set_alpn_list(&ctx_options, "h2"), 0);
    make_context();
    ClientConnection conn;
    conn.greeting = "through our own server";
    ASSERT_EQ(connect(&conn, "localhost", bound.port, &options, &conn_options), 0);
    conn.waiter.wait([&] { return conn.setup_calls > 0; });
    ASSERT_EQ(conn.setup_error, 0);
    conn.waiter.wait([&] { return conn.capture->received.size() >= conn.greeting.size(); });
    EXPECT_EQ(conn.capture->received, conn.greeting);
    tav_byte_buf protocol = tav_tls_handler_protocol(tls_handler(conn.channel));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(protocol.buffer), protocol.len), "h2");
    close_client(&conn);
    side.waiter.wait([&] { return side.shutdowns == 1; });
    // The clean-up goes from the user to the used: first the listener made with server_conn, then
    // server_conn, then the context it came from, and last the options.
    destroy_listener(&side, listener);
    tav_tls_connection_options_clean_up(&server_conn);
    tav_tls_ctx_release(server_ctx);
    tav_tls_ctx_options_clean_up(&server_options);
}

// Polls a waiter's state under its lock for up to ten seconds; false when `pred` never held.
bool poll_until(Waiter &waiter, const std::function<bool()> &pred) {
    // 1000 rounds of 10 ms make the ten seconds. The sleep is outside the block that holds the
    // lock, so the threads that change the state can get at it between two looks.
    for (int i = 0; i < 1000; ++i) {
        {
            auto lock = waiter.lock();
            if (pred()) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The right end of a client channel whose read window only the test opens: it keeps what it reads
// and gives no window back. Waits are bounded.
struct WindowedReader {
    // Part of the reader and not allocated separately. Its impl points back to the reader, so the
    // reader must not move or be freed while the channel has the handler.
    tav_channel_handler handler{};
    // The number of bytes the channel may deliver before open is called; it must be set before the
    // connect starts.
    size_t initial_window = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::string received;
    tav_channel *channel = nullptr;
    int setup_error = -1;
    bool set_up = false;
    bool shut_down = false;
    // Set by the handler's destroy function, whereas shut_down comes from the bootstrap's
    // callback. Only destroyed means that the channel has let go of the handler and the reader may
    // be freed.
    bool destroyed = false;
    // There is one task for each reader, so open must not be called again before the task has run.
    tav_channel_task open_task{};
    size_t open_by = 0;

    template <typename F> void update(F f) {
        std::lock_guard<std::mutex> guard(mutex);
        f();
        // Notifies with the mutex still held, so a waiting thread cannot return and free the
        // reader before notify_all is done.
        changed.notify_all();
    }
    // The predicate runs with the mutex held, so it must not call seen or update, which would lock
    // it again.
    bool wait_for(const std::function<bool()> &pred, int seconds = 4) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(seconds), pred);
    }
    std::string seen() {
        std::lock_guard<std::mutex> guard(mutex);
        return received;
    }

    static int process_read(tav_channel_handler *handler, tav_channel_slot *, tav_io_message *message) {
        auto *r = static_cast<WindowedReader *>(handler->impl);
        // The bytes are copied before the message is released, as its buffer goes with it. The
        // window is not opened again here, so each byte read uses it up for good: after 2 bytes a
        // window of 2 is closed.
        std::string data(reinterpret_cast<char *>(message->message_data.buffer), message->message_data.len);
        tav_mem_release(message->allocator, message);
        r->update([&] { r->received += data; });
        return 0;
    }
    static int process_write(tav_channel_handler *, tav_channel_slot *, tav_io_message *) {
        // This is the last handler in the channel, so nothing to its right can send a write
        // through it. The line sent in on_setup starts from its slot and does not pass here.
        return tav_raise_error(TAV_ERROR_UNSUPPORTED_OPERATION);
    }
    // No handler to the right has a window to pass on. The reader's own window is opened through
    // its slot, in open.
    static int increment_window(tav_channel_handler *, tav_channel_slot *, size_t) { return 0; }
    static int
    shutdown(tav_channel_handler *, tav_channel_slot *slot, tav_channel_direction dir, int error_code, bool now) {
        // Holds nothing that needs time to wind down, so each direction is reported complete at
        // once, with the arguments passed on unchanged.
        return tav_channel_slot_on_handler_shutdown_complete(slot, dir, error_code, now);
    }
    static size_t initial_window_size(tav_channel_handler *handler) {
        return static_cast<WindowedReader *>(handler->impl)->initial_window;
    }
    static size_t overhead(tav_channel_handler *) { return 0; }
    static void destroy(tav_channel_handler *handler) {
        auto *r = static_cast<WindowedReader *>(handler->impl);
        // Frees nothing, because the memory belongs to the test's unique_ptr, which waits for this
        // flag.
        r->update([&] { r->destroyed = true; });
    }
    // The entries are matched by position, so their order has to follow the fields of the vtable
    // type.
    static inline tav_channel_handler_vtable vtable = {
        process_read,
        process_write,
        increment_window,
        shutdown,
        initial_window_size,
        overhead,
        destroy,
        nullptr,
        nullptr,
        nullptr,
    };

    // Loop thread: becomes the channel's last handler and writes `line` towards the server.
    static void on_setup(tav_client_bootstrap *, int error_code, tav_channel *channel, void *user_data) {
        auto *r = static_cast<WindowedReader *>(user_data);
        // After an error there is no channel to join, but set_up is still reported below, so the
        // test's wait ends and finds setup_error.
        if (error_code == 0) {
            r->handler.vtable = &vtable;
            r->handler.alloc = tav_default_allocator();
            r->handler.impl = r;
            tav_channel_slot *slot = tav_channel_slot_new(channel);
            // The slot has to be in the channel before the message is sent from it, since the
            // message travels from there through the handlers on its left.
            tav_channel_slot_insert_end(channel, slot);
            tav_channel_slot_set_handler(slot, &r->handler);
            tav_channel_acquire_hold(channel); // released by the test once it is done with the channel
            const std::string line = "hello\n";
            tav_io_message *message =
                tav_channel_acquire_message_from_pool(channel, TAV_IO_MESSAGE_APPLICATION_DATA, line.size());
            memcpy(message->message_data.buffer, line.data(), line.size());
            message->message_data.len = line.size();
            // A message that could not be sent still belongs to the sender and is released here.
            // After a success it must not be touched again.
            if (tav_channel_slot_send_message(slot, message, TAV_CHANNEL_DIR_WRITE)) {
                tav_mem_release(message->allocator, message);
            }
        }
        // Comes last, and in one update, so a thread that sees set_up also finds the error and the
        // channel, with the handler already in its slot and ready for open.
        r->update([&] {
            r->set_up = true;
            r->setup_error = error_code;
            r->channel = channel;
        });
    }
    static void on_shutdown(tav_client_bootstrap *, int, tav_channel *, void *user_data) {
        auto *r = static_cast<WindowedReader *>(user_data);
        r->update([&] { r->shut_down = true; });
    }
    // Any thread: opens the window by `size` from the channel's thread.
    void open(size_t size) {
        // Set before the task is scheduled, so the task finds the right size on the channel's
        // thread.
        open_by = size;
        tav_channel_task_init(
            &open_task,
            [](tav_channel_task *, void *arg, tav_task_status status) {
                auto *r = static_cast<WindowedReader *>(arg);
                // A cancelled task leaves the window alone, since the channel is then no longer
                // running its tasks.
                if (status == TAV_TASK_STATUS_RUN_READY) {
                    tav_channel_slot_increment_read_window(r->handler.slot, r->open_by);
                }
            },
            this,
            "open_reader_window");
        tav_channel_schedule_task_now(channel, &open_task);
    }
};

// The server answers with one small record and then stays silent, so nothing but the opening of the
// reader's window can bring the rest: bytes the session holds (already decrypted, or still in the
// record) must wait while the window is closed and arrive once it opens.
TEST_F(TlsFixture, BufferedBytesWaitForTheReadersWindowAndArriveWhenItOpens) {
    tav_tls_ctx_options server_options{};
    ASSERT_EQ(
        tav_tls_ctx_options_init_default_server_from_path(
            &server_options, alloc, (s_dir + "/server.pem").c_str(), (s_dir + "/server.key").c_str()),
        0);
    tav_tls_ctx *server_ctx = tav_tls_server_ctx_new(alloc, &server_options);
    ASSERT_NE(server_ctx, nullptr);
    tav_tls_connection_options server_conn{};
    tav_tls_connection_options_init_from_ctx(&server_conn, server_ctx);
    tav_tls_ctx_options_init_default_client(&ctx_options, alloc);
    trust("ca1");
    make_context();

    // The echo "hello\n" has 6 bytes. A window of 2 lets "he" through and leaves 4 bytes that are
    // already decrypted; a window of 0 holds back all 6.
    const struct {
        size_t window;
        const char *first; // what the closed-down window lets through
    } cases[] = {{2, "he"}, {0, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.window);
        ServerSide side; // echoes the line back in one record
        tav_socket_options options = stream_options(TAV_SOCKET_IPV4);
        tav_socket *listener = listen(&side, "127.0.0.1", &options, &server_conn);
        ASSERT_NE(listener, nullptr);
        tav_socket_endpoint bound{};
        tav_socket_get_bound_address(listener, &bound);

        auto owned = std::make_unique<WindowedReader>(); // kept alive if the channel never lets go of it
        WindowedReader &reader = *owned;
        reader.initial_window = c.window;
        // A failed ASSERT inside this lambda leaves only the lambda, so the shutdown of the
        // connection and the listener below still takes place.
        [&] {
            tav_socket_channel_bootstrap_options connect_options{};
            connect_options.bootstrap = client;
            connect_options.host_name = "localhost";
            connect_options.port = bound.port;
            connect_options.socket_options = &options;
            connect_options.tls_options = &conn_options;
            // Makes the reader's window count, so that its small initial size can hold bytes back.
            connect_options.enable_read_back_pressure = true;
            connect_options.setup_callback = WindowedReader::on_setup;
            connect_options.shutdown_callback = WindowedReader::on_shutdown;
            connect_options.user_data = &reader;
            ASSERT_EQ(tav_client_bootstrap_new_socket_channel(&connect_options), 0);
            ASSERT_TRUE(reader.wait_for([&] { return reader.set_up; })) << "no setup callback";
            ASSERT_EQ(reader.setup_error, 0);

            // The echo has left the server; give it time to reach the client and see the window hold.
            ASSERT_TRUE(poll_until(side.waiter, [&] {
                return !side.captures.empty() && side.captures[0]->writes_completed > 0;
            })) << "the server did not answer";
            ASSERT_TRUE(reader.wait_for([&] { return reader.received.size() >= strlen(c.first) || reader.shut_down; }))
                << "got \"" << reader.seen() << "\"";
            // With the window of 0 the wait above holds at once, as strlen("") is 0. This pause is
            // what gives bytes that wrongly pass the window the time to show up.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_EQ(reader.seen(), c.first) << "not what the window lets through";

            // 65536 bytes is far more than the 4 or 6 still to come, so the window no longer
            // limits anything.
            reader.open(1 << 16);
            EXPECT_TRUE(reader.wait_for([&] { return reader.received == "hello\n"; }))
                << "the rest never came once the window opened; got \"" << reader.seen() << "\"";
        }();

        // Whatever happened above, the connection and the listener go before the fixture's loops.
        if (reader.channel != nullptr) {
            // The hold taken in on_setup keeps the channel's memory after its shutdown, so the
            // pointer is still good for releasing it. Only then can the channel be destroyed, and
            // the handler with it.
            tav_channel_shutdown(reader.channel, 0);
            EXPECT_TRUE(reader.wait_for([&] { return reader.shut_down; })) << "no shutdown";
            tav_channel_release_hold(reader.channel);
            if (!reader.wait_for([&] { return reader.destroyed; })) {
                ADD_FAILURE() << "the channel was never destroyed";
                // The reader is leaked here and not freed, since a channel that is still alive has
                // a pointer to the handler inside it.
                owned.release();
            }
        }
        EXPECT_TRUE(poll_until(side.waiter, [&] { return side.shutdowns == 1; })) << "the server kept the connection";
        destroy_listener(&side, listener);
    }
    tav_tls_connection_options_clean_up(&server_conn);
    tav_tls_ctx_release(server_ctx);
    tav_tls_ctx_options_clean_up(&server_options);
}

TEST(TlsOptions, SecondTrustStoreOverrideFailsAndBlocklessPemIsRefused) {
    tav_tls_ctx_options options{};
    tav_tls_ctx_options_init_default_client(&options, tav_default_allocator());
    EXPECT_TRUE(options.verify_peer);
    EXPECT_EQ(options.minimum_tls_version, TAV_IO_TLS_VER_SYS_DEFAULTS);
    // There is text before and after the block, with "trailer" directly behind the last newline.
    // Only the block itself, ending in that newline, may reach ca_file.
    const char *pem = "comment\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\ntrailer";
    tav_byte_cursor ca = tav_byte_cursor_from_c_str(pem);
    ASSERT_EQ(tav_tls_ctx_options_override_default_trust_store(&options, &ca), 0);
    EXPECT_EQ(
        std::string(reinterpret_cast<char *>(options.ca_file.buffer), options.ca_file.len),
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    // An authority is already set, so even the same one is refused and the first stays in place
    // until the clean-up.
    EXPECT_EQ(tav_tls_ctx_options_override_default_trust_store(&options, &ca), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_STATE);
    tav_tls_ctx_options_clean_up(&options);

    tav_byte_cursor not_pem = tav_byte_cursor_from_c_str("no blocks here");
    // The options were cleaned up above and are used again. A failed init has to leave no
    // certificate buffer behind, so there is nothing to clean up after it.
    EXPECT_EQ(tav_tls_ctx_options_init_client_mtls(&options, tav_default_allocator(), &not_pem, &not_pem), -1);
    EXPECT_EQ(options.certificate.buffer, nullptr);

    EXPECT_STREQ(tav_tls_hash_algorithm_str(TAV_TLS_HASH_UNKNOWN), "<UNKNOWN HASH ALGORITHM>");
    // An integer cast to the enum gets the same fallback text as the unknown value, and not a null
    // pointer.
    EXPECT_STREQ(tav_tls_hash_algorithm_str(static_cast<tav_tls_hash_algorithm>(6)), "<UNKNOWN HASH ALGORITHM>");
    EXPECT_STREQ(tav_tls_hash_algorithm_str(TAV_TLS_HASH_SHA256), "SHA256");
}

TEST(TlsOptions, ConnectionOptionsCarryATenSecondHandshakeTimeOut) {
    tav_tls_ctx_options options{};
    tav_tls_ctx_options_init_default_client(&options, tav_default_allocator());
    tav_tls_ctx *ctx = tav_tls_client_ctx_new(tav_default_allocator(), &options);
    ASSERT_NE(ctx, nullptr);
    tav_tls_connection_options conn{};
    tav_tls_connection_options_init_from_ctx(&conn, ctx);
    EXPECT_EQ(conn.timeout_ms, 10000u);
    tav_tls_connection_options copy{};
    ASSERT_EQ(tav_tls_connection_options_set_alpn_list(&conn, tav_default_allocator(), "h2"), 0);
    // Made after the ALPN list was set, so the copy must carry the list as well. Each of the two
    // is cleaned up on its own, so neither may rely on the other's strings.
    ASSERT_EQ(tav_tls_connection_options_copy(&copy, &conn), 0);
    EXPECT_STREQ(tav_string_c_str(copy.alpn_list), "h2");
    tav_tls_connection_options_clean_up(&copy);
    tav_tls_connection_options_clean_up(&conn);
    tav_tls_ctx_release(ctx);
    tav_tls_ctx_options_clean_up(&options);
}

// The text begins with FF FE, the byte order mark of little-endian UTF-16. It is put straight into
// the buffers, past the init functions that look for PEM blocks, so it is the creation of the
// context that has to refuse it.
TEST(TlsOptions, CertificateWithAUtf16MarkFailsContextCreation) {
    tav_tls_ctx_options options{};
    tav_tls_ctx_options_init_default_client(&options, tav_default_allocator());
    std::string text = "\xFF\xFE-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    tav_byte_buf_init_copy_from_cursor(
        &options.certificate, tav_default_allocator(), tav_byte_cursor_from_array(text.data(), text.size()));
    tav_byte_buf_init_copy_from_cursor(
        &options.private_key, tav_default_allocator(), tav_byte_cursor_from_array(text.data(), text.size()));
    EXPECT_EQ(tav_tls_client_ctx_new(tav_default_allocator(), &options), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_IO_FILE_VALIDATION_FAILURE);
    tav_tls_ctx_options_clean_up(&options);
}

TEST(AlpnHandler, RefusesAMessageWithoutTheProtocolTag) {
    tav_channel_handler *handler = tav_tls_alpn_handler_new(
        tav_default_allocator(),
        [](tav_channel_slot *, tav_byte_buf *, void *) -> tav_channel_handler * { return nullptr; },
        nullptr);
    ASSERT_NE(handler, nullptr);
    tav_io_message message{};
    message.message_tag = 0;
    // The slot is null, so the handler has to judge the tag before it uses the slot. The callback
    // given above, which would supply the next handler, is not needed for the refusal.
    EXPECT_EQ(handler->vtable->process_read_message(handler, nullptr, &message), -1);
    EXPECT_EQ(tav_last_error(), TAV_IO_MISSING_ALPN_MESSAGE);
    // The handler was never put into a slot, so no channel will destroy it and the test does so
    // through its vtable.
    handler->vtable->destroy(handler);
}

} // namespace
