/*
 * Runs the credential-fetching clients against a fake HTTP server on loopback and checks both what
 * they return and what they put on the wire. Replies are queued per path and served in order, so a
 * test queues first, calls the client and then reads the recorded requests. The fixture starts the
 * HTTP layer before each of its tests and drops it afterwards. Clients that build their own host
 * names reach the fake as a proxy, while the others get its URL directly. Failures come back as
 * empty payloads or blank credentials, so request counts and the captured log tell the cases
 * apart.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <vector>

#include <tav/core/http/http_client_factory.h>
#include <tav/core/internal/drover_metadata_client.h>
#include <tav/core/internal/keel_credentials_client.h>
#include <tav/core/internal/pylon_credentials_client.h>
#include <tav/core/internal/portico_credentials_client.h>
#include <tav/core/utils/date_time.h>
#include <tav/core/utils/json/json_serializer.h>

#include "../../utils/test_support.h"
#include "../loopback_support.h"

using namespace Tav::Internal;
using Tav::Http::HttpResponseCode;
using TavTest::FakeResponse;
using TavTest::HttpFake;
using TavTest::RecordedRequest;

namespace {

// The HTTP layer with its default factory, without touching libcurl's global state (the test
// program owns that).
class CredentialClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Tav::Http::SetInitCleanupCurlFlag(false);
    Tav::Http::InitHttp();
  }
  void TearDown() override { Tav::Http::CleanupHttp(); }

  // The default resource configuration pointed at nothing but loopback.
  static Tav::Client::ClientConfiguration ResourceConfig() {
    auto config = MakeDefaultHttpResourceClientConfiguration("test");
    config.region = "us-east-1";
    config.disableInstanceMetadata = false;
    return config;
  }

  // A configuration whose every request goes through the fake as a forward proxy, so that the
  // clients' real host names reach the loopback fake.
  Tav::Client::ClientConfiguration ProxiedConfig(const std::string& region = "us-east-1") {
    auto config = ResourceConfig();
    config.region = region;
    config.proxyHost = "127.0.0.1";
    config.proxyPort = static_cast<unsigned>(fake.Port());
    return config;
  }

  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const auto& request : fake.Requests()) paths.push_back(request.method + " " + request.target);
    return paths;
  }

  // A new fake per test, so queues and recorded requests don't carry over. Configurations hold
  // only its port and are of no use once the fixture is gone.
  HttpFake fake;
};

TEST_F(CredentialClientTest, ResourceClientRetriesTransferErrorsOnceAtOnce) {
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Warn);
  // The mode close drops the connection without a reply, which the client sees as a transfer
  // error, not as the 200 given here. Two entries cover the first attempt and its single retry.
  fake.Queue("/r", {FakeResponse{200, {}, "", "close"}, FakeResponse{200, {}, "", "close"}});
  TAVHttpResourceClient client(ResourceConfig(), "test");
  const auto result = client.GetResourceWithTAVWebServiceResult(fake.Url().c_str(), "/r", nullptr);
  EXPECT_EQ(result.GetPayload(), "");
  EXPECT_EQ(result.GetResponseCode(), HttpResponseCode::REQUEST_NOT_MADE);
  EXPECT_EQ(fake.Requests().size(), 2u);
  // Counting instead of searching shows that the last failure isn't followed by another wait: two
  // attempts, one warning.
  int warnings = 0;
  for (const auto& line : log->Lines()) {
    if (line.find("Request failed, now waiting 0 ms before attempting again.") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(log->Contains("Http request to retrieve credentials failed"));
}

TEST_F(CredentialClientTest, ResourceClientBacksOffByItsRetryStrategy) {
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Warn);
  auto config = ResourceConfig();
  // Three retries with a scale factor of 1 allow four attempts, so the fourth reply is the last
  // one that can be reached. The waits are 0 for the first retry, then 1 << 1 = 2 and 1 << 2 = 4
  // ms.
  config.retryStrategy = std::make_shared<Tav::Client::DefaultRetryStrategy>(3, 1);
  fake.Queue("/r", {FakeResponse{503, {}, "", ""}, FakeResponse{503, {}, "", ""}, FakeResponse{503, {}, "", ""},
                    FakeResponse{200, {}, "finally", ""}});
  TAVHttpResourceClient client(config, "test");
  EXPECT_EQ(client.GetResource(fake.Url().c_str(), "/r", nullptr), "finally");
  EXPECT_EQ(fake.Requests().size(), 4u);
  // Delays 0, then the scale factor doubled per retry.
  EXPECT_TRUE(log->Contains("Request failed, now waiting 0 ms before attempting again."));
  EXPECT_TRUE(log->Contains("Request failed, now waiting 2 ms before attempting again."));
  EXPECT_TRUE(log->Contains("Request failed, now waiting 4 ms before attempting again."));
}

TEST_F(CredentialClientTest, ResourceClientFailsAtOnceOnANonRetryableStatus) {
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Error);
  // A 404 ends the call at the first answer; unlike a dropped connection, its status is handed
  // back beside the empty payload.
  fake.Queue("/missing", {FakeResponse{404, {}, "", ""}});
  TAVHttpResourceClient client(ResourceConfig(), "test");
  const auto result = client.GetResourceWithTAVWebServiceResult(fake.Url().c_str(), "/missing", nullptr);
  EXPECT_EQ(result.GetPayload(), "");
  EXPECT_EQ(result.GetResponseCode(), HttpResponseCode::NOT_FOUND);
  EXPECT_EQ(fake.Requests().size(), 1u);
  EXPECT_TRUE(log->Contains("Http request to retrieve credentials failed with error code 404"));
  EXPECT_TRUE(log->Contains("Can not retrieve resource from " + fake.Url("/missing")));
}

TEST_F(CredentialClientTest, ResourceClientRequestShape) {
  TAVHttpResourceClient client(ResourceConfig(), "test");
  fake.Queue("/", {FakeResponse{200, {}, "", ""}});
  // A null path leads to a request for the root, and a null token leaves the authorization header
  // out.
  const auto empty = client.GetResourceWithTAVWebServiceResult(fake.Url().c_str(), nullptr, nullptr);
  EXPECT_EQ(empty.GetResponseCode(), HttpResponseCode::OK);  // 200 with empty body: empty payload
  EXPECT_EQ(empty.GetPayload(), "");
  EXPECT_EQ(client.GetResource(fake.Url().c_str(), "/t", "  token-value "), "");
  const auto wire = fake.Requests();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0].target, "/");
  EXPECT_FALSE(wire[0].HasHeader("authorization"));
  EXPECT_FALSE(wire[0].Header("user-agent").empty());
  EXPECT_EQ(wire[1].target, "/t");
  EXPECT_EQ(wire[1].Header("authorization"), "token-value");
  EXPECT_FALSE(wire[1].Header("user-agent").empty());
}

// --- instance metadata -------------------------------------------------------------------------

const char kCredentialsJson[] = "{\"AccessKeyId\":\"AKID\",\"SecretAccessKey\":\"SECRET\"}";

TEST_F(CredentialClientTest, MetadataTokenProtocol) {
  // Blanks and the line end around the token don't belong to it: the two reads that follow must
  // send it as the-token.
  fake.Queue("/latest/api/token", {FakeResponse{200, {}, "  the-token\n", ""}});
  // The roles are listed one per line. The client takes the first, role-a, and appends it to this
  // path for the final read; role-b is ignored.
  fake.Queue("/latest/meta-data/warden/security-credentials", {FakeResponse{200, {}, "role-a\nrole-b\n", ""}});
  fake.Queue("/latest/meta-data/warden/security-credentials/role-a", {FakeResponse{200, {}, kCredentialsJson, ""}});
  DroverMetadataClient client(fake.Url().c_str());
  EXPECT_EQ(client.GetDefaultCredentialsSecurely(), kCredentialsJson);
  const auto wire = fake.Requests();
  ASSERT_EQ(wire.size(), 3u);
  EXPECT_EQ(wire[0].method, "PUT");
  EXPECT_EQ(wire[0].Header("x-tav-drover-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(wire[1].Header("x-tav-drover-metadata-token"), "the-token");
  EXPECT_EQ(wire[2].target, "/latest/meta-data/warden/security-credentials/role-a");
  EXPECT_EQ(wire[2].Header("x-tav-drover-metadata-token"), "the-token");
}

TEST_F(CredentialClientTest, MetadataTokenStateMachine) {
  // One client serves all the steps, because the choice between token and token-less reads is
  // remembered in it. Splitting the steps over several clients would lose the state they check,
  // and reordering them would change it.
  DroverMetadataClient client(fake.Url().c_str());
  // A token request answered 400 gives nothing and does not fall back.
  fake.Queue("/latest/api/token", {FakeResponse{400, {}, "", ""}});
  EXPECT_EQ(client.GetDefaultCredentialsSecurely(), "");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"PUT /latest/api/token"}));

  // Answered 403 it falls back to token-less reads ...
  fake.Clear();
  fake.Queue("/latest/api/token", {FakeResponse{403, {}, "", ""}});
  fake.Queue("/latest/meta-data/warden/security-credentials", {FakeResponse{200, {}, "role-a", ""}});
  fake.Queue("/latest/meta-data/warden/security-credentials/role-a", {FakeResponse{200, {}, kCredentialsJson, ""}});
  EXPECT_EQ(client.GetDefaultCredentialsSecurely(), kCredentialsJson);
  auto wire = fake.Requests();
  ASSERT_EQ(wire.size(), 3u);
  EXPECT_FALSE(wire[1].HasHeader("x-tav-drover-metadata-token"));

  // ... and later calls take that path at once.
  fake.Clear();
  fake.Queue("/latest/meta-data/warden/security-credentials", {FakeResponse{200, {}, "role-a", ""}});
  fake.Queue("/latest/meta-data/warden/security-credentials/role-a", {FakeResponse{200, {}, kCredentialsJson, ""}});
  EXPECT_EQ(client.GetDefaultCredentialsSecurely(), kCredentialsJson);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /latest/meta-data/warden/security-credentials",
                                               "GET /latest/meta-data/warden/security-credentials/role-a"}));

  // A token-less read answered 401 gives nothing and switches back to the token protocol.
  fake.Clear();
  fake.Queue("/latest/meta-data/warden/security-credentials", {FakeResponse{401, {}, "", ""}});
  // This entry point skips the token in the current state, and the 401 answer is what changes
  // that: the next call through it must begin with a PUT.
  EXPECT_EQ(client.GetDefaultCredentials(), "");
  fake.Clear();
  fake.Queue("/latest/api/token", {FakeResponse{200, {}, "t2", ""}});
  fake.Queue("/latest/meta-data/warden/security-credentials", {FakeResponse{200, {}, "role-a", ""}});
  fake.Queue("/latest/meta-data/warden/security-credentials/role-a", {FakeResponse{200, {}, kCredentialsJson, ""}});
  EXPECT_EQ(client.GetDefaultCredentials(), kCredentialsJson);
  EXPECT_EQ(fake.Requests().front().method, "PUT");
}

TEST_F(CredentialClientTest, MetadataWithoutTokenlessPathUsesTheTokenEvenWhenItFailed) {
  auto config = ResourceConfig();
  // Rules out token-less reads, so a failed token request can't lead to them as the 403 does in
  // the test above.
  config.disableInstanceMetadataV1 = true;
  DroverMetadataClient client(config, fake.Url().c_str());
  EXPECT_EQ(client.GetDefaultCredentials(), "");  // the token-less read itself is forbidden
  // A refused token request leaves an empty token, and the client still goes on with the role
  // list. That list is empty here, so there is no third request for credentials.
  fake.Queue("/latest/api/token", {FakeResponse{404, {}, "", ""}});
  fake.Queue("/latest/meta-data/warden/security-credentials", {FakeResponse{200, {}, "", ""}});
  EXPECT_EQ(client.GetDefaultCredentialsSecurely(), "");
  const auto wire = fake.Requests();
  // Two requests in all also proves that the token-less call at the top sent nothing.
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_TRUE(wire[1].HasHeader("x-tav-drover-metadata-token"));
  EXPECT_EQ(wire[1].Header("x-tav-drover-metadata-token"), "");
}

TEST_F(CredentialClientTest, MetadataDisabledMakesNoRequest) {
  auto config = ResourceConfig();
  config.disableInstanceMetadata = true;
  DroverMetadataClient client(config, fake.Url().c_str());
  EXPECT_EQ(client.GetDefaultCredentials(), "");
  EXPECT_EQ(client.GetDefaultCredentialsSecurely(), "");
  EXPECT_EQ(client.GetCurrentRegion(), "");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(CredentialClientTest, MetadataRegionIsFetchedOnceEvenByConcurrentCallers) {
  fake.Queue("/latest/api/token", {FakeResponse{200, {}, "tok", ""}});
  fake.Queue("/latest/meta-data/warden/security-credentials", {FakeResponse{200, {}, "role-a", ""}});
  // The zone text is trimmed and loses its closing letter, giving xx-east-1. One reply is queued,
  // so callers after the first depend on the region the client has kept.
  fake.Queue("/latest/meta-data/placement/availability-zone", {FakeResponse{200, {}, " xx-east-1a\n", ""}});
  DroverMetadataClient client(fake.Url().c_str());
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 6; ++i) {
    // The async policy gives every call a thread of its own; the default one could put them off
    // until get() and run them one after the other, which would hide a race.
    callers.push_back(std::async(std::launch::async, [&client] { return client.GetCurrentRegion(); }));
  }
  for (auto& caller : callers) EXPECT_EQ(caller.get(), "xx-east-1");
  int regionRequests = 0;
  for (const auto& request : fake.Requests()) {
    if (request.target == "/latest/meta-data/placement/availability-zone") {
      ++regionRequests;
      EXPECT_EQ(request.Header("x-tav-drover-metadata-token"), "tok");
    }
  }
  EXPECT_EQ(regionRequests, 1);
}

TEST(MetadataRegionTest, ZoneToRegion) {
  EXPECT_EQ(RegionFromAvailabilityZone("xx-east-1a"), "xx-east-1");
  // The cut comes after the whole number, so 12b gives 12 and not 1. Text without a digit is
  // returned unchanged.
  EXPECT_EQ(RegionFromAvailabilityZone("xx-east-12b"), "xx-east-12");
  EXPECT_EQ(RegionFromAvailabilityZone("nodigits"), "nodigits");
  EXPECT_EQ(RegionFromAvailabilityZone(""), "");
}

TEST_F(CredentialClientTest, ProcessWideMetadataClientFollowsTheEnvironmentAndTheFactory) {
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Error);
  // The endpoint variable has to be out of the way, as it wins over the mode. The mode itself is
  // matched without regard to case.
  unsetenv("TAV_DROVER_METADATA_SERVICE_ENDPOINT");
  setenv("TAV_DROVER_METADATA_SERVICE_ENDPOINT_MODE", "IpV6", 1);
  InitDroverMetadataClient();
  ASSERT_NE(GetDroverMetadataClient(), nullptr);
  EXPECT_EQ(GetDroverMetadataClient()->GetEndpoint(), DROVER_METADATA_DEFAULT_IPV6_ENDPOINT);
  CleanupDroverMetadataClient();
  EXPECT_EQ(GetDroverMetadataClient(), nullptr);

  setenv("TAV_DROVER_METADATA_SERVICE_ENDPOINT_MODE", "ipv44", 1);
  InitDroverMetadataClient();
  EXPECT_EQ(GetDroverMetadataClient()->GetEndpoint(), "");
  EXPECT_TRUE(
      log->Contains("TAV_DROVER_METADATA_SERVICE_ENDPOINT_MODE can only be set to ipv4 or ipv6, received: ipv44"));
  CleanupDroverMetadataClient();

  // The mode is still the invalid ipv44 here, so getting the fake's URL back shows that a given
  // endpoint takes precedence.
  setenv("TAV_DROVER_METADATA_SERVICE_ENDPOINT", fake.Url().c_str(), 1);
  InitDroverMetadataClient();
  // The variables were read during the Init call, so the instance keeps its endpoint after they
  // are removed, and later tests don't inherit them.
  unsetenv("TAV_DROVER_METADATA_SERVICE_ENDPOINT");
  unsetenv("TAV_DROVER_METADATA_SERVICE_ENDPOINT_MODE");
  const auto before = GetDroverMetadataClient();
  EXPECT_EQ(before->GetEndpoint(), fake.Url());
  // Switching the factory re-creates an existing instance with clients of the new factory ...
  Tav::Http::SetHttpClientFactory(std::make_shared<Tav::Http::DefaultHttpClientFactory>());
  ASSERT_NE(GetDroverMetadataClient(), nullptr);
  EXPECT_NE(GetDroverMetadataClient(), before);
  // ... and creates none when there was none.
  CleanupDroverMetadataClient();
  Tav::Http::SetHttpClientFactory(std::make_shared<Tav::Http::DefaultHttpClientFactory>());
  EXPECT_EQ(GetDroverMetadataClient(), nullptr);
  // Clean-up of the HTTP layer releases the instance too.
  InitDroverMetadataClient();
  Tav::Http::CleanupHttp();
  EXPECT_EQ(GetDroverMetadataClient(), nullptr);
  Tav::Http::InitHttp();
}

// --- container credentials ---------------------------------------------------------------------

TEST_F(CredentialClientTest, ContainerClientUrlAndToken) {
  fake.SetDefault(FakeResponse{200, {}, kCredentialsJson, ""});
  const std::string bareHost = "127.0.0.1:" + std::to_string(fake.Port());
  // The host comes without a scheme and the path separately, and the client must join them into an
  // http URL. The second client gets the whole URL, query included, and no path.
  KeelCredentialsClient withPath(ResourceConfig(), "/v2/credentials/abc", bareHost.c_str(), "");
  EXPECT_EQ(withPath.GetKeelCredentials(), kCredentialsJson);
  KeelCredentialsClient fullUrl(ResourceConfig(), "", fake.Url("/full?x=1").c_str(), "Bearer-ish token");
  EXPECT_EQ(fullUrl.GetKeelCredentials(), kCredentialsJson);
  const auto wire = fake.Requests();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0].target, "/v2/credentials/abc");
  // An empty token means no authorization header at all, not one with an empty value.
  EXPECT_FALSE(wire[0].HasHeader("authorization"));
  EXPECT_EQ(wire[1].target, "/full?x=1");
  EXPECT_EQ(wire[1].Header("authorization"), "Bearer-ish token");
}

// --- web identity ------------------------------------------------------------------------------

TEST_F(CredentialClientTest, WebIdentityExchange) {
  // The secret holds an XML entity that must come out as a plain ampersand, and the expiration is
  // wrapped in line breaks and blanks that must not spoil its reading as a date.
  const char reply[] =
      "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
      "<AccessKeyId>AKID</AccessKeyId><SecretAccessKey>SE&amp;CRET</SecretAccessKey>"
      "<SessionToken>SESSION</SessionToken><Expiration>\n  2030-01-02T03:04:05Z \n</Expiration>"
      "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";
  // The first attempt's connection drops: the retry sends the same body again.
  fake.Queue("/", {FakeResponse{200, {}, "", "close"}, FakeResponse{200, {{"Content-Type", "text/xml"}}, reply, ""}});
  PylonCredentialsClient client(ProxiedConfig());
  EXPECT_EQ(client.GetEndpoint(), "http://pylon.us-east-1.tavcloud.com");
  // The values hold characters that mean something in a form body. Each is percent-encoded: space
  // as %20, / as %2F, + as %2B and = as %3D; a bare + would be read back as a space.
  const auto result = client.GetAssumeRoleWithWebIdentityCredentials({"session one", "role/locus", "a+b/c=="});
  EXPECT_EQ(result.creds.GetAccessKeyId(), "AKID");
  EXPECT_EQ(result.creds.GetSecretKey(), "SE&CRET");
  EXPECT_EQ(result.creds.GetSessionToken(), "SESSION");
  EXPECT_EQ(result.creds.GetExpiration().Millis(),
            Tav::Utils::DateTime("2030-01-02T03:04:05Z", Tav::Utils::DateFormat::ISO_8601).Millis());

  const auto wire = fake.Requests();
  ASSERT_EQ(wire.size(), 2u);
  const std::string body =
      "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleSessionName=session%20one"
      "&RoleLocus=role%2Flocus&WebIdentityToken=a%2Bb%2Fc%3D%3D";
  // Both attempts are compared in full. A body stream left at its end by the first send would give
  // an empty second body.
  for (const auto& request : wire) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "http://pylon.us-east-1.tavcloud.com/");
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.Header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.Header("content-length"), std::to_string(body.size()));
  }
}

TEST_F(CredentialClientTest, WebIdentityReplyShapes) {
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Warn);
  PylonCredentialsClient client(ProxiedConfig());
  // Served in order, one per call below: the result element as the root itself, a document with
  // other elements, and an empty body. Only the first gives a key, and its missing secret stays
  // blank.
  fake.Queue("/", {FakeResponse{200,
                                {},
                                "<AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>ROOT</AccessKeyId>"
                                "</Credentials></AssumeRoleWithWebIdentityResult>",
                                ""},
                   FakeResponse{200, {}, "<Other><Credentials><AccessKeyId>X</AccessKeyId></Credentials></Other>", ""},
                   FakeResponse{200, {}, "", ""}});
  const auto fromRoot = client.GetAssumeRoleWithWebIdentityCredentials({"s", "r", "t"});
  EXPECT_EQ(fromRoot.creds.GetAccessKeyId(), "ROOT");
  EXPECT_EQ(fromRoot.creds.GetSecretKey(), "");
  EXPECT_EQ(client.GetAssumeRoleWithWebIdentityCredentials({"s", "r", "t"}).creds.GetAccessKeyId(), "");
  EXPECT_EQ(client.GetAssumeRoleWithWebIdentityCredentials({"s", "r", "t"}).creds.GetAccessKeyId(), "");
  EXPECT_TRUE(log->Contains("Get an empty credential from pylon"));

  // Regions in China take the .com.cn suffix, and the scheme of the address follows the
  // configuration. Only the address is built here; no request is sent.
  auto china = ProxiedConfig("cn-northwest-1");
  china.scheme = Tav::Http::Scheme::HTTPS;
  EXPECT_EQ(PylonCredentialsClient(china).GetEndpoint(), "https://pylon.cn-northwest-1.tavcloud.com.cn");
}

// --- sign-on ------------------------------------------------------------------------------------

TEST_F(CredentialClientTest, SignOnRoleCredentials) {
  // Capturing from Trace up makes the absence checks below count for the detailed messages too.
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Trace);
  fake.Queue("/federation/credentials",
             {FakeResponse{200,
                           {},
                           "{\"roleCredentials\":{\"accessKeyId\":\"AKID\",\"secretAccessKey\":\"SSO-SECRET\","
                           "\"sessionToken\":\"SSO-TOKEN\",\"expiration\":1893456000000}}",
                           ""},
              FakeResponse{200, {}, "", ""}});
  PorticoCredentialsClient client(ProxiedConfig());
  const auto result = client.GetPorticoCredentials({"12+34", "Role,Name", "access-token"});
  EXPECT_EQ(result.creds.GetAccessKeyId(), "AKID");
  EXPECT_EQ(result.creds.GetSecretKey(), "SSO-SECRET");
  EXPECT_EQ(result.creds.GetSessionToken(), "SSO-TOKEN");
  // The reply gives the expiration in milliseconds since the epoch, so the number passes through
  // unscaled, unlike the ISO text in the web identity reply.
  EXPECT_EQ(result.creds.GetExpiration().Millis(), 1893456000000);

  const auto wire = fake.Requests();
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(
      wire[0].target,
      "http://portal.portico.us-east-1.tavcloud.com/federation/credentials?account_id=12%2B34&role_name=Role%2CName");
  EXPECT_EQ(wire[0].Header("x-crv-portico_bearer_token"), "access-token");
  EXPECT_FALSE(wire[0].HasHeader("authorization"));
  // Neither the reply's secrets nor the access token reach the log.
  EXPECT_FALSE(log->Contains("SSO-SECRET"));
  EXPECT_FALSE(log->Contains("SSO-TOKEN"));
  EXPECT_FALSE(log->Contains("access-token"));

  // Uses the second queued reply, a 200 with no body: the status alone isn't success, and the
  // result is blank with an error logged.
  const auto empty = client.GetPorticoCredentials({"1", "r", "t"});
  EXPECT_EQ(empty.creds.GetAccessKeyId(), "");
  EXPECT_TRUE(log->Contains("Failed to load credential from running. Error: "));

  auto china = ProxiedConfig("cn-north-1");
  PorticoCredentialsClient chinaClient(china);
  EXPECT_EQ(chinaClient.GetRoleCredentialsEndpoint(),
            "http://portal.portico.cn-north-1.tavcloud.com.cn/federation/credentials");
  EXPECT_EQ(chinaClient.GetTokenEndpoint(), "http://oidc.cn-north-1.tavcloud.com.cn/token");
}

TEST_F(CredentialClientTest, SignOnTokenRefresh) {
  fake.Queue("/token",
             {FakeResponse{200, {}, "{\"accessToken\":\"new-access\",\"expiresIn\":3600,\"idToken\":null}", ""}});
  PorticoCredentialsClient client(ProxiedConfig());
  // The second field, the client secret, is empty and must be left out of the JSON altogether,
  // rather than sent as an empty string.
  const auto result = client.CreateToken({"client-id", "", "refresh_token", "refresh-value"});
  EXPECT_EQ(result.accessToken, "new-access");
  EXPECT_EQ(result.expiresIn, 3600);
  // A null member and the ones absent from the reply both come out as empty text.
  EXPECT_EQ(result.idToken, "");
  EXPECT_EQ(result.refreshToken, "");
  EXPECT_EQ(result.tokenType, "");

  const auto wire = fake.Requests();
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].method, "POST");
  EXPECT_EQ(wire[0].target, "http://oidc.us-east-1.tavcloud.com/token");
  EXPECT_EQ(wire[0].Header("content-type"), "application/json");
  EXPECT_EQ(wire[0].body.find("clientSecret"), std::string::npos);
  // Parsing the body back keeps these checks independent of member order and spacing.
  const Tav::Utils::Json::JsonValue sent(wire[0].body);
  EXPECT_EQ(sent.View().GetString("clientId"), "client-id");
  EXPECT_EQ(sent.View().GetString("grantType"), "refresh_token");
  EXPECT_EQ(sent.View().GetString("refreshToken"), "refresh-value");
  EXPECT_NE(wire[0].body.find('\n'), std::string::npos);  // the readable, multi-line form
}

}  // namespace
