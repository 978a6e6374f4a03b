/*
 * Checks the metric names, the conversion of HTTP client metrics to telemetry names, and the
 * helpers that time calls and emit measurements. A recording meter stands in for a real backend:
 * the helper asks it for a histogram, the histogram records a value, and the value lands in the
 * meter's list for the test to read. The same meter can refuse histograms to show that telemetry
 * trouble does not disturb the timed call. The last test follows the lifetime callbacks of the
 * telemetry provider.
 */
#include <gtest/gtest.h>

#include <tav/core/monitoring/http_client_metrics.h>
#include <tav/core/telemetry/tracing_utils.h>

#include "../utils/test_support.h"

namespace {

using namespace trellis::components::tracing;

// A meter that records what is asked of it and can refuse histograms.
class RecordingMeter : public NoopMeter {
 public:
  struct Record {
    std::string name, units;
    double value;
    Attributes attributes;
  };
  class RecordingHistogram : public Histogram {
   public:
    // The histogram keeps a plain pointer to the meter, so the meter must outlive every histogram
    // it hands out. The tests ensure this by keeping the meter on the stack for the whole test.
    RecordingHistogram(const RecordingMeter* meter, std::string name, std::string units)
        : m_meter(meter), m_name(std::move(name)), m_units(std::move(units)) {}
    void record(double value, Attributes attributes) override {
      // The pointer is to a const meter, so this works only because records is mutable.
      m_meter->records.push_back({m_name, m_units, value, std::move(attributes)});
    }

