// Proxies: strategies and negotiators on their own, then connections through a small loopback proxy
// (tests/fakes/http_proxy.py): absolute-URI forwarding, CONNECT tunnels with TLS inside, 407 with
// basic credentials, the adaptive sequence, and proxies from the environment.
#include <cstdlib>
#include <fstream>

#include "http_test_support.h"
#include "support/log_capture.h"
#include "support/python.h"
#include "support/scoped_env.h"

extern "C" {
#include <tav/common/logging.h>
#include <tav/common/string.h>
#include <tav/http/proxy.h>
}

using namespace HttpTest;

namespace {

using quarry_test::ScopedEnv;

tav_byte_cursor C(const char *s) {
    return tav_byte_cursor_from_c_str(s);
}

// ---- strategies ----

struct TransformResult {
    int error = -1;
    bool forwarded = false;
};

TransformResult Transform(tav_http_proxy_negotiator *negotiator, tav_http_message *request) {
    TransformResult result;
    negotiator->strategy_vtable.tunnelling_vtable->connect_request_transform(
        negotiator,
        request,
        [](tav_http_message *, int error, void *ud) { static_cast<TransformResult *>(ud)->error = error; },
        [](tav_http_message *, void *ud) {
            static_cast<TransformResult *>(ud)->forwarded = true;
            static_cast<TransformResult *>(ud)->error = 0;
        },
        &result);
    return result;
}

std::string HeaderValue(tav_http_message *message, const char *name) {
    tav_byte_cursor value{};
    if (tav_http_headers_get(tav_http_message_get_headers(message), C(name), &value))
        return "<none>";
    return std::string(reinterpret_cast<const char *>(value.ptr), value.len);
}

TEST(ProxyStrategy, BasicAuthenticationHeaderAndSingleUse) {
    tav_allocator *alloc = tav_default_allocator();
    tav_http_proxy_strategy_basic_auth_options options{TAV_PROXY_CONNECTION_LEGACY, C("user"), C("")};
    EXPECT_EQ(tav_http_proxy_strategy_new_basic_auth(alloc, &options), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);

    options.proxy_connection_type = TAV_PROXY_CONNECTION_TUNNEL;
    tav_http_proxy_strategy *strategy = tav_http_proxy_strategy_new_basic_auth(alloc, &options);
    ASSERT_NE(strategy, nullptr);
    tav_http_proxy_negotiator *negotiator = tav_http_proxy_strategy_create_negotiator(strategy, alloc);
    tav_http_message *request = tav_http_message_new_request(alloc);
    TransformResult first = Transform(negotiator, request);
    EXPECT_TRUE(first.forwarded);
    EXPECT_EQ(HeaderValue(request, "Proxy-Authorization"), "Basic dXNlcjo="); // "user:" with the colon
    EXPECT_EQ(Transform(negotiator, request).error, TAV_ERROR_HTTP_PROXY_CONNECT_FAILED);
    EXPECT_EQ(tav_http_proxy_negotiator_get_retry_directive(negotiator), TAV_PROXY_RETRY_STOP);
    tav_http_message_release(request);
    tav_http_proxy_negotiator_release(negotiator);
    tav_http_proxy_strategy_release(strategy);
}

TEST(ProxyStrategy, OneTimeIdentityRefusesASecondConnect) {
    tav_allocator *alloc = tav_default_allocator();
    tav_http_proxy_strategy *strategy = tav_http_proxy_strategy_new_tunneling_one_time_identity(alloc);
    tav_http_proxy_negotiator *negotiator = tav_http_proxy_strategy_create_negotiator(strategy, alloc);
    tav_http_message *request = tav_http_message_new_request(alloc);
    EXPECT_TRUE(Transform(negotiator, request).forwarded);
    EXPECT_EQ(HeaderValue(request, "Proxy-Authorization"), "<none>");
    EXPECT_EQ(Transform(negotiator, request).error, TAV_ERROR_HTTP_PROXY_CONNECT_FAILED);
    tav_http_message_release(request);
    tav_http_proxy_negotiator_release(negotiator);
    tav_http_proxy_strategy_release(strategy);
    EXPECT_EQ(tav_http_proxy_strategy_create_negotiator(nullptr, alloc), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
}

tav_string *GoodToken(void *, int *error) {
    *error = 0;
    return tav_string_new_from_c_str(tav_default_allocator(), "TOKEN");
}

tav_string *FailingToken(void *, int *error) {
    *error = TAV_ERROR_HTTP_PROXY_STRATEGY_TOKEN_RETRIEVAL_FAILURE;
    return nullptr;
}

tav_string *ChallengeAnswer(void *, const tav_byte_cursor *challenge, int *error) {
    *error = 0;
    std::string answer = "answer-to-" + std::string(reinterpret_cast<const char *>(challenge->ptr), challenge->len);
    return tav_string_new_from_c_str(tav_default_allocator(), answer.c_str());
}

TEST(ProxyStrategy, SequenceReportsRetryableUntilTheLastStep) {
    tav_allocator *alloc = tav_default_allocator();
    tav_http_proxy_strategy_tunneling_kerberos_options failing{FailingToken, nullptr};
    tav_http_proxy_strategy *parts[2] = {
        tav_http_proxy_strategy_new_tunneling_kerberos(alloc, &failing),
        tav_http_proxy_strategy_new_tunneling_kerberos(alloc, &failing)};
    tav_http_proxy_strategy_tunneling_sequence_options options{parts, 2};
    tav_http_proxy_strategy *sequence = tav_http_proxy_strategy_new_tunneling_sequence(alloc, &options);
    tav_http_proxy_strategy_release(parts[0]);
    tav_http_proxy_strategy_release(parts[1]);
    tav_http_proxy_negotiator *negotiator = tav_http_proxy_strategy_create_negotiator(sequence, alloc);
    tav_http_message *request = tav_http_message_new_request(alloc);
    EXPECT_EQ(Transform(negotiator, request).error, TAV_ERROR_HTTP_PROXY_CONNECT_FAILED_RETRYABLE);
    EXPECT_EQ(tav_http_proxy_negotiator_get_retry_directive(negotiator), TAV_PROXY_RETRY_NEW_CONNECTION);
    EXPECT_EQ(Transform(negotiator, request).error, TAV_ERROR_HTTP_PROXY_CONNECT_FAILED);
    EXPECT_EQ(tav_http_proxy_negotiator_get_retry_directive(negotiator), TAV_PROXY_RETRY_STOP);
    tav_http_message_release(request);
    tav_http_proxy_negotiator_release(negotiator);
    tav_http_proxy_strategy_release(sequence);
}

TEST(ProxyStrategy, AdaptiveRunsIdentityKerberosThenNtlm) {
    tav_allocator *alloc = tav_default_allocator();
    tav_http_proxy_strategy_tunneling_ntlm_options incomplete{GoodToken, nullptr, nullptr};
    tav_http_proxy_strategy_tunneling_adaptive_options bad{nullptr, &incomplete};
    EXPECT_EQ(tav_http_proxy_strategy_new_tunneling_adaptive(alloc, &bad), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);

    tav_http_proxy_strategy_tunneling_kerberos_options kerberos{GoodToken, nullptr};
    tav_http_proxy_strategy_tunneling_ntlm_options ntlm{GoodToken, ChallengeAnswer, nullptr};
    tav_http_proxy_strategy_tunneling_adaptive_options options{&kerberos, &ntlm};
    tav_http_proxy_strategy *adaptive = tav_http_proxy_strategy_new_tunneling_adaptive(alloc, &options);
    ASSERT_NE(adaptive, nullptr);
    tav_http_proxy_negotiator *negotiator = tav_http_proxy_strategy_create_negotiator(adaptive, alloc);
    const auto *vtable = negotiator->strategy_vtable.tunnelling_vtable;
    std::vector<std::string> sent;
    for (int step = 0; step < 4; ++step) {
        tav_http_message *request = tav_http_message_new_request(alloc);
        EXPECT_TRUE(Transform(negotiator, request).forwarded) << step;
        sent.push_back(HeaderValue(request, "Proxy-Authorization"));
        tav_http_message_release(request);
        // The proxy refuses, naming a challenge on the NTLM credential step.
        tav_http_header challenge{C("Proxy-Authenticate"), C("CHALLENGE"), TAV_HTTP_HEADER_COMPRESSION_USE_CACHE};
        vtable->on_incoming_headers_callback(negotiator, TAV_HTTP_HEADER_BLOCK_MAIN, &challenge, step == 2 ? 1 : 0);
        vtable->on_status_callback(negotiator, 407);
        if (step < 3) {
            EXPECT_EQ(
                tav_http_proxy_negotiator_get_retry_directive(negotiator),
                step == 2 ? TAV_PROXY_RETRY_CURRENT_CONNECTION : TAV_PROXY_RETRY_NEW_CONNECTION)
                << step;
        }
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"<none>", "Negotiate TOKEN", "NTLM TOKEN", "NTLM answer-to-CHALLENGE"}));
    EXPECT_EQ(tav_http_proxy_negotiator_get_retry_directive(negotiator), TAV_PROXY_RETRY_STOP);
    tav_http_proxy_negotiator_release(negotiator);
    tav_http_proxy_strategy_release(adaptive);
}

