// Profile, process and default-chain providers over profile files in a temporary folder.
#include "auth_test_support.h"
#include "fake_http_support.h"

#include <tav/auth/credentials.h>
#include <tav/common/logging.h>
#include <tav/common/process.h>
#include <tav/sdkutils/tav_profile.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct tav_allocator *Alloc() {
    return tav_default_allocator();
}

// Profile files in a temporary folder, found through the environment; every variable the providers
// read is cleared so that the machine's own settings never leak in.
class ProfileFilesTest : public ::testing::Test {
  protected:
    // The paths are built before the ScopedEnv members that point the providers at them. The files
    // themselves do not exist yet, so each test must write what it needs before it creates a
    // provider.
    ProfileFilesTest()
        : config_path(dir.Path("config")), credentials_path(dir.Path("credentials")),
          config_env("TAV_CONFIG_FILE", config_path.c_str()),
          credentials_env("TAV_SHARED_CREDENTIALS_FILE", credentials_path.c_str()), profile_env("TAV_PROFILE", nullptr),
          key_env("TAV_ACCESS_KEY_ID", nullptr), secret_env("TAV_SECRET_ACCESS_KEY", nullptr),
          region_env("TAV_DEFAULT_REGION", nullptr), role_env("TAV_ROLE_LOCUS", nullptr),
          token_file_env("TAV_WEB_IDENTITY_TOKEN_FILE", nullptr),
          relative_env("TAV_CONTAINER_CREDENTIALS_RELATIVE_URI", nullptr),
          full_env("TAV_CONTAINER_CREDENTIALS_FULL_URI", nullptr),
          disabled_env("TAV_DROVER_METADATA_DISABLED", nullptr),
          auth_env("TAV_CONTAINER_AUTHORIZATION_TOKEN", nullptr) {}

    // Returns a provider the caller must release, or null when creation fails, which several tests
    // check for. Without a name the override stays empty, and because TAV_PROFILE is cleared the
    // lookup ends at the default profile. Requests go through the fixture's fake HTTP table, so a
    // role profile never reaches a real endpoint.
    struct tav_credentials_provider *Profile(const char *profile_name = nullptr) {
        struct tav_credentials_provider_profile_options options = {};
        if (profile_name != nullptr) {
            options.profile_name_override = tav_byte_cursor_from_c_str(profile_name);
        }
        options.bootstrap = TestBootstrap();
        options.function_table = http.Table();
        return tav_credentials_provider_new_profile(Alloc(), &options);
    }

    // Declaration order matters here: members are initialised in this order, the paths need dir,
    // and the environment members need the paths.
    TempDir dir;
    std::string config_path, credentials_path;
    ScopedEnv config_env, credentials_env, profile_env, key_env, secret_env, region_env, role_env, token_file_env,
        relative_env, full_env, disabled_env, auth_env;
    // One instance per test, so request indexes start at 0 in each test and count across all
    // providers made through Profile().
    FakeHttp http;
};

TEST_F(ProfileFilesTest, KeysComeFromTheProfileAndEditsAreSeen) {
    // Section names differ between the two files: the config file writes "[profile other]" where
    // the provider is asked for plain "other".
    dir.Write("credentials", "[default]\ntav_access_key_id = KEY1\ntav_secret_access_key = SECRET1\n");
    dir.Write("config", "[profile other]\ntav_access_key_id = OTHER\n");
    struct tav_credentials_provider *provider = Profile();
    ASSERT_NE(provider, nullptr);
    CredentialsRecorder first;
    // The recorder is read right after the call with no wait, so the test relies on the callback
    // running before this call returns.
    tav_credentials_provider_get_credentials(provider, CredentialsRecorder::OnCredentials, &first);
    EXPECT_EQ(first.AccessKeyId(), "KEY1");
    EXPECT_EQ(first.SessionToken(), "");
    // Keys from a profile carry no expiry, which is reported as the largest 64-bit value.
    EXPECT_EQ(tav_credentials_get_expiration_timepoint_seconds(first.credentials), UINT64_MAX);

    // The file is rewritten while the same provider stays alive. The second query must return KEY2
    // and the new token, which fails if the provider keeps the keys it read first.
    dir.Write(
        "credentials",
        "[default]\ntav_access_key_id = KEY2\ntav_secret_access_key = SECRET2\ntav_session_token = TOK\n");
    CredentialsRecorder second;
    tav_credentials_provider_get_credentials(provider, CredentialsRecorder::OnCredentials, &second);
    EXPECT_EQ(second.AccessKeyId(), "KEY2");
    EXPECT_EQ(second.SessionToken(), "TOK");
    tav_credentials_provider_release(provider);

    // A key id without a secret gives no credentials; a missing profile no provider.
    struct tav_credentials_provider *other = Profile("other");
    ASSERT_NE(other, nullptr);
    CredentialsRecorder incomplete;
    tav_credentials_provider_get_credentials(other, CredentialsRecorder::OnCredentials, &incomplete);
    EXPECT_EQ(incomplete.credentials, nullptr);
    EXPECT_EQ(incomplete.error_code, TAV_AUTH_CREDENTIALS_PROVIDER_PROFILE_SOURCE_FAILURE);
    tav_credentials_provider_release(other);
    EXPECT_EQ(Profile("absent"), nullptr);
}

