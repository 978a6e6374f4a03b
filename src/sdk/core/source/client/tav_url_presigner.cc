/*
 * Builds presigned URLs: a request object is created, filled with headers or query parameters,
 * signed in place, and its URI returned as text. TAVUrlPresigner holds the three working
 * overloads, for a plain URI, an endpoint and a service request, and they meet in Presign. The
 * TAVClient methods further down are thin forms that fill in defaults for the values their callers
 * leave out. Whatever is to be covered by the signature must be on the request before Presign
 * runs.
 */
#include <tav/core/client/tav_url_presigner.h>

#include <tav/core/http/http_client_factory.h>
#include <tav/core/utils/stream/response_stream.h>

namespace Tav {
namespace Client {

// Creates the HTTP request that will be signed for a service request. The service request writes
// its own parameters into a copy of the URI, so the caller's URI stays unchanged, and the extra
// parameters are added afterwards.
std::shared_ptr<Http::HttpRequest> ConvertToRequestForPresigning(
    const TavServiceRequest& request, const Http::URI& uri, Http::HttpMethod method,
    const std::multimap<std::string, std::string>& extraParams) {
  Http::URI copy = uri;
  request.PutToPresignedUrl(copy);
  std::shared_ptr<Http::HttpRequest> httpRequest =
      Http::CreateHttpRequest(copy, method, Utils::Stream::DefaultResponseStreamFactoryMethod);
  // A multimap may hold a key more than once, and each entry is added separately: two entries for
  // "tag" lead to two calls.
  for (const auto& parameter : extraParams) {
    httpRequest->GetUri().AddQueryStringParameter(parameter.first.c_str(), parameter.second);
  }
  return httpRequest;
}

// Signs the request and returns its URL. A null signer name selects SIGV4. An empty string means
// failure, either because no signer has that name or because signing was refused, so callers must
// test for it before using the result.
std::string TAVUrlPresigner::Presign(const std::shared_ptr<Http::HttpRequest>& request, const char* region,
                                     const char* serviceName, const char* signerName,
                                     long long expirationInSeconds) const {
  TAVAuthSigner* signer = GetSignerByName(signerName ? signerName : Auth::SIGV4_SIGNER);
  if (signer == nullptr) return std::string();
  if (!signer->PresignRequest(*request, region, serviceName, expirationInSeconds)) return std::string();
  // PresignRequest works on the request itself, so the URI has to be read after it, not before.
  return request->GetUri().GetURIString(true);
}

// The overload for a plain URI, which the endpoint overload also ends in. Region and service name
// may be null and are handed to the signer as they are.
std::string TAVUrlPresigner::GeneratePresignedUrl(
    const Http::URI& uri, Http::HttpMethod method, const char* region, const char* serviceName, const char* signerName,
    const Http::HeaderValueCollection& customizedHeaders, long long expirationInSeconds,
    const std::shared_ptr<Http::ServiceSpecificParameters>& serviceSpecificParameters) const {
  std::shared_ptr<Http::HttpRequest> request =
      Http::CreateHttpRequest(uri, method, Utils::Stream::DefaultResponseStreamFactoryMethod);
  request->SetServiceSpecificParameters(serviceSpecificParameters);
  // Headers go on before signing so that the signer can see them.
  for (const auto& header : customizedHeaders) request->SetHeaderValue(header.first, header.second);
  return Presign(request, region, serviceName, signerName, expirationInSeconds);
}

// The overload for a resolved endpoint. If the endpoint has attributes, its scheme replaces the
// signer name passed in, and also the region and service name where it defines them; otherwise the
// arguments stand.
std::string TAVUrlPresigner::GeneratePresignedUrl(
    const Endpoint::TAVEndpoint& endpoint, Http::HttpMethod method,
    const Http::HeaderValueCollection& customizedHeaders, uint64_t expirationInSeconds, const char* signerName,
    const char* signerRegionOverride, const char* signerServiceNameOverride,
    const std::shared_ptr<Http::ServiceSpecificParameters>& serviceSpecificParameters) const {
  if (endpoint.GetAttributes()) {
    const auto& scheme = endpoint.GetAttributes()->authScheme;
    signerName = scheme.GetName().c_str();
    if (scheme.GetSigningRegion()) signerRegionOverride = scheme.GetSigningRegion()->c_str();
    // Comes after the single region on purpose of order: when the scheme has both, the region set
    // is what gets signed.
    if (scheme.GetSigningRegionSet()) signerRegionOverride = scheme.GetSigningRegionSet()->c_str();
    if (scheme.GetSigningName()) signerServiceNameOverride = scheme.GetSigningName()->c_str();
  }
  // The order changes here: region and service name now precede the signer name. All three are
  // char pointers, so the compiler would not notice a mix-up. The expiry turns from unsigned to
  // signed and must therefore fit into a long long.
  return GeneratePresignedUrl(endpoint.GetURI(), method, signerRegionOverride, signerServiceNameOverride, signerName,
                              customizedHeaders, static_cast<long long>(expirationInSeconds),
                              serviceSpecificParameters);
}

// The overload for a service request. It takes extra query parameters instead of custom headers,
// and the request's own parameters come from ConvertToRequestForPresigning.
std::string TAVUrlPresigner::GeneratePresignedUrl(
    const TavServiceRequest& request, const Http::URI& uri, Http::HttpMethod method, const char* region,
    const char* serviceName, const char* signerName, const std::multimap<std::string, std::string>& extraParams,
    long long expirationInSeconds,
    const std::shared_ptr<Http::ServiceSpecificParameters>& serviceSpecificParameters) const {
  std::shared_ptr<Http::HttpRequest> httpRequest = ConvertToRequestForPresigning(request, uri, method, extraParams);
  // Attached before signing, as in the plain URI overload, so the signer works on the complete
  // request.
  httpRequest->SetServiceSpecificParameters(serviceSpecificParameters);
  return Presign(httpRequest, region, serviceName, signerName, expirationInSeconds);
}

// ---- The forms of TAVClient ----

using Params = std::shared_ptr<Http::ServiceSpecificParameters>;

// The shortest form: region and service name go to the signer as null, SIGV4 is used and no
// headers are added. The presigner is a temporary that lives for this one call; the result is a
// separate string and does not depend on it.
std::string TAVClient::GeneratePresignedUrl(const Http::URI& uri, Http::HttpMethod method, long long expiry,
                                            const Params p) const {
  return TAVUrlPresigner(*this).GeneratePresignedUrl(uri, method, nullptr, nullptr, Auth::SIGV4_SIGNER, {}, expiry, p);
}
// Adds custom headers to the shortest form; region and service name are still null.
std::string TAVClient::GeneratePresignedUrl(const Http::URI& uri, Http::HttpMethod method,
                                            const Http::HeaderValueCollection& headers, long long expiry,
                                            const Params p) const {
  return TAVUrlPresigner(*this).GeneratePresignedUrl(uri, method, nullptr, nullptr, Auth::SIGV4_SIGNER, headers, expiry,
                                                     p);
}
// Fixes the region, while the service name stays null.
std::string TAVClient::GeneratePresignedUrl(const Http::URI& uri, Http::HttpMethod method, const char* region,
                                            long long expiry, const Params p) const {
  return TAVUrlPresigner(*this).GeneratePresignedUrl(uri, method, region, nullptr, Auth::SIGV4_SIGNER, {}, expiry, p);
}
// Region and custom headers together, again with a null service name and SIGV4.
std::string TAVClient::GeneratePresignedUrl(const Http::URI& uri, Http::HttpMethod method, const char* region,
                                            const Http::HeaderValueCollection& headers, long long expiry,
                                            const Params p) const {
  return TAVUrlPresigner(*this).GeneratePresignedUrl(uri, method, region, nullptr, Auth::SIGV4_SIGNER, headers, expiry,
                                                     p);
}
// Region and service name are both given by the caller, and the signer is still SIGV4.
std::string TAVClient::GeneratePresignedUrl(const Http::URI& uri, Http::HttpMethod method, const char* region,
                                            const char* serviceName, long long expiry, const Params p) const {
  return TAVUrlPresigner(*this).GeneratePresignedUrl(uri, method, region, serviceName, Auth::SIGV4_SIGNER, {}, expiry,
                                                     p);
}
// As the form above, with custom headers that are set before signing.
std::string TAVClient::GeneratePresignedUrl(const Http::URI& uri, Http::HttpMethod method, const char* region,
                                            const char* serviceName, const Http::HeaderValueCollection& headers,
                                            long long expiry, const Params p) const {
  return TAVUrlPresigner(*this).GeneratePresignedUrl(uri, method, region, serviceName, Auth::SIGV4_SIGNER, headers,
                                                     expiry, p);
}
// Lets the caller choose the signer. Passing null for it still ends in SIGV4, through the check in
// Presign.
std::string TAVClient::GeneratePresignedUrl(const Http::URI& uri, Http::HttpMethod method, const char* region,
                                            const char* serviceName, const char* signerName, long long expiry,
                                            const Params p) const {
  return TAVUrlPresigner(*this).GeneratePresignedUrl(uri, method, region, serviceName, signerName, {}, expiry, p);
}
// The fullest form for a plain URI: nothing is defaulted here, and the arguments go through in the
// order in which they came.
std::string TAVClient::GeneratePresignedUrl(const Http::URI& uri, Http::HttpMethod method, const char* region,
                                            const char* serviceName, const char* signerName,
                                            const Http::HeaderValueCollection& headers, long long expiry,
                                            const Params p) const {
  return TAVUrlPresigner(*this).GeneratePresignedUrl(uri, method, region, serviceName, signerName, headers, expiry, p);
}
// The signer name, region and service name act as fallbacks here, because the endpoint's own
// scheme takes precedence. The expiry is unsigned in this form, unlike in the others.
std::string TAVClient::GeneratePresignedUrl(const Endpoint::TAVEndpoint& endpoint, Http::HttpMethod method,
                                            const Http::HeaderValueCollection& headers, uint64_t expiry,
                                            const char* signerName, const char* region, const char* serviceName,
                                            const Params p) const {
  return TAVUrlPresigner(*this).GeneratePresignedUrl(endpoint, method, headers, expiry, signerName, region, serviceName,
                                                     p);
}
// Forms that take a service request start here. This one leaves region and service name null and
// signs with SIGV4; the extra parameters become part of the query before signing.
std::string TAVClient::GeneratePresignedUrl(const TavServiceRequest& request, const Http::URI& uri,
                                            Http::HttpMethod method,
                                            const std::multimap<std::string, std::string>& extraParams,
                                            long long expiry, const Params p) const {
  return TAVUrlPresigner(*this).GeneratePresignedUrl(request, uri, method, nullptr, nullptr, Auth::SIGV4_SIGNER,
                                                     extraParams, expiry, p);
}
// Fixes the region for a service request and leaves the service name null.
std::string TAVClient::GeneratePresignedUrl(const TavServiceRequest& request, const Http::URI& uri,
                                            Http::HttpMethod method, const char* region,
                                            const std::multimap<std::string, std::string>& extraParams,
                                            long long expiry, const Params p) const {
  return TAVUrlPresigner(*this).GeneratePresignedUrl(request, uri, method, region, nullptr, Auth::SIGV4_SIGNER,
                                                     extraParams, expiry, p);
}
// Region and service name come from the caller, with SIGV4 as the signer.
std::string TAVClient::GeneratePresignedUrl(const TavServiceRequest& request, const Http::URI& uri,
                                            Http::HttpMethod method, const char* region, const char* serviceName,
                                            const std::multimap<std::string, std::string>& extraParams,
                                            long long expiry, const Params p) const {
  return TAVUrlPresigner(*this).GeneratePresignedUrl(request, uri, method, region, serviceName, Auth::SIGV4_SIGNER,
                                                     extraParams, expiry, p);
}
// The fullest form for a service request. A null signer name falls back to SIGV4 in Presign, and
// an unknown one gives an empty string.
std::string TAVClient::GeneratePresignedUrl(const TavServiceRequest& request, const Http::URI& uri,
                                            Http::HttpMethod method, const char* region, const char* serviceName,
                                            const char* signerName,
                                            const std::multimap<std::string, std::string>& extraParams,
                                            long long expiry, const Params p) const {
  return TAVUrlPresigner(*this).GeneratePresignedUrl(request, uri, method, region, serviceName, signerName, extraParams,
                                                     expiry, p);
}

}  // namespace Client
}  // namespace Tav
