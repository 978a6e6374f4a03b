// The role service's client against the local REST-JSON service: the decorated-role call
// (unsigned with the anonymous provider, signed with keys), service errors by name, the failures the
// call detects itself, the lifecycle, plain HTTP only on loopback hosts, and no secret in any log line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/telemetry/telemetry_provider.h>
#include <tav/corbel/corbel_client.h>

#include "rest_json_service_support.h"
#include "support/service_client_fixture.h"

namespace {

using namespace Tav::Corbel;
using namespace Tav::Corbel::Model;
using RestJsonTest::LocalRestJsonService;
using RestJsonTest::LogScope;
using Tav::Utils::Logging::LogLevel;
namespace tracing = trellis::components::tracing;

// Telemetry whose meter provider may give no meter, and whose meters may give no histogram.
std::shared_ptr<tracing::TelemetryProvider> Telemetry(bool meters, bool histograms) {
  // Behaves like the no-op meter but can refuse histograms. The stored flag decides, not the
  // arguments, so each histogram asked for gets the same treatment.
  struct Meter : tracing::NoopMeter {
    explicit Meter(bool h) : histograms(h) {}
    std::unique_ptr<tracing::Histogram> CreateHistogram(std::string n, std::string u, std::string d) const override {
      // The call names NoopMeter explicitly; unqualified, it would enter this override again
      // without end.
      return histograms ? tracing::NoopMeter::CreateHistogram(n, u, d) : nullptr;
    }
    bool histograms;
  };
  struct Meters : tracing::MeterProvider {
    Meters(bool m, bool h) : meters(m), histograms(h) {}
    // Passes the histogram flag on to each meter it makes. When meters is false that flag has no
    // effect, as in Telemetry(false, true).
    std::shared_ptr<tracing::Meter> GetMeter(std::string, tracing::Attributes) override {
      return meters ? std::make_shared<Meter>(histograms) : nullptr;
    }
    bool meters;
    bool histograms;
  };
  // Tracing is a working no-op in each combination, so a difference between tests comes from the
  // metrics side alone.
  return std::make_shared<tracing::TelemetryProvider>(
      std::make_unique<tracing::NoopTracerProvider>(std::make_shared<tracing::NoopTracer>()),
      std::make_unique<Meters>(meters, histograms), [] {}, [] {});
}

class CorbelClientTest : public quarry_test::ServiceClientFixture<CorbelClientTest, LocalRestJsonService> {
 public:
  // Public so that the fixture template, which gets this class as its argument, can call it. Tests
  // reach the service through s_fake.
  static LocalRestJsonService* StartFake() { return new LocalRestJsonService("corbel"); }

 protected:
  // As the SAML sign-in builds it: anonymous credentials, so nothing is signed.
  static std::unique_ptr<CorbelClient> Anonymous(const Tav::Client::ClientConfiguration& configuration) {
    return std::make_unique<CorbelClient>(std::make_shared<Tav::Auth::AnonymousTAVCredentialsProvider>(),
                                          configuration);
  }
  // The duration is left unset for the caller to add. The assertion doubles as a script for the
  // local service: error:ExpiredException:400 makes it answer with that error and hold:500 makes
  // it hold back the reply, while the other texts used here get the normal credentials.
  static AssumeDecoratedRoleWithSAMLRequest Role(const std::string& assertion) {
    return AssumeDecoratedRoleWithSAMLRequest()
        .WithSAMLAssertion(assertion)
        .WithRoleLocus("locus:role/analyst")
        .WithPrincipalLocus("locus:saml-provider/idp");
  }
};

TEST_F(CorbelClientTest, TheRoleCallGoesOutUnsignedAndItsReplyIsRead) {
  auto client = Anonymous(Configuration());
  const auto request = Role("PHNhbWw+PC9zYW1sPg==").WithDurationSeconds(3600);
  const auto outcome = client->AssumeDecoratedRoleWithSAML(request);
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  EXPECT_EQ(outcome.GetResult().GetAccessKeyId(), "QTMPCORBEL");
  EXPECT_EQ(outcome.GetResult().GetSecretAccessKey(), "corbel-secret-key-example");
  EXPECT_EQ(outcome.GetResult().GetSessionToken(), "corbel-session-token-example");
  // The time is 1.999 seconds after the epoch, so reading it in whole seconds would fail here.
  EXPECT_EQ(outcome.GetResult().GetExpiration().Millis(), 1999);
  EXPECT_EQ(outcome.GetResult().GetRequestId(), "corbel-req-1");

  const auto sent = s_fake->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/AssumeDecoratedRoleWithSAML");
  // The members travel in the JSON body, so the query must stay empty.
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[0].Header("content-type"), "application/json");
  EXPECT_EQ(sent[0].Header("x-crv-api-version"), "2017-03-31");
  EXPECT_NE(sent[0].Header("user-agent").find("api/Corbel"), std::string::npos);
  for (const char* signature : {"authorization", "x-crv-content-sha256", "x-crv-security-token"}) {
    EXPECT_FALSE(sent[0].HasHeader(signature)) << signature;
  }
  // The wire body is compared with the request's own serialisation; the exact text of that is
  // pinned in CorbelRoleRequestTest.
  EXPECT_EQ(sent[0].body, request.SerializePayload());
}

