/*
 * Both CheckRequest overloads hand the request's operation name and account number to one helper,
 * so they log and fail in the same way.
 */
#include <tav/portico/portico_request_checks.h>

#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Portico {

bool IsValidAccountId(const std::string& accountId) {
  if (accountId.size() != 12) return false;
  // Comparing with '0' and '9' keeps the test independent of the locale. "1234-5678-90" has the
  // right length but fails at the first dash.
  for (const char c : accountId) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

bool CheckAccountId(const char* operationName, const std::string& accountId,
                    Client::TAVError<Client::CoreErrors>& error) {
  // On success `error` is left untouched, so callers must go by the return value.
  if (IsValidAccountId(accountId)) return true;
  TAV_LOG_ERROR(operationName, "Required field: AccountId has invalid value");
  error = Client::TAVError<Client::CoreErrors>(Client::CoreErrors::INVALID_PARAMETER_VALUE, "INVALID_PARAMETER",
                                               "AccountId is invalid", false);
  return false;
}

}  // namespace

bool CheckRequest(const Model::GetRoleCredentialsRequest& request, Client::TAVError<Client::CoreErrors>& error) {
  return CheckAccountId(request.GetServiceRequestName(), request.GetAccountId(), error);
}

bool CheckRequest(const Model::ListAccountRolesRequest& request, Client::TAVError<Client::CoreErrors>& error) {
  return CheckAccountId(request.GetServiceRequestName(), request.GetAccountId(), error);
}

}  // namespace Portico
}  // namespace Tav
