// Directory-bucket sessions against the loopback object store: one CreateSession per bucket however
// many threads ask, requests signed with the session keys and token, renewal near expiry, a failed
// CreateSession retried by the next request; the identity cache's bounds; the express signer's
// refusals; the asynchronous provider's refresh pass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tav/cask/cask_client.h>
#include <tav/cask/cask_express_identity_provider.h>
#include <tav/cask/cask_express_signer.h>
#include <tav/core/http/standard/standard_http_request.h>

#include "sdk/core/utils/test_support.h"
#include "cask_client_fixture.h"

namespace {

using quarry_test::CaskFake;
using Tav::Cask::CaskClient;
using Tav::Cask::CaskClientConfiguration;
using Tav::Cask::CaskExpressIdentity;
using Tav::Cask::CaskExpressIdentityCache;
using Tav::Cask::Model::GetObjectRequest;
using Tav::Utils::DateTime;

// Two directory buckets in the same zone, so a second session can only be due to the different
// bucket name.
const char kDirectory[] = "data--usw2-az1--x-cask";
const char kOtherDirectory[] = "logs--usw2-az1--x-cask";

// Passes itself to the fixture template as its parameter. The client factory, the body reader and
// the fake store behind s_fake come from that base.
class CaskExpressTest : public CaskTest::CaskClientFixture<CaskExpressTest> {
 protected:
  // Hides the base function of the same name, which is why the call inside is qualified.
  static CaskClientConfiguration Configuration() {
    // An IP: the bucket goes into the path.
    return CaskConfiguration(CaskClientFixture::Configuration(s_fake->Endpoint(), "us-west-2"), true);
  }
  // Builds the parameters a provider reads the bucket from. The key must be exactly bucketName;
  // without it the providers return an empty identity.
  static Tav::Http::ServiceSpecificParameters Bucket(const std::string& name) {
    Tav::Http::ServiceSpecificParameters parameters;
    parameters.parameterMap["bucketName"] = name;
    return parameters;
  }
};

TEST_F(CaskExpressTest, SessionsUnderTwoThreads) {
  s_fake->PutObject(kDirectory, "part-1.csv", "alpha");
  s_fake->PutObject(kOtherDirectory, "part-1.csv", "beta");
  const auto client = Client(Configuration());

  // Both readers add to this at once, hence the atomic; the total is checked on the test's own
  // thread after the joins.
  std::atomic<int> failures{0};
  // Captures by reference, which holds because each thread is joined before the client and the
  // counter go out of scope.
  const auto reader = [&](const char* bucket, const char* expected) {
    for (int i = 0; i < 6; ++i) {
      auto got = client->GetObject(GetObjectRequest().WithBucket(bucket).WithKey("part-1.csv"));
      // The body is read only after a success, since the left side of the test is evaluated first.
      if (!got.IsSuccess() || Body(got.GetResult().GetBody()) != expected) ++failures;
    }
  };
  // No session exists yet, so the two threads may both ask for the first one at the same moment. A
  // single CreateSession must serve them.
  std::thread first(reader, kDirectory, "alpha");
  std::thread second(reader, kDirectory, "alpha");
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(s_fake->SessionsCreated(), 1) << "both threads share the bucket's one session";

  // The third thread needs a session for the new bucket while the fourth reuses the one already
  // cached, so the total goes from 1 to 2.
  std::thread third(reader, kOtherDirectory, "beta");
  std::thread fourth(reader, kDirectory, "alpha");
  third.join();
  fourth.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(s_fake->SessionsCreated(), 2) << "one more bucket, one more session";

  int sessions = 0;
  int reads = 0;
  // Goes through the recorded requests and splits them into session calls and reads, because the
  // two kinds are signed with different keys.
  for (const auto& r : s_fake->Requests()) {
    SCOPED_TRACE(r.method + " " + r.path + "?" + r.query);
    if (r.operation == "CreateSession") {
      ++sessions;
      EXPECT_EQ(r.access_key, CaskFake::kAccessKey) << "CreateSession is signed with the client's own keys";
      EXPECT_EQ(r.service, "caskexpress");
      EXPECT_FALSE(r.HasHeader("x-crv-casksession-token"));
      continue;
    }
    ++reads;
    EXPECT_EQ(r.operation, "GetObject");
    // Session access keys from the fake start with SESS; compare returns 0 when the first four
    // characters match.
    EXPECT_EQ(r.access_key.compare(0, 4, "SESS"), 0) << "signed with the session keys: " << r.access_key;
    EXPECT_EQ(r.service, "caskexpress");
    EXPECT_FALSE(r.Header("x-crv-casksession-token").empty());
    EXPECT_NE(r.Header("authorization").find("x-crv-casksession-token"), std::string::npos)
        << "the token is among the signed headers";
    // The session token travels in its own header and must not also appear in the header used for
    // ordinary temporary credentials.
    EXPECT_FALSE(r.HasHeader("x-crv-security-token"));
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(sessions, 2);
  // Four threads with six reads each make 24. An exact match also shows that no read was sent
  // twice.
  EXPECT_EQ(reads, 24);
}

TEST_F(CaskExpressTest, AFailedCreateSessionIsRetriedByTheNextRequest) {
  s_fake->PutObject(kDirectory, "k", "v");
  // The fault is used up after one call, so the second CreateSession succeeds. The first GetObject
  // fails all the same, which shows that the session call is not repeated within one request.
  s_fake->Fail(R"({"operation": "CreateSession", "status": 500, "code": "InternalError", "times": 1})");
  const auto client = Client(Configuration());
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Error);

  auto first = client->GetObject(GetObjectRequest().WithBucket(kDirectory).WithKey("k"));
  EXPECT_FALSE(first.IsSuccess()) << "without an identity the request goes out unsigned";
  EXPECT_TRUE(log->Contains("Failed to make CaskExpress Connect Call"));
  // Copied before the second request adds to the record. The token header is present but empty,
  // and there is no authorization header.
  const auto unsigned_ = s_fake->Requests().back();
  EXPECT_TRUE(unsigned_.HasHeader("x-crv-casksession-token"));
  EXPECT_TRUE(unsigned_.Header("x-crv-casksession-token").empty());
  EXPECT_FALSE(unsigned_.HasHeader("authorization")) << unsigned_.operation << " " << unsigned_.Header("authorization");

  auto second = client->GetObject(GetObjectRequest().WithBucket(kDirectory).WithKey("k"));
  ASSERT_TRUE(second.IsSuccess()) << second.GetError().GetMessage();
  // Two CreateSession calls were made but only one session is counted: the refused attempt does
  // not add to the number.
  EXPECT_EQ(s_fake->SessionsCreated(), 1);
}

TEST_F(CaskExpressTest, SessionAuthenticationSwitchedOffSignsWithTheClientsKeys) {
  s_fake->PutObject(kDirectory, "k", "v");
  auto config = Configuration();
  // Has to be set before the client is built from this configuration.
  config.disableCaskExpressAuth = true;
  const auto client = Client(config);
  auto got = client->GetObject(GetObjectRequest().WithBucket(kDirectory).WithKey("k"));
  ASSERT_TRUE(got.IsSuccess()) << got.GetError().GetMessage();
  EXPECT_EQ(s_fake->SessionsCreated(), 0);
  const auto r = s_fake->Requests().back();
  EXPECT_EQ(r.access_key, CaskFake::kAccessKey);
  // The signing service stays caskexpress even with the client's own keys; only the session step
  // is left out.
  EXPECT_EQ(r.service, "caskexpress");
  EXPECT_FALSE(r.HasHeader("x-crv-casksession-token"));
}

TEST_F(CaskExpressTest, SynchronousProviderRenewsWithinAMinuteOfExpiry) {
  const auto client = Client(Configuration());
  // Shared with the provider, so the test can plant identities and later look at what the provider
  // stored.
  auto cache = std::make_shared<CaskExpressIdentityCache>(100);
  Tav::Cask::DefaultCaskExpressIdentityProvider provider(*client, cache);
  // Both expirations count from this one reading. The fresh entry lies one second beyond the
  // 60-second margin, so its lookup must happen within that second to be served from the cache.
  const int64_t now = DateTime::CurrentTimeMillis();
  cache->Put("fresh--usw2-az1--x-cask", CaskExpressIdentity("A1", "S1", "T1", DateTime(now + 61000)),
             std::chrono::milliseconds(61000));
  // The cache entry itself stays valid for 59 seconds, so the lookup finds it. The renewal
  // therefore comes from the provider's margin and not from a cache miss.
  cache->Put("ageing--usw2-az1--x-cask", CaskExpressIdentity("A2", "S2", "T2", DateTime(now + 59000)),
             std::chrono::milliseconds(59000));

  EXPECT_EQ(provider.GetCaskExpressIdentity(Bucket("fresh--usw2-az1--x-cask")).getSessionToken(), "T1");
  EXPECT_EQ(s_fake->SessionsCreated(), 0);
  const CaskExpressIdentity renewed = provider.GetCaskExpressIdentity(Bucket("ageing--usw2-az1--x-cask"));
  EXPECT_EQ(s_fake->SessionsCreated(), 1);
  EXPECT_NE(renewed.getSessionToken(), "T2");
  EXPECT_EQ(renewed.getAccessKeyId().compare(0, 4, "SESS"), 0);
  CaskExpressIdentity stored;
  // The renewed identity must replace the old one under the same key, or the next request would
  // create yet another session.
  ASSERT_TRUE(cache->Get("ageing--usw2-az1--x-cask", stored));
  EXPECT_EQ(stored.getSessionToken(), renewed.getSessionToken());

  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Error);
  EXPECT_TRUE(provider.GetCaskExpressIdentity(Tav::Http::ServiceSpecificParameters()).IsEmpty());
  EXPECT_TRUE(log->Contains("property bucketName Required to make call"));
  // Still the two planted buckets: renewal replaced an entry, and the call without a bucket name
  // stored nothing.
  EXPECT_EQ(cache->Size(), 2u);
}

