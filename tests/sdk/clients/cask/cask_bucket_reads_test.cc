// Bucket reads, the select operation and the object-transformation response of the object store's
// client against loopback servers: a recording fake for replies made to measure (location values,
// listing pages, bucket headers, event streams) and nginx for the bucket policy's bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <tav/cask/cask_client.h>
#include <tav/checksums/crc.h>

#include "loopback_support.h"
#include "support/service_client_fixture.h"

namespace {

using Tav::Cask::CaskClient;
using namespace Tav::Cask::Model;
using namespace TavTest;

// Put on the root element of the location and inventory replies. The mars-north-9 reply leaves it
// out, so parsing has to work with and without a namespace.
const char kXmlns[] = "http://cask.corvane.tav/doc/2006-03-01/";

// Reads from the stream's current position to its end, zero bytes included. The stream is
// consumed, so a second call on it would give an empty string.
std::string Body(std::iostream& body) {
  std::ostringstream text;
  text << body.rdbuf();
  return text.str();
}

// name -> value of the query of a request target.
std::map<std::string, std::string> Query(const std::string& target) {
  // Values stay percent-encoded, so the tests can check the encoding itself. A target without a
  // question mark gives an empty map, and a repeated name keeps its last value.
  std::map<std::string, std::string> out;
  const size_t mark = target.find('?');
  if (mark == std::string::npos) return out;
  std::istringstream in(target.substr(mark + 1));
  std::string pair;
  while (std::getline(in, pair, '&')) {
    const size_t equals = pair.find('=');
    // For "x-a=1" the equals sign is at 3, giving "x-a" and "1". Without one, substr(0, npos)
    // takes the whole pair as the name and the value is empty. Just the first equals sign splits.
    out[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
  }
  return out;
}

// Appends the value with its highest byte first: 0x01020304 becomes the bytes 1, 2, 3, 4.
void PutU32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// One event-stream message with string headers.
std::string Event(const std::string& type, const std::string& payload) {
  // The headers are built first because their total size goes into the start of the message. Each
  // is a one-byte name length, the name, a type byte, a two-byte value length with the high byte
  // first, and the value. For type "End" that is 22 + 18 = 40 bytes.
  std::string block;
  for (const auto& h :
       std::vector<std::pair<std::string, std::string>>{{":message-type", "event"}, {":event-type", type}}) {
    block += static_cast<char>(h.first.size());
    block += h.first;
    block += static_cast<char>(7);
    block += static_cast<char>((h.second.size() >> 8) & 0xFF);
    block += static_cast<char>(h.second.size() & 0xFF);
    block += h.second;
  }
  std::string message;
  // The 16 covers the four fixed fields of 4 bytes: two lengths and two checksums. An "End" event
  // with no payload is 16 + 40 + 0 = 56 bytes long.
  PutU32(message, static_cast<uint32_t>(16 + block.size() + payload.size()));
  PutU32(message, static_cast<uint32_t>(block.size()));
  // Covers exactly the 8 bytes of the two lengths, so it must be computed once both are in place
  // and before anything else is appended.
  PutU32(message, tav_checksums_crc32(reinterpret_cast<const uint8_t*>(message.data()), 8, 0));
  message += block + payload;
  // Covers everything written so far, the first checksum included, and therefore has to come last.
  PutU32(message,
         tav_checksums_crc32(reinterpret_cast<const uint8_t*>(message.data()), static_cast<int>(message.size()), 0));
  return message;
}

// The recording fake for the suite; each test sets its replies.
class CaskBucketReadsTest : public quarry_test::ServiceClientFixture<CaskBucketReadsTest, HttpFake> {
 public:
  static HttpFake* StartFake() { return new HttpFake(); }

 protected:
  // Payload signing is off, and the false argument turns off virtual hosting. Buckets then appear
  // in the path, as in "/hb", and the loopback host name stays unchanged.
  static std::unique_ptr<CaskClient> Client(const std::string& endpoint) {
    const Tav::Cask::CaskClientConfiguration config(Configuration(endpoint),
                                                    Tav::Client::TAVAuthV4Signer::PayloadSigningPolicy::Never, false,
                                                    Tav::Cask::US_EAST_1_REGIONAL_ENDPOINT_OPTION::REGIONAL);
    return std::make_unique<CaskClient>(Tav::Auth::TAVCredentials("AKIDCASKTEST", "secret"), nullptr, config);
  }
};

TEST_F(CaskBucketReadsTest, LocationValuesListingPagesAndBucketHeaders) {
  HttpFake& fake = *s_fake;
  const auto client = Client(fake.Url());

  struct Location {
    const char* text;
    // Number of the enum constant expected for the text. Blanks around the text are trimmed, "EU"
    // is a constant apart from eu-west-1, and an empty element gives 0.
    int value;
  } locations[] = {{" eu-west-1 ", 19}, {"EU", 14}, {"us-east-1", 30}, {"", 0}};
  for (const Location& l : locations) {
    fake.SetDefault(
        FakeResponse{200,
                     {{"content-type", "application/xml"}, {"x-crv-request-id", "REQ-L"}},
                     std::string("<LocationConstraint xmlns=\"") + kXmlns + "\">" + l.text + "</LocationConstraint>",
                     ""});
    const auto outcome = client->GetBucketLocation(GetBucketLocationRequest().WithBucket("loc"));
    ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
    EXPECT_EQ(static_cast<int>(outcome.GetResult().GetLocationConstraint()), l.value) << "[" << l.text << "]";
    // The reply does carry a request id header, but this result leaves its field empty, unlike the
    // inventory and bucket-header results below.
    EXPECT_EQ(outcome.GetResult().GetRequestId(), "");
  }
  fake.SetDefault(FakeResponse{200, {}, "<LocationConstraint>mars-north-9</LocationConstraint>", ""});
  const auto elsewhere = client->GetBucketLocation(GetBucketLocationRequest().WithBucket("loc"));
  // A region without a constant of its own is not lost: the value parsed from the reply must still
  // map back to the original text.
  EXPECT_EQ(
      BucketLocationConstraintMapper::GetNameForBucketLocationConstraint(elsewhere.GetResult().GetLocationConstraint()),
      "mars-north-9");

  // The inventory listing: the continuation token and the "x-" tags with a value, after the sub-resource.
  struct Page {
    // Text of the IsTruncated element, or null to leave the element out. Blanks and letter case do
    // not matter and "1" counts as true, while "yes" and a missing element both give false.
    const char* truncated;
    bool expected;
  } pages[] = {{" True ", true}, {"1", true}, {"yes", false}, {nullptr, false}};
  for (const Page& p : pages) {
    // Drops the requests recorded so far, so that the count of one below holds in each round.
    fake.Clear();
    std::string body = std::string("<ListInventoryConfigurationsResult xmlns=\"") + kXmlns + "\">";
    if (p.truncated != nullptr) body += std::string("<IsTruncated>") + p.truncated + "</IsTruncated>";
    // The entry inside Nested must not be collected, since list entries are read from the root's
    // direct children. That leaves two, with "two" at index 1. The token also checks that the
    // escaped ampersand is decoded.
    body +=
        "<InventoryConfiguration><Id>one</Id></InventoryConfiguration>"
        "<Nested><InventoryConfiguration><Id>hidden</Id></InventoryConfiguration></Nested>"
        "<InventoryConfiguration><Id>two</Id></InventoryConfiguration>"
        "<NextContinuationToken>next&amp;1</NextContinuationToken></ListInventoryConfigurationsResult>";
    fake.SetDefault(FakeResponse{200, {{"x-crv-request-id", "REQ-I"}}, body, ""});
    ListBucketInventoryConfigurationsRequest request;
    request.WithBucket("inv").WithContinuationToken("a b/c");
    // Two of the five tags should be sent. "y" lacks the prefix, "x-c" has no value, and "X-d"
    // fails because the prefix match is case-sensitive.
    request.SetAccessLogTags({{"x-b", "2"}, {"x-a", "1"}, {"y", "3"}, {"x-c", ""}, {"X-d", "4"}});
    const auto outcome = client->ListBucketInventoryConfigurations(request);
    ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
    EXPECT_EQ(outcome.GetResult().GetIsTruncated(), p.expected) << (p.truncated ? p.truncated : "(none)");
    ASSERT_EQ(outcome.GetResult().GetInventoryConfigurationList().size(), 2u);
    EXPECT_EQ(outcome.GetResult().GetInventoryConfigurationList()[1].GetId(), "two");
    EXPECT_EQ(outcome.GetResult().GetNextContinuationToken(), "next&1");
    EXPECT_EQ(outcome.GetResult().GetRequestId(), "REQ-I");
    const auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    const auto query = Query(requests[0].target);
    const std::map<std::string, std::string> expected = {
        {"inventory", "inventory"}, {"continuation-token", "a%20b%2Fc"}, {"x-a", "1"}, {"x-b", "2"}};
    // Comparing whole maps also catches extra parameters, such as a tag that should have been
    // dropped. The order of the parameters is not checked, because the map sorts them.
    EXPECT_EQ(query, expected) << requests[0].target;
  }

  fake.Clear();
  fake.SetDefault(FakeResponse{200,
                               {{"x-crv-bucket-location-type", "AvailabilityZone"},
                                {"x-crv-bucket-location-name", "use1-az4"},
                                {"x-crv-bucket-region", "us-east-1"},
                                {"x-crv-access-point-alias", "true"},
                                {"x-crv-request-id", "REQ-H"}},
                               "",
                               ""});
  // The reply has an empty body, so the result's fields have to come from the headers.
  const auto head = client->HeadBucket(HeadBucketRequest().WithBucket("hb"));
  ASSERT_TRUE(head.IsSuccess()) << head.GetError().GetMessage();
  EXPECT_EQ(head.GetResult().GetBucketLocationType(), LocationType::AvailabilityZone);
  EXPECT_EQ(head.GetResult().GetBucketLocationName(), "use1-az4");
  EXPECT_EQ(head.GetResult().GetBucketRegion(), "us-east-1");
  EXPECT_TRUE(head.GetResult().GetAccessPointAlias());
  EXPECT_EQ(head.GetResult().GetRequestId(), "REQ-H");
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].target, "/hb");
}

