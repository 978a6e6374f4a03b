/*
 * Checks how service failures become typed errors: by exception name, by HTTP status, and by
 * parsing JSON or XML bodies. The CoreErrorsTable fixture fills the shared error table before each
 * test and empties it afterwards, since name lookups rely on it. Most marshaller cases go through
 * Reply, which builds a response in memory, and compare the error type, texts and retry flag with
 * a table. The last test replaces the response stream with a reused buffer to make sure that old
 * bytes behind the body are not read.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include <tav/core/client/core_errors.h>
#include <tav/core/client/tav_error_marshaller.h>
#include <tav/core/http/standard/standard_http_request.h>
#include <tav/core/http/standard/standard_http_response.h>
#include <tav/core/utils/memory/tav_memory.h>
#include <tav/core/utils/stream/preallocated_streambuf.h>

#include "../utils/test_support.h"

namespace {

using namespace Tav::Client;
using Tav::Http::HttpResponseCode;

// The mapper is reached through static functions, so its table is shared by the process. A test
// that looks up names has to use TEST_F with this fixture, or it would run without an initialised
// table.
class CoreErrorsTable : public ::testing::Test {
 protected:
  void SetUp() override { CoreErrorsMapper::InitCoreErrorsMapper(); }
  void TearDown() override { CoreErrorsMapper::CleanupCoreErrorsMapper(); }
};

// Builds a finished response to a fixed POST request. The status is a plain int so that tables can
// list codes directly, and the body is written to the response's own stream, from which a
// marshaller reads it back.
std::shared_ptr<Tav::Http::HttpResponse> Reply(int status, const std::string& body,
                                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto request = std::make_shared<Tav::Http::Standard::StandardHttpRequest>(Tav::Http::URI("https://svc.local/"),
                                                                            Tav::Http::HttpMethod::HTTP_POST);
  auto response = std::make_shared<Tav::Http::Standard::StandardHttpResponse>(request);
  response->SetResponseCode(static_cast<HttpResponseCode>(status));
  for (const auto& h : headers) response->AddHeader(h.first, h.second);
  response->GetResponseBody() << body;
  return response;
}

TEST_F(CoreErrorsTable, NamesAndStatusCodes) {
  EXPECT_EQ(CoreErrors::THROTTLING, CoreErrorsMapper::GetErrorForName("Throttling").GetErrorType());
  EXPECT_TRUE(CoreErrorsMapper::GetErrorForName("Throttling").ShouldRetry());
  // Names are matched with case, so the lower-case spelling is not found.
  EXPECT_EQ(CoreErrors::UNKNOWN, CoreErrorsMapper::GetErrorForName("throttling").GetErrorType());
  EXPECT_EQ(CoreErrors::UNKNOWN, CoreErrorsMapper::GetErrorForName("OptInRequiredException").GetErrorType());
  // The type and the retry flag are independent: 502 has no type of its own yet is retryable,
  // while 409 has none and is not. Two codes, 504 and 440, map to the same timeout type.
  const struct {
    int status;
    CoreErrors type;
    bool retryable;
  } codes[] = {{502, CoreErrors::UNKNOWN, true},         {409, CoreErrors::UNKNOWN, false},
               {429, CoreErrors::SLOW_DOWN, true},       {403, CoreErrors::ACCESS_DENIED, false},
               {504, CoreErrors::REQUEST_TIMEOUT, true}, {440, CoreErrors::REQUEST_TIMEOUT, true}};
  for (const auto& c : codes) {
    const auto error = CoreErrorsMapper::GetErrorForHttpResponseCode(static_cast<HttpResponseCode>(c.status));
    EXPECT_EQ(c.type, error.GetErrorType()) << c.status;
    EXPECT_EQ(c.retryable, error.ShouldRetry()) << c.status;
    EXPECT_EQ(c.status, static_cast<int>(error.GetResponseCode()));
  }
  std::ostringstream text;
  // A default-constructed error prints every label even with nothing to show, with -1 standing for
  // no response code.
  text << TAVError<CoreErrors>();
  EXPECT_EQ(
      "HTTP response code: -1\nResolved remote host IP address: \nRequest ID: \nException name: \n"
      "Error message: \n0 response headers:",
      text.str());
  // A core error converts into a service error keeping its number and fields.
  enum class ServiceErrors { SOME = 129 };
  TAVError<CoreErrors> timeout(CoreErrors::REQUEST_TIMEOUT, "RequestTimeout", "slow", true);
  timeout.SetRequestId("r-1");
  const TAVError<ServiceErrors> converted(timeout);
  // ServiceErrors declares no value 24, but an enum class is backed by int and can hold it. This
  // lets core numbers pass through a service's own enum unchanged.
  EXPECT_EQ(24, static_cast<int>(converted.GetErrorType()));
  EXPECT_EQ("r-1", converted.GetRequestId());
  EXPECT_TRUE(converted.ShouldRetry());
}

TEST_F(CoreErrorsTable, JsonMarshallerReadsTypeHeaderMessageAndQueryError) {
  const JsonErrorMarshaller marshaller;
  const struct {
    // Label for the trace message only.
    const char* name;
    int status;
    const char* body;
    std::vector<std::pair<std::string, std::string>> headers;
    CoreErrors type;
    // Name the error reports. It is cut at the colon in the header and taken after the # in
    // __type. A query error header replaces it with the part before the semicolon, "Query.Bad",
    // while the type still comes from the body.
    const char* exception;
    // "Message" is preferred over "message" when both are present. An unparsable body or an
    // unknown name is quoted inside a longer text, so the original content is not lost.
    const char* message;
    // Follows the status when the body gives no usable name: the same kind of HTML page is
    // retryable with 503 and not with 400.
    bool retryable;
  } cases[] = {
      {"header with suffix",
       400,
       R"({"message":"slow down"})",
       {{"x-crvn-ErrorType", "ThrottlingException:http://internal/"}},
       CoreErrors::THROTTLING,
       "ThrottlingException",
       "slow down",
       true},
      {"type with namespace",
       400,
       R"({"__type":"com.corvane#ResourceNotFoundException","Message":"M","message":"m"})",
       {},
       CoreErrors::RESOURCE_NOT_FOUND,
       "ResourceNotFoundException",
       "M",
       false},
      {"query error header",
       400,
       R"({"__type":"ValidationException","message":"bad"})",
       {{"x-crvn-query-error", "Query.Bad;Sender"}},
       CoreErrors::VALIDATION,
       "Query.Bad",
       "bad",
       false},
      {"status only", 503, R"({"message":"down"})", {}, CoreErrors::SERVICE_UNAVAILABLE, "", "down", true},
      {"not json 503",
       503,
       "<html>busy</html>",
       {},
       CoreErrors::UNKNOWN,
       "",
       "Failed to parse error payload: <html>busy</html>",
       true},
      {"not json 400",
       400,
       "<html>no</html>",
       {},
       CoreErrors::UNKNOWN,
       "",
       "Failed to parse error payload: <html>no</html>",
       false},
      {"unknown name",
       400,
       R"({"__type":"NoSuchThing","message":"x"})",
       {},
       CoreErrors::UNKNOWN,
       "NoSuchThing",
       "Unable to parse ExceptionName: NoSuchThing Message: x",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the row's headers are copied before the request id is added.
    auto headers = c.headers;
    headers.emplace_back("x-crvn-RequestId", "req-7");
    // The temporary pointer from Reply lives until the end of this statement, which is long enough
    // for Marshall; the error is used afterwards and the response is not.
    const auto error = marshaller.Marshall(*Reply(c.status, c.body, headers));
    EXPECT_EQ(c.type, error.GetErrorType());
    EXPECT_EQ(c.exception, error.GetExceptionName());
    EXPECT_EQ(c.message, error.GetMessage());
    EXPECT_EQ(c.retryable, error.ShouldRetry());
    EXPECT_EQ("req-7", error.GetRequestId());
    // Tells which marshaller made the error, not whether the body parsed, so it is JSON for the
    // HTML rows too.
    EXPECT_EQ(ErrorPayloadType::JSON, error.GetErrorPayloadType());
  }
}

// The Error element may be the root, a child of the root or wrapped in Errors, and the request id
// may sit inside it or beside it, spelled RequestId or RequestID. Spaces around the message are
// trimmed. With no Error element the status decides the type, and the id "d" in that body is not
// picked up.
TEST_F(CoreErrorsTable, XmlMarshallerFindsTheErrorElement) {
  const XmlErrorMarshaller marshaller;
  const struct {
    const char* body;
    int status;
    CoreErrors type;
    const char* message;
    const char* requestId;
  } cases[] = {
      {"<Error><Code>SlowDown</Code><Message>  wait  </Message><RequestId>a</RequestId></Error>", 503,
       CoreErrors::SLOW_DOWN, "wait", "a"},
      {"<Response><Error><Code>Throttling</Code></Error><RequestID>b</RequestID></Response>", 400,
       CoreErrors::THROTTLING, "", "b"},
      {"<Response><Errors><Error><Code>AccessDenied</Code><RequestId>c</RequestId></Error></Errors></Response>", 403,
       CoreErrors::ACCESS_DENIED, "", "c"},
      {"<Other><RequestId>d</RequestId></Other>", 404, CoreErrors::RESOURCE_NOT_FOUND, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto error = marshaller.Marshall(*Reply(c.status, c.body));
    EXPECT_EQ(c.type, error.GetErrorType());
    EXPECT_EQ(c.message, error.GetMessage());
    EXPECT_EQ(c.requestId, error.GetRequestId());
    EXPECT_EQ(ErrorPayloadType::XML, error.GetErrorPayloadType());
  }
}

// An error reply received into a preallocated buffer that still holds the rows of an earlier reply
// (as the result file's block buffer does): each marshaller reads the error and nothing after it.
TEST_F(CoreErrorsTable, MarshallersReadOnlyTheBytesReceivedIntoAPreallocatedBody) {
  using Tav::Utils::Stream::PreallocatedStreamBuf;
  const std::string rows = "\"7\",\"row\"\n";
  std::vector<unsigned char> block(64 * 1024);
  // Fills the whole block with repeated 10-byte rows, so there is leftover text directly behind
  // any shorter error body.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(rows[i % rows.size()]);
  // kWritten limits reading to the bytes written, which is the behaviour this test depends on.
  PreallocatedStreamBuf view(block.data(), block.size(), PreallocatedStreamBuf::Readable::kWritten);
  auto request = std::make_shared<Tav::Http::Standard::StandardHttpRequest>(Tav::Http::URI("https://svc.local/r.csv"),
                                                                            Tav::Http::HttpMethod::HTTP_GET);
  request->SetResponseStreamFactory([&view]() -> std::iostream* {
    // Rewinds the write position whenever a stream is requested, so each reply starts at the front
    // of the block and not behind the previous one.
    view.pubseekpos(0, std::ios_base::out);
    // An iostream does not own the buffer it is given, so view and block must outlive the
    // responses; they are declared before them for that reason.
    return Tav::New<std::iostream>("test", &view);
  });
  const XmlErrorMarshaller xml;
  const JsonErrorMarshaller json;
  const struct {
    // A base pointer lets one table run both marshallers over the same buffer. The HTML row is the
    // most telling, because its message quotes the body and would show any leftover rows.
    const TAVErrorMarshaller* marshaller;
    int status;
    const char* body;
    CoreErrors type;
    const char* exception;
    const char* message;
  } cases[] = {
      {&xml, 503, "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>",
       CoreErrors::SLOW_DOWN, "SlowDown", "Please reduce your request rate."},
      {&json, 400, R"({"__type":"ThrottlingException","message":"Rate exceeded"})", CoreErrors::THROTTLING,
       "ThrottlingException", "Rate exceeded"},
      {&json, 503, "<html>busy</html>", CoreErrors::UNKNOWN, "", "Failed to parse error payload: <html>busy</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = std::make_shared<Tav::Http::Standard::StandardHttpResponse>(request);
    response->SetResponseCode(static_cast<HttpResponseCode>(c.status));
    response->GetResponseBody() << c.body;
    const auto error = c.marshaller->Marshall(*response);
    EXPECT_EQ(c.type, error.GetErrorType());
    EXPECT_EQ(c.exception, error.GetExceptionName());
    EXPECT_EQ(c.message, error.GetMessage());
  }
}

}  // namespace
