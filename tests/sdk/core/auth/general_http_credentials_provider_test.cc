/*
 * Tests the provider that fetches credentials over HTTP from a container endpoint: which URIs and
 * tokens it accepts, how host names are resolved, what it sends, and when it fetches again. Input
 * checks call the static ShouldCreateGeneralHTTPProvider directly. The request test goes through
 * the fake HTTP layer, while the refresh test puts FakeKeelClient in place of the client and moves
 * a fixed clock by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <tav/core/auth/general_http_credentials_provider.h>
#include <tav/core/internal/keel_credentials_client.h>

#include "auth_test_support.h"
#include "fake_http_support.h"

using Tav::Auth::GeneralHTTPCredentialsProvider;

namespace {

// Stands in for the client, counting fetches and returning whatever `document` holds at that
// moment, so a test can change the answer between two calls.
class FakeKeelClient : public Tav::Internal::KeelCredentialsClient {
 public:
  FakeKeelClient() : KeelCredentialsClient("/creds", "http://169.254.170.2", "") {}
  std::string GetKeelCredentials() const override {
    ++calls;
    tokens.push_back(GetToken());
    return document;
  }
  // Mutable because GetKeelCredentials is const, and atomic because the refresh test calls the
  // provider from two threads.
  mutable std::atomic<int> calls{0};
  mutable std::vector<std::string> tokens;
  std::string document;
};

class GeneralHttpTest : public ::testing::Test {
 protected:
  // The resolver is set through a free function and would outlast the test, so null puts the
  // system resolver back.
  void TearDown() override { Tav::Auth::SetGeneralHttpHostResolver(nullptr); }
  TavTest::FakeHttp m_http{[](const TavTest::FakeExchange&) { return TavTest::FakeReply{404, ""}; }};
  TavTest::ScratchDir m_dir;
};

TEST_F(GeneralHttpTest, InputChecks) {
  TavTest::ScopedCapture log;
  const auto check = GeneralHTTPCredentialsProvider::ShouldCreateGeneralHTTPProvider;
  // The relative URI is judged first: a bad one is refused even though the full URI beside it is
  // HTTPS.
  EXPECT_FALSE(check("creds", "https://ok", ""));
  EXPECT_TRUE(log->Contains("TAV_CONTAINER_CREDENTIALS_RELATIVE_URI does not begin with /"));
  EXPECT_TRUE(check("/creds", "", ""));
  EXPECT_FALSE(check("/creds", "", "a\r\nb"));
  EXPECT_TRUE(log->Contains("TAV_CONTAINER_AUTHORIZATION_TOKEN env value contains invalid characters (\\r\\n)"));
  // A lone newline at the end passes, as token files often end in one; the "\r\n" pair above does
  // not.
  EXPECT_TRUE(check("/creds", "", "token\n"));
  EXPECT_FALSE(check("", "", ""));
  EXPECT_TRUE(check("", "HTTPS://anything.example/creds", ""));
  // Plain HTTP needs an allowed address. 255 is the highest value of the last octet, and 256
  // further down is reported as malformed.
  EXPECT_TRUE(check("", "http://127.0.0.255:8080/creds", ""));
  EXPECT_TRUE(check("", "http://[::1]/creds", ""));
  EXPECT_TRUE(check("", "http://169.254.170.23/creds", ""));
  // Makes each lookup fail at once, so the two odd hosts below are refused without asking a real
  // name server.
  Tav::Auth::SetGeneralHttpHostResolver([](const std::string&, const auto& done) {
    done(false, {});
    return true;
  });
  EXPECT_FALSE(check("", "http://127.0.0.256/creds", ""));
  EXPECT_TRUE(log->Contains("TAV_CONTAINER_CREDENTIALS_FULL_URI ip address is malformed: 127.0.0.256"));
  EXPECT_FALSE(check("", "http://127.0.0.x/creds", ""));
  EXPECT_TRUE(
      log->Contains("TAV_CONTAINER_CREDENTIALS_FULL_URI is not HTTPS and is not within loop back CIDR: "
                    "127.0.0.x"));
}

TEST_F(GeneralHttpTest, NamesAreResolved) {
  std::vector<std::string> answer;
  // `answer` is captured by reference, so the assignments below change what the next lookup
  // returns.
  Tav::Auth::SetGeneralHttpHostResolver([&answer](const std::string& host, const auto& done) {
    EXPECT_EQ("creds.local", host);
    // Answer from another thread, as a resolver does.
    std::thread([done, answer] { done(true, answer); }).join();
    return true;
  });
  answer = {"127.0.0.1", "::1"};
  EXPECT_TRUE(GeneralHTTPCredentialsProvider::ShouldCreateGeneralHTTPProvider("", "http://creds.local/x", ""));
  // One address outside loopback is enough to refuse the host, even when another one is loopback.
  answer = {"127.0.0.1", "10.0.0.1"};
  EXPECT_FALSE(GeneralHTTPCredentialsProvider::ShouldCreateGeneralHTTPProvider("", "http://creds.local/x", ""));
  // The system resolver knows localhost.
  Tav::Auth::SetGeneralHttpHostResolver(nullptr);
  EXPECT_TRUE(GeneralHTTPCredentialsProvider::ShouldCreateGeneralHTTPProvider("", "http://localhost:9/x", ""));
}

TEST_F(GeneralHttpTest, TokenFileAndValidity) {
  TavTest::ScopedCapture log;
  GeneralHTTPCredentialsProvider relative("/v2/creds", "", "", m_dir.Write("token", "file-token\n"));
  EXPECT_TRUE(relative.IsValid());
  // The file's text comes back unchanged, with its newline; the request test below shows the
  // newline gone from the header.
  EXPECT_EQ("file-token\n", relative.LoadTokenFromFile());
  GeneralHTTPCredentialsProvider crlf("/v2/creds", "", "", m_dir.Write("bad", "a\r\nb"));
  EXPECT_FALSE(crlf.IsValid());
  GeneralHTTPCredentialsProvider missing("/v2/creds", "", "", m_dir.File("missing"));
  EXPECT_FALSE(missing.IsValid());
  EXPECT_TRUE(log->Contains("Unable to retrieve credentials: failed to open Auth Token file ."));
  // "v2" lacks the leading slash, so no client is created. Asking for credentials then gives an
  // empty set and a log line instead of a crash.
  GeneralHTTPCredentialsProvider refused("v2", "", "");
  EXPECT_FALSE(refused.IsValid());
  EXPECT_TRUE(refused.GetTAVCredentials().IsEmpty());
  EXPECT_TRUE(log->Contains("Unable to retrieve credentials: Keel Credentials client is not initialized."));
}

TEST_F(GeneralHttpTest, RequestGoesToTheAgentWithTheToken) {
  m_http.SetHandler([](const TavTest::FakeExchange&) {
    return TavTest::FakeReply{200,
                              "{\"AccessKeyId\": \"AKID\", \"SecretAccessKey\": \"S\", \"Token\": \"T\", "
                              "\"Expiration\": \"2099-01-01T00:00:00Z\"}"};
  });
  GeneralHTTPCredentialsProvider provider("/v2/creds", "", "", m_dir.Write("token", "file-token\n"));
  const auto credentials = provider.GetTAVCredentials();
  EXPECT_EQ("AKID", credentials.GetAccessKeyId());
  EXPECT_EQ("T", credentials.GetSessionToken());
  const auto exchanges = m_http.Exchanges();
  // Stops here unless there was exactly one request, since exchanges[0] is read next.
  ASSERT_EQ(1u, exchanges.size());
  EXPECT_EQ("http://169.254.170.2/v2/creds", exchanges[0].url);
  EXPECT_EQ("file-token", exchanges[0].headers.at("authorization"));
}

TEST_F(GeneralHttpTest, RefreshRules) {
  // The clock stands at 05:06:07 and the document expires at 05:07:00, which leaves 53000 ms at
  // the start.
  TavTest::FixedClock clock(TavTest::kFixedMillis);
  auto client = std::make_shared<FakeKeelClient>();
  GeneralHTTPCredentialsProvider provider(client, 300000);
  client->document = "{\"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\", \"Expiration\": \"2026-03-04T05:07:00Z\"}";
  // Two threads on a new provider: one fetch.
  std::thread t1([&] { provider.GetTAVCredentials(); });
  // Whichever thread comes second must use the credentials fetched by the first, hence the count
  // of one.
  std::thread t2([&] { provider.GetTAVCredentials(); });
  t1.join();
  t2.join();
  EXPECT_EQ(1, client->calls);
  // 5000 ms left: no refresh; 4999 ms left: refresh.
  clock.Advance(48000);
  // 53000 - 48000 leaves exactly 5000 ms, which still counts as fresh; one more millisecond tips
  // it over.
  provider.GetTAVCredentials();
  EXPECT_EQ(1, client->calls);
  clock.Advance(1);
  provider.GetTAVCredentials();
  EXPECT_EQ(2, client->calls);

  // Without "Expiration" the date is invalid and every call fetches again.
  client->document = "{\"AccessKeyId\": \"B\", \"SecretAccessKey\": \"S\"}";
  // Shares the client with the first provider, so the count goes on from 2: the two calls below
  // bring it to 4.
  GeneralHTTPCredentialsProvider noExpiry(client, 300000);
  EXPECT_EQ("B", noExpiry.GetTAVCredentials().GetAccessKeyId());
  EXPECT_FALSE(noExpiry.GetTAVCredentials().GetExpiration().WasParseSuccessful());
  EXPECT_EQ(4, client->calls);
}

}  // namespace
