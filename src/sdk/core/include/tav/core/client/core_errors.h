// The error kinds shared by every service client. Values up to 128 belong to the core; a service's
// own enumeration numbers its errors from 129 upward and keeps the core numbers below 129 with their
// core meaning, so a core error converts into a service error by keeping its number.
#pragma once

#include <cstdint>

#include <tav/core/http/http_types.h>

namespace Tav {
namespace Client {

enum class CoreErrors : int32_t {
  INCOMPLETE_SIGNATURE = 0,
  INTERNAL_FAILURE = 1,
  INVALID_ACTION = 2,
  INVALID_CLIENT_TOKEN_ID = 3,
  INVALID_PARAMETER_COMBINATION = 4,
  INVALID_QUERY_PARAMETER = 5,
  INVALID_PARAMETER_VALUE = 6,
  MISSING_ACTION = 7,
  MISSING_AUTHENTICATION_TOKEN = 8,
  MISSING_PARAMETER = 9,
  OPT_IN_REQUIRED = 10,
  REQUEST_EXPIRED = 11,
  SERVICE_UNAVAILABLE = 12,
  THROTTLING = 13,
  VALIDATION = 14,
  ACCESS_DENIED = 15,
  RESOURCE_NOT_FOUND = 16,
  UNRECOGNIZED_CLIENT = 17,
  MALFORMED_QUERY_STRING = 18,
  SLOW_DOWN = 19,
  REQUEST_TIME_TOO_SKEWED = 20,
  INVALID_SIGNATURE = 21,
  SIGNATURE_DOES_NOT_MATCH = 22,
  INVALID_ACCESS_KEY_ID = 23,
  REQUEST_TIMEOUT = 24,
  NOT_INITIALIZED = 25,

  // A transfer failed: no usable response arrived.
  NETWORK_CONNECTION = 99,
  // An error of no particular kind.
  UNKNOWN = 100,
  CLIENT_SIGNING_FAILURE = 101,
  // The caller's continuation handler stopped the transfer.
  USER_CANCELLED = 102,
  ENDPOINT_RESOLUTION_FAILURE = 103,

  // Service enumerations start here.
  SERVICE_EXTENSION_START_RANGE = 129
};

template <typename ERROR_TYPE>
class TAVError;

// True for every status from 500 to 599 and for 408, 419, 429 and 440.
bool IsRetryableHttpResponseCode(Http::HttpResponseCode responseCode);

// The process-wide table from exception name to core error, and the table from HTTP status to core
// error. The name table exists between InitCoreErrorsMapper and CleanupCoreErrorsMapper (the SDK's
// start-up and shut-down); lookups read it without a lock.
namespace CoreErrorsMapper {
// Builds the name table unless it exists.
void InitCoreErrorsMapper();
void CleanupCoreErrorsMapper();
// A copy of the prototype for exactly that name (case-sensitive); UNKNOWN, not retryable, otherwise.
TAVError<CoreErrors> GetErrorForName(const char* errorName);
// The error type of the status table, retryable by IsRetryableHttpResponseCode, carrying the code.
TAVError<CoreErrors> GetErrorForHttpResponseCode(Http::HttpResponseCode code);
}  // namespace CoreErrorsMapper

}  // namespace Client
}  // namespace Tav
