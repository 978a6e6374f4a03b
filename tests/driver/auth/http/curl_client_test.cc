// The identity-provider HTTP client against loopback servers: TLS verification on and off against
// nginx, redirects followed or not (never from https to http), cookies kept between the steps of one client, the proxy and its
// bypass list, request bodies, header parsing, transfer failures, and a transfer the process's exit
// overlaps.
#include "auth/http/curl_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <tav/core/tav_sdk.h>
#include <tav/core/utils/process_exit.h>

#include "auth/providers/credentials_provider.h"
#include "loopback_support.h"

namespace {

using Tav::Http::HttpMethod;

class IdpCurlClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Tav::InitAPI(s_options); }
    static void TearDownTestSuite() { Tav::ShutdownAPI(s_options); }

    static std::string Body(const std::shared_ptr<Tav::Http::HttpResponse>& response) {
        return GetRequestBodyAsString(response->GetResponseBody());
    }
    static Tav::SDKOptions s_options;
};
Tav::SDKOptions IdpCurlClientTest::s_options;

TEST_F(IdpCurlClientTest, TlsIsVerifiedUnlessSwitchedOffAndRedirectsFollowThePolicy) {
    TavTest::Nginx nginx{{{"hello.txt", "hello over tls"}}};
    ASSERT_TRUE(nginx.Started());
    const std::string base = "https://127.0.0.1:" + std::to_string(nginx.HttpsPort());
    const auto& certs = TavTest::TestCertificates::Get();

    Tav::Client::ClientConfiguration trusted;
    trusted.caFile = certs.caFile;
    CurlHttpClient client(trusted);
    auto ok = client.MakeRequest(CreateHttpRequest(HttpMethod::HTTP_GET, base + "/moved", {}, ""));
    ASSERT_FALSE(ok->HasClientError()) << ok->GetClientErrorMessage();
    EXPECT_EQ(static_cast<int>(ok->GetResponseCode()), 200);
    EXPECT_EQ(Body(ok), "hello over tls");
    // A redirect from https to plain http is not followed: the sign-in stops there.
    auto downgrade = client.MakeRequest(CreateHttpRequest(HttpMethod::HTTP_GET, base + "/downgrade", {}, ""));
    ASSERT_TRUE(downgrade->HasClientError()) << "followed to " << downgrade->GetHeader("location");
    EXPECT_EQ(downgrade->GetClientErrorMessage().rfind("curlCode: 1, ", 0), 0u) << downgrade->GetClientErrorMessage();
    EXPECT_EQ(Body(downgrade), "");

    Tav::Client::ClientConfiguration untrusted;
    untrusted.caFile = certs.otherCaFile;
    auto refused =
        CurlHttpClient(untrusted).MakeRequest(CreateHttpRequest(HttpMethod::HTTP_GET, base + "/hello.txt", {}, ""));
    ASSERT_TRUE(refused->HasClientError());
    EXPECT_EQ(refused->GetClientErrorMessage().rfind("curlCode: ", 0), 0u);
    EXPECT_EQ(static_cast<int>(refused->GetResponseCode()), -1);

    untrusted.verifyTlsPeer = false;
    untrusted.redirectPolicy = Tav::Client::RedirectPolicy::NEVER;
    auto unverified =
        CurlHttpClient(untrusted).MakeRequest(CreateHttpRequest(HttpMethod::HTTP_GET, base + "/moved", {}, ""));
    ASSERT_FALSE(unverified->HasClientError()) << unverified->GetClientErrorMessage();
    EXPECT_EQ(static_cast<int>(unverified->GetResponseCode()), 301);
    EXPECT_EQ(unverified->GetHeader("location"), base + "/hello.txt");
}

TEST_F(IdpCurlClientTest, CookiesBodiesHeadersAndTheUserAgent) {
    TavTest::HttpFake fake;
    TavTest::FakeResponse login;
    login.headers = {{"Set-Cookie", "sid=abc; Path=/"}, {"Content-Type", "  text/html"}, {"X-Url", "https://a:b/c"}};
    login.body = "<html/>";
    fake.Queue("/login", {login});
    Tav::Client::ClientConfiguration configuration;
    CurlHttpClient client(configuration);
    auto first = client.MakeRequest(CreateHttpRequest(HttpMethod::HTTP_POST, fake.Url("/login"),
                                                      {{"Content-Type", "application/json"}}, "{\"u\":\"x\"}"));
    ASSERT_FALSE(first->HasClientError()) << first->GetClientErrorMessage();
    EXPECT_EQ(first->GetHeader("content-type"), "text/html");
    EXPECT_EQ(first->GetHeader("x-url"), "https://a:b/c");  // everything after the first colon
    EXPECT_EQ(Body(first), "<html/>");
    client.MakeRequest(CreateHttpRequest(HttpMethod::HTTP_POST, fake.Url("/next"), {}, ""));
    CurlHttpClient(configuration).MakeRequest(CreateHttpRequest(HttpMethod::HTTP_GET, fake.Url("/other"), {}, ""));

    const auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, "{\"u\":\"x\"}");
    EXPECT_EQ(requests[0].Header("User-Agent"), "QuarryOdbcCurl(7.82.0)");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].Header("Content-Length"), "0");  // an empty POST body
    EXPECT_EQ(requests[1].Header("Cookie"), "sid=abc");    // the same client keeps its cookies
    EXPECT_FALSE(requests[2].HasHeader("Cookie"));         // another client has none
}

