// The process-wide HTTP client factory and the start-up and clean-up of the HTTP layer.
//
// InitHttp installs the default factory (libcurl client, standard requests) unless one was set with
// SetHttpClientFactory, and initialises its static state (libcurl's global state when
// SetInitCleanupCurlFlag(true), a SIGPIPE handler when SetInstallSigPipeHandlerFlag(true)).
// CleanupHttp releases the process-wide instance-metadata client, cleans the factory's static state
// up and uninstalls it.
//
// Thread safety: the factory and the switches are set at SDK start-up and shut-down only, on one
// thread, while no request runs; nothing locks them. CreateHttpClient and CreateHttpRequest may be
// called from any thread while a factory is installed; without one they return null.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <tav/core/http/http_client.h>
#include <tav/core/http/http_request.h>
#include <tav/core/http/http_types.h>
#include <tav/core/http/uri.h>

namespace Tav {
namespace Client {
struct ClientConfiguration;
}  // namespace Client

namespace Http {

class HttpClientFactory {
 public:
  virtual ~HttpClientFactory() = default;
  virtual std::shared_ptr<HttpClient> CreateHttpClient(
      const Client::ClientConfiguration& clientConfiguration) const = 0;
  virtual std::shared_ptr<HttpRequest> CreateHttpRequest(const std::string& uri, HttpMethod method,
                                                         const ResponseStreamFactory& streamFactory) const = 0;
  virtual std::shared_ptr<HttpRequest> CreateHttpRequest(const URI& uri, HttpMethod method,
                                                         const ResponseStreamFactory& streamFactory) const = 0;
  virtual void InitStaticState() {}
  virtual void CleanupStaticState() {}
};

// Builds libcurl clients and standard requests.
class DefaultHttpClientFactory : public HttpClientFactory {
 public:
  std::shared_ptr<HttpClient> CreateHttpClient(const Client::ClientConfiguration& clientConfiguration) const override;
  std::shared_ptr<HttpRequest> CreateHttpRequest(const std::string& uri, HttpMethod method,
                                                 const ResponseStreamFactory& streamFactory) const override;
  std::shared_ptr<HttpRequest> CreateHttpRequest(const URI& uri, HttpMethod method,
                                                 const ResponseStreamFactory& streamFactory) const override;
  void InitStaticState() override;
  void CleanupStaticState() override;
};

void SetInitCleanupCurlFlag(bool initCleanupFlag);
void SetInstallSigPipeHandlerFlag(bool installHandler);
void InitHttp();
void CleanupHttp();
void SetHttpClientFactory(const std::shared_ptr<HttpClientFactory>& factory);
// The installed factory (null when none).
std::shared_ptr<HttpClientFactory> GetHttpClientFactory();

// The installed factory's client; null (with a Fatal log line) when it gives none or none is
// installed.
std::shared_ptr<HttpClient> CreateHttpClient(const Client::ClientConfiguration& clientConfiguration);
std::shared_ptr<HttpRequest> CreateHttpRequest(const std::string& uri, HttpMethod method,
                                               const ResponseStreamFactory& streamFactory);
std::shared_ptr<HttpRequest> CreateHttpRequest(const URI& uri, HttpMethod method,
                                               const ResponseStreamFactory& streamFactory);

// The SIGPIPE handler the layer may install: logs and returns.
void LogAndSwallowHandler(int signal);

}  // namespace Http
}  // namespace Tav
