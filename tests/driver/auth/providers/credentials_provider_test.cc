// The driver's provider base and its shared helpers: the refresh rule, endpoint overrides, requests to
// identity providers and their status handling, JSON bodies, hash keys, the JSON form of credentials,
// the SAML attribute search, and the encryption of cached content.
#include "auth/providers/credentials_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <tav/core/http/standard/standard_http_response.h>
#include <tav/core/tav_sdk.h>
#include <tav/core/utils/hashing_utils.h>

#include "connection_settings.h"
#include "sql_exception.h"

namespace {

using Tav::Auth::TAVCredentials;
using Tav::Utils::DateTime;

// Settings come from the connection string alone; the second constructor argument stays empty.
ConnectionSettings Settings(const std::string& connectionString) {
    return ConnectionSettings(CreateAttrFromString(connectionString), {});
}

// The expiry is counted from the moment of the call, so a negative value gives credentials that
// have already expired.
TAVCredentials ExpiringIn(int64_t ms) {
    return TAVCredentials("AK", "SK", "", DateTime(DateTime::CurrentTimeMillis() + ms));
}

// A minimal provider whose sign-in is scripted by the test: next is what a sign-in yields, fail
// makes it throw, and signIns counts the attempts. The decision whether to sign in at all stays
// with GetCredentialsRefreshing in the base, which is what the tests examine.
class CountingProvider : public CredentialsProvider {
public:
    explicit CountingProvider(const ConnectionSettings& settings) : CredentialsProvider(settings) {
        // The check is virtual and is called here, not left to the base constructor, because a
        // call made during base construction would not reach this class's override.
        ValidateConnectionParameters(settings);
    }
    TAVCredentials GetTAVCredentials() override {
        return GetCredentialsRefreshing([this] {
            // Counted before the possible throw, so failed attempts are included in the total.
            ++signIns;
            if (fail) throw std::runtime_error("sign-in failed");
            return next;
        });
    }
    void ValidateConnectionParameters(const ConnectionSettings& settings) override {
        if (settings.IsParamMissing("idp_host"))
            throw std::runtime_error("Required connection parameter is missing: idp_host");
    }
    int signIns = 0;
    bool fail = false;
    TAVCredentials next;
};

TEST(CredentialsProviderBase, SignsInWhenEmptyOrExpiringAndKeepsCredentialsOnFailure) {
    EXPECT_THROW(CountingProvider(Settings("UID=u")), std::runtime_error);
    CountingProvider provider(Settings("idp_host=h"));
    // The first request finds no credentials and signs in. The second finds almost an hour left
    // and reuses them, so the counter stays at one.
    provider.next = ExpiringIn(3600 * 1000);
    EXPECT_EQ(provider.GetTAVCredentials().GetAccessKeyId(), "AK");
    provider.GetTAVCredentials();
    EXPECT_EQ(provider.signIns, 1);  // valid for an hour: kept

    CountingProvider expiring(Settings("idp_host=h"));
    expiring.next = ExpiringIn(60 * 1000);
    expiring.GetTAVCredentials();
    // The credentials held still have about a minute left, yet a failed renewal is passed to the
    // caller and they are not handed out instead. The three attempts counted below are the first
    // success, this failure and the success after it.
    expiring.fail = true;
    EXPECT_THROW(expiring.GetTAVCredentials(), std::runtime_error);
    expiring.fail = false;
    EXPECT_EQ(expiring.GetTAVCredentials().GetAccessKeyId(), "AK");
    EXPECT_EQ(expiring.signIns, 3);  // under two minutes left: every call signs in again
}

TEST(CredentialHelpers, EmptinessAndExpiry) {
    EXPECT_TRUE(IsCredentialsEmpty(TAVCredentials("AK", "")));
    EXPECT_TRUE(IsCredentialsEmpty(TAVCredentials("", "SK")));
    EXPECT_FALSE(IsCredentialsEmpty(TAVCredentials("AK", "SK")));
    EXPECT_FALSE(IsExpiresSoon(TAVCredentials("AK", "SK")));  // never expires
    // The two values lie on either side of the two-minute limit. 125 seconds leaves five seconds
    // of slack for a slow run, while 119 is already below the limit and can only shrink.
    EXPECT_FALSE(IsExpiresSoon(ExpiringIn(125000)));
    EXPECT_TRUE(IsExpiresSoon(ExpiringIn(119000)));
    EXPECT_TRUE(IsExpiresSoon(ExpiringIn(-1000)));
}

TEST(CredentialHelpers, EndpointOverridesApplyOnlyWhenSet) {
    // One override has a value and the other key is present but empty. The preset text "unchanged"
    // shows that the first call writes nothing at all, rather than writing an empty endpoint.
    auto settings = Settings("PylonEndpointOverride=https://pylon.local;CorbelEndpointOverride=");
    Tav::Client::ClientConfiguration configuration;
    configuration.endpointOverride = "unchanged";
    InitializeCBEndpoint(settings, configuration);
    EXPECT_EQ(configuration.endpointOverride, "unchanged");
    InitializePylonEndpoint(settings, configuration);
    EXPECT_EQ(configuration.endpointOverride, "https://pylon.local");
}

// An HTTP client that never touches the network: it answers with a fixed status and body, or with
// a transport error, and keeps the request body it was given so a test can check what would have
// been sent.
class CannedClient : public Tav::Http::HttpClient {
public:
    explicit CannedClient(int code, const std::string& body = "", bool transportError = false)
        : code_(code), body_(body), transportError_(transportError) {}
    std::shared_ptr<Tav::Http::HttpResponse> MakeRequest(const std::shared_ptr<Tav::Http::HttpRequest>& request,
                                                         Tav::Utils::RateLimits::RateLimiterInterface*,
                                                         Tav::Utils::RateLimits::RateLimiterInterface*) const override {
        // The marker tells a request without a body apart from one whose body is empty. The member
        // is mutable because MakeRequest is const in the interface.
        seenBody = request->GetContentBody() ? GetRequestBodyAsString(*request->GetContentBody()) : "<none>";
        auto response = std::make_shared<Tav::Http::Standard::StandardHttpResponse>(request);
        // A transport failure returns before any status code or body is set, so the client error
        // type and message are all the caller has to go on.
        if (transportError_) {
            response->SetClientErrorType(Tav::Client::CoreErrors::NETWORK_CONNECTION);
            response->SetClientErrorMessage("curlCode: 7, Couldn't connect to server");
            return response;
        }
        response->SetResponseCode(static_cast<Tav::Http::HttpResponseCode>(code_));
        response->GetResponseBody() << body_;
        return response;
    }
    mutable std::string seenBody;

private:
    int code_;
    std::string body_;
    bool transportError_;
};

// Starts the SDK once per suite and stops it after the last test. The options are static because
// start and stop are static functions that must be given the same object. A derived fixture
// inherits both, so they run again for its own suite.
class IdentityProviderRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Tav::InitAPI(s_options); }
    static void TearDownTestSuite() { Tav::ShutdownAPI(s_options); }
    static Tav::SDKOptions s_options;
};
Tav::SDKOptions IdentityProviderRequestTest::s_options;

