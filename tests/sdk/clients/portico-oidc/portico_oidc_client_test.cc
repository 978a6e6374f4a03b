// The sign-on OIDC service's client against the local REST-JSON service: the unsigned registration,
// device-authorization and token calls with their camelCase bodies, the signed identity-propagation
// token call, service errors by name with the modeled exceptions, the rule set's branches, the
// lifecycle, and no secret in any log line.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <tav/core/utils/json/json_serializer.h>
#include <tav/portico_oidc/portico_oidc_client.h>

#include "rest_json_service_support.h"
#include "support/endpoint_rules.h"
#include "support/service_client_fixture.h"

namespace {

using namespace Tav::PorticoOIDC;
using namespace Tav::PorticoOIDC::Model;
using RestJsonTest::LocalRestJsonService;
using RestJsonTest::LogScope;

// Parses and rewrites a body without whitespace, so a comparison depends on fields and their order
// but not on the indentation the client sends.
std::string Compact(const std::string& body) { return Tav::Utils::Json::JsonValue(body).View().WriteCompact(); }

// The tests count received requests exactly, so they rely on the fixture giving each of them an
// empty request list.
class PorticoOIDCClientTest : public quarry_test::ServiceClientFixture<PorticoOIDCClientTest, LocalRestJsonService> {
 public:
  static LocalRestJsonService* StartFake() { return new LocalRestJsonService("portico-oidc"); }

