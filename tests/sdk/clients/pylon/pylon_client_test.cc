// The token service's client against the local token service (tests/fakes/pylon_service.py, which
// checks every signature): the role operations' bodies on the wire and their parsed replies, XML
// error documents mapped to the service's codes, the endpoint rule set's branches and messages,
// presigned URLs, and the client's lifecycle (shutdown, calls in flight, telemetry without
// histograms).
#include <gtest/gtest.h>

#include "support/sdk_scope.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <tav/pylon/pylon_client.h>
#include <tav/pylon/pylon_endpoint_provider.h>
#include <tav/pylon/pylon_error_marshaller.h>

#include "support/fake_process.h"
#include "support/service_client_fixture.h"

namespace {

using namespace Tav::Pylon;
using namespace Tav::Pylon::Model;
namespace tracing = trellis::components::tracing;

// The fake gets this pair on its command line and Client() signs with it by default, so both sides
// must keep the same values or the calls expected to succeed would fail their signature check.
constexpr const char* kAccessKey = "AKIDPYLON";
constexpr const char* kSecretKey = "pylon/secret+key";

// The local token service; a test starts with no requests recorded.
class PylonFake : public quarry_test::FakeProcess {
 public:
  // PYLON_FAKES_DIR has to be a string literal supplied by the build, because it is joined to the
  // script name by literal concatenation.
  PylonFake()
      : FakeProcess({PYLON_FAKES_DIR "/pylon_service.py", "--access-key", kAccessKey, "--secret-key", kSecretKey,
                     "--lifetime", "600"}) {}
  // Sends a GET to a control path of the fake and drops the reply. The comparison of Requests()
  // with "[]" further down depends on the record having been emptied before that test.
  void Clear() const { Get("/__clear"); }
};

// Passing itself to the base template lets the base reach StartFake() without a virtual call. The
// helpers below talk to the process through the inherited s_fake.
class PylonClientTest : public quarry_test::ServiceClientFixture<PylonClientTest, PylonFake> {
 public:
  // Returns a plain owning pointer; whoever calls this takes over the process object.
  static PylonFake* StartFake() { return new PylonFake(); }