// ---- connections through the loopback proxy ----

class Proxy {
  public:
    explicit Proxy(const std::string &auth = "none") {
        log_ = dir_.Path() + "/proxy.log";
        WriteFile(log_, "");
        if (process_.Start(
                {quarry_test::PythonInterpreter(), std::string(QUARRY_FAKES_DIR) + "/http_proxy.py", log_, auth})) {
            port_ = process_.ReadPort();
        }
    }
    int Port() const { return port_; }
    std::vector<std::string> Log() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

  private:
    TempDir dir_;
    std::string log_;
    ChildProcess process_;
    int port_ = 0;
};

class ProxyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        nginx_ = new Nginx(std::vector<std::pair<std::string, std::string>>{{"hello.txt", "hello world"}});
    }
    static void TearDownTestSuite() { delete nginx_; }
    void SetUp() override { ASSERT_TRUE(nginx_->Started()); }
    static Nginx *nginx_;
    Loopback loopback_;
};
Nginx *ProxyTest::nginx_ = nullptr;

ClientConnection::Tweak ViaProxy(tav_http_proxy_options *proxy, const char *host = nullptr) {
    return [proxy, host](tav_http_client_connection_options &o) {
        o.proxy_options = proxy;
        if (host)
            o.host_name = C(host);
    };
}

