// Tracing and metrics of the service clients. A TelemetryProvider hands out tracers (which create
// spans) and meters (which create instruments); the default provider is made of no-op objects, so
// by default no telemetry leaves the process. Providers are shared by every thread that uses a
// client and must accept concurrent calls; the no-op objects have no state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace trellis {
namespace components {
namespace tracing {

using Attributes = std::map<std::string, std::string>;

enum class SpanKind : int32_t { INTERNAL = 0, CLIENT = 1, SERVER = 2 };
enum class TraceSpanStatus : int32_t { UNSET = 0, OK = 1, FAULT = 2 };

class TraceSpan {
 public:
  explicit TraceSpan(std::string name) : m_name(std::move(name)) {}
  virtual ~TraceSpan() = default;
  virtual void emitEvent(std::string name, const Attributes& attributes) = 0;
  virtual void setAttribute(std::string key, std::string value) = 0;
  virtual void setStatus(TraceSpanStatus status) = 0;
  virtual void end() = 0;
  const std::string& GetName() const { return m_name; }

 private:
  std::string m_name;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual std::shared_ptr<TraceSpan> CreateSpan(std::string name, const Attributes& attributes, SpanKind kind) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(std::string scope, const Attributes& attributes) = 0;
};

// One measurement handed to a gauge's callback.
class AsyncMeasurement {
 public:
  virtual ~AsyncMeasurement() = default;
  virtual void Record(double value, const Attributes& attributes) = 0;
  virtual void Record(int64_t value, const Attributes& attributes) = 0;
};

class GaugeHandle {
 public:
  virtual ~GaugeHandle() = default;
  virtual void Stop() = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void record(double value, Attributes attributes) = 0;
};

class MonotonicCounter {
 public:
  virtual ~MonotonicCounter() = default;
  virtual void add(int64_t value, Attributes attributes) = 0;
};

class UpDownCounter {
 public:
  virtual ~UpDownCounter() = default;
  virtual void add(int64_t value, Attributes attributes) = 0;
};

class Meter {
 public:
  virtual ~Meter() = default;
  virtual std::unique_ptr<GaugeHandle> CreateGauge(std::string name,
                                                   std::function<void(std::unique_ptr<AsyncMeasurement>)> callback,
                                                   std::string units, std::string description) const = 0;
  virtual std::unique_ptr<UpDownCounter> CreateUpDownCounter(std::string name, std::string units,
                                                             std::string description) const = 0;
  virtual std::unique_ptr<MonotonicCounter> CreateCounter(std::string name, std::string units,
                                                          std::string description) const = 0;
  // May answer null: the caller then logs and records nothing.
  virtual std::unique_ptr<Histogram> CreateHistogram(std::string name, std::string units,
                                                     std::string description) const = 0;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual std::shared_ptr<Meter> GetMeter(std::string scope, Attributes attributes) = 0;
};

// Owns one tracer provider and one meter provider. The start function has run once when the
// constructor returns; the shut-down function runs once in the destructor, before the two
// providers are destroyed (meter provider first).
class TelemetryProvider {
 public:
  TelemetryProvider(std::unique_ptr<TracerProvider> tracerProvider, std::unique_ptr<MeterProvider> meterProvider,
                    std::function<void()> init, std::function<void()> shutdown);
  virtual ~TelemetryProvider();
  TelemetryProvider(const TelemetryProvider&) = delete;
  TelemetryProvider& operator=(const TelemetryProvider&) = delete;

  std::shared_ptr<Tracer> getTracer(std::string scope, const Attributes& attributes);
  std::shared_ptr<Meter> getMeter(std::string scope, const Attributes& attributes);

 private:
  std::once_flag m_initFlag;
  std::once_flag m_shutdownFlag;
  std::unique_ptr<TracerProvider> m_tracerProvider;
  std::unique_ptr<MeterProvider> m_meterProvider;
  std::function<void()> m_init;
  std::function<void()> m_shutdown;
};

// The no-op implementations: every call is accepted and does nothing; creators never answer null.
class NoopTracerSpan : public TraceSpan {
 public:
  using TraceSpan::TraceSpan;
  void emitEvent(std::string, const Attributes&) override {}
  void setAttribute(std::string, std::string) override {}
  void setStatus(TraceSpanStatus) override {}
  void end() override {}
};

class NoopTracer : public Tracer {
 public:
  std::shared_ptr<TraceSpan> CreateSpan(std::string name, const Attributes&, SpanKind) override {
    return std::make_shared<NoopTracerSpan>(std::move(name));
  }
};

class NoopTracerProvider : public TracerProvider {
 public:
  explicit NoopTracerProvider(std::shared_ptr<Tracer> tracer) : m_tracer(std::move(tracer)) {}
  std::shared_ptr<Tracer> GetTracer(std::string, const Attributes&) override { return m_tracer; }

 private:
  std::shared_ptr<Tracer> m_tracer;
};

class NoopGaugeHandle : public GaugeHandle {
 public:
  void Stop() override {}
};
class NoopHistogram : public Histogram {
 public:
  void record(double, Attributes) override {}
};
class NoopMonotonicCounter : public MonotonicCounter {
 public:
  void add(int64_t, Attributes) override {}
};
class NoopUpDownCounter : public UpDownCounter {
 public:
  void add(int64_t, Attributes) override {}
};

class NoopMeter : public Meter {
 public:
  std::unique_ptr<GaugeHandle> CreateGauge(std::string, std::function<void(std::unique_ptr<AsyncMeasurement>)>,
                                           std::string, std::string) const override {
    return std::unique_ptr<GaugeHandle>(new NoopGaugeHandle);
  }
  std::unique_ptr<UpDownCounter> CreateUpDownCounter(std::string, std::string, std::string) const override {
    return std::unique_ptr<UpDownCounter>(new NoopUpDownCounter);
  }
  std::unique_ptr<MonotonicCounter> CreateCounter(std::string, std::string, std::string) const override {
    return std::unique_ptr<MonotonicCounter>(new NoopMonotonicCounter);
  }
  std::unique_ptr<Histogram> CreateHistogram(std::string, std::string, std::string) const override {
    return std::unique_ptr<Histogram>(new NoopHistogram);
  }
};

class NoopMeterProvider : public MeterProvider {
 public:
  std::shared_ptr<Meter> GetMeter(std::string, Attributes) override { return std::make_shared<NoopMeter>(); }
};

class NoopTelemetryProvider {
 public:
  // A provider of no-op tracers and meters with empty start and shut-down functions.
  static std::unique_ptr<TelemetryProvider> CreateProvider();
};

}  // namespace tracing
}  // namespace components
}  // namespace trellis