 protected:
  // Hides the base function of the same name in order to take std::string arguments and a default
  // region.
  static Tav::Client::ClientConfiguration Configuration(const std::string& endpoint,
                                                        const std::string& region = "eu-west-1") {
    // The qualification is needed: an unqualified call would choose this very function again,
    // since region.c_str() converts back to std::string, and would recurse without end.
    return ServiceClientFixture::Configuration(endpoint, region.c_str());
  }
  // Builds a new client aimed at the fake on each call, so a test can shut one down without
  // affecting another. A different secret makes the fake reject the signature, and a different
  // region changes what the request is signed for.
  std::unique_ptr<PylonClient> Client(const std::string& secret = kSecretKey, const std::string& region = "eu-west-1") {
    return std::make_unique<PylonClient>(Tav::Auth::TAVCredentials(kAccessKey, secret),
                                         Configuration(Endpoint(), region));
  }
  // The tests search this text for JSON fragments instead of parsing it, which is why the expected
  // strings carry escaped quotes and the space after the colon.
  std::string Requests() const { return s_fake->Get("/__requests"); }
  std::string Endpoint() const { return s_fake->Endpoint(); }
};

// Plain case-sensitive substring search; an empty part is found in every text.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs the operations one after another on a single client, checking each reply as it arrives, and
// compares the recorded form bodies in one go at the end.
TEST_F(PylonClientTest, RoleOperationsSendExactFormBodiesAndReadTheReplies) {
  auto client = Client();
  // The values are chosen for the escaping they need: a colon, slashes, a space, an equals sign
  // and an ampersand. The recorded body is checked for their escaped forms below.
  const auto role = client->AssumeRole(AssumeRoleRequest()
                                           .WithRoleLocus("locus:role/reader")
                                           .WithRoleSessionName("odbc session")
                                           .WithDurationSeconds(900)
                                           .WithExternalId("ext=1&2"));
  ASSERT_TRUE(role.IsSuccess()) << role.GetError().GetMessage();
  const Credentials& credentials = role.GetResult().GetCredentials();
  // The expected keys and tokens contain the name of the operation that was called, so a reply
  // read for the wrong operation would show up here.
  EXPECT_EQ(credentials.GetAccessKeyId(), "QTMPASSUMEROLE");
  EXPECT_EQ(credentials.GetSecretAccessKey(), "secret/AssumeRole");
  // A bare ampersand is not allowed in XML text, so this value also checks that the client
  // unescapes what it reads.
  EXPECT_EQ(credentials.GetSessionToken(), "token&AssumeRole");
  EXPECT_EQ(credentials.GetExpiration().ToGmtString(Tav::Utils::DateFormat::ISO_8601), "2030-01-02T03:04:05Z");
  // The reply joins the role and the session name with a slash. Getting both back unescaped shows
  // that the fake could decode the form.
  EXPECT_EQ(role.GetResult().GetAssumedRoleUser().GetLocus(), "locus:role/reader/odbc session");
  EXPECT_EQ(role.GetResult().GetResponseMetadata().GetRequestId(), "rid-AssumeRole");

  const auto saml = client->AssumeRoleWithSAML(AssumeRoleWithSAMLRequest()
                                                   .WithRoleLocus("locus:role/saml")
                                                   .WithPrincipalLocus("locus:saml-provider/corp")
                                                   .WithSAMLAssertion("PHNhbWw+PC9zYW1sPg==")
                                                   .WithDurationSeconds(3600));
  ASSERT_TRUE(saml.IsSuccess()) << saml.GetError().GetMessage();
  EXPECT_EQ(saml.GetResult().GetCredentials().GetAccessKeyId(), "QTMPASSUMEROLEWITHSAML");
  EXPECT_EQ(saml.GetResult().GetIssuer(), "https://idp.example/");
  EXPECT_EQ(saml.GetResult().GetSubjectType(), "persistent");

  // This token has just letters, digits, dots, an underscore and a hyphen, none of which need
  // escaping, so it must appear unchanged in the body.
  const auto web = client->AssumeRoleWithWebIdentity(AssumeRoleWithWebIdentityRequest()
                                                         .WithRoleLocus("locus:role/web")
                                                         .WithRoleSessionName("s")
                                                         .WithWebIdentityToken("eyJhbGciOi.J9.sig_-"));
  ASSERT_TRUE(web.IsSuccess()) << web.GetError().GetMessage();
  EXPECT_EQ(web.GetResult().GetSubjectFromWebIdentityToken(), "sub-1");
  EXPECT_EQ(web.GetResult().GetCredentials().GetSessionToken(), "token&AssumeRoleWithWebIdentity");

  // The other five operations answer as well; an empty request is sent as it is.
  EXPECT_EQ(client->GetCallerIdentity(GetCallerIdentityRequest()).GetResult().GetAccount(), "123456789012");
  // These calls read the result without checking for success first. That is enough here, because a
  // failed call hands back a result at its defaults and the comparison would then fail.
  EXPECT_EQ(client->GetAccessKeyInfo(GetAccessKeyInfoRequest()).GetResult().GetAccount(), "123456789012");
  EXPECT_EQ(client->GetSessionToken(GetSessionTokenRequest()).GetResult().GetCredentials().GetAccessKeyId(),
            "QTMPGETSESSIONTOKEN");
  // The name sent comes back as part of the id, which shows that the Name field arrived.
  EXPECT_EQ(client->GetFederationToken(GetFederationTokenRequest().WithName("n"))
                .GetResult()
                .GetFederatedUser()
                .GetFederatedUserId(),
            "1:n");
  // The angle brackets have to survive two encodings, the form on the way out and the XML on the
  // way back.
  EXPECT_EQ(client->DecodeAuthorizationMessage(DecodeAuthorizationMessageRequest().WithEncodedMessage("<m>"))
                .GetResult()
                .GetDecodedMessage(),
            "<m>");

  // Fetched once after the last call, so that one text covers the whole sequence.
  const std::string requests = Requests();
  // Traced by character: ":" becomes %3A, "/" %2F, "=" %3D and "&" %26, and the space becomes %20
  // rather than "+". The operation comes first and the version last, with the set fields between
  // them.
  EXPECT_TRUE(Contains(requests,
                       "\"body\": \"Action=AssumeRole&RoleLocus=locus%3Arole%2Freader&RoleSessionName=odbc%20session&"
                       "DurationSeconds=900&ExternalId=ext%3D1%262&Version=2011-06-15\""))
      << requests;
  // The "+" of the base64 text must be sent as %2B, since a form decoder reads a bare "+" as a
  // space and the assertion would be damaged.
  EXPECT_TRUE(Contains(requests,
                       "\"body\": \"Action=AssumeRoleWithSAML&RoleLocus=locus%3Arole%2Fsaml&"
                       "PrincipalLocus=locus%3Asaml-provider%2Fcorp&SAMLAssertion=PHNhbWw%2BPC9zYW1sPg%3D%3D&"
                       "DurationSeconds=3600&Version=2011-06-15\""));
  EXPECT_TRUE(Contains(requests,
                       "\"body\": \"Action=AssumeRoleWithWebIdentity&RoleLocus=locus%3Arole%2Fweb&RoleSessionName=s&"
                       "WebIdentityToken=eyJhbGciOi.J9.sig_-&Version=2011-06-15\""));
  // With no field set, the body is reduced to the operation and the version.
  EXPECT_TRUE(Contains(requests, "\"body\": \"Action=GetSessionToken&Version=2011-06-15\""));
  EXPECT_TRUE(Contains(requests, "\"content-type\": \"application/x-www-form-urlencoded\""));
  EXPECT_TRUE(Contains(requests, "\"x-crv-api-version\": \"2011-06-15\""));
  EXPECT_TRUE(Contains(requests, "api/Pylon"));
  // The scope pairs the region with the signing name, and both take part in the signature.
  EXPECT_TRUE(Contains(requests, "\"scope\": \"eu-west-1/pylon\""));
  EXPECT_FALSE(Contains(requests, "SignatureDoesNotMatch"));
}

// Drives the fake through the session name: "error:" followed by a code asks for that error
// document, and an optional number after a second colon sets the HTTP status.
// "error:IDPRejectedClaim:403" thus gives status 403, while the rows without a number expect 400.
TEST_F(PylonClientTest, ErrorDocumentsMapToTheServiceCodes) {
  auto client = Client();
  // Returns the whole outcome, so the loop and the later garbage case can inspect both the error
  // and the result.
  auto call = [&client](const std::string& session) {
    return client->AssumeRole(AssumeRoleRequest().WithRoleLocus("r").WithRoleSessionName(session));
  };
  // Codes 129 to 136 belong to names of this service, while Throttling takes its number from the
  // core errors and is the one row expected to be retryable. ExpiredToken differs from
  // ExpiredTokenException in its ending alone and still does not match it, so names are compared
  // whole.
  const struct {
    const char* session;
    int type;
    const char* exception;
    bool retryable;
    int status;
  } cases[] = {
      {"error:ExpiredTokenException", 129, "ExpiredTokenException", false, 400},
      {"error:InvalidAuthorizationMessageException", 130, "InvalidAuthorizationMessageException", false, 400},
      {"error:InvalidIdentityToken", 131, "InvalidIdentityToken", false, 400},
      {"error:IDPCommunicationError", 132, "IDPCommunicationError", false, 400},
      {"error:IDPRejectedClaim:403", 133, "IDPRejectedClaim", false, 403},
      {"error:MalformedPolicyDocument", 134, "MalformedPolicyDocument", false, 400},
      {"error:PackedPolicyTooLarge", 135, "PackedPolicyTooLarge", false, 400},
      {"error:RegionDisabledException:403", 136, "RegionDisabledException", false, 403},
      {"error:Throttling", static_cast<int>(Tav::Client::CoreErrors::THROTTLING), "Throttling", true, 400},
      {"error:ExpiredToken", 100, "ExpiredToken", false, 400},  // in neither table
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so without the trace a failure would not tell which row
    // it came from.
    SCOPED_TRACE(c.session);
    const auto outcome = call(c.session);
    ASSERT_FALSE(outcome.IsSuccess());
    // Compared as int because the table mixes numbers of the service's enum with one taken from
    // CoreErrors.
    EXPECT_EQ(static_cast<int>(outcome.GetError().GetErrorType()), c.type);
    EXPECT_EQ(outcome.GetError().GetExceptionName(), c.exception);
    EXPECT_TRUE(Contains(outcome.GetError().GetMessage(), "scripted failure"));
    EXPECT_EQ(outcome.GetError().GetRequestId(), "err-1");
    EXPECT_EQ(outcome.GetError().ShouldRetry(), c.retryable);
    EXPECT_EQ(static_cast<int>(outcome.GetError().GetResponseCode()), c.status);
    // A failed call still hands back a result of the operation's type, at its defaults.
    EXPECT_FALSE(outcome.GetResult().GetCredentials().AccessKeyIdHasBeenSet());
  }

  // The temporary client lives until the end of this statement; the outcome is a value of its own
  // and can be examined afterwards.
  const auto badSignature = Client("wrong-secret")->GetCallerIdentity(GetCallerIdentityRequest());
  ASSERT_FALSE(badSignature.IsSuccess());
  // The service's enum can carry core codes under their own numbers, so the core value is cast
  // before the comparison.
  EXPECT_EQ(badSignature.GetError().GetErrorType(),
            static_cast<PylonErrors>(Tav::Client::CoreErrors::SIGNATURE_DOES_NOT_MATCH));

  const auto garbage = call("garbage");
  ASSERT_FALSE(garbage.IsSuccess());  // a reply that is not XML is no success
  EXPECT_EQ(garbage.GetError().GetExceptionName(), "Xml Parse Error");

  // These lookups need no request. The marshaller finds names of the service as well as core names
  // such as AccessDenied, while the service's mapper reports UNKNOWN for a lower-case spelling of
  // one of its own names, so case matters.
  Tav::Client::PylonErrorMarshaller marshaller;
  EXPECT_EQ(static_cast<int>(marshaller.FindErrorByName("PackedPolicyTooLarge").GetErrorType()), 135);
  EXPECT_EQ(marshaller.FindErrorByName("AccessDenied").GetErrorType(), Tav::Client::CoreErrors::ACCESS_DENIED);
  EXPECT_EQ(PylonErrorMapper::GetErrorForName("packedpolicytoolarge").GetErrorType(), Tav::Client::CoreErrors::UNKNOWN);
}

// Resolution is pure computation on the provider, so this test uses neither the fixture nor the
// fake. It therefore has to hold its own SDK scope, in a named variable that lasts until the test
// ends.
TEST(PylonEndpointRulesTest, EveryBranchOfTheRuleSet) {
  const QuarryTest::SdkScope sdk;
  // The two constants differ by one, for the terminating zero: 8816 characters plus 1 gives 8817.
  EXPECT_EQ(PylonEndpointRules::RulesBlobSize, 8817u);
  EXPECT_EQ(PylonEndpointRules::RulesBlobStrLen, 8816u);
  // Building the string stops at the first zero byte, so equal lengths also show that the text has
  // none inside it.
  EXPECT_EQ(std::string(PylonEndpointRules::GetRulesBlob()).size(), PylonEndpointRules::RulesBlobStrLen);
  // Some rows differ in a single input to pin one branch. With the global flag, us-west-2 gets the
  // global host signed for us-east-1, while af-south-1 keeps its regional host and its own signing
  // region. With FIPS added, us-east-1 gets the FIPS host in spite of the global flag. A custom
  // endpoint resolves without a region, but not together with FIPS or dual stack.
  const struct {
    const char* region;
    const char* endpoint;
    bool fips, dualStack, global;
    const char* url;        // empty: the resolution fails with `error`
    const char* signedFor;  // empty: no signing properties
    const char* error;
  } cases[] = {
      {"eu-west-1", "", false, false, false, "https://pylon.eu-west-1.corvane-cloud.com", "", ""},
      {"tav-global", "", false, false, false, "https://pylon.corvane-cloud.com", "us-east-1", ""},
      {"tav-global", "", false, true, false, "https://pylon.tav-global.api.corvane-cloud.com", "", ""},
      {"us-east-1", "", false, false, true, "https://pylon.corvane-cloud.com", "us-east-1", ""},
      {"us-west-2", "", false, false, true, "https://pylon.corvane-cloud.com", "us-east-1", ""},
      {"af-south-1", "", false, false, true, "https://pylon.af-south-1.corvane-cloud.com", "af-south-1", ""},
      {"us-east-1", "", true, false, true, "https://pylon-fips.us-east-1.corvane-cloud.com", "", ""},
      {"us-east-1", "", true, false, false, "https://pylon-fips.us-east-1.corvane-cloud.com", "", ""},
      {"us-gov-west-1", "", true, false, false, "https://pylon.us-gov-west-1.corvane-cloud.com", "", ""},
      {"us-east-1", "", true, true, false, "https://pylon-fips.us-east-1.api.corvane-cloud.com", "", ""},
      {"us-iso-east-1", "", true, true, false, "", "",
       "FIPS and DualStack are enabled, but this partition does not support one or both"},
      {"us-iso-east-1", "", false, true, false, "", "",
       "DualStack is enabled but this partition does not support DualStack"},
      {"cn-north-1", "", false, true, false, "https://pylon.cn-north-1.api.corvane-cloud.com.cn", "", ""},
      {"eu-west-1", "https://pylon.local:8443", true, false, false, "", "",
       "Invalid Configuration: FIPS and custom endpoint are not supported"},
      {"", "https://pylon.local:8443", false, true, true, "", "",
       "Invalid Configuration: Dualstack and custom endpoint are not supported"},
      {"", "https://pylon.local:8443", false, false, true, "https://pylon.local:8443", "", ""},
      {"", "", false, false, false, "", "", "Invalid Configuration: Missing Region"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.region) + " " + c.endpoint + (c.fips ? " fips" : "") + (c.dualStack ? " dual" : "") +
                 (c.global ? " global" : ""));
    Tav::Client::ClientConfiguration configuration;
    configuration.region = c.region;
    configuration.endpointOverride = c.endpoint;
    configuration.useFIPS = c.fips;
    configuration.useDualStack = c.dualStack;
    Endpoint::PylonEndpointProvider provider;
    // The region, the override and the two switches reach the provider through this call, so the
    // configuration has to be complete before it.
    provider.InitBuiltInParameters(configuration);
    // Set for the global rows alone; the others run with the parameter unset and so also cover its
    // default.
    if (c.global) provider.AccessClientContextParameters().SetBooleanParameter("UseGlobalEndpoint", true);
    const auto resolved = provider.ResolveEndpoint({});
    // An empty URL in the row marks an expected failure. There is no endpoint to look at then, so
    // the loop moves on once the message is checked.
    if (*c.url == '\0') {
      ASSERT_FALSE(resolved.IsSuccess());
      EXPECT_EQ(resolved.GetError().GetMessage(), c.error);
      continue;
    }
    ASSERT_TRUE(resolved.IsSuccess()) << resolved.GetError().GetMessage();
    EXPECT_EQ(resolved.GetResult().GetURL(), c.url);
    const auto& attributes = resolved.GetResult().GetAttributes();
    if (*c.signedFor == '\0') {
      // Passes when there are no attributes as well as when they carry no signing region; the
      // first operand keeps a null from being dereferenced.
      EXPECT_FALSE(attributes && attributes->authScheme.GetSigningRegion());
    } else {
      ASSERT_TRUE(attributes && attributes->authScheme.GetSigningRegion());
      EXPECT_EQ(*attributes->authScheme.GetSigningRegion(), c.signedFor);
      EXPECT_EQ(attributes->authScheme.GetSigningName().value_or(""), "pylon");
    }
  }
}