TEST_F(ProxyTest, ForwardingRewritesTheTargetToAnAbsoluteUri) {
    Proxy proxy("basic:alice:secret");
    ASSERT_NE(proxy.Port(), 0);
    tav_http_proxy_options options{};
    options.connection_type = TAV_PROXY_CONNECTION_LEGACY;
    options.host = C("127.0.0.1");
    options.port = static_cast<uint32_t>(proxy.Port());
    options.auth_type = TAV_PROXY_AUTH_BASIC;
    options.auth_username = C("alice");
    options.auth_password = C("secret");
    ClientConnection client(loopback_, nginx_->HttpPort(), nullptr, ViaProxy(&options));
    ASSERT_TRUE(client.Ok()) << client.setupError;
    Request get("GET", "/hello.txt?b=1", {{"Host", "127.0.0.1"}});
    Response response = client.Send(get.message);
    EXPECT_EQ(response.error, 0);
    EXPECT_EQ(response.body, "hello world");
    const std::string port = std::to_string(nginx_->HttpPort());
    EXPECT_EQ(
        proxy.Log(),
        (std::vector<std::string>{"GET http://127.0.0.1:" + port + "/hello.txt?b=1 Basic YWxpY2U6c2VjcmV0"}));
}

TEST_F(ProxyTest, TunnelCarriesTlsToTheOrigin) {
    Proxy proxy;
    tav_http_proxy_options options{};
    options.connection_type = TAV_PROXY_CONNECTION_LEGACY;
    options.host = C("127.0.0.1");
    options.port = static_cast<uint32_t>(proxy.Port());
    ClientTls tls("http/1.1");
    ClientConnection client(loopback_, nginx_->HttpsPort(), &tls.options, ViaProxy(&options, "localhost"));
    ASSERT_TRUE(client.Ok()) << client.setupError;
    for (int i = 0; i < 2; ++i) {
        Request get("GET", "/hello.txt", {{"Host", "localhost"}});
        Response response = client.Send(get.message);
        EXPECT_EQ(response.error, 0);
        EXPECT_EQ(response.body, "hello world");
    }
    EXPECT_EQ(
        proxy.Log(), (std::vector<std::string>{"CONNECT localhost:" + std::to_string(nginx_->HttpsPort()) + " -"}));
}

