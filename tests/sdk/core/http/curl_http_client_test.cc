/*
 * Drives the curl HTTP client against servers on the loopback interface and checks both ends: the
 * response the caller gets and the requests that arrived on the wire. HttpFake answers with
 * replies queued for a path and records what it receives; nginx and nghttpd take its place where
 * TLS or HTTP/2 is needed. A typical test queues replies, builds a request with NewRequest and
 * perhaps AttachBody, calls MakeRequest, then reads BodyOf and the recorded requests. A transfer
 * that libcurl fails comes back as a response with a client error that holds curl's code.
 * Subclasses of the client or the request change options or headers to reach cases the plain ones
 * keep out.
 */
#include <tav/core/http/curl/curl_http_client.h>
#include <tav/core/http/curl/curl_transfer_callbacks.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <tav/core/http/standard/standard_http_request.h>
#include <tav/core/utils/crypto/factories.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/process_exit.h>
#include <tav/core/utils/stream/response_stream.h>

#include "../utils/test_support.h"
#include "loopback_support.h"

using namespace Tav::Http;
using Tav::Client::CoreErrors;
using Tav::Http::Standard::StandardHttpRequest;
using TavTest::FakeResponse;
using TavTest::HttpFake;
using TavTest::LoopbackConfig;

namespace {

// Sets the default response stream factory, so that a received body lands in a stream that BodyOf
// can read after the transfer. The LaxRequest test builds its request without one, since it
// expects nothing to be sent.
std::shared_ptr<HttpRequest> NewRequest(const std::string& url, HttpMethod method) {
  auto request = std::make_shared<StandardHttpRequest>(URI(url), method);
  request->SetResponseStreamFactory(Tav::Utils::Stream::DefaultResponseStreamFactoryMethod);
  return request;
}

// Drains the response's own stream, so it is meant to be called once for each response. For an
// empty body the insertion sets failbit on the string stream, but str() still returns the empty
// string that some tests expect.
std::string BodyOf(const std::shared_ptr<HttpResponse>& response) {
  std::ostringstream out;
  out << response->GetResponseBody().rdbuf();
  return out.str();
}

// The stream is shared with the request and so lives as long as the transfer needs it. Pass false
// for withLength when the request is sent chunked, where no Content-Length belongs; the caller
// then sets the Transfer-Encoding header itself.
void AttachBody(const std::shared_ptr<HttpRequest>& request, const std::string& body, bool withLength = true) {
  request->AddContentBody(std::make_shared<std::stringstream>(body));
  if (withLength) request->SetHeaderValue(CONTENT_LENGTH_HEADER, std::to_string(body.size()));
}

class CurlHttpClientTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so queued replies and recorded requests do
  // not carry over from one test to the next.
  HttpFake fake;
};

TEST_F(CurlHttpClientTest, GetCarriesHeadersAndReadsStatusHeadersAndBody) {
  // X-Repeated comes twice to show which value the response keeps. X-Colon has colons inside its
  // value, so a header line split anywhere but at its first colon would show up below.
  fake.Queue("/get", {FakeResponse{200,
                                   {{"Content-Type", "application/json"},
                                    {"X-Repeated", "first"},
                                    {"X-Repeated", "second"},
                                    {"X-Colon", "a: b:c"}},
                                   "{\"k\":1}",
                                   ""}});
  CurlHttpClient client(LoopbackConfig());
  auto request = NewRequest(fake.Url("/get?x=1"), HttpMethod::HTTP_GET);
  request->SetHeaderValue(USER_AGENT_HEADER, "quarry-test/1.0");
  // libcurl takes "Name:" without a value as an order to leave the header out, so a header with an
  // empty value needs its own form. The wire checks below prove that it was sent, and sent empty.
  request->SetHeaderValue("x-empty", "");
  // The test keeps its own pointer to the hash that it gives to the request: the transfer feeds it
  // the body, and the result is read here afterwards.
  auto crc = Tav::Utils::Crypto::CreateCRC32Implementation();
  request->AddResponseValidationHash("crc32", crc);
  long long received = 0;
  request->SetDataReceivedEventHandler([&received](const HttpRequest*, HttpResponse*, long long n) { received += n; });

  auto response = client.MakeRequest(request);
  ASSERT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
  EXPECT_EQ(response->GetResponseCode(), HttpResponseCode::OK);
  EXPECT_EQ(BodyOf(response), "{\"k\":1}");
  // The handler receives the size of each block, not a running total, so the blocks are summed.
  // The body {"k":1} has 7 bytes.
  EXPECT_EQ(received, 7);
  EXPECT_EQ(response->GetContentType(), "application/json");
  // Of two headers with the same name the first value stays. The name is looked up in lower case
  // although the server sent it capitalized.
  EXPECT_EQ(response->GetHeader("x-repeated"), "first");
  EXPECT_EQ(response->GetHeader("X-Colon"), "a: b:c");
  EXPECT_EQ(Tav::Utils::HashingUtils::HexEncode(crc->GetHash().GetResult()),
            Tav::Utils::HashingUtils::HexEncode(Tav::Utils::HashingUtils::CalculateCRC32("{\"k\":1}")));
  EXPECT_EQ(request->GetResolvedRemoteHost(), "127.0.0.1");
  EXPECT_EQ(request->GetRequestMetrics().count("RequestLatency"), 1u);
  EXPECT_EQ(request->GetRequestMetrics().count("DnsLatency"), 1u);

  const auto wire = fake.Requests();
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].method, "GET");
  EXPECT_EQ(wire[0].target, "/get?x=1");
  EXPECT_EQ(wire[0].Header("user-agent"), "quarry-test/1.0");
  EXPECT_EQ(wire[0].Header("host"), "127.0.0.1:" + std::to_string(fake.Port()));
  EXPECT_TRUE(wire[0].HasHeader("x-empty"));
  EXPECT_EQ(wire[0].Header("x-empty"), "");
  // libcurl adds none of these by itself.
  EXPECT_FALSE(wire[0].HasHeader("content-type"));
  EXPECT_FALSE(wire[0].HasHeader("content-length"));
  EXPECT_FALSE(wire[0].HasHeader("transfer-encoding"));
}