TEST_F(IdentityProviderRequestTest, StatusCodesDecideBetweenResponseAndError) {
    auto post = CreateHttpRequest(Tav::Http::HttpMethod::HTTP_POST, "https://idp.example/token",
                                  {{"Content-Type", "application/json"}}, "{\"a\":1}");
    // The header was given as "Content-Type" but is looked up in lower case, the form in which the
    // request stores header names.
    EXPECT_EQ(post->GetHeaders().at("content-type"), "application/json");
    // The sql flag says which exception type is due: 401 and 403 must raise SqlException with
    // state HY000, while 404 and 500 raise a plain runtime error with a more general text.
    const struct {
        int code;
        const char* error;  // empty: success
        bool sql;
    } cases[] = {{200, "", false},
                 {202, "", false},
                 {401, "Could not authenticate the user", true},
                 {403, "Could not authenticate the user", true},
                 {404, "Request failed. Please check connection settings.", false},
                 {500, "Request failed. Please check connection settings.", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto client = std::make_shared<CannedClient>(c.code, "{\"ok\":true}");
        auto request =
            CreateHttpRequest(Tav::Http::HttpMethod::HTTP_POST, "https://idp.example/token", {}, "{\"a\":1}");
        // For success statuses the JSON answer must be readable and the posted body must have
        // reached the client unaltered.
        if (*c.error == '\0') {
            EXPECT_TRUE(GetResponseBodyAsJsonOrThrow(SendHttpRequest(client, request)).View().GetBool("ok"));
            EXPECT_EQ(client->seenBody, "{\"a\":1}");
            continue;
        }
        try {
            SendHttpRequest(client, request);
            FAIL() << "no exception";
        } catch (const SqlException& e) {
            // Arriving in this handler is itself part of the check: a 404 or 500 reported as
            // SqlException fails here, and a 401 or 403 reported otherwise fails in the handler
            // below.
            EXPECT_TRUE(c.sql);
            EXPECT_STREQ(e.what(), c.error);
            EXPECT_EQ(e.getSqlState(), "HY000");
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.sql);
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    auto get = CreateHttpRequest(Tav::Http::HttpMethod::HTTP_GET, "https://idp.example/x", {}, "dropped");
    // Status 200 gets past the status check, so the exception expected next comes from parsing the
    // body as JSON.
    auto client = std::make_shared<CannedClient>(200, "not json");
    EXPECT_THROW(GetResponseBodyAsJsonOrThrow(SendHttpRequest(client, get)), SqlException);
    EXPECT_EQ(client->seenBody, "<none>");  // a GET carries no body
    try {
        // With a transport error the client's own message must reach the caller, not the general
        // text used for bad statuses, so that the user can see the connection was never made.
        SendHttpRequest(std::make_shared<CannedClient>(0, "", true), get);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "curlCode: 7, Couldn't connect to server");
    }
}

TEST(CredentialHelpers, JsonBodiesKeepUserValuesAsStrings) {
    EXPECT_EQ(CreateJsonRequestBody({}), "{}");
    // Digits, "true" and text that looks like an object all stay quoted strings. A password of
    // 12345 written as a JSON number would reach the identity provider as a different type.
    const std::string body = CreateJsonRequestBody({{"password", "12345"}});
    EXPECT_EQ(body, "{\"password\":\"12345\"}");
    EXPECT_EQ(CreateJsonRequestBody({{"flag", "true"}}), "{\"flag\":\"true\"}");
    EXPECT_EQ(CreateJsonRequestBody({{"o", "{\"x\":1}"}}), "{\"o\":\"{\\\"x\\\":1}\"}");
}

TEST(CredentialHelpers, HashKeysDependOnValuesAndOrder) {
    const auto settings = Settings("UID=u;idp_host=h");
    const uint64_t key = GetHashKeyFromParams({"UID", "idp_host"}, settings);
    // Parameters that are not named in the list have no effect, so the extra other=x leaves the
    // key the same.
    EXPECT_EQ(key, GetHashKeyFromParams({"UID", "idp_host"}, Settings("UID=u;idp_host=h;other=x")));
    EXPECT_NE(key, GetHashKeyFromParams({"idp_host", "UID"}, settings));
    // A missing parameter hashes like an empty one. The two calls also use different names, which
    // shows that the values go into the key and the names do not.
    EXPECT_EQ(GetHashKeyFromParams({"absent"}, settings), GetHashKeyFromParams({"empty"}, Settings("empty=")));
    // Values passed as the third argument are mixed in as well, so the same parameters give
    // another key.
    EXPECT_NE(GetHashKeyFromParams({"UID"}, settings, {"x"}), GetHashKeyFromParams({"UID"}, settings));
}

TEST(CredentialHelpers, CredentialsJsonRoundTrips) {
    const TAVCredentials credentials("AK", "se\"cret\\", "tok",
                                     DateTime("2099-01-02T03:04:05Z", Tav::Utils::DateFormat::ISO_8601));
    const std::string text = TavCredsToJsonString(TAVCredentials("AK", "SK", "T", credentials.GetExpiration()));
    // The whole text is compared, tabs, field order and spacing included, so a change to the
    // layout breaks this test even if the JSON stays valid.
    EXPECT_EQ(text,
              "{\n\t\"AccessKeyId\" : \"AK\",\n\t\"SecretAccessKey\" : \"SK\",\n\t\"SessionToken\" : \"T\",\n"
              "\t\"Expiration\" : \"2099-01-02T03:04:05Z\"\n}");
    // A secret holding a quote or a backslash survives the round trip.
    const auto restored = ExtractCredentialsFromFile(TavCredsToJsonString(credentials));
    // The first member of the pair tells whether usable credentials were found; the second is read
    // only after that has been asserted.
    ASSERT_TRUE(restored.first);
    EXPECT_EQ(restored.second.GetSecretKey(), "se\"cret\\");
    EXPECT_EQ(restored.second.GetExpiration(), credentials.GetExpiration());

    // This text is well formed, but with 60 seconds left the credentials count as expiring and are
    // refused like unreadable ones. The cases after it fail for missing fields, for text that is
    // not JSON, and for an expiry that is no date although the four fields are present.
    EXPECT_FALSE(ExtractCredentialsFromFile(TavCredsToJsonString(ExpiringIn(60000))).first);  // expiring
    EXPECT_FALSE(ExtractCredentialsFromFile("{\"AccessKeyId\":\"a\"}").first);
    EXPECT_FALSE(ExtractCredentialsFromFile("not json").first);
    EXPECT_FALSE(ExtractCredentialsFromFile(
                     "{\"AccessKeyId\":\"a\",\"SecretAccessKey\":\"b\",\"SessionToken\":\"\",\"Expiration\":\"soon\"}")
                     .first);
}

TEST(CredentialHelpers, SamlAttributeValuesAreCollectedDepthFirst) {
    const auto document = Tav::Utils::Xml::XmlDocument::CreateFromXmlString(
        "<samlp:Response xmlns:samlp=\"p\" xmlns:saml=\"a\"><saml:Assertion><saml:AttributeStatement>"
        "<saml:Attribute Name=\"Role\"><saml:AttributeValue>r1,p1</saml:AttributeValue>"
        "<saml:AttributeValue>r2,p2</saml:AttributeValue></saml:Attribute>"
        "<saml:Attribute Name=\"Other\"><saml:AttributeValue>x</saml:AttributeValue></saml:Attribute>"
        "<Attribute Name=\"Role\"/>"
        "<Attribute Name=\"Role\"><AttributeValue>r3,p3</AttributeValue></Attribute>"
        "</saml:AttributeStatement></saml:Assertion></samlp:Response>");
    std::vector<std::string> values;
    // With true as the last argument the prefix is ignored, so saml:Attribute and Attribute both
    // match. Values come in document order; the attribute named Other is passed over and the Role
    // element without children adds nothing.
    getXmlAttributeValues(document.GetRootElement(), "Attribute", "Name", "Role", values, true);
    EXPECT_EQ(values, (std::vector<std::string>{"r1,p1", "r2,p2", "r3,p3"}));
    values.clear();
    // With false the element name must match as written, so just the Attribute without a prefix
    // counts and r3,p3 is the one value left.
    getXmlAttributeValues(document.GetRootElement(), "Attribute", "Name", "Role", values, false);
    EXPECT_EQ(values, (std::vector<std::string>{"r3,p3"}));
}

class EncryptionTest : public IdentityProviderRequestTest {};

TEST_F(EncryptionTest, RoundTripsAndRefusesTamperedContent) {
    // The key is given as hex: 64 digits decode to the 32 bytes that encryption requires.
    const std::string key(64, 'a');
    for (const std::string& plaintext : {std::string(), std::string("token cache \xC3\xA9"), std::string(5000, 'x')}) {
        const EncryptedContent content = EncryptString(plaintext, key);
        // The ciphertext is exactly as long as the plaintext because nothing is padded. The
        // 12-byte iv and the 16-byte tag are kept in their own fields, and decryption needs both.
        EXPECT_EQ(content.ciphertext.size(), plaintext.size());
        EXPECT_EQ(content.iv.GetLength(), 12u);
        EXPECT_EQ(content.tag.GetLength(), 16u);
        EXPECT_EQ(DecryptString(content), plaintext);
    }
    // Encrypting the same text twice under one key must give a fresh iv and thus another
    // ciphertext. Reusing an iv with the same key would break this kind of authenticated
    // encryption.
    const EncryptedContent first = EncryptString("same", key);
    const EncryptedContent second = EncryptString("same", key);
    EXPECT_NE(first.iv, second.iv);
    EXPECT_NE(first.ciphertext, second.ciphertext);

    EncryptedContent tampered = first;
    // Flipping a single bit is enough: the tag no longer fits, and decryption throws instead of
    // returning altered text.
    tampered.ciphertext[0] = static_cast<char>(tampered.ciphertext[0] ^ 1);
    EXPECT_THROW(DecryptString(tampered), std::runtime_error);
    EncryptedContent wrongKey = first;
    // Here the ciphertext, iv and tag are intact and the key alone differs, so a wrong key is
    // noticed through the tag too.
    wrongKey.key = Tav::Utils::CryptoBuffer(Tav::Utils::HashingUtils::HexDecode(std::string(64, 'b')));
    EXPECT_THROW(DecryptString(wrongKey), std::runtime_error);

    // Encryption reports an unusable key through an empty result, whereas decryption throws.
    EXPECT_TRUE(EncryptString("x", "abc").ciphertext.empty());  // not a 32-byte key
}

}  // namespace
