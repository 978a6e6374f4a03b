/*
 * Passes the life of each request to a list of monitors, and supplies a built-in one that sends
 * JSON records by UDP. InitMonitoring builds the list; after that the free functions hand each
 * event to the monitors in list order, pairing a monitor with the context it returned from
 * OnRequestStarted. The built-in monitor expects a start, then a success or failure per attempt
 * with a retry call between attempts, then a finish. An attempt yields an "ApiCallAttempt" record,
 * and the finish yields one "ApiCall" record drawn from the state kept in the context.
 */
#include <tav/core/monitoring/default_monitoring.h>
#include <tav/core/monitoring/monitoring_interface.h>

#include <tav/core/client/core_errors.h>
#include <tav/core/config/config_and_credentials_cache_manager.h>
#include <tav/core/http/http_request.h>
#include <tav/core/http/http_response.h>
#include <tav/core/platform/environment.h>
#include <tav/core/utils/date_time.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Monitoring {

const char DEFAULT_MONITORING_ALLOC_TAG[] = "DefaultMonitoringAllocTag";
// Starting values for DefaultMonitoringFactory::CreateMonitoringInstance. They hold only where
// neither the profile nor the environment gives a value, so the built-in monitor is off unless one
// of them turns it on.
const bool DefaultMonitoring::DEFAULT_MONITORING_ENABLE = false;
const unsigned short DefaultMonitoring::DEFAULT_MONITORING_PORT = 31000;
const char DefaultMonitoring::DEFAULT_MONITORING_HOST[] = "127.0.0.1";

namespace {

// Changed only by start-up and shut-down, while no request runs.
std::vector<std::unique_ptr<MonitoringInterface>>* g_monitors = nullptr;

// Limits in bytes, applied through Cut: a client id of 300 bytes is sent as its first 256.
const size_t kClientIdLimit = 256;
const size_t kUserAgentLimit = 256;
const size_t kMessageLimit = 512;

// State of one request in the built-in monitor. OnRequestStarted allocates it, the later hooks
// receive it back as a void pointer, and OnFinish deletes it. The two start times differ once a
// retry happens: the first spans the whole call, the second only the current attempt.
struct DefaultMonitoringContext {
  Utils::DateTime apiCallStartTime;
  Utils::DateTime attemptStartTime;
  int retryCount = 0;
  bool lastAttemptSucceeded = false;
  bool lastErrorRetryable = false;
  // Borrowed from the caller of the latest success or failure hook, not copied. That outcome must
  // stay alive until OnFinish has read it; null means no attempt has reported yet.
  const Client::HttpResponseOutcome* outcome = nullptr;
};

// Text shorter than the limit comes back whole, because substr stops at the end of the string.
std::string Cut(const std::string& text, size_t limit) { return text.substr(0, limit); }

// Writes the fields shared by both record types. The caller picks the start time that fits the
// record: the call's start for "ApiCall", the attempt's start for "ApiCallAttempt". A request
// without a user agent header still gets the field, as an empty string.
void FillCommon(Utils::Json::JsonValue& json, const char* type, const std::string& service, const std::string& api,
                const std::string& clientId, const Utils::DateTime& start, const Http::HttpRequest& request) {
  json.WithString("Type", type)
      .WithString("Service", service)
      .WithString("Api", api)
      .WithString("ClientId", Cut(clientId, kClientIdLimit))
      .WithInt64("Timestamp", start.Millis())
      .WithInteger("Version", 1)
      .WithString("UserAgent",
                  Cut(request.HasHeader(Http::USER_AGENT_HEADER) ? request.GetHeaderValue(Http::USER_AGENT_HEADER)
                                                                 : std::string(),
                      kUserAgentLimit));
}

}  // namespace

// Builds the list from the given factories in order and puts the built-in monitor last. A second
// call does nothing until CleanupMonitoring has run. Empty functions, null factories and null
// monitors are skipped, so the list holds no null entry and the hooks can dereference each one
// unchecked.
void InitMonitoring(const std::vector<MonitoringFactoryCreateFunction>& monitoringFactoryCreateFunctions) {
  if (g_monitors != nullptr) return;
  auto* monitors = new std::vector<std::unique_ptr<MonitoringInterface>>;
  for (const MonitoringFactoryCreateFunction& create : monitoringFactoryCreateFunctions) {
    if (!create) continue;
    std::unique_ptr<MonitoringFactory> factory = create();
    if (!factory) continue;
    // The monitor must be able to outlive its factory, which is destroyed at the end of this loop
    // pass.
    if (std::unique_ptr<MonitoringInterface> monitor = factory->CreateMonitoringInstance()) {
      monitors->push_back(std::move(monitor));
    }
  }
  // Gives null when the built-in monitor is not enabled. The list may then be empty but is still
  // published, which makes the hooks loops over nothing.
  if (std::unique_ptr<MonitoringInterface> builtIn = DefaultMonitoringFactory().CreateMonitoringInstance()) {
    monitors->push_back(std::move(builtIn));
  }
  // Published only once the list is complete, so a hook sees either no list or a full one.
  g_monitors = monitors;
}

