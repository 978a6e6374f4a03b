// The ADFS, PingFederate, browser SAML and browser Azure AD sign-ins inside the driver: their keys,
// the pieces of their flows (URLs, form fields, line breaks, the Azure token repair), and the two
// form sign-ins against the loopback identity provider over TLS (tests/fakes/saml_idp.py with its
// ADFS and PingFederate pages) with the role call at the local token service and the driver log on.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/saml/adfs_credentials_provider.h"
#include "auth/providers/authentication_utils.h"
#include "auth/saml/browser_azure_credentials_provider.h"
#include "auth/saml/browser_saml_credentials_provider.h"
#include "auth/saml/ping_credentials_provider.h"
#include "saml_test_support.h"
#include "sql_exception.h"
#include "support/saml_idp.h"
#include "support/scoped_env.h"
#include "base64.h"

namespace {

using saml_test::Settings;

// Returns the message of a thrown std::exception, or a marker text when the action returns
// normally. One EXPECT_EQ on the result therefore checks both that something was thrown and what
// it said. Exceptions of other types are not caught here.
std::string Thrown(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// The constructors do this checking: no sign-in method is called. An empty value counts as
// missing, so "PWD=" beside a UID reports PWD just as leaving the key out does, and "login_url="
// reports login_url.
TEST(SamlSignInKeys, EachTypeNamesTheFirstMissingKey) {
    const struct {
        const char* keys;
        std::string expected;
        // A callable per row lets one table cover four provider types, because each lambda names
        // the class to construct.
        std::function<void(const ConnectionSettings&)> build;
    } cases[] = {
        {"idp_port=443", "idp_host", [](const ConnectionSettings& s) { AdfsCredentialsProvider p(s); }},
        {"idp_host=adfs.test", "idp_port", [](const ConnectionSettings& s) { AdfsCredentialsProvider p(s); }},
        // A user name without its password, or the other way round, is not the Windows sign-in.
        {"idp_host=adfs.test;idp_port=443;UID=CORP\\alice", "PWD",
         [](const ConnectionSettings& s) { AdfsCredentialsProvider p(s); }},
        {"idp_host=adfs.test;idp_port=443;UID=CORP\\alice;PWD=", "PWD",
         [](const ConnectionSettings& s) { AdfsCredentialsProvider p(s); }},
        {"idp_host=adfs.test;idp_port=443;PWD=adfs-password", "UID",
         [](const ConnectionSettings& s) { AdfsCredentialsProvider p(s); }},
        {"idp_host=h;partner_spid=sp", "idp_port", [](const ConnectionSettings& s) { PingCredentialsProvider p(s); }},
        {"idp_host=h;idp_port=1", "partner_spid", [](const ConnectionSettings& s) { PingCredentialsProvider p(s); }},
        {"login_url=", "login_url", [](const ConnectionSettings& s) { BrowserSamlCredentialsProvider p(s); }},
        {"client_id=c", "idp_tenant", [](const ConnectionSettings& s) { BrowserAzureAdCredentialsProvider p(s); }},
        {"idp_tenant=t", "client_id", [](const ConnectionSettings& s) { BrowserAzureAdCredentialsProvider p(s); }},
    };
    for (const auto& c : cases) {
        // Built outside Thrown, so that an exception from parsing the keys fails the test by
        // itself instead of being compared with the expected message.
        const ConnectionSettings settings = Settings(c.keys);
        EXPECT_EQ(Thrown([&] { c.build(settings); }), "Required connection parameter is missing: " + c.expected)
            << c.keys;
    }
}

TEST(AdfsSignIn, SignOnAddressFromHostPortAndRelyingParty) {
    const struct {
        const char* keys;
        const char* uri;
    } cases[] = {
        {"idp_host=adfs.test;idp_port=443",
         "https://adfs.test:443/adfs/ls/IdpInitiatedSignOn.aspx?loginToRp=urn:corvane:webservices"},
        {"idp_host=adfs.test;idp_port=443;LoginToRP=",
         "https://adfs.test:443/adfs/ls/IdpInitiatedSignOn.aspx?loginToRp=urn:corvane:webservices"},
        {"idp_host=https://adfs.test;idp_port=8443;LoginToRP=urn:other",
         "https://https://adfs.test:8443/adfs/ls/IdpInitiatedSignOn.aspx?loginToRp=urn:other"},
    };
    for (const auto& c : cases) {
        AdfsCredentialsProvider provider(Settings(c.keys));
        EXPECT_EQ(provider.BuildAdfsRequestUri(provider.GetAdfsBaseUri()), c.uri) << c.keys;
    }
}

TEST(AdfsSignIn, WithoutUserAndPasswordWindowsSignInIsRefusedBeforeAnyRequest) {
    // An unreachable host: any request would end with a transport error instead.
    AdfsCredentialsProvider provider(Settings("idp_host=127.0.0.1;idp_port=1;UID=;PWD="));
    // With UID and PWD both empty the constructor succeeds, unlike with just one of them set, and
    // the refusal comes from GetSamlAssertion.
    EXPECT_EQ(Thrown([&] { provider.GetSamlAssertion(); }),
              "Windows integrated authentication is only supported on Windows.");
}

// Tags go in as GetInputTagFromHtmlResponse cuts them from the page, so the scraping and the
// filling are tested together, as one chain.
TEST(PingSignIn, FormFieldsFromTheInputTags) {
    PingCredentialsProvider provider(Settings("idp_host=h;idp_port=1;partner_spid=sp;UID=jane@example.com;PWD=pw 1"));
    const std::vector<std::string> tags = GetInputTagFromHtmlResponse(
        R"(<input type="text" name="prefix.username" value="">)"
        R"(<input type="password" name="prefix.passcode">)"
        R"(<input type="hidden" name="ctx" value="first"><input type="hidden" name="ctx" value="second">)"
        R"(<input type="hidden" name="keep" value="kept"><input type="hidden" name="keep" value="">)"
        R"(<input type="text" name="Username" value="">)"
        R"(<input type="text" name="Username2" value="preset">)"
        R"(<input name="user_pass">)"
        R"(<input name="email">)"
        R"(<input type="submit" name="go" value="Sign On"><input type="submit" value="no name">)");
    // "user_pass" gets the user name, so the user test comes before the password test. The match
    // is case-sensitive: "Username2" keeps its preset value, and "Username", being empty, is left
    // out. For a repeated name the later value wins ("ctx" gives "second"), but an empty one does
    // not replace an earlier value ("keep" stays "kept"). The submit button without a name sends
    // nothing.
    const std::unordered_map<std::string, std::string> expected = {{"prefix.username", "jane@example.com"},
                                                                   {"prefix.passcode", "pw 1"},
                                                                   {"ctx", "second"},
                                                                   {"keep", "kept"},
                                                                   {"Username2", "preset"},
                                                                   {"user_pass", "jane@example.com"},
                                                                   {"email", "jane@example.com"},
                                                                   {"go", "Sign On"}};
    EXPECT_EQ(provider.GetKeyValuePairFromInputTag(tags), expected);
}

// Lone CR or LF characters stay; just the CR LF pair goes. In "\r\r\n\n" removing the inner pair
// brings the outer CR and LF together, and this new pair has to go too, so a single pass that does
// not look back would leave "\r\n" behind.
TEST(BrowserSamlSignIn, LineBreakPairsAreRemovedAndDefaultsStored) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"AB\r\nCD\r\n", "ABCD"}, {"AB\nCD\rEF", "AB\nCD\rEF"}, {"\r\r\n\n", ""}, {"\r\n\r\n", ""}, {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        EraseLineFeeds(text);
        EXPECT_EQ(text, c.out);
    }
}

