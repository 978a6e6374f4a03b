// The profile credentials provider over temporary shared files and the loopback token service (which
// checks signatures): static keys, role chains, the credentials file taking precedence, a credential
// process, loops and the chain limit, missing profiles, and hand-over to another sign-in method.
#include "auth/providers/profile_credentials_provider.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <tav/core/tav_sdk.h>

#include "auth/auth.h"
#include "support/fake_process.h"

namespace {

// The same pair goes to the token service at start-up and into the credentials file, so requests
// signed with the default profile match what the service expects.
constexpr const char* kAccessKey = "AKIDBASE";
constexpr const char* kSecretKey = "base/secret";

// One token service is shared by the suite, while each test gets its own directory for the two
// profile files. The environment variables set here lead the provider to those files and away from
// the ones in the user's home.
class ProfileProviderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Tav::InitAPI(s_options);
        // The service is held by pointer so that it can be started after the SDK and ended before
        // the SDK shuts down.
        s_pylon = new quarry_test::FakeProcess({QUARRY_FAKES_DIR "/pylon_service.py", "--access-key", kAccessKey,
                                                "--secret-key", kSecretKey, "--lifetime", "600"});
    }
    static void TearDownTestSuite() {
        delete s_pylon;
        s_pylon = nullptr;
        Tav::ShutdownAPI(s_options);
    }
    void SetUp() override {
        // The service outlives the single test, so its record is cleared first; otherwise a search
        // of the requests could hit those of an earlier test.
        s_pylon->Get("/__clear");
        char dir[] = "/tmp/quarry-profile-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // Only the paths are set; neither file exists until a test calls Write, and a test may
        // write just one of them.
        setenv("TAV_CONFIG_FILE", (dir_ + "/config").c_str(), 1);
        setenv("TAV_SHARED_CREDENTIALS_FILE", (dir_ + "/credentials").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TAV_CONFIG_FILE");
        unsetenv("TAV_SHARED_CREDENTIALS_FILE");
        // Unlinking a file that was never written fails without effect, which suits tests that
        // create no credentials file. Both must be gone before rmdir can succeed.
        unlink((dir_ + "/config").c_str());
        unlink((dir_ + "/credentials").c_str());
        rmdir(dir_.c_str());
    }
    void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
    // With an empty name the TavProfile key is left out entirely, which lets a test exercise the
    // provider's own choice of profile.
    ConnectionSettings Settings(const std::string& profile) {
        std::string text = "AuthenticationType=Warden Profile;PylonEndpointOverride=" + s_pylon->Endpoint();
        if (!profile.empty()) text += ";TavProfile=" + profile;
        return ConnectionSettings(CreateAttrFromString(text), {});
    }
    // Returns the message of whatever is thrown, by the constructor or by the request. If nothing
    // is thrown the result is "no exception", so a missing failure shows up as an ordinary text
    // mismatch.
    std::string Failure(const std::string& profile) {
        try {
            ProfileCredentialsProvider(Settings(profile)).GetTAVCredentials();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no exception";
    }

    static Tav::SDKOptions s_options;
    static quarry_test::FakeProcess* s_pylon;
    std::string dir_;
};
Tav::SDKOptions ProfileProviderTest::s_options;
quarry_test::FakeProcess* ProfileProviderTest::s_pylon = nullptr;

TEST_F(ProfileProviderTest, StaticKeysRoleChainsAndProcesses) {
    Write("credentials", std::string("[default]\ntav_access_key_id=") + kAccessKey + "\ntav_secret_access_key=" +
                             kSecretKey + "\n[shadowed]\ntav_access_key_id=FROMCREDENTIALS\ntav_secret_access_key=x\n");
    // The profiles build on one another: chained takes its source from reader, and reader takes
    // its own from default, whose static keys are in the other file. The profile shadowed exists
    // in both files with conflicting content.
    Write("config",
          "[profile reader]\nrole_locus=locus:role/reader\nsource_profile=default\n"
          "[profile chained]\nrole_locus=locus:role/second\nsource_profile=reader\n"
          "[profile shadowed]\nrole_locus=locus:role/ignored\nsource_profile=default\n"
          "[profile process]\ncredential_process=printf "
          "'{\"Version\":1,\"AccessKeyId\":\"PROC\",\"SecretAccessKey\":\"s\"}'\n");

    // This one goes through the general factory, and the cast confirms that the authentication
    // type in the connection string selects the profile provider.
    auto provider = BuildCredentialProvider(Settings(""));
    ASSERT_NE(std::dynamic_pointer_cast<ProfileCredentialsProvider>(provider), nullptr);
    EXPECT_EQ(provider->GetTAVCredentials().GetAccessKeyId(), kAccessKey);  // "default" when none is named

    // The chain is resolved from its far end: the default keys obtain reader's credentials, and
    // those obtain the second role. Two requests must therefore reach the service.
    const auto role = ProfileCredentialsProvider(Settings("chained")).GetTAVCredentials();
    EXPECT_EQ(role.GetAccessKeyId(), "QTMPASSUMEROLE");
    EXPECT_EQ(role.GetSessionToken(), "token&AssumeRole");
    const std::string requests = s_pylon->Get("/__requests");
    // The locus appears percent-encoded, with ":" as %3A and "/" as %2F. The session name is
    // matched by its prefix only, so whatever follows the hyphen is left open.
    EXPECT_NE(requests.find("RoleLocus=locus%3Arole%2Freader&RoleSessionName=QuarryOdbcDriver-"), std::string::npos)
        << requests;
    EXPECT_NE(requests.find("RoleLocus=locus%3Arole%2Fsecond&RoleSessionName=QuarryOdbcDriver-"), std::string::npos);
    EXPECT_EQ(requests.find("SignatureDoesNotMatch"), std::string::npos);

    // The credentials file's profile wins whole: its static keys, not the config file's role.
    EXPECT_EQ(ProfileCredentialsProvider(Settings("shadowed")).GetTAVCredentials().GetAccessKeyId(), "FROMCREDENTIALS");
    EXPECT_EQ(ProfileCredentialsProvider(Settings("process")).GetTAVCredentials().GetAccessKeyId(), "PROC");
}

TEST_F(ProfileProviderTest, ResolutionFailures) {
    std::string chain;
    // Profiles p0 to p101 each name the next one as their source, and p102 does not exist. The
    // expected message is the one for the limit, so resolution must give up before it comes to the
    // missing profile.
    for (int i = 0; i < 102; ++i) {
        chain += "[profile p" + std::to_string(i) + "]\nrole_locus=r\nsource_profile=p" + std::to_string(i + 1) + "\n";
    }
    Write("config",
          chain +
              "[profile a]\nrole_locus=r\nsource_profile=b\n[profile b]\nrole_locus=r\nsource_profile=a\n"
              "[profile bad]\nplugin_name=Nope\n[profile tip]\nplugin_name=jwt_tip\n"
              "[profile oidctip]\nplugin_name=BROWSEROIDCTIP\n[profile fixed]\nplugin_name=warden credentials\n"
              "[profile okta]\nplugin_name=okta\nidp_host=h\nidp_port=443\napp_id=i\napp_name=n\nPWD=p\n"
              "[profile refused]\nrole_locus=r\nsource_profile=keys\n"
              "[profile keys]\ntav_access_key_id=AK\ntav_secret_access_key=wrong\n");
    // Profile a needs b and b needs a again. The repeat is recognised as such and gets its own
    // message, well before the chain limit would apply.
    EXPECT_EQ(Failure("a"), "Chained profiles loop, please update profile settings.");
    EXPECT_EQ(Failure("p0"), "Maximum chained profiles reached, please update profile settings.");
    EXPECT_EQ(Failure("absent"), "No TAV profile found: absent");
    EXPECT_EQ(Failure("bad"), "Plugin name is not found.");
    // The message repeats the plugin name as the profile spells it, as the lower-case name here
    // and the capitals in the next check show.
    EXPECT_EQ(Failure("tip"), "Plugin jwt_tip cannot be used in a TAV profile.");
    EXPECT_EQ(Failure("oidctip"), "Plugin BROWSEROIDCTIP cannot be used in a TAV profile.");
    EXPECT_EQ(Failure("fixed"), "Plugin name is not found.");  // a sign-in type, but no plugin
    // The hand-over copies the Okta keys; the profile has no UID, so the connection's own is emptied.
    auto settings = Settings("okta");
    settings.SetParameter("UID", "from-connection");
    try {
        ProfileCredentialsProvider(settings).GetTAVCredentials();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Required connection parameter is missing: UID");
    }
    // The profile refused draws on static keys that the service does not know. Its answer is
    // passed on as the exception text, so the user sees the cause.
    EXPECT_EQ(Failure("refused"), "SignatureDoesNotMatch: unknown access key");  // the service's refusal
}

}  // namespace
