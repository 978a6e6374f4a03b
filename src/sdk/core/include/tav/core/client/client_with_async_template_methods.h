// The second base of every service client: the initialised flag, the count of operations in flight,
// the shutdown that waits for them, and the client's entry in the component registry, so that an SDK
// shut-down stops every client still alive.
//
// The client calls RegisterWithSdk(this) at the end of its construction.
//
// The client class DERIVED names its registry name in `DERIVED::SERVICE_NAME` and holds, visible to
// this base (friend), `m_clientConfiguration` (with `requestTimeoutMs`, `executor`, `retryStrategy`),
// `m_executor` and `m_endpointProvider` (shared pointers). Operations read the endpoint provider
// through `LoadEndpointProvider`, a copy taken atomically (the executor too is read with
// std::atomic_load), so a shutdown that releases it while an
// operation that outlived the shutdown's wait still runs never pulls it from under that operation.
//
// Thread safety: operations may run on any number of threads; ShutdownSdkClient may race them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <string>
#include <utility>

#include <tav/core/client/core_errors.h>
#include <tav/core/client/tav_error.h>
#include <tav/core/endpoint/endpoint_provider.h>
#include <tav/core/telemetry/telemetry_provider.h>
#include <tav/core/telemetry/tracing_utils.h>
#include <tav/core/utils/component_registry/component_registry.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Client {

// Signatures and session tokens never travel in clear over a network: an endpoint with the plain
// HTTP scheme is allowed only on a loopback host (localhost, 127.0.0.0/8, ::1).
bool IsPlainHttpAllowed(const Http::URI& uri);

template <typename DERIVED>
class ClientWithAsyncTemplateMethods {
 public:
  ClientWithAsyncTemplateMethods() : m_isInitialized(true), m_operationsProcessed(0) {}
  virtual ~ClientWithAsyncTemplateMethods() {
    if (m_registeredClient != nullptr) Utils::ComponentRegistry::DeRegisterComponent(m_registeredClient);
  }

  ClientWithAsyncTemplateMethods(const ClientWithAsyncTemplateMethods&) = delete;
  ClientWithAsyncTemplateMethods& operator=(const ClientWithAsyncTemplateMethods&) = delete;

