// Client options built from the connection settings: proxy, TLS and trust
// anchors.
//
// Two forms of options: service clients (proxy when UseProxy is "1";
// certificates verified unless VerifySSL clearly says off: "0", "false", "no"
// or "off" in any letter case, so that "true", "yes" or a typo keep it on) and
// identity-provider requests (proxy only when UseProxy and UseProxyForIdP are
// both "1"; certificates verified unless SSL_Insecure is "1"). Turning
// verification off logs a WARN line. Trust anchors: TrustedCerts when set,
// else "cacert.pem" beside the driver library when that file exists, else
// the system store (empty CA file).
//
// Stateless; each settings read takes the settings' mutex for that read.
#ifndef QUARRY_DRIVER_CLIENT_OPTIONS_H
#define QUARRY_DRIVER_CLIENT_OPTIONS_H

#include <string>

#include <tav/core/client/client_configuration.h>

class ConnectionSettings;

// Writes proxy host, password, user, port and the non-proxy hosts
// unconditionally. Throws std::invalid_argument for a ProxyPort that is not
// a whole number in range.
void InitializeProxyOptions(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings);
void InitializeProxyOptionsForClients(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings);
void InitializeProxyOptionsForIdP(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings);

// "<directory of the driver library>/cacert.pem"; "" when the library's
// path is unknown.
std::string GetDefaultCertificate();
// The trust anchors file of both forms: TrustedCerts, else the bundle beside
// the library when it exists, else "" (the system store).
std::string TrustAnchorFile(const ConnectionSettings& settings);
// Whether the service clients, or the identity-provider requests, verify the
// server's certificate (the rules above; what the two functions below set).
bool ServiceClientsVerifyPeer(const ConnectionSettings& settings);
bool IdentityProviderVerifiesPeer(const ConnectionSettings& settings);
void InitializeClientCertificate(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings);
void InitializeClientCertificateForIdP(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings);

#endif
