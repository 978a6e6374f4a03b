// JWT claims, expiry margins and the identity-token validation: the RFC 7519 section 3.1 example,
// claim renderings, base64url alphabets and padding, and each rejection with its logged reason.
#include "auth/oidc/jwt_token_util.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "oidc_test_support.h"

namespace {

using oidc_test::Jwt;
using oidc_test::Now;

TEST(JwtClaims, Rfc7519ExampleToken) {
    // RFC 7519 section 3.1: the payload segment as printed there (with a line break inside the JSON).
    const std::string token =
        "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
        "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
        "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const auto claims = JwtTokenUtil::DecodeJwtPayload(token);
    const std::map<std::string, std::string> expected = {
        {"exp", "1300819380"}, {"http://example.com/is_root", "true"}, {"iss", "joe"}};
    EXPECT_EQ(claims, expected);
    EXPECT_EQ(JwtTokenUtil::GetValueFromJwt(token, "iss"), "joe");
    EXPECT_TRUE(JwtTokenUtil::IsTokenExpired(JwtTokenUtil::GetValueFromJwt(token, "exp"), std::chrono::seconds(0)));
}

TEST(JwtClaims, RenderingsOfEachJsonKind) {
    const auto claims = JwtTokenUtil::DecodeJwtPayload(Jwt(
        R"({"n":42,"big":4294967296,"neg":-5000000000,"f":1.5,"t":true,"no":false,"s":"text","a":[1],"o":{},"z":null})"));
    const std::map<std::string, std::string> expected = {{"a", "unsupported_type"},
                                                         {"big", "2147483647"},
                                                         {"f", "1.500000"},
                                                         {"n", "42"},
                                                         {"neg", "-2147483648"},
                                                         {"no", "false"},
                                                         {"o", "unsupported_type"},
                                                         {"s", "text"},
                                                         {"t", "true"},
                                                         {"z", "unsupported_type"}};
    EXPECT_EQ(claims, expected);
    EXPECT_TRUE(JwtTokenUtil::DecodeJwtPayload(Jwt("17")).empty());
    EXPECT_TRUE(JwtTokenUtil::DecodeJwtPayload(Jwt("[1,2]")).empty());
}

TEST(JwtClaims, Base64UrlAlphabetAndPadding) {
    // "?>?" encodes to "Pz4_" in base64url and "Pz4/" in the standard alphabet; ">>>" to "Pj4-".
    const std::string payloads[] = {R"({"k":"?>?"})", R"({"k":">>>"})", R"({"k":"a"})", R"({"k":"ab"})",
                                    R"({"k":"abc"})"};
    for (const std::string& payload : payloads) {
        const std::string token = Jwt(payload);
        const std::string segment = token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
        EXPECT_EQ(segment.find('='), std::string::npos);
        EXPECT_EQ(JwtTokenUtil::GetValueFromJwt(token, "k"), payload.substr(6, payload.size() - 8)) << payload;
    }
}

TEST(JwtClaims, MalformedTokensThrowTheirTexts) {
    struct Case {
        std::string token;
        std::string what;
        bool invalidArgument;
    };
    const Case cases[] = {
        {"no-dots", "Invalid JWT token", true},
        {"one.dot", "Invalid JWT token", true},
        {"header..signature", "Failed to decode JWT payload", false},
        {"h." + oidc_test::Base64Url("not json") + ".s", "Failed to parse JWT payload as JSON: ", false},
    };
    for (const Case& c : cases) {
        try {
            JwtTokenUtil::DecodeJwtPayload(c.token);
            ADD_FAILURE() << c.token;
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(c.invalidArgument) << c.token;
            EXPECT_EQ(std::string(e.what()), c.what);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.invalidArgument) << c.token;
            EXPECT_EQ(std::string(e.what()).rfind(c.what, 0), 0u) << e.what();
        }
    }
    try {
        JwtTokenUtil::GetValueFromJwt(Jwt(R"({"iss":"x"})"), "sub");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Key 'sub' not found in JWT payload");
    }
}

TEST(JwtExpiry, MarginsAroundTheExpiry) {
    oidc_test::TraceLog log;
    const long long now = Now();
    struct Case {
        std::string expiry;
        int margin;
        bool expired;
    };
    const Case cases[] = {
        {std::to_string(now + 179), 180, true},
        {std::to_string(now + 181), 180, false},
        {std::to_string(now), 0, true},
        {std::to_string(now + 5) + "xyz", 0, false},
        {"  " + std::to_string(now + 60), 0, false},
        {"soon", 0, true},
        {"99999999999999999999999", 0, true},
        {"", 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JwtTokenUtil::IsTokenExpired(c.expiry, std::chrono::seconds(c.margin)), c.expired) << c.expiry;
    }
    EXPECT_TRUE(log.Has("ERROR")) << log.Text();
    EXPECT_TRUE(log.Has("Failed to parse expiration timestamp: ")) << log.Text();
    EXPECT_TRUE(log.Has("Token expiration time: " + std::to_string(now + 181) + ", is_expired: false"));
}

TEST(JwtValidation, EachRejectionAndItsReason) {
    oidc_test::TraceLog log;
    const std::string later = std::to_string(Now() + 600);
    const std::string valid = R"({"aud":"client-1","exp":)" + later + "}";
    struct Case {
        std::string token;
        bool valid;
        std::string reason;
    };
    const Case cases[] = {
        {Jwt(valid), true, ""},
        {Jwt(valid, R"({"alg":"HS256"})"), true, ""},
        {Jwt(valid, R"({"alg":"None"})"), true, ""},
        {"nodots", false, "Invalid JWT token structure"},
        {"." + oidc_test::Base64Url(valid) + ".s", false, "Failed to decode JWT token"},
        {oidc_test::Base64Url("{bad") + ".x.y", false, "Failed to parse JWT token"},
        {Jwt(valid, R"({"typ":"JWT"})"), false, "Missing alg key in JWT token"},
        {Jwt(valid, R"({"alg":null})"), false, "Missing alg key in JWT token"},
        {Jwt(valid, R"({"alg":"none"})"), false, "Missing alg key in JWT token"},
        {Jwt(valid, R"({"alg":""})"), false, "Missing alg key in JWT token"},
        {Jwt(R"({"exp":)" + later + "}"), false, "Missing aud key in JWT token"},
        {Jwt(R"({"aud":"Client-1","exp":)" + later + "}"), false, "aud key in JWT token does not match client id"},
        {Jwt(R"({"aud":["client-1"],"exp":)" + later + "}"), false, "aud key in JWT token does not match client id"},
        {Jwt(R"({"aud":"client-1"})"), false, "Missing exp key in JWT token"},
        {Jwt(R"({"aud":"client-1","exp":)" + std::to_string(Now()) + "}"), false, "Already expired JWT token"},
        {Jwt(R"({"aud":"client-1","exp":null})"), false, "Exception occurred while validating JWT token: "},
        {oidc_test::Base64Url(R"({"alg":"RS256"})") + ".onlyone", false,
         "Exception occurred while validating JWT token: Invalid JWT token"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JwtTokenUtil::ValidateJwtToken(c.token, "client-1"), c.valid) << c.token;
        if (!c.reason.empty()) {
            EXPECT_TRUE(log.Has("DEBUG") && log.Has(c.reason)) << c.reason;
        }
    }
}

}  // namespace