TEST_F(ProxyTest, ProxyAuthenticationRequiredWithBasicCredentials) {
    Proxy proxy("basic:alice:secret");
    ClientTls tls("http/1.1");
    for (const char *password : {"wrong", "secret"}) {
        tav_http_proxy_options options{};
        options.connection_type = TAV_PROXY_CONNECTION_TUNNEL;
        options.host = C("127.0.0.1");
        options.port = static_cast<uint32_t>(proxy.Port());
        options.auth_type = TAV_PROXY_AUTH_BASIC;
        options.auth_username = C("alice");
        options.auth_password = C(password);
        ClientConnection client(loopback_, nginx_->HttpsPort(), &tls.options, ViaProxy(&options, "localhost"));
        if (std::string(password) == "wrong") {
            EXPECT_FALSE(client.Ok());
            EXPECT_EQ(client.setupError, TAV_ERROR_HTTP_PROXY_CONNECT_FAILED);
            EXPECT_EQ(client.setupCalls, 1);
        } else {
            ASSERT_TRUE(client.Ok()) << client.setupError;
            Request get("GET", "/hello.txt", {{"Host", "localhost"}});
            EXPECT_EQ(client.Send(get.message).body, "hello world");
        }
    }
}

TEST_F(ProxyTest, AdaptiveSequenceRetriesOnANewConnectionWithAToken) {
    Proxy proxy("negotiate:TOKEN");
    tav_http_proxy_strategy_tunneling_kerberos_options kerberos{GoodToken, nullptr};
    tav_http_proxy_strategy_tunneling_adaptive_options adaptive_options{&kerberos, nullptr};
    tav_http_proxy_strategy *adaptive =
        tav_http_proxy_strategy_new_tunneling_adaptive(tav_default_allocator(), &adaptive_options);
    tav_http_proxy_options options{};
    options.connection_type = TAV_PROXY_CONNECTION_TUNNEL;
    options.host = C("127.0.0.1");
    options.port = static_cast<uint32_t>(proxy.Port());
    options.proxy_strategy = adaptive;
    ClientTls tls("http/1.1");
    {
        ClientConnection client(loopback_, nginx_->HttpsPort(), &tls.options, ViaProxy(&options, "localhost"));
        ASSERT_TRUE(client.Ok()) << client.setupError;
        EXPECT_EQ(client.setupCalls, 1);
        Request get("GET", "/hello.txt", {{"Host", "localhost"}});
        EXPECT_EQ(client.Send(get.message).body, "hello world");
    }
    const std::string target = "CONNECT localhost:" + std::to_string(nginx_->HttpsPort());
    EXPECT_EQ(proxy.Log(), (std::vector<std::string>{target + " -", target + " Negotiate TOKEN"}));
    tav_http_proxy_strategy_release(adaptive);
}