TEST(BrowserAzureSignIn, TheTokenBecomesAWrappedBase64SamlResponse) {
    BrowserAzureAdCredentialsProvider provider(Settings("idp_tenant=t;client_id=c"));
    const std::string assertion = "<saml:Assertion>?\?>>~</saml:Assertion>";  // Base64 with "+" and "/"
    std::string token = EncodeStringBase64(assertion);
    // Without one of these characters the replacement below would change nothing, and the test
    // would pass without exercising the repair.
    ASSERT_NE(token.find_first_of("+/"), std::string::npos);
    // Turns the token into the URL-safe, unpadded form. The assertion has 38 bytes, so its Base64
    // has 52 characters ending in one "="; after the stripping 51 remain, and
    // RetrieveSamlFromAccessToken has to restore both the alphabet and the padding.
    for (char& c : token) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!token.empty() && token.back() == '=') token.pop_back();
    const std::string saml = DecodeBase64EncodedString(provider.RetrieveSamlFromAccessToken(token));
    EXPECT_EQ(saml, WrapAzureSamlAssertion(assertion));
    // Checked apart from the comparison above, where both sides depend on WrapAzureSamlAssertion
    // and would agree even if the status were lost from it.
    EXPECT_NE(saml.find("urn:oasis:names:tc:SAML:2.0:status:Success"), std::string::npos);
}