TEST_F(CaskExpressTest, ReplyWithoutExpirationLastsFiveMinutes) {
  // A fake of its own, started with a flag that the shared one does not get. Declared before the
  // client, it is destroyed after it.
  CaskFake fake(QUARRY_FAKES_DIR "/cask_service.py", {"--session-without-expiration"});
  auto config = Configuration();
  config.endpointOverride = fake.Endpoint();
  const auto client = Client(config);
  // No cache is passed in, so the provider uses one of its own that starts without this bucket.
  Tav::Cask::DefaultCaskExpressIdentityProvider provider(*client);
  // The two clock readings enclose the call, so the expiration must lie between before + 300000
  // and after + 300000 milliseconds, however long the call takes.
  const int64_t before = DateTime::CurrentTimeMillis();
  const CaskExpressIdentity identity = provider.getIdentity(kDirectory);
  const int64_t after = DateTime::CurrentTimeMillis();
  EXPECT_FALSE(identity.getSessionToken().empty());
  EXPECT_GE(identity.getExpiration().Millis(), before + 300000);
  EXPECT_LE(identity.getExpiration().Millis(), after + 300000);
}

TEST(CaskIdentityCacheTest, BoundedByExpirationOnly) {
  using Cache = Tav::Utils::Cache<std::string, int>;
  {
    // The entry that expires first is put in second, so its eviction by the fourth Put cannot be
    // mistaken for eviction by insertion order.
    Cache cache(3);
    cache.Put("b", 2, std::chrono::milliseconds(50000));
    cache.Put("a", 1, std::chrono::milliseconds(40000));
    cache.Put("c", 3, std::chrono::milliseconds(60000));
    cache.Put("d", 4, std::chrono::milliseconds(70000));  // full: the earliest expiration ("a") goes
    int value = 0;
    EXPECT_FALSE(cache.Get("a", value));
    EXPECT_TRUE(cache.Get("b", value));
    EXPECT_EQ(cache.Size(), 3u);
    // A negative lifetime makes an entry that has already expired, which spares the test a wait.
    // The size stays at 3, so expired entries count until something prunes them.
    cache.Put("b", 22, std::chrono::milliseconds(-1));  // replacing never prunes
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_FALSE(cache.Get("b", value)) << "an expired entry is ignored";
  }
  {
    // Filling to the bound with two expired entries shows the other pruning path: x and y both go,
    // z stays and w is added, 3 - 2 + 1 = 2. Removing just the earliest would have left 3.
    Cache cache(3);
    cache.Put("x", 1, std::chrono::milliseconds(-1000));
    cache.Put("y", 2, std::chrono::milliseconds(-1000));
    cache.Put("z", 3, std::chrono::milliseconds(5000));
    cache.Put("w", 4, std::chrono::milliseconds(9000));  // only the stale ones go
    int value = 0;
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_TRUE(cache.Get("z", value));
    EXPECT_TRUE(cache.Get("w", value));
  }
  {
    Cache cache(2);
    cache.Put("m", 1, std::chrono::milliseconds(5000));
    cache.Put("n", 2, std::chrono::milliseconds(5000));
    // The callback returns a whole new value, so it has to carry the expiration over. Here m goes
    // from 1 to 10 and n keeps its 2.
    cache.Transform([](const std::string& key, const Cache::Value& v) {
      return Cache::Value{v.expiration, key == "m" ? 10 : v.val};
    });
    // The predicate picks the entries to remove, not those to keep: n matches and goes, m remains.
    cache.Filter([](const std::string& key, const Cache::Value&) { return key == "n"; });
    int value = 0;
    EXPECT_TRUE(cache.Get("m", value));
    EXPECT_EQ(value, 10);
    EXPECT_FALSE(cache.Get("n", value));
  }
}

