// The sign-on portal's client against the local REST-JSON service: the four unsigned calls with their
// query strings and bearer-token header, the refusals made before sending, service errors by name,
// the rule set's branches, the lifecycle, and no token or credential in any log line.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <tav/portico/portico_client.h>
#include <tav/portico/portico_error_marshaller.h>

#include "rest_json_service_support.h"
#include "support/endpoint_rules.h"
#include "support/service_client_fixture.h"

namespace {

using namespace Tav::Portico;
using namespace Tav::Portico::Model;
using RestJsonTest::LocalRestJsonService;
using RestJsonTest::LogScope;
using Tav::Utils::Logging::LogLevel;

// Exact request counts and request ids in these tests assume that the fixture starts each one with
// a cleared service.
class PorticoClientTest : public quarry_test::ServiceClientFixture<PorticoClientTest, LocalRestJsonService> {
 public:
  static LocalRestJsonService* StartFake() { return new LocalRestJsonService("portico"); }

 protected:
  // Built with keys on purpose: the portal's calls stay unsigned all the same.
  std::unique_ptr<PorticoClient> Client(const std::string& endpoint = "") const {
    // An empty endpoint means the running fake, so a plain Client() never goes to a real host.
    return std::make_unique<PorticoClient>(
        Tav::Auth::TAVCredentials(LocalRestJsonService::kAccessKey, LocalRestJsonService::kSecretKey),
        Configuration(endpoint.empty() ? s_fake->Endpoint() : endpoint));
  }
  // Fills in all three required fields with valid values, so a test changes just the one it is
  // about. The token comes first because the fake also reads error instructions from it.
  static GetRoleCredentialsRequest Credentials(const std::string& token, const std::string& account = "123456789012") {
    return GetRoleCredentialsRequest().WithRoleName("R").WithAccountId(account).WithAccessToken(token);
  }
};

TEST_F(PorticoClientTest, RoleCredentialsComeFromAnUnsignedGetWithTheBearerToken) {
  auto client = Client();
  const auto outcome = client->GetRoleCredentials(Credentials("token-1"));
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  const auto& credentials = outcome.GetResult().GetRoleCredentials();
  EXPECT_EQ(credentials.GetAccessKeyId(), "QTMPPORTICO");
  EXPECT_EQ(credentials.GetSecretAccessKey(), "portico-secret-key");
  EXPECT_EQ(credentials.GetSessionToken(), "portico-session-token");
  // The value is larger than 32 bits can hold, which is why the literal is long long and the field
  // has to be 64 bits wide.
  EXPECT_EQ(credentials.GetExpiration(), 1893456000000LL);
  EXPECT_EQ(outcome.GetResult().GetRequestId(), "portico-req-1");

  const auto sent = s_fake->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, "/federation/credentials");
  // The token is not part of the query; it travels in a header of its own, checked on the next
  // line.
  EXPECT_EQ(sent[0].query, "role_name=R&account_id=123456789012");
  EXPECT_EQ(sent[0].Header("x-crv-portico_bearer_token"), "token-1");
  EXPECT_EQ(sent[0].Header("x-crv-api-version"), "2019-06-10");
  EXPECT_EQ(sent[0].Header("content-type"), "application/json");
  // No authorization header means no signature was made, although the client holds a key pair.
  EXPECT_FALSE(sent[0].HasHeader("authorization"));
  EXPECT_EQ(sent[0].body, "");
}