// The answer has no expiration element, and its key id differs from every source key, so ROLEKEY
// can only come from the assumed role.
const char *kAssumed =
    "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ROLEKEY</AccessKeyId><SecretAccessKey>RS"
    "</SecretAccessKey><SessionToken>RT</SessionToken></Credentials></AssumeRoleResult></AssumeRoleResponse>";

TEST_F(ProfileFilesTest, RoleProfilesAssumeTheRoleWithTheirSource) {
    // The name has 70 characters but the request must carry 64. The search further down ends in
    // "&", so it matches only if the name was cut at exactly 64.
    std::string long_name(70, 'n');
    // The base profile has a role of its own as well as keys. The request must be signed with
    // BASEKEY, so a source profile's keys are used directly and its role is not followed. The last
    // two sections cannot yield a provider: one names a credential source that is rejected, the
    // other has no source at all.
    dir.Write(
        "config",
        "[profile role]\nrole_locus = locus:role/a\nsource_profile = base\nrole_session_name = " + long_name +
            "\n[profile base]\nrole_locus = ignored\ntav_access_key_id = BASEKEY\ntav_secret_access_key = BASESECRET\n"
            "[profile envrole]\nrole_locus = r\ncredential_source = ENVIRONMENT\n"
            "[profile bad]\nrole_locus = r\ncredential_source = container\n"
            "[profile bare]\nrole_locus = r\n");
    dir.Write("credentials", "");
    // One answer for each of the two role requests made below; the rejected profiles send nothing.
    http.Script({{200, kAssumed}, {200, kAssumed}});

    struct tav_credentials_provider *role = Profile("role");
    ASSERT_NE(role, nullptr);
    AsyncCredentials assumed;
    ASSERT_EQ(tav_credentials_provider_get_credentials(role, AsyncCredentials::OnCredentials, &assumed), 0);
    // This fetch may finish on another thread, so the result and the recorded request are read
    // only after the wait succeeds.
    ASSERT_TRUE(assumed.Wait());
    EXPECT_EQ(assumed.AccessKeyId(), "ROLEKEY");
    auto request = http.Requests().at(0);
    // Finding the text at position 0 makes this a prefix test. The slash ends the key id, so a
    // longer key would not match, and the rest of the credential scope is left unchecked.
    EXPECT_EQ(request.Header("Authorization").rfind("TAV4-HMAC-SHA256 Credential=BASEKEY/", 0), 0u);
    EXPECT_NE(request.body.find("&RoleSessionName=" + std::string(64, 'n') + "&"), std::string::npos);
    tav_credentials_provider_release(role);

    // These override the cleared fixture variables until the test ends, and must be set before the
    // provider that takes its source keys from the environment is used.
    ScopedEnv key("TAV_ACCESS_KEY_ID", "ENVKEY");
    ScopedEnv secret("TAV_SECRET_ACCESS_KEY", "ENVSECRET");
    struct tav_credentials_provider *env_role = Profile("envrole");
    ASSERT_NE(env_role, nullptr);
    AsyncCredentials from_env;
    ASSERT_EQ(tav_credentials_provider_get_credentials(env_role, AsyncCredentials::OnCredentials, &from_env), 0);
    ASSERT_TRUE(from_env.Wait());
    request = http.Requests().at(1);
    EXPECT_EQ(request.Header("Authorization").rfind("TAV4-HMAC-SHA256 Credential=ENVKEY/", 0), 0u);
    // This profile sets no session name, so a default one ending in the process id is expected.
    EXPECT_NE(
        request.body.find("&RoleSessionName=tav-common-runtime-profile-config-" + std::to_string(getpid()) + "&"),
        std::string::npos);
    tav_credentials_provider_release(env_role);

    EXPECT_EQ(Profile("bad"), nullptr);
    // The error is checked before the next Profile() call, which fails too and could replace it.
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Profile("bare"), nullptr);
}

