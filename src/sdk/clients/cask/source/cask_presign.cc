// Presigned URLs: the bucket's endpoint from the rule set, the key in the path as the operations put
// it, and the signer that the endpoint's auth scheme names (SigV4, the express signer for directory
// buckets, SigV4a for multi-region access points) writing the signature into the query string.
#include <tav/cask/cask_client.h>

#include <memory>
#include <string>
#include <utility>

#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Cask {

namespace {

// Header names that the server-side encryption variants below add to the caller's headers before
// they call GeneratePresignedUrl.
const char SSE_HEADER[] = "x-crv-server-side-encryption";
const char SSE_KEYWARD_KEY_ID_HEADER[] = "x-crv-server-side-encryption-tav-keyward-key-id";
const char SSE_CUSTOMER_ALGORITHM_HEADER[] = "x-crv-server-side-encryption-customer-algorithm";
const char SSE_CUSTOMER_KEY_HEADER[] = "x-crv-server-side-encryption-customer-key";
const char SSE_CUSTOMER_KEY_MD5_HEADER[] = "x-crv-server-side-encryption-customer-key-MD5";

}  // namespace

// Forwards to the overload below with no extra headers.
std::string CaskClient::GeneratePresignedUrl(const std::string& bucket, const std::string& key,
                                             Tav::Http::HttpMethod method, uint64_t expirationInSeconds) {
  return GeneratePresignedUrl(bucket, key, method, std::map<std::string, std::string>(), expirationInSeconds);
}

// The other presigning methods here all end up in this overload. It returns an empty string, after
// logging the reason, when there is no endpoint provider or the endpoint does not resolve, so
// callers must check for an empty result. The expiration is passed on as given.
std::string CaskClient::GeneratePresignedUrl(const std::string& bucket, const std::string& key,
                                             Tav::Http::HttpMethod method,
                                             const std::map<std::string, std::string>& customizedHeaders,
                                             uint64_t expirationInSeconds) {
  // The provider is taken into a local once, so the null check and the resolution work on the same
  // object.
  const auto provider = LoadEndpointProvider(m_endpointProvider);
  if (!provider) {
    TAV_LOG_ERROR(ALLOCATION_TAG, "Presigned URL generating failed. Endpoint provider is not initialized.");
    return std::string();
  }
  // The bucket is the only parameter passed in; the key plays no part in choosing the endpoint and
  // is added to the path afterwards.
  const auto resolved = provider->ResolveEndpoint({Tav::Endpoint::EndpointParameter("Bucket", bucket)});
  if (!resolved.IsSuccess()) {
    TAV_LOGSTREAM_ERROR(ALLOCATION_TAG,
                        "Presigned URL generating failed. Encountered error: " << resolved.GetError().GetMessage());
    return std::string();
  }
  Tav::Endpoint::TAVEndpoint endpoint = resolved.GetResult();
  Tav::Http::URI uri = endpoint.GetURI();
  uri.AddPathSegmentsVerbatim(key);
  // The URI was edited as a local copy, so it has to be written back for the key to appear in the
  // presigned URL.
  endpoint.SetURI(uri);
  auto parameters = std::make_shared<Tav::Http::ServiceSpecificParameters>();
  // The name must be exactly "bucketName", the entry that the express identity provider looks up;
  // without it, that provider logs an error and returns an empty identity. No "dedupeId" is set,
  // so the express signer gives each call a random id and does not refuse repeated URLs for the
  // same object.
  parameters->parameterMap.emplace("bucketName", bucket);
  return BASECLASS::GeneratePresignedUrl(endpoint, method, customizedHeaders, expirationInSeconds,
                                         Tav::Auth::SIGV4_SIGNER, nullptr, nullptr, parameters);
}

std::string CaskClient::GeneratePresignedUrlWithSSECask(const std::string& bucket, const std::string& key,
                                                        Tav::Http::HttpMethod method, uint64_t expirationInSeconds) {
  return GeneratePresignedUrlWithSSECask(bucket, key, method, std::map<std::string, std::string>(),
                                         expirationInSeconds);
}

