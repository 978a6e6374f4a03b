// The admin service's client against the local admin service: the tag listing walked page by page
// with the exact bytes on the wire, error names (the service's own, then the core table), the rule
// set's branches, every operation of the model table, the mend for a meter without histograms, and
// trace logs that never show the signature or the session token.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <tav/core/region.h>
#include <tav/core/tav_sdk.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/logging/log_system_interface.h>
#include <tav/core/utils/logging/tav_logging.h>
#include <tav/portico_admin/portico_admin_client.h>
#include <tav/portico_admin/portico_admin_endpoint_provider.h>
#include <tav/portico_admin/portico_admin_error_marshaller.h>
#include <tav/portico_admin/portico_admin_operation_list.h>

#include "portico_admin_service_support.h"
#include "support/service_client_fixture.h"

namespace {

using namespace Tav::PorticoAdmin;
using namespace Tav::PorticoAdmin::Model;
using PorticoAdminTest::Answer;
using PorticoAdminTest::LocalAdminService;
using PorticoAdminTest::LogScope;
using PorticoAdminTest::Operations;
using PorticoAdminTest::Received;
using PorticoAdminTest::ReceivedBy;
using PorticoAdminTest::TableOperations;
using Tav::Utils::Json::JsonValue;
using Tav::Utils::Json::JsonView;
using Tav::Utils::Logging::LogLevel;
namespace tracing = trellis::components::tracing;

// Span names, and a meter that may refuse histograms.
struct Telemetry {
  // Taken by the tracer while it appends to `spans`. The tests read `spans` and set `histograms`
  // without it, which works because they do so between blocking client calls.
  std::mutex mutex;
  std::vector<std::string> spans;
  bool histograms = true;
};

// Builds a provider whose tracer, meters and meter provider all share one Telemetry through
// shared_ptr. The record therefore stays alive as long as any of them does, and the test sees what
// the client did through its own pointer. Apart from recording span names and refusing histograms,
// the work is left to the no-op classes.
std::shared_ptr<tracing::TelemetryProvider> RecordingTelemetry(const std::shared_ptr<Telemetry>& t) {
  struct Tracer : tracing::Tracer {
    explicit Tracer(std::shared_ptr<Telemetry> t) : t(std::move(t)) {}
    std::shared_ptr<tracing::TraceSpan> CreateSpan(std::string name, const tracing::Attributes&,
                                                   tracing::SpanKind) override {
      std::lock_guard<std::mutex> lock(t->mutex);
      // Copies the name before the next line moves it into the span; swapping the two would record
      // a moved-from string.
      t->spans.push_back(name);
      return std::make_shared<tracing::NoopTracerSpan>(std::move(name));
    }
    std::shared_ptr<Telemetry> t;
  };
  struct Meter : tracing::NoopMeter {
    explicit Meter(std::shared_ptr<Telemetry> t) : t(std::move(t)) {}
    std::unique_ptr<tracing::Histogram> CreateHistogram(std::string n, std::string u, std::string d) const override {
      // The flag is read at each creation rather than when the meter is built, so a test can
      // change it through the shared Telemetry. A null pointer is how the meter refuses.
      if (!t->histograms) return nullptr;
      return tracing::NoopMeter::CreateHistogram(n, u, d);
    }
    std::shared_ptr<Telemetry> t;
  };
  struct Meters : tracing::MeterProvider {
    explicit Meters(std::shared_ptr<Telemetry> t) : t(std::move(t)) {}
    // Each request for a meter gets a new object, but all of them look at the same Telemetry, so
    // one flag governs them all.
    std::shared_ptr<tracing::Meter> GetMeter(std::string, tracing::Attributes) override {
      return std::make_shared<Meter>(t);
    }
    std::shared_ptr<Telemetry> t;
  };
  return std::make_shared<tracing::TelemetryProvider>(
      std::make_unique<tracing::NoopTracerProvider>(std::make_shared<Tracer>(t)), std::make_unique<Meters>(t), [] {},
      [] {});
}

// ---- fixture --------------------------------------------------------------------------------

class PorticoAdminClientTest : public quarry_test::ServiceClientFixture<PorticoAdminClientTest, LocalAdminService> {
 public:
  static LocalAdminService* StartFake() { return new LocalAdminService(); }