   private:
    const RecordingMeter* m_meter;
    std::string m_name, m_units;
  };
  // The interface declares this const. The unnamed third argument is not recorded, so the tests
  // cannot check it.
  std::unique_ptr<Histogram> CreateHistogram(std::string name, std::string units, std::string) const override {
    if (refuse) return nullptr;
    return std::unique_ptr<Histogram>(new RecordingHistogram(this, name, units));
  }
  // When set, CreateHistogram returns null, which the timing helper has to cope with.
  bool refuse = false;
  mutable std::vector<Record> records;
};

TEST(Telemetry, MetricNamesAndConversions) {
  EXPECT_STREQ("trellis.client.duration", TracingUtils::TRELLIS_CLIENT_DURATION_METRIC);
  EXPECT_STREQ("trellis.client.resolve_endpoint_duration", TracingUtils::TRELLIS_CLIENT_ENDPOINT_RESOLUTION_METRIC);
  EXPECT_STREQ("trellis.client.serialization_duration", TracingUtils::TRELLIS_CLIENT_SERIALIZATION_METRIC);
  EXPECT_STREQ("trellis.client.auth.signing_duration", TracingUtils::TRELLIS_CLIENT_SIGNING_METRIC);
  EXPECT_STREQ("trellis.client.service_call_duration", TracingUtils::TRELLIS_CLIENT_SERVICE_CALL_METRIC);
  EXPECT_STREQ("trellis.client.deserialization_duration", TracingUtils::TRELLIS_CLIENT_DESERIALIZATION_METRIC);
  EXPECT_STREQ("trellis.client.backoff_delay", TracingUtils::TRELLIS_CLIENT_SERVICE_BACKOFF_DELAY_METRIC);
  EXPECT_STREQ("trellis.client.attempts", TracingUtils::TRELLIS_CLIENT_SERVICE_ATTEMPTS_METRIC);

  using Tav::Monitoring::HttpClientMetricsType;
  const struct {
    HttpClientMetricsType type;
    const char* name;
    const char* telemetry;
    const char* units;
  } rows[] = {
      {HttpClientMetricsType::DestinationIp, "DestinationIp", "trellis.client.http.unknown_metric", "unknown"},
      {HttpClientMetricsType::ConnectLatency, "ConnectLatency", "trellis.client.http.connect_duration", "Microseconds"},
      {HttpClientMetricsType::DnsLatency, "DnsLatency", "trellis.client.http.dns_duration", "Microseconds"},
      {HttpClientMetricsType::SslLatency, "SslLatency", "trellis.client.http.ssl_duration", "Microseconds"},
      {HttpClientMetricsType::DownloadSpeed, "DownloadSpeed", "trellis.client.http.download_speed", "Bytes/Second"},
      {HttpClientMetricsType::Throughput, "Throughput", "trellis.client.http.unknown_metric", "unknown"},
      {HttpClientMetricsType::UploadSpeed, "UploadSpeed", "trellis.client.http.upload_speed", "Bytes/Second"},
      {HttpClientMetricsType::Unknown, "Unknown", "trellis.client.http.unknown_metric", "unknown"},
  };
  // Each row goes from type to name and back, then from the name to the telemetry pair.
  // DestinationIp and Throughput have core names but no telemetry counterpart, so they convert to
  // unknown_metric with unknown units.
  for (const auto& row : rows) {
    EXPECT_EQ(row.name, Tav::Monitoring::GetHttpClientMetricNameByType(row.type));
    EXPECT_EQ(row.type, Tav::Monitoring::GetHttpClientMetricTypeByName(row.name));
    EXPECT_EQ(std::make_pair(std::string(row.telemetry), std::string(row.units)),
              TracingUtils::ConvertCoreMetricToTrellis(row.name));
  }
  // A value outside the enumeration falls back to Unknown.
  EXPECT_EQ("Unknown", Tav::Monitoring::GetHttpClientMetricNameByType(static_cast<HttpClientMetricsType>(42)));
}

TEST(Telemetry, TimedCallsAndHttpMetrics) {
  RecordingMeter meter;
  int calls = 0;
  // The comma expression counts the run and then yields 42, so one lambda shows both that the call
  // ran and that its result is passed through.
  EXPECT_EQ(42, TracingUtils::MakeCallWithTiming<int>([&] { return ++calls, 42; }, "m", meter, {{"rpc.method", "Op"}}));
  ASSERT_EQ(1u, meter.records.size());
  EXPECT_EQ("Microseconds", meter.records[0].units);
  EXPECT_EQ("Op", meter.records[0].attributes.at("rpc.method"));

  meter.records.clear();
  // Throughput converts to the unknown metric and is dropped, so of the two inputs only DnsLatency
  // leaves a record, with its value 12 unscaled.
  TracingUtils::EmitCoreHttpMetrics({{"DnsLatency", 12}, {"Throughput", 500}}, meter, {});
  ASSERT_EQ(1u, meter.records.size());
  EXPECT_EQ("trellis.client.http.dns_duration", meter.records[0].name);
  EXPECT_EQ(12.0, meter.records[0].value);

  // Without a histogram the call still runs once and its real result comes back.
  meter.refuse = true;
  // The capture has to be in place before the call, since the failure is reported only through the
  // log.
  TavTest::ScopedCapture log;
  calls = 0;
  EXPECT_EQ(7, TracingUtils::MakeCallWithTiming<int>([&] { return ++calls, 7; }, "m", meter, {}));
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(log->Contains("Failed to create histogram"));
}

TEST(Telemetry, ProviderRunsStartAndShutdownOnce) {
  // The counters live outside the inner block because the stop callback holds a reference to them
  // and runs when that block ends.
  int starts = 0, stops = 0;
  {
    auto provider = std::make_shared<TelemetryProvider>(
        std::unique_ptr<TracerProvider>(new NoopTracerProvider(std::make_shared<NoopTracer>())),
        std::unique_ptr<MeterProvider>(new NoopMeterProvider), [&] { ++starts; }, [&] { ++stops; });
    // The copy shares the same provider. Start has already run once by now, and stop waits until
    // both pointers are gone, so it also runs just once.
    auto copy = provider;
    EXPECT_EQ(1, starts);
    EXPECT_EQ("svc.Op", provider->getTracer("svc", {})->CreateSpan("svc.Op", {}, SpanKind::CLIENT)->GetName());
  }
  EXPECT_EQ(1, stops);
}

}  // namespace
