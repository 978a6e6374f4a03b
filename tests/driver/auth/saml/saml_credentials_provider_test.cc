// The SAML base: role choice from the assertion, the role call at the local token service or permission
// service (fields sent, duration, error texts), the credential cache with its 120 s margin, the
// file-cache refusals, and what reaches the log.
#include "auth/saml/saml_credentials_provider.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <tav/core/utils/date_time.h>
#include <tav/core/utils/string_utils.h>

#include "auth/http/curl_client.h"
#include "client_options.h"
#include "saml_test_support.h"
#include "support/saml_idp.h"
#include "sql_exception.h"
#include "support/loopback_port.h"
#include "support/one_attempt_http.h"

namespace {

using saml_test::SamlResponse;
using saml_test::Settings;

// A sign-in that hands out a fixed SAML response and counts how often it was asked.
class FixedSamlProvider : public SamlCredentialsProvider {
public:
    // Hands the settings to the base, which does the role choice, the role call and the caching
    // under test; this class replaces just the identity provider.
    FixedSamlProvider(const ConnectionSettings& settings, std::string response)
        : SamlCredentialsProvider(settings), response_(std::move(response)) {}
    // There is no identity provider to configure, so settings that hold nothing but service keys
    // are accepted.
    void ValidateConnectionParameters(const ConnectionSettings&) override {}
    std::string GetSamlAssertion() override {
        // Counted before the possible throw, so that a refused sign-in is included. The cache test
        // relies on this for its total of 3.
        ++signIns;
        // The response "throw" is a switch for the tests: it makes the sign-in fail instead of
        // being returned.
        if (response_ == "throw") throw std::runtime_error("identity provider refused");
        return response_;
    }
    // Lets a test change the answer between two calls on the same provider, whose cached
    // credentials stay as they are.
    void SetResponse(const std::string& response) { response_ = response; }
    int signIns = 0;

private:
    std::string response_;
};

// A sign-in that reads the Base64 response from a page of the loopback identity provider, with the
// identity-provider client options of the settings.
class PageSamlProvider : public SamlCredentialsProvider {
public:
    PageSamlProvider(const ConnectionSettings& settings, std::string url)
        : SamlCredentialsProvider(settings), url_(std::move(url)) {}
    void ValidateConnectionParameters(const ConnectionSettings&) override {}
    std::string GetSamlAssertion() override {
        Tav::Client::ClientConfiguration configuration(true, "legacy", true);
        // Proxy and certificate options have to be in the configuration before the client is built
        // from it below. They come from settings_, which the base keeps, so TrustedCerts and
        // SSL_Insecure of the connection string take effect here.
        InitializeProxyOptionsForIdP(configuration, settings_);
        InitializeClientCertificateForIdP(configuration, settings_);
        auto client = std::make_shared<CurlHttpClient>(configuration);
        const auto response = SendHttpRequest(client, CreateHttpRequest(Tav::Http::HttpMethod::HTTP_GET, url_, {}, ""));
        // The page body is returned unchanged, so the page has to deliver the response already in
        // Base64.
        return GetRequestBodyAsString(response->GetResponseBody());
    }

private:
    std::string url_;
};

class SamlProviderTest : public saml_test::RoleServices {
protected:
    // The error text of a sign-in, "" when it succeeded.
    static std::string SignInError(FixedSamlProvider& provider) {
        // Turns the outcome into one string, so that a table can hold "" for success next to the
        // expected messages.
        try {
            provider.GetTAVCredentials();
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

const char kAnalyst[] = "locus:role/analyst";
const char kReader[] = "locus:role/reader";
const char kIdp[] = "locus:saml-provider/idp";
const char kOtherIdp[] = "locus:saml-provider/other";

// A row with an error text expects no role call at all, and its role and principal stay empty; the
// other rows are checked against the request that the Pylon fake recorded.
struct RoleCase {
    const char* name;
    // One entry per value of the role attribute, normally a role and a principal separated by a
    // comma, in either order.
    std::vector<std::string> values;
    std::string preferred;
    std::string role;       // expected RoleLocus ("" when the sign-in fails)
    std::string principal;  // expected PrincipalLocus
    std::string error;      // expected failure text
};

TEST_F(SamlProviderTest, RoleChoiceFromTheAssertion) {
    const std::string a = kAnalyst;
    const std::string r = kReader;
    const std::string p = kIdp;
    const std::string q = kOtherIdp;
    // Enough roles that a hash map's order would differ from the assertion's.
    std::vector<std::string> many;
    // The list runs from r9 down to r0, and r9 is expected. A sorted container would offer r0
    // first, so this also catches a change to an ordered map.
    for (int i = 9; i >= 0; --i) many.push_back("locus:role/r" + std::to_string(i) + "," + p);
    // A value counts when it splits into exactly two pieces. If the first piece looks like
    // locus:saml-provider/idp, it is the principal; otherwise it is the role, whatever the second
    // piece holds. A repeated role keeps its place but takes the later principal: from (analyst,
    // idp), (reader, idp), (analyst, other) the choice is analyst with other. A preferred role has
    // to match a whole name, including letter case.
    const RoleCase cases[] = {
        {"role then principal", {a + "," + p}, "", a, p, ""},
        {"principal then role", {p + "," + a}, "", a, p, ""},
        {"marker only counts in the first piece",
         {a + "," + "locus:saml-provider/x"},
         "",
         a,
         "locus:saml-provider/x",
         ""},
        {"marker in other letter case is no marker",
         {"locus:SAML-Provider/x," + a},
         "",
         "locus:SAML-Provider/x",
         a,
         ""},
        {"three pieces and one piece are skipped", {a + "," + p + ",x", r + ",", r + "," + q}, "", r, q, ""},
        {"blanks stay part of the names", {" " + a + " , " + p}, "", " " + a + " ", " " + p, ""},
        {"first role in assertion order", many, "", "locus:role/r9", p, ""},
        {"first role even with two orders", {p + "," + r, a + "," + q}, "", r, p, ""},
        {"a later value of the same role replaces its principal",
         {a + "," + p, r + "," + p, a + "," + q},
         "",
         a,
         q,
         ""},
        {"preferred role picks its entry", {a + "," + p, q + "," + r}, r, r, q, ""},
        {"preferred role absent from the assertion",
         {a + "," + p},
         r,
         "",
         "",
         "Preferred role not found in the SAML assertion:" + r},
        {"preferred role matches only whole names",
         {a + "," + p},
         "locus:role/ANALYST",
         "",
         "",
         "Preferred role not found in the SAML assertion:locus:role/ANALYST"},
        {"no usable value", {a, a + "," + p + "," + q}, "", "", "", "No role found in SAML assertion"},
        {"no role attribute at all", {}, "", "", "", "No role found in SAML assertion"},
    };
    for (const RoleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the record of the Pylon fake; the failing rows below compare it with an empty
        // list and would otherwise see the calls of earlier rows.
        SetUp();
        std::string keys = ServiceKeys();
        if (!c.preferred.empty()) keys += "preferred_role=" + BraceValue(c.preferred) + ";";
        // The settings name just the services and the preferred role; the assertion comes
        // ready-made from the row.
        FixedSamlProvider provider(Settings(keys), SamlResponse(c.values));
        const std::string error = SignInError(provider);
        EXPECT_EQ(error, c.error);
        const std::string sent = PylonRequests();
        if (!c.error.empty()) {
            // The choice fails before the token service is contacted.
            EXPECT_EQ(sent, "[]");
            continue;
        }
        // The form body as the fake recorded it (JSON-quoted): the fields in their encoded form.
        EXPECT_NE(sent.find("RoleLocus=" + Tav::Utils::StringUtils::URLEncode(c.role.c_str()) + "&"), std::string::npos)
            << sent;
        // The "&" at the end makes the match cover the whole value, so a longer name that starts
        // the same way does not pass.
        EXPECT_NE(sent.find("PrincipalLocus=" + Tav::Utils::StringUtils::URLEncode(c.principal.c_str()) + "&"),
                  std::string::npos)
            << sent;
    }
}

TEST_F(SamlProviderTest, RoleAttributesUnderAnyPrefixAndNestingAreRead) {
    // The role attribute uses invented prefixes and sits two levels deep, so the parser must go by
    // local names and search the whole tree. The second attribute holds a perfectly formed pair
    // under the name "other" and must not be read.
    const std::string xml = std::string(
                                "<r:Response xmlns:r=\"urn:r\" xmlns:x=\"urn:x\"><r:Wrap><r:Deeper>"
                                "<x:Attribute Name=\"") +
                            saml_test::kRoleAttribute + "\"><x:V>" + kReader + "," + kIdp +
                            "</x:V></x:Attribute></r:Deeper></r:Wrap><Attribute Name=\"other\"><V>" + kAnalyst + "," +
                            kIdp + "</V></Attribute></r:Response>";
    const SamlRoleTable roles = ParseSamlRoles(xml);
    // Stops the test here on a wrong count, because the next lines index the first entry.
    ASSERT_EQ(roles.size(), 1u);
    EXPECT_EQ(roles[0].first, kReader);
    EXPECT_EQ(roles[0].second, kIdp);
    EXPECT_THROW(ParseSamlRoles("<not xml"), std::runtime_error);
}

TEST_F(SamlProviderTest, ResponsesThatCannotBeReadFailBeforeAnyRoleCall) {
    // An empty error means that any message will do, as the wording then belongs to the decoder or
    // the XML parser.
    struct {
        std::string response;
        std::string error;
    } cases[] = {
        {"", "Received empty SAML response"},
        {EncodeStringBase64("<unclosed"), ""},  // the parser's own text
        {"@@not base64@@", ""},
    };
    for (const auto& c : cases) {
        FixedSamlProvider provider(Settings(ServiceKeys()), c.response);
        const std::string error = SignInError(provider);
        // Checked for the rows without a fixed text too: "" would mean that the sign-in succeeded.
        EXPECT_FALSE(error.empty()) << c.response;
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        }
    }
    // There is no SetUp inside the loop, so this one check covers the calls of all three rows.
    EXPECT_EQ(PylonRequests(), "[]");
}

struct ServiceErrorCase {
    bool corbel;
    std::string script;  // the role name that scripts the Pylon answer, or the Corbel assertion
    std::string error;
};

// The error text is built as code, message and status. The script error:AccessDenied:403, for
// example, has to come back as "AccessDenied: scripted failure (HTTP response code: 403)".
TEST_F(SamlProviderTest, ServiceRefusalsNameTheErrorMessageAndStatus) {
    const ServiceErrorCase cases[] = {
        {false, "error:AccessDenied:403", "AccessDenied: scripted failure (HTTP response code: 403)"},
        {false, "error:ExpiredTokenException:400", "ExpiredTokenException: scripted failure (HTTP response code: 400)"},
        {true, "error:AccessDeniedException:403",
         "AccessDeniedException: scripted AccessDeniedException (HTTP response code: 403)"},
        {true, "error:EntityNotFoundException:400",
         "EntityNotFoundException: scripted EntityNotFoundException (HTTP response code: 400)"},
    };
    for (const ServiceErrorCase& c : cases) {
        SCOPED_TRACE(c.script);
        std::string error;
        if (c.corbel) {
            // The Corbel fake takes its script from the assertion it is sent.
            FixedSamlProvider provider(Settings(ServiceKeys() + CorbelKeys()), "unused");
            try {
                // The role call is made directly, since a script in place of the assertion is no
                // Base64 response and would fail in the role choice. The provider's own response,
                // "unused", is never asked for.
                provider.AssumeDecoratedRoleWithSamlRequest(c.script, kAnalyst, kIdp);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        } else {
            // For Pylon the script travels as part of the role name, so the ordinary path through
            // assertion and role choice can be used.
            FixedSamlProvider provider(Settings(ServiceKeys()),
                                       SamlResponse({std::string("locus:role/") + c.script + "," + kIdp}));
            error = SignInError(provider);
        }
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(SamlProviderTest, AnUnreachableRoleServiceIsNamedWithTheTransportsReason) {
    // Nothing listens on the port: no answer, so there is no status to show.
    const quarry_test::OneAttemptHttp oneAttempt;
    // Ends with ";" so that further keys can be appended directly, as the Corbel row does.
    const std::string closed = "http://127.0.0.1:" + std::to_string(quarry_test::FreeLoopbackPort()) + ";";
    // The reason is taken from libcurl itself, so the expectation follows the wording of the
    // library in use. The number 7 is the value of CURLE_COULDNT_CONNECT.
    const std::string refused = std::string(" (curlCode: 7, ") + curl_easy_strerror(CURLE_COULDNT_CONNECT) + ")";
    const struct {
        std::string keys;
        std::string error;
    } cases[] = {
        {"TavRegion=us-east-1;PylonEndpointOverride=" + closed, "Could not reach the token service" + refused},
        {"CorbelEnabled=1;CorbelEndpointOverride=" + closed + ServiceKeys(),
         "Could not reach the role service" + refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        FixedSamlProvider provider(Settings(c.keys), SamlResponse({std::string(kReader) + "," + kIdp}));
        EXPECT_EQ(SignInError(provider), c.error);
    }
}

// Zero and negative values behave like an absent key: the field is left out and the sign-in still
// succeeds. Both services are tried because they write the field in different formats.
TEST_F(SamlProviderTest, DurationIsSentOnlyWhenPositive) {
    const struct {
        const char* duration;  // nullptr: key absent
        bool sent;
    } cases[] = {{nullptr, false}, {"0", false}, {"-5", false}, {"3600", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration ? c.duration : "absent");
        for (const bool corbel : {false, true}) {
            // Needed for every combination, or a DurationSeconds from an earlier call would still
            // be in the record.
            SetUp();
            std::string keys = ServiceKeys() + (corbel ? CorbelKeys() : std::string());
            if (c.duration != nullptr) keys += std::string("duration=") + c.duration;
            FixedSamlProvider provider(Settings(keys), SamlResponse({std::string(kAnalyst) + "," + kIdp}));
            const auto credentials = provider.GetTAVCredentials();
            EXPECT_FALSE(credentials.GetAccessKeyId().empty());
            const std::string sent = corbel ? CorbelRequests() : PylonRequests();
            // Decides the rows in which the field must be absent. For a positive duration this
            // compares the position with itself, and the check below looks for the field with its
            // value.
            EXPECT_EQ(sent.find("DurationSeconds"), c.sent ? sent.find("DurationSeconds") : std::string::npos) << sent;
            if (c.sent) {
                // Corbel's body is JSON with a tab after the colon, which the record shows as \t.
                // Pylon's is a form, where "&" ends the number, so 36000 would not match.
                EXPECT_NE(sent.find(corbel ? "\\\"DurationSeconds\\\":\\t3600" : "DurationSeconds=3600&"),
                          std::string::npos)
                    << sent;
            }
        }
    }
}

TEST_F(SamlProviderTest, PylonAndCorbelReturnTheirCredentialsAndGetTheResponseAsReceived) {
    const std::string response = SamlResponse({std::string(kAnalyst) + "," + kIdp});
    // Both providers get the same response, so differences in what the fakes receive come from the
    // service calls alone.
    FixedSamlProvider pylon(Settings(ServiceKeys()), response);
    const auto fromPylon = pylon.GetTAVCredentials();
    EXPECT_EQ(fromPylon.GetAccessKeyId(), "QTMPASSUMEROLEWITHSAML");
    EXPECT_EQ(fromPylon.GetSecretKey(), "secret/AssumeRoleWithSAML");
    EXPECT_EQ(fromPylon.GetSessionToken(), "token&AssumeRoleWithSAML");
    // The expiration also has to survive the role call, because the cache decides by it.
    EXPECT_EQ(fromPylon.GetExpiration().ToGmtString(Tav::Utils::DateFormat::ISO_8601), "2030-01-02T03:04:05Z");
    const std::string pylonSent = PylonRequests();
    // The response must arrive in its original Base64 form, merely URL-encoded for the form body;
    // decoding it for the role choice must not change what is sent.
    EXPECT_NE(pylonSent.find("SAMLAssertion=" + Tav::Utils::StringUtils::URLEncode(response.c_str())),
              std::string::npos);
    EXPECT_NE(pylonSent.find("\"scope\": \"us-east-1/pylon\""), std::string::npos) << pylonSent;

    FixedSamlProvider corbel(Settings(ServiceKeys() + CorbelKeys()), response);
    const auto fromCorbel = corbel.GetTAVCredentials();
    EXPECT_EQ(fromCorbel.GetAccessKeyId(), "QTMPCORBEL");
    EXPECT_EQ(fromCorbel.GetSecretKey(), "corbel-secret-key-example");
    EXPECT_EQ(fromCorbel.GetSessionToken(), "corbel-session-token-example");
    const std::string corbelSent = CorbelRequests();
    // Corbel takes JSON, so here the Base64 text appears without URL encoding.
    EXPECT_NE(corbelSent.find(response), std::string::npos);
    EXPECT_NE(corbelSent.find("/AssumeDecoratedRoleWithSAML"), std::string::npos);
    EXPECT_EQ(corbelSent.find("\"authorization\""), std::string::npos) << "the Corbel role call is anonymous";
    // CorbelEnabled counts only as "1".
    FixedSamlProvider notOne(Settings(ServiceKeys() + "CorbelEnabled=true"), response);
    // The key id tells which service answered: this one is Pylon's, while Corbel's is QTMPCORBEL.
    EXPECT_EQ(notOne.GetTAVCredentials().GetAccessKeyId(), "QTMPASSUMEROLEWITHSAML");
}

TEST_F(SamlProviderTest, CachedCredentialsServeUntilLessThan120SecondsAreLeft) {
    // The role name tells the fake how many seconds its credentials stay valid. With 119 left they
    // are already inside the margin, so the second request signs in again and the count is 2. With
    // 121 they are still served and the count stays 1, provided the second request follows within
    // about a second.
    const struct {
        const char* role;
        int signIns;  // after two requests for credentials
    } cases[] = {{"locus:role/expires:119", 2}, {"locus:role/expires:121", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        SetUp();
        FixedSamlProvider provider(Settings(ServiceKeys()), SamlResponse({std::string(c.role) + "," + kIdp}));
        provider.GetTAVCredentials();
        provider.GetTAVCredentials();
        EXPECT_EQ(provider.signIns, c.signIns);
    }

    // A failed renewal reaches the caller; the next request signs in again from the start.
    FixedSamlProvider provider(Settings(ServiceKeys()), SamlResponse({std::string("locus:role/expires:119,") + kIdp}));
    // Leaves credentials in the cache that are already too close to their end, so the next request
    // has to renew them.
    provider.GetTAVCredentials();
    provider.SetResponse("throw");
    // The old credentials still have seconds left, but they are not handed out in place of the
    // error.
    EXPECT_EQ(SignInError(provider), "identity provider refused");
    provider.SetResponse(SamlResponse({std::string(kAnalyst) + "," + kIdp}));
    EXPECT_EQ(provider.GetTAVCredentials().GetAccessKeyId(), "QTMPASSUMEROLEWITHSAML");
    // One for the first sign-in, one for the refused renewal and one for the successful one.
    EXPECT_EQ(provider.signIns, 3);
}

TEST_F(SamlProviderTest, FileCacheIsRefusedOnThisPlatform) {
    FixedSamlProvider provider(Settings(ServiceKeys()), "unused");
    try {
        provider.GetTAVCredentialsWithFileCache();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File-cache is only supported on Windows platforms.");
    }
    // Runs the two base implementations in turn. A provider that supports the file name and the
    // hash, such as the Okta one, overrides them.
    for (int which = 0; which < 2; ++which) {
        try {
            if (which == 0) {
                provider.GeneratePluginHashCode(Settings(""));
            } else {
                provider.GetCredentialsCacheFileName();
            }
            ADD_FAILURE() << "no exception";
        } catch (const SqlException& e) {
            // These two throw SqlException with a SQLSTATE, unlike the refusal above, which is a
            // plain runtime_error.
            EXPECT_STREQ(e.what(), "File-cache not supported for this auhentication plugin.");
            EXPECT_EQ(e.getSqlState(), "HY000");
        }
    }
}

TEST_F(SamlProviderTest, NeitherTheAssertionNorTheCredentialsReachTheLog) {
    // Created before the providers, so that the log covers construction as well as the sign-ins.
    saml_test::TraceLog log;
    const std::string response = SamlResponse({std::string(kAnalyst) + "," + kIdp});
    FixedSamlProvider pylon(Settings(ServiceKeys()), response);
    pylon.GetTAVCredentials();
    FixedSamlProvider corbel(Settings(ServiceKeys() + CorbelKeys()), response);
    corbel.GetTAVCredentials();
    // A refused call is included because error paths write log lines of their own.
    FixedSamlProvider refused(Settings(ServiceKeys()),
                              SamlResponse({std::string("locus:role/error:AccessDenied:403,") + kIdp}));
    EXPECT_THROW(refused.GetTAVCredentials(), std::runtime_error);
    const std::string text = log.Text();
    // The names of role and principal may be logged; this and the next two checks also prove that
    // all three sign-ins left their lines.
    EXPECT_NE(text.find("[SAML] Using role LOCUS: locus:role/analyst, Principal LOCUS: locus:saml-provider/idp"),
              std::string::npos);
    EXPECT_NE(text.find("[SAML] Successfully assumed decorated role with SAML using Corbel"), std::string::npos);
    EXPECT_NE(
        text.find("[SAML] Failed to assume role with Pylon: AccessDenied: scripted failure (HTTP response code: 403)"),
        std::string::npos);
    // The first 40 characters of the response stand for the whole, so an assertion that is cut
    // short in the log is found as well.
    for (const std::string& secret :
         {response.substr(0, 40), std::string("secret/AssumeRoleWithSAML"), std::string("token&AssumeRoleWithSAML"),
          std::string("corbel-secret-key-example"), std::string("corbel-session-token-example"),
          std::string(saml_test::kPylonSecret)}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST_F(SamlProviderTest, IdentityProviderCertificatesAreVerifiedUnlessSslInsecureIsOne) {
    // This test needs pages over TLS, which the fixture does not offer, so it runs an identity
    // provider of its own that ends with the test.
    quarry_test::SamlIdp idp;
    idp.Configure("{\"roles\": [\"locus:role/analyst,locus:saml-provider/idp\"]}");
    // "@SAML@" stands for the response that the fake issues for the roles configured above; the
    // page provider passes it on as the assertion.
    idp.AddPage("{\"path\": \"/saml\", \"body\": \"@SAML@\"}");
    const std::string trusted = "TrustedCerts=" + quarry_test::SamlIdp::CaFile() + ";";
    // The last two rows differ just in the value of SSL_Insecure: "true" leaves verification on
    // and the sign-in fails, "1" turns it off. "0" together with the CA shows that the key does no
    // harm when it is not "1".
    const struct {
        std::string keys;
        bool signsIn;
    } cases[] = {
        {trusted, true},
        {trusted + "SSL_Insecure=0;", true},
        {"", false},  // the system store does not hold the test CA: the peer is refused
        {"SSL_Insecure=true;", false},
        {"SSL_Insecure=1;", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        PageSamlProvider provider(Settings(ServiceKeys() + c.keys), idp.Url("/saml"));
        // Stays false when the sign-in throws, which is the expected course for two of the rows.
        bool signedIn = false;
        try {
            signedIn = provider.GetTAVCredentials().GetAccessKeyId() == "QTMPASSUMEROLEWITHSAML";
        } catch (const std::runtime_error& e) {
            // A refusal has to come from the transport and carry its curl code; an error from
            // parsing the assertion would not count as a rejected certificate.
            EXPECT_NE(std::string(e.what()).find("curlCode: "), std::string::npos) << e.what();
        }
        EXPECT_EQ(signedIn, c.signsIn);
    }
}

}  // namespace