TEST_F(CurlHttpClientTest, MethodsAndBodies) {
  CurlHttpClient client(LoopbackConfig());
  auto post = NewRequest(fake.Url("/post"), HttpMethod::HTTP_POST);
  AttachBody(post, "a=1&b=2");
  post->SetHeaderValue(CONTENT_TYPE_HEADER, "application/x-www-form-urlencoded");
  long long sent = 0;
  post->SetDataSentEventHandler([&sent](const HttpRequest*, long long n) { sent += n; });
  EXPECT_EQ(client.MakeRequest(post)->GetResponseCode(), HttpResponseCode::OK);
  EXPECT_EQ(sent, 7);

  auto emptyPost = NewRequest(fake.Url("/post0"), HttpMethod::HTTP_POST);
  // No body stream is attached, only a declared length of 0. The request must still go out as a
  // POST with an empty body; the empty PUT below checks the same for its method.
  emptyPost->SetHeaderValue(CONTENT_LENGTH_HEADER, "0");
  EXPECT_EQ(client.MakeRequest(emptyPost)->GetResponseCode(), HttpResponseCode::OK);

  auto put = NewRequest(fake.Url("/put"), HttpMethod::HTTP_PUT);
  AttachBody(put, "put-body");
  EXPECT_EQ(client.MakeRequest(put)->GetResponseCode(), HttpResponseCode::OK);

  auto emptyPut = NewRequest(fake.Url("/put0"), HttpMethod::HTTP_PUT);
  emptyPut->SetHeaderValue(CONTENT_LENGTH_HEADER, "0");
  EXPECT_EQ(client.MakeRequest(emptyPut)->GetResponseCode(), HttpResponseCode::OK);

  auto del = NewRequest(fake.Url("/del"), HttpMethod::HTTP_DELETE);
  EXPECT_EQ(client.MakeRequest(del)->GetResponseCode(), HttpResponseCode::OK);

  auto patch = NewRequest(fake.Url("/patch"), HttpMethod::HTTP_PATCH);
  AttachBody(patch, "{}");
  EXPECT_EQ(client.MakeRequest(patch)->GetResponseCode(), HttpResponseCode::OK);

  // The requests ran one after another, so the fake recorded them in the order above: index 1 is
  // the empty POST and index 3 the empty PUT.
  const auto wire = fake.Requests();
  ASSERT_EQ(wire.size(), 6u);
  EXPECT_EQ(wire[0].method, "POST");
  EXPECT_EQ(wire[0].body, "a=1&b=2");
  EXPECT_EQ(wire[0].Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(wire[1].method, "POST");
  EXPECT_EQ(wire[1].body, "");
  EXPECT_EQ(wire[2].method, "PUT");
  EXPECT_EQ(wire[2].body, "put-body");
  EXPECT_EQ(wire[3].method, "PUT");
  EXPECT_EQ(wire[3].body, "");
  EXPECT_EQ(wire[4].method, "DELETE");
  EXPECT_EQ(wire[5].method, "PATCH");
  EXPECT_EQ(wire[5].body, "{}");
}

// A small body goes out with its headers; a large one is announced first
// (the fake answers "100 Continue"), unless the configuration suppresses it.
TEST_F(CurlHttpClientTest, OnlyLargeBodiesWaitForContinue) {
  // This is 1048577 bytes, one more than 1 MiB. libcurl adds "Expect: 100-continue" by itself to
  // bodies above that size, and the small body stays far below it.
  const std::string large(1024 * 1024 + 1, 'x');
  struct Case {
    HttpMethod method;
    const std::string* body;
    bool suppress;
    bool expectAnnounced;
  };
  const std::string small = "{\"QueryExecutionId\":\"q\"}";
  const Case cases[] = {
      {HttpMethod::HTTP_POST, &small, false, false},
      {HttpMethod::HTTP_PUT, &small, false, false},
      {HttpMethod::HTTP_POST, &large, false, true},
      {HttpMethod::HTTP_POST, &large, true, false},
  };
  for (const Case& c : cases) {
    // The setting goes in through the constructor, so each case needs a client of its own.
    auto config = LoopbackConfig();
    config.suppressExpectHeader = c.suppress;
    CurlHttpClient client(config);
    auto request = NewRequest(fake.Url("/body"), c.method);
    AttachBody(request, *c.body);
    auto response = client.MakeRequest(request);
    ASSERT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
    EXPECT_EQ(response->GetResponseCode(), HttpResponseCode::OK);
  }
  const auto wire = fake.Requests();
  ASSERT_EQ(wire.size(), 4u);
  // The cases ran in sequence, so the request at index i belongs to the case at index i.
  for (size_t i = 0; i < wire.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wire[i].body, *cases[i].body);
    if (cases[i].expectAnnounced) {
      EXPECT_EQ(wire[i].Header("expect"), "100-continue");
    } else {
      EXPECT_FALSE(wire[i].HasHeader("expect"));
    }
  }
}

TEST_F(CurlHttpClientTest, ChunkedUploadSendsFramedBodyAndChecksumTrailer) {
  CurlHttpClient client(LoopbackConfig());
  auto put = NewRequest(fake.Url("/chunked"), HttpMethod::HTTP_PUT);
  // The body goes without Content-Length, because the frames and the trailer make the sent bytes
  // more than the 5 of "hello".
  AttachBody(put, "hello", false);
  put->SetHeaderValue(TRANSFER_ENCODING_HEADER, CHUNKED_VALUE);
  put->SetHeaderValue(CONTENT_ENCODING_HEADER, TAV_CHUNKED_VALUE);
  put->SetRequestHash("crc32", Tav::Utils::Crypto::CreateCRC32Implementation());
  ASSERT_EQ(client.MakeRequest(put)->GetResponseCode(), HttpResponseCode::OK);

  const std::string checksum =
      Tav::Utils::HashingUtils::Base64Encode(Tav::Utils::HashingUtils::CalculateCRC32("hello"));
  const auto wire = fake.Requests();
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].Header("content-encoding"), "tav-chunked");
  // The text "hello" has 5 bytes and gives the frame "5\r\nhello\r\n". The zero frame ends the
  // data, the trailer line carries the checksum, and an empty line closes the body. The event
  // stream test also sends chunked, yet the fake records its pieces without frames, so the frames
  // seen here belong to the content encoding and not to the transfer encoding.
  EXPECT_EQ(wire[0].body, "5\r\nhello\r\n0\r\nx-crv-checksum-crc32:" + checksum + "\r\n\r\n");
}

