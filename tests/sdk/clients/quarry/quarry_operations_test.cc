// Every operation of the query service's client, read from the model table: its target header,
// span, metrics and not-initialised answer; round trips against recorded replies of the local
// Quarry service; the failures an operation detects itself; a meter without histograms; retries.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tav/core/http/http_client_factory.h>
#include <tav/core/utils/logging/log_system_interface.h>
#include <tav/core/utils/logging/tav_logging.h>
#include <tav/quarry/quarry_client.h>
#include <tav/quarry/quarry_endpoint_provider.h>
#include <tav/quarry/quarry_operation_list.h>

#include "quarry_service_support.h"
#include "support/bounded_wait.h"
#include "support/service_client_fixture.h"

namespace {

using namespace Tav::Quarry;
using namespace Tav::Quarry::Model;
using QuarryTest::LocalQuarryService;
namespace tracing = trellis::components::tracing;
using Tav::Utils::Logging::LogLevel;

// ---- the table ------------------------------------------------------------------------------

struct Row {
  std::string name;
  std::string kind;  // "request id only", "listing page" or "record"
};

// The operations of the model table, with the kind of their result.
std::vector<Row> ReadOperationTable() {
  // A table that cannot be opened gives no rows and no error here; the row count asserted by the
  // first test is what catches it.
  std::ifstream in(QUARRY_MODEL_TABLE);
  std::vector<Row> rows;
  std::string line;
  bool inResult = false;
  std::vector<std::string> fields;
  // Settles the kind of the latest row, which is known only once its result fields have all been
  // read. It does nothing before the first operation or for a row whose kind is already set.
  auto finish = [&] {
    if (rows.empty() || !rows.back().kind.empty()) return;
    bool paged = false;
    for (const auto& f : fields) paged = paged || f == "NextToken";
    // No fields gives "request id only"; NamedQueryIds with NextToken gives "listing page"; a lone
    // NamedQuery gives "record".
    rows.back().kind = fields.empty() ? "request id only" : paged ? "listing page" : "record";
  };
  while (std::getline(in, line)) {
    // Indentation drives the parse: operations start in column 0, section headings have two spaces
    // and fields at least four.
    if (line.rfind("operation ", 0) == 0) {
      finish();
      // For "operation GetSession x" the space after the name is at 20, so 10 characters from
      // position 10 are taken. Without options find returns npos, the length becomes huge and
      // substr stops at the end of the line.
      rows.push_back({line.substr(10, line.find(' ', 10) - 10), ""});  // the name, without options
      fields.clear();
      inResult = false;
    } else if (line == "  result") {
      inResult = true;
    } else if (line.rfind("    ", 0) == 0) {
      // Fields under other headings are skipped, so a NextToken that appears only in a request
      // does not make the operation a listing.
      if (inResult) fields.push_back(line.substr(4, line.find(' ', 4) - 4));
    } else {
      // Any other line, such as the next two-space heading, ends the result section.
      inResult = false;
    }
  }
  // The last operation has no following "operation " line to close it.
  finish();
  return rows;
}

// One plain shape for the outcomes of all operations, whose result types differ, so that their
// calls fit in a single map. The error type is held as a number.
struct Answer {
  bool success;
  int errorType;
  std::string exception;
  std::string message;
  int retryCount;
  std::string requestId;
};

// Reads the error and the result whether or not the call succeeded, so a successful answer carries
// the error's default values and a failed one the default result's request id.
template <typename OUTCOME>
Answer AnswerOf(const OUTCOME& o) {
  return {o.IsSuccess(),
          static_cast<int>(o.GetError().GetErrorType()),
          o.GetError().GetExceptionName(),
          o.GetError().GetMessage(),
          o.GetRetryCount(),
          o.GetResult().GetRequestId()};
}

// Each operation of the client called with a default request of its own type.
std::map<std::string, std::function<Answer(const QuarryClient&)>> Operations() {
  std::map<std::string, std::function<Answer(const QuarryClient&)>> ops;
// The operation's name serves three times: as the map key, as the method called and, with
// "Request" appended, as the request type. An operation whose three names do not match fails to
// compile.
#define X(Name) ops[#Name] = [](const QuarryClient& c) { return AnswerOf(c.Name(Name##Request())); };
  QUARRY_OPERATIONS(X)
#undef X
  return ops;
}

// ---- recording telemetry and log -------------------------------------------------------------

struct Recorded {
  // What a tracer was asked to create, noted at creation; the end of a span is not recorded.
  struct Span {
    std::string name;
    tracing::Attributes attributes;
    tracing::SpanKind kind;
  };
  // One histogram measurement without its number, since durations vary from run to run.
  struct Value {
    std::string metric;
    std::string units;
    tracing::Attributes attributes;
  };
  // Guards the two vectors while calls write to them. The tests read them without it, after the
  // calls have returned.
  std::mutex mutex;
  std::vector<Span> spans;
  std::vector<Value> values;
  // Set to false, the meter provider hands out a null meter. Like the flag below, it is read
  // without the lock, so set it before making calls.
  bool meters = true;
  // Set to false, the meter exists but returns null for each histogram asked of it.
  bool histograms = true;
};

// Keeps the name and units it was created with and adds them to each measurement it stores.
class RecordingHistogram : public tracing::Histogram {
 public:
  RecordingHistogram(std::shared_ptr<Recorded> r, std::string metric, std::string units)
      : m_r(std::move(r)), m_metric(std::move(metric)), m_units(std::move(units)) {}
  void record(double, tracing::Attributes attributes) override {
    // Only the operation's own two durations; the request pipeline records its HTTP measurements too.
    if (m_metric != "trellis.client.duration" && m_metric != "trellis.client.resolve_endpoint_duration") return;
    std::lock_guard<std::mutex> lock(m_r->mutex);
    m_r->values.push_back({m_metric, m_units, std::move(attributes)});
  }