TEST(BrowserAzureSignIn, TheFileCacheIsRefusedBeforeTheBrowserOpens) {
    // Opening the browser would fail with another message.
    const quarry_test::ScopedEnv browser("BROWSER", "/bin/false");
    // The constructor accepts browser_azure_cache=1; the refusal comes when credentials are
    // requested.
    BrowserAzureAdCredentialsProvider provider(Settings("idp_tenant=t;client_id=c;browser_azure_cache=1"));
    EXPECT_EQ(Thrown([&] { provider.GetTAVCredentials(); }), "File-cache is only supported on Windows platforms.");
    const std::string name = provider.GetCredentialsCacheFileName();
    // The suffix is 11 characters long. A shorter name would make substr throw, which also fails
    // the test.
    EXPECT_EQ(name.substr(name.size() - 11), "_odbc_azure");
}

// The form sign-ins at the loopback identity provider over TLS, verified with its test CA.
class FormSignIn : public saml_test::RoleServices {
protected:
    // Hides the static function of the base class, so the base version has to be called explicitly
    // or its services would not be started.
    static void SetUpTestSuite() {
        RoleServices::SetUpTestSuite();
        // One identity provider serves every test of the suite, with the page scripts of both form
        // sign-ins loaded.
        s_idp = new quarry_test::SamlIdp({"saml_idp_adfs.py", "saml_idp_ping.py"});
    }
    // Undoes the set-up in reverse order. The pointer is reset so that it does not dangle after
    // the suite.
    static void TearDownTestSuite() {
        delete s_idp;
        s_idp = nullptr;
        RoleServices::TearDownTestSuite();
    }
    void SetUp() override {
        RoleServices::SetUp();
        // The server outlives the single tests, so what it recorded is cleared before each one.
        // The check for an empty request list further down has to hold whichever test ran first.
        s_idp->Clear();
    }
    // Put together at call time because the port comes from the running server. The string ends in
    // ";" so that a test can append its own keys directly.
    static std::string IdpKeys() {
        return ServiceKeys() + "idp_host=127.0.0.1;idp_port=" + std::to_string(s_idp->Port()) +
               ";TrustedCerts=" + quarry_test::SamlIdp::CaFile() + ";";
    }
    static inline quarry_test::SamlIdp* s_idp = nullptr;
};