TEST_F(CurlHttpClientTest, TransferErrorsBecomeClientErrors) {
  auto config = LoopbackConfig();
  config.requestTimeoutMs = 1000;  // one second below one byte per second aborts
  CurlHttpClient client(config);

  // Connection refused: nothing listens on a released port.
  auto refused = client.MakeRequest(
      NewRequest("http://127.0.0.1:" + std::to_string(TavTest::FreePort()) + "/", HttpMethod::HTTP_GET));
  EXPECT_TRUE(refused->HasClientError());
  EXPECT_EQ(refused->GetClientErrorType(), CoreErrors::NETWORK_CONNECTION);
  EXPECT_EQ(refused->GetResponseCode(), HttpResponseCode::REQUEST_NOT_MADE);
  EXPECT_EQ(refused->GetClientErrorMessage(), std::string("curlCode: 7, ") + curl_easy_strerror(CURLE_COULDNT_CONNECT));

  fake.Queue("/hang", {FakeResponse{200, {}, "", "hang"}});
  auto timedOut = client.MakeRequest(NewRequest(fake.Url("/hang"), HttpMethod::HTTP_GET));
  // The code is the same as in WholeTransferTimeout, but here the limit on a too slow transfer
  // ends the request, and there the limit on its whole duration.
  EXPECT_EQ(timedOut->GetClientErrorType(), CoreErrors::NETWORK_CONNECTION);
  EXPECT_EQ(timedOut->GetClientErrorMessage(),
            std::string("curlCode: 28, ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));

  fake.Queue("/closed", {FakeResponse{200, {}, "", "close"}});
  auto closed = client.MakeRequest(NewRequest(fake.Url("/closed"), HttpMethod::HTTP_GET));
  // Code 52 means that the server closed the connection before it sent a single byte of a reply.
  EXPECT_EQ(closed->GetClientErrorMessage(), std::string("curlCode: 52, ") + curl_easy_strerror(CURLE_GOT_NOTHING));

  fake.Queue("/short", {FakeResponse{200, {}, "12345", "short"}});
  auto shortBody = client.MakeRequest(NewRequest(fake.Url("/short"), HttpMethod::HTTP_GET));
  EXPECT_EQ(shortBody->GetClientErrorType(), CoreErrors::NETWORK_CONNECTION);
  // Code 18 means that the connection ended with fewer body bytes than the reply had announced.
  // The caller must see an error here, not the 5 bytes as a complete body.
  EXPECT_EQ(shortBody->GetClientErrorMessage(), std::string("curlCode: 18, ") + curl_easy_strerror(CURLE_PARTIAL_FILE));

  // Failed transfers destroy their handles and replace them: the pool keeps its size.
  EXPECT_EQ(client.GetHandleContainer().GetPoolSize(), 2u);
  fake.Queue("/ok", {FakeResponse{200, {}, "fine", ""}});
  EXPECT_EQ(BodyOf(client.MakeRequest(NewRequest(fake.Url("/ok"), HttpMethod::HTTP_GET))), "fine");
}

TEST_F(CurlHttpClientTest, WholeTransferTimeout) {
  auto config = LoopbackConfig();
  config.totalTransferTimeoutMs = 300;
  CurlHttpClient client(config);
  fake.Queue("/hang", {FakeResponse{200, {}, "", "hang"}});
  auto response = client.MakeRequest(NewRequest(fake.Url("/hang"), HttpMethod::HTTP_GET));
  EXPECT_EQ(response->GetClientErrorMessage(),
            std::string("curlCode: 28, ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
}

// A client that lets libcurl decode compressed bodies, so that the counted bytes differ from the
// announced length although the transfer itself succeeds.
class DecodingClient : public CurlHttpClient {
 public:
  using CurlHttpClient::CurlHttpClient;

 protected:
  void OverrideOptionsOnConnectionHandle(CURL* handle) const override {
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  }
};

std::string Gzip(const std::string& text) {
  z_stream stream{};
  // The window bits of 31 are 15, the largest window, plus 16, which asks zlib for a gzip header
  // and trailer in place of its own format.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The single deflate call with Z_FINISH needs room for the whole output. The 64 extra bytes
  // leave space for the gzip header and trailer, so 1000 bytes of input get a buffer of 1064,
  // which is cut to total_out at the end.
  std::string out(text.size() + 64, '\0');
  // deflate only reads its input; the cast is there because zlib's next_in is not a pointer to
  // const by default.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A transfer that returns after the process's exit began fails with the exit's message, whatever it
// received: here the whole body arrived, and the exit began from the body's own callback (a body cut
// short at a socket the exit shut down may look just as whole). In a child process of its own: the
// exit, once begun, lasts to the process's end.
TEST_F(CurlHttpClientTest, ATransferTheExitOverlapsFailsWithTheExitsMessage) {
  // In this style the child runs the test binary again from its start instead of going on from a
  // bare fork, in which other threads would not exist. The fixture and the Queue call below
  // therefore run in the child too, and its client talks to a fake of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fake.Queue("/whole", {FakeResponse{200, {}, "whole body", ""}});
  // The child reports through stderr, which the matcher reads. It leaves with _Exit, so that
  // neither the client's destructor nor any exit handler runs in a process whose exit has already
  // been announced; the code 0 shows that MakeRequest returned at all.
  EXPECT_EXIT(
      {
        CurlHttpClient client(LoopbackConfig());
        auto request = NewRequest(fake.Url("/whole"), HttpMethod::HTTP_GET);
        request->SetDataReceivedEventHandler(
            [](const HttpRequest*, HttpResponse*, long long) { Tav::Utils::ProcessExit::Begin(); });
        auto response = client.MakeRequest(request);
        std::fprintf(stderr, "body: %s; error: %s\n", BodyOf(response).c_str(),
                     response->GetClientErrorMessage().c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::HasSubstr(std::string("body: whole body; error: ") + Tav::Utils::ProcessExit::kRefusedMessage));
}

TEST_F(CurlHttpClientTest, BodyLengthDifferentFromContentLengthIsANetworkError) {
  // A thousand equal letters pack into a small fraction of their size. The reply announces the
  // packed length while 1000 unpacked bytes are counted, so the two cannot agree by chance.
  const std::string text(1000, 'a');
  fake.Queue("/gz", {FakeResponse{200, {{"Content-Encoding", "gzip"}}, Gzip(text), ""}});
  DecodingClient client(LoopbackConfig());
  auto response = client.MakeRequest(NewRequest(fake.Url("/gz"), HttpMethod::HTTP_GET));
  EXPECT_EQ(response->GetResponseCode(), HttpResponseCode::OK);  // the status stays
  EXPECT_EQ(BodyOf(response), text);
  // The full text and the 200 are there, and still the response carries an error. A caller must
  // therefore ask HasClientError and not rely on the status alone.
  EXPECT_TRUE(response->HasClientError());
  EXPECT_EQ(response->GetClientErrorType(), CoreErrors::NETWORK_CONNECTION);
  EXPECT_EQ(response->GetClientErrorMessage(), "Response body length doesn't match the content-length header.");
}

TEST_F(CurlHttpClientTest, CancellationAndDisabledProcessing) {
  CurlHttpClient client(LoopbackConfig());
  fake.Queue("/c", {FakeResponse{200, {}, "done", ""}});
  auto cancelled = NewRequest(fake.Url("/c"), HttpMethod::HTTP_GET);
  int asked = 0;
  // The handler agrees once and then refuses: the first question gives 1 < 2, the second 2 < 2.
  // The request is thus cancelled after it has passed the first check.
  cancelled->SetContinueRequestHandler([&asked](const HttpRequest*) { return ++asked < 2; });
  auto response = client.MakeRequest(cancelled);
  EXPECT_EQ(response->GetClientErrorType(), CoreErrors::USER_CANCELLED);
  EXPECT_EQ(response->GetClientErrorMessage(), "Request cancelled by user's continuation handler");

  // Disabling the client during a download aborts at the next body block.
  fake.Queue("/big", {FakeResponse{200, {}, std::string(512 * 1024, 'x'), ""}});
  auto big = NewRequest(fake.Url("/big"), HttpMethod::HTTP_GET);
  long long received = 0;
  // The first block is accepted and the handler then disables the client, so the refusal comes
  // with the next block; libcurl reports a refused block as code 23. The body of 524288 bytes is
  // large enough to arrive in many blocks.
  big->SetDataReceivedEventHandler([&](const HttpRequest*, HttpResponse*, long long n) {
    received += n;
    client.DisableRequestProcessing();
  });
  auto aborted = client.MakeRequest(big);
  EXPECT_EQ(aborted->GetClientErrorType(), CoreErrors::NETWORK_CONNECTION);
  EXPECT_EQ(aborted->GetClientErrorMessage(), std::string("curlCode: 23, ") + curl_easy_strerror(CURLE_WRITE_ERROR));
  // Fewer bytes than the whole body prove that the download stopped midway and did not just fail
  // at its end.
  EXPECT_LT(received, 512 * 1024);
  EXPECT_TRUE(client.RetryRequestSleep(std::chrono::milliseconds(60000)));  // returns at once when disabled
  client.EnableRequestProcessing();
  // With processing enabled again the zero wait simply runs out and gives false. The true above
  // stands for a wait cut short by the disabled state.
  EXPECT_FALSE(client.RetryRequestSleep(std::chrono::milliseconds(0)));
}

TEST_F(CurlHttpClientTest, ConcurrentRequestsShareABoundedPool) {
  auto config = LoopbackConfig();
  config.maxConnections = 2;
  CurlHttpClient client(config);
  fake.SetDefault(FakeResponse{200, {}, "same", ""});
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 6; ++i) {
    // Up to six threads compete for two handles, so a request that finds both borrowed has to wait
    // for one to come back. The lambdas hold the client and the fake by reference; the futures are
    // declared after both and get is called on each below, so no thread outlives them.
    results.push_back(std::async(std::launch::async, [&] {
      return BodyOf(client.MakeRequest(NewRequest(fake.Url("/any"), HttpMethod::HTTP_GET)));
    }));
  }
  for (auto& result : results) EXPECT_EQ(result.get(), "same");
  // The pool ends at exactly maxConnections: six requests must not push it past 2.
  EXPECT_EQ(client.GetHandleContainer().GetPoolSize(), 2u);
}

TEST_F(CurlHttpClientTest, ProxyOptionsWithLoopbackProxy) {
  // The fixture's fake plays the proxy and this second server the origin, so the list in which a
  // request turns up tells which way it went.
  HttpFake target;
  auto config = LoopbackConfig();
  config.proxyHost = "127.0.0.1";
  config.proxyPort = static_cast<unsigned>(fake.Port());
  config.proxyUser = "puser";
  config.proxyPassword = "ppass";
  config.proxyBypassHosts = Tav::Utils::Array<std::string>(1);
  config.proxyBypassHosts[0] = "localhost";
  CurlHttpClient client(config);
  // Through the proxy: the proxy sees the absolute target and the proxy credentials.
  EXPECT_EQ(client.MakeRequest(NewRequest("http://service.invalid/p?q=1", HttpMethod::HTTP_GET))->GetResponseCode(),
            HttpResponseCode::OK);
  // A bypassed host is reached directly.
  EXPECT_EQ(client
                .MakeRequest(
                    NewRequest("http://localhost:" + std::to_string(target.Port()) + "/direct", HttpMethod::HTTP_GET))
                ->GetResponseCode(),
            HttpResponseCode::OK);
  auto proxied = fake.Requests();
  ASSERT_EQ(proxied.size(), 1u);
  // A request for an http URL sent through a proxy has the absolute URL in its request line. The
  // host need not exist: names under .invalid are reserved and never resolve, and the proxy here
  // answers by itself.
  EXPECT_EQ(proxied[0].target, "http://service.invalid/p?q=1");
  // The credentials travel with the first and only request. The fake answered 200 without asking
  // for them, so they are not held back until a 407.
  EXPECT_EQ(proxied[0].Header("proxy-authorization"), "Basic cHVzZXI6cHBhc3M=");
  ASSERT_EQ(target.Requests().size(), 1u);

  // Without proxy credentials no authorization is offered to the proxy.
  auto anonymous = LoopbackConfig();
  anonymous.proxyHost = "127.0.0.1";
  anonymous.proxyPort = static_cast<unsigned>(fake.Port());
  // Forgets the requests of the first client, so that index 0 below is the one of the anonymous
  // client.
  fake.Clear();
  CurlHttpClient anonymousClient(anonymous);
  anonymousClient.MakeRequest(NewRequest("http://service.invalid/a", HttpMethod::HTTP_GET));
  proxied = fake.Requests();
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_FALSE(proxied[0].HasHeader("proxy-authorization"));
}

TEST_F(CurlHttpClientTest, ProxyEnvironmentIsIgnoredUnlessSystemProxyIsAllowed) {
  // libcurl reads the lower-case http_proxy from the environment by itself, so ignoring it takes
  // an explicit setting on the handle. The fixture's fake serves as the proxy once more.
  setenv("http_proxy", fake.Url().c_str(), 1);
  HttpFake target;
  CurlHttpClient client(LoopbackConfig());
  client.MakeRequest(NewRequest(target.Url("/x"), HttpMethod::HTTP_GET));
  EXPECT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests().size(), 0u);
  auto systemProxy = LoopbackConfig();
  systemProxy.useSystemProxy = true;
  CurlHttpClient systemClient(systemProxy);
  systemClient.MakeRequest(NewRequest(target.Url("/y"), HttpMethod::HTTP_GET));
  // The environment belongs to the whole process; left set, the variable would reach tests that
  // run later.
  unsetenv("http_proxy");
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST_F(CurlHttpClientTest, RedirectsCarryingCredentialsStayOnTheirOrigin) {
  HttpFake other;
  other.SetDefault(FakeResponse{200, {}, "elsewhere", ""});
  const std::string elsewhere = "http://localhost:" + std::to_string(other.Port()) + "/landing";
  CurlHttpClient client(LoopbackConfig());

  // Without credentials a redirect to another host is followed.
  fake.Queue("/plain", {FakeResponse{302, {{"Location", elsewhere}}, "", ""}});
  auto plain = client.MakeRequest(NewRequest(fake.Url("/plain"), HttpMethod::HTTP_GET));
  EXPECT_EQ(plain->GetResponseCode(), HttpResponseCode::OK);
  EXPECT_EQ(BodyOf(plain), "elsewhere");

  // With a signature or a security token it is not: the redirect itself comes back.
  for (const char* header : {"authorization", "x-crv-security-token"}) {
    fake.Queue("/signed", {FakeResponse{307, {{"Location", elsewhere}}, "", ""}});
    auto request = NewRequest(fake.Url("/signed"), HttpMethod::HTTP_GET);
    request->SetHeaderValue(header, "secret-value");
    auto response = client.MakeRequest(request);
    // A redirect that is not followed is no failure. The caller gets the 307 with its Location and
    // can decide what to do with it.
    EXPECT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
    EXPECT_EQ(response->GetResponseCode(), HttpResponseCode::TEMPORARY_REDIRECT) << header;
    EXPECT_EQ(response->GetHeader("location"), elsewhere);
  }
  EXPECT_EQ(other.Requests().size(), 1u);  // only the plain request arrived there

  // A redirect on the same origin is followed with its credentials.
  fake.Queue("/same", {FakeResponse{302, {{"Location", "/target"}}, "", ""}});
  fake.Queue("/target", {FakeResponse{200, {}, "here", ""}});
  auto same = NewRequest(fake.Url("/same"), HttpMethod::HTTP_GET);
  // The Location "/target" is relative, so it keeps the scheme, host and port of the request, and
  // the signature stays with the server it was meant for.
  same->SetHeaderValue("authorization", "sig");
  EXPECT_EQ(BodyOf(client.MakeRequest(same)), "here");

  // The configuration's policy: never, and the global region by default.
  auto never = LoopbackConfig();
  never.redirectPolicy = Tav::Client::RedirectPolicy::NEVER;
  fake.Queue("/plain", {FakeResponse{302, {{"Location", elsewhere}}, "", ""}});
  EXPECT_EQ(CurlHttpClient(never).MakeRequest(NewRequest(fake.Url("/plain"), HttpMethod::HTTP_GET))->GetResponseCode(),
            HttpResponseCode::FOUND);
  auto global = LoopbackConfig();
  // Only the region differs from the configuration that followed this same redirect at the start
  // of the test; the policy itself is left at its default.
  global.region = "tav-global";
  fake.Queue("/plain", {FakeResponse{302, {{"Location", elsewhere}}, "", ""}});
  EXPECT_EQ(CurlHttpClient(global).MakeRequest(NewRequest(fake.Url("/plain"), HttpMethod::HTTP_GET))->GetResponseCode(),
            HttpResponseCode::FOUND);
}

// With credentials, a redirect is followed only when scheme, host and port all agree. A missing
// port counts as the default of the scheme, so ":443" equals none for https, and host names are
// compared without regard to case. Even the step from http to https is another origin and is
// refused. Without credentials other hosts are allowed, but going from https down to http is not.
TEST(RedirectRuleTest, Table) {
  const struct {
    const char* from;
    const char* location;
    bool credentials;
    bool follow;
  } cases[] = {
      {"https://a.example/x", "/y", true, true},
      {"https://a.example/x", "https://a.example:443/y", true, true},
      {"https://a.example/x", "https://b.example/y", true, false},
      {"https://a.example/x", "https://a.example:8443/y", true, false},
      {"https://a.example/x", "http://a.example/y", true, false},
      {"https://a.example/x", "http://a.example/y", false, false},
      {"https://a.example/x", "https://b.example/y", false, true},
      {"http://a.example/x", "https://a.example/y", true, false},
      {"http://a.example/x", "https://a.example/y", false, true},
      {"http://A.example/x", "http://a.EXAMPLE/y", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayFollowRedirect(c.from, c.location, c.credentials, nullptr), c.follow)
        << c.from << " -> " << c.location << " credentials " << c.credentials;
  }
}

TEST_F(CurlHttpClientTest, VerboseTraceOnlyAtTraceAndSecretsRedacted) {
  // Each planted text tells where it was put, and a failed check below prints the one it found.
  // The Location header holds a signature in its query, since a reply can carry secrets in a URL
  // as well.
  fake.SetDefault(FakeResponse{200,
                               {{"Set-Cookie", "session=cookie-secret"},
                                {"Content-Type", "application/json"},
                                {"Location", "/next?X-Crv-Signature=location-secret&page=2"}},
                               "response-secret",
                               ""});
  CurlHttpClient client(LoopbackConfig());
  auto makeRequest = [&](bool sensitive) {
    auto request = NewRequest(fake.Url("/v?X-Crv-Credential=credential-secret&X-Crv-Security-Token=query-secret&v=1"),
                              HttpMethod::HTTP_POST);
    AttachBody(request, "request-secret");
    request->SetHeaderValue(CONTENT_TYPE_HEADER, "application/x-www-form-urlencoded");
    request->SetHeaderValue("authorization", "Bearer bearer-secret");
    request->SetHeaderValue("x-crv-security-token", "token-secret");
    request->SetHeaderValue("x-crv-casksession-token", "session-secret");
    request->SetHeaderValue("cookie", "c=cookie-secret");
    request->SetSensitiveBody(sensitive);
    return request;
  };
  {
    // At Debug the trace must be missing altogether, not merely redacted. The block ends this
    // capture before the next one starts, so the lines of one request cannot satisfy the checks of
    // another.
    TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Debug);
    client.MakeRequest(makeRequest(true));
    EXPECT_FALSE(log->Contains("(HeaderOut)"));
  }
  {
    TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Trace);
    client.MakeRequest(makeRequest(true));
    EXPECT_TRUE(log->Contains("(HeaderOut)"));
    EXPECT_TRUE(log->Contains("[REDACTED]"));
    // The names in the query stay readable and only secret values are replaced; v=1 shows that an
    // ordinary parameter passes unchanged.
    EXPECT_TRUE(log->Contains("X-Crv-Credential=<redacted>&X-Crv-Security-Token=<redacted>&v=1"));
    // A sensitive exchange shows each body's size and content type, never its bytes.
    EXPECT_TRUE(log->Contains("(DataOut) 14 bytes of application/x-www-form-urlencoded (sensitive, not shown)"));
    // The sizes are those of the bodies: "request-secret" has 14 characters and "response-secret"
    // 15. The content types come from the request's and the reply's own headers.
    EXPECT_TRUE(log->Contains("(DataIn) 15 bytes of application/json (sensitive, not shown)"));
    for (const char* secret : {"bearer-secret", "token-secret", "session-secret", "cookie-secret", "request-secret",
                               "response-secret", "credential-secret", "query-secret", "location-secret"}) {
      EXPECT_FALSE(log->Contains(secret)) << secret;
    }
  }
  // Other bodies are traced as they are; secret headers and query values still are not.
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Trace);
  client.MakeRequest(makeRequest(false));
  EXPECT_TRUE(log->Contains("(DataOut) request-secret"));
  EXPECT_TRUE(log->Contains("(DataIn) response-secret"));
  // The two body texts are left out of this list, because a body not marked as sensitive is
  // expected in the trace.
  for (const char* secret : {"bearer-secret", "token-secret", "session-secret", "cookie-secret", "credential-secret",
                             "query-secret", "location-secret"}) {
    EXPECT_FALSE(log->Contains(secret)) << secret;
  }
}

// A transfer that fails inside a reply's body still traces what it read of the body, as one line,
// before the line of the failure.
TEST_F(CurlHttpClientTest, ABodyCutShortByAFailedTransferIsTracedToo) {
  fake.Queue("/short", {FakeResponse{200, {}, "partial-body", "short"}});
  CurlHttpClient client(LoopbackConfig());
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Trace);
  client.MakeRequest(NewRequest(fake.Url("/short"), HttpMethod::HTTP_GET));
  // The lines are copied once, so that positions within this one vector can be compared to check
  // the order of two lines.
  const std::vector<std::string> lines = log->Lines();
  const auto has = [&lines](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&text](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  // The line break right after the text shows that the line ends with the body and that nothing
  // else was joined to it.
  const auto body = has("(DataIn) partial-body\n");
  ASSERT_NE(body, lines.end());
  EXPECT_LT(body, has("Curl returned error code 18"));
}

// The trace's line of a chunked reply's body holds the body decoded: a text standing across a chunk's
// end is whole in it (libcurl's own reads of the body hold each chunk's size line).
TEST_F(CurlHttpClientTest, AChunkedReplysBodyIsTracedDecoded) {
  const std::string body = "{\"message\": \"The key quarry/test+secret may not read this\"}";
  // The last field puts the end of a chunk two characters into "test+". The text "test+" begins at
  // offset 28, so the cut falls at 30, between "te" and "st+secret", and a trace of the raw reads
  // would not hold the phrase in one piece.
  fake.Queue("/chunked", {FakeResponse{403, {}, body, "chunked", body.find("test+") + 2}});
  CurlHttpClient client(LoopbackConfig());
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Trace);
  client.MakeRequest(NewRequest(fake.Url("/chunked"), HttpMethod::HTTP_GET));
  const std::vector<std::string> lines = log->Lines();
  // Exactly one line is expected: the body is gathered over all its chunks and not logged once for
  // each read.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("(DataIn)") != std::string::npos; }),
            1);
  EXPECT_TRUE(log->Contains("(DataIn) " + body + "\n"));
}

TEST(CurlDebugCallbackTest, SslDataShowsOnlySize) {
  // The callback is called directly here, without a client, so the Debug level is enough. In a
  // real transfer the client asks curl for this trace only at Trace, as the test of the verbose
  // trace shows.
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Debug);
  char data[] = "abc";
  // libcurl passes a pointer and a size and promises no terminating null. The size is therefore 3,
  // without the null that this array happens to have.
  CurlDebugCallback(nullptr, CURLINFO_SSL_DATA_IN, data, 3, nullptr);
  CurlDebugCallback(nullptr, CURLINFO_TEXT, data, 3, nullptr);
  EXPECT_TRUE(log->Contains("(SSLDataIn) 3bytes"));
  EXPECT_TRUE(log->Contains("(Text) abc"));
  // Kinds libcurl does not name (a later libcurl may add some) are taken as integers.
  for (int unknown : {static_cast<int>(CURLINFO_END), 99, -1}) {
    EXPECT_STREQ(CurlInfoTypeToString(unknown), "Unknown") << unknown;
  }
}

