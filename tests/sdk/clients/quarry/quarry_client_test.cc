// The query service's client against the local Quarry service: the nine operations the driver calls,
// service error names with their codes and retry flags, the endpoint rule set's errors, plain HTTP
// only on loopback hosts, a shutdown that waits for calls in flight, and a retry the process's exit
// stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <tav/core/client/retry_strategy.h>
#include <tav/core/utils/process_exit.h>

#include <tav/quarry/quarry_client.h>
#include <tav/quarry/quarry_endpoint_provider.h>
#include <tav/quarry/quarry_error_marshaller.h>

#include "quarry_service_support.h"
#include "support/service_client_fixture.h"

namespace {

using namespace Tav::Quarry;
using namespace Tav::Quarry::Model;
using QuarryTest::LocalQuarryService;

class QuarryClientTest : public quarry_test::ServiceClientFixture<QuarryClientTest, LocalQuarryService> {
 public:
  static LocalQuarryService* StartFake() { return new LocalQuarryService(); }

 protected:
  static std::unique_ptr<QuarryClient> Client(const std::string& secret = LocalQuarryService::kSecretKey) {
    return std::make_unique<QuarryClient>(Tav::Auth::TAVCredentials(LocalQuarryService::kAccessKey, secret),
                                          Configuration());
  }
};

TEST_F(QuarryClientTest, TheDriversOperationsSucceed) {
  auto client = Client();
  const auto workGroup = client->GetWorkGroup(GetWorkGroupRequest().WithWorkGroup("primary"));
  ASSERT_TRUE(workGroup.IsSuccess()) << workGroup.GetError().GetMessage();
  EXPECT_EQ(workGroup.GetResult().GetWorkGroup().GetConfiguration().GetEngineVersion().GetEffectiveEngineVersion(),
            "Quarry engine version 3");
  EXPECT_FALSE(workGroup.GetResult().GetRequestId().empty());

  const auto started =
      client->StartQueryExecution(StartQueryExecutionRequest().WithQueryString("SELECT ROWS 3 COLS 2"));
  ASSERT_TRUE(started.IsSuccess()) << started.GetError().GetMessage();
  const std::string id = started.GetResult().GetQueryExecutionId();
  const auto polled = client->GetQueryExecution(GetQueryExecutionRequest().WithQueryExecutionId(id));
  ASSERT_TRUE(polled.IsSuccess());
  EXPECT_EQ(polled.GetResult().GetQueryExecution().GetStatus().GetState(), QueryExecutionState::SUCCEEDED);

  const auto page = client->GetQueryResults(GetQueryResultsRequest().WithQueryExecutionId(id).WithMaxResults(2));
  ASSERT_TRUE(page.IsSuccess());
  const auto& rows = page.GetResult().GetResultSet().GetRows();
  ASSERT_EQ(rows.size(), 2u);  // the header row and the first data row
  EXPECT_EQ(rows[1].GetData()[1].GetVarCharValue(), "r1c2");
  EXPECT_EQ(page.GetResult().GetNextToken(), "2");
  EXPECT_EQ(page.GetResult().GetResultSet().GetResultSetMetadata().GetColumnInfo().size(), 2u);

  const auto catalogs = client->ListDataCatalogs(ListDataCatalogsRequest().WithWorkGroup("primary"));
  ASSERT_TRUE(catalogs.IsSuccess());
  EXPECT_EQ(catalogs.GetResult().GetDataCatalogsSummary()[0].GetType(), DataCatalogType::SPROCKET);
  const auto databases = client->ListDatabases(ListDatabasesRequest().WithCatalogName("SprocketDataCatalog"));
  ASSERT_TRUE(databases.IsSuccess());
  EXPECT_EQ(databases.GetResult().GetDatabaseList().size(), 2u);
  const auto tables =
      client->ListTableMetadata(ListTableMetadataRequest().WithCatalogName("c").WithDatabaseName("default"));
  ASSERT_TRUE(tables.IsSuccess());
  EXPECT_EQ(tables.GetResult().GetTableMetadataList().size(), 2u);
  const auto table = client->GetTableMetadata(
      GetTableMetadataRequest().WithCatalogName("c").WithDatabaseName("default").WithTableName("t1"));
  ASSERT_TRUE(table.IsSuccess());
  EXPECT_EQ(table.GetResult().GetTableMetadata().GetColumns()[1].GetType(), "varchar(20)");
  const auto tags = client->ListTagsForResource(ListTagsForResourceRequest().WithResourceLOCUS("wg"));
  ASSERT_TRUE(tags.IsSuccess());
  EXPECT_EQ(tags.GetResult().GetNextToken(), "p2");

  // What reached the service: signed JSON 1.1 POSTs with the target and version headers.
  const std::string requests = s_fake->Requests();
  EXPECT_NE(requests.find("\"target\": \"CorvaneQuarry.ListTagsForResource\""), std::string::npos);
  EXPECT_NE(requests.find("\"x-crv-api-version\": \"2017-05-18\""), std::string::npos);
  EXPECT_NE(requests.find("\"content-type\": \"application/x-crv-json-1.1\""), std::string::npos);
  EXPECT_NE(requests.find("api/Quarry"), std::string::npos);  // the client name in the user agent
}

struct ErrorCase {
  const char* what;
  int type;
  const char* exception;
  bool retryable;
};

TEST_F(QuarryClientTest, ServiceErrorsMapToTheirCodesAndRetryFlags) {
  auto client = Client();
  const auto missing = client->GetWorkGroup(GetWorkGroupRequest().WithWorkGroup("missing"));
  const auto throttled = client->StartQueryExecution(StartQueryExecutionRequest().WithQueryString("THROTTLE"));
  const auto noTable = client->GetTableMetadata(GetTableMetadataRequest().WithTableName("nope"));
  const auto badSignature = Client("wrong-secret")->GetWorkGroup(GetWorkGroupRequest().WithWorkGroup("primary"));
  const struct {
    const char* what;
    const Tav::Quarry::QuarryError& error;
    bool success;
    int type;
    const char* exception;
    bool retryable;
  } cases[] = {
      {"invalid request", missing.GetError(), missing.IsSuccess(), 130, "InvalidRequestException", false},
      {"throttled", throttled.GetError(), throttled.IsSuccess(), 133, "TooManyRequestsException", true},
      {"metadata", noTable.GetError(), noTable.IsSuccess(), 131, "MetadataException", false},
      {"bad signature", badSignature.GetError(), badSignature.IsSuccess(), 21, "InvalidSignatureException", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.success);
    EXPECT_EQ(static_cast<int>(c.error.GetErrorType()), c.type);
    EXPECT_EQ(c.error.GetExceptionName(), c.exception);
    EXPECT_EQ(c.error.ShouldRetry(), c.retryable);
  }
  EXPECT_EQ(missing.GetError().GetMessage(), "WorkGroup missing is not found.");
  EXPECT_EQ(missing.GetError().GetResponseCode(), Tav::Http::HttpResponseCode::BAD_REQUEST);
  EXPECT_EQ(throttled.GetError().GetModeledError<TooManyRequestsException>().GetMessage(), "");
  EXPECT_FALSE(missing.GetError().GetModeledError<InvalidRequestException>().QuarryErrorCodeHasBeenSet());
}

TEST_F(QuarryClientTest, ErrorNamesAreMatchedExactlyAndFallBackToTheCoreTable) {
  const struct {
    const char* name;
    int type;
    bool retryable;
  } cases[] = {
      {"InternalServerException", 129, false}, {"InvalidRequestException", 130, false},
      {"MetadataException", 131, false},       {"SessionAlreadyExistsException", 132, false},
      {"TooManyRequestsException", 133, true}, {"toomanyrequestsexception", 100, false},
      {"NoSuchThingException", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = QuarryErrorMapper::GetErrorForName(c.name);
    EXPECT_EQ(static_cast<int>(error.GetErrorType()), c.type);
    EXPECT_EQ(error.ShouldRetry(), c.retryable);
  }
  Tav::Client::QuarryErrorMarshaller marshaller;
  EXPECT_EQ(marshaller.FindErrorByName("ResourceNotFoundException").GetErrorType(),
            Tav::Client::CoreErrors::RESOURCE_NOT_FOUND);
  EXPECT_EQ(static_cast<int>(marshaller.FindErrorByName("MetadataException").GetErrorType()), 131);
}

TEST_F(QuarryClientTest, EndpointRuleErrorsAndPlainHttpFailBeforeAnythingIsSent) {
  auto check = [](const Tav::Client::ClientConfiguration& configuration, const std::string& message) {
    SCOPED_TRACE(message);
    QuarryClient client(Tav::Auth::TAVCredentials("a", "b"), configuration);
    const auto outcome = client.GetWorkGroup(GetWorkGroupRequest().WithWorkGroup("primary"));
    ASSERT_FALSE(outcome.IsSuccess());
    EXPECT_EQ(outcome.GetError().GetErrorType(), static_cast<QuarryErrors>(103));
    EXPECT_EQ(outcome.GetError().GetExceptionName(), "CoreErrors::ENDPOINT_RESOLUTION_FAILURE");
    EXPECT_EQ(outcome.GetError().GetMessage(), message);
    EXPECT_FALSE(outcome.GetError().ShouldRetry());
  };
  auto fips = Configuration();
  fips.useFIPS = true;
  fips.useDualStack = true;
  check(fips, "Invalid Configuration: FIPS and custom endpoint are not supported");
  auto dual = Configuration();
  dual.useDualStack = true;
  check(dual, "Invalid Configuration: Dualstack and custom endpoint are not supported");
  auto noRegion = Configuration("");
  noRegion.region = "";
  check(noRegion, "Invalid Configuration: Missing Region");
  check(Configuration("http://example.com"),
        "Refusing to send a signed request over plain HTTP to the non-loopback host example.com");
  EXPECT_EQ(s_fake->Requests(), "[]");

  // Without an override the regional host of the partition.
  Endpoint::QuarryEndpointProvider provider;
  auto regional = Configuration("");
  provider.InitBuiltInParameters(regional);
  const auto endpoint = provider.ResolveEndpoint({});
  ASSERT_TRUE(endpoint.IsSuccess()) << endpoint.GetError().GetMessage();
  EXPECT_EQ(endpoint.GetResult().GetURL().rfind("https://quarry.us-east-1.", 0), 0u) << endpoint.GetResult().GetURL();
}

TEST_F(QuarryClientTest, ShutdownWaitsForCallsInFlightAndRefusesLaterOnes) {
  auto client = Client();
  // Set while the reply arrives, that is before the call leaves the in-flight count.
  std::atomic<bool> replied{false};
  bool succeeded = false;
  std::thread caller([&] {
    StartQueryExecutionRequest request;
    request.SetQueryString("DELAY 500 SELECT 1");
    request.SetDataReceivedEventHandler(
        [&replied](const Tav::Http::HttpRequest*, Tav::Http::HttpResponse*, long long) { replied = true; });
    succeeded = client->StartQueryExecution(request).IsSuccess();
  });
  // Wait until the call has reached the service (however loaded the machine), then shut down.
  for (int i = 0; i < 3000 && s_fake->Requests().find("DELAY 500") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  QuarryClient::ShutdownSdkClient(client.get(), -1);
  EXPECT_TRUE(replied.load());  // the shutdown waited for the call's reply
  caller.join();
  EXPECT_TRUE(succeeded);

  const auto refused = client->GetWorkGroup(GetWorkGroupRequest().WithWorkGroup("primary"));
  ASSERT_FALSE(refused.IsSuccess());
  EXPECT_EQ(refused.GetError().GetExceptionName(), "NOT_INITIALIZED");
  EXPECT_EQ(refused.GetError().GetMessage(), "Client is not initialized or already terminated");
  QuarryClient::ShutdownSdkClient(client.get(), -1);  // a second shutdown does nothing
}

// The default strategy, noting each of its calls made after the process's exit began. None is
// made for an attempt that would start then: such an attempt would sign its request (OpenSSL) and do
// the retry bookkeeping after the exit's wait for the calls inside.
class StrategyCallsAfterTheExit : public Tav::Client::DefaultRetryStrategy {
 public:
  using DefaultRetryStrategy::DefaultRetryStrategy;
  using Error = Tav::Client::TAVError<Tav::Client::CoreErrors>;
  using Outcome = Tav::Client::HttpResponseOutcome;

  bool ShouldRetry(const Error& error, long retries) const override {
    Note("ShouldRetry");
    return DefaultRetryStrategy::ShouldRetry(error, retries);
  }
  long CalculateDelayBeforeNextRetry(const Error& error, long retries) const override {
    Note("CalculateDelayBeforeNextRetry");
    return DefaultRetryStrategy::CalculateDelayBeforeNextRetry(error, retries);
  }
  bool HasSendToken() override {
    Note("HasSendToken");
    return DefaultRetryStrategy::HasSendToken();
  }
  void RequestBookkeeping(const Outcome& outcome) override {
    Note("RequestBookkeeping");
    DefaultRetryStrategy::RequestBookkeeping(outcome);
  }
  void RequestBookkeeping(const Outcome& outcome, const Error& lastError) override {
    Note("RequestBookkeeping");
    DefaultRetryStrategy::RequestBookkeeping(outcome, lastError);
  }

  // The calls made after the exit began, in order, comma-separated.
  std::string Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }

 private:
  void Note(const char* call) const {
    if (!Tav::Utils::ProcessExit::HasBegun()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls += (m_calls.empty() ? "" : ", ") + std::string(call);
  }

  mutable std::mutex m_mutex;
  mutable std::string m_calls;
};

// A call the service throttles (its back-off lasts two minutes, after one attempt repeated at once)
// when the process's exit begins, in a back-off or in an attempt (the service holds the reply): the
// call fails at once with the exit's message, no attempt follows, and the retry strategy hears of
// nothing but the attempt the exit cut short: no send token is asked for, no delay computed, no retry
// decided. In a child process of its own: the exit, once begun, lasts to the process's end.
TEST_F(QuarryClientTest, TheProcessExitEndsARetryBackOffAndTheRetries) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* when;
    const char* query;
    int pauseMs;        // from the first attempt's arrival to the exit
    const char* calls;  // the strategy's calls after the exit began
  } cases[] = {
      {"in a back-off", "THROTTLE exit", 500, ""},
      {"in an attempt", "DELAY 5000 THROTTLE exit", 0, "RequestBookkeeping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    EXPECT_EXIT(
        {
          Tav::Client::ClientConfiguration configuration = Configuration();
          const auto strategy = std::make_shared<StrategyCallsAfterTheExit>(10, 60000);
          configuration.retryStrategy = strategy;
          auto client = std::make_unique<QuarryClient>(
              Tav::Auth::TAVCredentials(LocalQuarryService::kAccessKey, LocalQuarryService::kSecretKey), configuration);
          const auto attempts = [] {
            const std::string requests = s_fake->Requests();
            int count = 0;
            for (size_t at = requests.find("THROTTLE exit"); at != std::string::npos;
                 at = requests.find("THROTTLE exit", at + 1)) {
              ++count;
            }
            return count;
          };
          std::promise<std::string> error;
          std::future<std::string> ended = error.get_future();
          const std::string query = c.query;
          std::thread([&client, &error, query] {
            const auto outcome = client->StartQueryExecution(StartQueryExecutionRequest().WithQueryString(query));
            error.set_value(outcome.IsSuccess() ? "none" : outcome.GetError().GetMessage());
          }).detach();
          for (int i = 0; i < 1000 && attempts() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
          const int before = attempts();
          Tav::Utils::ProcessExit::Begin();
          if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::fprintf(stderr, "the call is still inside 10 s after the exit began\n");
          } else {
            const std::string message = ended.get();
            std::fprintf(stderr, "attempts after the exit began: %d; error: %s; strategy calls after it: [%s]\n",
                         attempts() - before, message.c_str(), strategy->Calls().c_str());
          }
          std::fflush(stderr);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::HasSubstr(std::string("attempts after the exit began: 0; error: ") +
                             Tav::Utils::ProcessExit::kRefusedMessage + "; strategy calls after it: [" + c.calls +
                             "]"));
  }
}

}  // namespace
