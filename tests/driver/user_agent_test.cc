#include "user_agent.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

#include <tav/core/client/user_agent.h>

#include "connection_settings.h"
#include "support/scoped_env.h"

namespace {

using quarry_test::ScopedEnv;

TEST(UserAgent, DriverOsAndAuthenticationPieces) {
    struct utsname name;
    ASSERT_EQ(0, uname(&name));
    const std::string os = std::string(name.sysname) + " " + name.release + " " + name.machine;
    EXPECT_EQ(os, GetOsVersion());

    // The tail is the SDK's own text, computed when the agent is built: an application id and an
    // execution environment set in the process reach it.
    const ScopedEnv appId("TAV_SDK_UA_APP_ID", "Ledger Nightly");
    const ScopedEnv execEnv("TAV_EXECUTION_ENV", "batch (eu)");
    const std::string sdk = Tav::Client::ComputeUserAgentString(nullptr);
    ASSERT_NE(std::string::npos, sdk.find(" app/ledger nightly")) << sdk;

    const std::string prefix = "driver-name: CorvaneQuarryODBC-\"2.0.6.0\" os-version: " + os + " plugin-name: ";
    ConnectionSettings defaults;
    defaults.SetDefaultValues();
    EXPECT_EQ(prefix + "Warden Credentials " + sdk, BuildUserAgent(defaults));

    ConnectionSettings empty;
    EXPECT_EQ(prefix + " " + sdk, BuildUserAgent(empty));  // two blanks in a row

    ConnectionSettings tip(CreateAttrFromString("AuthenticationType=JWT_TIP"), {});
    EXPECT_EQ(prefix + "JWT_TIP (QuarryTIPConvenience: true) " + sdk, BuildUserAgentForJwtTipPlugin(tip));
}

}  // namespace