// An identity provider that signs a second request with the same id from inside the first signing.
class ReentrantProvider : public Tav::Cask::CaskExpressIdentityProvider {
 public:
  using CaskExpressIdentityProvider::CaskExpressIdentityProvider;
  // Not owning, and set after construction, because the signer provider needs this identity
  // provider before it can supply a signer.
  Tav::Cask::CaskExpressSigner* signer = nullptr;
  // The request to sign from inside the next lookup; it is used once and then cleared.
  std::shared_ptr<Tav::Http::HttpRequest> inner;
  // Three states: -1 if no nested signing ran, 0 if it was refused, 1 if it succeeded.
  int nestedResult = -1;
  CaskExpressIdentity GetCaskExpressIdentity(const Tav::Http::ServiceSpecificParameters&) override {
    if (inner) {
      auto request = inner;
      // Cleared before the nested call, because a nested signing that is accepted asks for an
      // identity again and would otherwise recurse without end. The local copy keeps the request
      // alive meanwhile.
      inner.reset();
      nestedResult = signer->SignRequest(*request) ? 1 : 0;
    }
    // Expires ten minutes ahead and needs no CreateSession, so the signing result does not depend
    // on the fake store.
    return CaskExpressIdentity("AKSESSION", "session-secret", "token-1",
                               DateTime(DateTime::CurrentTimeMillis() + 600000));
  }
};