 protected:
  // As the identity-propagation sign-in builds it: the global region and the endpoint override.
  Tav::Client::ClientConfiguration Configuration(const std::string& endpoint) {
    Tav::Client::ClientConfiguration configuration = ServiceClientFixture::Configuration(endpoint, "tav-global");
    configuration.telemetryProvider = RecordingTelemetry(m_telemetry);
    return configuration;
  }
  // Signed with the keys the service accepts, for the suite's service or `service`.
  std::unique_ptr<PorticoAdminClient> Client(const std::string& sessionToken = "",
                                             const LocalAdminService& service = *s_fake) {
    return std::make_unique<PorticoAdminClient>(
        Tav::Auth::TAVCredentials(LocalAdminService::kAccessKey, LocalAdminService::kSecretKey, sessionToken),
        Configuration(service.Endpoint()));
  }

  // GoogleTest builds a new fixture object for each test, so the span list starts empty and
  // histograms start enabled every time, whereas the fake behind s_fake is static.
  std::shared_ptr<Telemetry> m_telemetry = std::make_shared<Telemetry>();
};

// ---- the tag listing ------------------------------------------------------------------------

TEST_F(PorticoAdminClientTest, TheCallerWalksThreePagesOfTagsWithSignedJsonRequests) {
  auto client = Client();
  std::vector<std::string> tags;
  std::string token;
  int pages = 0;
  // Follows NextToken until it comes back empty. The page counter stops a service that never ends
  // the listing: after the fifth request ++pages is 5 and the loop ends. In the expected run the
  // tokens are "p2", "p3" and then empty, so three requests go out.
  do {
    ListTagsForResourceRequest request;
    request.SetResourceLocus("locus:app/paged");
    // Left unset on the first page, so that the field is missing from the body altogether, as the
    // first expected body below shows.
    if (!token.empty()) request.SetNextToken(token);
    const auto outcome = client->ListTagsForResource(request);
    ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
    EXPECT_EQ(outcome.GetResult().GetRequestId(), "req-ListTagsForResource");
    for (const auto& tag : outcome.GetResult().GetTags()) {
      // The marker keeps a tag that came without a value apart from one whose value is an empty
      // string; "only-key" is the case that needs it.
      tags.push_back(tag.GetKey() + "=" + (tag.ValueHasBeenSet() ? tag.GetValue() : "<unset>"));
    }
    token = outcome.GetResult().GetNextToken();
  } while (!token.empty() && ++pages < 5);
  EXPECT_EQ(tags, (std::vector<std::string>{"QuarryDriverOidcAppAccessRoleLocus=role/access", "team=analytics",
                                            "cost-centre=42", "only-key=<unset>", "last=page"}));

  const auto received = ReceivedBy(*s_fake);
  // Has to be an ASSERT: the loop below indexes `bodies` with i, and that array has three entries.
  ASSERT_EQ(received.size(), 3u);
  // These are compared byte for byte, including the newlines and the tab after each colon.
  // NextToken stands before ResourceLocus although the test sets it second, so the order comes
  // from the serializer and not from the order of the setter calls.
  const char* bodies[] = {
      "{\n\t\"ResourceLocus\":\t\"locus:app/paged\"\n}",
      "{\n\t\"NextToken\":\t\"p2\",\n\t\"ResourceLocus\":\t\"locus:app/paged\"\n}",
      "{\n\t\"NextToken\":\t\"p3\",\n\t\"ResourceLocus\":\t\"locus:app/paged\"\n}",
  };
  for (size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    const Received& r = received[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/");
    EXPECT_EQ(r.body, bodies[i]);
    // Header() also reports a count through the pointer. Checking it for 1 after each lookup
    // guards against a header that is sent twice, which comparing the value alone could miss.
    int count = 0;
    EXPECT_EQ(r.Header("X-Crv-Target", &count), "LintelExternalService.ListTagsForResource");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(r.Header("content-type", &count), "application/x-crv-json-1.1");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(r.Header("x-crv-api-version", &count), "2020-07-20");
    EXPECT_EQ(count, 1);
    // Signed for the service name "portico" in the region the global region signs for.
    EXPECT_NE(r.Header("authorization").find("/us-east-1/portico/tav4_request"), std::string::npos)
        << r.Header("authorization");
    EXPECT_NE(r.Header("user-agent").find("api/Portico_Admin"), std::string::npos) << r.Header("user-agent");
  }
}

TEST_F(PorticoAdminClientTest, ServiceErrorsMapToTheModeledNamesAndThenToTheCoreTable) {
  auto client = Client();
  // The locus tells the fake which error to answer with, and `type` is the numeric value of the
  // resulting error enum. Every row has status 400, so the retry flag follows from the name:
  // ThrottlingException is retryable while ConflictException is not. In the last row the
  // lower-case name matches neither table, which gives type 100 and a message that wraps the
  // original one.
  const struct {
    const char* locus;
    int type;
    const char* exception;
    bool retryable;
    Tav::Http::HttpResponseCode status;
    // Rows that stop after the status take this default; the last row is the one that supplies its
    // own text.
    const char* message = "the service says no";
  } cases[] = {
      {"error:ConflictException", 129, "ConflictException", false, Tav::Http::HttpResponseCode::BAD_REQUEST},
      {"error:InternalServerException", 130, "InternalServerException", false,
       Tav::Http::HttpResponseCode::BAD_REQUEST},
      {"error:ServiceQuotaExceededException", 131, "ServiceQuotaExceededException", false,
       Tav::Http::HttpResponseCode::BAD_REQUEST},
      // Only in the body's "__type": a namespace before "#" and a suffix after ":" are not part of the name.
      {"type:tav.portico#ConflictException", 129, "ConflictException", false, Tav::Http::HttpResponseCode::BAD_REQUEST},
      {"type:ConflictException:http://internal/doc", 129, "ConflictException", false,
       Tav::Http::HttpResponseCode::BAD_REQUEST},
      // Names the service does not model: the core table.
      {"error:ThrottlingException", 13, "ThrottlingException", true, Tav::Http::HttpResponseCode::BAD_REQUEST},
      {"error:AccessDeniedException", 15, "AccessDeniedException", false, Tav::Http::HttpResponseCode::BAD_REQUEST},
      {"error:conflictexception", 100, "conflictexception", false, Tav::Http::HttpResponseCode::BAD_REQUEST,
       "Unable to parse ExceptionName: conflictexception Message: the service says no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locus);
    const auto outcome = client->ListTagsForResource(ListTagsForResourceRequest().WithResourceLocus(c.locus));
    ASSERT_FALSE(outcome.IsSuccess());
    const PorticoAdminError& error = outcome.GetError();
    EXPECT_EQ(static_cast<int>(error.GetErrorType()), c.type);
    EXPECT_EQ(error.GetExceptionName(), c.exception);
    EXPECT_EQ(error.GetMessage(), c.message);
    EXPECT_EQ(error.ShouldRetry(), c.retryable);
    EXPECT_EQ(error.GetResponseCode(), c.status);
    // A failed outcome still holds a result object that can be read, and it must be empty.
    EXPECT_TRUE(outcome.GetResult().GetTags().empty());
  }
  // The mapper alone: exact names only.
  EXPECT_EQ(static_cast<int>(PorticoAdminErrorMapper::GetErrorForName("ServiceQuotaExceededException").GetErrorType()),
            131);
  // The service's own mapper does not know this core name and says UNKNOWN. The marshaller below
  // falls through to the core table for the same name and finds THROTTLING, so the two lookups
  // together show where the fallback happens.
  EXPECT_EQ(PorticoAdminErrorMapper::GetErrorForName("ThrottlingException").GetErrorType(),
            Tav::Client::CoreErrors::UNKNOWN);
  Tav::Client::PorticoAdminErrorMarshaller marshaller;
  EXPECT_EQ(marshaller.FindErrorByName("ThrottlingException").GetErrorType(), Tav::Client::CoreErrors::THROTTLING);
}

// ---- endpoint rules -------------------------------------------------------------------------

TEST(PorticoAdminEndpointRulesTest, EachBranchOfTheRuleSet) {
  // This test does not use the client fixture, so it starts the SDK itself and hands the same
  // options object to the shutdown at the end.
  Tav::SDKOptions options;
  Tav::InitAPI(options);
  // The size counts the terminating null, hence 3683 + 1 = 3684. The strlen check below also shows
  // that no null byte cuts the rules short.
  EXPECT_EQ(PorticoAdminEndpointRules::RulesBlobStrLen, 3683u);
  EXPECT_EQ(PorticoAdminEndpointRules::RulesBlobSize, 3684u);
  EXPECT_EQ(strlen(PorticoAdminEndpointRules::GetRulesBlob()), 3683u);
  // Each row fills either `url` or `error` and leaves the other empty; the loop picks its branch
  // by whether `error` is empty. With FIPS on, us-east-1 gets a "portico-fips" host, but
  // us-gov-west-1 keeps the plain "portico" one. Dual stack adds ".api" before the domain.
  const struct {
    const char* region;
    bool fips;
    bool dualStack;
    const char* endpoint;
    const char* url;    // or
    const char* error;  // the rule's message
  } cases[] = {
      {"us-east-1", false, false, "", "https://portico.us-east-1.corvane-cloud.com", ""},
      {"us-east-1", true, false, "", "https://portico-fips.us-east-1.corvane-cloud.com", ""},
      {"us-east-1", false, true, "", "https://portico.us-east-1.api.corvane-cloud.com", ""},
      {"us-east-1", true, true, "", "https://portico-fips.us-east-1.api.corvane-cloud.com", ""},
      {"us-gov-west-1", true, false, "", "https://portico.us-gov-west-1.corvane-cloud.com", ""},
      {"us-iso-east-1", false, true, "", "", "DualStack is enabled but this partition does not support DualStack"},
      {"us-iso-east-1", true, true, "", "",
       "FIPS and DualStack are enabled, but this partition does not support one or both"},
      {"us-east-1", false, false, "https://admin.example", "https://admin.example", ""},
      {"", false, false, "127.0.0.1:8443", "https://127.0.0.1:8443", ""},
      {"us-east-1", true, false, "https://admin.example", "",
       "Invalid Configuration: FIPS and custom endpoint are not supported"},
      {"us-east-1", false, true, "https://admin.example", "",
       "Invalid Configuration: Dualstack and custom endpoint are not supported"},
      {"", false, false, "", "", "Invalid Configuration: Missing Region"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.region) + (c.fips ? " fips" : "") + (c.dualStack ? " dual" : "") + " " + c.endpoint);
    Tav::Client::ClientConfiguration configuration;
    configuration.region = c.region;
    configuration.useFIPS = c.fips;
    configuration.useDualStack = c.dualStack;
    Endpoint::PorticoAdminEndpointProvider provider;
    provider.InitBuiltInParameters(configuration);
    if (*c.endpoint != '\0') provider.OverrideEndpoint(c.endpoint);
    const auto resolved = provider.ResolveEndpoint({});
    if (*c.error == '\0') {
      ASSERT_TRUE(resolved.IsSuccess()) << resolved.GetError().GetMessage();
      EXPECT_EQ(resolved.GetResult().GetURL(), c.url);
    } else {
      ASSERT_FALSE(resolved.IsSuccess()) << resolved.GetResult().GetURL();
      EXPECT_EQ(resolved.GetError().GetMessage(), c.error);
    }
  }
  Tav::ShutdownAPI(options);
}

TEST(PorticoAdminEndpointRulesTest, SignerRegions) {
  // Global and external pseudo-regions sign as us-east-1. A "fips" marker is dropped whether it
  // leads or trails, so "fips-us-west-2" and "us-west-2-fips" both give us-west-2, while an
  // ordinary region passes through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"tav-global", "us-east-1"},     {"fips-tav-global", "us-east-1"}, {"cask-external-1", "us-east-1"},
      {"fips-us-west-2", "us-west-2"}, {"us-west-2-fips", "us-west-2"},  {"eu-west-1", "eu-west-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tav::Region::ComputeSignerRegion(c.first), c.second) << c.first;
}

TEST_F(PorticoAdminClientTest, RuleFailuresAndPlainHttpToOtherHostsSendNothing) {
  // The lambda returns nothing, as ASSERT macros require. A failed ASSERT leaves just the lambda,
  // so the second configuration is still checked after the first one fails.
  auto check = [](const Tav::Client::ClientConfiguration& configuration, const std::string& message) {
    SCOPED_TRACE(message);
    PorticoAdminClient client(Tav::Auth::TAVCredentials("a", "b"), configuration);
    const auto outcome = client.ListTagsForResource(ListTagsForResourceRequest().WithResourceLocus("r"));
    ASSERT_FALSE(outcome.IsSuccess());
    // Both causes surface as the same error type; the message is what tells a rule failure from
    // the refusal of plain HTTP.
    EXPECT_EQ(static_cast<int>(outcome.GetError().GetErrorType()), 103);
    EXPECT_EQ(outcome.GetError().GetExceptionName(), "CoreErrors::ENDPOINT_RESOLUTION_FAILURE");
    EXPECT_EQ(outcome.GetError().GetMessage(), message);
    EXPECT_FALSE(outcome.GetError().ShouldRetry());
  };
  auto noRegion = Configuration("");
  noRegion.region = "";
  check(noRegion, "Invalid Configuration: Missing Region");
  check(Configuration("http://admin.example:8080"),
        "Refusing to send a signed request over plain HTTP to the non-loopback host admin.example");
  // Compares the fake's raw text, so an empty list has to be written exactly like this.
  EXPECT_EQ(s_fake->Requests(), "[]");
}

// ---- every operation of the table -----------------------------------------------------------

TEST_F(PorticoAdminClientTest, EveryOperationOfTheTableSendsItsTargetAndRefusesOnceStopped) {
  // One list holds the names from the model table, the other maps names to calls on the client.
  // Equal sizes together with the count check on each name catch an operation missing from either
  // side.
  const auto names = TableOperations();
  auto ops = Operations();
  ASSERT_EQ(names.size(), 73u);
  ASSERT_EQ(ops.size(), names.size());
  const std::set<std::string> noResult = {
      "DeleteApplicationAccessScope", "DeleteApplicationAuthenticationMethod", "DeleteApplicationGrant",
      "PutApplicationAccessScope",    "PutApplicationAuthenticationMethod",    "PutApplicationGrant"};
  auto client = Client();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Must come before ops[name], since indexing a map with an unknown key would insert an empty
    // entry instead of failing.
    ASSERT_EQ(ops.count(name), 1u) << "in the table but not on the client";
    const Answer answer = ops[name](*client);
    EXPECT_TRUE(answer.success) << answer.exception;
    EXPECT_EQ(answer.requestId, noResult.count(name) ? "<none>" : "req-" + name);
  }
  const auto received = ReceivedBy(*s_fake);
  // The calls ran one after another, so entry i of the requests and of the spans belongs to
  // names[i]. The sizes are asserted first because both are indexed below, and a retry or an extra
  // span would shift the pairs.
  ASSERT_EQ(received.size(), names.size());
  ASSERT_EQ(m_telemetry->spans.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(received[i].Header("X-Crv-Target"), "LintelExternalService." + names[i]);
    EXPECT_EQ(m_telemetry->spans[i], "Portico Admin." + names[i]);
  }

  PorticoAdminClient::ShutdownSdkClient(client.get(), -1);
  PorticoAdminClient::ShutdownSdkClient(client.get(), -1);  // a second shutdown does nothing
  // Opened after both shutdowns, so the captured lines come from the refused calls alone and can
  // be counted as one for each operation.
  LogScope logs(LogLevel::Error);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const Answer answer = ops[name](*client);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.errorType, 25);
    EXPECT_EQ(answer.exception, "NOT_INITIALIZED");
  }
  EXPECT_EQ(logs.log->Lines().size(), names.size());
  EXPECT_EQ(ReceivedBy(*s_fake).size(), names.size());  // nothing more was sent
}

