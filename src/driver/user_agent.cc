#include "user_agent.h"

#include <sys/utsname.h>

#include <cstdio>

#include <tav/core/client/user_agent.h>

#include "connection_settings.h"
#include "driver_constants.h"
#include "logger.h"

namespace {

std::string BuildUserAgentText(const ConnectionSettings& settings, const char* marker) {
    std::string text = "driver-name: CorvaneQuarryODBC-\"" + std::string(DRIVER_VERSION) + "\"";
    text += " os-version: " + GetOsVersion();
    text += " plugin-name: " + settings.GetParameter("AuthenticationType");
    text += marker;
    // The SDK's own text, without a configuration: its version, the runtime, the system and the
    // build, and the execution environment and application id when the process sets them.
    text += " " + Tav::Client::ComputeUserAgentString(nullptr);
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
