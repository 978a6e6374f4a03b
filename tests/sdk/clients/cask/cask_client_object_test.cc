// The client object against the loopback object store: presigned URLs fetched without credentials,
// the common headers, copies that share the endpoint provider, moved-from clients, a shut-down with
// a call in flight, and an operation whose meter gives no histogram.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include <tav/cask/cask_client.h>
#include <tav/core/utils/hashing_utils.h>

#include "sdk/core/utils/test_support.h"
#include "support/bounded_wait.h"
#include "cask_client_fixture.h"

namespace {

using quarry_test::CaskFake;
using Tav::Cask::CaskClient;
using Tav::Cask::CaskClientConfiguration;
using Tav::Cask::Model::GetObjectRequest;
using Tav::Cask::Model::HeadObjectRequest;
using Tav::Http::HttpMethod;
namespace tracing = trellis::components::tracing;

// Each test builds its own client and reads the store through the suite's s_fake. Where a test
// checks the recorded request, it takes Requests().back() straight after the call under test,
// because a later call would put its own entry last.
class CaskClientObjectTest : public CaskTest::CaskClientFixture<CaskClientObjectTest> {
 protected:
  // Hides the inherited function of the same name, so the inner call must stay qualified: a bare
  // Configuration(endpoint, region) would pick this one again and recurse without end. The default
  // region matches the usw2 zone in the directory bucket names below.
  static CaskClientConfiguration Configuration(const std::string& endpoint, const char* region = "us-west-2") {
    return CaskConfiguration(CaskClientFixture::Configuration(endpoint, region), true);
  }
};

TEST_F(CaskClientObjectTest, PresignedUrlsWorkWithoutCredentials) {
  s_fake->PutObject("shared", "dir/report one.csv", "a,b\n1,2\n");
  const auto client = Client(Configuration(s_fake->Endpoint()));

  const std::string get = client->GeneratePresignedUrl("shared", "dir/report one.csv", HttpMethod::HTTP_GET, 600);
  ASSERT_FALSE(get.empty());
  // Position 0 means that the URL starts with this text. The bucket is a path segment, the space
  // of the key becomes %20 and its slash stays a slash.
  EXPECT_EQ(get.find(s_fake->Endpoint() + "/shared/dir/report%20one.csv?"), 0u) << get;
  EXPECT_NE(get.find("X-Crv-Signature="), std::string::npos);
  EXPECT_NE(get.find("X-Crv-Expires=600"), std::string::npos);
  const auto fetched = CaskFake::Fetch("GET", get);
  EXPECT_EQ(fetched.first, 200) << fetched.second;
  EXPECT_EQ(fetched.second, "a,b\n1,2\n");
  // The store records the decoded key, so the comparison below has the space back where the URL
  // had %20.
  const auto r = s_fake->Requests().back();
  EXPECT_TRUE(r.presigned);
  EXPECT_EQ(r.access_key, CaskFake::kAccessKey);
  EXPECT_EQ(r.key, "dir/report one.csv");

  // Signing is not told the body, so the holder of the URL can choose what to upload after it was
  // made.
  const std::string put = client->GeneratePresignedUrl("shared", "upload.bin", HttpMethod::HTTP_PUT, 600);
  EXPECT_EQ(CaskFake::Fetch("PUT", put, "uploaded").first, 200);
  EXPECT_EQ(s_fake->StoredObject("shared", "upload.bin"), "uploaded");

  // The URL is for GET only: another method breaks its signature.
  EXPECT_EQ(CaskFake::Fetch("DELETE", get).first, 403);

  // Without keys the signer leaves the URL unsigned.
  const auto anonymous = Client(Configuration(s_fake->Endpoint()), Tav::Auth::TAVCredentials("", ""));
  const std::string plain = anonymous->GeneratePresignedUrl("shared", "k", HttpMethod::HTTP_GET, 60);
  // Equality, unlike the prefix check above, shows that no query text was added at all; the
  // lifetime of 60 seconds leaves no trace either.
  EXPECT_EQ(plain, s_fake->Endpoint() + "/shared/k");
}

TEST_F(CaskClientObjectTest, PresignedUrlsCommitToTheirEncryptionHeaders) {
  s_fake->PutObject("shared", "enc", "x");
  const auto client = Client(Configuration(s_fake->Endpoint()));

  // Customer key: the key text unchanged, and the digest of the decoded bytes, not of the text.
  const std::string key = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes, Base64
  const std::string url = client->GeneratePresignedUrlWithSSEC("shared", "enc", HttpMethod::HTTP_GET, key, 600);
  ASSERT_FALSE(url.empty());
  // The name is looked up in lower case, as the URL lists it, although the header itself is sent
  // below with an upper-case MD5.
  EXPECT_NE(url.find("x-crv-server-side-encryption-customer-key-md5"), std::string::npos) << url;
  const auto bytes = Tav::Utils::HashingUtils::Base64Decode(key);
  // The length is passed explicitly because the decoded key is binary: a zero byte would end a
  // plain C string early and change the digest.
  const std::string md5 = Tav::Utils::HashingUtils::Base64Encode(Tav::Utils::HashingUtils::CalculateMD5(
      std::string(reinterpret_cast<const char*>(bytes.GetUnderlyingData()), bytes.GetLength())));
  const std::map<std::string, std::string> right = {{"x-crv-server-side-encryption-customer-algorithm", "AES256"},
                                                    {"x-crv-server-side-encryption-customer-key", key},
                                                    {"x-crv-server-side-encryption-customer-key-MD5", md5}};
  EXPECT_EQ(CaskFake::Fetch("GET", url, "", right).first, 200);
  auto wrong = right;
  // This digest has the right form but covers the 44 characters of the text instead of the 32
  // decoded bytes. Only this header differs from the accepted request, so the 403 comes from its
  // value.
  wrong["x-crv-server-side-encryption-customer-key-MD5"] =
      Tav::Utils::HashingUtils::Base64Encode(Tav::Utils::HashingUtils::CalculateMD5(key));
  EXPECT_EQ(CaskFake::Fetch("GET", url, "", wrong).first, 403);

  // A header the caller gives keeps the caller's value.
  const std::string kept = client->GeneratePresignedUrlWithSSECask(
      "shared", "enc", HttpMethod::HTTP_GET, {{"x-crv-server-side-encryption", "tav:keyward"}}, 600);
  EXPECT_EQ(CaskFake::Fetch("GET", kept, "", {{"x-crv-server-side-encryption", "tav:keyward"}}).first, 200);
  // The same URL with another value is refused, so the signature covers the value and not merely
  // the presence of the header.
  EXPECT_EQ(CaskFake::Fetch("GET", kept, "", {{"x-crv-server-side-encryption", "AES256"}}).first, 403);

  // The URL carries a commitment to both headers, so whoever fetches it has to send the algorithm
  // and the key id it was made with.
  const std::string keyward =
      client->GeneratePresignedUrlWithSSEKeyward("shared", "enc", HttpMethod::HTTP_GET, "key-7", 600);
  EXPECT_EQ(CaskFake::Fetch("GET", keyward, "",
                            {{"x-crv-server-side-encryption", "tav:keyward"},
                             {"x-crv-server-side-encryption-tav-keyward-key-id", "key-7"}})
                .first,
            200);
}

TEST_F(CaskClientObjectTest, PresignedUrlOfADirectoryBucketCarriesTheSessionToken) {
  s_fake->PutObject("fast--usw2-az1--x-cask", "k", "express");
  const auto client = Client(Configuration(s_fake->Endpoint()));
  const std::string url = client->GeneratePresignedUrl("fast--usw2-az1--x-cask", "k", HttpMethod::HTTP_GET, 300);
  // For a directory bucket the client signs with a session's credentials. The session token
  // travels under its own parameter name, ahead of the signature, and the usual security token
  // parameter must be absent.
  const size_t token = url.find("X-Crv-Casksession-Token=session-");
  ASSERT_NE(token, std::string::npos) << url;
  EXPECT_LT(token, url.find("X-Crv-Signature="));
  EXPECT_EQ(url.find("X-Crv-Security-Token"), std::string::npos);
  // The slashes of the credential scope are percent-encoded inside the query, and the scope names
  // caskexpress as the service instead of cask.
  EXPECT_NE(url.find("%2Fcaskexpress%2Ftav4_request"), std::string::npos) << url;
  const auto fetched = CaskFake::Fetch("GET", url);
  EXPECT_EQ(fetched.first, 200) << fetched.second;
  EXPECT_EQ(fetched.second, "express");
  // compare gives 0 when the first four characters are SESS: the request was signed with the
  // session's key id, not with kAccessKey.
  EXPECT_EQ(s_fake->Requests().back().access_key.compare(0, 4, "SESS"), 0);
}

TEST_F(CaskClientObjectTest, PresignedUrlFailuresGiveAnEmptyText) {
  // A failed call returns just an empty text, so the reason can be checked in the log alone.
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Error);
  auto config = Configuration("");
  // Dual-stack together with a directory bucket is refused by the endpoint rules, so the failure
  // comes before there is any URL to sign.
  config.useDualStack = true;
  const auto client = Client(config);
  EXPECT_EQ(client->GeneratePresignedUrl("fast--usw2-az1--x-cask", "k", HttpMethod::HTTP_GET, 60), "");
  EXPECT_TRUE(
      log->Contains("Presigned URL generating failed. Encountered error: CaskExpress does not support "
                    "Dual-stack."));
  // The accessor hands out the client's own pointer by reference, so this reset empties the client
  // itself and the next call finds no provider.
  client->accessEndpointProvider().reset();
  EXPECT_EQ(client->GeneratePresignedUrl("b", "k", HttpMethod::HTTP_GET, 60), "");
  EXPECT_TRUE(log->Contains("Presigned URL generating failed. Endpoint provider is not initialized."));
}

