/*
 * Turns error names and HTTP status codes into typed core errors, each with a flag telling whether
 * a retry makes sense. Names are looked up in a heap-allocated table that InitCoreErrorsMapper
 * builds and CleanupCoreErrorsMapper frees. Status codes need no table: a switch picks the type
 * and a separate check sets the retry flag, so the two can vary independently. The table pointer
 * has no lock, so start-up and shut-down must not overlap with lookups.
 */
#include <tav/core/client/core_errors.h>

#include <map>
#include <string>

#include <tav/core/client/tav_error.h>

namespace Tav {
namespace Client {

namespace {

using NameTable = std::map<std::string, TAVError<CoreErrors>>;
// Written only by start-up and shut-down.
NameTable* g_names = nullptr;

// All the spellings passed in one call share a type and a retry flag. emplace leaves an existing
// key alone, so if a name were listed twice, the first entry would win.
void Add(NameTable& table, CoreErrors type, bool retryable, std::initializer_list<const char*> names) {
  for (const char* name : names) table.emplace(name, TAVError<CoreErrors>(type, retryable));
}

}  // namespace

bool IsRetryableHttpResponseCode(Http::HttpResponseCode responseCode) {
  const int code = static_cast<int>(responseCode);
  return (code >= 500 && code <= 599) || code == 408 || code == 419 || code == 429 || code == 440;
}

std::ostream& operator<<(std::ostream& stream, CoreErrors error) { return stream << static_cast<int>(error); }

// Each header starts with its own line break, so the text ends without one, and with no headers it
// ends at "0 response headers:".
std::ostream& operator<<(std::ostream& stream, const TAVError<CoreErrors>& error) {
  stream << "HTTP response code: " << static_cast<int>(error.GetResponseCode()) << "\n"
         << "Resolved remote host IP address: " << error.GetRemoteHostIpAddress() << "\n"
         << "Request ID: " << error.GetRequestId() << "\n"
         << "Exception name: " << error.GetExceptionName() << "\n"
         << "Error message: " << error.GetMessage() << "\n"
         << error.GetResponseHeaders().size() << " response headers:";
  for (const auto& header : error.GetResponseHeaders()) stream << "\n" << header.first << " : " << header.second;
  return stream;
}

namespace CoreErrorsMapper {

void InitCoreErrorsMapper() {
  // A second call keeps the existing table, so repeated start-up neither leaks nor rebuilds it.
  if (g_names != nullptr) return;
  auto* table = new NameTable;
  // Lookups are exact and case-sensitive, so the forms with and without the "Exception" suffix
  // each need an entry.
  Add(*table, CoreErrors::INCOMPLETE_SIGNATURE, false, {"IncompleteSignature", "IncompleteSignatureException"});
  Add(*table, CoreErrors::INVALID_SIGNATURE, false, {"InvalidSignatureException", "InvalidSignature"});
  Add(*table, CoreErrors::INTERNAL_FAILURE, true,
      {"InternalFailureException", "InternalFailure", "InternalServerError", "InternalError"});
  Add(*table, CoreErrors::INVALID_ACTION, false, {"InvalidActionException", "InvalidAction"});
  Add(*table, CoreErrors::INVALID_CLIENT_TOKEN_ID, false, {"InvalidClientTokenIdException", "InvalidClientTokenId"});
  Add(*table, CoreErrors::INVALID_PARAMETER_COMBINATION, false,
      {"InvalidParameterCombinationException", "InvalidParameterCombination"});
  Add(*table, CoreErrors::INVALID_PARAMETER_VALUE, false, {"InvalidParameterValueException", "InvalidParameterValue"});
  Add(*table, CoreErrors::INVALID_QUERY_PARAMETER, false, {"InvalidQueryParameterException", "InvalidQueryParameter"});
  Add(*table, CoreErrors::MALFORMED_QUERY_STRING, false, {"MalformedQueryStringException", "MalformedQueryString"});
  Add(*table, CoreErrors::MISSING_ACTION, false, {"MissingActionException", "MissingAction"});
  Add(*table, CoreErrors::MISSING_AUTHENTICATION_TOKEN, false,
      {"MissingAuthenticationTokenException", "MissingAuthenticationToken"});
  Add(*table, CoreErrors::MISSING_PARAMETER, false, {"MissingParameterException", "MissingParameter"});
  Add(*table, CoreErrors::OPT_IN_REQUIRED, false, {"OptInRequired"});
  Add(*table, CoreErrors::REQUEST_EXPIRED, true, {"RequestExpiredException", "RequestExpired"});
  Add(*table, CoreErrors::SERVICE_UNAVAILABLE, true,
      {"ServiceUnavailableException", "ServiceUnavailableError", "ServiceUnavailable"});
  Add(*table, CoreErrors::THROTTLING, true,
      {"RequestThrottledException", "RequestThrottled", "ThrottlingException", "ThrottledException", "Throttling"});
  Add(*table, CoreErrors::VALIDATION, false, {"ValidationErrorException", "ValidationException", "ValidationError"});
  Add(*table, CoreErrors::ACCESS_DENIED, false, {"AccessDeniedException", "AccessDenied"});
  Add(*table, CoreErrors::RESOURCE_NOT_FOUND, false, {"ResourceNotFoundException", "ResourceNotFound"});
  Add(*table, CoreErrors::UNRECOGNIZED_CLIENT, false, {"UnrecognizedClientException", "UnrecognizedClient"});
  Add(*table, CoreErrors::SLOW_DOWN, true, {"SlowDownException", "SlowDown"});
  Add(*table, CoreErrors::SIGNATURE_DOES_NOT_MATCH, false, {"SignatureDoesNotMatchException", "SignatureDoesNotMatch"});
  Add(*table, CoreErrors::INVALID_ACCESS_KEY_ID, false, {"InvalidAccessKeyIdException", "InvalidAccessKeyId"});
  Add(*table, CoreErrors::REQUEST_TIME_TOO_SKEWED, true, {"RequestTimeTooSkewedException", "RequestTimeTooSkewed"});
  Add(*table, CoreErrors::REQUEST_TIMEOUT, true, {"RequestTimeoutException", "RequestTimeout"});
  // Set last, so that g_names does not point at a half-filled table while the entries are being
  // added.
  g_names = table;
}

void CleanupCoreErrorsMapper() {
  delete g_names;
  // Back to null, so later lookups answer UNKNOWN instead of reading freed memory, and a new
  // InitCoreErrorsMapper call can build the table again.
  g_names = nullptr;
}

// Returns a copy, so the result stays valid after the table is freed. The null check on the name
// must come before the search, which builds a std::string from it.
TAVError<CoreErrors> GetErrorForName(const char* errorName) {
  // Outside the start-up window there is no table: every name is unknown.
  if (g_names != nullptr && errorName != nullptr) {
    const auto found = g_names->find(errorName);
    if (found != g_names->end()) return found->second;
  }
  return TAVError<CoreErrors>(CoreErrors::UNKNOWN, false);
}

TAVError<CoreErrors> GetErrorForHttpResponseCode(Http::HttpResponseCode code) {
  CoreErrors type;
  switch (static_cast<int>(code)) {
    case 401:
    case 403: type = CoreErrors::ACCESS_DENIED; break;
    case 404: type = CoreErrors::RESOURCE_NOT_FOUND; break;
    // DefaultRetryQuotaContainer charges this type TIMEOUT_RETRY_COST instead of RETRY_COST.
    case 408:
    case 419:
    case 440:
    case 504:
    case 598:
    case 599: type = CoreErrors::REQUEST_TIMEOUT; break;
    // AdaptiveRetryStrategy counts both SLOW_DOWN and the THROTTLING of 509 as throttling, so
    // either one lowers its sending rate.
    case 429: type = CoreErrors::SLOW_DOWN; break;
    case 500: type = CoreErrors::INTERNAL_FAILURE; break;
    case 503: type = CoreErrors::SERVICE_UNAVAILABLE; break;
    case 509: type = CoreErrors::THROTTLING; break;
    default: type = CoreErrors::UNKNOWN;
  }
  // The flag comes from the code, not from the type: 502 gives UNKNOWN but retryable, while 400
  // gives UNKNOWN and not retryable.
  TAVError<CoreErrors> error(type, IsRetryableHttpResponseCode(code));
  error.SetResponseCode(code);
  return error;
}

}  // namespace CoreErrorsMapper
}  // namespace Client
}  // namespace Tav
