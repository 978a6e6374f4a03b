// Client-side monitoring: monitors told of every service call and every attempt. The process-wide
// list is built at SDK start-up from caller-supplied factories plus the built-in UDP monitor (only
// when enabled in the environment or the shared configuration file). The fan-out functions read the
// list without a lock: it changes only at start-up and shut-down, while no request runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tav/core/client/http_response_outcome.h>
#include <tav/core/monitoring/http_client_metrics.h>

namespace Tav {
namespace Http {
class HttpRequest;
}  // namespace Http

namespace Monitoring {

class MonitoringInterface {
 public:
  virtual ~MonitoringInterface() = default;
  // Returns this monitor's context for the request; handed back to every later call.
  virtual void* OnRequestStarted(const std::string& serviceName, const std::string& requestName,
                                 const std::shared_ptr<const Http::HttpRequest>& request) const = 0;
  virtual void OnRequestSucceeded(const std::string& serviceName, const std::string& requestName,
                                  const std::shared_ptr<const Http::HttpRequest>& request,
                                  const Client::HttpResponseOutcome& outcome,
                                  const CoreMetricsCollection& metricsFromCore, void* context) const = 0;
  virtual void OnRequestFailed(const std::string& serviceName, const std::string& requestName,
                               const std::shared_ptr<const Http::HttpRequest>& request,
                               const Client::HttpResponseOutcome& outcome, const CoreMetricsCollection& metricsFromCore,
                               void* context) const = 0;
  virtual void OnRequestRetry(const std::string& serviceName, const std::string& requestName,
                              const std::shared_ptr<const Http::HttpRequest>& request, void* context) const = 0;
  // The last call for a request: the monitor releases its context here.
  virtual void OnFinish(const std::string& serviceName, const std::string& requestName,
                        const std::shared_ptr<const Http::HttpRequest>& request, void* context) const = 0;
};

class MonitoringFactory {
 public:
  virtual ~MonitoringFactory() = default;
  // A new monitor, or null.
  virtual std::unique_ptr<MonitoringInterface> CreateMonitoringInstance() const = 0;
};

using MonitoringFactoryCreateFunction = std::function<std::unique_ptr<MonitoringFactory>()>;

// Builds the monitor list unless it exists: the caller's monitors in order, then the built-in one.
void InitMonitoring(const std::vector<MonitoringFactoryCreateFunction>& monitoringFactoryCreateFunctions);
// Destroys the monitors (last first) and the list.
void CleanupMonitoring();

// One context per monitor, in list order; empty when monitoring is not started.
std::vector<void*> OnRequestStarted(const std::string& serviceName, const std::string& requestName,
                                    const std::shared_ptr<const Http::HttpRequest>& request);
void OnRequestSucceeded(const std::string& serviceName, const std::string& requestName,
                        const std::shared_ptr<const Http::HttpRequest>& request,
                        const Client::HttpResponseOutcome& outcome, const CoreMetricsCollection& metricsFromCore,
                        const std::vector<void*>& contexts);
void OnRequestFailed(const std::string& serviceName, const std::string& requestName,
                     const std::shared_ptr<const Http::HttpRequest>& request,
                     const Client::HttpResponseOutcome& outcome, const CoreMetricsCollection& metricsFromCore,
                     const std::vector<void*>& contexts);
void OnRequestRetry(const std::string& serviceName, const std::string& requestName,
                    const std::shared_ptr<const Http::HttpRequest>& request, const std::vector<void*>& contexts);
void OnFinish(const std::string& serviceName, const std::string& requestName,
              const std::shared_ptr<const Http::HttpRequest>& request, const std::vector<void*>& contexts);

}  // namespace Monitoring
}  // namespace Tav