TEST_F(CaskClientObjectTest, NameUserAgentAndCommonHeaders) {
  s_fake->PutObject("b1", "k", "v");
  const auto client = Client(Configuration(s_fake->Endpoint()));
  EXPECT_EQ(client->GetServiceClientName(), "Cask");
  EXPECT_NE(client->GetUserAgent().find("api/Cask"), std::string::npos);
  ASSERT_TRUE(client->HeadObject(HeadObjectRequest().WithBucket("b1").WithKey("k")).IsSuccess());
  const auto r = s_fake->Requests().back();
  EXPECT_EQ(r.Header("content-type"), "application/xml");
  EXPECT_EQ(r.Header("x-crv-api-version"), "2006-03-01");
  EXPECT_TRUE(client->MultipartUploadSupported());
}

TEST_F(CaskClientObjectTest, CopiesShareTheEndpointProviderAndMovesLeaveNone) {
  s_fake->PutObject("b1", "k", "v");
  // Names under .invalid are reserved and never resolve, so a read through this client can succeed
  // only once its endpoint has been overridden.
  auto original = Client(Configuration("https://unreachable.invalid"));
  CaskClient copy(*original);
  EXPECT_EQ(copy.accessEndpointProvider().get(), original->accessEndpointProvider().get());
  // An override through the copy applies to both.
  copy.OverrideEndpoint(s_fake->Endpoint());
  auto viaOriginal = original->GetObject(GetObjectRequest().WithBucket("b1").WithKey("k"));
  ASSERT_TRUE(viaOriginal.IsSuccess()) << viaOriginal.GetError().GetMessage();
  auto viaCopy = copy.GetObject(GetObjectRequest().WithBucket("b1").WithKey("k"));
  ASSERT_TRUE(viaCopy.IsSuccess()) << viaCopy.GetError().GetMessage();
  EXPECT_EQ(Body(viaCopy.GetResult().GetBody()), "v");

  CaskClient moved(std::move(copy));
  auto viaMoved = moved.GetObject(GetObjectRequest().WithBucket("b1").WithKey("k"));
  EXPECT_TRUE(viaMoved.IsSuccess()) << viaMoved.GetError().GetMessage();
  TavTest::ScopedCapture log(Tav::Utils::Logging::LogLevel::Error);
  // A moved-from client has no provider. The call must report that as an error outcome and not
  // dereference the null pointer.
  auto fromMovedOut =
      copy.GetObject(GetObjectRequest().WithBucket("b1").WithKey("k"));  // NOLINT(bugprone-use-after-move)
  ASSERT_FALSE(fromMovedOut.IsSuccess());
  EXPECT_EQ(static_cast<int>(fromMovedOut.GetError().GetErrorType()), 103);
  EXPECT_EQ(fromMovedOut.GetError().GetMessage(), "Unexpected nullptr: m_endpointProvider");

  // Assignment takes the other client's provider; assigning a client to itself changes nothing.
  auto source = Client(Configuration(s_fake->Endpoint()));
  // Starts on an unreachable endpoint, so the successful read at the end shows that the assigned
  // provider is in use and outlived the self-assignment.
  auto other = Client(Configuration("https://unreachable.invalid"));
  *other = *source;
  EXPECT_EQ(other->accessEndpointProvider().get(), source->accessEndpointProvider().get());
  const auto* before = other->accessEndpointProvider().get();
  CaskClient& self = *other;
  *other = self;
  EXPECT_EQ(other->accessEndpointProvider().get(), before);
  EXPECT_TRUE(other->GetObject(GetObjectRequest().WithBucket("b1").WithKey("k")).IsSuccess());
}

