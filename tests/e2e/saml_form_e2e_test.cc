// The ADFS and PingFederate sign-ins through iODBC: SQLDriverConnect signs in at the loopback identity
// provider over TLS (tests/fakes/saml_idp.py with saml_idp_adfs.py and saml_idp_ping.py, trusted
// through TrustedCerts, verification on), exchanges the SAML response at the local Pylon service,
// and runs a query on the local Quarry service signed with the keys Pylon returned.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "odbc_e2e_support.h"
#include "saml_e2e_support.h"

namespace quarry_e2e {
namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class FormSignInE2e : public SamlE2e {
protected:
    FormSignInE2e() : SamlE2e({"saml_idp_adfs.py", "saml_idp_ping.py"}) {}
    std::string IdpKeys() const { return "idp_host=127.0.0.1;idp_port=" + std::to_string(idp_->Port()) + ";"; }
};

TEST_F(FormSignInE2e, AdfsPostsToTheScrapedActionWithTheCookieOfTheSignOnPage) {
    const SamlOutcome outcome =
        ConnectAndQuery("AuthenticationType=ADFS;" + IdpKeys() + "UID=CORP\\alice;PWD=adfs-password");
    ASSERT_EQ(outcome.connect, SQL_SUCCESS) << outcome.state << " " << outcome.message;
    EXPECT_EQ(outcome.value, "1") << outcome.message;

    const std::string requests = idp_->Requests();
    EXPECT_TRUE(Has(requests, R"({"method": "GET", "path": "/adfs/ls/IdpInitiatedSignOn.aspx", )"
                              R"("query": "loginToRp=urn:corvane:webservices")"))
        << requests;
    // The action of the page, character reference and all, and the cookie that page set.
    EXPECT_TRUE(Has(requests, R"({"method": "POST", "path": "/adfs/ls/IdpInitiatedSignOn.aspx", )"
                              R"("query": "loginToRp=urn:corvane:webservices&amp;client-request-id=7")"))
        << requests;
    EXPECT_TRUE(Has(requests, R"(["Cookie", "MSISContext=ctx-)")) << requests;
    EXPECT_TRUE(Has(requests, R"("body": "username=CORP%5Calice&password=adfs-password"})") ||
                Has(requests, R"("body": "password=adfs-password&username=CORP%5Calice"})"))
        << requests;
    EXPECT_TRUE(Has(PylonRequests(), "SAMLAssertion=")) << PylonRequests();

    // The same post without that cookie gets the sign-on page again, without a SAML response.
    const std::string refused =
        idp_->Call("POST", "/adfs/ls/IdpInitiatedSignOn.aspx", "username=CORP%5Calice&password=adfs-password");
    EXPECT_TRUE(Has(refused, "Your session has expired.")) << refused;
    EXPECT_FALSE(Has(refused, "SAMLResponse"));
}

TEST_F(FormSignInE2e, AdfsWrongPasswordAndWindowsSignInEndWithTheirMessages) {
    const SamlOutcome wrong = ConnectAndQuery("AuthenticationType=ADFS;" + IdpKeys() + "UID=CORP\\alice;PWD=nope");
    EXPECT_EQ(wrong.connect, SQL_ERROR);
    EXPECT_EQ(wrong.state, "HY000");
    EXPECT_EQ(wrong.message, "Assertion not found in HTML response.");

    idp_->Clear();
    const SamlOutcome windows = ConnectAndQuery("AuthenticationType=ADFS;" + IdpKeys() + "UID=;PWD=");
    EXPECT_EQ(windows.connect, SQL_ERROR);
    EXPECT_EQ(windows.state, "HY000");
    EXPECT_EQ(windows.message, "Windows integrated authentication is only supported on Windows.");
    EXPECT_EQ(idp_->Requests(), "[]") << "nothing was sent";
    EXPECT_EQ(PylonRequests(), "[]");
}

TEST_F(FormSignInE2e, AdfsWithOnlyOneOfUserAndPasswordNamesTheOtherAndSendsNothing) {
    const struct {
        const char* keys;
        const char* message;
    } cases[] = {
        {"UID=CORP\\alice", "Required connection parameter is missing: PWD"},
        {"UID=CORP\\alice;PWD=", "Required connection parameter is missing: PWD"},
        {"PWD=adfs-password", "Required connection parameter is missing: UID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        idp_->Clear();
        const SamlOutcome outcome = ConnectAndQuery("AuthenticationType=ADFS;" + IdpKeys() + c.keys);
        EXPECT_EQ(outcome.connect, SQL_ERROR);
        EXPECT_EQ(outcome.state, "HY000");
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(idp_->Requests(), "[]") << "nothing was sent";
        EXPECT_EQ(PylonRequests(), "[]");
    }
}

TEST_F(FormSignInE2e, PingFillsTheInputsAndPostsToTheStartUrlWithTheExtraParameter) {
    const SamlOutcome outcome = ConnectAndQuery("AuthenticationType=Ping;" + IdpKeys() +
                                                "partner_spid=urn:sp:quarry;ping_uri_param=TargetResource=app-1;"
                                                "UID=alice@example.com;PWD=ping-password");
    ASSERT_EQ(outcome.connect, SQL_SUCCESS) << outcome.state << " " << outcome.message;
    EXPECT_EQ(outcome.value, "1") << outcome.message;

    const std::string requests = idp_->Requests();
    const std::string target =
        R"("path": "/idp/startSSO.ping", "query": "PartnerSpId=urn:sp:quarry&TargetResource=app-1")";
    EXPECT_TRUE(Has(requests, R"({"method": "GET", )" + target)) << requests;
    EXPECT_TRUE(Has(requests, R"({"method": "POST", )" + target)) << requests;
    EXPECT_TRUE(Has(requests, R"(["Cookie", "PF=pf-)")) << requests;
    const size_t post = requests.find(R"({"method": "POST")");
    ASSERT_NE(post, std::string::npos);
    const std::string body = requests.substr(requests.find(R"("body": ")", post));
    for (const char* field :
         {"pf.username=alice%40example.com", "pf.pass=ping-password", "pf.adapterId=IdpHtmlForm+Adapter"}) {
        EXPECT_TRUE(Has(body, field)) << field << " in " << body;
    }
    // Empty hidden fields, the unnamed submit button and the value-less check box are not posted.
    for (const char* field : {"pf.ok", "pf.cancel", "pf.rememberUsername", "Sign+On"}) {
        EXPECT_FALSE(Has(body, field)) << field << " in " << body;
    }

    const SamlOutcome wrong = ConnectAndQuery("AuthenticationType=Ping;" + IdpKeys() +
                                              "partner_spid=urn:sp:quarry;UID=alice@example.com;PWD=nope");
    EXPECT_EQ(wrong.connect, SQL_ERROR);
    EXPECT_EQ(wrong.state, "HY000");
    EXPECT_EQ(wrong.message, "Assertion not found in HTML response.");
}

// A role service's refusal that repeats the form body it was sent: the SAML assertion, form-encoded
// in it, reads "****" in the application's record and in the log lines at ERROR that carry the
// refusal, and no form of it is anywhere in the log (TearDown's scan, at TRACE with the SDK's lines).
TEST_F(FormSignInE2e, ARoleRefusalThatRepeatsItsFormBodyShowsTheAssertionAsStars) {
    idp_->Configure(R"({"roles": ["locus:role/echo:AccessDenied:403,locus:saml-provider/idp"]})");
    const std::string signIns[] = {
        "AuthenticationType=ADFS;" + IdpKeys() + "UID=CORP\\alice;PWD=adfs-password",
        "AuthenticationType=Ping;" + IdpKeys() + "partner_spid=urn:sp:quarry;UID=alice@example.com;PWD=ping-password",
    };
    for (const std::string& keys : signIns) {
        SCOPED_TRACE(keys);
        const SamlOutcome refused = ConnectAndQuery(keys);
        EXPECT_EQ(refused.connect, SQL_ERROR);
        EXPECT_TRUE(Has(refused.message, "AccessDenied: Action=AssumeRoleWithSAML")) << refused.message;
        EXPECT_TRUE(Has(refused.message, "SAMLAssertion=****")) << refused.message;
        // What the role service was sent: the assertion's Base64 text, form-encoded ("+", "/" and "="
        // as "%2B", "%2F" and "%3D").
        const std::string requests = PylonRequests();
        const size_t at = requests.rfind("SAMLAssertion=");
        ASSERT_NE(at, std::string::npos) << requests;
        const std::string sent = requests.substr(at + 14, requests.find_first_of("&\"", at) - at - 14);
        EXPECT_TRUE(Has(sent, "%")) << sent;
        EXPECT_FALSE(Has(refused.message, sent.substr(0, 40))) << refused.message;
    }
    const std::vector<std::string> lines = ReadLogLines(DefaultIni().LogDir());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return Has(line, "ERROR") && Has(line, "SAMLAssertion=****");
    })) << "no line at ERROR with the refusal";
}

}  // namespace
}  // namespace quarry_e2e
