// The built-in monitor: one compact JSON datagram per attempt and one per call, sent over UDP to a
// local collector. Off unless "csm_enabled"/"TAV_CSM_ENABLED" says true. The datagrams never carry
// the session token.
#pragma once

#include <memory>
#include <string>

#include <tav/core/monitoring/monitoring_interface.h>
#include <tav/core/net/simple_udp.h>

namespace Tav {
namespace Monitoring {

// A factory settles the configuration and builds the monitor, which then follows a request through
// its hooks. OnRequestStarted hands out an untyped context, the later hooks get it back, and
// OnFinish sees it last. Per-request state belongs in that context, because the hooks are const
// and the monitor itself holds just a socket and a client id.
extern const char DEFAULT_MONITORING_ALLOC_TAG[];

class DefaultMonitoring : public MonitoringInterface {
 public:
  static const bool DEFAULT_MONITORING_ENABLE;
  static const unsigned short DEFAULT_MONITORING_PORT;
  static const char DEFAULT_MONITORING_HOST[];

  // A wider integer passed as the port is reduced modulo 65536, so 65537 would arrive as 1; check
  // the range before the call.
  DefaultMonitoring(const std::string& clientId, const std::string& host, unsigned short port);

  void* OnRequestStarted(const std::string& serviceName, const std::string& requestName,
                         const std::shared_ptr<const Http::HttpRequest>& request) const override;
  void OnRequestSucceeded(const std::string& serviceName, const std::string& requestName,
                          const std::shared_ptr<const Http::HttpRequest>& request,
                          const Client::HttpResponseOutcome& outcome, const CoreMetricsCollection& metricsFromCore,
                          void* context) const override;
  void OnRequestFailed(const std::string& serviceName, const std::string& requestName,
                       const std::shared_ptr<const Http::HttpRequest>& request,
                       const Client::HttpResponseOutcome& outcome, const CoreMetricsCollection& metricsFromCore,
                       void* context) const override;
  void OnRequestRetry(const std::string& serviceName, const std::string& requestName,
                      const std::shared_ptr<const Http::HttpRequest>& request, void* context) const override;
  void OnFinish(const std::string& serviceName, const std::string& requestName,
                const std::shared_ptr<const Http::HttpRequest>& request, void* context) const override;

  const Net::SimpleUDP& GetSocket() const { return m_udp; }

 private:
  // Takes the same arguments as the success and failure hooks, the two that have an outcome and
  // metrics to report; OnRequestRetry and OnFinish receive neither.
  void CollectAndSendAttemptData(const std::string& serviceName, const std::string& requestName,
                                 const std::shared_ptr<const Http::HttpRequest>& request,
                                 const Client::HttpResponseOutcome& outcome,
                                 const CoreMetricsCollection& metricsFromCore, void* context) const;

  // Const hooks can send through this because SimpleUDP's send methods are const. Its deleted copy
  // operations make the monitor non-copyable too.
  Net::SimpleUDP m_udp;
  std::string m_clientId;
};

class DefaultMonitoringFactory : public MonitoringFactory {
 public:
  // Defaults, then the shared configuration file, then the environment; null unless enabled.
  std::unique_ptr<MonitoringInterface> CreateMonitoringInstance() const override;
};

}  // namespace Monitoring
}  // namespace Tav
