// The four request forms of the JSON and XML protocol clients against a loopback service: what each
// makes of a document, a body that does not parse, an empty success and an error reply, and when the
// turning of the reply into a result is timed (the deserialization metric, with the operation name).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tav/core/auth/signer/tav_auth_v4_signer.h>
#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/client/retry_strategy.h>
#include <tav/core/client/tav_json_client.h>
#include <tav/core/client/tav_xml_client.h>
#include <tav/core/tav_sdk.h>
#include <tav/core/telemetry/tracing_utils.h>

#include "../http/loopback_support.h"

namespace {

using namespace Tav::Client;
using trellis::components::tracing::Attributes;
using trellis::components::tracing::TracingUtils;
namespace tracing = trellis::components::tracing;

// Every histogram value recorded through the meters it hands out: (metric name, attributes).
struct MetricLog {
  // Guards records: record() appends under it, and Deserializations() reads and clears under it,
  // so a measurement arriving from another thread cannot corrupt the vector.
  std::mutex mutex;
  std::vector<std::pair<std::string, Attributes>> records;
  // The "rpc.method" of each deserialization measurement, in order.
  std::vector<std::string> Deserializations() {
    // The lock is held through the clear, so no measurement can slip in between the copy and the
    // clear and be lost uncounted.
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> methods;
    for (const auto& [name, attributes] : records) {
      if (name != TracingUtils::TRELLIS_CLIENT_DESERIALIZATION_METRIC) continue;
      const auto method = attributes.find(TracingUtils::TRELLIS_METHOD_DIMENSION);
      // A measurement without the attribute still yields an entry, so a missing operation name
      // shows up as a mismatch instead of as no measurement.
      methods.push_back(method == attributes.end() ? "<none>" : method->second);
    }
    // Drains the whole log, other metrics included. A second call with nothing recorded in between
    // returns an empty vector.
    records.clear();
    return methods;
  }
};

// Only histograms are captured; whatever else a meter offers keeps the no-op behaviour of the base
// class.
class RecordingMeter : public tracing::NoopMeter {
 public:
  explicit RecordingMeter(std::shared_ptr<MetricLog> log) : m_log(std::move(log)) {}
  std::unique_ptr<tracing::Histogram> CreateHistogram(std::string name, std::string, std::string) const override {
    struct Recording : tracing::Histogram {
      Recording(std::shared_ptr<MetricLog> log, std::string name) : log(std::move(log)), name(std::move(name)) {}
      // The measured value is dropped because durations vary from run to run; the tests compare
      // only the metric name and its attributes.
      void record(double, Attributes attributes) override {
        std::lock_guard<std::mutex> lock(log->mutex);
        // The name is copied, not moved, since one histogram may record many times.
        log->records.emplace_back(name, std::move(attributes));
      }
      // Shared ownership keeps the log alive for as long as a client still holds the histogram.
      std::shared_ptr<MetricLog> log;
      std::string name;
    };
    return std::make_unique<Recording>(m_log, std::move(name));
  }