 private:
  std::shared_ptr<Recorded> m_r;
  std::string m_metric;
  std::string m_units;
};

// Overrides histogram creation only; other instruments keep the no-op behaviour of the base.
class RecordingMeter : public tracing::NoopMeter {
 public:
  explicit RecordingMeter(std::shared_ptr<Recorded> r) : m_r(std::move(r)) {}
  std::unique_ptr<tracing::Histogram> CreateHistogram(std::string name, std::string units, std::string) const override {
    if (!m_r->histograms) return nullptr;
    return std::make_unique<RecordingHistogram>(m_r, std::move(name), std::move(units));
  }

 private:
  std::shared_ptr<Recorded> m_r;
};

// Notes each span as it is requested and returns a no-op one, so the vector's order is the order
// in which spans were started.
class RecordingTracer : public tracing::Tracer {
 public:
  explicit RecordingTracer(std::shared_ptr<Recorded> r) : m_r(std::move(r)) {}
  std::shared_ptr<tracing::TraceSpan> CreateSpan(std::string name, const tracing::Attributes& attributes,
                                                 tracing::SpanKind kind) override {
    std::lock_guard<std::mutex> lock(m_r->mutex);
    // The name is copied here because the return statement below moves it away.
    m_r->spans.push_back({name, attributes, kind});
    return std::make_shared<tracing::NoopTracerSpan>(std::move(name));
  }

