// The authentication types and the credentials-provider factory: names both ways, the provider
// built and the line logged for every type, and the SAML sub-factory's refusal of other types.
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <tav/core/auth/instance_profile_credentials_provider.h>
#include <tav/core/auth/tav_credentials_provider_chain.h>

#include "auth/saml/adfs_credentials_provider.h"
#include "auth/saml/azure_credentials_provider.h"
#include "auth/saml/browser_azure_credentials_provider.h"
#include "auth/oidc/browser_oidc_tip_credentials_provider.h"
#include "auth/oidc/browser_portico_oidc_credentials_provider.h"
#include "auth/saml/browser_saml_credentials_provider.h"
#include "auth/providers/external_credentials_provider.h"
#include "auth/oidc/jwt_basic_credentials_provider.h"
#include "auth/oidc/jwt_tip_credentials_provider.h"
#include "auth/saml/okta_credentials_provider.h"
#include "auth/saml/ping_credentials_provider.h"
#include "auth/providers/profile_credentials_provider.h"
#include "auth/saml/saml_credentials_provider.h"
#include "connection_settings.h"
#include "oidc/oidc_test_support.h"

namespace {

// Checks how authentication type names map to enum values and which credentials provider the
// factory builds for each. The tests turn a connection string into ConnectionSettings, pass it to
// BuildCredentialProvider and identify the result by a dynamic cast, since the factory returns
// only the base type. Logged lines are read through a TraceLog that is alive during the build.
// Refused settings surface as std::runtime_error, whose exact text is compared.
ConnectionSettings Settings(const std::string& connectionString) {
    return ConnectionSettings(CreateAttrFromString(connectionString), {});
}

TEST(AuthenticationTypes, NamesRoundTripAndUnknownValuesFallBack) {
    // The types are numbered 0 to 14 without gaps. A new type means raising this bound and the
    // out-of-range value 15 used below. The round trip also shows that no two types share a name.
    for (int value = 0; value < 15; ++value) {
        const auto type = static_cast<AuthenticationType>(value);
        const std::string name = AuthenticationTypeToString(type);
        EXPECT_EQ(StringToAuthenticationType(name), type) << name;
    }
    EXPECT_EQ(AuthenticationTypeToString(AuthenticationType::BROWSER_PORTICO_OIDC), "BrowserPorticoOIDC");
    EXPECT_EQ(AuthenticationTypeToString(static_cast<AuthenticationType>(15)), "Warden Credentials");
    // Letter case is ignored, but spaces are not trimmed: the leading blank makes the name
    // unknown, and unknown names fall back to WARDEN_CREDENTIALS.
    EXPECT_EQ(StringToAuthenticationType("okta"), AuthenticationType::OKTA);
    EXPECT_EQ(StringToAuthenticationType(" Okta"), AuthenticationType::WARDEN_CREDENTIALS);
}

TEST(CredentialProviderFactory, PlainTypesBuildTheSdkProviders) {
    // UID becomes the access key ID and PWD the secret key. With no expiry in the settings, the
    // credentials must count as never expiring.
    const auto fixed = BuildCredentialProvider(Settings("AuthenticationType=Warden Credentials;UID=AKID;PWD=secret"));
    ASSERT_NE(fixed, nullptr);
    const auto credentials = fixed->GetTAVCredentials();
    EXPECT_EQ(credentials.GetAccessKeyId(), "AKID");
    EXPECT_EQ(credentials.GetSecretKey(), "secret");
    EXPECT_EQ(credentials.GetSessionToken(), "");
    EXPECT_EQ(credentials.GetExpiration(), Tav::Auth::TAVCredentials::NeverExpires());

    // An unknown type name builds fixed credentials from whatever keys there are.
    auto blankOkta = Settings("UID=A;PWD=B;SessionToken=T");
    // Setting the parameter directly puts the leading blank into the settings without passing
    // through connection-string parsing.
    blankOkta.SetParameter("AuthenticationType", " Okta");
    const auto unknown = BuildCredentialProvider(blankOkta);
    ASSERT_NE(unknown, nullptr);
    // The session token shows that the fallback passes on all the keys it was given, not just UID
    // and PWD.
    EXPECT_EQ(unknown->GetTAVCredentials().GetSessionToken(), "T");

    // The cast gives null both for a missing provider and for one of another type, so a single
    // check covers both cases.
    EXPECT_NE(std::dynamic_pointer_cast<Tav::Auth::DefaultTAVCredentialsProviderChain>(
                  BuildCredentialProvider(Settings("AuthenticationType=default credentials"))),
              nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<Tav::Auth::InstanceProfileCredentialsProvider>(
                  BuildCredentialProvider(Settings("AuthenticationType=Instance Profile"))),
              nullptr);
}

using ProviderPtr = std::shared_ptr<Tav::Auth::TAVCredentialsProvider>;

// Turns the cast into a plain function, so that a table row can hold the expected type as a
// function pointer. A null provider gives false.
template <typename Provider>
bool Is(const ProviderPtr& provider) {
    return std::dynamic_pointer_cast<Provider>(provider) != nullptr;
}

// Runs one row for each of the 15 types, all with the same full set of keys, so that a failure
// points to the choice of provider and not to a missing setting.
TEST(CredentialProviderFactory, EveryTypeBuildsItsProviderAndLogsItsChoice) {
    // Every key that some provider requires, so that each constructor accepts the settings.
    const std::string keys =
        "UID=u;PWD=p;idp_tenant=t;client_id=c;client_secret=s;login_url=https://idp.example/start;"
        "idp_host=idp.example;idp_port=443;app_id=a;app_name=n;partner_spid=sp;preferred_role=r;"
        "role_session_name=rs;web_identity_token=w;ApplicationRoleLocus=al;WorkgroupLocus=wl;"
        "IdpWellKnownConfigurationUrl=https://idp.example/.well-known/openid-configuration;"
        "portico_oidc_region=r;portico_oidc_start_url=https://portal.example/start;portico_oidc_account_id=1;"
        "portico_oidc_role_name=r;ExecutablePath=/bin/true;";
    struct Case {
        const char* input;  // as the user wrote it: the log repeats it
        // Points to an instance of Is for the provider type this row expects.
        bool (*built)(const ProviderPtr&);
        const char* line;  // with <input> for the user's text; empty: a SAML type
    };
    // The inputs deliberately differ in letter case, such as adfs and PING. This tests case-blind
    // matching and also that the log repeats the user's spelling, not the canonical name.
    const Case cases[] = {
        {"warden credentials", &Is<Tav::Auth::SimpleTAVCredentialsProvider>,
         "[WARDEN] Matched user input <input> to Warden credentials authentication provider"},
        {"Default Credentials", &Is<Tav::Auth::DefaultTAVCredentialsProviderChain>,
         "[WARDEN_DEFAULT] Matched user input <input> to default TAV credentials chain authentication provider"},
        {"Warden Profile", &Is<ProfileCredentialsProvider>,
         "[WARDEN_PROFILE] Matched user input <input> to TAV profile-based authentication provider"},
        {"adfs", &Is<AdfsCredentialsProvider>,
         "[ADFS] Matched user input <input> to Active Directory Federation Services authentication provider"},
        {"AzureAD", &Is<AzureCredentialsProvider>,
         "[AZURE] Matched user input <input> to Azure Active Directory SAML authentication provider"},
        {"JWT", &Is<JwtBasicCredentialsProvider>,
         "[JWT] Matched user input <input> to basic JWT authentication provider"},
        {"JWT_TIP", &Is<JwtTipCredentialsProvider>,
         "[JWT_TIP] Matched user input <input> to JWT Trusted Identity Propagation authentication provider"},
        {"BrowserOidcTip", &Is<BrowserOidcTipCredentialsProvider>,
         "[BROWSER_OIDC_TIP] Matched user input <input> to Browser OIDC Trusted Identity Propagation authentication "
         "provider"},
        {"Okta", &Is<OktaCredentialsProvider>,
         "[OKTA] Matched user input <input> to OKTA SAML authentication provider"},
        {"PING", &Is<PingCredentialsProvider>,
         "[PING] Matched user input <input> to PingFederate SAML authentication provider"},
        {"Instance Profile", &Is<Tav::Auth::InstanceProfileCredentialsProvider>,
         "[INSTANCE] Matched user input <input> to Drover instance profile authentication provider"},
        {"BrowserAzureAD", &Is<BrowserAzureAdCredentialsProvider>,
         "[BROWSER_AZURE] Matched user input <input> to browser-based Azure AD authentication provider"},
        {"BrowserSAML", &Is<BrowserSamlCredentialsProvider>,
         "[BROWSER_SAML] Matched user input <input> to browser-based SAML authentication provider"},
        {"BrowserPorticoOIDC", &Is<BrowserPorticoOIDCCredentialsProvider>,
         "[BROWSER_PORTICO_OIDC] Matched user input <input> to browser-based Portico OIDC authentication provider"},
        {"External Credentials", &Is<ExternalCredentialsProvider>,
         "[EXTERNAL] Matched user input <input> to external credentials authentication provider"},
    };
    const std::string saml = "[AUTH] Trying to find appropriate SAML authentication provider";
    for (const Case& c : cases) {
        // A fresh log for each row, created before the provider is built. Lines from an earlier
        // row must not count: JWT follows AzureAD and has to show no SAML line.
        oidc_test::TraceLog log;
        // The shared keys end with a semicolon, so the type can be appended directly as the last
        // setting.
        const ProviderPtr provider = BuildCredentialProvider(Settings(keys + "AuthenticationType=" + c.input));
        EXPECT_TRUE(c.built(provider)) << c.input;
        std::string line = c.line;
        // 7 is the length of the placeholder. Each row's line must contain it, because otherwise
        // find returns npos and replace throws. For adfs the result begins "[ADFS] Matched user
        // input adfs to".
        line.replace(line.find("<input>"), 7, c.input);
        EXPECT_TRUE(log.Has(line)) << c.input;
        // The six SAML types go through the sub-factory, which announces itself; no other type does.
        const bool viaSamlFactory = std::dynamic_pointer_cast<SamlCredentialsProvider>(provider) != nullptr &&
                                    !Is<ExternalCredentialsProvider>(provider);
        // Comparing the two flags checks both directions: the line must be there for the SAML
        // types and absent for the rest.
        EXPECT_EQ(viaSamlFactory, log.Has(saml)) << c.input;
    }
}

TEST(CredentialProviderFactory, SignInTypesCheckTheirKeysAndTheSamlFactoryRefusesOthers) {
    try {
        // UID and PWD are given but idp_host is not, so the provider must be refused while it is
        // being built, before any sign-in, and the message must name the missing key.
        BuildCredentialProvider(Settings("AuthenticationType=okta;UID=u;PWD=p"));
        // Reached only if nothing was thrown. FAIL also returns from the test, so the second half
        // is then skipped.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Required connection parameter is missing: idp_host");
    }
    try {
        // Calls the sub-factory directly, because BuildCredentialProvider sends JWT elsewhere and
        // would not reach this refusal. The message ends with the type name, with no space after
        // the colon.
        CreateSamlCredentialsProvider(Settings("AuthenticationType=JWT"));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Authentication credential provider does not exist:JWT");
    }
}

}  // namespace
