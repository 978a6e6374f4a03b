// A full JSON 1.1 call through the request pipeline against the loopback HTTP fake: signing,
// retries and their back-off, clock-skew correction, error marshalling, the invocation and attempt
// headers, checksums and compression on the wire, presigned URLs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <tav/core/auth/auth_clock.h>
#include <tav/core/auth/signer/tav_auth_v4_signer.h>
#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/client/request_compression.h>
#include <tav/core/client/tav_json_client.h>
#include <tav/core/client/tav_url_presigner.h>
#include <tav/core/http/standard/standard_http_request.h>
#include <tav/core/monitoring/monitoring_interface.h>
#include <tav/core/tav_sdk.h>
#include <tav/core/utils/date_time.h>
#include <tav/core/utils/hashing_utils.h>

#include "../http/loopback_support.h"
#include "../utils/test_support.h"
#include "support/bounded_wait.h"

namespace {

using namespace Tav::Client;
using Tav::Http::HttpMethod;

// Records the delays it hands out; otherwise the default strategy (10 retries, factor 25).
class RecordingRetryStrategy : public DefaultRetryStrategy {
 public:
  // The method is const, hence the mutable list. A delay is recorded whenever it is calculated,
  // whether or not the client then waits for it, so the list counts retry decisions as well.
  long CalculateDelayBeforeNextRetry(const TAVError<CoreErrors>& error, long retries) const override {
    const long delay = DefaultRetryStrategy::CalculateDelayBeforeNextRetry(error, retries);
    delays.push_back(delay);
    return delay;
  }
  // The test runs before the decrement: with tokens at 1 the first call sees 1 and passes, the
  // second sees 0 and is refused. The value is thus the number of attempts that are let through.
  bool HasSendToken() override { return tokens-- > 0; }
  mutable std::vector<long> delays;
  // Far more than a test here uses up; a test that wants a refusal lowers it.
  int tokens = 1000;
};

// Counts the monitoring calls, so that every start is seen to be finished.
struct CountingMonitor : Tav::Monitoring::MonitoringInterface {
  // Static because the callbacks are const and the factory makes the instances, out of the tests'
  // reach. The totals run on from test to test, so compare them with each other or with a value
  // taken before the call.
  static std::atomic<int> started, finished;
  void* OnRequestStarted(const std::string&, const std::string&,
                         const std::shared_ptr<const Tav::Http::HttpRequest>&) const override {
    ++started;
    // No state is kept per request, and the other callbacks ignore the pointer they get, so null
    // will do.
    return nullptr;
  }
  void OnRequestSucceeded(const std::string&, const std::string&, const std::shared_ptr<const Tav::Http::HttpRequest>&,
                          const HttpResponseOutcome&, const Tav::Monitoring::CoreMetricsCollection&,
                          void*) const override {}
  void OnRequestFailed(const std::string&, const std::string&, const std::shared_ptr<const Tav::Http::HttpRequest>&,
                       const HttpResponseOutcome&, const Tav::Monitoring::CoreMetricsCollection&,
                       void*) const override {}
  void OnRequestRetry(const std::string&, const std::string&, const std::shared_ptr<const Tav::Http::HttpRequest>&,
                      void*) const override {}
  // The counterpart of OnRequestStarted. Success, failure and retry leave the counters alone, so a
  // call counts as finished by this one callback however it ended.
  void OnFinish(const std::string&, const std::string&, const std::shared_ptr<const Tav::Http::HttpRequest>&,
                void*) const override {
    ++finished;
  }
};
std::atomic<int> CountingMonitor::started{0};
std::atomic<int> CountingMonitor::finished{0};
struct CountingMonitorFactory : Tav::Monitoring::MonitoringFactory {
  std::unique_ptr<Tav::Monitoring::MonitoringInterface> CreateMonitoringInstance() const override {
    return std::unique_ptr<Tav::Monitoring::MonitoringInterface>(new CountingMonitor);
  }
};

// The payload, checksum and compression are plain fields, so a test sets them before the call
// instead of deriving a class. As it stands, the request asks for neither a checksum nor
// compression.
class QueryRequest : public Tav::TavSerializableServiceRequest {
 public:
  std::string SerializePayload() const override { return payload; }
  Tav::Http::HeaderValueCollection GetHeaders() const override {
    return {{"x-crv-target", "QuarryService.StartQueryExecution"}, {"content-type", "application/x-crv-json-1.1"}};
  }
  const char* GetServiceRequestName() const override { return "StartQueryExecution"; }
  std::string GetChecksumAlgorithmName() const override { return checksum; }
  // Ignores the configuration it is handed, so a test can have even this short payload compressed.
  CompressionAlgorithm GetSelectedCompressionAlgorithm(RequestCompressionConfig) const override { return compression; }
  // This text is 26 bytes long, the content-length that the retry test expects.
  std::string payload = R"({"QueryString":"SELECT 1"})";
  std::string checksum;
  CompressionAlgorithm compression = CompressionAlgorithm::NONE;
};

// Gives the tests access to MakeRequest and sets a service name, which appears in the user agent
// as "api/QuarryTest".
class TestJsonClient : public TAVJsonClient {
 public:
  TestJsonClient(const ClientConfiguration& config, const std::shared_ptr<TAVAuthSigner>& signer)
      : TAVJsonClient(config, signer, std::make_shared<JsonErrorMarshaller>()) {
    SetServiceClientName("QuarryTest");
  }
  using TAVJsonClient::MakeRequest;
};

class JsonPipeline : public ::testing::Test {
 protected:
  // Google Test builds a new fixture for each test, and its members, the fake among them, are
  // ready before this runs.
  void SetUp() override {
    // This variable takes part in adding the trace header, so a value inherited from the shell
    // could change the requests the tests compare.
    unsetenv("TAV_SPROCKET_FUNCTION_NAME");
    // The monitoring factory has to be in the options before InitAPI, which receives them.
    options.monitoringOptions.monitoringFactoryCreators.push_back(
        [] { return std::unique_ptr<Tav::Monitoring::MonitoringFactory>(new CountingMonitorFactory); });
    Tav::InitAPI(options);
    // Replaces the configuration that the member initializer made before InitAPI had run.
    config = TavTest::LoopbackConfig();
    strategy = std::make_shared<RecordingRetryStrategy>();
    // The client's configuration and the test share this object, so the test can read the delays
    // and set the tokens while the client uses it.
    config.retryStrategy = strategy;
    signer = std::make_shared<TAVAuthV4Signer>(
        std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>("AKIDTEST", "secret-key"), "quarry", "us-east-1",
        TAVAuthV4Signer::PayloadSigningPolicy::Always);
    client.reset(new TestJsonClient(config, signer));
  }
  // The client goes first, since it must not outlive the API it was built on. ShutdownAPI gets the
  // same options object as InitAPI.
  void TearDown() override {
    client.reset();
    Tav::ShutdownAPI(options);
  }
  // Requests go to "/", the path under which the tests queue their replies.
  JsonOutcome Call(const QueryRequest& request) { return client->MakeRequest(Tav::Http::URI(fake.Url("/")), request); }