TEST_F(CaskBucketReadsTest, PolicyBytesComeFromNginxUnreadAndAreFreedOnceAfterMoves) {
  std::string policy = "{\"Version\":\"2012-10-17\",\"Statement\":[]}\n";
  // Adds each byte value once, zero included. The text is then no longer valid JSON, so a client
  // that parsed it or treated it as a C string would not return it intact.
  for (int i = 0; i < 256; ++i) policy.push_back(static_cast<char>(i));
  Nginx nginx({{"pol", policy}, {"empty", ""}});
  ASSERT_TRUE(nginx.Started());
  const auto client = Client("http://127.0.0.1:" + std::to_string(nginx.HttpPort()));

  auto outcome = client->GetBucketPolicy(GetBucketPolicyRequest().WithBucket("pol"));
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  // The policy stream changes owner twice, first with the outcome and then into a result that
  // already exists. It must stay readable in its last owner and be freed once.
  auto moved = std::move(outcome);
  GetBucketPolicyResult held;
  held = moved.GetResultWithOwnership();
  // The outcome that gave up its result must still be usable for reading other fields.
  EXPECT_TRUE(moved.GetResult().GetRequestId().empty());
  EXPECT_EQ(Body(held.GetPolicy()), policy);

  // An empty policy is a success with no bytes, as opposed to the missing bucket below.
  auto empty = client->GetBucketPolicy(GetBucketPolicyRequest().WithBucket("empty"));
  ASSERT_TRUE(empty.IsSuccess()) << empty.GetError().GetMessage();
  EXPECT_EQ(Body(empty.GetResult().GetPolicy()), "");

  const auto missing = client->GetBucketPolicy(GetBucketPolicyRequest().WithBucket("none"));
  EXPECT_FALSE(missing.IsSuccess());
}