 private:
  std::shared_ptr<Recorded> m_r;
};

// Both providers share the given record, so the test sees through its own pointer what a client
// reports, even after that client is gone.
std::shared_ptr<tracing::TelemetryProvider> RecordingTelemetry(const std::shared_ptr<Recorded>& r) {
  struct Tracers : tracing::TracerProvider {
    explicit Tracers(std::shared_ptr<Recorded> r) : r(std::move(r)) {}
    std::shared_ptr<tracing::Tracer> GetTracer(std::string, const tracing::Attributes&) override {
      return std::make_shared<RecordingTracer>(r);
    }
    std::shared_ptr<Recorded> r;
  };
  struct Meters : tracing::MeterProvider {
    explicit Meters(std::shared_ptr<Recorded> r) : r(std::move(r)) {}
    std::shared_ptr<tracing::Meter> GetMeter(std::string, tracing::Attributes) override {
      // The flag is looked up at each request for a meter, not when the provider is built.
      if (!r->meters) return nullptr;
      return std::make_shared<RecordingMeter>(r);
    }
    std::shared_ptr<Recorded> r;
  };
  return std::make_shared<tracing::TelemetryProvider>(
      std::make_unique<Tracers>(r), std::make_unique<Meters>(r), [] {}, [] {});
}

struct LogLine {
  LogLevel level;
  std::string tag;
  std::string text;
};

// Stores lines in memory for the tests to look up by tag. The level is only reported through
// GetLogLevel; lines that do arrive are stored whatever their level.
class RecordingLog : public Tav::Utils::Logging::LogSystemInterface {
 public:
  explicit RecordingLog(LogLevel level) : m_level(level) {}
  LogLevel GetLogLevel() const override { return m_level; }
  void Log(LogLevel level, const char* tag, const char* format, ...) override {
    // Longer messages are cut to 1023 characters plus the terminator that vsnprintf writes.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Add(level, tag, text);
  }
  void LogStream(LogLevel level, const char* tag, const Tav::OStringStream& stream) override {
    Add(level, tag, stream.str().c_str());
  }
  void Flush() override {}

  // Returns copies, in the order logged, so the caller can inspect them without holding the lock.
  std::vector<LogLine> Tagged(const std::string& tag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<LogLine> out;
    for (const auto& l : m_lines)
      if (l.tag == tag) out.push_back(l);
    return out;
  }

 private:
  // Both logging entry points end here. The strings are copied, which they must be: the formatted
  // text lives in a local buffer of Log.
  void Add(LogLevel level, const char* tag, const char* text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back({level, tag, text});
  }
  LogLevel m_level;
  std::mutex m_mutex;
  std::vector<LogLine> m_lines;
};

// Installs a recording log system for one scope.
struct LogScope {
  explicit LogScope(LogLevel level) : log(std::make_shared<RecordingLog>(level)) {
    Tav::Utils::Logging::PushLogger(log);
  }
  // Pops whatever logger is on top, so scopes have to be nested and anything pushed inside one
  // must be popped before it ends.
  ~LogScope() { Tav::Utils::Logging::PopLogger(); }
  std::shared_ptr<RecordingLog> log;
};

// Resolves every request to the local service, or fails every resolution with the given message.
class TestEndpointProvider : public Endpoint::QuarryEndpointProvider {
 public:
  // An empty failure message means that resolution succeeds with the URL; otherwise the URL is not
  // used.
  TestEndpointProvider(std::string url, std::string failure) : m_url(std::move(url)), m_failure(std::move(failure)) {}
  Tav::Endpoint::ResolveEndpointOutcome ResolveEndpoint(const Tav::Endpoint::EndpointParameters&) const override {
    if (!m_failure.empty()) {
      // The failure test expects only the message to come through: the operation reports its own
      // exception name instead of "Rules".
      return Tav::Client::TAVError<Tav::Client::CoreErrors>(Tav::Client::CoreErrors::INVALID_PARAMETER_VALUE, "Rules",
                                                            m_failure, true);
    }
    Tav::Endpoint::TAVEndpoint endpoint;
    endpoint.SetURL(m_url);
    return endpoint;
  }

 private:
  std::string m_url;
  std::string m_failure;
};

// Resolves to the local service once `Open` is called; tells when it is destroyed.
class GatedEndpointProvider : public Endpoint::QuarryEndpointProvider {
 public:
  // The flag is borrowed and written by the destructor, so it must outlive the last reference to
  // this provider.
  GatedEndpointProvider(std::string url, std::atomic<bool>* destroyed)
      : m_url(std::move(url)), m_destroyed(destroyed) {}
  ~GatedEndpointProvider() override { *m_destroyed = true; }
  Tav::Endpoint::ResolveEndpointOutcome ResolveEndpoint(const Tav::Endpoint::EndpointParameters&) const override {
    // The method is const, which is why the mutex, the condition variable and the entered flag it
    // changes are mutable.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_entered = true;
    // Wakes WaitEntered, which shares this condition variable with the wait below; each side tells
    // its own event by its predicate.
    m_changed.notify_all();
    // The lock has to be given up during the wait, or Open could not set the flag. If the gate is
    // already open, the call passes straight through.
    quarry_test::WaitUntil(
        m_changed, lock, [this] { return m_open; }, "the gate to open");
    Tav::Endpoint::TAVEndpoint endpoint;
    endpoint.SetURL(m_url);
    return endpoint;
  }
  // Returns once a call is inside ResolveEndpoint. The flag is never cleared, so this works for
  // the first call only.
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(m_mutex);
    quarry_test::WaitUntil(
        m_changed, lock, [this] { return m_entered; }, "a call to enter the gate");
  }
  // The gate stays open afterwards, and later resolutions do not block.
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::string m_url;
  std::atomic<bool>* m_destroyed;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  mutable bool m_entered = false;
  bool m_open = false;
};

