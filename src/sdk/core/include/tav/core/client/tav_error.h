// An error of a service call: its kind (a value of the enumeration ERROR_TYPE, CoreErrors for the
// core), the exception name the service gave, a message, the address the request went to, the
// service's request id, the headers and HTTP status of the failed response (-1 when no response
// arrived), the parsed error body (JSON or XML) and whether the call may be retried. A plain value;
// not shared between threads.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <tav/core/client/core_errors.h>
#include <tav/core/http/http_types.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/xml/xml_serializer.h>

namespace Tav {
namespace Client {

enum class RetryableType {
  NOT_RETRYABLE = 0,
  RETRYABLE = 1,
  // Retryable, and a throttling signal for adaptive retries.
  RETRYABLE_THROTTLING = 2
};

enum class ErrorPayloadType { NOT_SET = 0, XML = 1, JSON = 2 };

template <typename ERROR_TYPE>
class TAVError {
 public:
  TAVError() = default;

  TAVError(ERROR_TYPE errorType, bool isRetryable)
      : m_errorType(errorType),
        m_retryableType(isRetryable ? RetryableType::RETRYABLE : RetryableType::NOT_RETRYABLE) {}

  TAVError(ERROR_TYPE errorType, std::string exceptionName, std::string message, bool isRetryable)
      : m_errorType(errorType),
        m_exceptionName(std::move(exceptionName)),
        m_message(std::move(message)),
        m_retryableType(isRetryable ? RetryableType::RETRYABLE : RetryableType::NOT_RETRYABLE) {}

  TAVError(ERROR_TYPE errorType, RetryableType retryableType, std::string exceptionName, std::string message)
      : m_errorType(errorType),
        m_exceptionName(std::move(exceptionName)),
        m_message(std::move(message)),
        m_retryableType(retryableType) {}

  // A core error as an error of another enumeration: every field copied, the number kept.
  template <typename OTHER, typename = typename std::enable_if<!std::is_same<OTHER, ERROR_TYPE>::value>::type>
  TAVError(const TAVError<OTHER>& rhs)  // NOLINT: converting like the numbers it carries
      : m_errorType(static_cast<ERROR_TYPE>(rhs.GetErrorType())),
        m_exceptionName(rhs.GetExceptionName()),
        m_message(rhs.GetMessage()),
        m_remoteHostIpAddress(rhs.GetRemoteHostIpAddress()),
        m_requestId(rhs.GetRequestId()),
        m_responseHeaders(rhs.GetResponseHeaders()),
        m_responseCode(rhs.GetResponseCode()),
        m_errorPayloadType(rhs.GetErrorPayloadType()),
        m_xmlPayload(rhs.GetXmlPayload()),
        m_jsonPayload(rhs.GetJsonPayload()),
        m_retryableType(rhs.GetRetryableType()) {}

  TAVError(const TAVError&) = default;
  TAVError(TAVError&&) = default;
  TAVError& operator=(const TAVError&) = default;
  TAVError& operator=(TAVError&&) = default;

  ERROR_TYPE GetErrorType() const { return m_errorType; }
  const std::string& GetExceptionName() const { return m_exceptionName; }
  void SetExceptionName(const std::string& exceptionName) { m_exceptionName = exceptionName; }
  const std::string& GetMessage() const { return m_message; }
  void SetMessage(const std::string& message) { m_message = message; }
  const std::string& GetRemoteHostIpAddress() const { return m_remoteHostIpAddress; }
  void SetRemoteHostIpAddress(const std::string& address) { m_remoteHostIpAddress = address; }
  const std::string& GetRequestId() const { return m_requestId; }
  void SetRequestId(const std::string& requestId) { m_requestId = requestId; }
  const std::map<std::string, std::string>& GetResponseHeaders() const { return m_responseHeaders; }
  void SetResponseHeaders(const std::map<std::string, std::string>& headers) { m_responseHeaders = headers; }
  bool ResponseHeaderExists(const std::string& name) const { return m_responseHeaders.count(name) != 0; }
  // The HTTP status of the failed response; REQUEST_NOT_MADE (-1) when none was received.
  Http::HttpResponseCode GetResponseCode() const { return m_responseCode; }
  void SetResponseCode(Http::HttpResponseCode responseCode) { m_responseCode = responseCode; }
  void SetResponseCode(int responseCode) { m_responseCode = static_cast<Http::HttpResponseCode>(responseCode); }
  ErrorPayloadType GetErrorPayloadType() const { return m_errorPayloadType; }
  const Utils::Xml::XmlDocument& GetXmlPayload() const { return m_xmlPayload; }
  void SetXmlPayload(Utils::Xml::XmlDocument&& payload) {
    m_errorPayloadType = ErrorPayloadType::XML;
    m_xmlPayload = std::move(payload);
  }
  const Utils::Json::JsonValue& GetJsonPayload() const { return m_jsonPayload; }
  void SetJsonPayload(const Utils::Json::JsonValue& payload) {
    m_errorPayloadType = ErrorPayloadType::JSON;
    m_jsonPayload = payload;
  }
  void SetJsonPayload(Utils::Json::JsonValue&& payload) {
    m_errorPayloadType = ErrorPayloadType::JSON;
    m_jsonPayload = std::move(payload);
  }
  RetryableType GetRetryableType() const { return m_retryableType; }
  // True for RETRYABLE and RETRYABLE_THROTTLING.
  bool ShouldRetry() const { return m_retryableType != RetryableType::NOT_RETRYABLE; }
  bool ShouldThrottle() const { return m_retryableType == RetryableType::RETRYABLE_THROTTLING; }

 private:
  ERROR_TYPE m_errorType = static_cast<ERROR_TYPE>(0);
  std::string m_exceptionName;
  std::string m_message;
  std::string m_remoteHostIpAddress;
  std::string m_requestId;
  std::map<std::string, std::string> m_responseHeaders;
  Http::HttpResponseCode m_responseCode = Http::HttpResponseCode::REQUEST_NOT_MADE;
  ErrorPayloadType m_errorPayloadType = ErrorPayloadType::NOT_SET;
  Utils::Xml::XmlDocument m_xmlPayload;
  Utils::Json::JsonValue m_jsonPayload;
  RetryableType m_retryableType = RetryableType::NOT_RETRYABLE;
};

// The enumeration's decimal number.
std::ostream& operator<<(std::ostream& stream, CoreErrors error);
// The error's text form: status, remote host, request id, exception name, message, then the
// response headers one per line.
std::ostream& operator<<(std::ostream& stream, const TAVError<CoreErrors>& error);

}  // namespace Client
}  // namespace Tav
