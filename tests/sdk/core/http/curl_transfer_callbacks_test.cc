/*
 * Drives libcurl's read, seek, header, write and debug callbacks by hand, so no connection is
 * opened and each test decides the buffer sizes and the order of events. Two fixtures pair a
 * request with a transfer context, one for uploads and one for replies, and pass that context to
 * each callback as libcurl would pass its user pointer. The context carries progress from call to
 * call, such as how far a chunked body has got or which body the trace is still collecting, so the
 * order of calls within a test matters. Return values are checked as well as bytes, because
 * libcurl reads them as byte counts or as orders to pause or abort. The last test checks the
 * masking of header values on a plain string.
 */
#include <tav/core/http/curl/curl_transfer_callbacks.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <tav/core/http/standard/standard_http_request.h>
#include <tav/core/http/standard/standard_http_response.h>
#include <tav/core/utils/crypto/factories.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/stream/response_stream.h>

#include "../utils/test_support.h"

using namespace Tav::Http;

namespace {

// Gives the contexts a concrete client to point at. The tests call the callbacks directly, so the
// null response is never used.
class NoTransferClient : public HttpClient {
 public:
  std::shared_ptr<HttpResponse> MakeRequest(const std::shared_ptr<HttpRequest>&,
                                            Tav::Utils::RateLimits::RateLimiterInterface*,
                                            Tav::Utils::RateLimits::RateLimiterInterface*) const override {
    return nullptr;
  }
};

// Adds up what the read callback charges, so a test can compare the total with the bytes it
// received.
class CountingLimiter : public Tav::Utils::RateLimits::RateLimiterInterface {
 public:
  int64_t paid = 0;
  void PayForCost(int64_t cost) override { paid += cost; }
};

struct ReadFixture {
  NoTransferClient client;
  std::shared_ptr<HttpRequest> request =
      std::make_shared<Standard::StandardHttpRequest>(URI("http://h/"), HttpMethod::HTTP_PUT);
  TransferReadContext context;
  // The encoding header is what switches ReadBody to chunk framing; without it the body goes out
  // as it is.
  explicit ReadFixture(const std::string& body, bool chunked) {
    request->AddContentBody(std::make_shared<std::stringstream>(body));
    if (chunked) request->SetHeaderValue(CONTENT_ENCODING_HEADER, TAV_CHUNKED_VALUE);
    // The context points into this same object, so a fixture must not be copied or moved and has
    // to outlive its reads.
    context.client = &client;
    context.request = request;
  }
  // Performs one read with a buffer of exactly `room` bytes, so the caller controls where chunks
  // split. An empty result means the body is complete.
  std::string Read(size_t room, bool streaming = false) {
    std::vector<char> buffer(room);
    const size_t n = ReadBody(buffer.data(), 1, room, &context, streaming);
    // Pause and abort are sentinel values far larger than the buffer, not lengths. They must be
    // sorted out before the string is built, or it would read past the end of the buffer.
    if (n == CURL_READFUNC_PAUSE) return "<pause>";
    if (n == CURL_READFUNC_ABORT) return "<abort>";
    return std::string(buffer.data(), n);
  }
};

TEST(CurlReadBodyTest, ChunkFramingAndFinalChunk) {
  ReadFixture plain("hello", true);
  EXPECT_EQ(plain.Read(1024), "5\r\nhello\r\n");
  // The terminating chunk takes a read of its own after the data has run out, and only the read
  // after that returns 0, which tells libcurl the upload is over.
  EXPECT_EQ(plain.Read(1024), "0\r\n\r\n");
  EXPECT_EQ(plain.Read(1024), "");

  const std::string body(255, 'z');
  ReadFixture big(body, true);
  // The chunk size is in upper-case hexadecimal: 255 bytes give FF.
  EXPECT_EQ(big.Read(4096), "FF\r\n" + body + "\r\n");

  // The framing bytes are reserved before reading: a small buffer still holds the framed chunk.
  ReadFixture small("abcdefghij", true);
  // Of the 10 bytes of room, one size digit and two CRLF pairs take 5, which leaves 5 for data.
  // The result fills the buffer exactly.
  EXPECT_EQ(small.Read(10), "5\r\nabcde\r\n");
}

TEST(CurlReadBodyTest, TrailerCarriesTheChecksumOfAllDataBytes) {
  ReadFixture fixture("hello world", true);
  fixture.request->SetRequestHash("crc32", Tav::Utils::Crypto::CreateCRC32Implementation());
  CountingLimiter limiter;
  fixture.context.rateLimiter = &limiter;
  long long sent = 0;
  fixture.request->SetDataSentEventHandler([&sent](const HttpRequest*, long long n) { sent += n; });
  // Data chunks through a small buffer, the final chunk through a larger one.
  std::string wire = fixture.Read(10);
  wire += fixture.Read(10);
  wire += fixture.Read(10);
  // The final chunk with its trailer is 36 bytes long: 3 for the zero size line, 21 for the name
  // and colon, 8 for the Base64 of a four-byte CRC32 and 4 for the closing CRLFs. It would not fit
  // in the 10-byte buffer used before.
  wire += fixture.Read(64);
  EXPECT_EQ(fixture.Read(64), "");
  const std::string checksum =
      Tav::Utils::HashingUtils::Base64Encode(Tav::Utils::HashingUtils::CalculateCRC32("hello world"));
  EXPECT_EQ(wire, "5\r\nhello\r\n5\r\n worl\r\n1\r\nd\r\n0\r\nx-crv-checksum-crc32:" + checksum + "\r\n\r\n");
  // Progress and rate limiting both count bytes on the wire, framing and trailer included: 62
  // here, not the 11 of the body. The checksum covers the 11 data bytes alone.
  EXPECT_EQ(sent, static_cast<long long>(wire.size()));
  EXPECT_EQ(limiter.paid, static_cast<int64_t>(wire.size()));
}

TEST(CurlReadBodyTest, RewindSendsTheWholeBodyAgain) {
  ReadFixture fixture("abc", true);
  std::string first = fixture.Read(64);
  first += fixture.Read(64);
  // By now the terminating chunk has been sent, so the rewind has to reset the chunk state as well
  // as the stream position; otherwise the second pass would not match the first.
  EXPECT_EQ(SeekBody(&fixture.context, 0, SEEK_SET), CURL_SEEKFUNC_OK);
  std::string second = fixture.Read(64);
  second += fixture.Read(64);
  EXPECT_EQ(first, second);
  // An unknown origin and a null context are both refused with a failure code.
  EXPECT_EQ(SeekBody(&fixture.context, 0, 7), CURL_SEEKFUNC_FAIL);
  EXPECT_EQ(SeekBody(nullptr, 0, SEEK_SET), CURL_SEEKFUNC_FAIL);
}

TEST(CurlReadBodyTest, StreamingUploadPausesUntilDataArrives) {
  ReadFixture fixture("", false);
  auto stream = std::make_shared<std::stringstream>();
  // Replaces the fixture's body with a stream the test keeps hold of, so that data can be added
  // between reads.
  fixture.request->AddContentBody(stream);
  // An empty stream that has not reached its end means "nothing yet". Returning 0 here would end
  // the upload early.
  EXPECT_EQ(fixture.Read(64, true), "<pause>");
  *stream << "late";
  // The reader takes what the stream has at hand, possibly in pieces.
  std::string got;
  // The limit of eight rounds keeps a reader that makes no progress from hanging the test.
  for (int i = 0; i < 8 && got.size() < 4; ++i) {
    const std::string piece = fixture.Read(64, true);
    ASSERT_NE(piece, "<pause>");
    got += piece;
  }
  EXPECT_EQ(got, "late");
  // At the end of the stream the reader reports the body complete.
  stream->setstate(std::ios_base::eofbit);
  EXPECT_EQ(fixture.Read(64, true), "");
}

TEST(CurlReadBodyTest, CancelledRequestAborts) {
  ReadFixture fixture("data", false);
  // Both ways of stopping, the request's own handler and the client-wide switch, abort even though
  // data is waiting to be read.
  fixture.request->SetContinueRequestHandler([](const HttpRequest*) { return false; });
  EXPECT_EQ(fixture.Read(64), "<abort>");
  ReadFixture disabled("data", false);
  disabled.client.DisableRequestProcessing();
  EXPECT_EQ(disabled.Read(64), "<abort>");
  // A rewind is refused too once the client has been disabled.
  EXPECT_EQ(SeekBody(&disabled.context, 0, SEEK_SET), CURL_SEEKFUNC_FAIL);
}

struct WriteFixture {
  NoTransferClient client;
  std::shared_ptr<HttpRequest> request;
  std::shared_ptr<HttpResponse> response;
  TransferWriteContext context;
  WriteFixture() {
    request = std::make_shared<Standard::StandardHttpRequest>(URI("http://h/"), HttpMethod::HTTP_GET);
    // The factory is set first because the response is then constructed from this request.
    request->SetResponseStreamFactory(Tav::Utils::Stream::DefaultResponseStreamFactoryMethod);
    response = std::make_shared<Standard::StandardHttpResponse>(request);
    context.client = &client;
    context.request = request;
    context.response = response;
  }
  size_t Header(const std::string& line) {
    // The callback is given a writable buffer, which the const argument cannot provide.
    std::string copy = line;
    return WriteHeader(&copy[0], 1, copy.size(), &context);
  }
};

TEST(CurlWriteHeaderTest, HeaderLines) {
  WriteFixture fixture;
  // Each line reports its full length as consumed, CRLF included, even when it stores no header;
  // libcurl takes any other count as an error.
  EXPECT_EQ(fixture.Header("HTTP/1.1 200 OK\r\n"), 17u);
  EXPECT_EQ(fixture.Header("X-Time: 12:30:45 \r\n"), 19u);
  EXPECT_EQ(fixture.Header("x-time: later\r\n"), 15u);
  EXPECT_EQ(fixture.Header("\r\n"), 2u);
  const auto headers = fixture.response->GetHeaders();
  EXPECT_EQ(headers.size(), 1u);
  // The name is stored in lower case, the value is split off at the first colon and trimmed, and
  // the earlier of two equal names wins over "later".
  EXPECT_EQ(headers.at("x-time"), "12:30:45");
  EXPECT_EQ(WriteHeader(nullptr, 1, 5, &fixture.context), 0u);
}

TEST(CurlWriteDataTest, BodyIsCountedHashedAndAbortedWhenTheStreamFails) {
  WriteFixture fixture;
  std::string data = "abcdef";
  EXPECT_EQ(WriteData(&data[0], 1, data.size(), &fixture.context), 6u);
  EXPECT_EQ(fixture.context.numBytesResponseReceived, 6);
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Error);
  fixture.response->GetResponseBody().setstate(std::ios_base::badbit);
  // Returning 0 for 6 bytes makes libcurl fail the transfer. The received count stays at 6, so
  // refused bytes are not added.
  EXPECT_EQ(WriteData(&data[0], 1, data.size(), &fixture.context), 0u);
  EXPECT_TRUE(log->Contains("Response output stream in bad state (eof: 0, bad: 1)"));
  EXPECT_EQ(fixture.context.numBytesResponseReceived, 6);
}

