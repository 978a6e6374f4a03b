// Azure AD password grant against the loopback identity provider's token endpoint (moved there through
// the driver's overrides): construction checks, the token form's fields and headers, the token repaired
// from its Base64url or entity-escaped forms, wrapped and encoded for the role call, the failures of
// the exchange, and what the log leaves out.
#include "auth/saml/azure_credentials_provider.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <tav/core/utils/string_utils.h>

#include "auth/providers/authentication_utils.h"
#include "driver.h"
#include "driver_overrides.h"
#include "saml_test_support.h"
#include "support/saml_idp.h"

namespace {

using saml_test::Settings;

// The fake identity provider is shared by the suite through s_idp, and SetUp clears it, so a test
// starts without the requests or the configuration of the one before. SignIn builds the provider
// from Keys() and runs the complete exchange; the tests then compare its text or read what the
// fakes recorded.
class AzureTest : public saml_test::RoleServices {
protected:
    static void SetUpTestSuite() {
        RoleServices::SetUpTestSuite();
        s_idp = new quarry_test::SamlIdp({"saml_idp_azure.py"});
        // The override has to be in place before SignIn runs, because the provider would otherwise
        // go to the public sign-in host.
        Driver::Overrides().SetAzureAdBaseUrl(s_idp->Url());
    }
    static void TearDownTestSuite() {
        // Teardown runs in the reverse order of the setup: the override changes first, so it does
        // not keep the address of a deleted server.
        Driver::Overrides().SetAzureAdBaseUrl("");
        delete s_idp;
        s_idp = nullptr;
        RoleServices::TearDownTestSuite();
    }
    void SetUp() override {
        RoleServices::SetUp();
        s_idp->Clear();
    }
    // The tenant shows up again in the request path as /tenant-1/oauth2/token, and the client id
    // in two form fields, client_id and resource. TrustedCerts names the CA of the fake, whose
    // certificate is verified like that of a real host.
    static std::string Keys() {
        return ServiceKeys() +
               "UID=user@example.com;PWD=azure-password;idp_tenant=tenant-1;client_id=client-1;"
               "client_secret=client-secret-1;TrustedCerts=" +
               quarry_test::SamlIdp::CaFile() + ";";
    }
    static std::string SignIn(const std::string& password = "azure-password") {
        try {
            ConnectionSettings settings = Settings(Keys());
            // The password goes in after parsing, so a value with characters that mean something
            // in a connection string needs no quoting.
            settings.SetParameter("PWD", password);
            AzureCredentialsProvider provider(settings);
            const auto credentials = provider.GetTAVCredentials();
            // This key id comes from the Pylon fake's answer to the SAML role call, so "" stands
            // for a sign-in that went through to the end.
            return credentials.GetAccessKeyId() == "QTMPASSUMEROLEWITHSAML" ? "" : "unexpected credentials";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    static inline quarry_test::SamlIdp* s_idp = nullptr;
};

TEST_F(AzureTest, ConstructionNamesTheFirstMissingKey) {
    const struct {
        const char* keys;
        const char* missing;
    } cases[] = {
        {"idp_tenant=t;client_id=c;client_secret=s", "UID"},
        {"UID=u;PWD=p;client_id=c;client_secret=s", "idp_tenant"},
        {"UID=u;PWD=p;idp_tenant=t;client_id=c", "client_secret"},
    };
    // The first row lacks both UID and PWD and expects UID, which pins the order of the checks.
    for (const auto& c : cases) {
        try {
            AzureCredentialsProvider provider(Settings(c.keys));
            ADD_FAILURE() << "no exception for " << c.keys;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Required connection parameter is missing: ") + c.missing);
        }
    }
}

TEST_F(AzureTest, TheTokenFormCarriesItsSevenFieldsToTheTenantsEndpoint) {
    EXPECT_EQ(SignIn(), "");
    const std::string sent = s_idp->Requests();
    EXPECT_NE(sent.find("\"method\": \"POST\", \"path\": \"/tenant-1/oauth2/token\""), std::string::npos) << sent;
    EXPECT_NE(sent.find("[\"accept\", \"application/json\"]"), std::string::npos) << sent;
    // The fake records headers as JSON pairs of name and value, hence the brackets and the
    // lower-case names in the search text.
    EXPECT_NE(sent.find("[\"content-type\", \"application/x-www-form-urlencoded; charset=utf-8\"]"), std::string::npos)
        << sent;
    // The fake accepts exactly these fields (no "scope"); the encoded forms show in the body.
    for (const char* field :
         {"grant_type=password", "requested_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Asaml2",
          "username=user%40example.com", "password=azure-password", "client_id=client-1", "resource=client-1",
          "client_secret=client-secret-1"}) {
        EXPECT_NE(sent.find(field), std::string::npos) << field;
    }
    EXPECT_EQ(sent.find("scope"), std::string::npos);

    // A value with blanks and form characters arrives as itself.
    s_idp->Configure(R"({"azure": {"password": "a b&c=d+e%20"}})");
    // Sent unencoded, "&" would end the field after "a b", and "+" and "%20" would both decode to
    // a blank; the fake would then see another password and refuse it.
    EXPECT_EQ(SignIn("a b&c=d+e%20"), "");
}

TEST_F(AzureTest, TheTokenIsRepairedWrappedAndEncodedForTheRoleCall) {
    for (const char* form : {"base64url", "entity", "standard"}) {
        SCOPED_TRACE(form);
        // Clears the recorded requests of the previous form; the search below takes the first
        // SAMLAssertion it finds.
        SetUp();
        s_idp->Configure(
            std::string(R"({"roles": ["locus:role/azure,locus:saml-provider/aad"], "azure": {"token_form": ")") + form +
            "\"}}");
        EXPECT_EQ(SignIn(), "");
        // The assertion the identity provider issued, inside a successful SAML protocol response.
        const std::string sent = PylonRequests();
        const size_t at = sent.find("SAMLAssertion=");
        ASSERT_NE(at, std::string::npos);
        const size_t end = sent.find('&', at);
        // The layers come off in reverse order, URL encoding before Base64. The 14 skipped
        // characters are "SAMLAssertion=".
        const std::string assertion =
            DecodeBase64EncodedString(Tav::Utils::StringUtils::URLDecode(sent.substr(at + 14, end - at - 14).c_str()));
        // Wrapping a lone "@" shows where the assertion goes: what stands before the mark is the
        // expected start, what follows it the expected end. The wrapper's text is thus not
        // repeated here.
        const std::string wrapped = WrapAzureSamlAssertion("@");
        const std::string prefix = wrapped.substr(0, wrapped.find('@')) + "<saml:Assertion ";
        const std::string suffix = wrapped.substr(wrapped.find('@') + 1);
        EXPECT_EQ(assertion.compare(0, prefix.size(), prefix), 0) << assertion;
        // Guards the subtraction below: with a shorter assertion it would wrap around and substr
        // would throw instead of reporting a failed check.
        ASSERT_GT(assertion.size(), suffix.size());
        EXPECT_EQ(assertion.substr(assertion.size() - suffix.size()), suffix) << assertion;
        EXPECT_NE(assertion.find("locus:role/azure,locus:saml-provider/aad</saml:AttributeValue>"), std::string::npos);
        EXPECT_NE(sent.find("RoleLocus=locus%3Arole%2Fazure&"), std::string::npos);
    }
}

TEST_F(AzureTest, FailuresOfTheExchangeEndWithTheirMessages) {
    // A 202 counts as success. The last two replies are valid JSON without a text in access_token;
    // they pass the token exchange and fail later, at the role choice, with the message of the
    // SAML base.
    const struct {
        const char* config;  // the "azure" configuration of the fake
        const char* error;
    } cases[] = {
        {R"({"status": 202})", ""},
        {R"({"password": "other"})", "Could not authenticate the user"},
        {R"({"reply": "{}", "status": 500})", "Request failed. Please check connection settings."},
        {R"({"reply": "<html>sign in</html>"})", "There was a problem parsing the JSON file in the response body"},
        {R"({"reply": "{\"error\": \"invalid_request\"}"})", "No role found in SAML assertion"},
        {R"({"reply": "{\"access_token\": 7}"})", "No role found in SAML assertion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        SetUp();
        // Puts the row's fragment under the fake's key, for example {"azure": {"status": 202}}.
        s_idp->Configure(std::string("{\"azure\": ") + c.config + "}");
        EXPECT_EQ(SignIn(), c.error);
    }
}

TEST_F(AzureTest, NoSecretOfTheGrantReachesTheLog) {
    saml_test::TraceLog log;
    EXPECT_EQ(SignIn(), "");
    const std::string text = log.Text();
    // This line must be present, or the searches below would pass on an empty log.
    EXPECT_NE(text.find("[AZURE] Azure SAML URI: " + s_idp->Url("/tenant-1/oauth2/token")), std::string::npos);
    for (const char* secret : {"azure-password", "client-secret-1", "PHMlgMj8FPRgNKJ0zD0r", "PD94"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