TEST_F(CaskBucketReadsTest, WriteGetObjectResponseGoesToTheRoutesHostAndRefusesOtherRoutes) {
  HttpFake& fake = *s_fake;
  fake.SetDefault(FakeResponse{200, {}, "", ""});
  // The route becomes a prefix of this host, so the client needs a name here instead of a numeric
  // address. Names below localhost are meant for loopback, where the fake listens.
  const auto client = Client("http://svc.localhost:" + std::to_string(fake.Port()));
  // Makes a new body stream for each call, because sending reads the stream to its end.
  auto request = [](const std::string& route) {
    WriteGetObjectResponseRequest r;
    r.WithRequestRoute(route).WithRequestToken("token-1").WithStatusCode(200);
    r.SetBody(std::make_shared<std::stringstream>("transformed"));
    return r;
  };
  const auto sent = client->WriteGetObjectResponse(request("r1"));
  ASSERT_TRUE(sent.IsSuccess()) << sent.GetError().GetMessage();
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("host"), "r1.svc.localhost:" + std::to_string(fake.Port()));
  EXPECT_EQ(requests[0].target, "/WriteGetObjectResponse");
  EXPECT_EQ(requests[0].Header("x-crv-request-route"), "r1");
  EXPECT_EQ(requests[0].Header("x-crv-request-token"), "token-1");
  EXPECT_EQ(requests[0].body, "transformed");

  fake.Clear();
  // Covers empty labels, hyphens at either end of a label, an underscore, and characters that
  // would end or change the host part of a URL, such as a slash, a colon or an at sign.
  for (const char* route : {"", "a..b", ".r1", "r1.", "-r1", "r1-", "r_1", "r1/x", "evil.example:80", "r1@x"}) {
    const auto refused = client->WriteGetObjectResponse(request(route));
    EXPECT_FALSE(refused.IsSuccess()) << route;
    // rfind with position 0 can match just at the start, so a result of 0 means that the message
    // begins with this text.
    EXPECT_EQ(
        refused.GetError().GetMessage().rfind("Failed to add host prefix, resulting uri is an invalid hostname: ", 0),
        0u)
        << route << ": " << refused.GetError().GetMessage();
  }
  // The refusals must happen before sending; checking the outcomes alone would not show that.
  EXPECT_TRUE(fake.Requests().empty());
  // Dots between labels and hyphens inside them are allowed, so the check must not reject
  // everything beyond plain letters and digits.
  const auto twoLabels = client->WriteGetObjectResponse(request("r1-a.b2"));
  EXPECT_TRUE(twoLabels.IsSuccess()) << twoLabels.GetError().GetMessage();
}

