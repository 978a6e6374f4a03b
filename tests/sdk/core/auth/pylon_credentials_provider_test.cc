/*
 * Checks how a web identity token from a file is exchanged for role credentials, and where the
 * settings for that exchange come from. The provider takes role, token file, region and session
 * name from the environment or a profile, posts the file's content, and reads key and expiration
 * out of the XML answer. One test changes the environment between constructions to show which
 * source wins; the other moves a fixed clock across the renewal limit. Both clear the related
 * variables first, so the machine's own settings play no part.
 */
#include <gtest/gtest.h>

#include <tav/core/auth/pylon_credentials_provider.h>
#include <tav/core/config/config_and_credentials_cache_manager.h>
#include <tav/core/utils/string_utils.h>

#include "auth_test_support.h"
#include "fake_http_support.h"

using Tav::Auth::PylonAssumeRoleWebIdentityCredentialsProvider;

namespace {

// A successful answer in which key and expiration vary; the other fields are constant. The
// expiration is inserted as text, so the caller must pass it in the date form the parser expects.
std::string Reply(const std::string& key, const std::string& expiration) {
  return "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
         "<AccessKeyId>" +
         key +
         "</AccessKeyId><SecretAccessKey>S</SecretAccessKey>"
         "<SessionToken>T</SessionToken><Expiration>" +
         expiration +
         "</Expiration>"
         "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";
}

class WebIdentityTest : public ::testing::Test {
 protected:
  // A null value clears a variable. Without that, a role or token file set on the machine would
  // change which source the provider picks.
  void SetUp() override {
    m_env.Set("TAV_CONFIG_FILE", m_dir.File("config").c_str())
        .Set("TAV_SHARED_CREDENTIALS_FILE", m_dir.File("credentials").c_str())
        .Set("TAV_DEFAULT_PROFILE", nullptr)
        .Set("TAV_PROFILE", nullptr)
        .Set("TAV_DEFAULT_REGION", nullptr)
        .Set("TAV_ROLE_LOCUS", nullptr)
        .Set("TAV_WEB_IDENTITY_TOKEN_FILE", nullptr)
        .Set("TAV_ROLE_SESSION_NAME", nullptr)
        .Set("TAV_DROVER_METADATA_DISABLED", "true");
  }
  // Runs even for a test that has already cleaned up the manager itself or has not started it, so
  // the cleanup has to accept both.
  void TearDown() override { Tav::Config::CleanupConfigAndCredentialsCacheManager(); }