// ---- fixture --------------------------------------------------------------------------------

class QuarryOperationsTest : public quarry_test::ServiceClientFixture<QuarryOperationsTest, LocalQuarryService> {
 public:
  static LocalQuarryService* StartFake() { return new LocalQuarryService(); }

 protected:
  // The suite's service and the recording telemetry.
  Tav::Client::ClientConfiguration Configuration(long retries = 0) {
    Tav::Client::ClientConfiguration configuration = Retrying(retries);
    // Takes the record that m_recorded points to at this moment. A test that replaces it must do
    // so before asking for a configuration.
    configuration.telemetryProvider = RecordingTelemetry(m_recorded);
    return configuration;
  }
  std::unique_ptr<QuarryClient> Client(const Tav::Client::ClientConfiguration& configuration) {
    return Client(configuration, std::make_shared<TestEndpointProvider>(s_fake->Endpoint(), ""));
  }
  // The provider may be null, which one of the failure cases relies on.
  std::unique_ptr<QuarryClient> Client(const Tav::Client::ClientConfiguration& configuration,
                                       std::shared_ptr<Endpoint::QuarryEndpointProviderBase> provider) {
    return std::make_unique<QuarryClient>(
        Tav::Auth::TAVCredentials(LocalQuarryService::kAccessKey, LocalQuarryService::kSecretKey), std::move(provider),
        configuration);
  }
  // How many requests with this exact target reached the service.
  size_t Sent(const std::string& operation) const {
    const std::string requests = s_fake->Requests();
    // The closing quote makes the match exact: without it, GetCalculationExecution would also
    // count requests for GetCalculationExecutionCode.
    const std::string needle = "\"target\": \"CorvaneQuarry." + operation + "\"";
    size_t count = 0;
    for (size_t at = requests.find(needle); at != std::string::npos; at = requests.find(needle, at + 1)) ++count;
    return count;
  }

  // The test framework builds a new fixture for each test, so spans and values do not carry over
  // between tests.
  std::shared_ptr<Recorded> m_recorded = std::make_shared<Recorded>();
};

const tracing::Attributes kNoAttributes;

// The metrics carry two attributes; the span has "rpc.system" in addition.
tracing::Attributes MetricAttributes(const std::string& name) {
  return {{"rpc.method", name}, {"rpc.service", "Quarry"}};
}

// ---- tests ----------------------------------------------------------------------------------

