/*
 * Checks how cached sign-on tokens are read, refreshed and exchanged for role credentials, with
 * files in a scratch directory and HTTP answered by a handler. The fixture writes a config with a
 * session profile and a legacy one; a test then places a token file under the name the provider
 * will compute, makes the calls and looks at the recorded exchanges, the rewritten file or the
 * log. Times are offsets from the fixed clock, so a token's remaining life is exact. The config
 * must be written and the environment set before the config cache manager starts, and the manager
 * is cleaned up after each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include <tav/core/auth/portico_credentials_provider.h>
#include <tav/core/config/config_and_credentials_cache_manager.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/json/json_serializer.h>

#include "auth_test_support.h"
#include "fake_http_support.h"

using Tav::Auth::PorticoBearerTokenProvider;
using Tav::Auth::PorticoCredentialsProvider;

namespace {

// Token files are named by the hex SHA-1 of a text: the session name for a profile with a session,
// the start URL for a legacy profile. A test that hashes the wrong one places its file where the
// provider does not look.
std::string Sha1Hex(const std::string& text) {
  return Tav::Utils::HashingUtils::HexEncode(Tav::Utils::HashingUtils::CalculateSHA1(text));
}

class PorticoTest : public ::testing::Test {
 protected:
  // The environment is pointed at the scratch directory first, so the settings of the machine
  // running the tests do not leak in. The cache manager starts last, when the config file is in
  // place.
  void SetUp() override {
    m_env.Set("TAV_CONFIG_FILE", m_dir.File("config").c_str())
        .Set("TAV_SHARED_CREDENTIALS_FILE", m_dir.File("credentials").c_str())
        .Set("TAV_DEFAULT_PROFILE", nullptr)
        .Set("TAV_PROFILE", nullptr)
        .Set("TAV_DROVER_METADATA_DISABLED", "true");
    // Two shapes of profile: "sso" refers to a separate session section that holds region and
    // start URL, while "legacy" carries both itself.
    m_dir.Write("config",
                "[profile sso]\nportico_session = corp\nportico_account_id = 123\nportico_role_name = Reader\n"
                "[portico-session corp]\nportico_region = us-east-2\nportico_start_url = https://corp.start\n"
                "[profile legacy]\nportico_start_url = https://old.start\nportico_region = eu-west-1\n"
                "portico_account_id = 456\nportico_role_name = Admin\n");
    // mkdir creates one level at a time, so the parent has to come first. The token directory sits
    // beside the config file, which is where the provider is expected to look.
    mkdir(m_dir.File("portico").c_str(), 0700);
    mkdir(m_dir.File("portico/cache").c_str(), 0700);
    Tav::Config::InitConfigAndCredentialsCacheManager();
  }
  void TearDown() override { Tav::Config::CleanupConfigAndCredentialsCacheManager(); }

  std::string SessionCache() const { return m_dir.File("portico/cache/" + Sha1Hex("corp") + ".json"); }
  // Formats a time the way the token files hold it, in UTC and whole seconds. The milliseconds are
  // dropped, which costs nothing for the offsets used here.
  static std::string At(int64_t millis) { return Tav::Utils::DateTime(millis).ToGmtString("%Y-%m-%dT%H:%M:%SZ"); }

  TavTest::ScopedEnv m_env;
  TavTest::ScratchDir m_dir;
  TavTest::FixedClock m_clock{TavTest::kFixedMillis};
  TavTest::FakeHttp m_http{[](const TavTest::FakeExchange&) { return TavTest::FakeReply{404, ""}; }};
};

TEST_F(PorticoTest, SessionTokenUsedUntilTenMinutesBeforeExpiry) {
  // 15 minutes left is more than the ten-minute window, so the token is returned as it is and no
  // request goes out.
  m_dir.Write("portico/cache/" + Sha1Hex("corp") + ".json",
              "{\"accessToken\": \"AT\", \"expiresAt\": \"" + At(TavTest::kFixedMillis + 15 * 60000) + "\"}");
  PorticoBearerTokenProvider provider("sso");
  EXPECT_EQ(SessionCache(), provider.CacheFilePath());
  const auto token = provider.GetTAVBearerToken();
  EXPECT_EQ("AT", token.GetToken());
  EXPECT_TRUE(m_http.Exchanges().empty());
}

TEST_F(PorticoTest, RefreshRewritesTheCacheFile) {
  // 9 minutes left falls inside the ten-minute window, and the file holds what a refresh needs:
  // refresh token, client id and secret, and region.
  m_dir.Write("portico/cache/" + Sha1Hex("corp") + ".json",
              "{\"accessToken\": \"OLD\", \"expiresAt\": \"" + At(TavTest::kFixedMillis + 9 * 60000) +
                  "\", \"refreshToken\": \"RT\", \"clientId\": \"CID\", \"clientSecret\": \"CS\", "
                  "\"region\": \"us-east-2\", \"startUrl\": \"https://corp.start\", \"extra\": \"x\"}");
  m_http.SetHandler([](const TavTest::FakeExchange&) {
    // The answer brings no new refresh token, so the one in the file has to survive the rewrite.
    // The lifetime is given in seconds: 28800 s is 8 hours.
    return TavTest::FakeReply{200, "{\"accessToken\": \"NEW\", \"expiresIn\": 28800, \"tokenType\": \"Bearer\"}"};
  });
  PorticoBearerTokenProvider provider("sso");
  // Several first callers: one load and one refresh.
  std::vector<std::thread> threads;
  // The threads may arrive together at a provider that has loaded nothing yet. Each must get a
  // token, and the single exchange counted below shows that they share one refresh.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_FALSE(provider.GetTAVBearerToken().GetToken().empty()); });
  }
  // The threads use the provider by reference, and the exchanges are complete only when they have
  // finished, so they are joined before anything is counted.
  for (auto& t : threads) t.join();
  auto exchanges = m_http.Exchanges();
  ASSERT_EQ(1u, exchanges.size());
  EXPECT_EQ("POST", exchanges[0].method);
  const Tav::Utils::Json::JsonValue request(exchanges[0].body);
  EXPECT_EQ("refresh_token", request.View().GetString("grantType"));
  EXPECT_EQ("RT", request.View().GetString("refreshToken"));
  EXPECT_EQ("NEW", provider.GetTAVBearerToken().GetToken());

  const Tav::Utils::Json::JsonValue file(TavTest::ScratchDir::Read(SessionCache()));
  EXPECT_EQ("NEW", file.View().GetString("accessToken"));
  // The new expiry is the fixed time plus 28800 s, that is 8 * 3600000 ms, written back as a date
  // and not as a duration.
  EXPECT_EQ(At(TavTest::kFixedMillis + 8 * 3600000LL), file.View().GetString("expiresAt"));
  EXPECT_EQ("RT", file.View().GetString("refreshToken"));
  EXPECT_EQ("CS", file.View().GetString("clientSecret"));
  // A field that was absent from the old file is left out and not written as an empty value.
  EXPECT_FALSE(file.View().KeyExists("registrationExpiresAt"));
  struct stat st;
  ASSERT_EQ(0, stat(SessionCache().c_str(), &st));
  // The file holds a token and a client secret, so its owner alone may read or write it. The mask
  // strips the file type bits from st_mode.
  EXPECT_EQ(0600u, st.st_mode & 0777u);
}

TEST_F(PorticoTest, RefreshAttemptsAreSpaced) {
  m_dir.Write("portico/cache/" + Sha1Hex("corp") + ".json",
              "{\"accessToken\": \"OLD\", \"expiresAt\": \"" + At(TavTest::kFixedMillis + 9 * 60000) +
                  "\", \"refreshToken\": \"RT\", \"region\": \"us-east-2\"}");
  // A refusal that the client does not retry (a server error would be retried with back-off sleeps of
  // real time, seconds per attempt, which say nothing about the spacing of the attempts).
  m_http.SetHandler([](const TavTest::FakeExchange&) {
    return TavTest::FakeReply{400, "{\"__type\": \"InvalidGrantException\", \"message\": \"refused\"}"};
  });
  PorticoBearerTokenProvider provider("sso");
  // The refresh is refused, but the old token still has 9 minutes to live, so it is handed out.
  EXPECT_EQ("OLD", provider.GetTAVBearerToken().GetToken());
  const size_t afterFirst = m_http.Exchanges().size();
  EXPECT_EQ(afterFirst, 1u);
  // Exactly 30000 ms after the first attempt is still too early for another; the extra millisecond
  // below makes it due.
  m_clock.Advance(30000);
  EXPECT_EQ("OLD", provider.GetTAVBearerToken().GetToken());
  EXPECT_EQ(afterFirst, m_http.Exchanges().size());
  m_clock.Advance(1);
  provider.GetTAVBearerToken();
  EXPECT_EQ(m_http.Exchanges().size(), afterFirst + 1);
  // Past the expiry without a successful refresh: no token.
  TavTest::ScopedCapture log;
  // 30001 + 600000 = 630001 ms have now passed, more than the 540000 ms the token had left.
  m_clock.Advance(10 * 60000);
  EXPECT_TRUE(provider.GetTAVBearerToken().GetToken().empty());
  EXPECT_TRUE(log->Contains("PorticoBearerTokenProvider is unable to provide a token"));
}

TEST_F(PorticoTest, CredentialsForSessionAndLegacyProfiles) {
  m_dir.Write("portico/cache/" + Sha1Hex("corp") + ".json",
              "{\"accessToken\": \"AT\", \"expiresAt\": \"" + At(TavTest::kFixedMillis + 3600000) + "\"}");
  m_http.SetHandler([](const TavTest::FakeExchange&) {
    // The expiration is in milliseconds, unlike the seconds of a token refresh, and lies 3600000
    // ms after the fixed time.
    return TavTest::FakeReply{200,
                              "{\"roleCredentials\": {\"accessKeyId\": \"RK\", \"secretAccessKey\": \"RS\", "
                              "\"sessionToken\": \"RT\", \"expiration\": 1772604367000}}"};
  });
  PorticoCredentialsProvider provider("sso");
  const auto credentials = provider.GetTAVCredentials();
  EXPECT_EQ("RK", credentials.GetAccessKeyId());
  auto exchanges = m_http.Exchanges();
  ASSERT_EQ(1u, exchanges.size());
  EXPECT_EQ("GET", exchanges[0].method);
  // Region comes from the session section, account and role from the profile itself, so the URL
  // shows that the two were joined.
  EXPECT_NE(std::string::npos, exchanges[0].url.find("us-east-2"));
  EXPECT_NE(std::string::npos, exchanges[0].url.find("123"));
  EXPECT_NE(std::string::npos, exchanges[0].url.find("Reader"));
  // Used until the expiry, reloaded on the first call after it.
  provider.GetTAVCredentials();
  EXPECT_EQ(1u, m_http.Exchanges().size());

  // Legacy form: the file named by the start URL; an expired token sends nothing.
  TavTest::ScopedCapture log;
  // One second past its expiry. The exchange count checked below is still the 1 left by the first
  // provider, so the stale token was not sent.
  m_dir.Write("portico/cache/" + Sha1Hex("https://old.start") + ".json",
              "{\"accessToken\": \"LT\", \"expiresAt\": \"" + At(TavTest::kFixedMillis - 1000) + "\"}");
  PorticoCredentialsProvider legacy("legacy");
  EXPECT_TRUE(legacy.GetTAVCredentials().IsEmpty());
  EXPECT_TRUE(log->Contains("Cached Token expired at " + At(TavTest::kFixedMillis - 1000)));
  EXPECT_EQ(1u, m_http.Exchanges().size());
  // The same provider is asked again after each rewrite. A different message each time shows that
  // a failed load is not remembered and the file is read anew.
  m_dir.Write("portico/cache/" + Sha1Hex("https://old.start") + ".json",
              "{\"accessToken\": \"LT\", \"expiresAt\": \"tomorrow\"}");
  EXPECT_TRUE(legacy.GetTAVCredentials().IsEmpty());
  EXPECT_TRUE(log->Contains("Token cache file failed because failed to parse expiration"));
  // The expiry is a minute ahead, so the empty token is the reason for the failure.
  m_dir.Write("portico/cache/" + Sha1Hex("https://old.start") + ".json",
              "{\"accessToken\": \"\", \"expiresAt\": \"" + At(TavTest::kFixedMillis + 60000) + "\"}");
  EXPECT_TRUE(legacy.GetTAVCredentials().IsEmpty());
  EXPECT_TRUE(log->Contains("Token cache file failed because AccessToken was empty \n") ||
              log->Contains("Token cache file failed because AccessToken was empty "));
  // The token value must not reach the log, whether quoted as in the JSON or in brackets. The
  // message is attached so that a failure shows the offending line.
  for (const std::string& line : log->Lines()) {
    EXPECT_EQ(std::string::npos, line.find("LT\"")) << line;
    EXPECT_EQ(std::string::npos, line.find("[LT]")) << line;
  }
}

}  // namespace
