// The names under which the HTTP client reports its measurements of one attempt, and the lookups
// between a metric's name and its type. Pure functions over constant tables; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Tav {
namespace Monitoring {

enum class HttpClientMetricsType : int32_t {
  DestinationIp = 0,
  AcquireConnectionLatency = 1,
  ConnectionReused = 2,
  ConnectLatency = 3,
  RequestLatency = 4,
  DnsLatency = 5,
  TcpLatency = 6,
  SslLatency = 7,
  DownloadSpeed = 8,
  Throughput = 9,
  UploadSpeed = 10,
  Unknown = 11
};

extern const char HTTP_CLIENT_METRICS_DESTINATION_IP[];
extern const char HTTP_CLIENT_METRICS_ACQUIRE_CONNECTION_LATENCY[];
extern const char HTTP_CLIENT_METRICS_CONNECTION_REUSED[];
extern const char HTTP_CLIENT_METRICS_CONNECTION_LATENCY[];
extern const char HTTP_CLIENT_METRICS_REQUEST_LATENCY[];
extern const char HTTP_CLIENT_METRICS_DNS_LATENCY[];
extern const char HTTP_CLIENT_METRICS_TCP_LATENCY[];
extern const char HTTP_CLIENT_METRICS_SSL_LATENCY[];
extern const char HTTP_CLIENT_METRICS_DOWNLOAD_SPEED[];
extern const char HTTP_CLIENT_METRICS_THROUGHPUT[];
extern const char HTTP_CLIENT_METRICS_UPLOAD_SPEED[];
extern const char HTTP_CLIENT_METRICS_UNKNOWN[];

// The HTTP client's measurements of one attempt: metric name to value.
struct CoreMetricsCollection {
  std::map<std::string, int64_t> httpClientMetrics;
};

// The metric's name; "Unknown" for a value outside the table.
std::string GetHttpClientMetricNameByType(HttpClientMetricsType type);
// The type whose name has the same string hash as `name`; Unknown when none has.
HttpClientMetricsType GetHttpClientMetricTypeByName(const std::string& name);

}  // namespace Monitoring
}  // namespace Tav