// Holds the first resolution until the test lets it go.
class HeldEndpointProvider : public Tav::Cask::Endpoint::CaskEndpointProvider {
 public:
  Tav::Endpoint::ResolveEndpointOutcome ResolveEndpoint(
      const std::vector<Tav::Endpoint::EndpointParameter>& parameters) const override {
    // exchange returns the old value, so the first call sees false and waits while later calls see
    // true and pass straight through. That matters for the promises too: a second set_value or
    // get_future on the same promise would throw.
    if (!m_held.exchange(true)) {
      entered.set_value();
      release.get_future().wait();
    }
    return CaskEndpointProvider::ResolveEndpoint(parameters);
  }
  // Both promises are mutable because ResolveEndpoint is const. entered goes from the calling
  // thread to the test, release goes the other way.
  mutable std::promise<void> entered;
  mutable std::promise<void> release;

 private:
  mutable std::atomic<bool> m_held{false};
};

TEST_F(CaskClientObjectTest, ShutdownLeavesTheSharedPartsOfACallInFlight) {
  s_fake->PutObject("b1", "k", "in flight");
  auto provider = std::make_shared<HeldEndpointProvider>();
  auto entered = provider->entered.get_future();
  // Stays valid to the end of the test, since the local shared pointer keeps its own reference
  // after the client lets go.
  HeldEndpointProvider* held = provider.get();
  auto client = std::make_unique<CaskClient>(Tav::Auth::TAVCredentials(CaskFake::kAccessKey, CaskFake::kSecretKey),
                                             provider, Configuration(s_fake->Endpoint()));
  // Plain variables are enough here: the thread writes them and the test reads them only after
  // join, which orders the two.
  std::string body;
  bool succeeded = false;
  std::thread caller([&] {
    auto outcome = client->GetObject(GetObjectRequest().WithBucket("b1").WithKey("k"));
    succeeded = outcome.IsSuccess();
    if (succeeded) body = Body(outcome.GetResult().GetBody());
  });
  // Even on a timeout the thread must be joined, because destroying a joinable std::thread ends
  // the program. The release comes first, or join could wait for ever; a promise keeps its value,
  // so a call that arrives late passes too.
  if (!quarry_test::WaitReady(entered, "the call to resolve its endpoint")) {
    held->release.set_value();
    caller.join();
    return;
  }
  CaskClient::ShutdownSdkClient(client.get(), 0);  // the wait ends at once with the call in flight
  EXPECT_FALSE(client->IsInitialized());
  // The client has let its provider go; the call in flight resolves through its own reference.
  EXPECT_EQ(client->accessEndpointProvider(), nullptr);
  // Released only after the checks above, so the call was certainly still in flight while the
  // client shut down.
  held->release.set_value();
  caller.join();
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(body, "in flight");
  // A call begun after the shut-down is turned away with an error outcome, unlike the one that was
  // already running.
  auto after = client->GetObject(GetObjectRequest().WithBucket("b1").WithKey("k"));
  EXPECT_EQ(static_cast<int>(after.GetError().GetErrorType()), 25);
  EXPECT_EQ(after.GetError().GetMessage(), "Client is not initialized or already terminated");
}