TEST_F(CaskExpressTest, ExpressSignerRefusesARequestIdInFlight) {
  const auto client = Client(Configuration());
  auto identities = std::make_shared<ReentrantProvider>(*client);
  Tav::Auth::CaskExpressSignerProvider signers(
      std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(Tav::Auth::TAVCredentials("AKMAIN", "main-secret")),
      identities, "cask", "us-west-2", Tav::Client::TAVAuthV4Signer::PayloadSigningPolicy::Never, false);
  // The raw pointer does not keep the signer alive, so it relies on signers holding it for the
  // rest of the test. The cast gives null for any other signer type, which the next line catches.
  auto* signer = dynamic_cast<Tav::Cask::CaskExpressSigner*>(signers.GetSigner("CaskExpressSigner").get());
  ASSERT_NE(signer, nullptr);
  EXPECT_STREQ(signer->GetName(), "CaskExpressSigner");
  EXPECT_STREQ(signers.GetSigner("SignatureV4")->GetName(), "SignatureV4");
  EXPECT_TRUE(signer->ServiceRequireUnsignedPayload("caskexpress"));

  // Each call makes a separate request object, so two requests with the same id can clash only
  // through the id. A null id leaves the parameter out altogether.
  const auto make = [](const char* dedupe) {
    auto request = std::make_shared<Tav::Http::Standard::StandardHttpRequest>(
        Tav::Http::URI("https://d--usw2-az1--x-cask.example/k"), Tav::Http::HttpMethod::HTTP_GET);
    auto parameters = std::make_shared<Tav::Http::ServiceSpecificParameters>();
    parameters->parameterMap["bucketName"] = "d--usw2-az1--x-cask";
    if (dedupe != nullptr) parameters->parameterMap["dedupeId"] = dedupe;
    request->SetServiceSpecificParameters(parameters);
    return request;
  };
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Error);
  identities->signer = signer;
  identities->inner = make("same-id");
  auto outer = make("same-id");
  // The outer signing takes the id and asks for an identity; the provider then signs the inner
  // request with the same id, is refused and records 0. The outer signing goes on and succeeds.
  EXPECT_TRUE(signer->SignRequest(*outer));
  EXPECT_EQ(identities->nestedResult, 0) << "the id was being signed at that moment";
  EXPECT_TRUE(log->Contains("Refusing to sign request more than once"));
  EXPECT_EQ(outer->GetHeaderValue("x-crv-casksession-token"), "token-1");
  // The credential must name the session key AKSESSION and not the client's AKMAIN.
  EXPECT_NE(outer->GetHeaderValue("authorization").find("Credential=AKSESSION/"), std::string::npos);
  EXPECT_NE(outer->GetHeaderValue("authorization").find("x-crv-casksession-token"), std::string::npos);
  EXPECT_FALSE(outer->HasHeader("x-crv-security-token"));

  // Once the first signing is over, the same id signs again; requests without ids never collide.
  identities->inner = make(nullptr);
  EXPECT_TRUE(signer->SignRequest(*make("same-id")));
  // The value moves from 0 to 1, so the nested signing did run again; having no id, it passed
  // while same-id was in flight.
  EXPECT_EQ(identities->nestedResult, 1);
}