TEST_F(QuarryOperationsTest, EveryOperationOfTheTableNamesItselfAndRefusesWhenStopped) {
  const auto rows = ReadOperationTable();
  auto ops = Operations();
  // Pins the size of the model. It also keeps the loops below from passing with nothing to check
  // when the table was not read.
  ASSERT_EQ(rows.size(), 68u);
  // Equal sizes, together with the lookup of each row below, mean that the client has no operation
  // missing from the table either.
  ASSERT_EQ(ops.size(), rows.size());
  std::set<std::string> kinds;
  for (const auto& row : rows) {
    ASSERT_EQ(ops.count(row.name), 1u) << row.name << " is in the table but not on the client";
    kinds.insert(row.kind);
  }
  EXPECT_EQ(kinds.size(), 3u);

  auto client = Client(Configuration());
  // The answers are ignored, as only targets and telemetry are checked here. Calling one after
  // another in table order is what ties span i to row i.
  for (const auto& row : rows) ops[row.name](*client);

  ASSERT_EQ(m_recorded->spans.size(), rows.size());
  // Two durations per call: 136 values for the 68 operations. Asserted, not expected, because the
  // loop below indexes by these sizes.
  ASSERT_EQ(m_recorded->values.size(), 2 * rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& name = rows[i].name;
    SCOPED_TRACE(name);
    // One request each depends on the configuration's default of no retries.
    EXPECT_EQ(Sent(name), 1u);  // "X-Crv-Target: CorvaneQuarry.<name>", and no other operation's
    const auto& span = m_recorded->spans[i];
    EXPECT_EQ(span.name, "Quarry." + name);
    EXPECT_EQ(span.attributes,
              (tracing::Attributes{{"rpc.method", name}, {"rpc.service", "Quarry"}, {"rpc.system", "tav-api"}}));
    EXPECT_EQ(span.kind, tracing::SpanKind::CLIENT);
    // Resolution finishes inside the call and is recorded first, so row 3 owns values 6 and 7.
    const auto& resolve = m_recorded->values[2 * i];
    const auto& whole = m_recorded->values[2 * i + 1];
    EXPECT_EQ(resolve.metric, "trellis.client.resolve_endpoint_duration");
    EXPECT_EQ(whole.metric, "trellis.client.duration");
    EXPECT_EQ(whole.units, "Microseconds");
    EXPECT_EQ(resolve.attributes, MetricAttributes(name));
    EXPECT_EQ(whole.attributes, MetricAttributes(name));
  }

  // Stopped: every operation answers not initialised, logs under its own name, and leaves no trace.
  QuarryClient::ShutdownSdkClient(client.get(), 0);
  // Opened after the shutdown, so it holds only what the refused calls log.
  LogScope logs(LogLevel::Error);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer answer = ops[row.name](*client);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.errorType, 25);
    // The bare name sets this refusal apart from a missing telemetry provider, which has the same
    // number but reports "CoreErrors::NOT_INITIALIZED".
    EXPECT_EQ(answer.exception, "NOT_INITIALIZED");
    EXPECT_EQ(answer.message, "Client is not initialized or already terminated");
    const auto lines = logs.log->Tagged(row.name);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    EXPECT_EQ(lines[0].text, "Unable to call " + row.name + ": client is not initialized (or already terminated)");
  }
  // Unchanged totals show that the refusal comes before any span is started or duration recorded.
  EXPECT_EQ(m_recorded->spans.size(), rows.size());
  EXPECT_EQ(m_recorded->values.size(), 2 * rows.size());
}

TEST_F(QuarryOperationsTest, EachResultKindRoundTripsFromRecordedReplies) {
  auto client = Client(Configuration());

  const auto record = client->GetNamedQuery(GetNamedQueryRequest().WithNamedQueryId("nq-1"));
  ASSERT_TRUE(record.IsSuccess()) << record.GetError().GetMessage();
  EXPECT_EQ(record.GetResult().GetNamedQuery().GetQueryString(), "SELECT 1");
  EXPECT_EQ(record.GetResult().GetNamedQuery().GetWorkGroup(), "primary");
  EXPECT_FALSE(record.GetResult().GetRequestId().empty());

  const auto lastPage = client->ListNamedQueries(ListNamedQueriesRequest());
  ASSERT_TRUE(lastPage.IsSuccess());
  EXPECT_EQ(lastPage.GetResult().GetNamedQueryIds(), (std::vector<std::string>{"nq-1", "nq-2"}));
  // An empty token marks the last page; the next listing has one to continue with.
  EXPECT_EQ(lastPage.GetResult().GetNextToken(), "");
  const auto page = client->ListPreparedStatements(ListPreparedStatementsRequest());
  ASSERT_TRUE(page.IsSuccess());
  EXPECT_EQ(page.GetResult().GetNextToken(), "page-2");
  EXPECT_EQ(page.GetResult().GetPreparedStatements().at(0).GetStatementName(), "s1");

  const auto idOnly = client->DeleteWorkGroup(DeleteWorkGroupRequest().WithWorkGroup("old"));
  ASSERT_TRUE(idOnly.IsSuccess());
  EXPECT_EQ(idOnly.GetResult().GetRequestId(), "req-delete-1");

  // A state this client does not know is kept as a value, not a failure.
  const auto session = client->GetSession(GetSessionRequest().WithSessionId("s-1"));
  ASSERT_TRUE(session.IsSuccess()) << session.GetError().GetMessage();
  EXPECT_EQ(session.GetResult().GetSessionId(), "s-1");
  EXPECT_EQ(session.GetResult().GetStatistics().GetDpuExecutionInMillis(), 1200);
  EXPECT_EQ(session.GetResult().GetStatus().GetStateChangeReason(), "a state this client does not know");

  // A stop request whose id was never set carries a fresh UUID.
  ASSERT_TRUE(client->StopQueryExecution(StopQueryExecutionRequest()).IsSuccess());
  // (the body is quoted inside the service's JSON record, so its quotes and tabs appear escaped)
  EXPECT_TRUE(std::regex_search(
      s_fake->Requests(),
      std::regex(R"(QueryExecutionId\\":(\\t| )*\\"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\")",
                 std::regex::icase)))
      << s_fake->Requests();
}