TEST_F(ProfileFilesTest, ProcessProviderReadsStandardOutputOnlyAndNeverLogsTheCommand) {
    const char *document = R"({"Version":1,"AccessKeyId":"PK","SecretAccessKey":"PS","SessionToken":"PT"})";
    // The script surrounds the document with blank lines and writes noise to standard error.
    // Parsing succeeds only if the blank lines are tolerated and the noise is kept out of the
    // document.
    dir.Write("good.sh", std::string("printf '\\n%s\\n\\n' '") + document + "'; echo 'warning: noise' >&2\n");
    // Prints the same valid document but exits with 3, so the failure expected below comes from
    // the exit status and not from the output.
    dir.Write("failing.sh", std::string("printf '%s' '") + document + "'; exit 3\n");
    // The script ignores the extra argument; CMDSECRET is there as a marker to search for in the
    // log.
    dir.Write(
        "config",
        "[default]\ncredential_process = sh " + dir.Path("good.sh") +
            " --secret=CMDSECRET\n[profile failing]\n"
            "credential_process = sh " +
            dir.Path("failing.sh") + "\n[profile none]\nregion = x\n");
    std::string log_path = dir.Path("process.log");
    struct tav_logger logger;
    struct tav_logger_standard_options log_options = {TAV_LL_TRACE, log_path.c_str(), nullptr};
    // Installed before any provider exists and at trace level, so creation, execution and failure
    // are all captured.
    ASSERT_EQ(tav_logger_init_standard(&logger, Alloc(), &log_options), 0);
    tav_logger_set(&logger);

    struct tav_credentials_provider_process_options options = {};
    struct tav_credentials_provider *provider = tav_credentials_provider_new_process(Alloc(), &options);
    ASSERT_NE(provider, nullptr);
    CredentialsRecorder good;
    EXPECT_EQ(tav_credentials_provider_get_credentials(provider, CredentialsRecorder::OnCredentials, &good), 0);
    EXPECT_EQ(good.AccessKeyId(), "PK");
    EXPECT_EQ(good.SessionToken(), "PT");
    EXPECT_EQ(tav_credentials_get_expiration_timepoint_seconds(good.credentials), UINT64_MAX);
    tav_credentials_provider_release(provider);

    options.profile_to_use = tav_byte_cursor_from_c_str("failing");
    provider = tav_credentials_provider_new_process(Alloc(), &options);
    ASSERT_NE(provider, nullptr);
    CredentialsRecorder failing;
    tav_credentials_provider_get_credentials(provider, CredentialsRecorder::OnCredentials, &failing);
    EXPECT_EQ(failing.credentials, nullptr);
    EXPECT_NE(failing.error_code, 0);
    tav_credentials_provider_release(provider);

    options.profile_to_use = tav_byte_cursor_from_c_str("none");
    // This profile exists but has no credential_process, so the failure comes at creation and not
    // at the first query.
    EXPECT_EQ(tav_credentials_provider_new_process(Alloc(), &options), nullptr);

    // The logger is detached before it is destroyed, so nothing logs through a dead object, and
    // the file is read only after clean-up has closed it.
    tav_logger_set(nullptr);
    tav_logger_clean_up(&logger);
    std::string log = dir.Read("process.log");
    // Proves the log was really written; on an empty log the absence checks below would pass
    // without testing anything. Since "failing.sh" must be absent, this match has to come from
    // other text, such as the profile name.
    EXPECT_NE(log.find("failing"), std::string::npos);
    EXPECT_EQ(log.find("CMDSECRET"), std::string::npos);
    EXPECT_EQ(log.find("failing.sh"), std::string::npos);
    // This matches the two letters anywhere, so a new log message containing upper-case "PS", as
    // in "HTTPS", would also fail the test.
    EXPECT_EQ(log.find("PS"), std::string::npos);
}

// In the three input fields null means the variable is unset, while an empty string sets it to
// nothing; the cases tell the two apart. Port and TLS are not compared when no host is expected.
struct ChainCase {
    const char *name;
    const char *relative_uri;
    const char *full_uri;
    const char *disabled;
    const char *expected_host; // nullptr: no container or instance-metadata member
    uint16_t expected_port;
    bool expected_tls;
};

