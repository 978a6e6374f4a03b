// The encrypted token cache: first use, the plaintext layout, fresh IVs, files decrypted from outside
// the driver with python3-cryptography and the key file, a changed byte or a malformed entry as a
// miss, private modes, the file names chosen by the hashed settings, the endpoint and its checks,
// and which exchanges count as verified.
#include "auth/cache/oidc_cache_service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "auth/providers/credentials_provider.h"
#include "oidc/oidc_test_support.h"
#include "support/sdk_scope.h"

namespace {

// Every test runs in a fixture that points HOME at a fresh temporary directory, so the key and
// cache files land there. A test builds settings from a connection string, constructs an
// OidcCacheService over them and checks the outcome from two sides: through another service
// object, which gets the entries from the files, and through the raw files, read here or decrypted
// by a python script. Writer and reader must be given the same settings, suffix, trust and extra
// values, or they address different files.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns what the command wrote to its standard output. The exit status is dropped, so a pipe
// that could not be opened and a command that printed nothing both give an empty string.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

class TokenCache : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/quarry-oidc-cache-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home_ = dir;
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // getenv returned.
        const char* previous = std::getenv("HOME");
        if (previous != nullptr) previousHome_ = previous;
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        setenv("HOME", previousHome_.c_str(), 1);
        std::system(("rm -rf '" + home_ + "'").c_str());
    }
    ConnectionSettings Settings(const std::string& text) {
        return ConnectionSettings(CreateAttrFromString(text), KeyMap());
    }
    std::string Dir() const { return home_ + "/.quarry-odbc"; }
    // The plaintext of a cache file set, decrypted by python3-cryptography with the key file.
    std::string DecryptOutside(const std::string& base) const {
        // AESGCM.decrypt expects the tag appended to the ciphertext, while the cache keeps them in
        // separate files, hence ct + tag. None means that no associated data is authenticated. The
        // key file holds hex text, so 64 digits give a 32-byte key.
        const std::string script =
            "import sys\n"
            "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
            "d, b = sys.argv[1], sys.argv[2]\n"
            "key = bytes.fromhex(open(d + '/.cache_key').read().strip())\n"
            "iv, tag, ct = (open(b + e, 'rb').read() for e in ('.iv', '.tag', '.cache'))\n"
            "sys.stdout.write(AESGCM(key).decrypt(iv, ct + tag, None).decode())\n";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before python starts.
        std::ofstream(home_ + "/decrypt.py") << script;
        // With 2>&1 a python traceback becomes part of the returned text and shows up in the
        // failed comparison.
        return RunCommand("/usr/bin/python3 '" + home_ + "/decrypt.py' '" + Dir() + "' '" + base + "' 2>&1");
    }

    QuarryTest::SdkScope sdk_;  // the cipher comes with the SDK
    std::string home_;
    // Used when HOME was unset at the start, since TearDown sets a value in either case.
    std::string previousHome_ = "/root";
};

// The settings hashed into the file name. One outside this list, such as SSL_Insecure, can change
// the name only through the trust's hash values.
const std::vector<std::string> kKeys = {"IdpWellKnownConfigurationUrl", "DSN"};

CacheTrust Trust(const ConnectionSettings& settings, const std::string& url = "https://idp/x") {
    return CacheTrust::ForIdentityProvider(settings, url);
}

