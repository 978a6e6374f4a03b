// Every operation of the role service's client, checked row by row against the operation table
// (tools/models/corbel.model) and the local REST-JSON service: path, headers, host prefix, span,
// the not-initialised refusal, request-id-only results, enumeration names, single pages, the work
// unit's body served by nginx byte for byte, and no temporary credentials in the log.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/telemetry/telemetry_provider.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/memory/tav_memory.h>
#include <tav/core/utils/stream/response_stream.h>
#include <tav/corbel/corbel_client.h>
#include <tav/corbel/corbel_operation_list.h>
#include <tav/corbel/model/model.h>

#include "rest_json_service_support.h"
#include "support/service_client_fixture.h"

namespace {

using namespace Tav::Corbel;
using namespace Tav::Corbel::Model;
using RestJsonTest::LocalNginx;
using RestJsonTest::LocalRestJsonService;
using RestJsonTest::LogScope;
using Tav::Utils::Logging::LogLevel;
namespace tracing = trellis::components::tracing;

// One operation row of the table: "operation Name [option...]" and whether its result block is empty.
struct Row {
  // The operation's name serves in the tests as the key into Operations(), as the request path
  // after a slash, and in the span name after "Corbel.".
  std::string name;
  std::string hostPrefix;
  // Set by the bare word "client" on the operation line. The first test expects it on all rows.
  bool client = false;
  bool streamed = false;
  // An operation with no result block at all counts as empty too, because the parser starts from
  // true and clears the flag at the first member it meets under "result".
  bool emptyResult = false;
};

// Reads the table line by line, using indentation as the structure: a line starting in column zero
// opens a block, and indented lines belong to the operation read last. A file that cannot be
// opened gives no rows and no error here; the 54-row check in the first test is what turns that
// into a failure.
std::vector<Row> TableRows() {
  std::ifstream file(CORBEL_MODEL_TABLE);
  std::vector<Row> rows;
  std::string line;
  bool inResult = false;
  while (std::getline(file, line)) {
    // With no '#' on the line, find gives npos and substr keeps the whole line. A comment after an
    // entry leaves trailing spaces, which the next step strips, so a line holding nothing but an
    // indented comment ends up empty.
    line = line.substr(0, line.find('#'));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Blank lines are skipped before the indentation test. Otherwise an empty line would look like
    // column zero and close a result block halfway through.
    if (line.empty()) continue;
    std::istringstream words(line);
    std::string first;
    words >> first;
    // Any unindented line ends the result block before it, including one that opens something
    // other than an operation.
    if (line[0] != ' ') {
      inResult = false;
      if (first != "operation") continue;
      Row row;
      words >> row.name;
      for (std::string option; words >> option;) {
        if (option == "client") row.client = true;
        if (option == "streamed") row.streamed = true;
        // rfind with position 0 is a starts-with test. "host-prefix=" has 12 characters, so
        // "host-prefix=query-" leaves "query-", with its hyphen kept.
        if (option.rfind("host-prefix=", 0) == 0) row.hostPrefix = option.substr(12);
      }
      // Assumed empty until a member line proves otherwise.
      row.emptyResult = true;
      rows.push_back(row);
    } else if (!rows.empty()) {
      // The words "result" and "request" switch the section and are not counted as members
      // themselves, so "result" followed at once by the next operation leaves emptyResult true.
      if (first == "result") {
        inResult = true;
      } else if (first == "request") {
        inResult = false;
      } else if (inResult) {
        // One member is enough. For an operation line followed by " result" and then an indented
        // member, the flag falls here on the third line, and further members change nothing.
        rows.back().emptyResult = false;
      }
    }
  }
  return rows;
}

// What every outcome shows, whatever its result type.
struct Call {
  // Values are plain types, so that outcomes with different result classes can be compared by the
  // same expectations.
  bool success = false;
  int type = 0;
  std::string exception;
  std::string message;
  std::string requestId;
};

// Reads the error and the result whether or not the call succeeded. On failure the request id
// therefore comes from the result the outcome holds anyway, which is how the tests can expect ""
// there. The braces fill Call in declaration order, so reordering its fields means reordering this
// list.
template <typename OUTCOME>
Call Summarise(const OUTCOME& outcome) {
  return {outcome.IsSuccess(), static_cast<int>(outcome.GetError().GetErrorType()),
          outcome.GetError().GetExceptionName(), outcome.GetError().GetMessage(), outcome.GetResult().GetRequestId()};
}

// Every operation of the client by name, each called with a request that has no member set.
const std::map<std::string, std::function<Call(const CorbelClient&)>>& Operations() {
  // Built once, on first use, and shared by the tests. The macro makes both the key and the call
  // from one token: for GetQueryState the key is "GetQueryState" and the lambda calls
  // client.GetQueryState(GetQueryStateRequest()). An operation in the list without a matching
  // method or request class fails to compile.
  static const std::map<std::string, std::function<Call(const CorbelClient&)>> operations = {
#define CORBEL_TEST_OPERATION(Name) \
  {#Name, [](const CorbelClient& client) { return Summarise(client.Name(Name##Request())); }},
      CORBEL_OPERATIONS(CORBEL_TEST_OPERATION)
#undef CORBEL_TEST_OPERATION
  };
  return operations;
}

// The attributes are held as a whole, so a test can compare the complete set and notice an extra
// one as well as a missing one.
struct SpanRecord {
  std::string name;
  tracing::Attributes attributes;
};

// Telemetry that keeps the name and attributes of every span; its meters may give no histogram.
struct Telemetry {
  // Records the span, then lets the no-op tracer supply the object the client works with, so
  // recording does not alter the call.
  struct Tracer : tracing::Tracer {
    std::shared_ptr<tracing::TraceSpan> CreateSpan(std::string name, const tracing::Attributes& attributes,
                                                   tracing::SpanKind kind) override {
      // Guards the same vector that Spans() copies; both sides must take this lock.
      std::lock_guard<std::mutex> lock(mutex);
      spans.push_back({name, attributes});
      return tracing::NoopTracer().CreateSpan(name, attributes, kind);
    }
    std::mutex mutex;
    std::vector<SpanRecord> spans;
  };
  struct Meter : tracing::NoopMeter {
    explicit Meter(bool h) : histograms(h) {}
    // With the flag off it returns a null pointer, the case in which the client has a meter but no
    // histogram to record into.
    std::unique_ptr<tracing::Histogram> CreateHistogram(std::string n, std::string u, std::string d) const override {
      return histograms ? tracing::NoopMeter::CreateHistogram(n, u, d) : nullptr;
    }
    bool histograms;
  };
  // Passes its flag on to the meters it makes, so one constructor argument of Telemetry decides
  // for the whole provider.
  struct Meters : tracing::MeterProvider {
    explicit Meters(bool h) : histograms(h) {}
    std::shared_ptr<tracing::Meter> GetMeter(std::string, tracing::Attributes) override {
      return std::make_shared<Meter>(histograms);
    }
    bool histograms;
  };
  // The provider's initialiser uses tracer, which works because tracer is declared first and
  // members are initialised in declaration order. Swapping the two fields would hand over an unset
  // pointer.
  explicit Telemetry(bool histograms = true)
      : tracer(std::make_shared<Tracer>()),
        provider(std::make_shared<tracing::TelemetryProvider>(
            std::make_unique<tracing::NoopTracerProvider>(tracer), std::make_unique<Meters>(histograms), [] {},
            [] {})) {}
  // Returns a copy made under the lock, so a test can walk it without holding the mutex while
  // spans are still being added.
  std::vector<SpanRecord> Spans() {
    std::lock_guard<std::mutex> lock(tracer->mutex);
    return tracer->spans;
  }
  // A second owner beside the provider, kept so that the recorded spans can be read back. It must
  // stay declared before provider.
  std::shared_ptr<Tracer> tracer;
  std::shared_ptr<tracing::TelemetryProvider> provider;
};

class CorbelOperationsTest : public quarry_test::ServiceClientFixture<CorbelOperationsTest, LocalRestJsonService> {
 public:
  static LocalRestJsonService* StartFake() { return new LocalRestJsonService("corbel"); }

 protected:
  // The fake's port under a loopback name, so that a host prefix gives a name that still reaches it.
  std::string Host(const std::string& name = "svc.localhost") const {
    return name + ":" + s_fake->Endpoint().substr(s_fake->Endpoint().rfind(':') + 1);
  }
  using ServiceClientFixture::Configuration;
  // Declaring this overload would hide the base's one-argument Configuration, which the using
  // declaration above brings back; the body calls it. A null telemetry pointer leaves the provider
  // that the base configuration already has.
  static Tav::Client::ClientConfiguration Configuration(const std::string& endpoint,
                                                        std::shared_ptr<tracing::TelemetryProvider> telemetry) {
    Tav::Client::ClientConfiguration configuration = Configuration(endpoint);
    if (telemetry) configuration.telemetryProvider = std::move(telemetry);
    return configuration;
  }
  // Signed with the keys the fake checks signatures with.
  static CorbelClient Signed(const Tav::Client::ClientConfiguration& configuration, const std::string& token = "") {
    // An empty token is the case of long-term keys. A token that is set travels in the
    // x-crv-security-token header, as the last test checks.
    return CorbelClient(
        Tav::Auth::TAVCredentials(LocalRestJsonService::kAccessKey, LocalRestJsonService::kSecretKey, token),
        configuration);
  }
};

// First pins the table itself against literal lists, then drives the client from it. Without the
// literals, a mistake made in the table and carried into the client would agree with itself and
// pass.
TEST_F(CorbelOperationsTest, EveryRowIsASignedPostOnItsOwnPathToItsOwnHost) {
  const auto rows = TableRows();
  // Stops at once when the table is missing or misread, since the loops below would pass on an
  // empty list.
  ASSERT_EQ(rows.size(), 54u);
  std::set<std::string> named;
  for (const auto& row : rows) named.insert(row.name);
  std::set<std::string> members;
  for (const auto& operation : Operations()) members.insert(operation.first);
  EXPECT_EQ(named, members);  // the client has exactly the table's operations
  // The rows that differ from the rest, as the service defines them.
  std::map<std::string, std::string> prefixes;
  std::set<std::string> streamed;
  std::set<std::string> requestIdOnly;
  for (const auto& row : rows) {
    if (!row.hostPrefix.empty()) prefixes[row.name] = row.hostPrefix;
    if (row.streamed) streamed.insert(row.name);
    // A streamed operation is left out even when its result block is empty, because its result
    // carries the response body besides the request id.
    if (row.emptyResult && !row.streamed) requestIdOnly.insert(row.name);
  }
  EXPECT_EQ(prefixes, (std::map<std::string, std::string>{{"GetQueryState", "query-"},
                                                          {"GetQueryStatistics", "query-"},
                                                          {"GetWorkUnitResults", "data-"},
                                                          {"GetWorkUnits", "query-"},
                                                          {"StartQueryPlanning", "query-"}}));
  EXPECT_EQ(streamed, std::set<std::string>{"GetWorkUnitResults"});
  EXPECT_EQ(requestIdOnly, (std::set<std::string>{"CancelTransaction",
                                                  "CreateCBTag",
                                                  "CreateCorbelOptIn",
                                                  "CreateDataCellsFilter",
                                                  "DeleteCBTag",
                                                  "DeleteCorbelOptIn",
                                                  "DeleteCorbelVestibuleConfiguration",
                                                  "DeleteDataCellsFilter",
                                                  "DeleteObjectsOnCancel",
                                                  "DeregisterResource",
                                                  "ExtendTransaction",
                                                  "GrantPermissions",
                                                  "PutDataLakeSettings",
                                                  "RegisterResource",
                                                  "RevokePermissions",
                                                  "UpdateCBTag",
                                                  "UpdateCorbelVestibuleConfiguration",
                                                  "UpdateDataCellsFilter",
                                                  "UpdateResource",
                                                  "UpdateTableObjects"}));

  Telemetry telemetry;
  // Uses Host() and not the fake's raw endpoint, because a prefix has to be put in front of a name
  // that still resolves to loopback.
  const auto client = Signed(Configuration("http://" + Host(), telemetry.provider));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.client);
    // Dropping the earlier rows' requests is what lets the count of exactly one below also prove
    // that nothing was sent twice.
    s_fake->Clear();
    const Call call = Operations().at(row.name)(client);
    ASSERT_TRUE(call.success) << call.message;
    EXPECT_EQ(call.requestId, "corbel-req-1");
    const auto sent = s_fake->Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/" + row.name);
    EXPECT_EQ(sent[0].query, "");
    // One expression covers both kinds of row: hostPrefix is empty for an operation without one,
    // and the expected header is then the plain host and port.
    EXPECT_EQ(sent[0].Header("host"), row.hostPrefix + Host());
    EXPECT_EQ(sent[0].Header("content-type"), "application/json");
    EXPECT_EQ(sent[0].Header("x-crv-api-version"), "2017-03-31");
    // The credential scope in the signature names the region and the service, so a client signing
    // for another service name would fail here.
    EXPECT_NE(sent[0].Header("authorization").find("/us-east-1/corbel/tav4_request"), std::string::npos);
    // No member set: an empty JSON object.
    const Tav::Utils::Json::JsonValue body(sent[0].body);
    ASSERT_TRUE(body.WasParseSuccessful()) << sent[0].body;
    EXPECT_TRUE(body.View().IsObject());
    EXPECT_TRUE(body.View().GetAllObjects().empty()) << sent[0].body;

    // Telemetry is shared by the whole loop and its spans pile up, so the last one is the span of
    // the call just made.
    const auto spans = telemetry.Spans();
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.back().name, "Corbel." + row.name);
    EXPECT_EQ(spans.back().attributes,
              (tracing::Attributes{{"rpc.method", row.name}, {"rpc.service", "Corbel"}, {"rpc.system", "tav-api"}}));
  }
}