// Destroys the monitors from last to first, the reverse of the order they were added. Resetting
// the pointer afterwards turns the hooks back into no-ops and lets InitMonitoring build a new
// list.
void CleanupMonitoring() {
  if (g_monitors == nullptr) return;
  while (!g_monitors->empty()) g_monitors->pop_back();
  delete g_monitors;
  g_monitors = nullptr;
}

// Returns one context per monitor, in list order: contexts[i] belongs to monitor i. The caller
// must keep the vector unchanged and pass it to the later hooks of the same request, since
// position is the only link between a context and its monitor.
std::vector<void*> OnRequestStarted(const std::string& serviceName, const std::string& requestName,
                                    const std::shared_ptr<const Http::HttpRequest>& request) {
  std::vector<void*> contexts;
  // An empty vector makes the later hooks do nothing for this request, even if monitors appear in
  // the meantime.
  if (g_monitors == nullptr) return contexts;
  contexts.reserve(g_monitors->size());
  for (const auto& monitor : *g_monitors)
    contexts.push_back(monitor->OnRequestStarted(serviceName, requestName, request));
  return contexts;
}

void OnRequestSucceeded(const std::string& serviceName, const std::string& requestName,
                        const std::shared_ptr<const Http::HttpRequest>& request,
                        const Client::HttpResponseOutcome& outcome, const CoreMetricsCollection& metricsFromCore,
                        const std::vector<void*>& contexts) {
  if (g_monitors == nullptr) return;
  // Both bounds are needed: a context vector taken before the list was built is shorter than the
  // list, and indexing it by the list size alone would read past its end.
  for (size_t i = 0; i < g_monitors->size() && i < contexts.size(); ++i) {
    (*g_monitors)[i]->OnRequestSucceeded(serviceName, requestName, request, outcome, metricsFromCore, contexts[i]);
  }
}

void OnRequestFailed(const std::string& serviceName, const std::string& requestName,
                     const std::shared_ptr<const Http::HttpRequest>& request,
                     const Client::HttpResponseOutcome& outcome, const CoreMetricsCollection& metricsFromCore,
                     const std::vector<void*>& contexts) {
  if (g_monitors == nullptr) return;
  for (size_t i = 0; i < g_monitors->size() && i < contexts.size(); ++i) {
    (*g_monitors)[i]->OnRequestFailed(serviceName, requestName, request, outcome, metricsFromCore, contexts[i]);
  }
}

// To be called before the new attempt begins, because the built-in monitor restarts its attempt
// clock here.
void OnRequestRetry(const std::string& serviceName, const std::string& requestName,
                    const std::shared_ptr<const Http::HttpRequest>& request, const std::vector<void*>& contexts) {
  if (g_monitors == nullptr) return;
  for (size_t i = 0; i < g_monitors->size() && i < contexts.size(); ++i) {
    (*g_monitors)[i]->OnRequestRetry(serviceName, requestName, request, contexts[i]);
  }
}

// Ends the request for each monitor. Call it once per OnRequestStarted: the built-in monitor frees
// its context here, so the contexts must not be used again, and without the call that context
// leaks.
void OnFinish(const std::string& serviceName, const std::string& requestName,
              const std::shared_ptr<const Http::HttpRequest>& request, const std::vector<void*>& contexts) {
  if (g_monitors == nullptr) return;
  for (size_t i = 0; i < g_monitors->size() && i < contexts.size(); ++i) {
    (*g_monitors)[i]->OnFinish(serviceName, requestName, request, contexts[i]);
  }
}

// ---- The built-in monitor ----

DefaultMonitoring::DefaultMonitoring(const std::string& clientId, const std::string& host, unsigned short port)
    : m_udp(host.c_str(), port, 8192, 8192, true), m_clientId(clientId) {}