 private:
  std::shared_ptr<MetricLog> m_log;
};

struct RecordingMeters : tracing::MeterProvider {
  explicit RecordingMeters(std::shared_ptr<MetricLog> log) : log(std::move(log)) {}
  // Scope and attributes are ignored: meters handed to either client write into the same log, so a
  // test reads one place whatever protocol it ran.
  std::shared_ptr<tracing::Meter> GetMeter(std::string, Attributes) override {
    return std::make_shared<RecordingMeter>(log);
  }
  std::shared_ptr<MetricLog> log;
};

// The smallest request the clients accept: empty payload, no extra headers. Its service request
// name is what the timing is expected to carry when the operation is not passed as an argument.
class NamedRequest : public Tav::TavSerializableServiceRequest {
 public:
  std::string SerializePayload() const override { return ""; }
  Tav::Http::HeaderValueCollection GetHeaders() const override { return {}; }
  const char* GetServiceRequestName() const override { return "DescribeThing"; }
};

enum class Protocol { kJson, kXml };
enum class Form { kWithRequest, kWithName };
// The numeric value appears in the failure trace, so reordering these changes what "reply 2" means
// there.
enum class Reply { kDocument, kUnparsable, kEmpty, kError };

// Stays an aggregate so that expectations can be written as short lists: {false, "Json Parser
// Error"} leaves status 0, parsed false and answer empty, which is what Summarise returns for a
// failure.
struct Result {
  bool success = false;
  std::string exceptionName;  // of the error
  int status = 0;             // of the result
  bool parsed = false;        // the payload's own parse flag
  std::string answer;         // the "Answer" of a parsed document
};

class ProtocolClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the SDK starts, so that a value inherited from the surrounding environment
    // cannot influence the run.
    unsetenv("TAV_SPROCKET_FUNCTION_NAME");
    Tav::InitAPI(options);
    // Built again here because the member's initializer ran in the fixture's constructor, before
    // InitAPI.
    config = TavTest::LoopbackConfig();
    // Zero retries: an error reply ends the call after one attempt, so it is turned into an
    // outcome once.
    config.retryStrategy = std::make_shared<DefaultRetryStrategy>(0);
    // Must be set before the clients are built from config below. Tracing does nothing; the meter
    // provider shares the fixture's log.
    config.telemetryProvider = std::make_shared<tracing::TelemetryProvider>(
        std::make_unique<tracing::NoopTracerProvider>(std::make_shared<tracing::NoopTracer>()),
        std::make_unique<RecordingMeters>(metrics), [] {}, [] {});
    signer = std::make_shared<TAVAuthV4Signer>(
        std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>("QUARRYTESTKEYID", "quarry-test-secret"), "svc",
        "us-east-1", TAVAuthV4Signer::PayloadSigningPolicy::Always);
    // Each client gets the error marshaller of its own protocol, which reads the exception name
    // out of the error body; the signer is shared.
    json = std::make_unique<TAVJsonClient>(config, signer, std::make_shared<JsonErrorMarshaller>());
    xml = std::make_unique<TAVXMLClient>(config, signer, std::make_shared<XmlErrorMarshaller>());
    json->SetServiceClientName("JsonSvc");
    xml->SetServiceClientName("XmlSvc");
  }
  void TearDown() override {
    // The clients go before ShutdownAPI; left to the fixture's destructor they would outlive the
    // SDK.
    json.reset();
    xml.reset();
    Tav::ShutdownAPI(options);
  }

  static TavTest::FakeResponse Response(Protocol protocol, Reply reply) {
    TavTest::FakeResponse response;
    const bool isJson = protocol == Protocol::kJson;
    response.headers.emplace_back("Content-Type", isJson ? "application/x-crv-json-1.1" : "text/xml");
    switch (reply) {
      case Reply::kDocument:
        response.body = isJson ? R"({"Answer":"42"})" : "<Reply><Answer>42</Answer></Reply>";
        break;
      // Both bodies break off the grammar: the JSON ends after the colon, the XML never closes
      // Answer. The status is left at its default, so only the body can cause a failure.
      case Reply::kUnparsable: response.body = isJson ? R"({"Answer":)" : "<Reply><Answer>42</Reply>"; break;
      case Reply::kEmpty: response.status = 204; break;
      case Reply::kError:
        response.status = 400;
        response.body = isJson
                            ? R"({"__type":"Refused","message":"no"})"
                            : "<ErrorResponse><Error><Code>Refused</Code><Message>no</Message></Error></ErrorResponse>";
        break;
    }
    return response;
  }

  // A template because the JSON and XML outcomes are different types; the caller supplies the
  // protocol's way of reading "Answer" from the payload.
  template <typename Outcome, typename ReadAnswer>
  static Result Summarise(const Outcome& outcome, ReadAnswer answer) {
    Result result;
    result.success = outcome.IsSuccess();
    // A failed outcome has no result worth reading, so the remaining fields keep their defaults.
    if (!result.success) {
      result.exceptionName = outcome.GetError().GetExceptionName();
      return result;
    }
    result.status = static_cast<int>(outcome.GetResult().GetResponseCode());
    result.parsed = outcome.GetResult().GetPayload().WasParseSuccessful();
    // Success does not imply a parsed payload: the named XML form succeeds on a broken document,
    // giving parsed false and an empty answer.
    if (result.parsed) result.answer = answer(outcome.GetResult().GetPayload());
    return result;
  }

  // Runs the form through its URI overload (`viaEndpoint` false) or its endpoint overload.
  Result Run(Protocol protocol, Form form, bool viaEndpoint) {
    const Tav::Http::URI uri(fake.Url("/"));
    Tav::Endpoint::TAVEndpoint endpoint;
    endpoint.SetURI(uri);
    const NamedRequest request;
    const auto method = Tav::Http::HttpMethod::HTTP_POST;
    if (protocol == Protocol::kJson) {
      const auto answer = [](const Tav::Utils::Json::JsonValue& value) { return value.View().GetString("Answer"); };
      if (form == Form::kWithRequest) {
        // Argument order selects the overload: request first with an endpoint, URI first with a
        // request.
        return Summarise(viaEndpoint ? json->MakeRequest(request, endpoint) : json->MakeRequest(uri, request), answer);
      }
      // The URI overload is told the method and signer, while the endpoint call leaves both to its
      // defaults.
      return Summarise(viaEndpoint ? json->MakeRequest(endpoint, "ListThings")
                                   : json->MakeRequest(uri, method, Tav::Auth::SIGV4_SIGNER, "ListThings"),
                       answer);
    }
    const auto answer = [](const Tav::Utils::Xml::XmlDocument& document) {
      const Tav::Utils::Xml::XmlNode root = document.GetRootElement();
      // An empty success has no root element, so the null check returns an empty string before any
      // child is looked up.
      return root.IsNull() ? std::string() : root.FirstChild("Answer").GetText();
    };
    if (form == Form::kWithRequest) {
      return Summarise(viaEndpoint ? xml->MakeRequest(request, endpoint) : xml->MakeRequest(uri, request), answer);
    }
    return Summarise(viaEndpoint ? xml->MakeRequest(endpoint, "ListThings")
                                 : xml->MakeRequest(uri, method, Tav::Auth::SIGV4_SIGNER, "ListThings"),
                     answer);
  }

  Tav::SDKOptions options;
  TavTest::HttpFake fake;
  // Created with the fixture, because SetUp passes it on to the meter provider.
  std::shared_ptr<MetricLog> metrics = std::make_shared<MetricLog>();
  ClientConfiguration config{TavTest::LoopbackConfig()};
  std::shared_ptr<TAVAuthV4Signer> signer;
  std::unique_ptr<TAVJsonClient> json;
  std::unique_ptr<TAVXMLClient> xml;
};

