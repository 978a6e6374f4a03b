/*
 * Checks how a ClientConfiguration gets its values from constructor arguments, environment
 * variables and profiles, and which source wins when several are present. Each test sets up a
 * ConfigurationEnv before it builds a configuration, so variables of the machine running it do not
 * leak in, and then compares regions, timeouts, retry strategies or compression settings. Where a
 * warning is expected, a log capture is opened before the constructor runs, because the message is
 * logged during construction. The profile test also writes a temporary file and loads it into the
 * process-wide cache, which must happen before the configurations that read it are built.
 */
#include <tav/core/client/client_configuration.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <tav/core/config/config_and_credentials_cache_manager.h>
#include <tav/core/config/defaults/client_configuration_defaults.h>

#include "../utils/test_support.h"
#include "support/scoped_env.h"

namespace {

using Tav::Client::ClientConfiguration;

// Clears every variable the configuration reads and sets the given ones; at the end of the scope each
// comes back as it was, as do those a test changes later with Set.
class ConfigurationEnv : public quarry_test::ScopedEnv {
 public:
  // A later pair for the same name overwrites an earlier one. A variable that the configuration
  // starts to read has to be added to kAll, or its value on the host machine could change the
  // results.
  explicit ConfigurationEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    static const char* const kAll[] = {"TAV_DEFAULT_REGION",
                                       "TAV_REGION",
                                       "TAV_MAX_ATTEMPTS",
                                       "TAV_RETRY_MODE",
                                       "USE_REQUEST_COMPRESSION",
                                       "REQUEST_MIN_COMPRESSION_SIZE_BYTES",
                                       "TAV_DEFAULTS_MODE",
                                       "TAV_EXECUTION_ENV",
                                       "TAV_DROVER_METADATA_DISABLED",
                                       "drover_metadata_v1_disabled",
                                       "TAV_DROVER_METADATA_V1_DISABLED",
                                       "TAV_ENABLE_ENDPOINT_DISCOVERY",
                                       "TAV_PROFILE",
                                       "TAV_DEFAULT_PROFILE",
                                       "TAV_CONFIG_FILE",
                                       "TAV_SHARED_CREDENTIALS_FILE",
                                       "TAV_SDK_UA_APP_ID"};
    // Clearing has to come before the given values are set, since the same names appear in both
    // lists and the reverse order would wipe them again.
    for (const char* name : kAll) Set(name, nullptr);
    for (const auto& value : values) Set(value.first, value.second);
  }
};

TEST(ClientConfiguration, LegacyModeGivesTheDriversValues) {
  ConfigurationEnv env({});
  const ClientConfiguration config(true, "legacy", true);
  EXPECT_EQ("us-east-1", config.region);
  EXPECT_EQ(Tav::Http::Scheme::HTTPS, config.scheme);
  EXPECT_EQ(25u, config.maxConnections);
  EXPECT_EQ(1000, config.connectTimeoutMs);
  EXPECT_EQ(3000, config.requestTimeoutMs);
  EXPECT_EQ(0, config.totalTransferTimeoutMs);
  EXPECT_TRUE(config.tcpKeepAlive);
  EXPECT_EQ(30000u, config.keepAliveIntervalMs);
  EXPECT_EQ(1u, config.lowSpeedBytesPerSecond);
  EXPECT_EQ(Tav::Http::Version::HTTP_VERSION_2TLS, config.version);
  EXPECT_TRUE(config.verifyTlsPeer);
  EXPECT_TRUE(config.correctClockSkew);
  EXPECT_TRUE(config.applyHostPrefix);
  // The plain configuration leaves endpoint discovery undecided, while
  // GenericClientConfiguration<true> fills it in, as MetadataV1SwitchAndEndpointDiscovery shows.
  EXPECT_FALSE(config.endpointDiscovery.has_value());
  EXPECT_EQ("default", config.profileName);
  EXPECT_EQ(Tav::Client::CompressionMode::ENABLE, config.compressionSettings.compressionMode);
  EXPECT_EQ(10240u, config.compressionSettings.minCompressionSizeBytes);
  // ASSERT stops the test here on a null pointer, because the next lines dereference the strategy.
  ASSERT_TRUE(config.retryStrategy);
  EXPECT_STREQ("default", config.retryStrategy->GetStrategyName());
  // Legacy mode allows 11 attempts in total; the other defaults modes in this file give 3 unless
  // TAV_MAX_ATTEMPTS says otherwise.
  EXPECT_EQ(11, config.retryStrategy->GetMaxAttempts());
  ASSERT_TRUE(config.executor);
  ASSERT_TRUE(config.telemetryProvider);

  // A copy shares the strategy, the executor and the telemetry provider.
  const ClientConfiguration copy(config);
  EXPECT_EQ(config.retryStrategy.get(), copy.retryStrategy.get());
  EXPECT_EQ(config.executor.get(), copy.executor.get());
}

