/*
 * Pins down the behaviour of the standard request and response objects and of the enum mappers,
 * without any network traffic. Requests are built from a URI, which also sets the host header, so
 * header counts and sizes below include that entry. Responses are built on a request and take
 * their body stream from its factory. Header names are matched without regard to case on both
 * sides.
 */
#include <tav/core/http/http_types.h>
#include <tav/core/http/standard/standard_http_request.h>
#include <tav/core/http/standard/standard_http_response.h>

#include <gtest/gtest.h>

#include <sstream>

#include "../utils/test_support.h"

using namespace Tav::Http;
using Tav::Http::Standard::StandardHttpRequest;
using Tav::Http::Standard::StandardHttpResponse;

namespace {

TEST(HttpRequestTest, HostHeaderCarriesPortOnlyWhenNotTheDefault) {
  // The default port depends on the scheme: 443 is dropped for https but kept for http, where 80
  // is the default. An IPv6 host keeps its brackets, so the port stays distinguishable.
  const struct {
    const char* uri;
    const char* host;
  } cases[] = {
      {"https://svc.example:443/", "svc.example"},    {"https://svc.example:8443/", "svc.example:8443"},
      {"http://svc.example:443/", "svc.example:443"}, {"http://svc.example/", "svc.example"},
      {"http://[::1]:8080/", "[::1]:8080"},
  };
  for (const auto& c : cases) {
    StandardHttpRequest request(URI(c.uri), HttpMethod::HTTP_GET);
    EXPECT_EQ(request.GetHeaderValue("Host"), c.host) << c.uri;
  }
}

TEST(HttpRequestTest, HeaderNamesAreLowerCasedAndValuesTrimmed) {
  StandardHttpRequest request(URI("http://h/"), HttpMethod::HTTP_POST);
  request.SetHeaderValue("Content-Type", "  text/plain \t");
  EXPECT_TRUE(request.HasHeader("CONTENT-TYPE"));
  EXPECT_EQ(request.GetHeaders().count("content-type"), 1u);
  EXPECT_EQ(request.GetHeaderValue("content-type"), "text/plain");
  // Another casing of the same name overwrites the entry rather than adding one. The size below is
  // then host 4 + h 1 + content-type 12 + a 1 = 18.
  request.SetHeaderValue(std::string("CONTENT-type"), "a");
  EXPECT_EQ(request.GetHeaderValue("Content-Type"), "a");
  // Size: name and value lengths of every header, without separators.
  EXPECT_EQ(request.GetSize(), static_cast<int64_t>(std::string("host").size() + 1 + 12 + 1));
  request.DeleteHeader("Content-TYPE");
  EXPECT_FALSE(request.HasHeader("content-type"));
}

TEST(HttpRequestTest, MissingHeaderGivesEmptyTextAndLogs) {
  TavTest::ScopedCapture log;
  StandardHttpRequest request(URI("http://h/"), HttpMethod::HTTP_GET);
  // A header set to an empty value reads the same way; HasHeader tells the two apart.
  EXPECT_EQ(request.GetHeaderValue("x-missing"), "");
  EXPECT_TRUE(log->Contains("Requested a header value for a missing header key: x-missing"));
}

TEST(HttpRequestTest, HeaderValuesThatCouldSplitLinesAreRefused) {
  TavTest::ScopedCapture log;
  StandardHttpRequest request(URI("http://h/"), HttpMethod::HTTP_GET);
  request.SetHeaderValue("user-agent", "good");
  // A line break in a value could start a new header on the wire. The NUL case passes its length
  // of 3, since the literal alone would end at the NUL.
  const std::string bad[] = {"evil\r\nx-injected: 1", "evil\nx: 1", std::string("a\0b", 3), "a\rb"};
  for (const auto& value : bad) {
    request.SetHeaderValue("user-agent", value);
    // A refused value leaves the earlier one in place instead of clearing it.
    EXPECT_EQ(request.GetHeaderValue("user-agent"), "good");
  }
  request.SetHeaderValue("x-a\r\nx-b", "v");
  request.SetHeaderValue("x-a:b", "v");
  EXPECT_EQ(request.GetHeaders().size(), 2u);  // host and user-agent only
  EXPECT_TRUE(log->Contains("Refused a header"));
  EXPECT_FALSE(log->Contains("evil"));
}

TEST(HttpRequestTest, FirstMetricValueStays) {
  StandardHttpRequest request(URI("http://h/"), HttpMethod::HTTP_GET);
  request.AddRequestMetric("DnsLatency", 5);
  request.AddRequestMetric("DnsLatency", 9);
  EXPECT_EQ(request.GetRequestMetrics().at("DnsLatency"), 5);
  // Setting the whole map replaces it, so DnsLatency is gone and one entry remains.
  request.SetRequestMetrics({{"x", 1}});
  EXPECT_EQ(request.GetRequestMetrics().size(), 1u);
}

TEST(HttpRequestTest, RuntimePathText) {
  StandardHttpRequest root(URI("https://svc.example/?a=1"), HttpMethod::HTTP_GET);
  // A path of just a slash is dropped before the query, while the longer path below keeps its
  // closing slash and has its space encoded as %20.
  EXPECT_EQ(root.GetCrtRequestPath(), "https://svc.example?a=1");
  StandardHttpRequest ported(URI("http://svc.example:8080/a b/?x"), HttpMethod::HTTP_GET);
  EXPECT_EQ(ported.GetCrtRequestPath(), "http://svc.example:8080/a%20b/?x");
}

TEST(HttpRequestTest, CredentialDetection) {
  StandardHttpRequest plain(URI("https://h/p?x=1"), HttpMethod::HTTP_GET);
  EXPECT_FALSE(RequestCarriesCredentials(plain));
  StandardHttpRequest signedRequest(URI("https://h/p"), HttpMethod::HTTP_GET);
  // Each positive case carries its sign in one place only, a single header or the query, so losing
  // one of the checks fails one expectation.
  signedRequest.SetHeaderValue("Authorization", "CRV4-HMAC-SHA256 Credential=x");
  EXPECT_TRUE(RequestCarriesCredentials(signedRequest));
  StandardHttpRequest token(URI("https://h/p"), HttpMethod::HTTP_GET);
  token.SetHeaderValue(TAV_SECURITY_TOKEN, "t");
  EXPECT_TRUE(RequestCarriesCredentials(token));
  StandardHttpRequest bearer(URI("https://h/p"), HttpMethod::HTTP_GET);
  bearer.SetHeaderValue("x-crv-portico_bearer_token", "t");
  EXPECT_TRUE(RequestCarriesCredentials(bearer));
  StandardHttpRequest presigned(URI("https://h/p?X-Crv-Signature=abc&X-Crv-Date=1"), HttpMethod::HTTP_GET);
  EXPECT_TRUE(RequestCarriesCredentials(presigned));
}

TEST(HttpResponseTest, MovedValueKeepsFirstAndConstValueReplaces) {
  auto request = std::make_shared<StandardHttpRequest>(URI("http://h/"), HttpMethod::HTTP_GET);
  StandardHttpResponse response(request);
  EXPECT_EQ(response.GetResponseCode(), HttpResponseCode::REQUEST_NOT_MADE);
  EXPECT_FALSE(response.HasClientError());
  response.AddHeader("X-Thing", std::string("first"));
  // A temporary picks the overload for moved values, which keeps the entry already there; the
  // const string below picks the one that replaces it. Adding or removing std::move at a caller
  // therefore changes which value wins.
  response.AddHeader("x-thing", std::string("second"));
  EXPECT_EQ(response.GetHeader("X-THING"), "first");
  const std::string replacement = "third";
  response.AddHeader("X-Thing", replacement);
  EXPECT_EQ(response.GetHeader("x-thing"), "third");
  response.SetContentType("text/plain");
  response.SetContentType("application/json");
  EXPECT_EQ(response.GetContentType(), "application/json");

  response.SetClientErrorType(Tav::Client::CoreErrors::NETWORK_CONNECTION);
  EXPECT_TRUE(response.HasClientError());
}

TEST(HttpResponseTest, BodyComesFromTheRequestsFactoryAndCanBeTakenOver) {
  auto request = std::make_shared<StandardHttpRequest>(URI("http://h/"), HttpMethod::HTTP_GET);
  std::stringstream* made = nullptr;
  request->SetResponseStreamFactory([&made] {
    made = Tav::New<std::stringstream>("test");
    return made;
  });
  StandardHttpResponse response(request);
  EXPECT_EQ(&response.GetResponseBody(), made);
  response.GetResponseBody() << "payload";
  // From here taken owns the stream, with the text already written to it.
  Tav::Utils::Stream::ResponseStream taken = response.SwapResponseStreamOwnership();
  std::string text;
  taken.GetUnderlyingStream() >> text;
  EXPECT_EQ(text, "payload");

  // A request without a factory still gets a usable body.
  auto bare = std::make_shared<StandardHttpRequest>(URI("http://h/"), HttpMethod::HTTP_GET);
  StandardHttpResponse bareResponse(bare);
  bareResponse.GetResponseBody() << "x";
  EXPECT_TRUE(bareResponse.GetResponseBody().good());
}

TEST(HttpTypesTest, MappersAndPrinting) {
  EXPECT_STREQ(HttpMethodMapper::GetNameForHttpMethod(HttpMethod::HTTP_PATCH), "PATCH");
  EXPECT_STREQ(HttpMethodMapper::GetNameForHttpMethod(static_cast<HttpMethod>(7)), "GET");
  EXPECT_EQ(SchemeMapper::FromString("  HTTP "), Scheme::HTTP);
  // Unknown or empty text falls back to HTTPS, yet an unknown enum value below prints as http, so
  // the two directions have different defaults.
  EXPECT_EQ(SchemeMapper::FromString("ftp"), Scheme::HTTPS);
  EXPECT_EQ(SchemeMapper::FromString(""), Scheme::HTTPS);
  EXPECT_STREQ(SchemeMapper::ToString(static_cast<Scheme>(5)), "http");
  std::ostringstream out;
  out << HttpResponseCode::NOT_FOUND;
  EXPECT_EQ(out.str(), "404");
}

}  // namespace
