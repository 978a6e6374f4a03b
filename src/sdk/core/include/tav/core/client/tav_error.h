// An error of a service call: its kind (a value of the enumeration ERROR_TYPE, CoreErrors for the
// core), the exception name the service gave, a message, whether the call may be retried, and the
// HTTP status of the failed response (-1 when no response arrived). A plain value; not shared
// between threads.
#pragma once

#include <string>
#include <utility>

#include <tav/core/client/core_errors.h>

namespace Tav {
namespace Client {

enum class RetryableType {
  NOT_RETRYABLE = 0,
  RETRYABLE = 1,
  // Retryable, and a throttling signal for adaptive retries.
  RETRYABLE_THROTTLING = 2
};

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

  ERROR_TYPE GetErrorType() const { return m_errorType; }
  const std::string& GetExceptionName() const { return m_exceptionName; }
  void SetExceptionName(const std::string& exceptionName) { m_exceptionName = exceptionName; }
  const std::string& GetMessage() const { return m_message; }
  void SetMessage(const std::string& message) { m_message = message; }
  // The HTTP status of the failed response; -1 when none was received.
  int GetResponseCode() const { return m_responseCode; }
  void SetResponseCode(int responseCode) { m_responseCode = responseCode; }
  RetryableType GetRetryableType() const { return m_retryableType; }
  // True for RETRYABLE and RETRYABLE_THROTTLING.
  bool ShouldRetry() const { return m_retryableType != RetryableType::NOT_RETRYABLE; }

 private:
  ERROR_TYPE m_errorType = static_cast<ERROR_TYPE>(0);
  std::string m_exceptionName;
  std::string m_message;
  int m_responseCode = -1;
  RetryableType m_retryableType = RetryableType::NOT_RETRYABLE;
};

}  // namespace Client
}  // namespace Tav
