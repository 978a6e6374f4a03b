// The client options that the connection settings feed into every outgoing
// HTTP client: user agent, proxy, TLS verification and trust anchors.
//
// Interim record with the fields the driver's client options fill; the SDK's
// service-client configuration replaces it (same names, same defaults) when
// the client base lands.
#ifndef QUARRY_DRIVER_CLIENT_CONFIGURATION_H
#define QUARRY_DRIVER_CLIENT_CONFIGURATION_H

#include <cstdint>
#include <string>
#include <vector>

namespace Tav {
namespace Http {
enum class Scheme { HTTP, HTTPS };
}  // namespace Http

namespace Client {

struct ClientConfiguration {
    std::string userAgent;
    Http::Scheme proxyScheme = Http::Scheme::HTTP;
    std::string proxyHost;
    uint32_t proxyPort = 0;
    std::string proxyUserName;
    std::string proxyPassword;
    std::vector<std::string> nonProxyHosts;
    bool verifySSL = true;
    std::string caPath;
    std::string caFile;
    bool allowSystemProxy = false;
};

}  // namespace Client
}  // namespace Tav

#endif
