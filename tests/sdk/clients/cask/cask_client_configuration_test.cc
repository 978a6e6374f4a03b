// The object-store client's configuration: defaults, the four settings read from the environment or
// the named profile (lower-cased, unknown values give the default), and constructor arguments that
// the settings must not override.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <tav/cask/cask_client_configuration.h>
#include <tav/core/config/config_and_credentials_cache_manager.h>

namespace {

using Tav::Cask::CaskClientConfiguration;
using Option = Tav::Cask::US_EAST_1_REGIONAL_ENDPOINT_OPTION;
using Policy = Tav::Client::TAVAuthV4Signer::PayloadSigningPolicy;

// Besides the four settings under test, the list holds variables that choose the profile, the
// files and the region. Clearing them keeps the machine's own setup from changing the results.
const char* const kVariables[] = {"TAV_CASK_US_EAST_1_REGIONAL_ENDPOINT",
                                  "TAV_CASK_DISABLE_MULTIREGION_ACCESS_POINTS",
                                  "TAV_CASK_DISABLE_CASK_EXPRESS_AUTH",
                                  "TAV_CASK_USE_LOCUS_REGION",
                                  "TAV_PROFILE",
                                  "TAV_DEFAULT_PROFILE",
                                  "TAV_CONFIG_FILE",
                                  "TAV_SHARED_CREDENTIALS_FILE",
                                  "TAV_DEFAULT_REGION",
                                  "TAV_REGION",
                                  "TAV_DROVER_METADATA_DISABLED"};

// Clears the variables above, writes a shared configuration file and loads it; restores on exit.
class CaskConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* old = getenv(name);
      // The flag separates a variable that was unset from one set to an empty string, so that
      // TearDown can restore either state exactly.
      m_saved.emplace_back(name, old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string()));
      unsetenv(name);
    }
    // Must follow the loop, which saves and clears this same variable.
    setenv("TAV_DROVER_METADATA_DISABLED", "true", 1);  // no instance metadata service is asked
  }
  void TearDown() override {
    // The path is set just by ConfigFile, so tests that never load a file skip the cache cleanup
    // and the unlink.
    if (!m_path.empty()) {
      Tav::Config::CleanupConfigAndCredentialsCacheManager();
      unlink(m_path.c_str());
    }
    for (const auto& saved : m_saved) {
      if (saved.second.first) {
        setenv(saved.first.c_str(), saved.second.second.c_str(), 1);
      } else {
        unsetenv(saved.first.c_str());
      }
    }
  }
  // Call it before building the configuration that should see the file. Its fatal assertions
  // return from this helper alone and do not stop the calling test.
  void ConfigFile(const std::string& content) {
    char pattern[] = "/tmp/cask_config_XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    // Stored before the write is checked, so TearDown still deletes the file if that check fails.
    m_path = pattern;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    // Both paths have to be set before the cache manager starts, since it loads the files they
    // name. The credentials path names a missing file to keep a real one out of the test.
    setenv("TAV_CONFIG_FILE", m_path.c_str(), 1);
    setenv("TAV_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
    Tav::Config::InitConfigAndCredentialsCacheManager();
  }

 private:
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
  std::string m_path;
};

TEST_F(CaskConfigurationTest, DefaultsWithoutAnySetting) {
  const CaskClientConfiguration config{Tav::Client::ClientConfigurationInitValues{}};
  EXPECT_TRUE(config.useVirtualHosting);
  EXPECT_EQ(config.usEast1EndpointOption, Option::REGIONAL);
  EXPECT_EQ(config.payloadSigningPolicy, Policy::PerRequest);
  EXPECT_FALSE(config.disableMultiRegionAccessPoints);
  EXPECT_FALSE(config.useLocusRegion);
  EXPECT_FALSE(config.disableCaskExpressAuth);
  // The supplier is a callable; this checks that the default constructor path installs one,
  // without calling it.
  EXPECT_TRUE(static_cast<bool>(config.identityProviderSupplier));
}