TEST_F(CorbelClientTest, WithKeysTheCallIsSignedForTheServiceAndAWrongKeyIsRefused) {
  const auto configuration = Configuration();
  CorbelClient good(Tav::Auth::TAVCredentials(LocalRestJsonService::kAccessKey, LocalRestJsonService::kSecretKey),
                    configuration);
  const auto signedCall = good.AssumeDecoratedRoleWithSAML(Role("assertion"));
  ASSERT_TRUE(signedCall.IsSuccess()) << signedCall.GetError().GetMessage();
  const auto sent = s_fake->Requests();
  ASSERT_EQ(sent.size(), 1u);
  // The signature's scope names region and service, so a change of the name the client signs for
  // shows up here.
  EXPECT_NE(sent[0].Header("authorization").find("/us-east-1/corbel/tav4_request"), std::string::npos);

  // The access key is the right one and only the secret differs, so the refusal is about the
  // signature and not about an unknown key.
  CorbelClient bad(Tav::Auth::TAVCredentials(LocalRestJsonService::kAccessKey, "not-the-secret"), configuration);
  const auto refused = bad.AssumeDecoratedRoleWithSAML(Role("assertion"));
  ASSERT_FALSE(refused.IsSuccess());
  EXPECT_EQ(refused.GetError().GetExceptionName(), "InvalidSignatureException");
  EXPECT_EQ(refused.GetError().GetResponseCode(), Tav::Http::HttpResponseCode::FORBIDDEN);
  // A failed outcome still holds a result that can be read; its members are empty.
  EXPECT_TRUE(refused.GetResult().GetAccessKeyId().empty());
}