TEST_F(IdpCurlClientTest, ProxyBypassAndTheEnvironment) {
    TavTest::HttpFake proxy;
    TavTest::HttpFake target;
    Tav::Client::ClientConfiguration configuration;
    configuration.proxyHost = "127.0.0.1";
    configuration.proxyPort = static_cast<unsigned>(proxy.Port());
    configuration.proxyUser = "puser";
    CurlHttpClient viaProxy(configuration);
    viaProxy.MakeRequest(CreateHttpRequest(HttpMethod::HTTP_GET, "http://idp.invalid/start", {}, ""));
    auto proxied = proxy.Requests();
    ASSERT_EQ(proxied.size(), 1u);
    EXPECT_EQ(proxied[0].target, "http://idp.invalid/start");
    EXPECT_EQ(proxied[0].Header("Proxy-Authorization"), "Basic cHVzZXI6");  // "puser:" with an empty password

    configuration.proxyBypassHosts = Tav::Utils::Array<std::string>(2);
    configuration.proxyBypassHosts[0] = "example.invalid";
    configuration.proxyBypassHosts[1] = "127.0.0.1";
    CurlHttpClient(configuration).MakeRequest(CreateHttpRequest(HttpMethod::HTTP_GET, target.Url("/direct"), {}, ""));
    EXPECT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(target.Requests().size(), 1u);

    // Without a proxy host, a proxy named by the environment is not used either.
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    Tav::Client::ClientConfiguration direct;
    CurlHttpClient(direct).MakeRequest(CreateHttpRequest(HttpMethod::HTTP_GET, target.Url("/env"), {}, ""));
    unsetenv("http_proxy");
    EXPECT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(target.Requests().size(), 2u);
}

TEST_F(IdpCurlClientTest, UnreachableHostsAreClientErrors) {
    Tav::Client::ClientConfiguration configuration;
    const int port = TavTest::FreePort();
    auto response = CurlHttpClient(configuration)
                        .MakeRequest(CreateHttpRequest(HttpMethod::HTTP_GET,
                                                       "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""));
    ASSERT_TRUE(response->HasClientError());
    EXPECT_EQ(response->GetClientErrorType(), Tav::Client::CoreErrors::NETWORK_CONNECTION);
    EXPECT_EQ(response->GetClientErrorMessage().rfind("curlCode: 7, ", 0), 0u) << response->GetClientErrorMessage();
    EXPECT_EQ(static_cast<int>(response->GetResponseCode()), -1);
}

// A response body that begins the process's exit as its first bytes arrive.
class ExitAtFirstBytes : public std::iostream {
public:
    ExitAtFirstBytes() : std::iostream(nullptr) { rdbuf(&buffer_); }

private:
    struct Buffer : std::stringbuf {
        std::streamsize xsputn(const char* data, std::streamsize count) override {
            Tav::Utils::ProcessExit::Begin();
            return std::stringbuf::xsputn(data, count);
        }
    } buffer_;
};

// A transfer that returns after the process's exit began fails with the exit's message, whatever it
// received: here the whole body arrived, and the exit began as it did (a body cut short at a socket
// the exit shut down may look just as whole). In a child process of its own: the exit, once begun,
// lasts to the process's end.
TEST_F(IdpCurlClientTest, ATransferTheExitOverlapsFailsWithTheExitsMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TavTest::HttpFake fake;
    TavTest::FakeResponse whole;
    whole.body = "whole body";
    fake.Queue("/whole", {whole});
    EXPECT_EXIT(
        {
            auto request = CreateHttpRequest(HttpMethod::HTTP_GET, fake.Url("/whole"), {}, "");
            request->SetResponseStreamFactory([] { return new ExitAtFirstBytes; });
            auto response = CurlHttpClient(Tav::Client::ClientConfiguration()).MakeRequest(request);
            std::fprintf(stderr, "body: %s; error: %s\n", Body(response).c_str(),
                         response->GetClientErrorMessage().c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::HasSubstr(std::string("body: whole body; error: ") + Tav::Utils::ProcessExit::kRefusedMessage));
}

}  // namespace
