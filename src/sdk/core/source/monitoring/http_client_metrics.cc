/*
 * Translates between HTTP client metric types and their text names. One table, indexed by the
 * numeric value of the type, serves both directions: type to name is a bounds-checked lookup, and
 * name to type is a scan that compares hashes. Input that matches nothing comes back as Unknown in
 * both directions, so neither function reports an error.
 */
#include <tav/core/monitoring/http_client_metrics.h>

#include <tav/core/utils/hashing_utils.h>

namespace Tav {
namespace Monitoring {

const char HTTP_CLIENT_METRICS_DESTINATION_IP[] = "DestinationIp";
const char HTTP_CLIENT_METRICS_ACQUIRE_CONNECTION_LATENCY[] = "AcquireConnectionLatency";
const char HTTP_CLIENT_METRICS_CONNECTION_REUSED[] = "ConnectionReused";
const char HTTP_CLIENT_METRICS_CONNECTION_LATENCY[] = "ConnectLatency";
const char HTTP_CLIENT_METRICS_REQUEST_LATENCY[] = "RequestLatency";
const char HTTP_CLIENT_METRICS_DNS_LATENCY[] = "DnsLatency";
const char HTTP_CLIENT_METRICS_TCP_LATENCY[] = "TcpLatency";
const char HTTP_CLIENT_METRICS_SSL_LATENCY[] = "SslLatency";
const char HTTP_CLIENT_METRICS_DOWNLOAD_SPEED[] = "DownloadSpeed";
const char HTTP_CLIENT_METRICS_THROUGHPUT[] = "Throughput";
const char HTTP_CLIENT_METRICS_UPLOAD_SPEED[] = "UploadSpeed";
const char HTTP_CLIENT_METRICS_UNKNOWN[] = "Unknown";

namespace {

// In type order: the index is the type's value.
const char* const kNames[] = {HTTP_CLIENT_METRICS_DESTINATION_IP,    HTTP_CLIENT_METRICS_ACQUIRE_CONNECTION_LATENCY,
                              HTTP_CLIENT_METRICS_CONNECTION_REUSED, HTTP_CLIENT_METRICS_CONNECTION_LATENCY,
                              HTTP_CLIENT_METRICS_REQUEST_LATENCY,   HTTP_CLIENT_METRICS_DNS_LATENCY,
                              HTTP_CLIENT_METRICS_TCP_LATENCY,       HTTP_CLIENT_METRICS_SSL_LATENCY,
                              HTTP_CLIENT_METRICS_DOWNLOAD_SPEED,    HTTP_CLIENT_METRICS_THROUGHPUT,
                              HTTP_CLIENT_METRICS_UPLOAD_SPEED,      HTTP_CLIENT_METRICS_UNKNOWN};
const int kCount = static_cast<int>(sizeof(kNames) / sizeof(kNames[0]));

}  // namespace

std::string GetHttpClientMetricNameByType(HttpClientMetricsType type) {
  const int index = static_cast<int>(type);
  // The check covers values cast from outside the enum, which would otherwise read past either end
  // of the table.
  if (index < 0 || index >= kCount) return HTTP_CLIENT_METRICS_UNKNOWN;
  return kNames[index];
}

// Hashes the name once, then hashes the table entries in order until one is equal; the index of
// that entry is the type. "DestinationIp" matches at index 0, so it gives the type whose value is
// 0.
HttpClientMetricsType GetHttpClientMetricTypeByName(const std::string& name) {
  const int hash = Utils::HashingUtils::HashString(name.c_str());
  for (int i = 0; i < kCount; ++i) {
    if (Utils::HashingUtils::HashString(kNames[i]) == hash) return static_cast<HttpClientMetricsType>(i);
  }
  return HttpClientMetricsType::Unknown;
}

}  // namespace Monitoring
}  // namespace Tav