// Starts both clocks from a single reading, so the first attempt and the whole call begin at
// exactly the same time.
void* DefaultMonitoring::OnRequestStarted(const std::string& serviceName, const std::string& requestName,
                                          const std::shared_ptr<const Http::HttpRequest>&) const {
  TAV_LOGSTREAM_DEBUG(DEFAULT_MONITORING_ALLOC_TAG,
                      "OnRequestStart Service: " << serviceName << "Request: " << requestName);
  // Ownership leaves through the void pointer and is taken back by the delete in OnFinish.
  auto* context = new DefaultMonitoringContext;
  context->apiCallStartTime = Utils::DateTime::Now();
  context->attemptStartTime = context->apiCallStartTime;
  return context;
}

void DefaultMonitoring::OnRequestSucceeded(const std::string& serviceName, const std::string& requestName,
                                           const std::shared_ptr<const Http::HttpRequest>& request,
                                           const Client::HttpResponseOutcome& outcome,
                                           const CoreMetricsCollection& metricsFromCore, void* context) const {
  TAV_LOGSTREAM_DEBUG(DEFAULT_MONITORING_ALLOC_TAG,
                      "OnRequestSucceeded Service: " << serviceName << "Request: " << requestName);
  // Success and failure share one path, as the outcome itself tells which of the two it is.
  CollectAndSendAttemptData(serviceName, requestName, request, outcome, metricsFromCore, context);
}

void DefaultMonitoring::OnRequestFailed(const std::string& serviceName, const std::string& requestName,
                                        const std::shared_ptr<const Http::HttpRequest>& request,
                                        const Client::HttpResponseOutcome& outcome,
                                        const CoreMetricsCollection& metricsFromCore, void* context) const {
  TAV_LOGSTREAM_DEBUG(DEFAULT_MONITORING_ALLOC_TAG,
                      "OnRequestFailed Service: " << serviceName << "Request: " << requestName);
  CollectAndSendAttemptData(serviceName, requestName, request, outcome, metricsFromCore, context);
}

void DefaultMonitoring::OnRequestRetry(const std::string& serviceName, const std::string& requestName,
                                       const std::shared_ptr<const Http::HttpRequest>&, void* context) const {
  auto* ctx = static_cast<DefaultMonitoringContext*>(context);
  // Counts retries, not attempts: it is still 0 during the first attempt and 1 during the second.
  ctx->retryCount++;
  // Restarted so that the next record's AttemptLatency leaves out the earlier attempts and the
  // wait between them.
  ctx->attemptStartTime = Utils::DateTime::Now();
  TAV_LOGSTREAM_DEBUG(DEFAULT_MONITORING_ALLOC_TAG, "OnRequestRetry Service: " << serviceName
                                                                               << "Request: " << requestName
                                                                               << " RetryCnt:" << ctx->retryCount);
}

// Sends the closing "ApiCall" record, built from the context and the last outcome stored by
// CollectAndSendAttemptData, then frees the context. It must be the last hook to touch that
// context.
void DefaultMonitoring::OnFinish(const std::string& serviceName, const std::string& requestName,
                                 const std::shared_ptr<const Http::HttpRequest>& request, void* context) const {
  auto* ctx = static_cast<DefaultMonitoringContext*>(context);
  TAV_LOGSTREAM_DEBUG(DEFAULT_MONITORING_ALLOC_TAG,
                      "OnRequestFinish Service: " << serviceName << "Request: " << requestName);
  Utils::Json::JsonValue json;
  FillCommon(json, "ApiCall", serviceName, requestName, m_clientId, ctx->apiCallStartTime, *request);
  // The first attempt is not a retry, hence the added one: two retries give an AttemptCount of 3.
  json.WithInteger("AttemptCount", ctx->retryCount + 1)
      .WithInt64("Latency", Utils::DateTime::Diff(Utils::DateTime::Now(), ctx->apiCallStartTime).count())
      .WithInteger("MaxRetriesExceeded", ctx->lastErrorRetryable ? 1 : 0);
  if (!request->GetSigningRegion().empty()) json.WithString("Region", request->GetSigningRegion());
  // Stays -1 when no attempt reported an outcome, or when a successful outcome carries no
  // response.
  int statusCode = -1;
  if (ctx->outcome != nullptr) {
    if (!ctx->outcome->IsSuccess()) {
      const auto& error = ctx->outcome->GetError();
      // An exception name selects the pair of exception fields; without a name only the SDK
      // message field is written. A record therefore never carries both forms.
      if (!error.GetExceptionName().empty()) {
        json.WithString("FinalTavException", error.GetExceptionName());
        json.WithString("FinalTavExceptionMessage", Cut(error.GetMessage(), kMessageLimit));
      } else {
        json.WithString("FinalSdkExceptionMessage", Cut(error.GetMessage(), kMessageLimit));
      }
      statusCode = static_cast<int>(error.GetResponseCode());
    } else if (ctx->outcome->GetResult()) {
      statusCode = static_cast<int>(ctx->outcome->GetResult()->GetResponseCode());
    }
  }
  json.WithInteger("FinalHttpStatusCode", statusCode);
  const std::string compact = json.View().WriteCompact();
  // Sends the compact text as one datagram, without a terminating zero. The return value is
  // dropped, so a failed send does not disturb the request being monitored.
  m_udp.SendData(reinterpret_cast<const uint8_t*>(compact.data()), compact.size());
  TAV_LOGSTREAM_DEBUG(DEFAULT_MONITORING_ALLOC_TAG, "Send API Metrics: \n" << json.View().WriteReadable());
  delete ctx;
}