// The refresh pass run by hand; the thread's own passes are a minute apart.
class HandRefreshedProvider : public Tav::Cask::DefaultAsyncCaskExpressIdentityProvider {
 public:
  using DefaultAsyncCaskExpressIdentityProvider::DefaultAsyncCaskExpressIdentityProvider;
  using DefaultAsyncCaskExpressIdentityProvider::PassesCompleted;
  using DefaultAsyncCaskExpressIdentityProvider::refreshPass;
};

TEST_F(CaskExpressTest, AsynchronousProviderRefreshPass) {
  const auto client = Client(Configuration());
  auto cache = std::make_shared<CaskExpressIdentityCache>(100);
  const int64_t now = DateTime::CurrentTimeMillis();
  // Put in before the provider exists, with ten minutes left, so its removal by the first pass
  // cannot be due to expiry.
  cache->Put("stale-before--x-cask", CaskExpressIdentity("A0", "S0", "T0", DateTime(now + 600000)),
             std::chrono::milliseconds(600000));
  // The constructor starts the refresh thread with a period of one minute. The passes made by hand
  // below have to finish before that thread's second pass.
  HandRefreshedProvider provider(*client, cache, std::chrono::minutes(1));
  // Waits at most 1000 times 10 ms, about 10 seconds, for the thread's first pass. Without the
  // wait that pass could run later and drop the entries planted below.
  for (int i = 0; i < 1000 && provider.PassesCompleted() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(provider.PassesCompleted(), 1u);
  EXPECT_EQ(cache->Size(), 0u) << "the first pass empties a cache handed in already filled";

  // The three entries differ in one respect each: soon expires within the refresh period, later
  // does not, and unused has the same lifetime as later but is never looked up.
  cache->Put("soon--usw2-az1--x-cask", CaskExpressIdentity("A1", "S1", "T1", DateTime(now + 30000)),
             std::chrono::milliseconds(30000));
  cache->Put("later--usw2-az1--x-cask", CaskExpressIdentity("A2", "S2", "T2", DateTime(now + 600000)),
             std::chrono::milliseconds(600000));
  cache->Put("unused--usw2-az1--x-cask", CaskExpressIdentity("A3", "K3", "T3", DateTime(now + 600000)),
             std::chrono::milliseconds(600000));
  // No one-minute margin: an identity 30 s from expiry still comes from the cache.
  EXPECT_EQ(provider.GetCaskExpressIdentity(Bucket("soon--usw2-az1--x-cask")).getSessionToken(), "T1");
  // These lookups also mark their buckets as used, and the next pass keeps only such buckets.
  EXPECT_EQ(provider.GetCaskExpressIdentity(Bucket("later--usw2-az1--x-cask")).getSessionToken(), "T2");
  EXPECT_EQ(s_fake->SessionsCreated(), 0);

  // With a period of 60 seconds, soon has about 30 left and is renewed, later has about 600 and
  // stays as it is, and unused is dropped without a session being created for it.
  provider.refreshPass(std::chrono::minutes(1));
  EXPECT_EQ(s_fake->SessionsCreated(), 1) << "only the identity within one period of expiry is renewed";
  CaskExpressIdentity value;
  ASSERT_TRUE(cache->Get("soon--usw2-az1--x-cask", value));
  EXPECT_NE(value.getSessionToken(), "T1");
  ASSERT_TRUE(cache->Get("later--usw2-az1--x-cask", value));
  EXPECT_EQ(value.getSessionToken(), "T2");
  EXPECT_FALSE(cache->Get("unused--usw2-az1--x-cask", value)) << "a bucket nobody asked for is dropped";

  // The checks above read the cache directly, which does not count as use. No bucket was asked for
  // through the provider since the last pass, so even the freshly renewed entry goes.
  provider.refreshPass(std::chrono::minutes(1));
  EXPECT_EQ(cache->Size(), 0u) << "a whole period without lookups drops every entry";
  // The provider's record of the key goes along with the cached identity.
  EXPECT_FALSE(provider.threadSafeKeyHas("later--usw2-az1--x-cask"));
  EXPECT_TRUE(provider.GetCaskExpressIdentity(Tav::Http::ServiceSpecificParameters()).IsEmpty());
}

TEST_F(CaskExpressTest, AConfigurationMaySupplyTheRefreshingProvider) {
  s_fake->PutObject(kDirectory, "k", "refreshed");
  auto config = Configuration();
  // Called with the client that will use the provider, so that provider can create sessions
  // through it.
  config.identityProviderSupplier = [](const CaskClient& client) {
    return std::make_shared<Tav::Cask::DefaultAsyncCaskExpressIdentityProvider>(client, std::chrono::minutes(1));
  };
  auto client = Client(config);
  for (int i = 0; i < 3; ++i) {
    auto got = client->GetObject(GetObjectRequest().WithBucket(kDirectory).WithKey("k"));
    ASSERT_TRUE(got.IsSuccess()) << got.GetError().GetMessage();
    EXPECT_EQ(Body(got.GetResult().GetBody()), "refreshed");
  }
  // Three reads in a row use one session, as they do with the default provider.
  EXPECT_EQ(s_fake->SessionsCreated(), 1);
  CaskClient copy(*client);  // the copy asks the supplier for a provider of its own
  EXPECT_TRUE(copy.GetObject(GetObjectRequest().WithBucket(kDirectory).WithKey("k")).IsSuccess());
  // The copy's provider does not see the identity held by the original's, so its first read
  // creates a second session for the same bucket.
  EXPECT_EQ(s_fake->SessionsCreated(), 2);
  client.reset();  // stops the refresh thread while the client is still whole
}

}  // namespace
