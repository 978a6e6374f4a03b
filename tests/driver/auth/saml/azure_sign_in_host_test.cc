// The Azure AD sign-in host: the public host unless a test moved it through the driver's overrides.
#include "auth/saml/azure_sign_in_host.h"

#include <gtest/gtest.h>

#include "driver.h"
#include "driver_overrides.h"

namespace {

TEST(AzureSignInHost, PublicHostUnlessATestMovesIt) {
    EXPECT_EQ(GetAzureAdBaseUrl(), "https://login.microsoftonline.com");
    Driver::Overrides().SetAzureAdBaseUrl("https://127.0.0.1:8443/");
    EXPECT_EQ(GetAzureAdBaseUrl(), "https://127.0.0.1:8443");
    Driver::Overrides().Clear();
    EXPECT_EQ(GetAzureAdBaseUrl(), "https://login.microsoftonline.com");
}

}  // namespace
