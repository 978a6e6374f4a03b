// One HTTP request of the SDK core: URI, method, headers (names lower-cased, values trimmed), body
// stream, per-request handlers, signing notes, metrics and checksum hashes.
//
// HttpRequest is the abstract interface; Standard::StandardHttpRequest is its implementation.
// Requests are held by shared pointers; one request object is used by one thread at a time (a
// signer, then the transfer that sends it).
//
// Header values that contain CR, LF or NUL are refused by SetHeaderValue (the header is left as it
// was and an error is logged), so no text from outside can add header lines.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tav/core/http/http_types.h>
#include <tav/core/http/uri.h>
#include <tav/core/utils/crypto/hash.h>

namespace Tav {
namespace Crt {
namespace Http {
class HttpRequest;
}  // namespace Http
}  // namespace Crt

namespace Http {

extern const char DATE_HEADER[];
extern const char TAV_DATE_HEADER[];
extern const char TAV_SECURITY_TOKEN[];
extern const char ACCEPT_HEADER[];
extern const char ACCEPT_CHAR_SET_HEADER[];
extern const char ACCEPT_ENCODING_HEADER[];
extern const char AUTHORIZATION_HEADER[];
extern const char TAV_AUTHORIZATION_HEADER[];
extern const char COOKIE_HEADER[];
extern const char DECODED_CONTENT_LENGTH_HEADER[];
extern const char CONTENT_LENGTH_HEADER[];
extern const char CONTENT_TYPE_HEADER[];
extern const char CONTENT_ENCODING_HEADER[];
extern const char TRANSFER_ENCODING_HEADER[];
extern const char USER_AGENT_HEADER[];
extern const char VIA_HEADER[];
extern const char HOST_HEADER[];
extern const char CRV_TARGET_HEADER[];
extern const char X_CRV_EXPIRES_HEADER[];
extern const char CONTENT_MD5_HEADER[];
extern const char API_VERSION_HEADER[];
extern const char TAV_TRAILER_HEADER[];
extern const char SDK_INVOCATION_ID_HEADER[];
extern const char SDK_REQUEST_HEADER[];
extern const char CHUNKED_VALUE[];
extern const char TAV_CHUNKED_VALUE[];
extern const char X_CRVN_TRACE_ID_HEADER[];
extern const char X_CRVN_ERROR_TYPE[];

using HeaderValuePair = std::pair<std::string, std::string>;
using HeaderValueCollection = std::map<std::string, std::string>;

class HttpRequest;
class HttpResponse;

// A service's extra signing parameters attached to a request.
struct ServiceSpecificParameters {
  std::map<std::string, std::string> parameterMap;
};

// Called for every block of response body written (request, response, bytes in the block).
using DataReceivedEventHandler = std::function<void(const HttpRequest*, HttpResponse*, long long)>;
// Called for every block of request body handed to the transport (request, bytes in the block).
using DataSentEventHandler = std::function<void(const HttpRequest*, long long)>;
// Asked by the transfer whether it may go on; false cancels the request.
using ContinueRequestHandler = std::function<bool(const HttpRequest*)>;
// Creates the stream that receives the response body; the response owns what it returns.
using ResponseStreamFactory = std::function<std::iostream*()>;

class HttpRequest {
 public:
  HttpRequest(const URI& uri, HttpMethod method) : m_uri(uri), m_method(method) {}
  virtual ~HttpRequest() = default;

  virtual HeaderValueCollection GetHeaders() const = 0;
  // The stored value; a missing header gives an empty text (and an Error log line).
  virtual const std::string& GetHeaderValue(const char* headerName) const = 0;
  // Stores the lower-cased name with the trimmed value, replacing an earlier value. A value that
  // contains CR, LF or NUL is refused: nothing changes and an Error line is logged.
  virtual void SetHeaderValue(const char* headerName, const std::string& headerValue) = 0;
  virtual void SetHeaderValue(const std::string& headerName, const std::string& headerValue) = 0;
  virtual void DeleteHeader(const char* headerName) = 0;
  virtual void AddContentBody(const std::shared_ptr<std::iostream>& strContext) = 0;
  virtual const std::shared_ptr<std::iostream>& GetContentBody() const = 0;
  virtual bool HasHeader(const char* name) const = 0;
  // Sum of name and value lengths over all headers, in bytes.
  virtual int64_t GetSize() const = 0;
  virtual const ResponseStreamFactory& GetResponseStreamFactory() const = 0;
  virtual void SetResponseStreamFactory(const ResponseStreamFactory& factory) = 0;

  // Records a metric unless one of that name exists already (the first value stays).
  virtual void AddRequestMetric(const std::string& key, int64_t value) { m_httpRequestMetrics.emplace(key, value); }
  virtual void SetRequestMetrics(const std::map<std::string, int64_t>& metrics) { m_httpRequestMetrics = metrics; }
  virtual const std::map<std::string, int64_t>& GetRequestMetrics() const { return m_httpRequestMetrics; }
  // The same message as a runtime request (for SigV4a signing): body (or an empty stream), every
  // header in map order, the whole URL as path and the method name. Only when the runtime's object
  // layer is part of the build (TAV_SDK_HAS_CRT_HTTP).
  virtual std::shared_ptr<Tav::Crt::Http::HttpRequest> ToCrtHttpRequest();

