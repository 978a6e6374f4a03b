// Metric and attribute names of the request pipeline and the generated operations, the timing of a
// call into a histogram, and the conversion of the HTTP client's measurements into telemetry.
// Telemetry never changes an operation's result: a missing histogram is logged and skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <tav/core/telemetry/telemetry_provider.h>
#include <tav/core/utils/logging/log_macros.h>

namespace trellis {
namespace components {
namespace tracing {

class TracingUtils {
 public:
  static const char COUNT_METRIC_TYPE[];
  static const char MICROSECOND_METRIC_TYPE[];
  static const char BYTES_PER_SECOND_METRIC_TYPE[];
  static const char TRELLIS_CLIENT_DURATION_METRIC[];
  static const char TRELLIS_CLIENT_ENDPOINT_RESOLUTION_METRIC[];
  static const char TRELLIS_CLIENT_DESERIALIZATION_METRIC[];
  static const char TRELLIS_CLIENT_SIGNING_METRIC[];
  static const char TRELLIS_CLIENT_SERIALIZATION_METRIC[];
  static const char TRELLIS_CLIENT_SERVICE_CALL_METRIC[];
  static const char TRELLIS_CLIENT_SERVICE_BACKOFF_DELAY_METRIC[];
  static const char TRELLIS_CLIENT_SERVICE_ATTEMPTS_METRIC[];
  static const char TRELLIS_METRICS_DNS_DURATION[];
  static const char TRELLIS_METRICS_CONNECT_DURATION[];
  static const char TRELLIS_METRICS_SSL_DURATION[];
  static const char TRELLIS_METRICS_DOWNLOAD_SPEED_METRIC[];
  static const char TRELLIS_METRICS_UPLOAD_SPEED_METRIC[];
  static const char TRELLIS_METRICS_UNKNOWN_METRIC[];
  static const char TRELLIS_METHOD_DIMENSION[];
  static const char TRELLIS_SERVICE_DIMENSION[];
  static const char TRELLIS_SYSTEM_DIMENSION[];
  static const char TRELLIS_METHOD_TAV_VALUE[];

  // Calls `function` once and records its duration in microseconds on a histogram named `metricName`;
  // returns the function's result, also when no histogram could be had.
  template <typename T>
  static T MakeCallWithTiming(std::function<T()> function, const std::string& metricName, const Meter& meter,
                              Attributes&& attributes, const std::string& description = "") {
    const auto start = std::chrono::steady_clock::now();
    T result = function();
    const auto end = std::chrono::steady_clock::now();
    Record(start, end, metricName, meter, std::move(attributes), description);
    return result;
  }

  static void MakeCallWithTiming(std::function<void()> function, const std::string& metricName, const Meter& meter,
                                 Attributes&& attributes, const std::string& description = "");

  // Records each known HTTP client measurement on its telemetry histogram, in key order.
  static void EmitCoreHttpMetrics(const std::map<std::string, int64_t>& metrics, const Meter& meter,
                                  Attributes&& attributes, const std::string& description = "");

  // (telemetry metric name, unit) of an HTTP client metric name.
  static std::pair<std::string, std::string> ConvertCoreMetricToTrellis(const std::string& name);

 private:
  static void Record(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end,
                     const std::string& metricName, const Meter& meter, Attributes&& attributes,
                     const std::string& description);
};

}  // namespace tracing
}  // namespace components
}  // namespace trellis
