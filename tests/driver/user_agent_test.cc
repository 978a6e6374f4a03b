#include "user_agent.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

#include "connection_settings.h"

namespace {

TEST(UserAgent, DriverOsAndAuthenticationPieces) {
    struct utsname name;
    ASSERT_EQ(0, uname(&name));
    const std::string os = std::string(name.sysname) + " " + name.release + " " + name.machine;
    EXPECT_EQ(os, GetOsVersion());

    const std::string prefix = "driver-name: CorvaneQuarryODBC-\"2.0.6.0\" os-version: " + os + " plugin-name: ";
    ConnectionSettings defaults;
    defaults.SetDefaultValues();
    const std::string agent = BuildUserAgent(defaults);
    EXPECT_EQ(0u, agent.find(prefix + "Warden Credentials ")) << agent;
    EXPECT_GT(agent.size(), (prefix + "Warden Credentials ").size());  // the SDK's own text follows

    ConnectionSettings empty;
    EXPECT_EQ(0u, BuildUserAgent(empty).find(prefix + " ")) << BuildUserAgent(empty);  // two blanks in a row

    ConnectionSettings tip(CreateAttrFromString("AuthenticationType=JWT_TIP"), {});
    const std::string tipAgent = BuildUserAgentForJwtTipPlugin(tip);
    EXPECT_EQ(0u, tipAgent.find(prefix + "JWT_TIP (QuarryTIPConvenience: true) ")) << tipAgent;
}

}  // namespace
