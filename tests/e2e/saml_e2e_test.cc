// SAML sign-ins through iODBC: the external-credentials type, which this platform refuses.
#include <gtest/gtest.h>

#include "saml_e2e_support.h"

namespace quarry_e2e {
namespace {

class ExternalCredentialsE2e : public SamlE2e {};

TEST_F(ExternalCredentialsE2e, ConnectIsRefusedWithTheWindowsOnlyMessageAndNothingIsSent) {
    // The path is given here, so the sign-in gets past the check for a missing parameter and ends
    // with the platform's refusal.
    const SamlOutcome refused = ConnectAndQuery("AuthenticationType=External Credentials;ExecutablePath=/bin/echo");
    EXPECT_EQ(refused.connect, SQL_ERROR);
    EXPECT_EQ(refused.state, "HY000");
    EXPECT_EQ(refused.message, "Only supported on Windows platform.");
    EXPECT_EQ(PylonRequests(), "[]");

    // Without ExecutablePath the missing parameter is reported instead of the platform message,
    // which shows that the parameter check comes first.
    const SamlOutcome missing = ConnectAndQuery("AuthenticationType=External Credentials");
    EXPECT_EQ(missing.connect, SQL_ERROR);
    EXPECT_EQ(missing.state, "HY000");
    EXPECT_EQ(missing.message, "Required connection parameter is missing: ExecutablePath");
}

}  // namespace
}  // namespace quarry_e2e