 protected:
  // Only the secret can be changed; the access key id stays the one the service knows, so a wrong
  // secret shows up as a bad signature and not as an unknown key.
  std::unique_ptr<PorticoOIDCClient> Client(const std::string& secret = LocalRestJsonService::kSecretKey) const {
    return std::make_unique<PorticoOIDCClient>(Tav::Auth::TAVCredentials(LocalRestJsonService::kAccessKey, secret),
                                               Configuration());
  }
};

TEST_F(PorticoOIDCClientTest, TheDeviceFlowsCallsAreUnsignedPostsWithCamelCaseBodies) {
  auto client = Client();  // built with keys: these calls stay unsigned all the same
  const auto registered = client->RegisterClient(
      RegisterClientRequest().WithClientName("quarry-odbc").WithClientType("public").WithScopes({}));
  ASSERT_TRUE(registered.IsSuccess()) << registered.GetError().GetMessage();
  EXPECT_EQ(registered.GetResult().GetClientSecret(), "client-secret-1");
  EXPECT_EQ(registered.GetResult().GetClientIdIssuedAt(), 1700000000);  // digits sent as a JSON string
  EXPECT_EQ(registered.GetResult().GetClientSecretExpiresAt(), 1707776000);
  const auto device = client->StartDeviceAuthorization(StartDeviceAuthorizationRequest()
                                                           .WithClientId("client-1")
                                                           .WithClientSecret("client-secret-1")
                                                           .WithStartUrl("https://start.example"));
  ASSERT_TRUE(device.IsSuccess());
  EXPECT_EQ(device.GetResult().GetUserCode(), "ABCD-EFGH");
  EXPECT_EQ(device.GetResult().GetExpiresIn(), 600);
  EXPECT_EQ(device.GetResult().GetInterval(), 0);  // a JSON string is no 32-bit number
  const auto token = client->CreateToken(CreateTokenRequest()
                                             .WithClientId("client-1")
                                             .WithGrantType("urn:ietf:params:oauth:grant-type:device_code")
                                             .WithDeviceCode("device-code-1"));
  ASSERT_TRUE(token.IsSuccess());
  EXPECT_EQ(token.GetResult().GetAccessToken(), "device-access-token");
  EXPECT_EQ(token.GetResult().GetExpiresIn(), 28800);
  // The token call is the third request of this test, after registration and device authorization,
  // and the reply's id ends in that number.
  EXPECT_EQ(token.GetResult().GetRequestId(), "oidc-req-3");
  EXPECT_TRUE(client->CreateToken(CreateTokenRequest()).IsSuccess());  // an empty request is still sent

  const auto sent = s_fake->Requests();
  // Stops the test on a wrong count, because the indexes below would otherwise run past the end of
  // the vector.
  ASSERT_EQ(sent.size(), 4u);
  // Rows follow the order of the calls above. The empty scopes list appears as [] because it was
  // set, even though it has no entries. The fourth request has no row and is checked after the
  // loop.
  const struct {
    const char* path;
    const char* body;
  } expected[] = {
      {"/client/register", R"({"clientName":"quarry-odbc","clientType":"public","scopes":[]})"},
      {"/device_authorization",
       R"({"clientId":"client-1","clientSecret":"client-secret-1","startUrl":"https://start.example"})"},
      {"/token",
       R"({"clientId":"client-1","grantType":"urn:ietf:params:oauth:grant-type:device_code","deviceCode":"device-code-1"})"},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(sent[i].method, "POST");
    EXPECT_EQ(sent[i].path, expected[i].path);
    EXPECT_EQ(sent[i].query, "");
    EXPECT_EQ(Compact(sent[i].body), expected[i].body);
    EXPECT_EQ(sent[i].Header("content-type"), "application/json");
    EXPECT_EQ(sent[i].Header("x-crv-api-version"), "2019-06-10");
    EXPECT_FALSE(sent[i].HasHeader("authorization"));
  }
  // Compared without Compact, so this also pins the raw text: an object with no fields set is
  // still written over two lines with a final newline.
  EXPECT_EQ(sent[3].body, "{\n}\n");
}

TEST_F(PorticoOIDCClientTest, TheWardenTokenCallIsSignedForTheOAuthServiceAndAWrongKeyIsRefused) {
  CreateTokenWithWardenRequest request;
  request.SetClientId("app-1");
  request.SetGrantType("urn:ietf:params:oauth:grant-type:jwt-bearer");
  request.SetScope({"openid"});
  request.SetAssertion("jwt-assertion");
  request.SetRequestedTokenType("urn:ietf:params:oauth:token-type:access_token");
  // The order of fields belongs to the serializer, not to the setter calls: scope was set before
  // assertion but is written after it.
  EXPECT_EQ(Compact(request.SerializePayload()),
            R"({"clientId":"app-1","grantType":"urn:ietf:params:oauth:grant-type:jwt-bearer",)"
            R"("assertion":"jwt-assertion","scope":["openid"],)"
            R"("requestedTokenType":"urn:ietf:params:oauth:token-type:access_token"})");

  const auto outcome = Client()->CreateTokenWithWarden(request);
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  EXPECT_EQ(outcome.GetResult().GetIdToken(), "warden-id-token");
  // The list keeps one entry for each array element, even one that is not a string, so the size
  // stays 3 and the odd element reads as empty text.
  ASSERT_EQ(outcome.GetResult().GetScope().size(), 3u);
  EXPECT_EQ(outcome.GetResult().GetScope()[1], "");  // a number in the array
  const auto sent = s_fake->Requests();
  ASSERT_EQ(sent.size(), 1u);
  // The path is the same as that of the unsigned token call; the query string is what sets this
  // operation apart.
  EXPECT_EQ(sent[0].method + " " + sent[0].path + "?" + sent[0].query, "POST /token?tav_warden=t");
  // The credential scope carries the region and then the signing name portico-oauth, which is not
  // the oidc label used in the endpoint host.
  EXPECT_NE(sent[0].Header("authorization").find("/us-east-1/portico-oauth/tav4_request"), std::string::npos);

  // Sends the identical request through a client with another secret, so the signature is the only
  // thing that can cause the refusal.
  const auto refused = Client("not-the-secret")->CreateTokenWithWarden(request);
  ASSERT_FALSE(refused.IsSuccess());
  EXPECT_EQ(refused.GetError().GetExceptionName(), "InvalidSignatureException");
}

TEST_F(PorticoOIDCClientTest, ErrorRepliesMapByNameAndCarryTheModeledException) {
  auto client = Client();
  // The device code "pending" selects the fake's authorization-pending reply.
  const auto pending = client->CreateToken(CreateTokenRequest().WithClientId("client-1").WithDeviceCode("pending"));
  ASSERT_FALSE(pending.IsSuccess());
  // Such numbers have meaning only together with the service: in the portal client 129 stands for
  // InvalidRequestException.
  EXPECT_EQ(static_cast<int>(pending.GetError().GetErrorType()), 129);
  // The client will not repeat a pending call by itself, so a caller waiting for the user's
  // approval has to poll.
  EXPECT_FALSE(pending.GetError().ShouldRetry());
  // The template argument has to be the exception that matches the error received. The
  // has-been-set flag then tells a description absent from the reply from one that is empty.
  const auto modeled = pending.GetError().GetModeledError<AuthorizationPendingException>();
  EXPECT_EQ(modeled.GetError(), "authorization_pending");
  EXPECT_FALSE(modeled.ErrorDescriptionHasBeenSet());

  // The names from ExpiredTokenException to UnsupportedGrantTypeException have numbers of this
  // service's own, 130 to 139. SlowDownException and AccessDeniedException fall outside that run,
  // and the slow-down is the one row a client may retry. The last row is a name the client does
  // not know, which ends as 100 and is not retried.
  const struct {
    const char* name;
    int type;
    bool retryable;
  } cases[] = {
      {"ExpiredTokenException", 130, false},
      {"InternalServerException", 131, false},
      {"InvalidClientException", 132, false},
      {"InvalidClientMetadataException", 133, false},
      {"InvalidGrantException", 134, false},
      {"InvalidRequestException", 135, false},
      {"InvalidRequestRegionException", 136, false},
      {"InvalidScopeException", 137, false},
      {"UnauthorizedClientException", 138, false},
      {"UnsupportedGrantTypeException", 139, false},
      {"SlowDownException", 19, true},
      {"AccessDeniedException", 15, false},
      {"NoSuchThingException", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake takes the error to answer with from the client id, here for example
    // "error:SlowDownException:400", so one operation can exercise every row.
    const auto failed = client->CreateToken(CreateTokenRequest().WithClientId(std::string("error:") + c.name + ":400"));
    ASSERT_FALSE(failed.IsSuccess());
    EXPECT_EQ(static_cast<int>(failed.GetError().GetErrorType()), c.type);
    EXPECT_EQ(failed.GetError().ShouldRetry(), c.retryable);
    // A failed outcome still holds a default result, so reading the token is allowed and gives
    // empty text.
    EXPECT_TRUE(failed.GetResult().GetAccessToken().empty());
  }
}

TEST_F(PorticoOIDCClientTest, EveryBranchOfTheRuleSetAndTheLifecycle) {
  // The size counts the terminating null as well, 3688 + 1 = 3689; both numbers must move together
  // when the rule set changes.
  EXPECT_EQ(PorticoOIDCEndpointRules::RulesBlobStrLen, 3688u);
  EXPECT_EQ(PorticoOIDCEndpointRules::RulesBlobSize, 3689u);
  // Each row gives region, custom endpoint, FIPS, dual-stack and then the expected URL or error
  // text. The second row has no region yet reports the dual-stack conflict, so a custom endpoint
  // is looked at before the region is required. The third shows that a custom endpoint needs no
  // region and keeps its path. FIPS normally adds -fips to the host, but us-gov-west-1 keeps the
  // plain name.
  quarry_test::ExpectEndpointRules<Endpoint::PorticoOIDCEndpointProvider>({
      {"us-east-1", "https://oidc.example", true, false,
       "Invalid Configuration: FIPS and custom endpoint are not supported"},
      {"", "https://oidc.example", false, true,
       "Invalid Configuration: Dualstack and custom endpoint are not supported"},
      {"", "https://oidc.example/base", false, false, "https://oidc.example/base"},
      {"", "", false, false, "Invalid Configuration: Missing Region"},
      {"us-east-1", "", false, false, "https://oidc.us-east-1.corvane-cloud.com"},
      {"us-east-1", "", true, false, "https://oidc-fips.us-east-1.corvane-cloud.com"},
      {"us-gov-west-1", "", true, false, "https://oidc.us-gov-west-1.corvane.cloud"},
      {"cn-north-1", "", true, true, "https://oidc-fips.cn-north-1.api.corvane-cloud.com.cn"},
      {"us-iso-east-1", "", true, true,
       "FIPS and DualStack are enabled, but this partition does not support one or both"},
      {"us-iso-east-1", "", false, true, "DualStack is enabled but this partition does not support DualStack"},
  });

  auto client = Client();
  // Shutting down ends the client's service but not the object: the unique_ptr still owns it, and
  // later calls return an error.
  PorticoOIDCClient::ShutdownSdkClient(client.get(), -1);
  const auto refused = client->StartDeviceAuthorization(StartDeviceAuthorizationRequest());
  ASSERT_FALSE(refused.IsSuccess());
  EXPECT_EQ(static_cast<int>(refused.GetError().GetErrorType()), 25);
  EXPECT_EQ(refused.GetError().GetExceptionName(), "NOT_INITIALIZED");
  EXPECT_EQ(refused.GetError().GetMessage(), "Client is not initialized or already terminated");
  // The refusal is made inside the client, so nothing may have reached the service.
  EXPECT_TRUE(s_fake->Requests().empty());
}

TEST_F(PorticoOIDCClientTest, NoSecretOfABodyOrReplyReachesTheLog) {
  auto client = Client();
  // Opened after the client is built, so the recorded lines come from the calls below and not from
  // construction.
  LogScope logs;
  ASSERT_TRUE(client->StartDeviceAuthorization(StartDeviceAuthorizationRequest().WithClientSecret("SECRET-CLIENT"))
                  .IsSuccess());
  ASSERT_TRUE(client->CreateToken(CreateTokenRequest().WithDeviceCode("SECRET-DEVICE-CODE")).IsSuccess());
  ASSERT_TRUE(
      client->CreateTokenWithWarden(CreateTokenWithWardenRequest().WithAssertion("SECRET-ASSERTION")).IsSuccess());
  // With no lines recorded the loops below would check nothing and still pass.
  ASSERT_FALSE(logs.log->Lines().empty());
  for (const auto& line : logs.log->Lines()) {
    // The SECRET values are those the requests above send; the others are of the kind the fake
    // answers with, such as device-access-token.
    for (const char* secret :
         {"SECRET-CLIENT", "SECRET-DEVICE-CODE", "SECRET-ASSERTION", "device-code-1", "device-access-token",
          "device-id-token", "device-refresh-token", "warden-access-token"}) {
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.tag << ": " << line.text;
    }
  }
}

}  // namespace
