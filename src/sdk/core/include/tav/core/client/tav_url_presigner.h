// Presigned URLs: a complete request URL carrying its own signature in the query string. The
// presigner builds an HTTP request that is never sent, lets one of its client's signers presign it
// and returns the URL text; empty text when presigning fails. It borrows its client and must not
// outlive it; concurrent use is as safe as the client's signers.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <tav/core/client/tav_client.h>

namespace Tav {
namespace Client {

// The HTTP request a service request presigns: the request's own parameters and the extra query
// parameters (in the multimap's order) on a copy of the URI.
std::shared_ptr<Http::HttpRequest> ConvertToRequestForPresigning(
    const TavServiceRequest& request, const Http::URI& uri, Http::HttpMethod method,
    const std::multimap<std::string, std::string>& extraParams);

class TAVUrlPresigner {
 public:
  explicit TAVUrlPresigner(const TAVClient& client) : m_client(client) {}
  virtual ~TAVUrlPresigner() = default;

  TAVAuthSigner* GetSignerByName(const char* name) const { return m_client.GetSignerByName(name); }

  // The complete URI form; the other forms of TAVClient::GeneratePresignedUrl forward to these.
  std::string GeneratePresignedUrl(
      const Http::URI& uri, Http::HttpMethod method, const char* region, const char* serviceName,
      const char* signerName, const Http::HeaderValueCollection& customizedHeaders, long long expirationInSeconds,
      const std::shared_ptr<Http::ServiceSpecificParameters>& serviceSpecificParameters) const;
  std::string GeneratePresignedUrl(
      const Endpoint::TAVEndpoint& endpoint, Http::HttpMethod method,
      const Http::HeaderValueCollection& customizedHeaders, uint64_t expirationInSeconds, const char* signerName,
      const char* signerRegionOverride, const char* signerServiceNameOverride,
      const std::shared_ptr<Http::ServiceSpecificParameters>& serviceSpecificParameters) const;
  std::string GeneratePresignedUrl(
      const TavServiceRequest& request, const Http::URI& uri, Http::HttpMethod method, const char* region,
      const char* serviceName, const char* signerName, const std::multimap<std::string, std::string>& extraParams,
      long long expirationInSeconds,
      const std::shared_ptr<Http::ServiceSpecificParameters>& serviceSpecificParameters) const;

 private:
  std::string Presign(const std::shared_ptr<Http::HttpRequest>& request, const char* region, const char* serviceName,
                      const char* signerName, long long expirationInSeconds) const;

  const TAVClient& m_client;
};

}  // namespace Client
}  // namespace Tav
