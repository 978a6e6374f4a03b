// The client against the loopback object store (tests/fakes/cask_service.py): signed HEAD and ranged
// GET, keys sent verbatim, access-denied replies, and what the fake records.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <tav/cask/cask_client.h>

#include "cask_client_fixture.h"

namespace {

using quarry_test::CaskFake;
using Tav::Cask::CaskClient;
using Tav::Cask::Model::GetObjectRequest;
using Tav::Cask::Model::HeadObjectRequest;

// Passing the class itself as the template argument gives this suite its own instantiation of the
// fixture, so static members of that instantiation are not shared with other suites. The tests
// reach the store through s_fake and make their clients with the helper below.
class CaskFakeServiceTest : public CaskTest::CaskClientFixture<CaskFakeServiceTest> {
 protected:
  // This helper hides the fixture's function of the same name, which is why the body calls it with
  // a qualified name. With the defaults, the client puts the bucket in the path and signs with the
  // secret the fake expects; a test passes another secret to get a signature mismatch.
  static std::unique_ptr<CaskClient> Client(const std::string& endpoint, bool virtualHosting = false,
                                            const std::string& secret = CaskFake::kSecretKey) {
    return CaskClientFixture::Client(CaskConfiguration(Configuration(endpoint), virtualHosting),
                                     Tav::Auth::TAVCredentials(CaskFake::kAccessKey, secret));
  }
};

TEST_F(CaskFakeServiceTest, SignedHeadAndRangedReads) {
  std::string content;
  // The bytes are the alphabet repeated, so the byte at offset 10 is 'k'. A ranged read that
  // starts at the wrong offset gives different text, unless the error is a multiple of 26.
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  s_fake->PutObject("results", "q/1.csv", content);
  const auto client = Client(s_fake->Endpoint());

  const auto head = client->HeadObject(HeadObjectRequest().WithBucket("results").WithKey("q/1.csv"));
  ASSERT_TRUE(head.IsSuccess()) << head.GetError().GetMessage();
  EXPECT_EQ(head.GetResult().GetContentLength(), 5000);

  // The range ends far past the last byte, which is at offset 4999. HTTP cuts such a range at the
  // end of the object, so the reply is a 206 with 5000 - 10 = 4990 bytes.
  auto ranged =
      client->GetObject(GetObjectRequest().WithBucket("results").WithKey("q/1.csv").WithRange("bytes=10-4999999"));
  ASSERT_TRUE(ranged.IsSuccess()) << ranged.GetError().GetMessage();
  EXPECT_EQ(Body(ranged.GetResult().GetBody()), content.substr(10));

  const auto requests = s_fake->Requests();
  // Exactly two recorded requests means that neither call was retried or preceded by an extra
  // round trip. The size is asserted first because the lines below index into the vector.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].operation, "HeadObject");
  EXPECT_EQ(requests[0].path, "/results/q/1.csv");
  EXPECT_EQ(requests[0].access_key, CaskFake::kAccessKey);
  EXPECT_EQ(requests[1].Header("range"), "bytes=10-4999999");
  EXPECT_EQ(requests[1].status, 206);
}

TEST_F(CaskFakeServiceTest, KeysTravelVerbatim) {
  const auto client = Client(s_fake->Endpoint());
  // The keys cover a leading slash, an empty segment, a trailing slash, and characters that change
  // meaning in a URL if left unescaped. Normalising the path or reading '+' as a space would make
  // the recorded key differ from the one sent.
  for (const std::string key : {"/lead", "a//b", "dir/", "sp ace+plus&amp=eq"}) {
    s_fake->PutObject("b", key, "v:" + key);
    auto got = client->GetObject(GetObjectRequest().WithBucket("b").WithKey(key));
    ASSERT_TRUE(got.IsSuccess()) << key << ": " << got.GetError().GetMessage();
    EXPECT_EQ(Body(got.GetResult().GetBody()), "v:" + key);
    EXPECT_EQ(s_fake->Requests().back().key, key);
  }
}

TEST_F(CaskFakeServiceTest, RefusalsComeBackAsErrors) {
  s_fake->PutObject("results", "secret.csv", "x");
  // The injected failure is bound to one bucket, key and operation, so the GET of missing.csv
  // further down does not match it and gets the store's own answer.
  s_fake->Fail(R"({"bucket": "results", "key": "secret.csv", "operation": "HeadObject", "status": 403,
                  "code": "AccessDenied", "message": "Access Denied"})");
  const auto client = Client(s_fake->Endpoint());
  const auto head = client->HeadObject(HeadObjectRequest().WithBucket("results").WithKey("secret.csv"));
  ASSERT_FALSE(head.IsSuccess());
  EXPECT_EQ(static_cast<int>(head.GetError().GetResponseCode()), 403);
  // A HEAD reply has no body, so the client cannot take this error type from an XML error
  // document. The cast is needed because the expected value belongs to the core error enum while
  // the outcome carries the service's enum.
  EXPECT_EQ(head.GetError().GetErrorType(), static_cast<Tav::Cask::CaskErrors>(Tav::Client::CoreErrors::ACCESS_DENIED));