class TlsTest : public ::testing::Test {
 protected:
  // Each TLS test gets a server of its own with this one file. Its text has 14 bytes, the
  // content-length that both tests check.
  TavTest::Nginx nginx{{{"hello.txt", "hello over tls"}}};
};

TEST_F(TlsTest, VerificationOnAndOff) {
  // Stops the test when nginx did not come up, since the port and the URL built from it below
  // would mean nothing.
  ASSERT_TRUE(nginx.Started());
  const std::string url = "https://127.0.0.1:" + std::to_string(nginx.HttpsPort()) + "/hello.txt";
  auto trusted = LoopbackConfig();
  trusted.caFile = TavTest::TestCertificates::Get().caFile;
  // The client is a temporary that is gone at the end of this statement, so the response has to
  // stay usable without the client that made it.
  auto response = CurlHttpClient(trusted).MakeRequest(NewRequest(url, HttpMethod::HTTP_GET));
  ASSERT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
  EXPECT_EQ(BodyOf(response), "hello over tls");
  EXPECT_EQ(response->GetHeader("content-length"), "14");

  // An unknown issuer fails verification.
  auto untrusted = LoopbackConfig();
  untrusted.caFile = TavTest::TestCertificates::Get().otherCaFile;
  auto refused = CurlHttpClient(untrusted).MakeRequest(NewRequest(url, HttpMethod::HTTP_GET));
  EXPECT_EQ(refused->GetClientErrorType(), CoreErrors::NETWORK_CONNECTION);
  // rfind with position 0 tests how the message starts. Code 60, a peer certificate that failed
  // verification, is what matters here; the wording after it is curl's and is not compared.
  EXPECT_EQ(refused->GetClientErrorMessage().rfind("curlCode: 60, ", 0), 0u) << refused->GetClientErrorMessage();

  // With verification off the same server is accepted.
  untrusted.verifyTlsPeer = false;
  EXPECT_EQ(BodyOf(CurlHttpClient(untrusted).MakeRequest(NewRequest(url, HttpMethod::HTTP_GET))), "hello over tls");
}