TEST_F(PorticoClientTest, ListingsArePagedByTheCallerAndLogoutCarriesTheHeaderOnly) {
  auto client = Client();
  // Zero is a value that was set, so it is sent as max_result=0 and not taken for "no limit
  // given".
  const auto first = client->ListAccountRoles(
      ListAccountRolesRequest().WithAccessToken("t").WithAccountId("123456789012").WithMaxResults(0));
  ASSERT_TRUE(first.IsSuccess()) << first.GetError().GetMessage();
  ASSERT_EQ(first.GetResult().GetRoleList().size(), 2u);
  EXPECT_EQ(first.GetResult().GetRoleList()[0].GetRoleName(), "admin");
  // The second role comes without an account id, and the flag shows that the field was absent,
  // which an empty string alone could not.
  EXPECT_FALSE(first.GetResult().GetRoleList()[1].AccountIdHasBeenSet());
  // The client does not follow pages itself: the caller copies the token of the first reply into
  // the next request. The negative limit goes out as it is, since the client does not check its
  // range.
  const auto second = client->ListAccountRoles(ListAccountRolesRequest()
                                                   .WithAccessToken("t")
                                                   .WithAccountId("123456789012")
                                                   .WithNextToken(first.GetResult().GetNextToken())
                                                   .WithMaxResults(-5));
  ASSERT_EQ(second.GetResult().GetRoleList().size(), 1u);
  // An empty next token marks the last page and is where a caller's paging loop ends.
  EXPECT_TRUE(second.GetResult().GetNextToken().empty());

  const auto accounts = client->ListAccounts(ListAccountsRequest().WithAccessToken("t"));
  ASSERT_TRUE(accounts.IsSuccess());
  EXPECT_EQ(accounts.GetResult().GetAccountList()[0].GetEmailAddress(), "a@example.com");
  EXPECT_EQ(accounts.GetResult().GetNextToken(), "p2");
  EXPECT_TRUE(client->Logout(LogoutRequest().WithAccessToken("t")).IsSuccess());

  const auto sent = s_fake->Requests();
  ASSERT_EQ(sent.size(), 4u);
  // Query parameters follow the client's own order of next_token, max_result and account_id,
  // whatever the order of the setter calls. A parameter that was not set is left out, as
  // next_token is here.
  EXPECT_EQ(sent[0].path + "?" + sent[0].query, "/assignment/roles?max_result=0&account_id=123456789012");
  EXPECT_EQ(sent[1].query, "next_token=p2&max_result=-5&account_id=123456789012");
  // The question mark is added by the test, so a text that ends with it proves that the query is
  // empty.
  EXPECT_EQ(sent[2].method + " " + sent[2].path + "?" + sent[2].query, "GET /assignment/accounts?");
  EXPECT_EQ(sent[3].method + " " + sent[3].path + "?" + sent[3].query, "POST /logout?");
  EXPECT_EQ(sent[3].Header("x-crv-portico_bearer_token"), "t");
  EXPECT_EQ(sent[3].body, "");
  for (const auto& request : sent) EXPECT_FALSE(request.HasHeader("authorization"));
}