class NoHistogramMeter : public tracing::NoopMeter {
 public:
  // Null stands for a meter that cannot supply the instrument; the other instruments keep their
  // no-op behaviour from the base.
  std::unique_ptr<tracing::Histogram> CreateHistogram(std::string, std::string, std::string) const override {
    return nullptr;
  }
};

TEST_F(CaskClientObjectTest, AnOperationKeepsItsOutcomeWhenNoHistogramCanBeHad) {
  struct Meters : tracing::MeterProvider {
    std::shared_ptr<tracing::Meter> GetMeter(std::string, tracing::Attributes) override {
      return std::make_shared<NoHistogramMeter>();
    }
  };
  s_fake->PutObject("b1", "timed", "real outcome");
  auto config = Configuration(s_fake->Endpoint());
  config.telemetryProvider = std::make_shared<tracing::TelemetryProvider>(
      std::make_unique<tracing::NoopTracerProvider>(std::make_shared<tracing::NoopTracer>()),
      std::make_unique<Meters>(), [] {}, [] {});
  const auto client = Client(config);
  auto got = client->GetObject(GetObjectRequest().WithBucket("b1").WithKey("timed"));
  ASSERT_TRUE(got.IsSuccess()) << got.GetError().GetMessage();
  EXPECT_EQ(Body(got.GetResult().GetBody()), "real outcome");
  // The failing path is checked as well: the caller must get the store's 404, not an error about
  // the missing histogram.
  const auto missing = client->HeadObject(HeadObjectRequest().WithBucket("b1").WithKey("absent"));
  EXPECT_EQ(static_cast<int>(missing.GetError().GetResponseCode()), 404);
}

}  // namespace