// Stores the outcome in the context for OnFinish, then builds and sends the record of this one
// attempt. Optional fields are left out when there is no value for them, while HttpStatusCode is
// present in every record.
void DefaultMonitoring::CollectAndSendAttemptData(const std::string& serviceName, const std::string& requestName,
                                                  const std::shared_ptr<const Http::HttpRequest>& request,
                                                  const Client::HttpResponseOutcome& outcome,
                                                  const CoreMetricsCollection& metricsFromCore, void* context) const {
  auto* ctx = static_cast<DefaultMonitoringContext*>(context);
  // Overwritten on each attempt, so OnFinish reports the last one.
  ctx->outcome = &outcome;
  ctx->lastAttemptSucceeded = outcome.IsSuccess();
  // The error is read only after a failure; the short circuit keeps GetError away from a
  // successful outcome.
  ctx->lastErrorRetryable = !outcome.IsSuccess() && outcome.GetError().ShouldRetry();

  Utils::Json::JsonValue json;
  FillCommon(json, "ApiCallAttempt", serviceName, requestName, m_clientId, ctx->attemptStartTime, *request);
  json.WithString("Fqdn", request->GetUri().GetAuthority())
      .WithInt64("AttemptLatency", Utils::DateTime::Diff(Utils::DateTime::Now(), ctx->attemptStartTime).count());
  // The session token is a secret: it never leaves the process in a datagram.
  if (!request->GetSigningRegion().empty()) json.WithString("Region", request->GetSigningRegion());
  if (!request->GetSigningAccessKey().empty()) json.WithString("AccessKey", request->GetSigningAccessKey());
  // Headers come from the response on success and from the error on failure. A success without a
  // response gives an empty collection, so the lookups below simply find nothing.
  const Http::HeaderValueCollection headers =
      outcome.IsSuccess() ? (outcome.GetResult() ? outcome.GetResult()->GetHeaders() : Http::HeaderValueCollection())
                          : outcome.GetError().GetResponseHeaders();
  // The response header to look for is on the left, the JSON field it is copied to on the right.
  static const std::pair<const char*, const char*> kRequestIds[] = {
      {"x-crvn-requestid", "XCrvnRequestId"}, {"x-crv-request-id", "XCrvRequestId"}, {"x-crv-id-2", "XCrvId2"}};
  for (const auto& id : kRequestIds) {
    const auto found = headers.find(id.first);
    if (found != headers.end()) json.WithString(id.second, found->second);
  }
  int statusCode = -1;
  if (!outcome.IsSuccess()) {
    const auto& error = outcome.GetError();
    if (!error.GetExceptionName().empty()) {
      json.WithString("TavException", error.GetExceptionName());
      json.WithString("TavExceptionMessage", Cut(error.GetMessage(), kMessageLimit));
    } else {
      json.WithString("SdkExceptionMessage", Cut(error.GetMessage(), kMessageLimit));
    }
    statusCode = static_cast<int>(error.GetResponseCode());
  } else if (outcome.GetResult()) {
    statusCode = static_cast<int>(outcome.GetResult()->GetResponseCode());
  }
  json.WithInteger("HttpStatusCode", statusCode);
  // The metrics that go into an attempt record. Download speed, upload speed and throughput are
  // not among them, so they are not sent even when they were collected.
  static const HttpClientMetricsType kMetrics[] = {HttpClientMetricsType::AcquireConnectionLatency,
                                                   HttpClientMetricsType::ConnectionReused,
                                                   HttpClientMetricsType::ConnectLatency,
                                                   HttpClientMetricsType::DestinationIp,
                                                   HttpClientMetricsType::DnsLatency,
                                                   HttpClientMetricsType::RequestLatency,
                                                   HttpClientMetricsType::SslLatency,
                                                   HttpClientMetricsType::TcpLatency};
  for (const HttpClientMetricsType type : kMetrics) {
    // The same name is the key in the collected metrics and the field in the JSON, so a renamed
    // metric changes the record too.
    const std::string name = GetHttpClientMetricNameByType(type);
    const auto found = metricsFromCore.httpClientMetrics.find(name);
    if (found != metricsFromCore.httpClientMetrics.end()) json.WithInt64(name, found->second);
  }
  const std::string compact = json.View().WriteCompact();
  TAV_LOGSTREAM_DEBUG(DEFAULT_MONITORING_ALLOC_TAG, "Send Attempt Metrics: \n" << json.View().WriteReadable());
  m_udp.SendData(reinterpret_cast<const uint8_t*>(compact.data()), compact.size());
}