// Covers failures that happen before a request leaves the client, and closes by asking the fake
// whether it saw anything.
TEST_F(PylonClientTest, ResolutionFailuresAndMissingProvidersSendNothing) {
  // With neither an endpoint nor a region, resolution ends in the last row of the table above.
  auto noRegion = Configuration("", "");
  // The key pair is arbitrary, because the call fails without reaching a server that could check
  // it.
  PylonClient client(Tav::Auth::TAVCredentials("a", "b"), noRegion);
  const auto unresolved = client.GetCallerIdentity(GetCallerIdentityRequest());
  ASSERT_FALSE(unresolved.IsSuccess());
  EXPECT_EQ(static_cast<int>(unresolved.GetError().GetErrorType()), 103);
  EXPECT_EQ(unresolved.GetError().GetExceptionName(), "CoreErrors::ENDPOINT_RESOLUTION_FAILURE");
  EXPECT_EQ(unresolved.GetError().GetMessage(), "Invalid Configuration: Missing Region");

  // Constructed without an endpoint provider: no throw, every operation fails the same way.
  PylonClient bare(Tav::Client::GenericClientConfiguration<false>(Configuration(Endpoint())), nullptr);
  // This client was given the fake's address in its configuration, yet the call must still fail,
  // because resolving goes through the provider that was passed as null.
  const auto missing = bare.AssumeRole(AssumeRoleRequest());
  ASSERT_FALSE(missing.IsSuccess());
  EXPECT_EQ(static_cast<int>(missing.GetError().GetErrorType()), 103);
  EXPECT_EQ(missing.GetError().GetMessage(), "Unexpected nullptr: m_endpointProvider");
  bare.OverrideEndpoint("https://nowhere.invalid");  // logged, nothing else
  // Presigning returns a bare string with no room for an error, so failure shows as an empty one.
  EXPECT_EQ(bare.ConvertRequestToPresignedUrl(GetCallerIdentityRequest(), "eu-west-1"), "");
  // The record is a JSON array, and it must still be empty after the calls of both clients.
  EXPECT_EQ(Requests(), "[]");
}