// ---- mend and safety ------------------------------------------------------------------------

TEST_F(PorticoAdminClientTest, AMeterWithoutHistogramsStillReturnsTheTagListing) {
  // Makes CreateHistogram return null for this test's client, the situation in which the call's
  // own outcome must still get through.
  m_telemetry->histograms = false;
  auto client = Client();
  LogScope logs(LogLevel::Error);
  const auto outcome = client->ListTagsForResource(ListTagsForResourceRequest().WithResourceLocus("locus:app/paged"));
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  // Two tags and the token "p2" are the complete first page for this locus, so the result arrived
  // whole and not merely marked as a success.
  EXPECT_EQ(outcome.GetResult().GetTags().size(), 2u);
  EXPECT_EQ(outcome.GetResult().GetNextToken(), "p2");
  EXPECT_EQ(outcome.GetResult().GetRequestId(), "req-ListTagsForResource");
  bool logged = false;
  for (const auto& line : logs.log->Lines())
    logged = logged || (line.tag == "TracingUtil" && line.text == "Failed to create histogram");
  EXPECT_TRUE(logged);

  // A failure also comes back as itself.
  const auto failed =
      client->ListTagsForResource(ListTagsForResourceRequest().WithResourceLocus("error:ConflictException"));
  EXPECT_FALSE(failed.IsSuccess());
  EXPECT_EQ(static_cast<int>(failed.GetError().GetErrorType()), 129);
}