// The retry shows only in the number of requests the service received; the outcome itself still
// says 0.
TEST_F(QuarryOperationsTest, ARetriedCallReportsRetryCountZero) {
  auto client = Client(Configuration(2));
  const auto code = client->GetCalculationExecutionCode(GetCalculationExecutionCodeRequest());
  ASSERT_TRUE(code.IsSuccess()) << code.GetError().GetMessage();
  EXPECT_EQ(code.GetResult().GetCodeBlock(), "print(1)");
  EXPECT_EQ(code.GetRetryCount(), 0);
  EXPECT_EQ(Sent("GetCalculationExecutionCode"), 2u);  // 500, then 200
}

TEST_F(QuarryOperationsTest, FailuresTheOperationDetectsItself) {
  const std::string M = "Invalid Configuration: no endpoint for you";
  const struct {
    const char* what;
    // A factory, not a finished client, because each case must build its client after the loop has
    // replaced m_recorded.
    std::function<std::unique_ptr<QuarryClient>()> client;
    int type;
    const char* exception;
    std::string message;
    LogLevel level;
    std::string logText;
    // Spans expected: 1 only where the call gets as far as resolving the endpoint.
    size_t spans;
  } cases[] = {
      {"no endpoint provider", [&] { return Client(Configuration(), nullptr); }, 103,
       "CoreErrors::ENDPOINT_RESOLUTION_FAILURE", "Unexpected nullptr: m_endpointProvider", LogLevel::Fatal,
       "Unexpected nullptr: m_endpointProvider", 0},
      {"no telemetry provider",
       [&] {
         auto c = Configuration();
         c.telemetryProvider = nullptr;
         return Client(c);
       },
       25, "CoreErrors::NOT_INITIALIZED", "Unexpected nullptr: m_telemetryProvider", LogLevel::Fatal,
       "Unexpected nullptr: m_telemetryProvider", 0},
      {"no meter",
       [&] {
         // Changes the record of this case alone; the next case starts with a fresh one and needs
         // no reset.
         m_recorded->meters = false;
         return Client(Configuration());
       },
       25, "CoreErrors::NOT_INITIALIZED", "Unexpected nullptr: meter", LogLevel::Fatal, "Unexpected nullptr: meter", 0},
      {"resolution fails", [&] { return Client(Configuration(), std::make_shared<TestEndpointProvider>("", M)); }, 103,
       "CoreErrors::ENDPOINT_RESOLUTION_FAILURE", M, LogLevel::Error, M, 1},
      {"not initialised",
       [&] {
         auto c = Client(Configuration());
         QuarryClient::ShutdownSdkClient(c.get(), 0);
         return c;
       },
       25, "NOT_INITIALIZED", "Client is not initialized or already terminated", LogLevel::Error,
       "Unable to call DeleteNamedQuery: client is not initialized (or already terminated)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_recorded = std::make_shared<Recorded>();
    // Built before the log scope opens, so lines from construction or from the shutdown in the
    // last case cannot add to the single line expected.
    auto client = c.client();
    LogScope logs(LogLevel::Trace);
    const auto outcome = client->DeleteNamedQuery(DeleteNamedQueryRequest().WithNamedQueryId("nq-1"));
    EXPECT_FALSE(outcome.IsSuccess());
    EXPECT_EQ(static_cast<int>(outcome.GetError().GetErrorType()), c.type);
    EXPECT_EQ(outcome.GetError().GetExceptionName(), c.exception);
    EXPECT_EQ(outcome.GetError().GetMessage(), c.message);
    EXPECT_FALSE(outcome.GetError().ShouldRetry());
    EXPECT_EQ(outcome.GetRetryCount(), 0);
    EXPECT_TRUE(outcome.GetResult().GetRequestId().empty());
    const auto lines = logs.log->Tagged("DeleteNamedQuery");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].text, c.logText);
    EXPECT_EQ(m_recorded->spans.size(), c.spans);
    // Where a span was started, a resolution duration may have been recorded as well, so values
    // are checked only for the earlier failures.
    if (c.spans == 0) {
      EXPECT_TRUE(m_recorded->values.empty());
    }
  }
  EXPECT_EQ(s_fake->Requests(), "[]");  // nothing was sent
}