TEST_F(ProfileFilesTest, DefaultChainPicksItsEndpointMemberFromTheEnvironment) {
    dir.Write("config", "");
    dir.Write("credentials", "");
    // The first case sets all three variables, and the relative URI still wins over both the full
    // URI and the disabled flag. A full URI without a port takes it from the scheme, so https
    // gives 443. For the flag, "true" and an empty value both switch metadata off, while "FALSE"
    // or no variable keeps it.
    const ChainCase cases[] = {
        {"relative uri wins", "/v2/creds", "https://ignored.example.com/", "true", "169.254.170.2", 80, false},
        {"https full uri", nullptr, "https://creds.example.com/get?x=1", nullptr, "creds.example.com", 443, true},
        {"http full uri with port", nullptr, "http://127.0.0.1:8080/creds", nullptr, "127.0.0.1", 8080, false},
        {"metadata disabled", nullptr, nullptr, "true", nullptr, 0, false},
        {"metadata disabled by empty value", nullptr, nullptr, "", nullptr, 0, false},
        {"metadata explicitly kept", nullptr, nullptr, "FALSE", "169.254.169.254", 80, false},
        {"nothing set", nullptr, nullptr, nullptr, "169.254.169.254", 80, false},
    };
    for (const auto &c : cases) {
        ScopedEnv relative("TAV_CONTAINER_CREDENTIALS_RELATIVE_URI", c.relative_uri);
        ScopedEnv full("TAV_CONTAINER_CREDENTIALS_FULL_URI", c.full_uri);
        ScopedEnv disabled("TAV_DROVER_METADATA_DISABLED", c.disabled);
        // A fresh fake for each case, so the client list holds only what this chain created.
        FakeHttp local;
        struct tav_credentials_provider_chain_default_options options = {};
        options.bootstrap = TestBootstrap();
        options.function_table = local.Table();
        // No credentials are requested: the endpoint member opens its HTTP client during creation,
        // so the environment must be set before this call.
        struct tav_credentials_provider *chain = tav_credentials_provider_new_chain_default(Alloc(), &options);
        ASSERT_NE(chain, nullptr) << c.name;
        auto clients = local.Clients();
        if (c.expected_host == nullptr) {
            EXPECT_TRUE(clients.empty()) << c.name;
        } else {
            // Must stop the test on failure, because the lines below index the first element.
            ASSERT_EQ(clients.size(), 1u) << c.name;
            EXPECT_EQ(clients[0].host, c.expected_host) << c.name;
            EXPECT_EQ(clients[0].port, c.expected_port) << c.name;
            EXPECT_EQ(clients[0].tls, c.expected_tls) << c.name;
        }
        tav_credentials_provider_release(chain);
    }
}

// Kept outside the fixture because the callback is a plain function pointer; the test resets it
// before use.
int s_chain_shutdowns = 0;
void CountChainShutdown(void *) {
    s_chain_shutdowns++;
}

TEST_F(ProfileFilesTest, DefaultChainAnswersFromTheEnvironmentThenFromItsCache) {
    dir.Write("config", "");
    dir.Write("credentials", "");
    ScopedEnv disabled("TAV_DROVER_METADATA_DISABLED", "true");
    ScopedEnv key("TAV_ACCESS_KEY_ID", "CHAINKEY");
    ScopedEnv secret("TAV_SECRET_ACCESS_KEY", "CHAINSECRET");
    s_chain_shutdowns = 0;
    struct tav_credentials_provider_chain_default_options options = {};
    options.shutdown_options.shutdown_callback = CountChainShutdown;
    options.bootstrap = TestBootstrap();
    options.function_table = http.Table();
    struct tav_credentials_provider *chain = tav_credentials_provider_new_chain_default(Alloc(), &options);
    ASSERT_NE(chain, nullptr);
    CredentialsRecorder first;
    ASSERT_EQ(tav_credentials_provider_get_credentials(chain, CredentialsRecorder::OnCredentials, &first), 0);
    EXPECT_EQ(first.AccessKeyId(), "CHAINKEY");
    {
        // The new key is visible only inside this block. Still getting CHAINKEY shows that the
        // chain answered from its cache and did not read the environment again.
        ScopedEnv changed("TAV_ACCESS_KEY_ID", "CHANGED");
        CredentialsRecorder cached;
        tav_credentials_provider_get_credentials(chain, CredentialsRecorder::OnCredentials, &cached);
        EXPECT_EQ(cached.AccessKeyId(), "CHAINKEY");
    }
    tav_credentials_provider_release(chain);
    // Checked straight after the release, so shutdown must finish within that call and report
    // exactly once.
    EXPECT_EQ(s_chain_shutdowns, 1);
}

} // namespace