TEST_F(TlsTest, NginxHeadRedirectAndDowngrade) {
  ASSERT_TRUE(nginx.Started());
  auto config = LoopbackConfig();
  config.caFile = TavTest::TestCertificates::Get().caFile;
  CurlHttpClient client(config);
  const std::string http = "http://127.0.0.1:" + std::to_string(nginx.HttpPort());
  auto head = client.MakeRequest(NewRequest(http + "/hello.txt", HttpMethod::HTTP_HEAD));
  EXPECT_FALSE(head->HasClientError()) << head->GetClientErrorMessage();
  EXPECT_EQ(head->GetResponseCode(), HttpResponseCode::OK);
  // A reply to HEAD announces the 14 bytes of the file but sends none. The check of the body's
  // length against this header must not take that for a network error.
  EXPECT_EQ(head->GetHeader("content-length"), "14");
  EXPECT_EQ(BodyOf(head), "");

  auto missing = client.MakeRequest(NewRequest(http + "/nothing", HttpMethod::HTTP_GET));
  EXPECT_EQ(missing->GetResponseCode(), HttpResponseCode::NOT_FOUND);
  // A 404 is a complete answer from the server. The client error is kept for requests that got no
  // proper answer, so callers have to look at the status separately.
  EXPECT_FALSE(missing->HasClientError());

  auto moved = client.MakeRequest(NewRequest(http + "/moved", HttpMethod::HTTP_GET));
  EXPECT_EQ(BodyOf(moved), "hello over tls");

  const std::string https = "https://127.0.0.1:" + std::to_string(nginx.HttpsPort());
  auto downgrade = NewRequest(https + "/downgrade", HttpMethod::HTTP_GET);
  auto response = client.MakeRequest(downgrade);
  // The redirect comes back unfollowed although the request carries no credentials, in line with
  // the row of the rule table that goes from https to http without them.
  EXPECT_EQ(response->GetResponseCode(), HttpResponseCode::FOUND);
  EXPECT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
}