// Goes through the whole table with one client that has been shut down, expecting a returned error
// each time and no request on the wire.
TEST_F(CorbelOperationsTest, AStoppedClientRefusesEveryOperationUnderItsOwnName) {
  auto client = Signed(Configuration("http://" + Host()));
  CorbelClient::ShutdownSdkClient(&client, 0);
  LogScope logs;
  for (const auto& row : TableRows()) {
    SCOPED_TRACE(row.name);
    const Call call = Operations().at(row.name)(client);
    EXPECT_FALSE(call.success);
    EXPECT_EQ(call.type, 25);
    EXPECT_EQ(call.exception, "NOT_INITIALIZED");
    EXPECT_EQ(call.message, "Client is not initialized or already terminated");
    // One log scope serves the whole loop because the lines are tagged with the operation's name;
    // a refusal logged under another name would be missing here.
    const auto lines = logs.log->Tagged(row.name);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    EXPECT_EQ(lines[0].text, "Unable to call " + row.name + ": client is not initialized (or already terminated)");
  }
  EXPECT_TRUE(s_fake->Requests().empty());
}

// Covers the two edges of adding a prefix: a host that already has it, and a first label that
// grows past the 63 characters DNS allows.
TEST_F(CorbelOperationsTest, APrefixedHostStaysAndAFirstLabelThePrefixMakesTooLongIsRefused) {
  std::vector<Row> prefixed;
  std::string plain;
  for (const auto& row : TableRows()) {
    if (!row.hostPrefix.empty()) prefixed.push_back(row);
    // Keeps the first operation without a prefix as a control, used below to show that the same
    // host is fine when nothing is added.
    if (row.hostPrefix.empty() && plain.empty()) plain = row.name;
  }
  ASSERT_EQ(prefixed.size(), 5u);
  for (const auto& row : prefixed) {
    SCOPED_TRACE(row.name);
    const auto call = Operations().at(row.name);
    // Already prefixed: unchanged, never doubled.
    s_fake->Clear();
    // For "query-" the configured host is "query-svc.localhost"; the expected header repeats it
    // unchanged, not "query-query-svc.localhost".
    EXPECT_TRUE(call(Signed(Configuration("http://" + Host(row.hostPrefix + "svc.localhost")))).success);
    auto sent = s_fake->Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header("host"), Host(row.hostPrefix + "svc.localhost"));

    // A first label of 63 characters with the prefix is still a host name; one more is not.
    const size_t fits = 63 - row.hostPrefix.size();
    // For the six characters of "query-", fits is 57: a label of 57 grows to 63 and passes, one of
    // 58 grows to 64 and is refused. For "data-" the two lengths are 58 and 59.
    for (const size_t length : {fits, fits + 1}) {
      SCOPED_TRACE(length);
      const std::string host = std::string(length, 'a') + ".localhost";
      const auto client = Signed(Configuration("http://" + Host(host)));
      s_fake->Clear();
      // A fresh scope for each length, so lines from the previous call cannot count towards this
      // one.
      LogScope logs;
      const Call result = call(client);
      sent = s_fake->Requests();
      if (length == fits) {
        EXPECT_TRUE(result.success) << result.message;
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].Header("host"), row.hostPrefix + Host(host));
        EXPECT_TRUE(logs.log->Tagged("corbel").empty());
        continue;
      }
      const std::string message =
          "Failed to add host prefix, resulting uri is an invalid hostname: " + row.hostPrefix + host;
      EXPECT_FALSE(result.success);
      EXPECT_EQ(result.type, 103);
      EXPECT_EQ(result.exception, "");
      // The message gives the prefixed host without its port, which is why it is built from host
      // and not from Host(host).
      EXPECT_EQ(result.message, message);
      EXPECT_EQ(result.requestId, "");
      // The refusal comes before anything is sent, which also explains the empty request id above.
      EXPECT_TRUE(sent.empty());
      const auto lines = logs.log->Tagged("corbel");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, LogLevel::Error);
      EXPECT_EQ(lines[0].text, message);
      // An operation without a prefix goes to that host as it is.
      EXPECT_TRUE(Operations().at(plain)(client).success);
      // The label is at most 59 characters without the prefix, within the limit. The same client
      // therefore still works, and the earlier refusal belongs to that operation alone.
      sent = s_fake->Requests();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].Header("host"), Host(host));
    }
  }
}