TEST_F(FormSignIn, AdfsSucceedsAndSaysSoOnlyOnceTheAssertionIsFound) {
    saml_test::TraceLog log;
    AdfsCredentialsProvider wrong(Settings(IdpKeys() + "UID=CORP\\alice;PWD=wrong-Pa55"));
    EXPECT_EQ(Thrown([&] { wrong.GetTAVCredentials(); }), "Assertion not found in HTML response.");
    // Has to run before the second sign-in: both write to the same log, and the successful one
    // adds the line whose absence is checked here.
    EXPECT_EQ(log.Text().find("[ADFS] Successfully completed form-based ADFS authentication"), std::string::npos)
        << log.Text();

    AdfsCredentialsProvider right(Settings(IdpKeys() + "UID=CORP\\alice;PWD=adfs-password"));
    const auto credentials = right.GetTAVCredentials();
    EXPECT_EQ(credentials.GetAccessKeyId(), "QTMPASSUMEROLEWITHSAML");
    const std::string text = log.Text();
    EXPECT_NE(text.find("[ADFS] Successfully completed form-based ADFS authentication"), std::string::npos);
    // The text covers both sign-ins, so the rejected password is looked for as well as the
    // accepted one.
    for (const char* secret : {"adfs-password", "wrong-Pa55", "PHJhzNcwRlOos5QekmTm", "secret/AssumeRoleWithSAML"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST_F(FormSignIn, CertificatesAreVerifiedUnlessSslInsecureIsOne) {
    // IdpKeys is not used in this test because it names the test CA. With this other bundle the
    // server certificate has no trusted issuer.
    const std::string otherCa = "TrustedCerts=/etc/ssl/certs/ca-certificates.crt;";
    // An absent key, "0" and "true" all leave verification on; "1" is the value that turns it off.
    for (const char* insecure : {"", "SSL_Insecure=0;", "SSL_Insecure=true;"}) {
        AdfsCredentialsProvider provider(Settings(ServiceKeys() +
                                                  "idp_host=127.0.0.1;idp_port=" + std::to_string(s_idp->Port()) + ";" +
                                                  otherCa + insecure + "UID=CORP\\alice;PWD=adfs-password"));
        // 60 is libcurl's code for a peer certificate that could not be verified.
        EXPECT_NE(Thrown([&] { provider.GetSamlAssertion(); }).find("curlCode: 60"), std::string::npos) << insecure;
    }
    // The handshake failed each time before an HTTP request was sent, so the user name and
    // password did not leave the driver. This has to be checked before the sign-in below, which
    // does reach the server.
    EXPECT_EQ(s_idp->Requests(), "[]");
    AdfsCredentialsProvider insecure(Settings(ServiceKeys() +
                                              "idp_host=127.0.0.1;idp_port=" + std::to_string(s_idp->Port()) + ";" +
                                              otherCa + "SSL_Insecure=1;UID=CORP\\alice;PWD=adfs-password"));
    // The bundle is still the wrong one, so the sign-in succeeds because of SSL_Insecure=1 and
    // nothing else.
    EXPECT_FALSE(insecure.GetSamlAssertion().empty());
}

TEST_F(FormSignIn, PingWrongPasswordEndsWithoutAssertion) {
    saml_test::TraceLog log;
    PingCredentialsProvider provider(
        Settings(IdpKeys() + "partner_spid=urn:sp:quarry;UID=alice@example.com;PWD=not-the-Pa55"));
    EXPECT_EQ(Thrown([&] { provider.GetTAVCredentials(); }), "Assertion not found in HTML response.");
    const std::string text = log.Text();
    const std::string line = "[PING] Connecting to Ping Identity endpoint: 127.0.0.1";
    const size_t at = text.find(line);
    // Fatal, because the next check uses the position as an index.
    ASSERT_NE(at, std::string::npos) << text;
    // If the log ended right after the host, the index would equal size(), where a const string
    // yields a null character, so the read stays valid.
    EXPECT_NE(text[at + line.size()], ':') << "the host alone, without the port";
    EXPECT_EQ(text.find("not-the-Pa55"), std::string::npos);
}

}  // namespace
