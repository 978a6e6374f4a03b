// The object store's client against loopback servers: nginx serving objects path-style (HEAD,
// ranged GET, byte-exact bodies) and a recording fake for the request line (keys sent byte for
// byte), signing and XML error replies.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include <tav/cask/cask_client.h>

#include "loopback_support.h"
#include "support/sdk_scope.h"

namespace {

using Tav::Cask::CaskClient;
using Tav::Cask::CaskClientConfiguration;
using Tav::Cask::Model::GetObjectRequest;
using Tav::Cask::Model::HeadObjectRequest;
using namespace TavTest;

// Each test starts its own server and points a client at that server's port, so no recorded
// requests or files pass from one test to the other.
class CaskClientTest : public QuarryTest::SdkSuite {
 protected:
  // Path-style through a loopback override: the bucket is the first path segment.
  static std::unique_ptr<CaskClient> Client(int port) {
    Tav::Client::ClientConfiguration general;
    general.region = "us-east-1";
    // The address is an IP literal, which keeps the bucket in the path even though virtual hosting
    // is switched on in the configuration below.
    general.endpointOverride = "http://127.0.0.1:" + std::to_string(port);
    general.requestTimeoutMs = 10000;
    // No retries: a failing reply is reported after one attempt, and the request counts below stay
    // exact.
    general.retryStrategy = std::make_shared<Tav::Client::DefaultRetryStrategy>(0);
    const CaskClientConfiguration config(general, Tav::Client::TAVAuthV4Signer::PayloadSigningPolicy::Never, true,
                                         Tav::Cask::US_EAST_1_REGIONAL_ENDPOINT_OPTION::REGIONAL);
    return std::make_unique<CaskClient>(Tav::Auth::TAVCredentials("AKIDCASKTEST", "secret"), nullptr, config);
  }
  static std::string Body(std::iostream& body) {
    std::ostringstream text;
    text << body.rdbuf();
    return text.str();
  }
};

TEST_F(CaskClientTest, HeadAndRangedReadsFromNginxAreByteExact) {
  std::string content;
  // 7 and 75 share no factor, so the text runs through 75 different characters from '0' to 'z'
  // before it repeats: i = 1 gives '7', i = 11 gives 77 % 75 = 2, so '2'. A read shifted by a few
  // bytes therefore cannot match.
  for (int i = 0; i < 70000; ++i) content.push_back(static_cast<char>('0' + (i * 7) % 75));
  Nginx nginx({{"results/q1.csv", content}});
  ASSERT_TRUE(nginx.Started());
  const auto client = Client(nginx.HttpPort());

  const auto head = client->HeadObject(HeadObjectRequest().WithBucket("results").WithKey("q1.csv"));
  ASSERT_TRUE(head.IsSuccess()) << head.GetError().GetMessage();
  EXPECT_EQ(head.GetResult().GetContentLength(), 70000);

  // Both ends of a range are inclusive, so 65536-69999 is 69999 - 65536 + 1 = 4464 bytes. The last
  // range runs past the end of the 70000 bytes and is cut to the 10 that remain.
  struct Range {
    const char* header;
    size_t from, count;
  } ranges[] = {{"bytes=0-9", 0, 10}, {"bytes=65536-69999", 65536, 4464}, {"bytes=69990-80000", 69990, 10}};
  for (const Range& r : ranges) {
    auto outcome = client->GetObject(GetObjectRequest().WithBucket("results").WithKey("q1.csv").WithRange(r.header));
    ASSERT_TRUE(outcome.IsSuccess()) << r.header << ": " << outcome.GetError().GetMessage();
    EXPECT_EQ(Body(outcome.GetResult().GetBody()), content.substr(r.from, r.count)) << r.header;
  }

  // The callable form returns a future; get waits for the outcome, and the body must equal the
  // whole file.
  auto whole = client->GetObjectCallable(GetObjectRequest().WithBucket("results").WithKey("q1.csv")).get();
  ASSERT_TRUE(whole.IsSuccess());
  EXPECT_EQ(Body(whole.GetResult().GetBody()), content);

  const auto missing = client->HeadObject(HeadObjectRequest().WithBucket("results").WithKey("nothing.csv"));
  ASSERT_FALSE(missing.IsSuccess());
  // A reply to HEAD has no body and so no error document, which leaves the status code as the
  // thing to check.
  EXPECT_EQ(static_cast<int>(missing.GetError().GetResponseCode()), 404);
}

TEST_F(CaskClientTest, KeysAreSentVerbatimAndErrorsAreMarshalled) {
  HttpFake fake;
  const auto client = Client(fake.Port());
  // The target is the bucket, a slash and then the key as given, so "/lead" yields a double slash.
  // Slashes are neither merged nor trimmed, since a//b/ and a/b name different objects; only the
  // space is encoded.
  struct Case {
    const char* key;
    const char* target;
  } cases[] = {{"dir/file.csv", "/results/dir/file.csv"},
               {"a//b/", "/results/a//b/"},
               {"/lead", "/results//lead"},
               {"sp ace", "/results/sp%20ace"}};
  for (const Case& c : cases) {
    // Starts each key with an empty record, so that exactly one request is expected and
    // requests[0] belongs to this key.
    fake.Clear();
    fake.SetDefault(FakeResponse{200, {{"content-length", "2"}}, "ok", ""});
    auto outcome = client->GetObject(GetObjectRequest().WithBucket("results").WithKey(c.key));
    ASSERT_TRUE(outcome.IsSuccess()) << c.key << ": " << outcome.GetError().GetMessage();
    const auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.key;
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, c.target) << c.key;
    EXPECT_NE(requests[0].Header("authorization").find("AKIDCASKTEST"), std::string::npos);
  }

  fake.Clear();
  // The type, message and request id expected below are all taken from this XML body.
  fake.SetDefault(FakeResponse{404,
                               {{"content-type", "application/xml"}},
                               "<Error><Code>NoSuchKey</Code><Message>The key is gone</Message>"
                               "<RequestId>R42</RequestId></Error>",
                               ""});
  auto missing = client->GetObject(GetObjectRequest().WithBucket("results").WithKey("gone"));
  ASSERT_FALSE(missing.IsSuccess());
  EXPECT_EQ(missing.GetError().GetErrorType(), Tav::Cask::CaskErrors::NO_SUCH_KEY);
  EXPECT_EQ(missing.GetError().GetMessage(), "The key is gone");
  EXPECT_EQ(missing.GetError().GetRequestId(), "R42");

  fake.Clear();
  // Required fields are checked before anything is sent, hence the empty record at the end. With
  // both fields missing, as in the HEAD request below, the bucket is the one reported.
  const auto noKey = client->GetObject(GetObjectRequest().WithBucket("results"));
  EXPECT_EQ(noKey.GetError().GetMessage(), "Missing required field [Key]");
  const auto noBucket = client->HeadObject(HeadObjectRequest());
  EXPECT_EQ(noBucket.GetError().GetMessage(), "Missing required field [Bucket]");
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
