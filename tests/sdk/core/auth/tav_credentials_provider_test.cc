/*
 * Tests where credentials come from: environment variables, a profile file, an external command,
 * and a chain that tries providers in order. The profile tests write their files into a scratch
 * directory and point environment variables at them; those for external commands then initialise
 * the global configuration cache before using the provider. A fixed clock drives the refresh and
 * expiry cases, and a file to which the script adds a line shows how often a command really ran.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/auth/tav_credentials_provider_chain.h>
#include <tav/core/config/config_and_credentials_cache_manager.h>

#include "auth_test_support.h"

using Tav::Auth::TAVCredentials;

namespace {

// A provider answering what a test sets, counting calls.
class ScriptedProvider : public Tav::Auth::TAVCredentialsProvider {
 public:
  explicit ScriptedProvider(TAVCredentials credentials) : m_credentials(std::move(credentials)) {}
  TAVCredentials GetTAVCredentials() override {
    ++calls;
    return m_credentials;
  }
  // The stored credentials have no lock, unlike the atomic counter, so they must not be replaced
  // while another thread is asking.
  void Set(TAVCredentials credentials) { m_credentials = std::move(credentials); }
  std::atomic<int> calls{0};

 private:
  TAVCredentials m_credentials;
};

TEST(Credentials, EmptinessAndExpiry) {
  TavTest::FixedClock clock(TavTest::kFixedMillis);
  EXPECT_TRUE(TAVCredentials().IsEmpty());
  EXPECT_FALSE(TAVCredentials().IsExpired());
  // Half a key does not count as empty: both the id and the secret have to be missing. The chain
  // is stricter and wants both to be present.
  EXPECT_FALSE(TAVCredentials("", "secret").IsEmpty());
  EXPECT_FALSE(TAVCredentials("id", "").IsEmpty());
  // The limit is inclusive: credentials whose expiration equals the current time are expired, and
  // one millisecond more keeps them valid.
  TAVCredentials now("id", "s", "", Tav::Utils::DateTime(TavTest::kFixedMillis));
  EXPECT_TRUE(now.IsExpired());
  EXPECT_TRUE(now.IsExpiredOrEmpty());
  now.SetExpiration(Tav::Utils::DateTime(TavTest::kFixedMillis + 1));
  EXPECT_FALSE(now.IsExpired());
}

TEST(CredentialsProvider, RefreshIntervalFollowsLastLoad) {
  TavTest::FixedClock clock(TavTest::kFixedMillis);
  Tav::Auth::AnonymousTAVCredentialsProvider provider;
  // A provider that has not loaded yet is due at once, whatever the interval.
  EXPECT_TRUE(provider.IsTimeToRefresh(300000));
  provider.Reload();
  EXPECT_FALSE(provider.IsTimeToRefresh(300000));
  clock.Advance(300000);
  // The comparison is strict: at exactly 300000 ms the data still counts as fresh, and it is due
  // from 300001 ms on.
  EXPECT_FALSE(provider.IsTimeToRefresh(300000));
  clock.Advance(1);
  EXPECT_TRUE(provider.IsTimeToRefresh(300000));
}

TEST(EnvironmentProvider, ReadsTheThreeVariables) {
  TavTest::ScopedCapture log;
  TavTest::ScopedEnv env;
  Tav::Auth::EnvironmentTAVCredentialsProvider provider;
  env.Set("TAV_ACCESS_KEY_ID", nullptr).Set("TAV_SECRET_ACCESS_KEY", "s").Set("TAV_SESSION_TOKEN", "t");
  // Without an access key id the other two variables are ignored. IsEmpty would be false if the
  // secret had been taken over, and the token is dropped as well.
  EXPECT_TRUE(provider.GetTAVCredentials().IsEmpty());
  EXPECT_EQ("", provider.GetTAVCredentials().GetSessionToken());
  env.Set("TAV_ACCESS_KEY_ID", "AKID").Set("TAV_SECRET_ACCESS_KEY", nullptr);
  EXPECT_EQ("AKID", provider.GetTAVCredentials().GetAccessKeyId());
  // The reverse case differs: an id without a secret is returned as it is, and judging it is left
  // to the caller.
  EXPECT_EQ("", provider.GetTAVCredentials().GetSecretKey());
  env.Set("TAV_SECRET_ACCESS_KEY", "SECRETVALUE");
  const TAVCredentials all = provider.GetTAVCredentials();
  EXPECT_EQ("SECRETVALUE", all.GetSecretKey());
  EXPECT_EQ("t", all.GetSessionToken());
  // The environment gives no expiration, so such credentials do not expire.
  EXPECT_FALSE(all.IsExpired());
  EXPECT_TRUE(log->Contains("Found credential in environment with access key id AKID"));
  EXPECT_FALSE(log->Contains("SECRETVALUE"));
}

TEST(ProviderChain, FirstUsableMemberIsRememberedUntilItFails) {
  Tav::Auth::TAVCredentialsProviderChain empty;
  EXPECT_TRUE(empty.GetTAVCredentials().IsEmpty());

  // IsEmpty is false for this one, yet the chain must skip it because the secret is missing.
  auto halfKey = std::make_shared<ScriptedProvider>(TAVCredentials("only-id", ""));
  auto second = std::make_shared<ScriptedProvider>(TAVCredentials("B", "b"));
  auto third = std::make_shared<ScriptedProvider>(TAVCredentials("C", "c"));
  Tav::Auth::TAVCredentialsProviderChain chain;
  chain.AddProvider(halfKey);
  chain.AddProvider(second);
  chain.AddProvider(third);
  EXPECT_EQ("B", chain.GetTAVCredentials().GetAccessKeyId());
  // The remembered member is asked first, even when an earlier one could now answer.
  halfKey->Set(TAVCredentials("A", "a"));
  // The count is taken before the next request so that the check after it can show that the first
  // provider was not asked again.
  const int firstCalls = halfKey->calls;
  EXPECT_EQ("B", chain.GetTAVCredentials().GetAccessKeyId());
  EXPECT_EQ(firstCalls, halfKey->calls);
  // When it stops answering, the walk restarts from the first member.
  second->Set(TAVCredentials());
  EXPECT_EQ("A", chain.GetTAVCredentials().GetAccessKeyId());
  halfKey->Set(TAVCredentials());
  // The remembered first member now fails, so the walk starts over, passes the second one, which
  // is still empty, and ends at the third.
  EXPECT_EQ("C", chain.GetTAVCredentials().GetAccessKeyId());
  // A secret without an id is as unusable as an id without a secret, so no member is left and the
  // chain answers with empty credentials.
  third->Set(TAVCredentials("", "c"));
  EXPECT_TRUE(chain.GetTAVCredentials().IsEmpty());
}

class ProfileFileTest : public ::testing::Test {
 protected:
  // Redirects both files to the scratch directory and unsets the profile variables, so that the
  // settings of the machine running the tests have no influence.
  void SetUp() override {
    m_env.Set("TAV_SHARED_CREDENTIALS_FILE", m_dir.File("credentials").c_str())
        .Set("TAV_CONFIG_FILE", m_dir.File("config").c_str())
        .Set("TAV_DEFAULT_PROFILE", nullptr)
        .Set("TAV_PROFILE", nullptr);
  }
  // The cache manager is global, so it has to go before the next test writes a new configuration.
  // This also runs after tests that did not initialise it.
  void TearDown() override { Tav::Config::CleanupConfigAndCredentialsCacheManager(); }
  TavTest::ScratchDir m_dir;
  TavTest::ScopedEnv m_env;
};

TEST_F(ProfileFileTest, FileLocationsAndActiveProfile) {
  EXPECT_EQ(m_dir.File("config"), Tav::Auth::GetConfigProfileFilename());
  // The directory is derived from the path of the credentials file, so a bare file name without a
  // slash gives an empty string.
  EXPECT_EQ(m_dir.Path(), Tav::Auth::ProfileConfigFileTAVCredentialsProvider::GetProfileDirectory());
  m_env.Set("TAV_SHARED_CREDENTIALS_FILE", "bare-name");
  EXPECT_EQ("", Tav::Auth::ProfileConfigFileTAVCredentialsProvider::GetProfileDirectory());
  m_env.Set("TAV_SHARED_CREDENTIALS_FILE", nullptr).Set("HOME", "/home/someone");
  EXPECT_EQ("/home/someone/.tav/credentials",
            Tav::Auth::ProfileConfigFileTAVCredentialsProvider::GetCredentialsProfileFilename());
  EXPECT_EQ("default", Tav::Auth::GetConfigProfileName());
  // An empty TAV_DEFAULT_PROFILE counts as unset, so TAV_PROFILE is used. Once it has a value it
  // wins over TAV_PROFILE, and with neither the name is default.
  m_env.Set("TAV_DEFAULT_PROFILE", "").Set("TAV_PROFILE", "work");
  EXPECT_EQ("work", Tav::Auth::GetConfigProfileName());
  m_env.Set("TAV_DEFAULT_PROFILE", "first");
  EXPECT_EQ("first", Tav::Auth::GetConfigProfileName());
}

TEST_F(ProfileFileTest, ReadsOnFirstCallAndAgainOnlyAfterTheInterval) {
  TavTest::FixedClock clock(TavTest::kFixedMillis);
  m_dir.Write("credentials", "[dev]\ntav_access_key_id = ONE\ntav_secret_access_key = s\n");
  Tav::Auth::ProfileConfigFileTAVCredentialsProvider provider("dev", 300000);
  m_dir.Write("credentials", "[dev]\ntav_access_key_id = TWO\ntav_secret_access_key = s\n");
  // Nothing is read at construction.
  EXPECT_EQ("TWO", provider.GetTAVCredentials().GetAccessKeyId());
  m_dir.Write("credentials", "[dev]\ntav_access_key_id = THREE\ntav_secret_access_key = s\n");
  // At exactly the interval the old value is still served; the file is read again one millisecond
  // later.
  clock.Advance(300000);
  EXPECT_EQ("TWO", provider.GetTAVCredentials().GetAccessKeyId());
  clock.Advance(1);
  EXPECT_EQ("THREE", provider.GetTAVCredentials().GetAccessKeyId());
  Tav::Auth::ProfileConfigFileTAVCredentialsProvider absent("nobody", 300000);
  // A profile that is not in the file gives empty credentials, not an error.
  EXPECT_TRUE(absent.GetTAVCredentials().IsEmpty());
}

// Writes an executable credential script and a configuration file naming it.
std::string CredentialScript(const TavTest::ScratchDir& dir, const std::string& body) {
  // Creates the script alone; callers write the configuration entry themselves. The file name is
  // fixed, so a second call in the same directory replaces the first script.
  const std::string path = dir.Write("creds.sh", "#!/bin/sh\n" + body);
  // The file is run by its path, so it needs the execute permission.
  chmod(path.c_str(), 0700);
  return path;
}

TEST_F(ProfileFileTest, ProcessProviderRunsTheCommandWhenEmptyOrExpired) {
  TavTest::FixedClock clock(TavTest::kFixedMillis);
  TavTest::ScopedCapture log;
  // Each run of the script adds one x line to this file, so its content is the number of runs.
  const std::string counter = m_dir.File("runs");
  const std::string script = CredentialScript(
      m_dir, "echo x >> '" + counter +
                 "'\n"
                 "printf '{\"Version\": 1, \"AccessKeyId\": \"AKID\", \"SecretAccessKey\": \"PROCESSSECRET\", "
                 "\"SessionToken\": \"T\", \"Expiration\": \"2026-03-04T06:00:00Z\"}'\n");
  m_dir.Write("config", "[profile dev]\ncredential_process = " + script + " --flag\n");
  // Comes after the configuration is written; keep that order, since the provider depends on what
  // the manager loaded.
  Tav::Config::InitConfigAndCredentialsCacheManager();
  Tav::Auth::ProcessCredentialsProvider provider("dev");
  const TAVCredentials first = provider.GetTAVCredentials();
  EXPECT_EQ("AKID", first.GetAccessKeyId());
  EXPECT_EQ("PROCESSSECRET", first.GetSecretKey());
  EXPECT_EQ("T", first.GetSessionToken());
  EXPECT_EQ(Tav::Utils::DateTime("2026-03-04T06:00:00Z", Tav::Utils::DateFormat::ISO_8601), first.GetExpiration());
  provider.GetTAVCredentials();
  // One line after two calls: the second was served from the stored credentials.
  EXPECT_EQ("x\n", TavTest::ScratchDir::Read(counter));
  // Expired: the command runs once more.
  clock.Advance(3600000);
  provider.GetTAVCredentials();
  // The clock now stands at 06:06:07, past the 06:00:00 expiration. The script prints the same
  // expiration again, so the new credentials are already expired too.
  EXPECT_EQ("x\nx\n", TavTest::ScratchDir::Read(counter));
  EXPECT_TRUE(
      log->Contains("Successfully pulled credentials from process credential with AccessKey: AKID, "
                    "Expiration:2026-03-04T06:00:00Z"));
  EXPECT_FALSE(log->Contains("PROCESSSECRET"));
}

TEST_F(ProfileFileTest, ProcessOutputsThatGiveNoCredentials) {
  TavTest::ScopedCapture log;
  // Each case gives a script body, a piece of text the log must contain, and whether the result is
  // empty. The third case prints valid JSON but also a line on stderr; both streams are read
  // together, so the mixture no longer parses. The last is valid JSON without a version, which
  // fails the version check.
  const struct {
    const char* script;
    const char* logLine;
    bool empty;
  } cases[] = {
      {"printf '{\"Version\": 2, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\"}'\n",
       "Encountered an unsupported process credentials payload version:2", true},
      {"echo 'not json SECRETLEAK'\n", "Failed to load credential from running: ", true},
      {"echo '{\"Version\": 1, \"AccessKeyId\": \"A\"}'\necho 'warning on stderr' >&2\n",
       "Failed to load credential from running: ", true},
      {"printf '{\"Version\": 1, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\", \"Expiration\": \"soon\"}'\n",
       "Failed to parse credential's expiration value as an ISO 8601 Date. Credentials will be marked expired.", false},
      {"printf '[1, 2]'\n", "Encountered an unsupported process credentials payload version:", true},
  };
  for (const auto& c : cases) {
    const std::string script = CredentialScript(m_dir, c.script);
    const TAVCredentials credentials = Tav::Auth::GetCredentialsFromProcess(script);
    EXPECT_EQ(c.empty, credentials.IsEmpty()) << c.script;
    // A bad expiration does not discard the keys. They are returned as expired, so a provider
    // holding them would run the command again on the next request.
    if (!c.empty) {
      EXPECT_TRUE(credentials.IsExpired());
    }
    EXPECT_TRUE(log->Contains(c.logLine)) << c.logLine;
  }
  // The output of a failed command may contain secrets, so the log gets a placeholder in its
  // place.
  EXPECT_FALSE(log->Contains("SECRETLEAK"));
  EXPECT_TRUE(log->Contains(" 2>&1 Error: [output of "));
}

TEST_F(ProfileFileTest, ProcessProviderWithoutCommand) {
  TavTest::ScopedCapture log;
  m_dir.Write("config", "[profile dev]\nregion = r\n");
  Tav::Config::InitConfigAndCredentialsCacheManager();
  Tav::Auth::ProcessCredentialsProvider provider("dev");
  EXPECT_TRUE(provider.GetTAVCredentials().IsEmpty());
  EXPECT_TRUE(provider.GetTAVCredentials().IsEmpty());
  int lines = 0;
  for (const std::string& line : log->Lines()) {
    if (line.find("Failed to find credential process's profile: dev") != std::string::npos) ++lines;
  }
  // A missing command is not remembered: both calls look for it again, and each writes its own
  // line.
  EXPECT_EQ(2, lines);
}

// Shows two notions of usable at work: the provider keeps the half key because it is neither empty
// nor expired, while the chain rejects it because it has no secret.
TEST_F(ProfileFileTest, ProcessWithOnlyKeyIdIsKeptUntilExpiry) {
  const std::string counter = m_dir.File("runs");
  const std::string script =
      CredentialScript(m_dir, "echo x >> '" + counter + "'\nprintf '{\"Version\": 1, \"AccessKeyId\": \"A\"}'\n");
  m_dir.Write("config", "[default]\ncredential_process = " + script + "\n");
  Tav::Config::InitConfigAndCredentialsCacheManager();
  // Built without a profile name, so it takes the default profile; the fixture has unset the
  // variables that could name another.
  auto provider = std::make_shared<Tav::Auth::ProcessCredentialsProvider>();
  Tav::Auth::TAVCredentialsProviderChain chain;
  chain.AddProvider(provider);
  EXPECT_TRUE(chain.GetTAVCredentials().IsEmpty());
  EXPECT_TRUE(chain.GetTAVCredentials().IsEmpty());
  EXPECT_EQ("A", provider->GetTAVCredentials().GetAccessKeyId());
  // Three requests, two of them through the chain, cost a single run of the command.
  EXPECT_EQ("x\n", TavTest::ScratchDir::Read(counter));
}

TEST_F(ProfileFileTest, ConcurrentCallersRunTheCommandOnce) {
  const std::string counter = m_dir.File("runs");
  const std::string script =
      CredentialScript(m_dir, "echo x >> '" + counter +
                                  "'\nprintf '{\"Version\": 1, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\"}'\n");
  m_dir.Write("config", "[default]\ncredential_process = " + script + "\n");
  Tav::Config::InitConfigAndCredentialsCacheManager();
  // One provider is shared by all the threads. Whoever comes first runs the command, and the
  // others have to wait for its result instead of starting their own.
  Tav::Auth::ProcessCredentialsProvider provider;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_EQ("A", provider.GetTAVCredentials().GetAccessKeyId()); });
  }
  // The threads must have finished before the counter file is read, or a late second run could go
  // unnoticed.
  for (auto& t : threads) t.join();
  EXPECT_EQ("x\n", TavTest::ScratchDir::Read(counter));
}

}  // namespace