// The trace writes a body once it has ended, as one line, whatever number of reads libcurl made of
// it: a header block or the other direction's body ends it, libcurl's notes and the TLS records
// between its reads do not; the transfer's end writes the last one. The reply's body takes the road
// a reply takes: libcurl hands its trace its own reads (here a chunked reply's, framing and all) and
// the write callback the decoded bytes; the line holds the decoded body, once. Bytes beyond
// kTracedBodyBytes are counted, not kept.
TEST(CurlDebugCallbackTest, ABodyIsWrittenOnceWholeWhenItEnds) {
  WriteFixture fixture;
  fixture.context.tracing = true;  // as MakeRequest sets it with the trace on
  const auto event = [&fixture](curl_infotype type, std::string text) {
    CurlDebugCallback(nullptr, type, &text[0], text.size(), &fixture.context);
  };
  // Keeps libcurl's order for one read: the raw bytes reach the trace first, then the decoded
  // bytes reach the write callback. A failed ASSERT leaves this lambda only, not the whole test.
  const auto received = [&fixture, &event](const std::string& framed, std::string decoded) {
    event(CURLINFO_DATA_IN, framed);
    ASSERT_EQ(WriteData(&decoded[0], 1, decoded.size(), &fixture.context), decoded.size());
  };
  const auto curlLines = [](const TavTest::CapturingLogSystem& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
      // Cuts off the log prefix so that each line starts at the parenthesis of its event type.
      if (line.find(" CURL [") != std::string::npos) lines.push_back(line.substr(line.find("] (") + 2));
    }
    return lines;
  };
  {
    TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Trace);
    event(CURLINFO_DATA_OUT, "request ");
    event(CURLINFO_DATA_OUT, "body");
    event(CURLINFO_HEADER_IN, "HTTP/1.1 403 Forbidden\r\n");
    received("11\r\n{\"message\": \"tok\r\n", "{\"message\": \"tok");
    event(CURLINFO_SSL_DATA_IN, "12345");
    event(CURLINFO_TEXT, "TLS header\n");
    received("6\r\nen-1\"}\r\n0\r\n\r\n", "en-1\"}");
    event(CURLINFO_TEXT, "Connection #0 left intact\n");
    EndTracedBody(fixture.context);
    EndTracedBody(fixture.context);  // nothing left
    // Lines appear in the order they are written, not the order the data came. The request body is
    // written when the reply header arrives, while the reply body follows even the connection note
    // because only EndTracedBody closes it.
    EXPECT_EQ(curlLines(*log), (std::vector<std::string>{
                                   "(DataOut) request body\n", "(HeaderIn) HTTP/1.1 403 Forbidden\r\n\n",
                                   "(SSLDataIn) 5bytes\n", "(Text) TLS header\n\n",
                                   "(Text) Connection #0 left intact\n\n", "(DataIn) {\"message\": \"token-1\"}\n"}));
  }
  TavTest::ScopedCapture longer(Tav::Utils::Logging::LogLevel::Trace);
  // One byte short of the limit, so the next piece straddles it: of "bcdef" only the "b" is kept,
  // while the count reaches the limit plus 4.
  const std::string many(kTracedBodyBytes - 1, 'a');
  received(many, many);
  received("bcdef", "bcdef");
  event(CURLINFO_DATA_OUT, "next");
  ASSERT_EQ(curlLines(*longer).size(), 1u);
  const std::string line = curlLines(*longer)[0];
  const std::string start = "(DataIn) " + std::to_string(kTracedBodyBytes + 4) + " bytes, the first " +
                            std::to_string(kTracedBodyBytes) + ": aaa";
  EXPECT_EQ(line.substr(0, start.size()), start);
  EXPECT_EQ(line.substr(line.size() - 4), "aab\n");
  // The outgoing data closed the reply's body and opened a new one, which is still being collected
  // and so has no line yet.
  EXPECT_EQ(fixture.context.tracedBody.kept, "next");
}