TEST_F(TokenCache, FirstUseMakesPrivateFilesAndFindsNothing) {
    oidc_test::TraceLog log;
    const ConnectionSettings settings = Settings("DSN=one;IdpWellKnownConfigurationUrl=https://idp/x");
    OidcCacheService cache(settings, kKeys, "_oidc_idp", Trust(settings));
    EXPECT_EQ(cache.LoadTokenEntry(), nullptr);
    EXPECT_FALSE(log.Has("ERROR")) << "an empty cache is no error: " << log.Text();
    const std::string base = cache.GetCacheFileInfo().second;
    // The name is the decimal hash followed by the suffix. The hash is recomputed here from the
    // same keys, settings and trust.
    EXPECT_EQ(base, Dir() + "/" + std::to_string(GetHashKeyFromParams(kKeys, settings, Trust(settings).HashValues())) +
                        "_oidc_idp");
    struct stat info {};
    ASSERT_EQ(stat(Dir().c_str(), &info), 0);
    // The mask removes the file-type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const char* ending : {".cache", ".iv", ".tag"}) {
        ASSERT_EQ(stat((base + ending).c_str(), &info), 0) << ending;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << ending;
        // No Save is called in this test, so the files exist but hold nothing yet.
        EXPECT_EQ(info.st_size, 0) << ending;
    }
    // The key is the user's random key, not anything derived from the settings or the file names.
    EXPECT_EQ(cache.GetCacheFileInfo().first, ReadFile(Dir() + "/.cache_key").substr(0, 64));
}

TEST_F(TokenCache, FilesDecryptOutsideTheDriverToTheExactLayout) {
    const ConnectionSettings settings = Settings("DSN=one");
    OidcCacheService cache(settings, kKeys, "_oidc_vsb", Trust(settings), {"jwt-1"});
    cache.Save();
    const std::string base = cache.GetCacheFileInfo().second;
    // Saving without entries still writes an encrypted empty object, not empty files.
    EXPECT_EQ(DecryptOutside(base), "{\n}");
    EXPECT_EQ(ReadFile(base + ".iv").size(), 12u);
    EXPECT_EQ(ReadFile(base + ".tag").size(), 16u);

    cache.Set("refresh_token", "r\"1\\");
    cache.Set("expiration", "1700000000");
    cache.Set("id_token", "tab\there");
    cache.Save();
    const std::string first = ReadFile(base + ".iv") + ReadFile(base + ".tag") + ReadFile(base + ".cache");
    EXPECT_EQ(DecryptOutside(base),
              "{\n\t\"expiration\" : \"1700000000\",\n\t\"id_token\" : \"tab\\there\",\n\t\"refresh_token\" : "
              "\"r\\\"1\\\\\"\n}");
    // GCM adds no padding, so the ciphertext is exactly as long as the serialized text; the IV and
    // the tag are not in this file.
    EXPECT_EQ(ReadFile(base + ".cache").size(),
              OidcCacheService::Serialize(
                  {{"expiration", "1700000000"}, {"id_token", "tab\there"}, {"refresh_token", "r\"1\\"}})
                  .size());
    cache.Save();  // the same entries again: a fresh IV, so other bytes
    // The key stays the same from save to save, and GCM loses its protection when an IV repeats
    // under one key.
    EXPECT_NE(ReadFile(base + ".iv") + ReadFile(base + ".tag") + ReadFile(base + ".cache"), first);

    OidcCacheService again(settings, kKeys, "_oidc_vsb", Trust(settings), {"jwt-1"});
    again.Load();
    EXPECT_EQ(again.Get("refresh_token"), "r\"1\\");
    EXPECT_EQ(again.Get("id_token"), "tab\there");
    // Get answers an absent name with an empty string, so only Has tells it from a stored empty
    // value.
    EXPECT_EQ(again.Get("absent"), "");
    EXPECT_FALSE(again.Has("absent"));
}