TEST(ClientConfiguration, EnvironmentInputs) {
  struct Case {
    // Variables set for this case only, applied in order on top of a cleared environment.
    std::vector<std::pair<const char*, const char*>> env;
    // Defaults mode handed to the constructor. An empty string leaves the choice to
    // TAV_DEFAULTS_MODE, as in the in-region row.
    const char* mode;
    const char* region;
    const char* strategy;
    // Zero is taken as given, so "0" yields 0 attempts, while "abc" and "-5" are rejected and fall
    // back to the standard strategy's 3.
    long maxAttempts;
    // Tells which mode was really applied: 1000 for legacy, 3100 for standard, 1100 for in-region
    // and 30000 for mobile. This is how the auto rows show their outcome, as auto has no timeout
    // of its own.
    long connectTimeoutMs;
  };
  // When both region variables are set, TAV_DEFAULT_REGION beats TAV_REGION. Mode names ignore
  // case, and an unknown one behaves like legacy. For auto, an execution environment whose region
  // equals the configured one resolves to in-region, hence 1100; with no execution environment and
  // metadata disabled it resolves to standard, hence 3100.
  const Case cases[] = {
      {{{"TAV_REGION", "eu-west-2"}}, "legacy", "eu-west-2", "default", 11, 1000},
      {{{"TAV_REGION", "eu-west-2"}, {"TAV_DEFAULT_REGION", "ap-south-1"}},
       "legacy",
       "ap-south-1",
       "default",
       11,
       1000},
      // Under a defaults mode the retry mode of the environment is never read; attempts are.
      {{{"TAV_RETRY_MODE", "adaptive"}}, "legacy", "us-east-1", "default", 11, 1000},
      {{{"TAV_MAX_ATTEMPTS", "7"}}, "standard", "us-east-1", "standard", 7, 3100},
      {{{"TAV_MAX_ATTEMPTS", "0"}}, "standard", "us-east-1", "standard", 0, 3100},
      {{{"TAV_MAX_ATTEMPTS", "abc"}}, "Standard", "us-east-1", "standard", 3, 3100},
      {{{"TAV_MAX_ATTEMPTS", "-5"}}, "standard", "us-east-1", "standard", 3, 3100},
      {{{"TAV_DEFAULTS_MODE", "in-region"}}, "", "us-east-1", "standard", 3, 1100},
      {{}, "mobile", "us-east-1", "standard", 3, 30000},
      {{}, "no-such-mode", "us-east-1", "default", 11, 1000},
      {{{"TAV_EXECUTION_ENV", "x"}, {"TAV_REGION", "us-east-1"}}, "auto", "us-east-1", "standard", 3, 1100},
      {{{"TAV_EXECUTION_ENV", "x"}, {"TAV_DEFAULT_REGION", "eu-west-1"}}, "AUTO", "eu-west-1", "standard", 3, 1100},
      {{{"TAV_DROVER_METADATA_DISABLED", "true"}}, "auto", "us-east-1", "standard", 3, 3100},
  };
  for (const Case& c : cases) {
    // Names the failing row by its mode and first variable; the emptiness check is needed because
    // some rows have no variables and env[0] would then be out of range.
    SCOPED_TRACE(std::string(c.mode) + " " + (c.env.empty() ? "" : c.env[0].first));
    // Built inside the loop so that each row starts from cleared variables and nothing carries
    // over from the row before.
    ConfigurationEnv env({});
    for (const auto& value : c.env) env.Set(value.first, value.second);
    const ClientConfiguration config(true, c.mode, true);
    EXPECT_EQ(c.region, config.region);
    EXPECT_STREQ(c.strategy, config.retryStrategy->GetStrategyName());
    EXPECT_EQ(c.maxAttempts, config.retryStrategy->GetMaxAttempts());
    EXPECT_EQ(c.connectTimeoutMs, config.connectTimeoutMs);
  }
}

