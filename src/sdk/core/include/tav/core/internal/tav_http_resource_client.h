// The small unsigned HTTP clients that fetch credentials: the resource client base, and the
// instance-metadata, container, web-identity token and sign-on clients built on it.
//
// TAVHttpResourceClient fetches one resource by GET (or sends a request a derived class prepared),
// retries transient failures with the configuration's retry strategy and returns body, headers and
// status. It never signs and never throws: a failure is an empty body with a status that tells what
// happened (-1: no HTTP client; 444: no response; otherwise the error's status). Its requests are
// marked as carrying secrets in their bodies, so the transport's trace never shows them.
//
// Thread safety: a resource client is const during requests; several threads may use it at once.
#pragma once

#include <memory>
#include <string>

#include <tav/core/client/client_configuration.h>
#include <tav/core/client/retry_strategy.h>
#include <tav/core/http/http_client.h>
#include <tav/core/http/http_request.h>
#include <tav/core/tav_service_result.h>
#include <tav/core/utils/memory/tav_memory.h>

namespace Tav {
namespace Client {
class TAVErrorMarshaller;
}  // namespace Client

namespace Internal {

// Two connections, plain HTTP, no proxy, 1000 ms connect and request time-outs, and one immediate
// retry of a retryable failure.
Client::ClientConfiguration MakeDefaultHttpResourceClientConfiguration(const char* logtag);

// The cloud's public domain names: the default partition's and the China partition's suffix.
extern const char TAV_CLOUD_DOMAIN[];
extern const char TAV_CLOUD_CHINA_SUFFIX[];
// The domain of a region: the China partition's for "cn-north-1" and "cn-northwest-1".
std::string CloudDomainForRegion(const std::string& region);

class TAVHttpResourceClient {
 public:
  TAVHttpResourceClient(const Client::ClientConfiguration& clientConfiguration,
                        const char* logtag = "TAVHttpResourceClient");
  explicit TAVHttpResourceClient(const char* logtag = "TAVHttpResourceClient");
  virtual ~TAVHttpResourceClient();
  TAVHttpResourceClient(const TAVHttpResourceClient&) = delete;
  TAVHttpResourceClient& operator=(const TAVHttpResourceClient&) = delete;

  // The body of GET endpoint + resourcePath (either may be null), with "authorization" = authToken
  // when given; empty on failure.
  virtual std::string GetResource(const char* endpoint, const char* resourcePath, const char* authToken) const;
  virtual TavServiceResult<std::string> GetResourceWithTAVWebServiceResult(const char* endpoint,
                                                                           const char* resourcePath,
                                                                           const char* authToken) const;
  virtual TavServiceResult<std::string> GetResourceWithTAVWebServiceResult(
      const std::shared_ptr<Http::HttpRequest>& httpRequest) const;

  // The configuration's user agent as computed at construction.
  const std::string& GetUserAgent() const { return m_userAgent; }

 protected:
  // Installs the marshaller that turns error replies into errors (replacing an earlier one).
  void SetErrorMarshaller(UniquePtr<Client::TAVErrorMarshaller> errorMarshaller);

  std::string m_logtag;
  std::string m_userAgent;
  std::shared_ptr<Client::RetryStrategy> m_retryStrategy;
  std::shared_ptr<Http::HttpClient> m_httpClient;
  UniquePtr<Client::TAVErrorMarshaller> m_errorMarshaller;
};

}  // namespace Internal
}  // namespace Tav