TEST_F(QuarryOperationsTest, AMeterWithoutHistogramsStillReturnsTheServicesAnswer) {
  m_recorded->histograms = false;
  auto client = Client(Configuration());
  LogScope logs(LogLevel::Error);
  const auto deleted = client->DeleteWorkGroup(DeleteWorkGroupRequest().WithWorkGroup("old"));
  ASSERT_TRUE(deleted.IsSuccess()) << deleted.GetError().GetMessage();
  EXPECT_EQ(deleted.GetResult().GetRequestId(), "req-delete-1");
  EXPECT_EQ(Sent("DeleteWorkGroup"), 1u);
  EXPECT_TRUE(logs.log->Tagged("DeleteWorkGroup").empty());  // no resolution failure
  const auto missing = logs.log->Tagged("TracingUtil");
  // Each of the two durations needs a histogram, hence at least two lines; a lower bound leaves
  // room for other measurements.
  ASSERT_GE(missing.size(), 2u);
  EXPECT_EQ(missing[0].text, "Failed to create histogram");

  // A service error also comes back as itself.
  const auto failed = client->GetWorkGroup(GetWorkGroupRequest().WithWorkGroup("missing"));
  EXPECT_FALSE(failed.IsSuccess());
  EXPECT_EQ(failed.GetError().GetExceptionName(), "InvalidRequestException");
}

TEST_F(QuarryOperationsTest, AShutdownDoesNotReleaseWhatARunningCallUses) {
  // Declared first so that it outlives the client and the provider, whose destructor writes to it.
  std::atomic<bool> destroyed{false};
  auto provider = std::make_shared<GatedEndpointProvider>(s_fake->Endpoint(), &destroyed);
  // The shared pointer is moved into the client next. Keeping a copy here would hold the provider
  // alive and the last check on the flag would fail.
  GatedEndpointProvider* gate = provider.get();
  auto client = Client(Configuration(), std::move(provider));
  bool succeeded = false;
  std::thread caller([&] { succeeded = client->DeleteWorkGroup(DeleteWorkGroupRequest()).IsSuccess(); });
  // Without this the shutdown could come before the call, which would then be refused instead of
  // running.
  gate->WaitEntered();
  // A shutdown that gives up waiting at once releases the client's endpoint provider ...
  QuarryClient::ShutdownSdkClient(client.get(), 0);
  EXPECT_FALSE(destroyed.load());  // ... but the running call still holds its own reference
  gate->Open();
  // Joining makes the plain bool readable here and ensures that the call has dropped its reference
  // before the flag is checked.
  caller.join();
  EXPECT_TRUE(succeeded);
  EXPECT_TRUE(destroyed.load());  // released with the call
  EXPECT_EQ(Sent("DeleteWorkGroup"), 1u);
}

}  // namespace