TEST_F(TokenCache, OneChangedByteIsAMiss) {
    oidc_test::TraceLog log;
    const ConnectionSettings settings = Settings("DSN=one");
    OidcCacheService cache(settings, kKeys, "_oidc_idp", Trust(settings));
    cache.SaveTokenEntry(std::make_shared<TokenCacheEntry>(
        "id", "refresh", TokenCacheEntry::TimePoint(std::chrono::microseconds(1700000000LL * 1000000 + 750000))));
    const std::string base = cache.GetCacheFileInfo().second;
    {
        // The untouched files must load first, so that the misses below can be put down to the
        // changed byte.
        OidcCacheService reader(settings, kKeys, "_oidc_idp", Trust(settings));
        const auto entry = reader.LoadTokenEntry();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->idToken, "id");
        EXPECT_EQ(entry->refreshToken, "refresh");
        // The 750000 microseconds saved above are dropped: 1700000000.75 s comes back as
        // 1700000000 s.
        EXPECT_EQ(entry->expiration.time_since_epoch().count(), 1700000000LL * 1000000);  // whole seconds
    }
    for (const char* ending : {".cache", ".tag", ".iv"}) {
        const std::string original = ReadFile(base + ending);
        std::string changed = original;
        // Flips the lowest bit of the middle byte, for example byte 6 of the 12-byte IV or byte 8
        // of the 16-byte tag. GCM authentication covers all three files, so any of these changes
        // makes decryption fail.
        changed[changed.size() / 2] ^= 0x01;
        std::ofstream(base + ending, std::ios::binary | std::ios::trunc) << changed;
        OidcCacheService reader(settings, kKeys, "_oidc_idp", Trust(settings));
        reader.Set("kept", "yes");
        EXPECT_EQ(reader.LoadTokenEntry(), nullptr) << ending;
        EXPECT_EQ(reader.Get("kept"), "yes") << ending;  // a failed load leaves the entries alone
        // Puts the file back so that the next round has just one damaged file.
        std::ofstream(base + ending, std::ios::binary | std::ios::trunc) << original;
    }
    EXPECT_TRUE(log.Has("Failed to parse json in cache"));
}

TEST_F(TokenCache, MalformedEntriesAreMissesNotFailures) {
    const ConnectionSettings settings = Settings("DSN=one");
    // The first text starts with a valid number, so a parser that stops at the first non-digit
    // would accept it. The last is far beyond the range of a 64-bit integer.
    const std::pair<const char*, const char*> cases[] = {
        {"1700000000x", "non-decimal expiration"}, {"", "empty expiration"}, {"99999999999999999999999", "overflow"}};
    for (const auto& [expiration, what] : cases) {
        OidcCacheService writer(settings, kKeys, "_oidc_idp", Trust(settings));
        writer.Set("id_token", "id");
        writer.Set("expiration", expiration);
        // The bad value is properly encrypted, so the reader gets past the cipher and has to judge
        // the entry itself.
        writer.Save();
        OidcCacheService reader(settings, kKeys, "_oidc_idp", Trust(settings));
        EXPECT_EQ(reader.LoadTokenEntry(), nullptr) << what;
    }
    OidcCacheService noToken(settings, kKeys, "_oidc_idp", Trust(settings));
    // A valid expiration alone does not make a token entry.
    noToken.Set("expiration", "1700000000");
    noToken.Save();
    EXPECT_EQ(noToken.LoadTokenEntry(), nullptr);
}

TEST_F(TokenCache, HashedSettingsAndExtraValuesChooseTheFiles) {
    const ConnectionSettings one = Settings("DSN=one;IdpWellKnownConfigurationUrl=https://idp/x");
    const ConnectionSettings two = Settings("DSN=two;IdpWellKnownConfigurationUrl=https://idp/x");
    OidcCacheService first(one, kKeys, "_oidc_vsb", Trust(one), {"jwt-1"});
    first.Set("id_token", "from-one");
    first.Save();
    const std::string base = first.GetCacheFileInfo().second;
    // Each comparison from here on changes one input against the first service: the DSN, the extra
    // value, the suffix, the endpoint, then the certificate check.
    EXPECT_NE(OidcCacheService(two, kKeys, "_oidc_vsb", Trust(two), {"jwt-1"}).GetCacheFileInfo().second, base);
    EXPECT_NE(OidcCacheService(one, kKeys, "_oidc_vsb", Trust(one), {"jwt-2"}).GetCacheFileInfo().second, base);
    EXPECT_NE(OidcCacheService(one, kKeys, "_oidc_idp", Trust(one), {"jwt-1"}).GetCacheFileInfo().second, base);
    // Another endpoint, another way of checking it.
    EXPECT_NE(
        OidcCacheService(one, kKeys, "_oidc_vsb", Trust(one, "https://idp/y"), {"jwt-1"}).GetCacheFileInfo().second,
        base);
    const ConnectionSettings unchecked = Settings("DSN=one;IdpWellKnownConfigurationUrl=https://idp/x;SSL_Insecure=1");
    EXPECT_NE(OidcCacheService(unchecked, kKeys, "_oidc_vsb", Trust(unchecked), {"jwt-1"}).GetCacheFileInfo().second,
              base);

    // Looking up another DSN finds no token, while the same inputs below lead back to the saved
    // one.
    OidcCacheService other(two, kKeys, "_oidc_vsb", Trust(two), {"jwt-1"});
    other.Load();
    EXPECT_FALSE(other.Has("id_token"));
    OidcCacheService same(one, kKeys, "_oidc_vsb", Trust(one), {"jwt-1"});
    same.Load();
    EXPECT_EQ(same.Get("id_token"), "from-one");
}

