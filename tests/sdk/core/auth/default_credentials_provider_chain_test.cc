/*
 * Checks which providers the default credentials chain holds, in what order, and which of them
 * answers. The fixture clears the related environment variables and points both config paths into
 * a scratch directory. A test then sets its own variables and builds a new chain, in that order,
 * because the members are chosen while the chain is constructed. Requests made through the SDK's
 * HTTP factory end in m_http, which records them and answers 404.
 */
#include <gtest/gtest.h>

#include <tav/core/auth/general_http_credentials_provider.h>
#include <tav/core/auth/instance_profile_credentials_provider.h>
#include <tav/core/auth/portico_credentials_provider.h>
#include <tav/core/auth/pylon_credentials_provider.h>
#include <tav/core/auth/tav_credentials_provider_chain.h>
#include <tav/core/config/config_and_credentials_cache_manager.h>

#include "auth_test_support.h"
#include "fake_http_support.h"

using Tav::Auth::DefaultTAVCredentialsProviderChain;

namespace {

class DefaultChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"TAV_ACCESS_KEY_ID", "TAV_SECRET_ACCESS_KEY", "TAV_SESSION_TOKEN", "TAV_DEFAULT_PROFILE", "TAV_PROFILE",
          "TAV_CONTAINER_CREDENTIALS_RELATIVE_URI", "TAV_CONTAINER_CREDENTIALS_FULL_URI",
          "TAV_CONTAINER_AUTHORIZATION_TOKEN", "TAV_CONTAINER_AUTHORIZATION_TOKEN_FILE", "TAV_DROVER_METADATA_DISABLED",
          "TAV_ROLE_LOCUS", "TAV_WEB_IDENTITY_TOKEN_FILE", "TAV_DEFAULT_REGION"}) {
      // Settings of the machine running the tests must not leak in: a key left in the environment
      // would answer before the credentials file does.
      m_env.Set(name, nullptr);
    }
    // These are paths only. Neither file exists until a test writes it, as the last test does with
    // "credentials".
    m_env.Set("TAV_CONFIG_FILE", m_dir.File("config").c_str())
        .Set("TAV_SHARED_CREDENTIALS_FILE", m_dir.File("credentials").c_str());
  }
  // Runs before the fixture's members are destroyed, so the cache manager goes while the scratch
  // files and the fake HTTP layer still exist.
  void TearDown() override { Tav::Config::CleanupConfigAndCredentialsCacheManager(); }

  template <typename T>
  static bool Is(const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& p) {
    // A class derived from T also matches, and a null pointer gives false.
    return dynamic_cast<T*>(p.get()) != nullptr;
  }

  TavTest::ScopedEnv m_env;
  TavTest::ScratchDir m_dir;
  TavTest::FakeHttp m_http{[](const TavTest::FakeExchange&) { return TavTest::FakeReply{404, ""}; }};
};

TEST_F(DefaultChainTest, MembersInOrder) {
  DefaultTAVCredentialsProviderChain chain;
  const auto& members = chain.GetProviders();
  // ASSERT rather than EXPECT, since the lines below index up to members[5].
  ASSERT_EQ(6u, members.size());
  EXPECT_TRUE(Is<Tav::Auth::EnvironmentTAVCredentialsProvider>(members[0]));
  EXPECT_TRUE(Is<Tav::Auth::ProfileConfigFileTAVCredentialsProvider>(members[1]));
  EXPECT_TRUE(Is<Tav::Auth::ProcessCredentialsProvider>(members[2]));
  EXPECT_TRUE(Is<Tav::Auth::PylonAssumeRoleWebIdentityCredentialsProvider>(members[3]));
  EXPECT_TRUE(Is<Tav::Auth::PorticoCredentialsProvider>(members[4]));
  EXPECT_TRUE(Is<Tav::Auth::InstanceProfileCredentialsProvider>(members[5]));
  // A copy shares the members.
  DefaultTAVCredentialsProviderChain copy(chain);
  // Comparing shared pointers compares addresses, so this proves one shared object and not just an
  // equal type.
  EXPECT_EQ(members[5], copy.GetProviders()[5]);
}

TEST_F(DefaultChainTest, MetadataSwitchAndContainerVariables) {
  const struct {
    const char* disabled;
    // The word "true" counts in any of the tested letter cases and drops one of the six members;
    // "yes" and "1" leave all six.
    size_t members;
  } switches[] = {{"TRUE", 5}, {"True", 5}, {"yes", 6}, {"1", 6}};
  for (const auto& s : switches) {
    m_env.Set("TAV_DROVER_METADATA_DISABLED", s.disabled);
    EXPECT_EQ(s.members, DefaultTAVCredentialsProviderChain().GetProviders().size()) << s.disabled;
  }
  m_env.Set("TAV_DROVER_METADATA_DISABLED", nullptr);

  TavTest::ScopedCapture log;
  // With a container URI set, the sixth place goes to the HTTP provider instead of the instance
  // profile one.
  m_env.Set("TAV_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials");
  DefaultTAVCredentialsProviderChain container;
  ASSERT_EQ(6u, container.GetProviders().size());
  EXPECT_TRUE(Is<Tav::Auth::GeneralHTTPCredentialsProvider>(container.GetProviders()[5]));
  EXPECT_TRUE(
      log->Contains("Added General HTTP / Keel credentials provider with ur: [/v2/credentials] to the "
                    "provider chain with an empty authorization token."));

  // Without the leading slash the HTTP provider is refused, and the instance profile provider does
  // not step in: five members remain.
  m_env.Set("TAV_CONTAINER_CREDENTIALS_RELATIVE_URI", "v2/credentials");
  EXPECT_EQ(5u, DefaultTAVCredentialsProviderChain().GetProviders().size());
  EXPECT_TRUE(log->Contains("Unable to create GeneralHTTPCredentialsProvider"));

  // The URI is valid again, so the unreadable token file alone accounts for the missing sixth
  // member.
  m_env.Set("TAV_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials")
      .Set("TAV_CONTAINER_AUTHORIZATION_TOKEN_FILE", m_dir.File("missing").c_str());
  EXPECT_EQ(5u, DefaultTAVCredentialsProviderChain().GetProviders().size());
}

TEST_F(DefaultChainTest, EnvironmentFirstThenTheRememberedMember) {
  m_env.Set("TAV_DROVER_METADATA_DISABLED", "true");
  m_dir.Write("credentials", "[default]\ntav_access_key_id = FILEKEY\ntav_secret_access_key = s\n");
  // Started only after the credentials file is written, so that the profile is there to be loaded.
  Tav::Config::InitConfigAndCredentialsCacheManager();
  DefaultTAVCredentialsProviderChain chain;
  EXPECT_EQ("FILEKEY", chain.GetTAVCredentials().GetAccessKeyId());
  // Set after the first answer on purpose: the same chain must keep to the profile member although
  // the environment now has keys too.
  m_env.Set("TAV_ACCESS_KEY_ID", "ENVKEY").Set("TAV_SECRET_ACCESS_KEY", "s");
  // The member that answered is asked first.
  EXPECT_EQ("FILEKEY", chain.GetTAVCredentials().GetAccessKeyId());
  // On a new chain, the environment wins.
  EXPECT_EQ("ENVKEY", DefaultTAVCredentialsProviderChain().GetTAVCredentials().GetAccessKeyId());
  // No request left the process: the web-identity and sign-on members were not set up.
  EXPECT_TRUE(m_http.Exchanges().empty());
}

}  // namespace