TEST_F(CaskConfigurationTest, EnvironmentValues) {
  struct Case {
    const char* variable;
    const char* value;
    Option option;
    bool multiRegionOff, expressOff, locus;
  };
  // Each row sets one variable and expects the other settings to keep their defaults. "LEGACY" and
  // "True" show the lower-casing, "global" falls back to REGIONAL, and "yes" does not count as
  // true.
  const Case cases[] = {
      {"TAV_CASK_US_EAST_1_REGIONAL_ENDPOINT", "LEGACY", Option::LEGACY, false, false, false},
      {"TAV_CASK_US_EAST_1_REGIONAL_ENDPOINT", "global", Option::REGIONAL, false, false, false},
      {"TAV_CASK_DISABLE_MULTIREGION_ACCESS_POINTS", "True", Option::REGIONAL, true, false, false},
      {"TAV_CASK_DISABLE_CASK_EXPRESS_AUTH", "yes", Option::REGIONAL, false, false, false},
      {"TAV_CASK_DISABLE_CASK_EXPRESS_AUTH", "true", Option::REGIONAL, false, true, false},
      {"TAV_CASK_USE_LOCUS_REGION", "true", Option::REGIONAL, false, false, true},
  };
  for (const Case& c : cases) {
    setenv(c.variable, c.value, 1);
    // Built after setenv because the settings are read during construction. The variable is
    // cleared at the end of the round so that it cannot affect the next row.
    const CaskClientConfiguration config;
    EXPECT_EQ(config.usEast1EndpointOption, c.option) << c.variable << "=" << c.value;
    EXPECT_EQ(config.disableMultiRegionAccessPoints, c.multiRegionOff) << c.variable << "=" << c.value;
    EXPECT_EQ(config.disableCaskExpressAuth, c.expressOff) << c.variable << "=" << c.value;
    EXPECT_EQ(config.useLocusRegion, c.locus) << c.variable << "=" << c.value;
    unsetenv(c.variable);
  }
}

TEST_F(CaskConfigurationTest, ConstructorOptionWinsOverTheSetting) {
  setenv("TAV_CASK_US_EAST_1_REGIONAL_ENDPOINT", "legacy", 1);
  const Tav::Client::ClientConfiguration general;
  // An explicit REGIONAL holds although the environment says legacy. The false argument is the
  // virtual hosting switch, which is checked below.
  const CaskClientConfiguration regional(general, Policy::Never, false, Option::REGIONAL);
  EXPECT_EQ(regional.usEast1EndpointOption, Option::REGIONAL);
  EXPECT_EQ(regional.payloadSigningPolicy, Policy::Never);
  EXPECT_FALSE(regional.useVirtualHosting);
  // NOT_SET means that the caller made no choice, so the environment's value is used and the
  // result is LEGACY.
  const CaskClientConfiguration unset(general, Policy::Never, true, Option::NOT_SET);
  EXPECT_EQ(unset.usEast1EndpointOption, Option::LEGACY);
}

TEST_F(CaskConfigurationTest, ProfileKeysAndTheirPrecedence) {
  // The default section has a bare name while the other one needs the "profile" prefix. Their keys
  // do not overlap, so a value found under the wrong profile is easy to spot.
  ConfigFile(
      "[default]\ncask_use_locus_region = true\n"
      "[profile work]\ncask_us_east_1_regional_endpoint = legacy\ncask_disable_cask_express_auth = true\n");
  setenv("TAV_CASK_USE_LOCUS_REGION", "", 1);  // empty: the profile key still counts
  const CaskClientConfiguration byDefault;
  EXPECT_TRUE(byDefault.useLocusRegion);
  EXPECT_EQ(byDefault.usEast1EndpointOption, Option::REGIONAL);

  const CaskClientConfiguration work("work");
  // The named profile does not inherit from the default section, where this key is true.
  EXPECT_FALSE(work.useLocusRegion);
  EXPECT_EQ(work.usEast1EndpointOption, Option::LEGACY);
  EXPECT_TRUE(work.disableCaskExpressAuth);

  setenv("TAV_CASK_DISABLE_CASK_EXPRESS_AUTH", "false", 1);  // the variable wins over the key
  // A new object is needed, since the one built above read its settings before the variable was
  // set. The "false" must override the key's true, not be treated as absent.
  EXPECT_FALSE(CaskClientConfiguration("work").disableCaskExpressAuth);
}

}  // namespace