TEST_F(CorbelClientTest, ErrorRepliesMapByNameToTheServiceCodes) {
  auto client = Anonymous(Configuration());
  // Codes 129 to 144 belong to this service, 15 and 19 to the core table. They are written as
  // plain numbers, so a reordered enumeration fails here.
  const struct {
    const char* name;
    int type;
    bool retryable;
  } cases[] = {
      {"AlreadyExistsException", 129, false},
      {"ConcurrentModificationException", 130, false},
      {"EntityNotFoundException", 131, false},
      {"ExpiredException", 132, false},
      {"MortarEncryptionException", 133, false},
      {"InternalServiceException", 134, false},
      {"InvalidInputException", 135, false},
      {"OperationTimeoutException", 136, false},
      {"PermissionTypeMismatchException", 137, false},
      {"ResourceNotReadyException", 138, false},
      {"ResourceNumberLimitExceededException", 139, false},
      {"StatisticsNotReadyYetException", 140, false},
      {"TransactionCanceledException", 141, false},
      {"TransactionCommittedException", 142, false},
      {"TransactionCommitInProgressException", 143, false},
      {"WorkUnitsNotReadyYetException", 144, false},
      // Names of the core table keep their core codes and flags.
      {"AccessDeniedException", 15, false},
      {"SlowDownException", 19, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For ExpiredException the assertion becomes error:ExpiredException:400. The status is 400 in
    // every row, so the one retry flag that is true, for SlowDownException, comes from the name
    // and not from the status.
    const auto outcome = client->AssumeDecoratedRoleWithSAML(Role(std::string("error:") + c.name + ":400"));
    ASSERT_FALSE(outcome.IsSuccess());
    EXPECT_EQ(static_cast<int>(outcome.GetError().GetErrorType()), c.type);
    EXPECT_EQ(outcome.GetError().GetExceptionName(), c.name);
    EXPECT_EQ(outcome.GetError().GetMessage(), std::string("scripted ") + c.name);
    EXPECT_EQ(outcome.GetError().ShouldRetry(), c.retryable);
    EXPECT_TRUE(outcome.GetResult().GetSessionToken().empty());
  }
}

TEST_F(CorbelClientTest, FailuresTheCallDetectsItselfSendNothing) {
  auto fips = Configuration();
  fips.useFIPS = true;
  const struct {
    const char* what;
    // Each row builds its own client when its turn comes. The type is std::function because the
    // lambdas capture, which a plain function pointer would not allow.
    std::function<std::unique_ptr<CorbelClient>()> client;
    int type;
    const char* exception;
    const char* message;
    LogLevel level;
  } cases[] = {
      {"no endpoint provider",
       [&] {
         // This constructor takes the endpoint provider as an argument, which Anonymous() has no
         // way to pass, so the null reaches the client.
         return std::make_unique<CorbelClient>(std::make_shared<Tav::Auth::AnonymousTAVCredentialsProvider>(), nullptr,
                                               Tav::Client::GenericClientConfiguration<false>(Configuration()));
       },
       103, "CoreErrors::ENDPOINT_RESOLUTION_FAILURE", "Unexpected nullptr: m_endpointProvider", LogLevel::Fatal},
      {"no telemetry provider",
       [&] {
         auto c = Configuration();
         c.telemetryProvider = nullptr;
         return Anonymous(c);
       },
       25, "CoreErrors::NOT_INITIALIZED", "Unexpected nullptr: m_telemetryProvider", LogLevel::Fatal},
      {"no meter",
       [&] {
         auto c = Configuration();
         c.telemetryProvider = Telemetry(false, true);
         return Anonymous(c);
       },
       25, "CoreErrors::NOT_INITIALIZED", "Unexpected nullptr: meter", LogLevel::Fatal},
      {"resolution fails", [&] { return Anonymous(fips); }, 103, "CoreErrors::ENDPOINT_RESOLUTION_FAILURE",
       "Invalid Configuration: FIPS and custom endpoint are not supported", LogLevel::Error},
      {"plain http to another host", [&] { return Anonymous(Configuration("http://example.com")); }, 103,
       "CoreErrors::ENDPOINT_RESOLUTION_FAILURE",
       "Refusing to send a signed request over plain HTTP to the non-loopback host example.com", LogLevel::Error},
      {"not initialised",
       [&] {
         auto c = Anonymous(Configuration());
         // The client is ended before the call is made; the call must then be refused, not crash.
         CorbelClient::ShutdownSdkClient(c.get(), 0);
         return c;
       },
       25, "NOT_INITIALIZED", "Client is not initialized or already terminated", LogLevel::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = c.client();
    // Opened after the client is built, so lines from its construction or shutdown stay out, and
    // anew for each row, so one row's lines are not counted in the next.
    LogScope logs;
    const auto outcome = client->AssumeDecoratedRoleWithSAML(Role("assertion"));
    ASSERT_FALSE(outcome.IsSuccess());
    EXPECT_EQ(static_cast<int>(outcome.GetError().GetErrorType()), c.type);
    EXPECT_EQ(outcome.GetError().GetExceptionName(), c.exception);
    EXPECT_EQ(outcome.GetError().GetMessage(), c.message);
    EXPECT_FALSE(outcome.GetError().ShouldRetry());
    const auto lines = logs.log->Tagged("AssumeDecoratedRoleWithSAML");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    // Only the not-initialised row combines code 25 with level Error; the other rows with 25 log
    // at Fatal. Its log text differs from the error message, while for the rest the two are the
    // same.
    EXPECT_EQ(lines[0].text, std::string(c.type == 25 && c.level == LogLevel::Error
                                             ? "Unable to call AssumeDecoratedRoleWithSAML: client is not "
                                               "initialized (or already terminated)"
                                             : c.message));
  }
  // Holds for all rows together. The plain HTTP row is refused although its client is anonymous
  // and would sign nothing.
  EXPECT_TRUE(s_fake->Requests().empty());
}

TEST_F(CorbelClientTest, AMeterWithoutHistogramsStillGetsTheServicesAnswer) {
  auto configuration = Configuration();
  // A missing meter fails the call with NOT_INITIALIZED, as the table above shows; a missing
  // histogram only costs the measurement.
  configuration.telemetryProvider = Telemetry(true, false);
  auto client = Anonymous(configuration);
  LogScope logs;
  const auto outcome = client->AssumeDecoratedRoleWithSAML(Role("assertion"));
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  EXPECT_EQ(outcome.GetResult().GetAccessKeyId(), "QTMPCORBEL");
  // The error path records its durations as well, so it too has to cope without histograms.
  const auto failed = client->AssumeDecoratedRoleWithSAML(Role("error:ExpiredException:400"));
  EXPECT_EQ(failed.GetError().GetExceptionName(), "ExpiredException");
  const auto missing = logs.log->Tagged("TracingUtil");
  ASSERT_GE(missing.size(), 4u);  // at least the two durations of each call
  EXPECT_EQ(missing[0].text, "Failed to create histogram");
  EXPECT_EQ(missing[0].level, LogLevel::Error);
}

TEST_F(CorbelClientTest, ShutdownWaitsForACallInFlightAndRefusesLaterOnes) {
  auto client = Anonymous(Configuration());
  // Written by the calling thread and read here while that thread may still run, hence atomic. The
  // flag succeeded is read only after join, so a plain bool is enough.
  std::atomic<bool> replied{false};
  bool succeeded = false;
  std::thread caller([&] {
    auto request = Role("hold:500");
    request.SetDataReceivedEventHandler(
        [&replied](const Tav::Http::HttpRequest*, Tav::Http::HttpResponse*, long long) { replied = true; });
    succeeded = client->AssumeDecoratedRoleWithSAML(request).IsSuccess();
  });
  // Waits up to 3000 * 10 ms = 30 s for the request to reach the service. An earlier shutdown
  // could refuse the call before it starts, and no waiting would be shown.
  for (int i = 0; i < 3000 && s_fake->Requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  CorbelClient::ShutdownSdkClient(client.get(), -1);
  // Must come before join: after it the reply has arrived whether or not the shutdown waited. It
  // must also stay an EXPECT, because an ASSERT would leave the function with the thread still
  // joinable, and destroying such a thread ends the process.
  EXPECT_TRUE(replied.load());  // the shutdown waited for the held reply
  caller.join();
  EXPECT_TRUE(succeeded);

  const auto refused = client->AssumeDecoratedRoleWithSAML(Role("assertion"));
  ASSERT_FALSE(refused.IsSuccess());
  EXPECT_EQ(static_cast<int>(refused.GetError().GetErrorType()), 25);
  EXPECT_EQ(refused.GetError().GetExceptionName(), "NOT_INITIALIZED");
  EXPECT_EQ(refused.GetError().GetMessage(), "Client is not initialized or already terminated");
  CorbelClient::ShutdownSdkClient(client.get(), -1);  // a second shutdown does nothing
  // Still just the held request: the refused call did not reach the service.
  EXPECT_EQ(s_fake->Requests().size(), 1u);
}

TEST_F(CorbelClientTest, NeitherTheAssertionNorTheCredentialsReachTheLog) {
  auto client = Anonymous(Configuration());
  LogScope logs;  // the most verbose level: the HTTP layer's own trace is on
  const auto outcome = client->AssumeDecoratedRoleWithSAML(Role("SECRET-SAML-ASSERTION-TEXT"));
  // Success matters here: the assertion has gone out and the keys have come in, so each secret has
  // passed through the client while the log was open.
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  const auto lines = logs.log->Lines();
  // An empty log would let the loop below pass without checking anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    // The last text is the token without its ending, so a line that prints only the front of the
    // token is found too.
    for (const char* secret : {"SECRET-SAML-ASSERTION-TEXT", "corbel-secret-key-example", "corbel-session-token"}) {
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.tag << ": " << line.text;
    }
  }
}

}  // namespace