  // Stops one client: later operations fail as not initialised; waits up to `timeoutMs` (-1: the
  // configuration's request time-out) for the operations in flight, then releases the endpoint
  // provider, the executors and the retry strategy (a call still in flight keeps its own references
  // to the provider and the executor). A second call does nothing.
  static void ShutdownSdkClient(void* pThis, int64_t timeoutMs = -1) {
    DERIVED* client = static_cast<DERIVED*>(pThis);
    if (client == nullptr) {
      TAV_LOG_FATAL(DERIVED::SERVICE_NAME, "Unexpected nullptr: pClient");
      return;
    }
    if (!client->m_isInitialized.load()) return;
    std::unique_lock<std::mutex> lock(client->m_shutdownMutex);
    if (!client->m_isInitialized.exchange(false)) return;
    if (timeoutMs == -1) timeoutMs = client->m_clientConfiguration.requestTimeoutMs;
    client->m_shutdownSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                      [client] { return client->m_operationsProcessed.load() == 0; });
    std::atomic_store(&client->m_endpointProvider, decltype(client->m_endpointProvider)());
    std::atomic_store(&client->m_executor, decltype(client->m_executor)());
    client->m_clientConfiguration.executor.reset();
    client->m_clientConfiguration.retryStrategy.reset();
  }

  bool IsInitialized() const { return m_isInitialized.load(); }

  // Holds one unit of the in-flight count from construction to destruction; the release that brings
  // the count to zero wakes the shutdown.
  class InFlight {
   public:
    explicit InFlight(const ClientWithAsyncTemplateMethods& client) : m_client(client) {
      m_client.m_operationsProcessed.fetch_add(1);
    }
    ~InFlight() {
      if (m_client.m_operationsProcessed.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> lock(m_client.m_shutdownMutex);
        m_client.m_shutdownSignal.notify_all();
      }
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    const ClientWithAsyncTemplateMethods& m_client;
  };

 protected:
  // Enters the finished client in the component registry, keyed by its address, so that an SDK
  // shut-down stops it. Called once by the client's constructor when it is complete.
  void RegisterWithSdk(DERIVED* client) {
    m_registeredClient = client;
    Utils::ComponentRegistry::RegisterComponent(DERIVED::SERVICE_NAME, client, &ShutdownSdkClient);
  }

  template <typename PROVIDER>
  static std::shared_ptr<PROVIDER> LoadEndpointProvider(const std::shared_ptr<PROVIDER>& provider) {
    return std::atomic_load(&provider);
  }

  // The sequence every operation runs: refuse on a stopped client, count the call in flight, check
  // the endpoint provider, `check` (a request's own test: false with `failure` filled ends the
  // call), check the telemetry provider and the meter, open the span, and time the body: the timed
  // endpoint resolution with the request's context parameters, then `send(endpoint)`.
  // OUTCOME is Utils::Outcome<result, service error>; `send` returns an OUTCOME.
  template <typename OUTCOME, typename PROVIDER, typename REQUEST, typename CHECK, typename SEND>
  OUTCOME RunOperation(const char* operationName, const std::string& clientName,
                       std::shared_ptr<trellis::components::tracing::TelemetryProvider> telemetry,
                       const std::shared_ptr<PROVIDER>& endpointProviderField, const REQUEST& request, CHECK&& check,
                       SEND&& send) const {
    return RunOperation<OUTCOME>(operationName, clientName, std::move(telemetry), endpointProviderField, request,
                                 std::forward<CHECK>(check), NoRequestCheck(), std::forward<SEND>(send));
  }

  // The same with `bodyCheck`, a request's test made inside the timed body before the endpoint is
  // resolved (false with `failure` filled ends the call there, timed and inside the span).
  template <typename OUTCOME, typename PROVIDER, typename REQUEST, typename CHECK, typename BODYCHECK, typename SEND>
  OUTCOME RunOperation(const char* operationName, const std::string& clientName,
                       std::shared_ptr<trellis::components::tracing::TelemetryProvider> telemetry,
                       const std::shared_ptr<PROVIDER>& endpointProviderField, const REQUEST& request, CHECK&& check,
                       BODYCHECK&& bodyCheck, SEND&& send) const {
    using ServiceError = typename std::decay<decltype(std::declval<OUTCOME>().GetError())>::type;
    using trellis::components::tracing::Attributes;
    using trellis::components::tracing::TracingUtils;
    // Counted before the flag is tested: a shutdown that clears the flag afterwards waits for this call.
    InFlight inFlight(*this);
    if (!m_isInitialized.load()) {
      TAV_LOG_ERROR(operationName, "Unable to call %s: client is not initialized (or already terminated)",
                    operationName);
      return OUTCOME(ServiceError(TAVError<CoreErrors>(CoreErrors::NOT_INITIALIZED, "NOT_INITIALIZED",
                                                       "Client is not initialized or already terminated", false)));
    }
    const std::shared_ptr<PROVIDER> endpointProvider = LoadEndpointProvider(endpointProviderField);
    if (!endpointProvider) {
      TAV_LOG_FATAL(operationName, "Unexpected nullptr: m_endpointProvider");
      return OUTCOME(ServiceError(TAVError<CoreErrors>(CoreErrors::ENDPOINT_RESOLUTION_FAILURE,
                                                       "CoreErrors::ENDPOINT_RESOLUTION_FAILURE",
                                                       "Unexpected nullptr: m_endpointProvider", false)));
    }
    OUTCOME failure;
    if (!check(failure)) return failure;
    if (!telemetry) {
      TAV_LOG_FATAL(operationName, "Unexpected nullptr: m_telemetryProvider");
      return OUTCOME(ServiceError(TAVError<CoreErrors>(CoreErrors::NOT_INITIALIZED, "CoreErrors::NOT_INITIALIZED",
                                                       "Unexpected nullptr: m_telemetryProvider", false)));
    }
    auto tracer = telemetry->getTracer(clientName, {});
    auto meter = telemetry->getMeter(clientName, {});
    if (!meter) {
      TAV_LOG_FATAL(operationName, "Unexpected nullptr: meter");
      return OUTCOME(ServiceError(TAVError<CoreErrors>(CoreErrors::NOT_INITIALIZED, "CoreErrors::NOT_INITIALIZED",
                                                       "Unexpected nullptr: meter", false)));
    }
    const std::string method = request.GetServiceRequestName();
    std::shared_ptr<trellis::components::tracing::TraceSpan> span;
    if (tracer) {
      span = tracer->CreateSpan(clientName + "." + operationName,
                                {{"rpc.method", method}, {"rpc.service", clientName}, {"rpc.system", "tav-api"}},
                                trellis::components::tracing::SpanKind::CLIENT);
    }
    const auto body = [&]() -> OUTCOME {
      OUTCOME refused;
      if (!bodyCheck(refused)) return refused;
      Endpoint::ResolveEndpointOutcome endpoint = TracingUtils::MakeCallWithTiming<Endpoint::ResolveEndpointOutcome>(
          [&]() { return endpointProvider->ResolveEndpoint(request.GetEndpointContextParams()); },
          "trellis.client.resolve_endpoint_duration", *meter,
          Attributes{{"rpc.method", method}, {"rpc.service", clientName}});
      if (!endpoint.IsSuccess()) {
        TAV_LOG_ERROR(operationName, "%s", endpoint.GetError().GetMessage().c_str());
        return OUTCOME(ServiceError(TAVError<CoreErrors>(CoreErrors::ENDPOINT_RESOLUTION_FAILURE,
                                                         "CoreErrors::ENDPOINT_RESOLUTION_FAILURE",
                                                         endpoint.GetError().GetMessage(), false)));
      }
      if (!IsPlainHttpAllowed(endpoint.GetResult().GetURI())) {
        const std::string message = "Refusing to send a signed request over plain HTTP to the non-loopback host " +
                                    endpoint.GetResult().GetURI().GetAuthority();
        TAV_LOG_ERROR(operationName, "%s", message.c_str());
        return OUTCOME(ServiceError(TAVError<CoreErrors>(CoreErrors::ENDPOINT_RESOLUTION_FAILURE,
                                                         "CoreErrors::ENDPOINT_RESOLUTION_FAILURE", message, false)));
      }
      return send(endpoint.GetResult());
    };
    return TracingUtils::MakeCallWithTiming<OUTCOME>(body, "trellis.client.duration", *meter,
                                                     Attributes{{"rpc.method", method}, {"rpc.service", clientName}});
  }

  // A `check` that accepts every request.
  struct NoRequestCheck {
    template <typename OUTCOME>
    bool operator()(OUTCOME&) const {
      return true;
    }
  };

 private:
  void* m_registeredClient = nullptr;
  std::atomic<bool> m_isInitialized;
  mutable std::atomic<uint64_t> m_operationsProcessed;
  mutable std::condition_variable m_shutdownSignal;
  mutable std::mutex m_shutdownMutex;
};

}  // namespace Client
}  // namespace Tav