TEST(ClientConfiguration, AutoModeAcrossRegions) {
  ConfigurationEnv env({{"TAV_EXECUTION_ENV", "x"}, {"TAV_REGION", "eu-west-1"}});
  // An explicit legacy mode keeps auto resolution out of the constructor; the test then calls the
  // resolver directly on a configuration it can alter.
  ClientConfiguration config(true, "legacy", true);
  // The region now differs from the eu-west-1 of the environment, which is what makes the first
  // answer cross-region.
  config.region = "us-west-2";
  EXPECT_STREQ("cross-region", Tav::Config::Defaults::ResolveAutoClientConfiguration(config, ""));
  // TAV_REGION stays set to eu-west-1, yet the next result is standard, so that variable has no
  // say once the execution environment is gone.
  env.Set("TAV_EXECUTION_ENV", nullptr);
  // Outside a managed environment only the metadata region counts.
  EXPECT_STREQ("standard", Tav::Config::Defaults::ResolveAutoClientConfiguration(config, ""));
  // The metadata region matches config.region, so the answer is in-region.
  EXPECT_STREQ("in-region", Tav::Config::Defaults::ResolveAutoClientConfiguration(config, "us-west-2"));
}

// Calls InitRetryStrategy directly, without a defaults mode, so here TAV_RETRY_MODE does pick the
// strategy. Its value is case-sensitive, unlike a defaults mode name: "Standard" falls back to the
// default strategy with 11 attempts. The default strategy also ignores TAV_MAX_ATTEMPTS, so an
// empty mode with "4" still gives 11, whereas adaptive with "5" gives 5.
TEST(ClientConfiguration, RetryModeOutsideDefaultsModes) {
  struct Case {
    const char* mode;
    const char* attempts;
    const char* strategy;
    long maxAttempts;
  };
  const Case cases[] = {
      {"standard", "", "standard", 3}, {"adaptive", "", "adaptive", 3}, {"adaptive", "5", "adaptive", 5},
      {"Standard", "", "default", 11}, {"", "4", "default", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.attempts);
    ConfigurationEnv env({{"TAV_RETRY_MODE", c.mode}, {"TAV_MAX_ATTEMPTS", c.attempts}});
    const auto strategy = Tav::Client::InitRetryStrategy();
    EXPECT_STREQ(c.strategy, strategy->GetStrategyName());
    EXPECT_EQ(c.maxAttempts, strategy->GetMaxAttempts());
  }
}

// Each block has its own environment and its own capture, so a message logged in one cannot
// satisfy the check in another.
TEST(ClientConfiguration, CompressionSettingsAndWarnings) {
  {
    ConfigurationEnv env({{"USE_REQUEST_COMPRESSION", "DISABLE"}});
    EXPECT_EQ(Tav::Client::CompressionMode::DISABLE,
              ClientConfiguration(true, "legacy", true).compressionSettings.compressionMode);
  }
  {
    ConfigurationEnv env({{"USE_REQUEST_COMPRESSION", "off"}});
    // Must exist before the configuration is built in the next statement, or the warning would be
    // missed.
    TavTest::ScopedCapture log;
    EXPECT_EQ(Tav::Client::CompressionMode::ENABLE,
              ClientConfiguration(true, "legacy", true).compressionSettings.compressionMode);
    EXPECT_TRUE(
        log->Contains("Unrecognised value for USE_REQUEST_COMPRESSION: off. Using default instead: ENABLE. "
                      "Expected empty or one of: [ENABLE;DISABLE;enable;disable;]"));
  }
  {
    ConfigurationEnv env({{"REQUEST_MIN_COMPRESSION_SIZE_BYTES", "-1"}});
    TavTest::ScopedCapture log;
    // The text "-1" ends up as the largest unsigned 64-bit value, 2^64 - 1. The warning is logged
    // but the setting keeps that number and does not return to the default of 10240.
    EXPECT_EQ(18446744073709551615ull,
              ClientConfiguration(true, "legacy", true).compressionSettings.minCompressionSizeBytes);
    EXPECT_TRUE(
        log->Contains("ClientConfiguration for MinReqCompression is unsupported, received: 18446744073709551615"));
  }
  {
    ConfigurationEnv env({{"TAV_DEFAULTS_MODE", "Bogus"}});
    TavTest::ScopedCapture log;
    // The empty mode makes the constructor take the name from TAV_DEFAULTS_MODE. The variable
    // holds "Bogus" but the message quotes "bogus", so the name is lowercased before it is
    // reported.
    ClientConfiguration config(true, "", true);
    EXPECT_TRUE(log->Contains(
        "User specified client configuration: [bogus] is not found, will use the SDK default legacy one."));
  }
}