// Feeds each such operation two replies a body parser would trip over: one whose body offers false
// request ids, and one with no body at all.
TEST_F(CorbelOperationsTest, ResultsOfARequestIdAloneNeverReadTheBody) {
  // The raw endpoint will do here, because none of the operations with a request-id-only result
  // has a host prefix.
  const auto client = Signed(Configuration(s_fake->Endpoint()));
  size_t count = 0;
  for (const auto& row : TableRows()) {
    if (!row.emptyResult || row.streamed) continue;
    SCOPED_TRACE(row.name);
    ++count;
    const struct {
      const char* body;
      bool requestId;
      const char* expected;
    } replies[] = {
        {R"({"RequestId":"from-the-body","x-crvn-requestid":"from-the-body","Unexpected":[1,{"a":null}]})", true,
         "corbel-req-1"},
        {"", false, ""},
    };
    // In the first reply the id must be the service's "corbel-req-1" and not "from-the-body". In
    // the second there is no id to find, and the call still succeeds with an empty one, although
    // an empty text is not valid JSON.
    for (const auto& reply : replies) {
      s_fake->Clear();
      s_fake->Script("/" + row.name, 200, reply.body, reply.requestId);
      const Call call = Operations().at(row.name)(client);
      EXPECT_TRUE(call.success) << call.message;
      EXPECT_EQ(call.requestId, reply.expected);
    }
  }
  // Matches the 20 names listed in the first test, so the skip condition cannot quietly leave the
  // loop with nothing to do.
  EXPECT_EQ(count, 20u);
}

