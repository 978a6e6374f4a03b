// Azure AD password grant through iODBC: the test-only twin of the driver library sends the grant to the
// loopback identity provider's token endpoint (TLS, TrustedCerts, verification on); the returned assertion
// is repaired, wrapped and encoded for the role call at the local Pylon service, and the query on the
// local Quarry service is signed with the keys Pylon returned.
#include <gtest/gtest.h>

#include <string>

#include "saml_e2e_support.h"

namespace quarry_e2e {
namespace {

class AzureAdE2e : public SamlE2e {
protected:
    AzureAdE2e() : SamlE2e({"saml_idp_azure.py"}) {}
    void SetUp() override {
        SamlE2e::SetUp();
        UseTwinWithAzureAdAtTheIdp();
    }
    static std::string AzureKeys(const std::string& extra = "") {
        return "AuthenticationType=AzureAD;UID=user@example.com;PWD=azure-password;idp_tenant=tenant-1;"
               "client_id=client-1;client_secret=client-secret-1;" +
               extra;
    }
};

TEST_F(AzureAdE2e, TheGrantSignsInAndTheQueryRunsWithTheRolesKeys) {
    idp_->Configure(R"({"roles": ["locus:saml-provider/aad,locus:role/azure"]})");
    const SamlOutcome outcome = ConnectAndQuery(AzureKeys());
    EXPECT_TRUE(SQL_SUCCEEDED(outcome.connect)) << outcome.state << " " << outcome.message;
    EXPECT_EQ(outcome.value, "1") << outcome.message;
    const std::string sent = idp_->Requests();
    EXPECT_NE(sent.find("\"path\": \"/tenant-1/oauth2/token\""), std::string::npos) << sent;
    const std::string pylon = PylonRequests();
    EXPECT_NE(pylon.find("RoleLocus=locus%3Arole%2Fazure&PrincipalLocus=locus%3Asaml-provider%2Faad"),
              std::string::npos)
        << pylon;
    // The assertion went to Pylon as a Base64 SAML protocol response with the Success status.
    EXPECT_NE(pylon.find("SAMLAssertion=PHNhbWxwOlJlc3BvbnNlIHhtbG5zOnNhbWxwPSJ1cm46b2FzaXM6"), std::string::npos)
        << pylon;
}

TEST_F(AzureAdE2e, FailuresReachTheApplicationWithTheirMessages) {
    const struct {
        const char* config;
        const char* keys;
        const char* message;
    } cases[] = {
        {R"({"password": "other"})", "", "Could not authenticate the user"},
        {R"({"reply": "not json"})", "", "There was a problem parsing the JSON file in the response body"},
        {R"({"reply": "{}"})", "", "No role found in SAML assertion"},
        {R"({})", "preferred_role=locus:role/absent",
         "Preferred role not found in the SAML assertion:locus:role/absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        idp_->Clear();
        idp_->Configure(std::string("{\"azure\": ") + c.config + "}");
        const SamlOutcome outcome = ConnectAndQuery(AzureKeys(c.keys));
        EXPECT_EQ(outcome.connect, SQL_ERROR);
        EXPECT_EQ(outcome.state, "HY000");
        EXPECT_EQ(outcome.message, c.message);
    }
}

}  // namespace
}  // namespace quarry_e2e