TEST(ClientConfiguration, MetadataV1SwitchAndEndpointDiscovery) {
  {
    // As an environment variable this upper-case name has no effect. The same spelling does work
    // as a key in a profile, which ProfileInputs checks.
    ConfigurationEnv env({{"TAV_DROVER_METADATA_V1_DISABLED", "true"}});
    EXPECT_FALSE(ClientConfiguration(true, "legacy", true).disableInstanceMetadataV1);
  }
  {
    // The environment variable that counts is the lower-case one, and its value is compared
    // without regard to case.
    ConfigurationEnv env({{"drover_metadata_v1_disabled", "TRUE"}});
    EXPECT_TRUE(ClientConfiguration(true, "legacy", true).disableInstanceMetadataV1);
    // The default constructor reads the switch only when no region was found.
    EXPECT_TRUE(ClientConfiguration().disableInstanceMetadataV1);
    // With a region found, the default constructor skips the switch although the variable is still
    // "TRUE".
    env.Set("TAV_REGION", "eu-west-1");
    EXPECT_FALSE(ClientConfiguration().disableInstanceMetadataV1);
  }
  {
    ConfigurationEnv env({{"TAV_ENABLE_ENDPOINT_DISCOVERY", "FALSE"}});
    // The first argument is an endpoint override. The variable decides when it is set; without it,
    // discovery is on unless an override is given, as the next two checks show.
    EXPECT_FALSE(Tav::Client::IsEndpointDiscoveryEnabled("", "default"));
    env.Set("TAV_ENABLE_ENDPOINT_DISCOVERY", nullptr);
    EXPECT_TRUE(Tav::Client::IsEndpointDiscoveryEnabled("", "default"));
    EXPECT_FALSE(Tav::Client::IsEndpointDiscoveryEnabled("https://x.local", "default"));
  }
  ConfigurationEnv env({});
  // This variant starts with the host prefix off and discovery on, the opposite of the
  // applyHostPrefix and the unset endpointDiscovery that LegacyModeGivesTheDriversValues expects.
  Tav::Client::GenericClientConfiguration<true> a(true, "legacy", true);
  Tav::Client::GenericClientConfiguration<true> b(true, "legacy", true);
  EXPECT_FALSE(a.applyHostPrefix);
  EXPECT_EQ(true, a.endpointDiscovery.value());
  b.endpointOverride = "https://x.local";
  b.endpointDiscovery = false;
  // Assignment must copy the values of b while the members of a go on naming a's own storage.
  a = b;
  // Comparing addresses proves that the member seen through the derived type and the one in the
  // base are a single object. Code that takes a ClientConfiguration& therefore sees what was set
  // through the derived type.
  EXPECT_EQ(&a.applyHostPrefix, &static_cast<ClientConfiguration&>(a).applyHostPrefix);
  EXPECT_EQ(false, static_cast<ClientConfiguration&>(a).endpointDiscovery.value());
  // The same check for copy construction: if the derived type's members are references, copying
  // them memberwise would leave c pointing into a.
  const Tav::Client::GenericClientConfiguration<true> c(a);
  EXPECT_EQ(&c.endpointDiscovery, &static_cast<const ClientConfiguration&>(c).endpointDiscovery);
  EXPECT_EQ("https://x.local", c.endpointOverride);
}

}  // namespace