TEST_F(PorticoClientTest, RefusalsBeforeSending) {
  auto client = Client();
  auto shutDown = Client();
  // Has to happen before the table below, whose rows make their calls while it is being
  // initialized.
  PorticoClient::ShutdownSdkClient(shutDown.get(), 0);
  // The endpoint must be empty as well as the region, because a custom endpoint would resolve
  // without any region and the call would not be refused.
  auto noRegion = Configuration("");
  noRegion.region = "";
  PorticoClient unplaced(noRegion);
  const std::string invalid = "Required field: AccountId has invalid value";
  // The rows also pin the order of the checks. A client that was shut down answers first, even
  // when fields are missing. Then role name, account and token must be present, in that order: the
  // "no token" row has the malformed account "1" and still reports the token. Only then is the
  // account's form tested. The rows with a letter and a space are twelve characters long, so their
  // length cannot be what refuses them. Row 1 is read again by index below, so moving rows means
  // changing that index.
  const struct {
    const char* what;
    GetRoleCredentialsOutcome outcome;
    int type;
    const char* exception;
    const char* message;
    std::string logLine;
  } cases[] = {
      {"nothing set", client->GetRoleCredentials(GetRoleCredentialsRequest()), 9, "MISSING_PARAMETER",
       "Missing required field [RoleName]", "Required field: RoleName, is not set"},
      {"no account", client->GetRoleCredentials(GetRoleCredentialsRequest().WithRoleName("R")), 9, "MISSING_PARAMETER",
       "Missing required field [AccountId]", "Required field: AccountId, is not set"},
      {"no token", client->GetRoleCredentials(GetRoleCredentialsRequest().WithRoleName("R").WithAccountId("1")), 9,
       "MISSING_PARAMETER", "Missing required field [AccessToken]", "Required field: AccessToken, is not set"},
      {"eleven digits", client->GetRoleCredentials(Credentials("t", "12345678901")), 6, "INVALID_PARAMETER",
       "AccountId is invalid", invalid},
      {"a letter", client->GetRoleCredentials(Credentials("t", "12345678901a")), 6, "INVALID_PARAMETER",
       "AccountId is invalid", invalid},
      {"a space", client->GetRoleCredentials(Credentials("t", "123456 89012")), 6, "INVALID_PARAMETER",
       "AccountId is invalid", invalid},
      {"no region", unplaced.GetRoleCredentials(Credentials("t")), 103, "CoreErrors::ENDPOINT_RESOLUTION_FAILURE",
       "Invalid Configuration: Missing Region", "Invalid Configuration: Missing Region"},
      {"shut down, fields missing", shutDown->GetRoleCredentials(GetRoleCredentialsRequest()), 25, "NOT_INITIALIZED",
       "Client is not initialized or already terminated",
       "Unable to call GetRoleCredentials: client is not initialized (or already terminated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.outcome.IsSuccess());
    EXPECT_EQ(static_cast<int>(c.outcome.GetError().GetErrorType()), c.type);
    EXPECT_EQ(c.outcome.GetError().GetExceptionName(), c.exception);
    EXPECT_EQ(c.outcome.GetError().GetMessage(), c.message);
    // Repeating the same call could not succeed, so none of these refusals is marked for a retry.
    EXPECT_FALSE(c.outcome.GetError().ShouldRetry());
  }
  // The access token is tested before the account of a role listing.
  const auto roles = client->ListAccountRoles(ListAccountRolesRequest());
  EXPECT_EQ(roles.GetError().GetMessage(), "Missing required field [AccessToken]");
  // The listing applies the same account check once the token is present.
  const auto badAccount = client->ListAccountRoles(ListAccountRolesRequest().WithAccessToken("t").WithAccountId("1"));
  EXPECT_EQ(badAccount.GetError().GetMessage(), "AccountId is invalid");
  EXPECT_EQ(client->Logout(LogoutRequest()).GetError().GetMessage(), "Missing required field [AccessToken]");
  // Covers the table and the three calls after it: each was refused before anything was sent.
  EXPECT_TRUE(s_fake->Requests().empty());

  // The log line of each refusal, under the operation's name; twelve digits with leading zeros pass.
  LogScope logs;
  // The recording starts only now, so the calls made for the table are not in it and exactly these
  // two refusals are expected.
  client->GetRoleCredentials(GetRoleCredentialsRequest().WithRoleName("R"));
  client->GetRoleCredentials(Credentials("t", "1234"));
  const auto lines = logs.log->Tagged("GetRoleCredentials");
  ASSERT_EQ(lines.size(), 2u);
  // Lines are kept in the order they were logged, so the first belongs to the missing account and
  // the second to the four-digit one.
  EXPECT_EQ(lines[0].text, cases[1].logLine);
  EXPECT_EQ(lines[1].text, invalid);
  EXPECT_EQ(lines[1].level, LogLevel::Error);
  EXPECT_TRUE(client->GetRoleCredentials(Credentials("t", "000000000001")).IsSuccess());
}

TEST_F(PorticoClientTest, ErrorRepliesMapByName) {
  auto client = Client();
  // The first three names are the service's own, numbered from 129, and only the throttling error
  // may be retried. The last resolves to one of the error types shared by all clients.
  const struct {
    const char* name;
    int type;
    bool retryable;
  } cases[] = {
      {"InvalidRequestException", 129, false},
      {"TooManyRequestsException", 130, true},
      {"UnauthorizedException", 131, false},
      {"ResourceNotFoundException", static_cast<int>(Tav::Client::CoreErrors::RESOURCE_NOT_FOUND), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bearer token carries the instruction for the fake, for example
    // "error:UnauthorizedException:400"; the other fields stay valid so that the request passes
    // the client's checks and is sent.
    const auto outcome = client->GetRoleCredentials(Credentials(std::string("error:") + c.name + ":400"));
    ASSERT_FALSE(outcome.IsSuccess());
    EXPECT_EQ(static_cast<int>(outcome.GetError().GetErrorType()), c.type);
    EXPECT_EQ(outcome.GetError().GetExceptionName(), c.name);
    EXPECT_EQ(outcome.GetError().ShouldRetry(), c.retryable);
  }
  // Asked directly, the service's mapper does not know this name and gives 100, while the client
  // call above gave the shared type. The client therefore needs a further lookup beyond this
  // mapper for shared names.
  EXPECT_EQ(static_cast<int>(PorticoErrorMapper::GetErrorForName("ResourceNotFoundException").GetErrorType()), 100);
}

TEST_F(PorticoClientTest, EveryBranchOfTheRuleSet) {
  // As the size includes the terminating null, it is one more than the string length: 3718 + 1 =
  // 3719.
  EXPECT_EQ(PorticoEndpointRules::RulesBlobStrLen, 3718u);
  EXPECT_EQ(PorticoEndpointRules::RulesBlobSize, 3719u);
  // A row is region, custom endpoint, FIPS, dual-stack and the expected URL or error. The -fips
  // suffix goes on the sso label and not on portal. For cn-north-1, dual-stack alone changes the
  // domain and adding FIPS changes the label too, so the two flags act independently. The
  // us-iso-east-1 rows show that a partition without support gives an error and does not fall back
  // to a plain host.
  quarry_test::ExpectEndpointRules<Endpoint::PorticoEndpointProvider>({
      {"us-east-1", "https://sso.example", true, false,
       "Invalid Configuration: FIPS and custom endpoint are not supported"},
      {"us-east-1", "https://sso.example", false, true,
       "Invalid Configuration: Dualstack and custom endpoint are not supported"},
      {"", "https://sso.example/base", false, false, "https://sso.example/base"},
      {"", "", false, false, "Invalid Configuration: Missing Region"},
      {"us-east-1", "", false, false, "https://portal.sso.us-east-1.corvane-cloud.com"},
      {"us-east-1", "", true, false, "https://portal.sso-fips.us-east-1.corvane-cloud.com"},
      {"us-gov-west-1", "", true, false, "https://portal.sso.us-gov-west-1.corvane.cloud"},
      {"cn-north-1", "", true, true, "https://portal.sso-fips.cn-north-1.api.corvane-cloud.com.cn"},
      {"cn-north-1", "", false, true, "https://portal.sso.cn-north-1.api.corvane-cloud.com.cn"},
      {"us-iso-east-1", "", true, true,
       "FIPS and DualStack are enabled, but this partition does not support one or both"},
      {"us-iso-east-1", "", false, true, "DualStack is enabled but this partition does not support DualStack"},
  });
}

TEST_F(PorticoClientTest, NeitherTheTokenNorTheCredentialsReachTheLog) {
  auto client = Client();
  // Recording begins after the client exists, so what is searched is the output of the one call
  // below.
  LogScope logs;
  ASSERT_TRUE(client->GetRoleCredentials(Credentials("SECRET-BEARER-TOKEN")).IsSuccess());
  // Guards against a silent pass: an empty recording would satisfy the loops without testing
  // anything.
  ASSERT_FALSE(logs.log->Lines().empty());
  for (const auto& line : logs.log->Lines()) {
    // The first text is sent in the request header; the other two come back in the reply, as the
    // role credentials test shows, so both directions are covered.
    for (const char* secret : {"SECRET-BEARER-TOKEN", "portico-secret-key", "portico-session-token"}) {
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.tag << ": " << line.text;
    }
  }
}

}  // namespace