  auto get = client->GetObject(GetObjectRequest().WithBucket("results").WithKey("missing.csv"));
  ASSERT_FALSE(get.IsSuccess());
  EXPECT_EQ(get.GetError().GetErrorType(), Tav::Cask::CaskErrors::NO_SUCH_KEY);
  EXPECT_EQ(get.GetError().GetMessage(), "The specified key does not exist.");

  // A wrong secret is caught by the fake's own signature check.
  const auto forged = Client(s_fake->Endpoint(), false, "not-the-secret");
  const auto refused = forged->HeadObject(HeadObjectRequest().WithBucket("results").WithKey("secret.csv"));
  ASSERT_FALSE(refused.IsSuccess());
  EXPECT_EQ(s_fake->Requests().back().status, 403);
}

TEST_F(CaskFakeServiceTest, VirtualHostedBucketsUnderLocalhost) {
  // This key starts with a slash and has an empty segment, so it also shows that moving the bucket
  // into the host name leaves the key's slashes alone.
  s_fake->PutObject("results", "/lead//x", "hosted");
  s_fake->PutObject("fast--usw2-az1--x-cask", "k", "express");
  const auto client = Client(s_fake->VirtualHostEndpoint(), true);
  auto got = client->GetObject(GetObjectRequest().WithBucket("results").WithKey("/lead//x"));
  ASSERT_TRUE(got.IsSuccess()) << got.GetError().GetMessage();
  EXPECT_EQ(Body(got.GetResult().GetBody()), "hosted");
  auto r = s_fake->Requests().back();
  EXPECT_EQ(r.host, "results.localhost:" + std::to_string(s_fake->Port()));
  // The path has one slash of its own followed by the key "/lead//x", which gives "//lead//x". The
  // bucket appears in the host and not in the path.
  EXPECT_EQ(r.path, "//lead//x");
  EXPECT_EQ(r.key, "/lead//x");

  auto express = client->GetObject(GetObjectRequest().WithBucket("fast--usw2-az1--x-cask").WithKey("k"));
  ASSERT_TRUE(express.IsSuccess()) << express.GetError().GetMessage();
  EXPECT_EQ(Body(express.GetResult().GetBody()), "express");
  r = s_fake->Requests().back();
  EXPECT_EQ(r.host, "fast--usw2-az1--x-cask.localhost:" + std::to_string(s_fake->Port()));
  // The second bucket's requests are signed for a different service name, and that access goes
  // through a session. The count of one below covers both reads in this test.
  EXPECT_EQ(r.service, "caskexpress");
  EXPECT_EQ(s_fake->SessionsCreated(), 1);
}

}  // namespace
