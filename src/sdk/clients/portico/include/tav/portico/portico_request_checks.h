// The portal's request tests that its model table cannot state: the account number of the requests
// that name an account. The generated client calls CheckRequest after the required fields are found
// set and before the endpoint is resolved; a request that fails it is not sent.
#pragma once

#include <string>

#include <tav/core/client/core_errors.h>
#include <tav/core/client/tav_error.h>
#include <tav/portico/model/get_role_credentials_request.h>
#include <tav/portico/model/list_account_roles_request.h>

namespace Tav {
namespace Portico {

// True for an account number of exactly twelve ASCII digits.
bool IsValidAccountId(const std::string& accountId);

// True when the request's account number is valid; otherwise logs "Required field: AccountId has
// invalid value" under the operation's name, fills `error` (6, "INVALID_PARAMETER", "AccountId is
// invalid", not retryable) and returns false.
bool CheckRequest(const Model::GetRoleCredentialsRequest& request, Client::TAVError<Client::CoreErrors>& error);
bool CheckRequest(const Model::ListAccountRolesRequest& request, Client::TAVError<Client::CoreErrors>& error);

}  // namespace Portico
}  // namespace Tav
