/*
 * Checks the process-wide cache of the config and credentials files. Each test points the
 * environment at files in its own scratch directory, writes them, starts the cache, and reads
 * through the free lookup functions. File contents and paths are taken in at start-up or on an
 * explicit reload, whereas the active profile is looked up on each query. Since the cache is
 * global, the fixture removes it after each test.
 */
#include <gtest/gtest.h>

#include <tav/core/config/config_and_credentials_cache_manager.h>

#include "config_test_support.h"

namespace Config = Tav::Config;

namespace {

class CacheTest : public ::testing::Test {
 protected:
  // Nothing is loaded here, so a test can write its files before it starts the cache. Unsetting
  // both profile variables makes default the active profile.
  void SetUp() override {
    m_env.Set("TAV_CONFIG_FILE", m_dir.File("config").c_str())
        .Set("TAV_SHARED_CREDENTIALS_FILE", m_dir.File("credentials").c_str())
        .Set("TAV_DEFAULT_PROFILE", nullptr)
        .Set("TAV_PROFILE", nullptr);
  }
  // ReloadRules has already cleaned up by itself when this runs, so a second clean-up has to be
  // harmless.
  void TearDown() override { Config::CleanupConfigAndCredentialsCacheManager(); }

  TavTest::ScratchDir m_dir;
  TavTest::ScopedEnv m_env;
};

TEST_F(CacheTest, NoFilesAnswerAbsent) {
  Config::InitConfigAndCredentialsCacheManager();
  EXPECT_FALSE(Config::HasCachedConfigProfile("default"));
  EXPECT_EQ("", Config::GetCachedConfigValue("region"));
  // A missing profile comes back as an empty Profile, not as an error; its empty name shows that
  // nothing was found.
  const Config::Profile profile = Config::GetCachedConfigProfile("default");
  EXPECT_EQ("", profile.GetName());
  EXPECT_EQ("", profile.GetRegion());
  EXPECT_TRUE(profile.GetCredentials().IsEmpty());
  EXPECT_TRUE(Config::GetCachedCredentials("default").IsEmpty());
}

TEST_F(CacheTest, LookupsByProfileAndKey) {
  // The dev profile holds an access key in the config file on purpose, so that the later
  // credentials lookup for dev can show it is ignored.
  m_dir.Write("config",
              "[profile dev]\nregion = eu-west-1\nmax_attempts = 7\ntav_access_key_id = CONFIGKEY\n"
              "tav_secret_access_key = S\n[default]\noutput = text\n");
  m_dir.Write("credentials", "[prod]\ntav_access_key_id = AKID\ntav_secret_access_key = SECRET\n");
  Config::InitConfigAndCredentialsCacheManager();
  EXPECT_EQ("eu-west-1", Config::GetCachedConfigValue("dev", "region"));
  // Keys outside the typed table are found too.
  EXPECT_EQ("7", Config::GetCachedConfigValue("dev", "max_attempts"));
  // The active profile is "default", which has no region.
  EXPECT_EQ("", Config::GetCachedConfigValue("region"));
  EXPECT_EQ("text", Config::GetCachedConfigValue("output"));
  // The variable changes after start-up and no reload follows, yet the next lookup already uses
  // dev.
  TavTest::ScopedEnv active("TAV_PROFILE", "dev");
  EXPECT_EQ("eu-west-1", Config::GetCachedConfigValue("region"));
  EXPECT_EQ("AKID", Config::GetCachedCredentials("prod").GetAccessKeyId());
  EXPECT_TRUE(Config::HasCachedCredentialsProfile("prod"));
  // Credentials lookups read the credentials file only.
  EXPECT_TRUE(Config::GetCachedCredentials("dev").IsEmpty());
  // The config file contributes dev and default, the credentials file only prod; the two sets are
  // not merged.
  EXPECT_EQ(2u, Config::GetCachedConfigProfiles().size());
  EXPECT_EQ(1u, Config::GetCachedCredentialsProfiles().size());
}

TEST_F(CacheTest, ReloadRules) {
  m_dir.Write("config", "[profile dev]\nregion = one\n");
  Config::InitConfigAndCredentialsCacheManager();
  m_dir.Write("config", "[profile dev]\nregion = two\n");
  // A second start-up keeps the instance and reads nothing.
  Config::InitConfigAndCredentialsCacheManager();
  EXPECT_EQ("one", Config::GetCachedConfigValue("dev", "region"));
  Config::ReloadCachedConfigFile();
  EXPECT_EQ("two", Config::GetCachedConfigValue("dev", "region"));
  // A changed path takes effect on the next reload only.
  m_dir.Write("other", "[profile dev]\nregion = three\n");
  // Changing the variable alone has no effect; the cache goes on answering from the file it read
  // last.
  m_env.Set("TAV_CONFIG_FILE", m_dir.File("other").c_str());
  EXPECT_EQ("two", Config::GetCachedConfigValue("dev", "region"));
  Config::ReloadCachedConfigFile();
  EXPECT_EQ("three", Config::GetCachedConfigValue("dev", "region"));

  m_dir.Write("credentials", "[dev]\ntav_access_key_id = NEW\ntav_secret_access_key = S\n");
  // The credentials file was written after start-up, so it stays unseen until its own reload,
  // which is separate from the config reload.
  EXPECT_FALSE(Config::HasCachedCredentialsProfile("dev"));
  Config::ReloadCachedCredentialsFile();
  EXPECT_EQ("NEW", Config::GetCachedCredentials("dev").GetAccessKeyId());

  // After clean-up every lookup answers absent.
  Config::CleanupConfigAndCredentialsCacheManager();
  EXPECT_FALSE(Config::HasCachedConfigProfile("dev"));
  EXPECT_EQ("", Config::GetCachedConfigValue("dev", "region"));
  // A reload without a cache must simply do nothing; the test passes if this call returns.
  Config::ReloadCachedConfigFile();
}

}  // namespace