TEST_F(PylonClientTest, GlobalRegionsAreSignedForUsEast1AndPresignedUrlsCarryTheForm) {
  // The client is configured for tav-global, but the scope recorded by the fake must name
  // us-east-1.
  ASSERT_TRUE(Client(kSecretKey, "tav-global")->GetCallerIdentity(GetCallerIdentityRequest()).IsSuccess());
  EXPECT_TRUE(Contains(Requests(), "\"scope\": \"us-east-1/pylon\""));

  // No endpoint is given, so the host comes from the rule set, as in the eu-west-1 row above. The
  // URL is inspected here, not fetched.
  PylonClient regional(Tav::Auth::TAVCredentials(kAccessKey, kSecretKey), Configuration("", "eu-west-1"));
  const std::string url = regional.ConvertRequestToPresignedUrl(GetCallerIdentityRequest(), "eu-west-1");
  // A reverse search starting at position 0 can match at the start alone, so this is a prefix test
  // that does not scan the rest of the URL.
  EXPECT_EQ(url.rfind("https://pylon.eu-west-1.corvane-cloud.com?", 0), 0u) << url;
  // The signature varies with the time of signing, so its value is left open and the parts are
  // looked for separately, in no fixed order.
  for (const char* part : {"Action=GetCallerIdentity", "Version=2011-06-15", "X-Crv-Expires=3600",
                           "X-Crv-Signature=", "eu-west-1%2Fpylon"}) {
    EXPECT_TRUE(Contains(url, part)) << part << " in " << url;
  }
  // The client object itself outlives the shutdown and may still be called; presigning then
  // answers with an empty string, as it does without a provider.
  PylonClient::ShutdownSdkClient(&regional, -1);
  EXPECT_EQ(regional.ConvertRequestToPresignedUrl(GetCallerIdentityRequest(), "eu-west-1"), "");
}