TEST_F(PorticoAdminClientTest, TraceLogsShowNeitherTheSignatureNorTheSessionToken) {
  const std::string token = "QuarryTestSessionToken+/=";
  // A separate fake, started with the session token as an argument and passed to Client() below so
  // that the request goes there and not to the suite's service.
  const LocalAdminService service(std::vector<std::string>{"--session-token", token});
  auto client = Client(token, service);
  // Opened once the client exists, so the lines checked below belong to the call and not to the
  // client's construction.
  LogScope logs(LogLevel::Trace);
  const auto outcome = client->ListTagsForResource(ListTagsForResourceRequest().WithResourceLocus("r"));
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  const auto received = ReceivedBy(service);
  ASSERT_EQ(received.size(), 1u);
  // Proves that the token really was sent; without this, its absence from the log would mean
  // nothing.
  EXPECT_EQ(received[0].Header("x-crv-security-token"), token);
  const std::string authorization = received[0].Header("authorization");
  // Adding 10 skips the ten characters of "Signature=", and the rest of the header is the
  // signature. The next check expects 64 characters, the hex form of a 32-byte SHA-256 value,
  // which confirms the cut before the text is searched for.
  const std::string signature = authorization.substr(authorization.find("Signature=") + 10);
  ASSERT_EQ(signature.size(), 64u) << authorization;
  const auto lines = logs.log->Lines();
  // An empty log would pass the loop below without testing anything, so a minimum number of lines
  // is required.
  EXPECT_GT(lines.size(), 10u);  // the trace level is on
  for (const auto& line : lines) {
    EXPECT_EQ(line.text.find(signature), std::string::npos) << line.tag << ": " << line.text;
    EXPECT_EQ(line.text.find(token), std::string::npos) << line.tag << ": " << line.text;
    EXPECT_EQ(line.text.find(LocalAdminService::kSecretKey), std::string::npos) << line.tag << ": " << line.text;
  }
}

}  // namespace
