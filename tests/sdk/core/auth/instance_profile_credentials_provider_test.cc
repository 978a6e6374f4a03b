/*
 * Checks how instance-profile credentials are fetched, kept and fetched again, using a fake
 * metadata client and a clock the tests move by hand. A test puts a JSON document into the shared
 * client, the loader turns it into a profile, and the provider hands out that profile's
 * credentials, while the client's counter tells whether a fetch took place. Document, clock and
 * counter change step by step, so statement order matters: an expected count includes the calls
 * made before it. ExpiringLoader bypasses the client to give credentials a lifetime, which brings
 * out the provider's own expiry check.
 */
#include <gtest/gtest.h>

#include <tav/core/auth/instance_profile_credentials_provider.h>
#include <tav/core/config/drover_instance_profile_config_loader.h>
#include <tav/core/internal/drover_metadata_client.h>
#include <tav/core/utils/date_time.h>

#include "auth_test_support.h"
#include "fake_http_support.h"

namespace {

// Answers with the document a test sets and counts the calls.
class FakeMetadataClient : public Tav::Internal::DroverMetadataClient {
 public:
  // The base method is const, so the counter raised here has to be mutable.
  std::string GetDefaultCredentialsSecurely() const override {
    ++calls;
    return document;
  }
  std::string GetCurrentRegion() const override { return "us-west-2"; }
  mutable int calls = 0;
  std::string document;
};

// The tests read these expirations against a clock fixed at 2026-03-04T05:06:07Z, so 07:00 lies
// ahead and 05:00 has passed. The code argument lets an otherwise good document report a failure.
std::string Document(const std::string& key, const std::string& expiration, const std::string& code = "Success") {
  return "{\"Code\": \"" + code + "\", \"AccessKeyId\": \"" + key +
         "\", \"SecretAccessKey\": \"S\", \"Token\": \"T\", \"Expiration\": \"" + expiration + "\"}";
}

// Loaders made in one test share m_client, so its counter runs on from one loader to the next. The
// 404 handler stands in for the network in case a request is sent.
class InstanceProfileTest : public ::testing::Test {
 protected:
  TavTest::FakeHttp m_http{[](const TavTest::FakeExchange&) { return TavTest::FakeReply{404, ""}; }};
  TavTest::FixedClock m_clock{TavTest::kFixedMillis};
  std::shared_ptr<FakeMetadataClient> m_client = std::make_shared<FakeMetadataClient>();
};

TEST_F(InstanceProfileTest, LoaderBuildsTheInstanceProfileAndBacksOff) {
  TavTest::ScopedCapture log;
  Tav::Config::DroverInstanceProfileConfigLoader loader(m_client);
  m_client->document = Document("AKID", "2026-03-04T07:00:00Z");
  ASSERT_TRUE(loader.Load());
  const auto& profile = loader.GetProfiles().at("InstanceProfile");
  EXPECT_EQ("AKID", profile.GetCredentials().GetAccessKeyId());
  EXPECT_EQ("T", profile.GetCredentials().GetSessionToken());
  EXPECT_EQ("us-west-2", profile.GetRegion());
  EXPECT_EQ("InstanceProfile", profile.GetName());
  // A good answer is fetched again on the next load.
  ASSERT_TRUE(loader.Load());
  EXPECT_EQ(2, m_client->calls);

  // Credentials already expired: the old profile stays and the next loads wait 5 to 10 minutes.
  m_client->document = Document("OLD", "2026-03-04T05:00:00Z");
  ASSERT_TRUE(loader.Load());
  EXPECT_EQ("AKID", loader.GetProfiles().at("InstanceProfile").GetCredentials().GetAccessKeyId());
  EXPECT_TRUE(log->Contains("Expiration Time of Credentials in the past, refusing to update credentials"));
  // One millisecond short of the shortest wait, 300000 ms, so the load is skipped whatever wait
  // was chosen. A skipped load still returns true, and the counter stays at 3.
  m_clock.Advance(299999);
  EXPECT_TRUE(loader.Load());
  EXPECT_EQ(3, m_client->calls);
  EXPECT_TRUE(log->Contains("Skipping Beacon call until "));
  // 299999 + 300002 = 600001 ms since the refusal, just past the longest wait of 600000 ms, so the
  // next fetch is due whatever wait was chosen.
  m_clock.Advance(300002);
  // The expiration is still ahead of the clock here, so the refusal has to come from the Code
  // field.
  m_client->document = Document("NEW", "2026-03-04T07:00:00Z", "InternalServiceException");
  EXPECT_TRUE(loader.Load());
  EXPECT_EQ(4, m_client->calls);
  EXPECT_TRUE(log->Contains("Beacon call failed, refusing to update credentials"));
  EXPECT_EQ("AKID", loader.GetProfiles().at("InstanceProfile").GetCredentials().GetAccessKeyId());

  // Empty and unparsable answers: false without back-off; no expiration is accepted.
  Tav::Config::DroverInstanceProfileConfigLoader fresh(m_client);
  // The new loader has no wait pending from the refusals above. If either of the first two answers
  // started one, the third load would be skipped and NOEXP would not be stored.
  m_client->document = "";
  EXPECT_FALSE(fresh.Load());
  m_client->document = "not json";
  EXPECT_FALSE(fresh.Load());
  EXPECT_TRUE(log->Contains("Failed to parse output from DroverMetadataService."));
  m_client->document = "{\"AccessKeyId\": \"NOEXP\", \"SecretAccessKey\": \"S\"}";
  EXPECT_TRUE(fresh.Load());
  EXPECT_EQ("NOEXP", fresh.GetProfiles().at("InstanceProfile").GetCredentials().GetAccessKeyId());

  // The wait may fall anywhere in the range, so a number of draws are held against both ends.
  for (int i = 0; i < 20; ++i) {
    const int64_t retry = loader.calculateRetryTime();
    EXPECT_GE(retry, 300000);
    EXPECT_LE(retry, 600000);
  }
}

TEST_F(InstanceProfileTest, ProviderReloadsPeriodicallyAndWhenEmpty) {
  auto loader = std::make_shared<Tav::Config::DroverInstanceProfileConfigLoader>(m_client);
  Tav::Auth::InstanceProfileCredentialsProvider provider(loader, 300000);
  EXPECT_EQ(0, m_client->calls);  // nothing at construction
  m_client->document = Document("AKID", "2026-03-04T09:00:00Z");
  EXPECT_EQ("AKID", provider.GetTAVCredentials().GetAccessKeyId());
  // Inside the 300000 ms load frequency the second call is answered from the stored profile, which
  // keeps the counter at 1.
  EXPECT_EQ("AKID", provider.GetTAVCredentials().GetAccessKeyId());
  EXPECT_EQ(1, m_client->calls);
  // One millisecond past the load frequency. The credentials themselves are good for hours yet, so
  // the reload comes from the frequency and not from their expiry.
  m_clock.Advance(300001);
  m_client->document = Document("NEXT", "2026-03-04T09:00:00Z");
  EXPECT_EQ("NEXT", provider.GetTAVCredentials().GetAccessKeyId());
  EXPECT_EQ(2, m_client->calls);

  // Metadata unreachable: every call tries again.
  auto emptyLoader = std::make_shared<Tav::Config::DroverInstanceProfileConfigLoader>(m_client);
  Tav::Auth::InstanceProfileCredentialsProvider unreachable(emptyLoader, 300000);
  m_client->document = "";
  // The counter already stands at 2 from the first provider, so the calls below are measured from
  // this value.
  const int before = m_client->calls;
  EXPECT_TRUE(unreachable.GetTAVCredentials().IsEmpty());
  EXPECT_TRUE(unreachable.GetTAVCredentials().IsEmpty());
  EXPECT_EQ(before + 2, m_client->calls);

  TavTest::ScopedCapture log;
  Tav::Auth::InstanceProfileCredentialsProvider none(nullptr, 300000);
  EXPECT_TRUE(none.GetTAVCredentials().IsEmpty());
  EXPECT_TRUE(log->Contains("Drover Metadata config loader is a nullptr"));
}

// A loader whose credentials carry an expiration, a test-set time from now, and a counter of loads.
// (The metadata loader itself stores credentials that never expire.)
class ExpiringLoader : public Tav::Config::DroverInstanceProfileConfigLoader {
 public:
  explicit ExpiringLoader(std::shared_ptr<Tav::Internal::DroverMetadataClient> client)
      : DroverInstanceProfileConfigLoader(std::move(client)) {}
  // Also numbers the keys: the first load gives AKID1 and the second AKID2, so a key shows which
  // load it came from.
  int loads = 0;
  int64_t lifetimeMs = 60000;