// A trusted issuer is not enough: the certificate must name the host the request went to. A CA of the
// test's own issues one certificate for 127.0.0.1 and one for another name only; nginx serves each
// on its own port.
TEST(TlsHostNameTest, ACertificateForAnotherNameIsRefused) {
  TavTest::TempDir certs;
  const std::string d = certs.Path() + "/";
  // Runs one openssl command through the shell, discards its output and gives true only for exit
  // status 0. The arguments are not quoted, so the paths put into them must not contain spaces.
  const auto openssl = [](const std::string& args) {
    return std::system(("openssl " + args + " >/dev/null 2>&1").c_str()) == 0;
  };
  // -nodes leaves the key without a passphrase, so that signing needs no input at a terminal; the
  // two leaf keys get the same option so that nginx can load them unattended.
  ASSERT_TRUE(
      openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=Names-CA"
              " -keyout " +
              d + "ca.key -out " + d + "ca.pem"));
  // Both certificates come from the same CA and are made in the same way, so a refusal of the
  // second can only be due to its name. An address in a URL is matched against IP entries, which
  // is why the first uses "IP:" and not "DNS:".
  const struct {
    const char* name;
    const char* altName;
  } leaves[] = {{"loopback", "IP:127.0.0.1"}, {"elsewhere", "DNS:quarry.elsewhere.example"}};
  for (const auto& leaf : leaves) {
    const std::string base = d + leaf.name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl reads it below.
    std::ofstream(base + ".ext") << "basicConstraints=CA:FALSE\nsubjectAltName=" << leaf.altName << "\n";
    ASSERT_TRUE(openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
                        std::string(leaf.name) + " -keyout " + base + ".key -out " + base + ".csr"));
    // The alternative name is added here, at signing, through the extension file; the signing
    // request made above does not contain it.
    ASSERT_TRUE(openssl("x509 -req -days 2 -in " + base + ".csr -CA " + d + "ca.pem -CAkey " + d +
                        "ca.key -CAcreateserial -extfile " + base + ".ext -out " + base + ".pem"));
  }
  // The ports are known only when this callback runs, so the server blocks are built inside it.
  // ports[0] serves the first entry of leaves and ports[1] the second, which is what Port(0) and
  // Port(1) rely on below.
  quarry_test::NginxServer nginx(2, [&](const std::string&, const std::vector<int>& ports) {
    std::string blocks;
    for (size_t i = 0; i < 2; ++i) {
      const std::string base = d + leaves[i].name;
      blocks += "  server {\n    listen 127.0.0.1:" + std::to_string(ports[i]) + " ssl;\n    ssl_certificate " + base +
                ".pem;\n    ssl_certificate_key " + base + ".key;\n    location / { return 200 \"" + leaves[i].name +
                "\"; }\n  }\n";
    }
    return blocks;
  });
  ASSERT_TRUE(nginx.Started());
  auto config = LoopbackConfig();
  config.caFile = d + "ca.pem";
  CurlHttpClient client(config);

  // The accepted connection comes first: it proves that the CA file and the server work, so the
  // refusal after it says something about the name.
  auto named =
      client.MakeRequest(NewRequest("https://127.0.0.1:" + std::to_string(nginx.Port(0)) + "/", HttpMethod::HTTP_GET));
  ASSERT_FALSE(named->HasClientError()) << named->GetClientErrorMessage();
  EXPECT_EQ(BodyOf(named), "loopback");

  auto other =
      client.MakeRequest(NewRequest("https://127.0.0.1:" + std::to_string(nginx.Port(1)) + "/", HttpMethod::HTTP_GET));
  EXPECT_TRUE(other->HasClientError()) << "a certificate for another name was accepted";
  EXPECT_EQ(other->GetClientErrorType(), CoreErrors::NETWORK_CONNECTION);
  EXPECT_EQ(other->GetClientErrorMessage().rfind("curlCode: 60, ", 0), 0u) << other->GetClientErrorMessage();
  // The server would answer with "elsewhere". An empty body shows that the transfer stopped at the
  // handshake, before any reply was read.
  EXPECT_EQ(BodyOf(other), "");
}

