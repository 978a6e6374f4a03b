/*
 * Ties a tracer provider and a meter provider to one object with init and shutdown hooks, and
 * turns timings and HTTP client figures into histogram records. The init hook runs during
 * construction and the shutdown hook during destruction, while both providers are still held. For
 * timings, a callable is run between two clock readings, which Record converts to microseconds and
 * writes to a histogram obtained from the meter. HTTP figures arrive as a map from name to number,
 * and each name is translated to a metric name and unit first.
 */
#include <tav/core/telemetry/telemetry_provider.h>

#include <tav/core/telemetry/tracing_utils.h>
#include <tav/core/monitoring/http_client_metrics.h>
#include <tav/core/utils/memory/tav_memory.h>

namespace trellis {
namespace components {
namespace tracing {

TelemetryProvider::TelemetryProvider(std::unique_ptr<TracerProvider> tracerProvider,
                                     std::unique_ptr<MeterProvider> meterProvider, std::function<void()> init,
                                     std::function<void()> shutdown)
    : m_tracerProvider(std::move(tracerProvider)),
      m_meterProvider(std::move(meterProvider)),
      m_init(std::move(init)),
      m_shutdown(std::move(shutdown)) {
  // The member initializers have finished by now, so the hook runs with both providers in place.
  // An empty std::function is skipped because calling one throws std::bad_function_call.
  std::call_once(m_initFlag, [this] {
    if (m_init) m_init();
  });
}

TelemetryProvider::~TelemetryProvider() {
  // This must stay ahead of the resets below, so that the hook still finds both providers alive.
  std::call_once(m_shutdownFlag, [this] {
    if (m_shutdown) m_shutdown();
  });
  // Clearing the hooks first lets go of whatever they captured before the providers are released.
  m_shutdown = nullptr;
  m_init = nullptr;
  m_meterProvider.reset();
  m_tracerProvider.reset();
}

std::shared_ptr<Tracer> TelemetryProvider::getTracer(std::string scope, const Attributes& attributes) {
  // The pointer is used unchecked, so the object must have been built with a non-null tracer
  // provider; getMeter needs the same of its meter provider.
  return m_tracerProvider->GetTracer(std::move(scope), attributes);
}

std::shared_ptr<Meter> TelemetryProvider::getMeter(std::string scope, const Attributes& attributes) {
  return m_meterProvider->GetMeter(std::move(scope), attributes);
}

std::unique_ptr<TelemetryProvider> NoopTelemetryProvider::CreateProvider() {
  std::shared_ptr<Tracer> tracer = std::make_shared<NoopTracer>();
  // Both hooks are empty lambdas, so they add no work to construction or destruction.
  return std::unique_ptr<TelemetryProvider>(new TelemetryProvider(
      std::unique_ptr<TracerProvider>(new NoopTracerProvider(tracer)),
      std::unique_ptr<MeterProvider>(new NoopMeterProvider), [] {}, [] {}));
}

namespace {
const char kTag[] = "TracingUtil";
}

const char TracingUtils::COUNT_METRIC_TYPE[] = "Count";
// The unit has to agree with the number recorded beside it; Record does its conversion to match
// this one.
const char TracingUtils::MICROSECOND_METRIC_TYPE[] = "Microseconds";
const char TracingUtils::BYTES_PER_SECOND_METRIC_TYPE[] = "Bytes/Second";
const char TracingUtils::TRELLIS_CLIENT_DURATION_METRIC[] = "trellis.client.duration";
const char TracingUtils::TRELLIS_CLIENT_ENDPOINT_RESOLUTION_METRIC[] = "trellis.client.resolve_endpoint_duration";
const char TracingUtils::TRELLIS_CLIENT_DESERIALIZATION_METRIC[] = "trellis.client.deserialization_duration";
const char TracingUtils::TRELLIS_CLIENT_SIGNING_METRIC[] = "trellis.client.auth.signing_duration";
const char TracingUtils::TRELLIS_CLIENT_SERIALIZATION_METRIC[] = "trellis.client.serialization_duration";
const char TracingUtils::TRELLIS_CLIENT_SERVICE_CALL_METRIC[] = "trellis.client.service_call_duration";
const char TracingUtils::TRELLIS_CLIENT_SERVICE_BACKOFF_DELAY_METRIC[] = "trellis.client.backoff_delay";
const char TracingUtils::TRELLIS_CLIENT_SERVICE_ATTEMPTS_METRIC[] = "trellis.client.attempts";
const char TracingUtils::TRELLIS_METRICS_DNS_DURATION[] = "trellis.client.http.dns_duration";
const char TracingUtils::TRELLIS_METRICS_CONNECT_DURATION[] = "trellis.client.http.connect_duration";
const char TracingUtils::TRELLIS_METRICS_SSL_DURATION[] = "trellis.client.http.ssl_duration";
const char TracingUtils::TRELLIS_METRICS_DOWNLOAD_SPEED_METRIC[] = "trellis.client.http.download_speed";
const char TracingUtils::TRELLIS_METRICS_UPLOAD_SPEED_METRIC[] = "trellis.client.http.upload_speed";
// Marks a name that has no translation. EmitCoreHttpMetrics compares against it to skip the entry,
// so it must stay different from the real metric names.
const char TracingUtils::TRELLIS_METRICS_UNKNOWN_METRIC[] = "trellis.client.http.unknown_metric";
const char TracingUtils::TRELLIS_METHOD_DIMENSION[] = "rpc.method";
const char TracingUtils::TRELLIS_SERVICE_DIMENSION[] = "rpc.service";
const char TracingUtils::TRELLIS_SYSTEM_DIMENSION[] = "rpc.system";
const char TracingUtils::TRELLIS_METHOD_TAV_VALUE[] = "tav-api";

void TracingUtils::Record(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end,
                          const std::string& metricName, const Meter& meter, Attributes&& attributes,
                          const std::string& description) {
  std::unique_ptr<Histogram> histogram = meter.CreateHistogram(metricName, MICROSECOND_METRIC_TYPE, description);
  // Telemetry failures are logged and dropped, so the measured operation is not affected by them.
  if (!histogram) {
    TAV_LOG_ERROR(kTag, "Failed to create histogram");
    return;
  }
  // Integer division drops the fraction: 2,999 ns is recorded as 2 microseconds, and 999 ns as 0.
  const int64_t micros = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000;
  histogram->record(static_cast<double>(micros), std::move(attributes));
}

void TracingUtils::MakeCallWithTiming(std::function<void()> function, const std::string& metricName, const Meter& meter,
                                      Attributes&& attributes, const std::string& description) {
  // A steady clock cannot jump when the system time is adjusted, so the difference is a true
  // duration.
  const auto start = std::chrono::steady_clock::now();
  // If the callable throws, the exception passes straight through and no duration is recorded.
  function();
  const auto end = std::chrono::steady_clock::now();
  Record(start, end, metricName, meter, std::move(attributes), description);
}

void TracingUtils::EmitCoreHttpMetrics(const std::map<std::string, int64_t>& metrics, const Meter& meter,
                                       Attributes&& attributes, const std::string& description) {
  for (const auto& entry : metrics) {
    const std::pair<std::string, std::string> converted = ConvertCoreMetricToTrellis(entry.first);
    // The left side is a std::string, so this compares characters rather than addresses.
    if (converted.first == TRELLIS_METRICS_UNKNOWN_METRIC) continue;
    std::unique_ptr<Histogram> histogram = meter.CreateHistogram(converted.first, converted.second, description);
    if (!histogram) {
      TAV_LOG_ERROR(kTag, "Failed to create histogram");
      // One histogram that cannot be created does not stop the remaining entries.
      continue;
    }
    // Each entry gets its own copy of the attributes; moving them here would leave later entries
    // with a moved-from set.
    histogram->record(static_cast<double>(entry.second), Attributes(attributes));
  }
}

std::pair<std::string, std::string> TracingUtils::ConvertCoreMetricToTrellis(const std::string& name) {
  using Tav::Monitoring::HttpClientMetricsType;
  // The number itself is not rescaled on this path, so it must already be in the unit paired with
  // its name here.
  switch (Tav::Monitoring::GetHttpClientMetricTypeByName(name)) {
    case HttpClientMetricsType::DnsLatency: return {TRELLIS_METRICS_DNS_DURATION, MICROSECOND_METRIC_TYPE};
    case HttpClientMetricsType::ConnectLatency: return {TRELLIS_METRICS_CONNECT_DURATION, MICROSECOND_METRIC_TYPE};
    case HttpClientMetricsType::SslLatency: return {TRELLIS_METRICS_SSL_DURATION, MICROSECOND_METRIC_TYPE};
    case HttpClientMetricsType::DownloadSpeed:
      return {TRELLIS_METRICS_DOWNLOAD_SPEED_METRIC, BYTES_PER_SECOND_METRIC_TYPE};
    case HttpClientMetricsType::UploadSpeed: return {TRELLIS_METRICS_UPLOAD_SPEED_METRIC, BYTES_PER_SECOND_METRIC_TYPE};
    default: return {TRELLIS_METRICS_UNKNOWN_METRIC, "unknown"};
  }
}

}  // namespace tracing
}  // namespace components
}  // namespace trellis