  // The text ToCrtHttpRequest uses as the runtime request's path: scheme, "://", authority, the
  // port when not the scheme's default, the RFC 3986 path unless the path is "/", and the query.
  std::string GetCrtRequestPath() const;

  const URI& GetUri() const { return m_uri; }
  URI& GetUri() { return m_uri; }
  void SetUri(const URI& uri) { m_uri = uri; }
  HttpMethod GetMethod() const { return m_method; }

  bool IsEventStreamRequest() const { return m_isEvenStreamRequest; }
  void SetEventStreamRequest(bool eventStreamRequest) { m_isEvenStreamRequest = eventStreamRequest; }

  const DataReceivedEventHandler& GetDataReceivedEventHandler() const { return m_onDataReceived; }
  void SetDataReceivedEventHandler(const DataReceivedEventHandler& handler) { m_onDataReceived = handler; }
  void SetDataReceivedEventHandler(DataReceivedEventHandler&& handler) { m_onDataReceived = std::move(handler); }
  const DataSentEventHandler& GetDataSentEventHandler() const { return m_onDataSent; }
  void SetDataSentEventHandler(const DataSentEventHandler& handler) { m_onDataSent = handler; }
  void SetDataSentEventHandler(DataSentEventHandler&& handler) { m_onDataSent = std::move(handler); }
  const ContinueRequestHandler& GetContinueRequestHandler() const { return m_continueRequest; }
  void SetContinueRequestHandler(const ContinueRequestHandler& handler) { m_continueRequest = handler; }
  void SetContinueRequestHandler(ContinueRequestHandler&& handler) { m_continueRequest = std::move(handler); }

  const std::string& GetSigningRegion() const { return m_signingRegion; }
  void SetSigningRegion(const std::string& region) { m_signingRegion = region; }
  const std::string& GetSigningAccessKey() const { return m_signingAccessKey; }
  void SetSigningAccessKey(const std::string& accessKey) { m_signingAccessKey = accessKey; }
  // The peer address the transport connected to (written after the transfer; empty if unknown).
  const std::string& GetResolvedRemoteHost() const { return m_resolvedRemoteHost; }
  void SetResolvedRemoteHost(const std::string& ip) { m_resolvedRemoteHost = ip; }

  // When set, a "tav-chunked" upload feeds the body through the hash and sends the result as the
  // trailer "x-crv-checksum-<name>".
  const std::pair<std::string, std::shared_ptr<Utils::Crypto::Hash>>& GetRequestHash() const { return m_requestHash; }
  void SetRequestHash(const std::string& algorithmName, const std::shared_ptr<Utils::Crypto::Hash>& hash) {
    m_requestHash = std::make_pair(algorithmName, hash);
  }
  // Every block of response body is fed to each of these, in order.
  const std::vector<std::pair<std::string, std::shared_ptr<Utils::Crypto::Hash>>>& GetResponseValidationHashes() const {
    return m_responseValidationHashes;
  }
  void AddResponseValidationHash(const std::string& algorithmName, const std::shared_ptr<Utils::Crypto::Hash>& hash) {
    m_responseValidationHashes.emplace_back(algorithmName, hash);
  }

  const std::shared_ptr<ServiceSpecificParameters>& GetServiceSpecificParameters() const {
    return m_serviceSpecificParameters;
  }
  void SetServiceSpecificParameters(const std::shared_ptr<ServiceSpecificParameters>& parameters) {
    m_serviceSpecificParameters = parameters;
  }

  // Marks a request whose request or response body holds secrets (credential endpoints): the
  // transport's trace shows only the sizes of its body blocks.
  bool HasSensitiveBody() const { return m_sensitiveBody; }
  void SetSensitiveBody(bool sensitive) { m_sensitiveBody = sensitive; }

 private:
  URI m_uri;
  HttpMethod m_method;
  bool m_isEvenStreamRequest = false;
  DataReceivedEventHandler m_onDataReceived;
  DataSentEventHandler m_onDataSent;
  ContinueRequestHandler m_continueRequest;
  std::string m_signingRegion;
  std::string m_signingAccessKey;
  std::string m_resolvedRemoteHost;
  std::map<std::string, int64_t> m_httpRequestMetrics;
  std::pair<std::string, std::shared_ptr<Utils::Crypto::Hash>> m_requestHash;
  std::vector<std::pair<std::string, std::shared_ptr<Utils::Crypto::Hash>>> m_responseValidationHashes;
  std::shared_ptr<ServiceSpecificParameters> m_serviceSpecificParameters;
  bool m_sensitiveBody = false;
};

// True for a header name whose value is a secret (authorization, security, session and bearer
// tokens, metadata tokens, cookies, proxy authorization, customer-provided keys); compared without
// regard to case. The list is the runtime's (tav/http/log_redaction.h).
bool IsSecretHeaderName(const std::string& headerName);
// A URL, request target or request line fit for a log: the values of the signature, credential and
// token parameters of its query replaced by "<redacted>"; everything else as it is.
std::string RedactSignedQuery(const std::string& text);
// True when the value could add or split header lines (contains CR, LF or NUL).
bool HeaderValueHasLineBreak(const std::string& headerValue);
// True when the request carries credentials: an authorization, security-token or bearer-token
// header, or a signature or security token in its query string.
bool RequestCarriesCredentials(const HttpRequest& request);

}  // namespace Http
}  // namespace Tav
