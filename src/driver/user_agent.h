// The user agent that identifies the driver, the operating system and the
// sign-in method to the cloud services; it goes in front of the SDK's own
// user-agent text. Stateless; recomputed for every client configuration.
#ifndef QUARRY_DRIVER_USER_AGENT_H
#define QUARRY_DRIVER_USER_AGENT_H

#include <string>

#include <tav/core/client/client_configuration.h>

class ConnectionSettings;

// "<system name> <release> <machine>" from uname; "Linux 64" when it fails.
std::string GetOsVersion();

// driver-name: CorvaneQuarryODBC-"2.0.6.0" os-version: <os> plugin-name:
// <AuthenticationType as stored> <the SDK's ComputeUserAgentString(nullptr)>.
// A client given this text sends it whole and adds its own "api/<client name>".
std::string BuildUserAgent(const ConnectionSettings& settings);
// The same with " (QuarryTIPConvenience: true)" after the authentication type.
std::string BuildUserAgentForJwtTipPlugin(const ConnectionSettings& settings);

#endif