TEST_F(ProxyTest, EnvironmentProxyIsUsedAndItsCredentialsStayOutOfTheLog) {
    // The lower-case variable is read first: one the machine sets must not take the connection elsewhere.
    ScopedEnv noLowerCaseProxy("http_proxy", nullptr);
    Proxy proxy("basic:bob:hunter2");
    tav_http_proxy_env_var_settings settings{};
    settings.env_var_type = TAV_PROXY_ENV_ENABLE;
    auto tweak = [&settings](tav_http_client_connection_options &o) { o.proxy_ev_settings = &settings; };
    {
        // Nothing set: a direct connection.
        ClientConnection direct(loopback_, nginx_->HttpPort(), nullptr, tweak);
        ASSERT_TRUE(direct.Ok());
        Request get("GET", "/hello.txt", {{"Host", "127.0.0.1"}});
        EXPECT_EQ(direct.Send(get.message).body, "hello world");
        EXPECT_TRUE(proxy.Log().empty());
    }
    ScopedEnv env("HTTP_PROXY", "http://bob:hunter2@127.0.0.1:" + std::to_string(proxy.Port()));
    quarry_test::LogCapture capture;
    {
        ClientConnection client(loopback_, nginx_->HttpPort(), nullptr, tweak);
        ASSERT_TRUE(client.Ok()) << client.setupError;
        Request get("GET", "/hello.txt", {{"Host", "127.0.0.1"}});
        EXPECT_EQ(client.Send(get.message).body, "hello world");
    }
    const std::string log = capture.Text();
    ASSERT_EQ(proxy.Log().size(), 1u);
    EXPECT_NE(proxy.Log()[0].find("Basic Ym9iOmh1bnRlcjI="), std::string::npos);
    EXPECT_NE(log.find("HTTP_PROXY environment found, http://127.0.0.1:"), std::string::npos);
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("Ym9iOmh1bnRlcjI="), std::string::npos);
}

TEST_F(ProxyTest, ProxyCertificateChecksGoOffOnlyForAnExplicitTrueValue) {
    // nginx's TLS port plays an HTTPS proxy whose certificate the system store does not trust; it
    // refuses CONNECT, so a connection that got past TLS fails with the CONNECT error instead.
    tav_http_proxy_env_var_settings settings{};
    settings.env_var_type = TAV_PROXY_ENV_ENABLE;
    settings.connection_type = TAV_PROXY_CONNECTION_TUNNEL;
    auto tweak = [&settings](tav_http_client_connection_options &o) { o.proxy_ev_settings = &settings; };
    ScopedEnv noLowerCaseProxy("http_proxy", nullptr);
    ScopedEnv env("HTTP_PROXY", "https://127.0.0.1:" + std::to_string(nginx_->HttpsPort()));
    for (const char *value : {"0", "false", "", "1", "TRUE"}) {
        ScopedEnv noVerify("TAV_PROXY_NO_VERIFY_PEER", value);
        quarry_test::LogCapture capture;
        int error = 0;
        {
            ClientConnection client(loopback_, nginx_->HttpPort(), nullptr, tweak);
            error = client.setupError;
            EXPECT_FALSE(client.Ok());
        }
        const std::string log = capture.Text();
        const bool off = std::string(value) == "1" || std::string(value) == "TRUE";
        if (off) {
            EXPECT_EQ(error, TAV_ERROR_HTTP_PROXY_CONNECT_FAILED) << value;
            EXPECT_NE(log.find("TAV_PROXY_NO_VERIFY_PEER is set"), std::string::npos) << value;
        } else {
            EXPECT_NE(error, TAV_ERROR_HTTP_PROXY_CONNECT_FAILED) << value;
            EXPECT_NE(error, 0) << value;
            EXPECT_EQ(log.find("TAV_PROXY_NO_VERIFY_PEER is set"), std::string::npos) << value;
        }
    }
}

