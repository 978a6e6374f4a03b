// The authentication types and the credentials-provider factory: names both ways, the providers
// built for the plain types, and the SAML sub-factory's refusal of other types.
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <tav/core/auth/instance_profile_credentials_provider.h>
#include <tav/core/auth/tav_credentials_provider_chain.h>

#include "connection_settings.h"

namespace {

ConnectionSettings Settings(const std::string& connectionString) {
    return ConnectionSettings(CreateAttrFromString(connectionString), {});
}

TEST(AuthenticationTypes, NamesRoundTripAndUnknownValuesFallBack) {
    for (int value = 0; value < 15; ++value) {
        const auto type = static_cast<AuthenticationType>(value);
        const std::string name = AuthenticationTypeToString(type);
        EXPECT_EQ(StringToAuthenticationType(name), type) << name;
    }
    EXPECT_EQ(AuthenticationTypeToString(AuthenticationType::BROWSER_PORTICO_OIDC), "BrowserPorticoOIDC");
    EXPECT_EQ(AuthenticationTypeToString(static_cast<AuthenticationType>(15)), "Warden Credentials");
    EXPECT_EQ(StringToAuthenticationType("okta"), AuthenticationType::OKTA);
    EXPECT_EQ(StringToAuthenticationType(" Okta"), AuthenticationType::WARDEN_CREDENTIALS);
}

TEST(CredentialProviderFactory, PlainTypesBuildTheSdkProviders) {
    const auto fixed = BuildCredentialProvider(Settings("AuthenticationType=Warden Credentials;UID=AKID;PWD=secret"));
    ASSERT_NE(fixed, nullptr);
    const auto credentials = fixed->GetTAVCredentials();
    EXPECT_EQ(credentials.GetAccessKeyId(), "AKID");
    EXPECT_EQ(credentials.GetSecretKey(), "secret");
    EXPECT_EQ(credentials.GetSessionToken(), "");
    EXPECT_EQ(credentials.GetExpiration(), Tav::Auth::TAVCredentials::NeverExpires());

    // An unknown type name builds fixed credentials from whatever keys there are.
    auto blankOkta = Settings("UID=A;PWD=B;SessionToken=T");
    blankOkta.SetParameter("AuthenticationType", " Okta");
    const auto unknown = BuildCredentialProvider(blankOkta);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->GetTAVCredentials().GetSessionToken(), "T");

    EXPECT_NE(std::dynamic_pointer_cast<Tav::Auth::DefaultTAVCredentialsProviderChain>(
                  BuildCredentialProvider(Settings("AuthenticationType=default credentials"))),
              nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<Tav::Auth::InstanceProfileCredentialsProvider>(
                  BuildCredentialProvider(Settings("AuthenticationType=Instance Profile"))),
              nullptr);
}

TEST(CredentialProviderFactory, SignInTypesCheckTheirKeysAndTheSamlFactoryRefusesOthers) {
    try {
        BuildCredentialProvider(Settings("AuthenticationType=okta;UID=u;PWD=p"));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Required connection parameter is missing: idp_host");
    }
    try {
        CreateSamlCredentialsProvider(Settings("AuthenticationType=JWT"));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Authentication credential provider does not exist:JWT");
    }
}

}  // namespace
