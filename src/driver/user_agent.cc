#include "user_agent.h"

#include <sys/utsname.h>

#include <cstdio>

#include "connection_settings.h"
#include "driver_constants.h"
#include "logger.h"

namespace {

// The SDK's own user-agent text (SDK name and version, operating system and
// architecture). Interim: the SDK client base provides
// Tav::Client::ComputeUserAgentString, which replaces this.
std::string SdkUserAgent() {
    std::string text = "tav-sdk-cpp/1.0.0";
    struct utsname name;
    if (uname(&name) == 0) {
        text += " os/";
        text += name.sysname;
        text += " md/arch#";
        text += name.machine;
    }
    text += " lang/c++#C++17";
    return text;
}

std::string BuildUserAgentText(const ConnectionSettings& settings, const char* marker) {
    std::string text = "driver-name: CorvaneQuarryODBC-\"" + std::string(DRIVER_VERSION) + "\"";
    text += " os-version: " + GetOsVersion();
    text += " plugin-name: " + settings.GetParameter("AuthenticationType");
    text += marker;
    text += " " + SdkUserAgent();
    return text;
}

}  // namespace

std::string GetOsVersion() {
    struct utsname name;
    if (uname(&name) != 0) return "Linux 64";
    std::string text(1024, ' ');
    const int length = std::snprintf(&text[0], text.size(), "%s %s %s", name.sysname, name.release, name.machine);
    if (length > 0 && length < 1024) text.resize(static_cast<size_t>(length));
    return text;
}

std::string BuildUserAgent(const ConnectionSettings& settings) {
    LOG_TRACE();
    return BuildUserAgentText(settings, "");
}

std::string BuildUserAgentForJwtTipPlugin(const ConnectionSettings& settings) {
    LOG_TRACE();
    return BuildUserAgentText(settings, " (QuarryTIPConvenience: true)");
}