TEST_F(CaskBucketReadsTest, SelectDeliversEventsAndServiceErrors) {
  HttpFake& fake = *s_fake;
  const auto client = Client(fake.Url());
  // Records the callbacks in the order they run. The handlers capture it by reference, so it is
  // declared before the requests and outlives them.
  std::vector<std::string> seen;
  auto request = [&seen]() {
    SelectObjectContentRequest r;
    r.WithBucket("sel")
        .WithKey("data/rows.csv")
        .WithExpression("SELECT * FROM CaskObject")
        .WithExpressionType(ExpressionType::SQL);
    SelectObjectContentHandler handler;
    handler.SetRecordsEventCallback([&seen](const RecordsEvent& e) {
      seen.push_back("records:" + std::string(e.GetPayload().begin(), e.GetPayload().end()));
    });
    handler.SetStatsEventCallback([&seen](const StatsEvent&) { seen.push_back("stats"); });
    handler.SetEndEventCallback([&seen]() { seen.push_back("end"); });
    handler.SetOnErrorCallback([&seen](const Tav::Client::TAVError<Tav::Cask::CaskErrors>& e) {
      seen.push_back("error:" + e.GetExceptionName());
    });
    r.SetEventStreamHandler(handler);
    return r;
  };
  fake.SetDefault(FakeResponse{
      200,
      {},
      Event("Records", "a,b\n") + Event("Records", "c,d\n") + Event("Stats", "<Stats></Stats>") + Event("End", ""),
      ""});
  auto ok = request();
  const auto outcome = client->SelectObjectContent(ok);
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  // The exact list checks the order, keeps the two record events separate, and shows that the
  // error callback did not run on success.
  EXPECT_EQ(seen, (std::vector<std::string>{"records:a,b\n", "records:c,d\n", "stats", "end"}));
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The slash in the key stays a path separator and is not encoded. The query is cut off first.
  EXPECT_EQ(requests[0].target.substr(0, requests[0].target.find('?')), "/sel/data/rows.csv");
  EXPECT_EQ(Query(requests[0].target).count("select"), 1u);
  EXPECT_NE(requests[0].body.find("<Expression>SELECT * FROM CaskObject</Expression>"), std::string::npos);

  seen.clear();
  // The failure is plain XML and not an event stream. The client must read it as a service error,
  // fill the outcome from it and also call the handler's error callback.
  fake.SetDefault(FakeResponse{404,
                               {{"content-type", "application/xml"}},
                               "<Error><Code>NoSuchKey</Code><Message>no rows</Message></Error>",
                               ""});
  auto failing = request();
  const auto failed = client->SelectObjectContent(failing);
  ASSERT_FALSE(failed.IsSuccess());
  EXPECT_EQ(failed.GetError().GetErrorType(), Tav::Cask::CaskErrors::NO_SUCH_KEY);
  EXPECT_EQ(failed.GetError().GetMessage(), "no rows");
  ASSERT_EQ(seen.size(), 1u);
  // Checks just that the single callback was the error one; the exception name after the prefix is
  // left open.
  EXPECT_EQ(seen[0].rfind("error:", 0), 0u);
}

}  // namespace