namespace {

// A shared configuration file loaded into the process-wide cache for the scope of a test.
class ScopedConfigFile {
 public:
  // The order matters: the file is written and closed, then the variables are pointed at it, and
  // only then is the cache initialised.
  explicit ScopedConfigFile(const std::string& content) {
    char pattern[] = "/tmp/tav_client_config_XXXXXX";
    // mkstemp replaces the X characters in place, so the pattern has to be a writable array and
    // m_path can be filled only after the call.
    const int fd = mkstemp(pattern);
    m_path = pattern;
    const ssize_t written = write(fd, content.data(), content.size());
    (void)written;
    close(fd);
    // The credentials path names a file that should not exist, which keeps the credentials of the
    // machine running the test out of the cache.
    m_env.Set("TAV_CONFIG_FILE", m_path.c_str()).Set("TAV_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials");
    Tav::Config::InitConfigAndCredentialsCacheManager();
  }
  // The body runs before the members are destroyed, so the cache is cleaned up and the file
  // removed while the variables still name it; m_env restores them afterwards.
  ~ScopedConfigFile() {
    Tav::Config::CleanupConfigAndCredentialsCacheManager();
    unlink(m_path.c_str());
  }

 private:
  std::string m_path;
  quarry_test::ScopedEnv m_env;  // the variables naming the files, restored when the file goes
};

TEST(ClientConfiguration, ProfileInputs) {
  // Must be declared before the file object, because its constructor clears the two path variables
  // that ScopedConfigFile sets. Destruction in reverse order then undoes the changes layer by
  // layer.
  ConfigurationEnv env({{"TAV_PROFILE", "work"}});
  // The three profiles have different regions, so a value taken from the wrong section shows up at
  // once; eu-north-1 of the default profile is never expected below.
  ScopedConfigFile file(
      "[default]\nregion = eu-north-1\n"
      "[profile work]\nregion = ap-east-1\nuse_request_compression = disable\n"
      "request_min_compression_size_bytes = 4096\nmax_attempts = 6\nretry_mode = adaptive\n"
      "TAV_DROVER_METADATA_V1_DISABLED = true\n"
      "[profile other]\nregion = sa-east-1\ndefaults_mode = in-region\n");
  {
    const ClientConfiguration config(true, "legacy", true);
    EXPECT_EQ("work", config.profileName);
    EXPECT_EQ("ap-east-1", config.region);
    EXPECT_EQ(Tav::Client::CompressionMode::DISABLE, config.compressionSettings.compressionMode);
    EXPECT_EQ(4096u, config.compressionSettings.minCompressionSizeBytes);
    EXPECT_TRUE(config.disableInstanceMetadataV1);
    // Legacy mode: the default strategy whatever the profile's retry mode says.
    EXPECT_STREQ("default", config.retryStrategy->GetStrategyName());
  }
  {
    // Outside a defaults mode the profile's retry mode and attempts are used.
    const ClientConfiguration config;
    EXPECT_STREQ("adaptive", config.retryStrategy->GetStrategyName());
    EXPECT_EQ(6, config.retryStrategy->GetMaxAttempts());
    env.Set("TAV_REGION", "us-west-1");
    EXPECT_EQ("us-west-1", ClientConfiguration().region);  // the environment wins
    env.Set("TAV_REGION", nullptr);
  }
  {
    // A named profile: its region and its defaults mode.
    const ClientConfiguration config("other", true);
    EXPECT_EQ("other", config.profileName);
    EXPECT_EQ("sa-east-1", config.region);
    EXPECT_EQ(1100, config.connectTimeoutMs);
    EXPECT_STREQ("standard", config.retryStrategy->GetStrategyName());
  }
  {
    TavTest::ScopedCapture log;
    // An unknown profile name is not an error: the configuration warns and falls back to the
    // profile that TAV_PROFILE selects.
    const ClientConfiguration config("missing", true);
    EXPECT_EQ("work", config.profileName);
    EXPECT_TRUE(log->Contains("User specified profile: [missing] is not found, will use the SDK resolved one."));
  }
}

}  // namespace
