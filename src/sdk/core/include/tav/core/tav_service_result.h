// The raw result of a service call before a generated result class reads it: the parsed payload
// (a JSON value, an XML document or the body stream), the response headers and the status code.
#pragma once

#include <map>
#include <string>
#include <utility>

#include <tav/core/http/http_types.h>

namespace Tav {

template <typename PAYLOAD_TYPE>
class TavServiceResult {
 public:
  TavServiceResult() : m_responseCode(Http::HttpResponseCode::REQUEST_NOT_MADE) {}
  TavServiceResult(PAYLOAD_TYPE&& payload, std::map<std::string, std::string>&& headers,
                   Http::HttpResponseCode responseCode)
      : m_payload(std::move(payload)), m_responseHeaders(std::move(headers)), m_responseCode(responseCode) {}
  TavServiceResult(const PAYLOAD_TYPE& payload, const std::map<std::string, std::string>& headers,
                   Http::HttpResponseCode responseCode)
      : m_payload(payload), m_responseHeaders(headers), m_responseCode(responseCode) {}
  TavServiceResult(TavServiceResult&&) = default;
  TavServiceResult& operator=(TavServiceResult&&) = default;
  TavServiceResult(const TavServiceResult&) = default;
  TavServiceResult& operator=(const TavServiceResult&) = default;

  const PAYLOAD_TYPE& GetPayload() const { return m_payload; }
  PAYLOAD_TYPE TakeOwnershipOfPayload() { return std::move(m_payload); }
  const std::map<std::string, std::string>& GetHeaderValueCollection() const { return m_responseHeaders; }
  Http::HttpResponseCode GetResponseCode() const { return m_responseCode; }

 private:
  PAYLOAD_TYPE m_payload;
  std::map<std::string, std::string> m_responseHeaders;
  Http::HttpResponseCode m_responseCode;
};

}  // namespace Tav

namespace Tav {

// The result of an operation whose reply carries no data: built from any reply, it keeps nothing of
// it (not even the request id); the outcome around it tells success or the error.
class NoResult {
 public:
  NoResult() = default;
  template <typename PAYLOAD_TYPE>
  NoResult(const TavServiceResult<PAYLOAD_TYPE>&) {}  // NOLINT: converts like a result class
};

}  // namespace Tav