// "verified" only for TLS with the certificate checked: plain "http" checks nothing, whatever the
// settings say, so an entry it fetched is kept as unchecked.
TEST_F(TokenCache, OnlyAVerifiedTlsExchangeCountsAsVerified) {
    const ConnectionSettings checking = Settings("VerifySSL=1");
    const ConnectionSettings unchecked = Settings("VerifySSL=0;SSL_Insecure=1");
    // The rows hold references, so both settings objects must outlive the array.
    const struct {
        const ConnectionSettings& settings;
        const char* endpoint;
        bool verified;
    } cases[] = {
        {checking, "https://oidc.example", true},
        {checking, "HTTPS://oidc.example", true},
        {checking, "http://oidc.example", false},
        {checking, "oidc.example", false},
        {checking, "", false},
        {unchecked, "https://oidc.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CacheTrust::ForServiceClient(c.settings, c.endpoint).Verified(), c.verified) << c.endpoint;
        EXPECT_EQ(CacheTrust::ForIdentityProvider(c.settings, c.endpoint).Verified(), c.verified) << c.endpoint;
    }
    // Both ways over "http" share one entry; over "https" they do not.
    for (const char* endpoint : {"http://oidc.example", "https://oidc.example"}) {
        // Matches at position 0 only; "https:" fails because its fifth character is "s", not ":".
        const bool shared = std::string(endpoint).rfind("http:", 0) == 0;
        // The two settings differ only in values outside kKeys, so the trust alone can separate
        // the names. Over "http" both are unverified and the names match; over "https" one is
        // verified and the other is not.
        EXPECT_EQ(OidcCacheService(checking, kKeys, "_oidc_vsb", CacheTrust::ForServiceClient(checking, endpoint))
                          .GetCacheFileInfo()
                          .second ==
                      OidcCacheService(unchecked, kKeys, "_oidc_vsb", CacheTrust::ForServiceClient(unchecked, endpoint))
                          .GetCacheFileInfo()
                          .second,
                  shared)
            << endpoint;
    }
}

TEST_F(TokenCache, WithoutHomeNothingFailsTheCaller) {
    oidc_test::TraceLog log;
    // HOME goes away before the service is constructed; TearDown sets it again and removes the
    // directory by its stored path.
    unsetenv("HOME");
    const ConnectionSettings settings = Settings("DSN=one");
    OidcCacheService cache(settings, kKeys, "_oidc_idp", Trust(settings));
    cache.Set("id_token", "x");
    cache.Save();
    cache.Load();
    // Neither the failed save nor the failed load throws or clears the entries held in memory.
    EXPECT_EQ(cache.Get("id_token"), "x");
    EXPECT_TRUE(log.Has("Failed to save cache: HOME environment variable not set"));
    EXPECT_TRUE(log.Has("Failed to load cache: HOME environment variable not set"));
}

}  // namespace