  Tav::SDKOptions options;
  // Each test has a fake process of its own, so queued replies and recorded requests do not leak
  // between tests.
  TavTest::HttpFake fake;
  ClientConfiguration config{TavTest::LoopbackConfig()};
  std::shared_ptr<RecordingRetryStrategy> strategy;
  std::shared_ptr<TAVAuthV4Signer> signer;
  std::unique_ptr<TestJsonClient> client;
};

// The content type is added after the caller's headers, and even to bodies that are not JSON.
TavTest::FakeResponse Json(int status, const std::string& body,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  TavTest::FakeResponse response;
  response.status = status;
  response.body = body;
  response.headers = std::move(headers);
  response.headers.emplace_back("Content-Type", "application/x-crv-json-1.1");
  return response;
}

TEST_F(JsonPipeline, RetriesThrottlingAndServerErrorsWithBackoffThenSucceeds) {
  // The error type comes from the body in the first reply and from a header in the second, where
  // the text after the colon is dropped. The second is retried although its status is 400, because
  // its name marks it as throttling.
  fake.Queue("/", {Json(500, R"({"__type":"InternalFailure","message":"boom"})"),
                   Json(400, R"({"message":"slow down"})", {{"x-crvn-ErrorType", "ThrottlingException:extra"}}),
                   Json(200, R"({"QueryExecutionId":"q-1"})")});
  const JsonOutcome outcome = Call(QueryRequest());
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  EXPECT_EQ("q-1", outcome.GetResult().GetPayload().View().GetString("QueryExecutionId"));
  // Nothing before the first retry, then 50 ms before the second, twice the factor of 25.
  EXPECT_EQ((std::vector<long>{0, 50}), strategy->delays);

  const auto requests = fake.Requests();
  ASSERT_EQ(3u, requests.size());
  const std::string invocation = requests[0].Header("crv-sdk-invocation-id");
  // A UUID as text: 32 hex digits and four hyphens.
  EXPECT_EQ(36u, invocation.size());
  // The limit of 11 is the first attempt plus ten retries, and it is announced from the second
  // attempt on.
  const char* const attempts[] = {"attempt=1", "attempt=2; max=11", "attempt=3; max=11"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(invocation, requests[i].Header("crv-sdk-invocation-id"));
    EXPECT_EQ(attempts[i], requests[i].Header("crv-sdk-request"));
    EXPECT_EQ("POST", requests[i].method);
    EXPECT_EQ("QuarryService.StartQueryExecution", requests[i].Header("x-crv-target"));
    EXPECT_EQ(R"({"QueryString":"SELECT 1"})", requests[i].body);
    EXPECT_EQ("26", requests[i].Header("content-length"));
    // Checked on each attempt, since a retry has to go out signed as well.
    const std::string authorization = requests[i].Header("authorization");
    EXPECT_NE(std::string::npos, authorization.find("Credential=AKIDTEST/")) << authorization;
    EXPECT_NE(std::string::npos, authorization.find("/us-east-1/quarry/")) << authorization;
    EXPECT_NE(std::string::npos, authorization.find("Signature=")) << authorization;
    EXPECT_NE(std::string::npos, requests[i].Header("user-agent").find("api/QuarryTest"));
  }
  // A second call has its own invocation id.
  fake.Clear();
  fake.Queue("/", {Json(200, "{}")});
  ASSERT_TRUE(Call(QueryRequest()).IsSuccess());
  EXPECT_NE(invocation, fake.Requests().at(0).Header("crv-sdk-invocation-id"));
  // Both calls are synchronous and have returned by now, so every start must have its finish.
  EXPECT_EQ(CountingMonitor::started.load(), CountingMonitor::finished.load());
}

TEST_F(JsonPipeline, ClientErrorsAreNotRetriedAndCarryTheServiceError) {
  // The rows cover a type in the body, whose prefix up to "#" is cut off, a type in a header, and
  // an empty body, where the status alone decides the type and a stock message stands in. Both
  // "Message" and "message" are read.
  const struct {
    TavTest::FakeResponse reply;
    CoreErrors type;
    const char* exception;
    const char* message;
  } cases[] = {
      {Json(400, R"({"__type":"com.corvane.quarry#ValidationException","Message":"bad query"})"),
       CoreErrors::VALIDATION, "ValidationException", "bad query"},
      {Json(400, R"({"message":"denied"})", {{"x-crvn-ErrorType", "AccessDeniedException"}}), CoreErrors::ACCESS_DENIED,
       "AccessDeniedException", "denied"},
      {Json(404, ""), CoreErrors::RESOURCE_NOT_FOUND, "", "No response body."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exception);
    fake.Clear();
    strategy->delays.clear();
    // The spare success would turn an unwanted retry into a successful call, so a wrong retry
    // shows in the outcome as well as in the request count.
    fake.Queue("/", {c.reply, Json(200, "{}")});
    const JsonOutcome outcome = Call(QueryRequest());
    ASSERT_FALSE(outcome.IsSuccess());
    EXPECT_EQ(c.type, outcome.GetError().GetErrorType());
    EXPECT_EQ(c.exception, outcome.GetError().GetExceptionName());
    EXPECT_EQ(c.message, outcome.GetError().GetMessage());
    EXPECT_FALSE(outcome.GetError().ShouldRetry());
    EXPECT_EQ(1u, fake.Requests().size());
  }
}

TEST_F(JsonPipeline, ClockSkewFromTheDateHeaderIsCorrectedAndRetriedAtOnce) {
  const Tav::Utils::DateTime hourAgo = Tav::Utils::DateTime::Now() + std::chrono::milliseconds(-3600 * 1000);
  // The refusal carries a Date one hour in the past, from which the client can work out how far
  // its clock is off.
  fake.Queue("/", {Json(403, R"({"__type":"InvalidSignatureException","message":"Signature expired"})",
                        {{"Date", hourAgo.ToGmtString(Tav::Utils::DateFormat::RFC822)}}),
                   Json(200, "{}")});
  const JsonOutcome outcome = Call(QueryRequest());
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  ASSERT_EQ(2u, fake.Requests().size());
  // The signer now runs an hour behind; the retry announced a time-to-live.
  const long long skew = signer->GetClockSkewOffset().count();
  // One hour is 3,600,000 ms. The 100 seconds of room on either side cover the whole-second Date
  // header and the time the test takes.
  EXPECT_LT(skew, -3500 * 1000LL);
  EXPECT_GT(skew, -3700 * 1000LL);
  const auto requests = fake.Requests();
  // Position 0 means that the header starts with the time-to-live, ahead of the attempt number.
  EXPECT_EQ(0u, requests[1].Header("crv-sdk-request").find("ttl="));
  const std::string firstDate = requests[0].Header("x-crv-date");
  const std::string secondDate = requests[1].Header("x-crv-date");
  // These dates are in the basic ISO 8601 form, whose fixed width makes the order of the texts the
  // order of the times.
  EXPECT_LT(secondDate, firstDate);
  // The corrected attempt did not wait for a back-off: the invalid signature is not retryable, so
  // only the correction made it retry.
  EXPECT_EQ(1u, strategy->delays.size());
}

// A strategy whose every back-off is long enough to see: a correction that slept would show.
// Its back-off is longer than any test waits: an attempt that waits for it is seen as a wait that runs
// out, not measured.
class SlowBackoffStrategy : public DefaultRetryStrategy {
 public:
  // Ten minutes, in milliseconds.
  static constexpr long kDelayMs = 10 * 60 * 1000;
  long CalculateDelayBeforeNextRetry(const TAVError<CoreErrors>&, long) const override { return kDelayMs; }
};

// Holds the signers' clock at one instant for the life of the object.
struct SignerClockAt {
  // The clock is shared by the whole process. Releasing it in the destructor gives it back even
  // when an ASSERT leaves the test early.
  explicit SignerClockAt(int64_t millis) { Tav::Auth::Clock::FixForTesting(millis); }
  ~SignerClockAt() { Tav::Auth::Clock::ReleaseForTesting(); }
};

// The signer already runs an hour behind, so its signing time is not the local clock: the gap is
// measured against the signing time, the new skew against the local clock, and it replaces the old.
TEST_F(JsonPipeline, ClockSkewCorrectionByTheServersDate) {
  using Tav::Utils::DateFormat;
  using Tav::Utils::DateTime;
  const int64_t oldSkew = -3600 * 1000LL;
  // Dividing and multiplying by 1000 drops the milliseconds: 1700000000123 becomes 1700000000000.
  // With half a second left over, a header meant to be 240000 ms ahead would lose it in formatting
  // and read as 239500, short of the threshold.
  const SignerClockAt clock(DateTime::CurrentTimeMillis() / 1000 * 1000);  // whole seconds, as the headers
  // The time the signer stamps on a request, one hour behind the held clock. The offsets in the
  // table count from here.
  const int64_t signingTime = Tav::Auth::Clock::NowMillis() + oldSkew;
  // Formats the server time that lies this many milliseconds from the signing time, negative for
  // behind.
  const auto basic = [&](int64_t offset) {
    return DateTime(signingTime + offset).ToGmtString(DateFormat::ISO_8601_BASIC);
  };
  const auto rfc822 = [&](int64_t offset) { return DateTime(signingTime + offset).ToGmtString(DateFormat::RFC822); };
  const int64_t hour = 3600 * 1000LL;
  // The threshold of 240000 ms, four minutes, counts in both directions and is itself enough for a
  // correction. When x-crv-date is present it alone decides, even if it cannot be parsed; Date is
  // read only in its absence.
  const struct {
    const char* what;
    bool enabled;
    std::string tavDate;  // "x-crv-date", none when empty
    std::string date;     // "Date", none when empty
    bool corrected;
    int64_t serverAhead;  // server time minus signing time, when corrected
  } cases[] = {
      {"exactly the threshold ahead", true, basic(240000), "", true, 240000},
      {"exactly the threshold behind", true, basic(-240000), "", true, -240000},
      {"a second short of the threshold ahead", true, basic(239000), "", false, 0},
      {"a second short of the threshold behind", true, basic(-239000), "", false, 0},
      {"Date alone", true, "", rfc822(hour), true, hour},
      {"x-crv-date in time wins over a Date an hour off", true, basic(0), rfc822(hour), false, 0},
      {"x-crv-date an hour off wins over a Date in time", true, basic(hour), rfc822(0), true, hour},
      {"an unparsable x-crv-date still wins", true, "soon", rfc822(hour), false, 0},
      {"a Date at the epoch is no date", true, "", "Thu, 01 Jan 1970 00:00:00 GMT", false, 0},
      {"correction switched off", false, basic(hour), "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Clear();
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty entry means that the header is not sent at all, which differs from sending it
    // empty.
    if (!c.tavDate.empty()) headers.emplace_back("X-Crv-Date", c.tavDate);
    if (!c.date.empty()) headers.emplace_back("Date", c.date);
    // An invalid signature is not retryable: only a correction makes the call try again.
    fake.Queue("/", {Json(403, R"({"__type":"InvalidSignatureException","message":"Signature expired"})", headers),
                     Json(200, "{}")});
    ClientConfiguration skewConfig = config;
    skewConfig.correctClockSkew = c.enabled;
    // Any back-off would now last ten minutes, so a correction that ends within the bounded wait
    // did not go through one.
    skewConfig.retryStrategy = std::make_shared<SlowBackoffStrategy>();
    // A correction changes the signer's skew, so each case gets a new signer that starts again
    // from the old skew.
    auto skewed = std::make_shared<TAVAuthV4Signer>(
        std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>("AKIDTEST", "secret-key"), "quarry", "us-east-1",
        TAVAuthV4Signer::PayloadSigningPolicy::Always);
    skewed->SetClockSkew(std::chrono::milliseconds(oldSkew));
    TestJsonClient skewClient(skewConfig, skewed);

    // Taken from the local clock, which keeps running while the signers' clock is held. Together
    // with the time after the call it brackets the moment of the correction.
    const int64_t before = DateTime::CurrentTimeMillis();
    // Runs on another thread so that this one can notice a request that hangs. The lambda refers
    // to locals of this loop, which is sound because get() below waits for it before they go out
    // of scope.
    std::future<JsonOutcome> request = std::async(
        std::launch::async, [&] { return skewClient.MakeRequest(Tav::Http::URI(fake.Url("/")), QueryRequest()); });
    if (!quarry_test::WaitReady(request)) {
      // ADD_FAILURE lets the test go on. Returning from here would block in the future's
      // destructor, which waits for the task to end, until the back-off had run out.
      ADD_FAILURE() << "the request waited for a back-off";
      // Wakes the back-off, so that the request ends.
      skewClient.DisableRequestProcessing();
    }
    const JsonOutcome outcome = request.get();
    const int64_t after = DateTime::CurrentTimeMillis();
    const long long skew = skewed->GetClockSkewOffset().count();
    if (c.corrected) {
      EXPECT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
      EXPECT_EQ(2u, fake.Requests().size());
      // Server time minus the local clock at the correction; the old skew does not count.
      const int64_t serverTime = signingTime + c.serverAhead;
      // The correction happened at some moment between before and after, so server time minus that
      // moment lies between these bounds, with 1 ms spare for rounding. With the server 240000 ms
      // ahead, the skew is -3600000 + 240000 = -3360000 ms, less the time passed since the held
      // instant.
      EXPECT_GE(skew, serverTime - after - 1);
      EXPECT_LE(skew, serverTime - before + 1);
    } else {
      EXPECT_FALSE(outcome.IsSuccess());
      EXPECT_EQ(1u, fake.Requests().size());
      // EXPECT does not stop the test, so the error is looked at only if there is one.
      if (!outcome.IsSuccess()) {
        EXPECT_FALSE(outcome.GetError().ShouldRetry());
      }
      // Without a correction the signer must keep its skew to the millisecond.
      EXPECT_EQ(oldSkew, skew);
    }
  }
}

// The standard strategy's shared quota across whole calls: a call that succeeds at once gives one
// unit back, a retry that then succeeds gives back what it took, a failure gives nothing back.
TEST_F(JsonPipeline, StandardRetryQuotaAcrossCalls) {
  auto quota = std::make_shared<DefaultRetryQuotaContainer>();
  // Taking 20 leaves 480, so that a unit given back can show. The first success brings 481, which
  // puts the full quota at 500.
  ASSERT_TRUE(quota->AcquireRetryQuota(20));
  ClientConfiguration standardConfig = config;
  standardConfig.retryStrategy = std::make_shared<StandardRetryStrategy>(quota, 3);
  TestJsonClient standardClient(standardConfig, signer);
  // The rows share one quota and must run in this order, since each expected value builds on the
  // one before: 480 + 1 = 481, unchanged by the retry that gives back its cost and by the failure,
  // then 482.
  const struct {
    const char* what;
    std::vector<TavTest::FakeResponse> replies;
    bool succeeds;
    int quotaAfter;
  } cases[] = {
      {"success at the first attempt", {Json(200, "{}")}, true, 481},
      {"success after one retry", {Json(500, R"({"__type":"InternalFailure"})"), Json(200, "{}")}, true, 481},
      {"failure without retry", {Json(400, R"({"__type":"ValidationException","message":"bad"})")}, false, 481},
      {"second success at the first attempt", {Json(200, "{}")}, true, 482},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Clear();
    fake.Queue("/", c.replies);
    EXPECT_EQ(c.succeeds, standardClient.MakeRequest(Tav::Http::URI(fake.Url("/")), QueryRequest()).IsSuccess());
    // Each row queues as many replies as it should take attempts, so the count shows both a
    // missing and an extra retry.
    EXPECT_EQ(c.replies.size(), fake.Requests().size());
    EXPECT_EQ(c.quotaAfter, quota->GetRetryQuota());
  }
}

TEST_F(JsonPipeline, SuccessWithABodyThatIsNotJsonIsAnError) {
  // The status is 200 and the content type says JSON, yet the body decides: a reply that cannot be
  // parsed must not pass as an empty result.
  fake.Queue("/", {Json(200, "<html>proxy page</html>")});
  const JsonOutcome outcome = Call(QueryRequest());
  ASSERT_FALSE(outcome.IsSuccess());
  EXPECT_EQ(CoreErrors::UNKNOWN, outcome.GetError().GetErrorType());
  EXPECT_EQ("Json Parser Error", outcome.GetError().GetExceptionName());
}

TEST_F(JsonPipeline, ABodyReaderSeesSuccessBodiesOnlyAndMayLeaveThemToTheParse) {
  // Taken: no parse (the body is no JSON), an empty payload with the reply's headers.
  std::vector<std::string> seen;
  bool take = true;
  QueryRequest request;
  // The reader stays with the request and looks at "take" through a reference, so the same request
  // serves all three parts of this test with a different answer.
  request.SetResponseBodyReader([&](std::iostream& body) {
    // Reads the stream to its end. When the reader then declines, the client has to go back to the
    // start before it parses, which the second part checks.
    seen.emplace_back(std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>());
    return take;
  });
  fake.Queue("/", {Json(200, "<rows read by the caller>", {{"x-crvn-requestid", "r-1"}})});
  JsonOutcome outcome = Call(request);
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  EXPECT_EQ(seen, std::vector<std::string>{"<rows read by the caller>"});
  EXPECT_TRUE(outcome.GetResult().GetPayload().View().GetAllObjects().empty());
  EXPECT_EQ("r-1", outcome.GetResult().GetHeaderValueCollection().at("x-crvn-requestid"));

  // Declined after reading it all: parsed from its first byte, or refused as before.
  take = false;
  seen.clear();
  fake.Clear();
  // One reply for each of the two calls below: the first parses, the second does not.
  fake.Queue("/", {Json(200, R"({"QueryExecutionId":"q-1"})"), Json(200, "<html>proxy page</html>")});
  outcome = Call(request);
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  EXPECT_EQ("q-1", outcome.GetResult().GetPayload().View().GetString("QueryExecutionId"));
  outcome = Call(request);
  ASSERT_FALSE(outcome.IsSuccess());
  EXPECT_EQ("Json Parser Error", outcome.GetError().GetExceptionName());
  // Once for each successful reply, including the one whose parse then failed.
  EXPECT_EQ(2u, seen.size());

  // An error reply is marshalled as before and never reaches the reader.
  seen.clear();
  // Set to accept, so a reader that was wrongly called would claim the error body, and the message
  // check below could fail along with the check that nothing was seen.
  take = true;
  fake.Clear();
  fake.Queue("/", {Json(400, R"({"__type":"ValidationException","Message":"bad query"})")});
  outcome = Call(request);
  ASSERT_FALSE(outcome.IsSuccess());
  EXPECT_EQ("bad query", outcome.GetError().GetMessage());
  EXPECT_TRUE(seen.empty());
}

TEST_F(JsonPipeline, NoSendTokenEndsTheCallAndStillFinishesMonitoring) {
  fake.Queue("/", {Json(500, "{}"), Json(200, "{}")});
  // One token covers the first attempt. The 500 would be retried, but the second attempt finds no
  // token, and the call ends with the token error in place of the server's.
  strategy->tokens = 1;
  // The counters include the calls of earlier tests, hence the comparison with their values from
  // before this call.
  const int startedBefore = CountingMonitor::started, finishedBefore = CountingMonitor::finished;
  const JsonOutcome outcome = Call(QueryRequest());
  ASSERT_FALSE(outcome.IsSuccess());
  EXPECT_EQ(CoreErrors::SLOW_DOWN, outcome.GetError().GetErrorType());
  EXPECT_EQ("Unable to acquire enough send tokens to execute request.", outcome.GetError().GetMessage());
  EXPECT_EQ(1u, fake.Requests().size());
  EXPECT_EQ(startedBefore + 1, CountingMonitor::started.load());
  EXPECT_EQ(finishedBefore + 1, CountingMonitor::finished.load());
}

TEST_F(JsonPipeline, ChecksumCompressionAndRecursionHeadersOnTheWire) {
  setenv("TAV_SPROCKET_FUNCTION_NAME", "fn", 1);
  // The line feed and the byte 0xC3 cannot go into a header as they are and are escaped to %0A and
  // %C3, while "=" and ";" stay readable.
  setenv("_X_CRVN_TRACE_ID", "Root=1;\nParent=\xc3", 1);
  QueryRequest request;
  request.checksum = "CRC32";
  fake.Queue("/", {Json(500, "{}"), Json(200, "{}")});
  ASSERT_TRUE(Call(request).IsSuccess());
  auto requests = fake.Requests();
  ASSERT_EQ(2u, requests.size());
  // The header holds the Base64 of the raw checksum bytes, not of their hex text.
  EXPECT_EQ(Tav::Utils::HashingUtils::Base64Encode(Tav::Utils::HashingUtils::CalculateCRC32(request.payload)),
            requests[0].Header("x-crv-checksum-crc32"));
  EXPECT_EQ("Root=1;%0AParent=%C3", requests[0].Header("x-crvn-trace-id"));
  EXPECT_FALSE(requests[1].HasHeader("x-crvn-trace-id"));  // the first attempt only
  // The environment belongs to the whole process, so both variables are removed before the next
  // call and the next test.
  unsetenv("TAV_SPROCKET_FUNCTION_NAME");
  unsetenv("_X_CRVN_TRACE_ID");

  fake.Clear();
  request.checksum = "md5";
  request.compression = CompressionAlgorithm::GZIP;
  fake.Queue("/", {Json(200, "{}")});
  ASSERT_TRUE(Call(request).IsSuccess());
  requests = fake.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("gzip", requests[0].Header("content-encoding"));
  // Unpacking the recorded body shows that it really was compressed, not merely labelled gzip.
  const auto restored = RequestCompression().uncompress(std::make_shared<std::stringstream>(requests[0].body),
                                                        CompressionAlgorithm::GZIP);
  ASSERT_TRUE(restored.IsSuccess());
  std::ostringstream plain;
  plain << restored.GetResult()->rdbuf();
  EXPECT_EQ(request.payload, plain.str());
  // The length must be that of the compressed bytes on the wire, not that of the payload.
  EXPECT_EQ(std::to_string(requests[0].body.size()), requests[0].Header("content-length"));
  EXPECT_EQ(Tav::Utils::HashingUtils::Base64Encode(Tav::Utils::HashingUtils::CalculateMD5(request.payload)),
            requests[0].Header("content-md5"));
}

TEST_F(JsonPipeline, PresignedUrlKeepsQueryOrder) {
  // Adds a parameter of the request's own, to show where it lands between the URI's query and the
  // extra parameters.
  class ListRequest : public QueryRequest {
   public:
    void AddQueryStringParameters(Tav::Http::URI& uri) const override { uri.AddQueryStringParameter("own", "1"); }
  };
  const std::multimap<std::string, std::string> extra = {{"b", "2"}, {"a", "x y"}, {"b", "1"}};
  // Before signing: the URI's query, the request's own parameters, then the extra parameters in
  // key order with equal keys in insertion order.
  const auto unsigned_ = ConvertToRequestForPresigning(ListRequest(), Tav::Http::URI("https://svc.local/p?first=0"),
                                                       HttpMethod::HTTP_GET, extra);
  EXPECT_EQ("?first=0&own=1&a=x%20y&b=2&b=1", unsigned_->GetUri().GetQueryString());
  // Signed: the signer's canonical (sorted) query, the signature last.
  const std::string url = client->GeneratePresignedUrl(ListRequest(), Tav::Http::URI("https://svc.local/p?first=0"),
                                                       HttpMethod::HTTP_GET, extra, 300);
  ASSERT_FALSE(url.empty());
  // The sort goes by byte value, so the upper-case "X-Crv-" names come before "a", and "b=1" now
  // precedes "b=2". The signature is computed over the rest of the query and can therefore only be
  // added at the end. %2F is the encoded slash in the credential.
  const char* const order[] = {"X-Crv-Algorithm=",
                               "X-Crv-Credential=AKIDTEST%2F",
                               "X-Crv-Date=",
                               "X-Crv-Expires=300",
                               "X-Crv-SignedHeaders=host",
                               "a=x%20y",
                               "b=1",
                               "b=2",
                               "first=0",
                               "own=1",
                               "X-Crv-Signature="};
  // Each part is searched from the start of the URL and must lie beyond the previous one. Starting
  // at 0 is enough for the first, since the URL begins with its scheme.
  size_t previous = 0;
  for (const char* part : order) {
    const size_t at = url.find(part);
    ASSERT_NE(std::string::npos, at) << part << " in " << url;
    EXPECT_LT(previous, at) << part << " in " << url;
    previous = at;
  }
  // No signer of that name: no URL rather than an unsigned one.
  EXPECT_EQ("", client->GeneratePresignedUrl(Tav::Http::URI("https://svc.local/"), HttpMethod::HTTP_GET, "us-east-1",
                                             "quarry", "NoSuchSigner", 60));
}

TEST_F(JsonPipeline, BodylessRequestsAndTheClientsUserAgent) {
  class EmptyRequest : public QueryRequest {
   public:
    Tav::Http::HeaderValueCollection GetHeaders() const override {
      // Both headers belong to the client. The checks below show that its own user agent is sent
      // and that the length of 99 does not reach the wire.
      return {{"user-agent", "caller/1"}, {"content-length", "99"}};
    }
  };
  EmptyRequest request;
  request.payload.clear();
  fake.Queue("/", {Json(200, "{}"), Json(200, "{}")});
  // The same empty request under two methods: the POST states a length of 0, the GET sends no
  // content-length at all.
  ASSERT_TRUE(client->MakeRequest(Tav::Http::URI(fake.Url("/")), request, HttpMethod::HTTP_POST).IsSuccess());
  ASSERT_TRUE(client->MakeRequest(Tav::Http::URI(fake.Url("/")), request, HttpMethod::HTTP_GET).IsSuccess());
  const auto requests = fake.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("0", requests[0].Header("content-length"));
  EXPECT_FALSE(requests[1].HasHeader("content-length"));
  EXPECT_EQ(client->GetUserAgent(), requests[0].Header("user-agent"));
  EXPECT_NE(std::string::npos, client->GetUserAgent().find(" api/QuarryTest"));
  client->SetServiceClientName("QuarryTest");  // the token is added once
  // The first and the last occurrence are at the same place, so there is one; the check above has
  // already ruled out that there is none.
  EXPECT_EQ(client->GetUserAgent().find("api/QuarryTest"), client->GetUserAgent().rfind("api/QuarryTest"));

  Tav::Http::Standard::StandardHttpRequest signed_(Tav::Http::URI("https://svc.local/"), HttpMethod::HTTP_GET);
  // An HMAC-SHA256 signature is 32 bytes, or 64 hex digits.
  const std::string signature(64, 'a');
  signed_.SetHeaderValue("authorization", "TAV4-HMAC-SHA256 Credential=x, SignedHeaders=host, Signature=" + signature);
  EXPECT_EQ(signature, GetAuthorizationHeader(signed_));
  // With one digit cut off, the 63 that remain are no signature, and the result is empty.
  signed_.SetHeaderValue("authorization", "Signature=" + signature.substr(1));
  EXPECT_EQ("", GetAuthorizationHeader(signed_));
}

// A marshaller that names another host in every error reply.
class RedirectingMarshaller : public JsonErrorMarshaller {
 public:
  explicit RedirectingMarshaller(std::string host) : m_host(std::move(host)) {}
  std::string ExtractEndpoint(const TAVError<CoreErrors>&) const override { return m_host; }

 private:
  std::string m_host;
};

// Differs from the plain client in its marshaller, through which every error reply seems to point
// to the given host.
class RedirectedClient : public TAVJsonClient {
 public:
  RedirectedClient(const ClientConfiguration& config, const std::shared_ptr<TAVAuthSigner>& signer, std::string host)
      : TAVJsonClient(config, signer, std::make_shared<RedirectingMarshaller>(std::move(host))) {}
  using TAVJsonClient::MakeRequest;
};

TEST_F(JsonPipeline, ARetryStaysOnItsHostUnlessTheReplyNamesAServiceHostOverHttps) {
  // The two hosts fail different halves of the rule: the first is no service host, the second
  // looks like one but the call runs over plain http.
  for (const char* host : {"evil.example.com", "quarry.us-east-1.corvane-cloud.com"}) {
    SCOPED_TRACE(host);
    fake.Clear();
    // The 503 makes the client retry, the moment at which it considers the host named by the
    // reply.
    fake.Queue("/", {Json(503, "{}"), Json(200, "{}")});
    RedirectedClient redirected(config, signer, host);
    // Made anew for each host, so the message found below belongs to this round.
    TavTest::ScopedCapture log;
    ASSERT_TRUE(redirected.MakeRequest(Tav::Http::URI(fake.Url("/")), QueryRequest()).IsSuccess());
    EXPECT_EQ(2u, fake.Requests().size());  // the retry reached the same loopback host
    EXPECT_TRUE(log->Contains(std::string("Ignoring a retry host that is not a service host over https: ") + host));
  }
}

}  // namespace