// Checks both directions, because some C++ names carry a trailing underscore that the wire name
// lacks: DELETE_ must go out as "DELETE".
TEST_F(CorbelOperationsTest, EnumerationsTravelByTheirWireNames) {
  const auto client = Signed(Configuration("http://" + Host()));
  const struct {
    const char* what;
    std::function<bool()> call;
    const char* sent;
  } cases[] = {
      {"GrantPermissions",
       [&] {
         // Two lists of the same enumeration, one with two values, so that the order within a list
         // is checked too.
         return client
             .GrantPermissions(GrantPermissionsRequest()
                                   .WithPermissions({Permission::DELETE_, Permission::SELECT})
                                   .WithPermissionsWithGrantOption({Permission::CREATE_CB_TAG}))
             .IsSuccess();
       },
       R"({"Permissions":["DELETE","SELECT"],"PermissionsWithGrantOption":["CREATE_CB_TAG"]})"},
      {"StartTransaction",
       [&] {
         return client.StartTransaction(StartTransactionRequest().WithTransactionType(TransactionType::READ_ONLY))
             .IsSuccess();
       },
       R"({"TransactionType":"READ_ONLY"})"},
      {"ListTransactions",
       [&] {
         return client.ListTransactions(ListTransactionsRequest().WithStatusFilter(TransactionStatusFilter::COMPLETED))
             .IsSuccess();
       },
       R"({"StatusFilter":"COMPLETED"})"},
      {"ListPermissions",
       [&] {
         return client.ListPermissions(ListPermissionsRequest().WithResourceType(DataLakeResourceType::CB_TAG_POLICY))
             .IsSuccess();
       },
       R"({"ResourceType":"CB_TAG_POLICY"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s_fake->Clear();
    EXPECT_TRUE(c.call());
    const auto sent = s_fake->Requests();
    ASSERT_EQ(sent.size(), 1u);
    // Parsing and writing the body again removes differences of white space. Comparing the
    // complete text also catches members that were never set but sent anyway.
    EXPECT_EQ(Tav::Utils::Json::JsonValue(sent[0].body).View().WriteCompact(), c.sent);
  }

  // And back: "ERROR" is the member ERROR_.
  s_fake->Script("/GetQueryState", 200, R"({"State":"ERROR","Error":"planning failed"})");
  const auto state = client.GetQueryState(GetQueryStateRequest().WithQueryId("q-1"));
  ASSERT_TRUE(state.IsSuccess()) << state.GetError().GetMessage();
  // An unset or unknown value would not equal ERROR_, and the Error text beside it shows that the
  // two members are kept apart.
  EXPECT_EQ(state.GetResult().GetState(), QueryStateString::ERROR_);
  EXPECT_EQ(state.GetResult().GetError(), "planning failed");
}

// The scripted reply always names a further page. A client that followed the token by itself would
// send a second request and fail the count at the end.
TEST_F(CorbelOperationsTest, ListOperationsReturnOnePageAndItsToken) {
  const auto client = Signed(Configuration("http://" + Host()));
  struct Page {
    bool success;
    std::string token;
    size_t items;
  };
// Member is used twice, as the JSON key of the scripted reply and in the getter's name. For
// ListCBTags and CBTags the reply holds "CBTags" and the count comes from GetCBTags().
#define CORBEL_TEST_PAGE(Op, Member)                                                     \
  {                                                                                      \
#Op, #Member, [&] {                                                                    \
     const auto outcome = client.Op(Op##Request());                                       \
     return Page{outcome.IsSuccess(), outcome.GetResult().GetNextToken(),                 \
                 outcome.GetResult().Get##Member().size()};                               \
   } \
  }
  const struct {
    const char* operation;
    const char* member;
    std::function<Page()> call;
  } cases[] = {
      CORBEL_TEST_PAGE(GetTableObjects, Objects),
      CORBEL_TEST_PAGE(GetWorkUnits, WorkUnitRanges),
      CORBEL_TEST_PAGE(ListDataCellsFilter, DataCellsFilters),
      CORBEL_TEST_PAGE(ListCBTags, CBTags),
      CORBEL_TEST_PAGE(ListCorbelOptIns, CorbelOptInsInfoList),
      CORBEL_TEST_PAGE(ListPermissions, PrincipalResourcePermissions),
      CORBEL_TEST_PAGE(ListResources, ResourceInfoList),
      CORBEL_TEST_PAGE(ListTableStorageOptimizers, StorageOptimizerList),
      CORBEL_TEST_PAGE(ListTransactions, Transactions),
      CORBEL_TEST_PAGE(SearchDatabasesByCBTags, DatabaseList),
      CORBEL_TEST_PAGE(SearchTablesByCBTags, TableList),
  };
#undef CORBEL_TEST_PAGE
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    s_fake->Clear();
    // Two empty objects are enough: they must count as two items even though no member in them is
    // set.
    s_fake->Script(std::string("/") + c.operation, 200,
                   std::string(R"({")") + c.member + R"(":[{},{}],"NextToken":"page-2"})");
    const Page page = c.call();
    EXPECT_TRUE(page.success);
    EXPECT_EQ(page.token, "page-2");
    EXPECT_EQ(page.items, 2u);
    EXPECT_EQ(s_fake->Requests().size(), 1u);  // the next page is the caller's to ask for
  }
}

// A body stream that counts its destructions; made with the SDK's allocator like the default one.
struct CountedStream : Tav::Utils::Stream::DefaultUnderlyingStream {
  explicit CountedStream(int* destroyed) : destroyed(destroyed) {}
  // Adds to a counter that lives outside the stream, so the count can still be read once the
  // stream is gone.
  ~CountedStream() override { ++*destroyed; }
  // Not owned; the integer has to outlive the stream.
  int* destroyed;
};

// Reads from the stream's current position to its end, so a second call on the same result would
// find nothing left. For an empty body the insertion sets the fail state of out, but str() still
// gives "".
std::string ReadAll(const GetWorkUnitResultsResult& result) {
  std::ostringstream out;
  out << result.GetBody().GetUnderlyingStream().rdbuf();
  return out.str();
}

TEST_F(CorbelOperationsTest, WorkUnitResultsAreTheServedBodyByteForByte) {
  std::string data;
  // 307200 bytes. Within a block of 256 the step of 7 reaches all byte values, zero and line ends
  // included, and i / 256 shifts the next block by one: it starts with 1 where the first starts
  // with 0. A neighbouring block lost or repeated therefore shows.
  for (int i = 0; i < 300 * 1024; ++i) data.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  // The first part of each path stands for a case and becomes the path of the client's endpoint;
  // the operation adds "/GetWorkUnitResults". Nothing is registered under "failing", which is the
  // error case below.
  LocalNginx nginx({{"full/GetWorkUnitResults", data}, {"empty/GetWorkUnitResults", ""}}, "wu-req-7");
  ASSERT_TRUE(nginx.Started());
  // A name and not an address, since this operation puts "data-" in front of it.
  const std::string host = "svc.localhost:" + std::to_string(nginx.Port());
  const auto request = GetWorkUnitResultsRequest().WithQueryId("q-1").WithWorkUnitId(3).WithWorkUnitToken("t");
  Tav::Utils::Stream::ResponseStream none;
  const struct {
    const char* path;
    bool histograms;
    bool success;
    std::string body;
  } cases[] = {
      {"/full", true, true, data},
      {"/empty", true, true, ""},
      {"/full", false, true, data},  // a meter without histograms still hands the body over
      {"/failing", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.histograms ? "" : " without histograms"));
    Telemetry telemetry(c.histograms);
    // Anonymous credentials, because the body comes from a plain file server with no signature to
    // check.
    CorbelClient client(std::make_shared<Tav::Auth::AnonymousTAVCredentialsProvider>(),
                        Configuration("http://" + host + c.path, telemetry.provider));
    const auto outcome = client.GetWorkUnitResults(request);
    if (!c.success) {
      ASSERT_FALSE(outcome.IsSuccess());
      EXPECT_EQ(static_cast<int>(outcome.GetError().GetErrorType()), 144);
      EXPECT_EQ(outcome.GetError().GetExceptionName(), "WorkUnitsNotReadyYetException");
      EXPECT_EQ(outcome.GetResult().GetRequestId(), "");
      // No stream: the result hands out the same stand-in as a response stream that never had one.
      EXPECT_EQ(&outcome.GetResult().GetBody().GetUnderlyingStream(), &none.GetUnderlyingStream());
      continue;
    }
    ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
    EXPECT_EQ(outcome.GetResult().GetRequestId(), "wu-req-7");
    const std::string body = ReadAll(outcome.GetResult());
    EXPECT_EQ(body.size(), c.body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 300 KB; the size
    // check before it gives a readable first clue.
    EXPECT_TRUE(body == c.body);
  }

  // The stream the request's factory made is released once, by its last owner.
  int destroyed = 0;
  // A copy, so the factory does not end up on the request used by the cases above.
  auto counted = request;
  counted.SetResponseStreamFactory([&destroyed] { return Tav::New<CountedStream>("test", &destroyed); });
  CorbelClient client(std::make_shared<Tav::Auth::AnonymousTAVCredentialsProvider>(),
                      Configuration("http://" + host + "/full"));
  {
    // The inner block ends the life of both outcome and moved before the final count is read.
    auto outcome = client.GetWorkUnitResults(counted);
    ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
    GetWorkUnitResultsResult moved(std::move(outcome.GetResult()));
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(&outcome.GetResult().GetBody().GetUnderlyingStream(), &none.GetUnderlyingStream());
    EXPECT_TRUE(ReadAll(moved) == data);
  }
  // A count of 0 would mean the stream leaked, and 2 that both the moved-from and the new result
  // released it.
  EXPECT_EQ(destroyed, 1);
}

// Makes two calls whose replies carry credentials, then searches the whole captured log for each
// secret that was sent or received.
TEST_F(CorbelOperationsTest, TemporaryCredentialsAndSignaturesNeverReachTheLog) {
  const std::string reply =
      R"({"AccessKeyId":"QTMPMORTAR","SecretAccessKey":"mortar-secret-access-key","SessionToken":"mortar-session-token",)"
      R"("Expiration":1700000000,"VendedCaskPath":["cask://bucket/table"]})";
  s_fake->Script("/GetTemporaryMortarPartitionCredentials", 200, reply);
  s_fake->Script("/GetTemporaryMortarTableCredentials", 200, reply);
  // The session token makes the caller's own credentials temporary, which adds a request header
  // whose value must stay out of the log as well.
  const auto client = Signed(Configuration(s_fake->Endpoint()), "caller-session-token");
  LogScope logs;  // the most verbose level: the HTTP layer's own trace is on
  const auto partition = client.GetTemporaryMortarPartitionCredentials(
      GetTemporaryMortarPartitionCredentialsRequest().WithTableLocus("locus:table/t"));
  ASSERT_TRUE(partition.IsSuccess()) << partition.GetError().GetMessage();
  // Shows that the secret really arrived and was parsed; without that, its absence from the log
  // would prove nothing.
  EXPECT_EQ(partition.GetResult().GetSecretAccessKey(), "mortar-secret-access-key");
  const auto table = client.GetTemporaryMortarTableCredentials(
      GetTemporaryMortarTableCredentialsRequest().WithTableLocus("locus:table/t"));
  ASSERT_TRUE(table.IsSuccess()) << table.GetError().GetMessage();
  EXPECT_EQ(table.GetResult().GetSessionToken(), "mortar-session-token");

  // Holds the values that grant access from both sides, the reply's and the caller's. The access
  // key id is not among them.
  std::vector<std::string> secrets = {"mortar-secret-access-key", "mortar-session-token", "caller-session-token",
                                      LocalRestJsonService::kSecretKey};
  for (const auto& sent : s_fake->Requests()) {
    const std::string authorization = sent.Header("authorization");
    ASSERT_NE(authorization.find("Signature="), std::string::npos);
    // The signature differs from request to request, so it is taken from what the fake received.
    // The text runs from "Signature=" to the end of the header.
    secrets.push_back(authorization.substr(authorization.find("Signature=")));
    EXPECT_EQ(sent.Header("x-crv-security-token"), "caller-session-token");
  }
  const auto lines = logs.log->Lines();
  // An empty log would pass the search below without testing anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.tag << ": " << line.text;
    }
  }
}

}  // namespace