// A log system that stars words of its own finds one that the body's cut split only in part: the
// trace quotes as many of the kept bytes as it answers, and says so in the line; the count of the
// body's bytes stays whole.
TEST(CurlDebugCallbackTest, ACutBodyQuotesWhatTheLogSystemKeepsBeforeTheCut) {
  class KeepingBeforeAWord : public TavTest::CapturingLogSystem {
   public:
    KeepingBeforeAWord() : CapturingLogSystem(Tav::Utils::Logging::LogLevel::Debug) {}  // the trace's lines only
    size_t KeptBeforeCut(std::string_view text) const override {
      // Copied into a string because the view may not outlive the call; the member is mutable
      // because the method is const.
      seen = text;
      const size_t at = text.rfind("sec");
      return at == std::string_view::npos ? text.size() : at;
    }
    mutable std::string seen;
  };
  auto log = std::make_shared<KeepingBeforeAWord>();
  Tav::Utils::Logging::InitializeTAVLogging(log);
  WriteFixture fixture;
  fixture.context.tracing = true;
  // The limit falls inside "secret", so the kept bytes end in "sec". The override answers with the
  // position of that fragment, 3 below the limit, and the quote stops there while the count still
  // covers the 13 bytes past the limit.
  std::string body = std::string(kTracedBodyBytes - 3, 'a') + "secret" + std::string(10, 'z');
  ASSERT_EQ(WriteData(&body[0], 1, body.size(), &fixture.context), body.size());
  EndTracedBody(fixture.context);
  Tav::Utils::Logging::ShutdownTAVLogging();
  EXPECT_EQ(log->seen, body.substr(0, kTracedBodyBytes));
  const std::vector<std::string> lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = "(DataIn) " + std::to_string(body.size()) + " bytes, the first " +
                               std::to_string(kTracedBodyBytes - 3) + ": " + std::string(kTracedBodyBytes - 3, 'a') +
                               "\n";
  // Guards the subtraction below, which would wrap around if the line were shorter than expected.
  ASSERT_GE(lines[0].size(), expected.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - expected.size()), expected);
}

TEST(RedactionTest, SecretHeaderValuesAreReplaced) {
  const std::string block =
      "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: CRV4 Signature=abc\r\nX-Crv-Security-Token: tok\r\n"
      "Cookie: a=b\r\nProxy-Authorization: Basic xyz\r\nx-crv-portico_bearer_token: bt\r\nAccept: */*\r\n\r\n";
  // The whole value goes, scheme word included, while header names keep their spelling and the
  // request line, the other headers and the closing blank line pass through unchanged.
  EXPECT_EQ(RedactHeaderLines(block),
            "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: [REDACTED]\r\nX-Crv-Security-Token: [REDACTED]\r\n"
            "Cookie: [REDACTED]\r\nProxy-Authorization: [REDACTED]\r\nx-crv-portico_bearer_token: [REDACTED]\r\n"
            "Accept: */*\r\n\r\n");
}

}  // namespace