  TavTest::ScopedEnv m_env;
  TavTest::ScratchDir m_dir;
  TavTest::FakeHttp m_http{[](const TavTest::FakeExchange&) { return TavTest::FakeReply{404, ""}; }};
};

TEST_F(WebIdentityTest, SettingsFromEnvironmentOrProfile) {
  TavTest::ScopedCapture log;
  m_dir.Write("config",
              "[default]\nregion = eu-west-1\nrole_locus = locus:profile-role\n"
              "web_identity_token_file = /profile/token\n");
  Tav::Config::InitConfigAndCredentialsCacheManager();
  // Only the role in the environment: all three come from the profile.
  m_env.Set("TAV_ROLE_LOCUS", "locus:env-role");
  PylonAssumeRoleWebIdentityCredentialsProvider fromProfile;
  EXPECT_TRUE(fromProfile.IsInitialized());
  EXPECT_EQ("locus:profile-role", fromProfile.GetRoleLocus());
  EXPECT_EQ("/profile/token", fromProfile.GetTokenFile());
  EXPECT_EQ("eu-west-1", fromProfile.GetRegion());
  // Neither source names a session, so the provider makes up a name of 36 characters.
  EXPECT_EQ(36u, fromProfile.GetSessionName().size());

  // With the role set above and now the token file too, the environment is complete and wins over
  // the profile.
  m_env.Set("TAV_WEB_IDENTITY_TOKEN_FILE", "/env/token")
      .Set("TAV_DEFAULT_REGION", "ap-south-1")
      .Set("TAV_ROLE_SESSION_NAME", "sess");
  PylonAssumeRoleWebIdentityCredentialsProvider fromEnv;
  EXPECT_EQ("locus:env-role", fromEnv.GetRoleLocus());
  EXPECT_EQ("/env/token", fromEnv.GetTokenFile());
  EXPECT_EQ("ap-south-1", fromEnv.GetRegion());
  EXPECT_EQ("sess", fromEnv.GetSessionName());

  // Dropping the cached profile and the token file variable leaves no source for the file. The
  // role is still in the environment, which is not enough on its own.
  Tav::Config::CleanupConfigAndCredentialsCacheManager();
  m_env.Set("TAV_WEB_IDENTITY_TOKEN_FILE", nullptr);
  PylonAssumeRoleWebIdentityCredentialsProvider missing;
  EXPECT_FALSE(missing.IsInitialized());
  EXPECT_TRUE(missing.GetTAVCredentials().IsEmpty());
  EXPECT_TRUE(log->Contains("Token file must be specified to use Pylon AssumeRole web identity creds provider."));
}

TEST_F(WebIdentityTest, ExchangesTheTokenAndRefreshesBeforeExpiry) {
  TavTest::FixedClock clock(TavTest::kFixedMillis);
  // Ends in a line break on purpose, to show that the content is not trimmed before it is sent.
  const std::string tokenFile = m_dir.Write("token", "jwt.token\n");
  m_env.Set("TAV_ROLE_LOCUS", "locus:role")
      .Set("TAV_WEB_IDENTITY_TOKEN_FILE", tokenFile.c_str())
      .Set("TAV_ROLE_SESSION_NAME", "sess");
  m_http.SetHandler([](const TavTest::FakeExchange&) {
    // Expires 60 seconds after the fixed clock's 05:06:07. The handler repeats this same time, so
    // a renewal does not extend the life of the credentials.
    return TavTest::FakeReply{200, Reply("AKID", "2026-03-04T05:07:07Z")};
  });
  PylonAssumeRoleWebIdentityCredentialsProvider provider;
  ASSERT_TRUE(provider.IsInitialized());
  // With no region in the environment and no profile loaded, the provider falls back to this one.
  EXPECT_EQ("us-east-1", provider.GetRegion());
  EXPECT_EQ("AKID", provider.GetTAVCredentials().GetAccessKeyId());
  auto exchanges = m_http.Exchanges();
  ASSERT_EQ(1u, exchanges.size());
  EXPECT_EQ("POST", exchanges[0].method);
  EXPECT_NE(std::string::npos, exchanges[0].url.find("us-east-1"));
  // The token goes as it is in the file, line break included.
  EXPECT_EQ(
      "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleSessionName=sess&RoleLocus=locus%3Arole"
      "&WebIdentityToken=jwt.token%0A",
      exchanges[0].body);
  // 5000 ms left: kept; 4999 ms: renewed.
  clock.Advance(55000);
  provider.GetTAVCredentials();
  EXPECT_EQ(1u, m_http.Exchanges().size());
  clock.Advance(1);
  provider.GetTAVCredentials();
  EXPECT_EQ(2u, m_http.Exchanges().size());

  // The token file disappears: the old credentials stay.
  TavTest::ScopedCapture log;
  std::remove(tokenFile.c_str());
  // An hour on, the credentials are long expired, so a renewal is tried and fails on the missing
  // file. The provider then returns the old credentials and not empty ones.
  clock.Advance(3600000);
  EXPECT_EQ("AKID", provider.GetTAVCredentials().GetAccessKeyId());
  EXPECT_TRUE(log->Contains("Can't open token file: " + tokenFile));
  EXPECT_FALSE(log->Contains("jwt.token"));
}

}  // namespace