TEST(ProxyOptions, ChecksAndRawChannelRequirements) {
    tav_http_proxy_options forward{};
    forward.connection_type = TAV_PROXY_CONNECTION_FORWARD;
    forward.host = C("127.0.0.1");
    ClientTls tls;
    tav_http_client_connection_options options{};
    options.proxy_options = &forward;
    options.tls_options = &tls.options;
    EXPECT_EQ(tav_http_options_validate_proxy_configuration(&options), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_STATE);
    tav_http_proxy_strategy *tunnel_strategy =
        tav_http_proxy_strategy_new_tunneling_one_time_identity(tav_default_allocator());
    forward.proxy_strategy = tunnel_strategy;
    options.tls_options = nullptr;
    EXPECT_EQ(tav_http_options_validate_proxy_configuration(&options), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_STATE);
    tav_http_proxy_strategy_release(tunnel_strategy);
    forward.proxy_strategy = nullptr;

    Loopback loopback;
    tav_http_proxy_options tunnel{};
    tunnel.connection_type = TAV_PROXY_CONNECTION_TUNNEL;
    tunnel.host = C("127.0.0.1");
    tav_socket_channel_bootstrap_options channel{};
    channel.bootstrap = loopback.client;
    channel.host_name = "localhost";
    EXPECT_EQ(tav_http_proxy_new_socket_channel(&channel, &tunnel), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);

    tav_http_proxy_config *legacy = tav_http_proxy_config_new_from_proxy_options(tav_default_allocator(), &forward);
    ASSERT_NE(legacy, nullptr);
    tav_http_proxy_config_destroy(legacy);
    forward.connection_type = TAV_PROXY_CONNECTION_LEGACY;
    forward.proxy_strategy = nullptr;
    EXPECT_EQ(tav_http_proxy_config_new_from_proxy_options(tav_default_allocator(), &forward), nullptr);
}

} // namespace

extern "C" {
#include <tav/http/private/proxy_impl.h>
}

namespace {

TEST(ProxyForwarding, RewritesPathsToAbsoluteUris) {
    Loopback loopback;
    tav_socket_options socket_options{};
    tav_http_proxy_options proxy{};
    proxy.connection_type = TAV_PROXY_CONNECTION_LEGACY;
    proxy.host = C("proxy.local");
    proxy.port = 3128;
    tav_http_client_connection_options options{};
    options.self_size = sizeof options;
    options.allocator = tav_default_allocator();
    options.bootstrap = loopback.client;
    options.host_name = C("origin.local");
    options.port = 8080;
    options.socket_options = &socket_options;
    options.proxy_options = &proxy;
    tav_http_proxy_user_data *record =
        tav_http_proxy_user_data_new(tav_default_allocator(), &options, nullptr, nullptr);
    ASSERT_NE(record, nullptr);
    struct {
        const char *method, *path, *expected;
    } cases[] = {
        {"GET", "/a?b=1", "http://origin.local:8080/a?b=1"},
        {"GET", "/", "http://origin.local:8080/"},
        {"OPTIONS", "*", "http://origin.local:8080"}};
    for (auto &c : cases) {
        tav_http_message *request = tav_http_message_new_request(tav_default_allocator());
        tav_http_message_set_request_method(request, C(c.method));
        tav_http_message_set_request_path(request, C(c.path));
        ASSERT_EQ(tav_http_rewrite_uri_for_proxy_request(request, record), 0);
        tav_byte_cursor path{};
        tav_http_message_get_request_path(request, &path);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(path.ptr), path.len), c.expected) << c.path;
        tav_http_message_release(request);
    }
    tav_http_proxy_user_data_destroy(record);

    // A TLS origin cannot be reached by forwarding.
    ClientTls tls;
    proxy.connection_type = TAV_PROXY_CONNECTION_FORWARD;
    options.tls_options = &tls.options;
    options.on_setup = [](tav_http_connection *, int, void *) {};
    EXPECT_EQ(tav_http_client_connect(&options), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_STATE);
}

} // namespace
