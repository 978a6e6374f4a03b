// PKCE (RFC 7636 Appendix B and the verifier's alphabet and randomness) and the address checks of
// the identity-provider sign-in.
#include "auth/oidc/oidc_util.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "oidc_test_support.h"
#include "support/sdk_scope.h"

namespace {

// The SDK's hash and random factories live while the SDK runs, as they do under every connection.
class Pkce : public ::testing::Test {
protected:
    QuarryTest::SdkScope sdk_;
};

// A fixed verifier and its known challenge, the unpadded base64url form of the verifier's SHA-256
// digest. It catches a challenge of the right length but wrong content, which the length check in
// the next test would let through.
TEST_F(Pkce, Rfc7636AppendixB) {
    EXPECT_EQ(OidcUtil::GenerateCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(Pkce, VerifiersAreLongUrlSafeAndNeverRepeat) {
    std::set<std::string> seen;
    std::set<char> characters;
    for (int i = 0; i < 200; ++i) {
        const std::string verifier = OidcUtil::GenerateCodeVerifier();
        // 128 is the longest verifier RFC 7636 allows; the shortest is 43.
        ASSERT_EQ(verifier.size(), 128u);
        ASSERT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << verifier;
        EXPECT_TRUE(seen.insert(verifier).second);
        characters.insert(verifier.begin(), verifier.end());
        const std::string challenge = OidcUtil::GenerateCodeChallenge(verifier);
        // A SHA-256 digest has 32 bytes: ten groups of three give 40 characters, the two bytes
        // left over give 3 more, and no padding follows, so 43.
        EXPECT_EQ(challenge.size(), 43u);
    }
    // 25600 characters drawn from 64: every one of them turns up, the last one of a group included.
    EXPECT_EQ(characters.size(), 64u);
}

TEST(IdentityProviderAddresses, UriChecksAndTheirReasons) {
    // Created before the first check, because the reasons are read from the driver log and not
    // from the return value.
    oidc_test::TraceLog log;
    struct Case {
        std::string uri;
        bool valid;
        std::string reason;
    };
    const Case cases[] = {
        {"https://idp.example.com/oauth2/v1/authorize?a=b&c=d#frag", true, ""},
        {"http://127.0.0.1:8080/path%20with%20space", true, ""},
        {"", false, "Empty URI"},
        {"https:// idp.example.com", false, "Invalid character in URI at index 8: https:// idp.example.com"},
        {"https://\"dp.example.com", false, "Invalid character in URI at index 8: "},
        {"https://\\dp.example.com", false, "Invalid character in URI at index 8: "},
        {std::string("https://") + '\0' + "dp", false, "Invalid character in URI at index 8: "},
        {"https://\xc3\xa9xample.com", false, "Invalid character in URI at index 8: "},
        {"idp.example.com/path", false, "CURL URI validation failed: idp.example.com/path"},
        {"ftp://files.example.com/x", false, "Invalid scheme in URI: ftp://files.example.com/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OidcUtil::IsURIValid(c.uri), c.valid) << c.uri;
        if (!c.reason.empty()) {
            EXPECT_TRUE(log.Has(c.reason)) << c.reason;
        }
    }
}

TEST(IdentityProviderAddresses, PlainHttpOnlyOnLoopbackHosts) {
    const std::pair<const char*, bool> cases[] = {
        {"https://idp.example.com/token", true},
        {"http://127.0.0.1:9000/token", true},
        {"http://127.8.9.10/token", true},
        {"http://localhost:7890/quarry", true},
        {"http://[::1]:9000/x", true},
        {"http://idp.example.com/token", false},
        {"http://127.0.0.1.example.com/x", false},
        {"http://10.0.0.1/x", false},
        {"ftp://127.0.0.1/x", false},
        {"not a url", false},
    };
    for (const auto& [uri, accepted] : cases) EXPECT_EQ(OidcUtil::IsSecureOrLoopback(uri), accepted) << uri;
}

}  // namespace