// A client that lowers OpenSSL's security level, which on its own already refuses TLS 1.0 and 1.1,
// so that only the client's least-version option stands between it and an old protocol; asked to,
// it lowers that option too (the control: the old-protocol server does answer).
class OldTlsClient : public CurlHttpClient {
 public:
  OldTlsClient(const Tav::Client::ClientConfiguration& config, bool allowTls11)
      : CurlHttpClient(config), m_allowTls11(allowTls11) {}

 protected:
  void OverrideOptionsOnConnectionHandle(CURL* handle) const override {
    curl_easy_setopt(handle, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
    // The value is a lower bound, not one exact version, and set in this hook it overrides the
    // client's own minimum. The cast matters: curl_easy_setopt takes variable arguments and reads
    // a long for this option.
    if (m_allowTls11) curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_1));
  }

 private:
  bool m_allowTls11;
};

// TLS 1.2 is the least version, whether verification is on or off: nginx here speaks TLS 1.1 only.
TEST(TlsVersionTest, BelowTls12IsRefusedWithVerificationOnOrOff) {
  const auto& certs = TavTest::TestCertificates::Get();
  quarry_test::NginxServer nginx(1, [&](const std::string&, const std::vector<int>& ports) {
    // The server's cipher list lowers the security level too; otherwise its own OpenSSL could
    // refuse TLS 1.1 and the control below would fail.
    return "  server {\n    listen 127.0.0.1:" + std::to_string(ports[0]) + " ssl;\n    ssl_certificate " +
           certs.serverCert + ";\n    ssl_certificate_key " + certs.serverKey +
           ";\n    ssl_protocols TLSv1.1;\n    ssl_ciphers DEFAULT:@SECLEVEL=0;\n"
           "    location / { return 200 \"old tls\"; }\n  }\n";
  });
  ASSERT_TRUE(nginx.Started());
  const std::string url = "https://127.0.0.1:" + std::to_string(nginx.Port()) + "/";
  for (const bool verify : {true, false}) {
    SCOPED_TRACE(verify ? "verification on" : "verification off");
    auto config = LoopbackConfig();
    config.caFile = certs.caFile;
    config.verifyTlsPeer = verify;
    // The control runs within each round of the loop, with the same configuration as the refused
    // client, so that the two differ in nothing but the least version.
    auto control = OldTlsClient(config, true).MakeRequest(NewRequest(url, HttpMethod::HTTP_GET));
    ASSERT_FALSE(control->HasClientError())
        << "the TLS 1.1 server did not answer: " << control->GetClientErrorMessage();
    EXPECT_EQ(BodyOf(control), "old tls");

    auto refused = OldTlsClient(config, false).MakeRequest(NewRequest(url, HttpMethod::HTTP_GET));
    EXPECT_EQ(refused->GetClientErrorType(), CoreErrors::NETWORK_CONNECTION);
    // Code 35 is a failed handshake, unlike the 60 of a rejected certificate. The refusal
    // therefore comes from the protocol version in both rounds, also with verification on.
    EXPECT_EQ(refused->GetClientErrorMessage().rfind("curlCode: 35, ", 0), 0u) << refused->GetClientErrorMessage();
    EXPECT_EQ(BodyOf(refused), "");
  }
}