// The headers are taken by value, so the additions stay out of the caller's map.
std::string CaskClient::GeneratePresignedUrlWithSSECask(const std::string& bucket, const std::string& key,
                                                        Tav::Http::HttpMethod method,
                                                        std::map<std::string, std::string> customizedHeaders,
                                                        uint64_t expirationInSeconds) {
  // A plain emplace does not overwrite: if the caller already supplied this header under the same
  // spelling, the caller's value stays. The map compares names case-sensitively, so another
  // spelling would count as a separate header. The variants below behave the same way.
  customizedHeaders.emplace(SSE_HEADER, "AES256");
  return GeneratePresignedUrl(bucket, key, method, customizedHeaders, expirationInSeconds);
}

std::string CaskClient::GeneratePresignedUrlWithSSEKeyward(const std::string& bucket, const std::string& key,
                                                           Tav::Http::HttpMethod method,
                                                           const std::string& keywardKeyId,
                                                           uint64_t expirationInSeconds) {
  return GeneratePresignedUrlWithSSEKeyward(bucket, key, method, std::map<std::string, std::string>(), keywardKeyId,
                                            expirationInSeconds);
}

// Adds two headers, the encryption type and the key id. The id is passed on as given, and an empty
// one still produces the header.
std::string CaskClient::GeneratePresignedUrlWithSSEKeyward(const std::string& bucket, const std::string& key,
                                                           Tav::Http::HttpMethod method,
                                                           std::map<std::string, std::string> customizedHeaders,
                                                           const std::string& keywardKeyId,
                                                           uint64_t expirationInSeconds) {
  customizedHeaders.emplace(SSE_HEADER, "tav:keyward");
  customizedHeaders.emplace(SSE_KEYWARD_KEY_ID_HEADER, keywardKeyId);
  return GeneratePresignedUrl(bucket, key, method, customizedHeaders, expirationInSeconds);
}

std::string CaskClient::GeneratePresignedUrlWithSSEC(const std::string& bucket, const std::string& key,
                                                     Tav::Http::HttpMethod method,
                                                     const std::string& base64EncodedAES256Key,
                                                     uint64_t expirationInSeconds) {
  return GeneratePresignedUrlWithSSEC(bucket, key, method, std::map<std::string, std::string>(), base64EncodedAES256Key,
                                      expirationInSeconds);
}

// Adds the three headers for a customer-supplied key: the algorithm, the key in its Base64 form,
// and the Base64 MD5 of the raw key. The caller passes the key already encoded; its length is not
// checked here.
std::string CaskClient::GeneratePresignedUrlWithSSEC(const std::string& bucket, const std::string& key,
                                                     Tav::Http::HttpMethod method,
                                                     std::map<std::string, std::string> customizedHeaders,
                                                     const std::string& base64EncodedAES256Key,
                                                     uint64_t expirationInSeconds) {
  customizedHeaders.emplace(SSE_CUSTOMER_ALGORITHM_HEADER, "AES256");
  customizedHeaders.emplace(SSE_CUSTOMER_KEY_HEADER, base64EncodedAES256Key);
  // The digest is taken over the decoded bytes, not over the Base64 text. For a 256-bit key, the
  // 44 characters decode to 32 bytes, and their 16-byte MD5 encodes to 24 characters.
  const Tav::Utils::ByteBuffer keyBytes = Tav::Utils::HashingUtils::Base64Decode(base64EncodedAES256Key);
  // The length is given explicitly because raw key bytes may include zeros, at which a string
  // built from the pointer alone would stop.
  const std::string keyText(reinterpret_cast<const char*>(keyBytes.GetUnderlyingData()), keyBytes.GetLength());
  // If the caller's map already holds one of these three headers, that entry is kept while the
  // others are still derived from the key argument, so a caller should supply all three or none.
  customizedHeaders.emplace(SSE_CUSTOMER_KEY_MD5_HEADER,
                            Tav::Utils::HashingUtils::Base64Encode(Tav::Utils::HashingUtils::CalculateMD5(keyText)));
  return GeneratePresignedUrl(bucket, key, method, customizedHeaders, expirationInSeconds);
}

}  // namespace Cask
}  // namespace Tav