// Resolves the four settings in three layers: built-in defaults, then the profile, then the
// environment. Each setting is resolved by itself and a later non-empty value wins. With csm_port
// 4000 and TAV_CSM_PORT 5000 the port is 5000, while a host given only in the profile still
// applies.
std::unique_ptr<MonitoringInterface> DefaultMonitoringFactory::CreateMonitoringInstance() const {
  bool enabled = DefaultMonitoring::DEFAULT_MONITORING_ENABLE;
  std::string clientId;
  std::string host = DefaultMonitoring::DEFAULT_MONITORING_HOST;
  unsigned short port = DefaultMonitoring::DEFAULT_MONITORING_PORT;
  struct Source {
    // The position carries the meaning: enabled, client id, host, port. The reads below index by
    // it, so both rows must keep this order.
    const char* names[4];
    const char* origin;
    bool environment;
  };
  // The order is the precedence: the environment comes last and so overrides the profile.
  const Source sources[] = {
      {{"csm_enabled", "csm_client_id", "csm_host", "csm_port"}, "profile_config", false},
      {{"TAV_CSM_ENABLED", "TAV_CSM_CLIENT_ID", "TAV_CSM_HOST", "TAV_CSM_PORT"}, "Environment variable", true}};
  for (const Source& source : sources) {
    auto read = [&](const char* name) {
      return source.environment ? Environment::GetEnv(name) : Config::GetCachedConfigValue(name);
    };
    const std::string enabledText = read(source.names[0]);
    if (!enabledText.empty()) {
      // Any non-empty text other than "true" switches monitoring off, so "false" in the
      // environment beats "true" in the profile. Letter case does not matter.
      enabled = Utils::StringUtils::CaselessCompare(enabledText.c_str(), "true");
      TAV_LOGSTREAM_DEBUG(DEFAULT_MONITORING_ALLOC_TAG, "Resolved " << source.names[0] << " from " << source.origin
                                                                    << " to be " << (enabled ? 1 : 0));
    }
    const std::string idText = read(source.names[1]);
    if (!idText.empty()) {
      clientId = idText;
      TAV_LOGSTREAM_DEBUG(DEFAULT_MONITORING_ALLOC_TAG,
                          "Resolved " << source.names[1] << " from " << source.origin << " to be " << clientId);
    }
    const std::string hostText = read(source.names[2]);
    if (!hostText.empty()) {
      host = hostText;
      TAV_LOGSTREAM_DEBUG(DEFAULT_MONITORING_ALLOC_TAG,
                          "Resolved " << source.names[2] << " from " << source.origin << " to be " << host);
    }
    const std::string portText = read(source.names[3]);
    if (!portText.empty()) {
      // The mask keeps the low 16 bits so that the value fits the port type; 31000 passes through
      // unchanged.
      port = static_cast<unsigned short>(Utils::StringUtils::ConvertToInt32(portText.c_str()) & 0xFFFF);
      TAV_LOGSTREAM_DEBUG(DEFAULT_MONITORING_ALLOC_TAG,
                          "Resolved " << source.names[3] << " from " << source.origin << " to be " << port);
    }
  }
  // Null tells InitMonitoring to add nothing. Returning here also means that no socket is opened
  // and no host name is resolved while monitoring is off.
  if (!enabled) return nullptr;
  return std::unique_ptr<MonitoringInterface>(new DefaultMonitoring(clientId, host, port));
}

}  // namespace Monitoring
}  // namespace Tav