TEST(Http2Test, Http2ThroughLibcurlToNghttpd) {
  TavTest::Nghttpd server(std::vector<std::pair<std::string, std::string>>{{"h2.txt", "served over h2"}});
  ASSERT_TRUE(server.Started());
  auto config = LoopbackConfig();
  config.caFile = TavTest::TestCertificates::Get().caFile;
  config.version = Version::HTTP_VERSION_2TLS;
  CurlHttpClient client(config);
  // The capture has to be at Trace and in place before the request, because the reply's status
  // line is looked for in curl's trace.
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Trace);
  auto response = client.MakeRequest(
      NewRequest("https://127.0.0.1:" + std::to_string(server.Port()) + "/h2.txt", HttpMethod::HTTP_GET));
  ASSERT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
  EXPECT_EQ(response->GetResponseCode(), HttpResponseCode::OK);
  EXPECT_EQ(BodyOf(response), "served over h2");
  // With this version setting libcurl falls back to HTTP/1.1 when the server does not agree to
  // HTTP/2, so the 200 and the body alone would not prove which protocol was used. This line does.
  EXPECT_TRUE(log->Contains("HTTP/2 200"));
}

}  // namespace

namespace {

// A request implementation that does not refuse line breaks itself.
class LaxRequest : public StandardHttpRequest {
 public:
  using StandardHttpRequest::StandardHttpRequest;
  // Changes the copy of the headers that the base class returned, so the value never passes
  // through SetHeaderValue. Sent as it is, its line break would start a second header, x-injected.
  HeaderValueCollection GetHeaders() const override {
    HeaderValueCollection headers = StandardHttpRequest::GetHeaders();
    headers["user-agent"] = "ua\r\nx-injected: 1";
    return headers;
  }
};

TEST(CurlHttpClientSafetyTest, HeaderWithLineBreakIsNeverSent) {
  HttpFake fake;
  CurlHttpClient client(LoopbackConfig());
  auto request = std::make_shared<LaxRequest>(URI(fake.Url("/x")), HttpMethod::HTTP_GET);
  auto response = client.MakeRequest(request);
  EXPECT_TRUE(response->HasClientError());
  EXPECT_EQ(response->GetClientErrorType(), CoreErrors::INVALID_PARAMETER_VALUE);
  // The error alone is not enough: the fake must have recorded nothing, so the header is refused
  // before the request leaves and not after a reply.
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace

#include <tav/core/utils/stream/concurrent_streambuf.h>

namespace {

TEST(CurlHttpClientStreamingTest, EventStreamUploadPausesAndResumesUntilTheStreamEnds) {
  HttpFake fake;
  CurlHttpClient client(LoopbackConfig());
  // The buffer is made small on purpose, with a size of 16 against the 30 bytes of the three
  // pieces (12, 13 and 5), so that writing and sending have to overlap.
  Tav::Utils::Stream::ConcurrentStreamBuf buffer(16);
  // Both streams work on the one buffer: what the producer writes comes out on the side that the
  // client reads. Neither stream owns the buffer, so it must outlive the transfer and the producer
  // thread.
  auto readSide = std::make_shared<std::iostream>(&buffer);
  std::ostream writeSide(&buffer);
  auto request = NewRequest(fake.Url("/events"), HttpMethod::HTTP_PUT);
  request->SetEventStreamRequest(true);
  // The total length is not known when the request starts, so the body goes out chunked and no
  // Content-Length is set.
  request->SetHeaderValue(TRANSFER_ENCODING_HEADER, CHUNKED_VALUE);
  request->AddContentBody(readSide);
  std::thread producer([&] {
    // The transfer starts with nothing to send and waits for these pieces.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const char* piece : {"first-piece;", "second-piece;", "third"}) {
      writeSide << piece;
      // The flush hands the piece to the reading side at once; without it the text could stay in
      // the write area while the paused transfer waits for it.
      writeSide.flush();
    }
    // Marks the end of the body. Without it the transfer would have no sign that "third" was the
    // last piece and would go on waiting.
    buffer.SetEof();
  });
  auto response = client.MakeRequest(request);
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable would terminate the whole test program.
  producer.join();
  ASSERT_FALSE(response->HasClientError()) << response->GetClientErrorMessage();
  const auto wire = fake.Requests();
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].body, "first-piece;second-piece;third");
}

}  // namespace