 protected:
  // Replaces the metadata fetch, so the client is not asked. The expiration counts from the clock
  // at the moment of loading, and the profile has to be stored under INSTANCE_PROFILE_KEY for the
  // provider to find it.
  bool LoadInternal() override {
    ++loads;
    Tav::Auth::TAVCredentials credentials("AKID" + std::to_string(loads), "S", "T");
    credentials.SetExpiration(Tav::Utils::DateTime(Tav::Auth::Clock::NowMillis() + lifetimeMs));
    Tav::Config::Profile profile;
    profile.SetCredentials(credentials);
    profile.SetName(Tav::Config::INSTANCE_PROFILE_KEY);
    m_profiles[Tav::Config::INSTANCE_PROFILE_KEY] = profile;
    return true;
  }
};

// Credentials are fetched again once fewer than five seconds of their life remain, long before the
// load frequency is due.
TEST_F(InstanceProfileTest, ProviderReloadsWithinTheExpiryGrace) {
  // Exactly 5000 ms left still keeps the credentials; one millisecond less renews them. Zero and
  // the negative value cover credentials at and past their expiry.
  const struct {
    int64_t leftMs;
    bool reloads;
  } cases[] = {{5001, false}, {5000, false}, {4999, true}, {0, true}, {-1000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leftMs);
    // The clock runs on from case to case, so each case needs its own loader, with loads at zero
    // and an expiration counted from the current time.
    auto loader = std::make_shared<ExpiringLoader>(m_client);
    Tav::Auth::InstanceProfileCredentialsProvider provider(loader, 300000);
    ASSERT_EQ("AKID1", provider.GetTAVCredentials().GetAccessKeyId());
    // For leftMs = 4999 the clock moves 60000 - 4999 = 55001 ms. Even the largest step, 61000 ms,
    // is far below the load frequency, so a second load can be due to the expiry alone.
    m_clock.Advance(loader->lifetimeMs - c.leftMs);
    EXPECT_EQ(c.reloads ? "AKID2" : "AKID1", provider.GetTAVCredentials().GetAccessKeyId());
    EXPECT_EQ(c.reloads ? 2 : 1, loader->loads);
  }
}

}  // namespace
