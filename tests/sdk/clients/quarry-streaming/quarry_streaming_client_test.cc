// The streamed-results client: the query string in its fixed order with percent-encoding, the reply
// body handed back whole with the update count and request id, the missing-parameter check, and the
// service's error names.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include <tav/core/http/uri.h>
#include <tav/core/tav_sdk.h>
#include <tav/quarry/quarry_client.h>
#include <tav/quarry_streaming/quarry_streaming_client.h>
#include <tav/quarry_streaming/model/invalid_request_exception.h>
#include <tav/quarry_streaming/quarry_streaming_error_marshaller.h>

#include "quarry_service_support.h"
#include "support/service_client_fixture.h"

namespace {

using QuarryTest::LocalQuarryService;
using Tav::QuarryStreaming::QuarryStreamingClient;
using Tav::QuarryStreaming::Model::GetQueryResultsStreamRequest;

// Lets the tests read a query string without a client or a network. The request writes its
// parameters into a throwaway URI that starts with none, so everything returned, leading "?"
// included, comes from the request.
std::string QueryOf(const GetQueryResultsStreamRequest& request) {
  Tav::Http::URI uri("https://example.com/");
  request.AddQueryStringParameters(uri);
  return uri.GetQueryString();
}

TEST(QuarryStreamingRequestTest, QueryStringInFixedOrderWithPercentEncoding) {
  // Fields that were not set leave no trace, not even an empty parameter.
  EXPECT_EQ(QueryOf(GetQueryResultsStreamRequest().WithQueryExecutionId("q-1")), "?QueryExecutionId=q-1");
  GetQueryResultsStreamRequest request;
  // The setters run in the reverse of the expected order, so the order in the string has to come
  // from the request itself. In the token "/" becomes %2F and "+" becomes %2B.
  request.SetMaxResults(1000);
  request.SetNextToken("a/b+c");
  request.SetQueryExecutionId("q-1");
  EXPECT_EQ(QueryOf(request), "?QueryExecutionId=q-1&NextToken=a%2Fb%2Bc&MaxResults=1000");
  // Whether a parameter is written depends on its having been set, not on its value: the empty
  // token still gives "NextToken=", and -5 goes out without a range check.
  EXPECT_EQ(QueryOf(GetQueryResultsStreamRequest().WithQueryExecutionId("q").WithMaxResults(-5).WithNextToken("")),
            "?QueryExecutionId=q&NextToken=&MaxResults=-5");
  // Zero counts as set, and a space is written as %20, not "+". The query id is missing here
  // without complaint, because building the string does not check required fields; the client call
  // does that.
  EXPECT_EQ(QueryOf(GetQueryResultsStreamRequest().WithVersion("2").WithWorkGroup("w g").WithMaxResults(0)),
            "?MaxResults=0&WorkGroup=w%20g&Version=2");
  const auto headers = GetQueryResultsStreamRequest().GetHeaders();
  EXPECT_EQ(headers.at("content-type"), "application/json");
  EXPECT_EQ(headers.at("x-crv-api-version"), "2018-03-20");
  // The exact count catches a header added by accident.
  EXPECT_EQ(headers.size(), 2u);
  // There is no body stream at all, since the fields travel in the query string.
  EXPECT_EQ(GetQueryResultsStreamRequest().GetBody(), nullptr);
}

TEST(QuarryStreamingErrorTest, ServiceNamesThenTheCoreTable) {
  Tav::SDKOptions options;  // the core's table of error names exists while the SDK runs
  Tav::InitAPI(options);
  Tav::Client::QuarryStreamingErrorMarshaller marshaller;
  // The codes are compared as plain integers because the service's own errors (129 to 131) and the
  // core's (13, 100) share one number range. ThrottlingException is found in the core table; a
  // name in neither table gives 100 and is not retried.
  const struct {
    const char* name;
    int type;
    bool retryable;
  } cases[] = {{"InternalServerException", 129, false},
               {"InvalidRequestException", 130, false},
               {"TooManyRequestsException", 131, true},
               {"ThrottlingException", 13, true},
               {"NoSuchException", 100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = marshaller.FindErrorByName(c.name);
    EXPECT_EQ(static_cast<int>(error.GetErrorType()), c.type);
    EXPECT_EQ(error.ShouldRetry(), c.retryable);
  }
  // The loop above uses EXPECT and not ASSERT, so a failing case does not return early and the SDK
  // is still shut down.
  Tav::ShutdownAPI(options);
}

// The fixture passes itself to its base as a template argument, which lets the base reach the
// static StartFake below without a virtual call. StartFake has to stay public for that.
class QuarryStreamingClientTest
    : public quarry_test::ServiceClientFixture<QuarryStreamingClientTest, LocalQuarryService> {
 public:
  static LocalQuarryService* StartFake() { return new LocalQuarryService(); }

 protected:
  // The key pair the local service itself knows; requests signed with another secret are refused
  // with a signature error.
  const Tav::Auth::TAVCredentials m_credentials{LocalQuarryService::kAccessKey, LocalQuarryService::kSecretKey};
};

// Two clients share one local service: the query client starts a query, and the streaming client
// then reads its results by the returned id.
TEST_F(QuarryStreamingClientTest, BatchesComeBackWholeWithTheirHeaders) {
  Tav::Quarry::QuarryClient queries(m_credentials, Configuration());
  const auto started = queries.StartQueryExecution(
      Tav::Quarry::Model::StartQueryExecutionRequest().WithQueryString("SELECT ROWS 3 COLS 2"));
  // Stops here on failure, since each later step needs the id.
  ASSERT_TRUE(started.IsSuccess()) << started.GetError().GetMessage();
  const std::string id = started.GetResult().GetQueryExecutionId();

  QuarryStreamingClient client(m_credentials, Configuration());
  auto first = client.GetQueryResultsStream(GetQueryResultsStreamRequest().WithQueryExecutionId(id).WithMaxResults(2));
  ASSERT_TRUE(first.IsSuccess()) << first.GetError().GetMessage();
  std::stringstream body;
  // Drains the reply stream into a string once; the checks below then search that copy and do not
  // read the stream again.
  body << first.GetResult().GetBody().rdbuf();
  EXPECT_NE(body.str().find("\"ColumnInfo\""), std::string::npos);
  EXPECT_NE(body.str().find("c1\tc2"), std::string::npos);
  EXPECT_NE(body.str().find("{\"data\": [{\"varCharValue\": \"r2c1\"}"), std::string::npos);
  // Takes what follows the last newline. Without a newline, npos + 1 wraps to 0 and the whole body
  // is compared, which fails as it should.
  EXPECT_EQ(body.str().substr(body.str().rfind('\n') + 1), "2");  // the next token
  // A SELECT reports zero updated rows; the INSERT further down reports 3.
  EXPECT_EQ(first.GetResult().GetUpdateCount(), 0);
  EXPECT_FALSE(first.GetResult().GetRequestId().empty());

  const auto inserted =
      queries.StartQueryExecution(Tav::Quarry::Model::StartQueryExecutionRequest().WithQueryString("INSERT x"));
  auto update = client.GetQueryResultsStream(
      GetQueryResultsStreamRequest().WithQueryExecutionId(inserted.GetResult().GetQueryExecutionId()));
  ASSERT_TRUE(update.IsSuccess());
  EXPECT_EQ(update.GetResult().GetUpdateCount(), 3);

  auto unknown = client.GetQueryResultsStream(GetQueryResultsStreamRequest().WithQueryExecutionId("nope"));
  ASSERT_FALSE(unknown.IsSuccess());
  EXPECT_EQ(static_cast<int>(unknown.GetError().GetErrorType()), 130);
  EXPECT_TRUE(unknown.GetError()
                  .GetModeledError<Tav::QuarryStreaming::Model::InvalidRequestException>()
                  .GetMessage()
                  .empty());  // the service's body uses "message"

  // The log holds the calls of both clients. The checks on the 2018-03-20 version and the
  // QuarryStreaming name tell the streaming call apart from the query client's.
  const std::string requests = s_fake->Requests();
  // The signer sorts the query string it signs, so the wire holds the parameters in name order.
  EXPECT_NE(requests.find("\"query\": \"MaxResults=2&QueryExecutionId=" + id + "\""), std::string::npos) << requests;
  EXPECT_NE(requests.find("\"x-crv-api-version\": \"2018-03-20\""), std::string::npos);
  EXPECT_NE(requests.find("api/QuarryStreaming"), std::string::npos);
}

// Setting another field does not make up for the missing id: the call returns an error outcome by
// itself, and the service's empty log "[]" shows that no request went out.
TEST_F(QuarryStreamingClientTest, AMissingQueryIdFailsBeforeAnythingIsSent) {
  QuarryStreamingClient client(m_credentials, Configuration());
  auto outcome = client.GetQueryResultsStream(GetQueryResultsStreamRequest().WithMaxResults(10));
  ASSERT_FALSE(outcome.IsSuccess());
  EXPECT_EQ(static_cast<int>(outcome.GetError().GetErrorType()), 9);
  EXPECT_EQ(outcome.GetError().GetExceptionName(), "MISSING_PARAMETER");
  EXPECT_EQ(outcome.GetError().GetMessage(), "Missing required field [QueryExecutionId]");
  EXPECT_EQ(s_fake->Requests(), "[]");

  // Without an endpoint provider that test comes second.
  QuarryStreamingClient noProvider(m_credentials, nullptr, QuarryStreamingClient::Configuration(Configuration()));
  // This request lacks the query id as well, yet the error is 103 for the provider and not 9 for
  // the field, which proves which check runs first.
  auto first = noProvider.GetQueryResultsStream(GetQueryResultsStreamRequest());
  EXPECT_EQ(static_cast<int>(first.GetError().GetErrorType()), 103);
  EXPECT_EQ(first.GetError().GetMessage(), "Unexpected nullptr: m_endpointProvider");
}

TEST(QuarryStreamingResultTest, MovingTakesTheBodyAndTheRequestId) {
  Tav::Utils::Stream::ResponseStream stream(Tav::Utils::Stream::DefaultResponseStreamFactoryMethod());
  stream.GetUnderlyingStream() << "line";
  // The update count is read from the leading digits of its header, so "12abc" gives 12.
  std::map<std::string, std::string> headers = {{"x-crvn-quarry-update-count", "12abc"}, {"x-crvn-requestid", "r"}};
  Tav::QuarryStreaming::Model::GetQueryResultsStreamResult result(
      Tav::TavServiceResult<Tav::Utils::Stream::ResponseStream>(std::move(stream), std::move(headers),
                                                                Tav::Http::HttpResponseCode::OK));
  EXPECT_EQ(result.GetUpdateCount(), 12);
  // The move carries the count along with the body and the id; the checks below look at both the
  // new owner and the source.
  auto moved = std::move(result);
  EXPECT_EQ(moved.GetRequestId(), "r");
  EXPECT_EQ(moved.GetUpdateCount(), 12);
  EXPECT_TRUE(moved.HasBody());
  EXPECT_FALSE(result.HasBody());  // NOLINT(bugprone-use-after-move): the source is left empty
  EXPECT_EQ(result.GetRequestId(), "");
}

}  // namespace