TEST_F(ProtocolClients, EachFormTurnsEachReplyIntoItsOutcome) {
  struct Case {
    Protocol protocol;
    Form form;
    Reply reply;
    Result expected;
    bool timed;  // one deserialization measurement named after the operation
  };
  const Result document{true, "", 200, true, "42"};
  const Result emptyOk{true, "", 200, true, ""};  // a 204 reads as 200 with an empty payload
  // "Refused" comes from "__type" in the JSON error body and from Code in the XML one.
  const Result refused{false, "Refused", 0, false, ""};
  const Case cases[] = {
      {Protocol::kJson, Form::kWithRequest, Reply::kDocument, document, true},
      {Protocol::kJson, Form::kWithRequest, Reply::kUnparsable, {false, "Json Parser Error"}, true},
      {Protocol::kJson, Form::kWithRequest, Reply::kEmpty, emptyOk, true},
      {Protocol::kJson, Form::kWithRequest, Reply::kError, refused, true},
      {Protocol::kJson, Form::kWithName, Reply::kDocument, document, true},
      {Protocol::kJson, Form::kWithName, Reply::kUnparsable, {false, "Json Parser Error"}, true},
      {Protocol::kJson, Form::kWithName, Reply::kEmpty, emptyOk, true},
      {Protocol::kJson, Form::kWithName, Reply::kError, refused, true},
      // The XML forms with a request check the parse and do not time an empty success.
      {Protocol::kXml, Form::kWithRequest, Reply::kDocument, document, true},
      {Protocol::kXml, Form::kWithRequest, Reply::kUnparsable, {false, "Xml Parse Error"}, true},
      {Protocol::kXml, Form::kWithRequest, Reply::kEmpty, emptyOk, false},
      {Protocol::kXml, Form::kWithRequest, Reply::kError, refused, true},
      // The XML forms with a name hand over the document as it came out of the parser.
      {Protocol::kXml, Form::kWithName, Reply::kDocument, document, true},
      {Protocol::kXml, Form::kWithName, Reply::kUnparsable, {true, "", 200, false, ""}, true},
      {Protocol::kXml, Form::kWithName, Reply::kEmpty, emptyOk, true},
      {Protocol::kXml, Form::kWithName, Reply::kError, refused, true},
  };
  for (const Case& c : cases) {
    // Both overloads must meet the same expectation, so the 16 cases make 32 calls.
    for (const bool viaEndpoint : {false, true}) {
      SCOPED_TRACE(std::string(c.protocol == Protocol::kJson ? "json" : "xml") +
                   (c.form == Form::kWithRequest ? " request" : " name") + " reply " +
                   std::to_string(static_cast<int>(c.reply)) + (viaEndpoint ? " via endpoint" : " via uri"));
      fake.SetDefault(Response(c.protocol, c.reply));
      // Discards whatever was recorded earlier, so the check below counts this call alone.
      metrics->Deserializations();
      const Result result = Run(c.protocol, c.form, viaEndpoint);
      EXPECT_EQ(c.expected.success, result.success);
      EXPECT_EQ(c.expected.exceptionName, result.exceptionName);
      EXPECT_EQ(c.expected.status, result.status);
      EXPECT_EQ(c.expected.parsed, result.parsed);
      EXPECT_EQ(c.expected.answer, result.answer);
      const std::string operation = c.form == Form::kWithRequest ? "DescribeThing" : "ListThings";
      // Comparing whole vectors also catches a reply timed twice, or one timed when it should not
      // be: an empty success on the XML request form expects no entry.
      EXPECT_EQ(c.timed ? std::vector<std::string>{operation} : std::vector<std::string>{},
                metrics->Deserializations());
    }
  }
}

}  // namespace