// Tests shutdown against a running call twice, first with a wait that outlasts the call and then
// with one that runs out. The "delay:" session names make the fake hold back its reply, so that
// the call is still open when the shutdown begins.
TEST_F(PylonClientTest, ShutdownWaitsForCallsInFlightWhichKeepWhatTheyUse) {
  // A shutdown with time enough waits for the call; later calls are refused without being sent.
  {
    auto client = Client();
    // Atomic because this thread reads it while the caller thread may still be running. The plain
    // bool beside it is read after join(), which orders the accesses.
    std::atomic<bool> replied{false};
    bool succeeded = false;
    // The lambda refers to locals of this block, so the thread must be joined before the block
    // ends.
    std::thread caller([&] {
      AssumeRoleRequest request = AssumeRoleRequest().WithRoleLocus("r").WithRoleSessionName("delay:500");
      // Records that reply data has arrived, independently of when the caller thread gets around
      // to storing its result.
      request.SetDataReceivedEventHandler(
          [&replied](const Tav::Http::HttpRequest*, Tav::Http::HttpResponse*, long long) { replied = true; });
      succeeded = client->AssumeRole(request).IsSuccess();
    });
    // Waits until the fake has recorded the request, since a shutdown before that could refuse the
    // call instead of waiting for it. The colon is searched for as %3A because the record holds
    // the encoded body. The loop gives up after 3000 rounds of 10 ms, about 30 seconds plus the
    // time of the queries.
    for (int i = 0; i < 3000 && !Contains(Requests(), "delay%3A500"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PylonClient::ShutdownSdkClient(client.get(), -1);
    // Read before join(), so that it proves the shutdown itself waited. It has to be EXPECT: an
    // ASSERT would leave the function with the thread still joinable, and its destructor would end
    // the process.
    EXPECT_TRUE(replied.load());
    caller.join();
    EXPECT_TRUE(succeeded);
    const auto refused = client->AssumeRole(AssumeRoleRequest());
    ASSERT_FALSE(refused.IsSuccess());
    EXPECT_EQ(static_cast<int>(refused.GetError().GetErrorType()), 25);
    EXPECT_EQ(refused.GetError().GetExceptionName(), "NOT_INITIALIZED");
    EXPECT_EQ(refused.GetError().GetMessage(), "Client is not initialized or already terminated");
    PylonClient::ShutdownSdkClient(client.get(), -1);  // a second shutdown returns at once
  }
  // A shutdown whose wait runs out releases the client's members; the call still in flight keeps its
  // own references and completes (the sanitizers would see a use after release).
  auto client = Client();
  bool succeeded = false;
  std::thread caller([&] {
    succeeded = client->AssumeRole(AssumeRoleRequest().WithRoleLocus("r").WithRoleSessionName("delay:800")).IsSuccess();
  });
  // The same wait as above, needed so that the short shutdown meets a call that has already been
  // sent.
  for (int i = 0; i < 3000 && !Contains(Requests(), "delay%3A800"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The client object stays alive until after join(), so what is released under the running call
  // is its members and not the object.
  PylonClient::ShutdownSdkClient(client.get(), 1);
  caller.join();
  EXPECT_TRUE(succeeded);
}

// Inherits the other instruments from the no-op meter and withholds just the histogram, which
// narrows the test to that one failure.
class NoHistogramMeter : public tracing::NoopMeter {
 public:
  std::unique_ptr<tracing::Histogram> CreateHistogram(std::string, std::string, std::string) const override {
    return nullptr;
  }
};

// Runs one successful and one failing operation with such a meter, because a null histogram must
// alter neither kind of outcome.
TEST_F(PylonClientTest, AnOperationKeepsItsOutcomeWhenNoHistogramCanBeHad) {
  struct Meters : tracing::MeterProvider {
    // Ignores the scope and the attributes, so whichever meter the client asks for is one without
    // histograms.
    std::shared_ptr<tracing::Meter> GetMeter(std::string, tracing::Attributes) override {
      return std::make_shared<NoHistogramMeter>();
    }
  };
  auto configuration = Configuration(Endpoint());
  // Has to be in place before the client is built from this configuration. Tracing stays a no-op
  // and the meters alone are replaced.
  configuration.telemetryProvider = std::make_shared<tracing::TelemetryProvider>(
      std::make_unique<tracing::NoopTracerProvider>(std::make_shared<tracing::NoopTracer>()),
      std::make_unique<Meters>(), [] {}, [] {});
  PylonClient client(Tav::Auth::TAVCredentials(kAccessKey, kSecretKey), configuration);
  const auto outcome = client.GetSessionToken(GetSessionTokenRequest().WithDurationSeconds(900));
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  EXPECT_EQ(outcome.GetResult().GetCredentials().GetAccessKeyId(), "QTMPGETSESSIONTOKEN");
  // The service's own code, 133, must come through and not be replaced by an error about
  // telemetry.
  const auto failed = client.AssumeRole(AssumeRoleRequest().WithRoleSessionName("error:IDPRejectedClaim"));
  EXPECT_EQ(static_cast<int>(failed.GetError().GetErrorType()), 133);
}

}  // namespace
