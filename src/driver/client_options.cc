/*
 * Translates connection settings into the proxy and TLS fields of an SDK client configuration.
 * Service clients and identity-provider requests each have their own entry points, which differ in
 * the switches they consult and then share the same proxy writer and the same choice of trust
 * anchors. The proxy functions leave the configuration untouched when their switches are off,
 * while the certificate functions always write both the verify flag and the CA file.
 */
#include "client_options.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "connection_settings.h"
#include "logger.h"
#include "text_utils.h"

namespace {

// Pieces between the commas; empty pieces are dropped.
std::vector<std::string> SplitOnComma(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // The last piece has no comma, so the end of the text stands in for one; start then becomes
    // size + 1 and ends the loop. "a,,b" gives "a" and "b", and an empty text gives no pieces.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return pieces;
}

// stat follows symbolic links, so a link to a regular file counts, while a directory does not.
bool FileExists(const std::string& path) {
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string TrustAnchorFile(const ConnectionSettings& settings) {
    // A configured path is returned without checking that the file exists; only the bundle beside
    // the library is tested.
    if (!settings.IsParamMissing("TrustedCerts")) return settings.GetParameter("TrustedCerts");
    const std::string bundle = GetDefaultCertificate();
    return FileExists(bundle) ? bundle : std::string();
}

bool ServiceClientsVerifyPeer(const ConnectionSettings& settings) {
    // Off only on a clear request ("0", "false", "no", "off"): "true", a typo
    // or an empty value must never connect to a service nobody vouches for.
    return !settings.IsSwitchedOff("VerifySSL");
}

bool IdentityProviderVerifiesPeer(const ConnectionSettings& settings) {
    // Identity-provider requests carry passwords: verified unless the user
    // turns it off explicitly.
    return !settings.GetAsBool("SSL_Insecure");
}

void InitializeProxyOptions(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings) {
    LOG_TRACE();
    config.proxyHost = settings.GetParameter("ProxyHost");
    config.proxyPassword = settings.GetParameter("ProxyPWD");
    config.proxyUser = settings.GetParameter("ProxyUID");
    // A bad port throws here, after host, password and user have already been written to config.
    config.proxyPort = static_cast<uint32_t>(settings.GetAsInteger("ProxyPort"));
    std::vector<std::string> hosts;
    for (const std::string& piece : SplitOnComma(settings.GetParameter("NonProxyHost")))
        hosts.push_back(TrimBlanks(piece));
    // The array is sized up front and filled by index, so the trimmed hosts are gathered in a
    // vector first to learn their number.
    Tav::Utils::Array<std::string> bypass(hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i) bypass[i] = std::move(hosts[i]);
    config.proxyBypassHosts = std::move(bypass);
}

void InitializeProxyOptionsForClients(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings) {
    LOG_TRACE();
    if (settings.GetAsBool("UseProxy")) InitializeProxyOptions(config, settings);
}

void InitializeProxyOptionsForIdP(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings) {
    LOG_TRACE();
    if (settings.GetAsBool("UseProxy") && settings.GetAsBool("UseProxyForIdP")) {
        InitializeProxyOptions(config, settings);
    }
}

std::string GetDefaultCertificate() {
    Dl_info info;
    std::memset(&info, 0, sizeof(info));
    // The function looks up its own address, which yields the path of the library that contains it
    // rather than that of the host program.
    if (dladdr(reinterpret_cast<void*>(&GetDefaultCertificate), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    // A bare file name gives no directory to search, so the answer is empty instead of a path
    // relative to the working directory. "/opt/drv/lib.so" gives "/opt/drv/cacert.pem".
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash) + "/cacert.pem";
}

void InitializeClientCertificate(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings) {
    LOG_TRACE();
    const bool verify = ServiceClientsVerifyPeer(settings);
    if (!verify) LOG_WARN("TLS certificate verification is off for service clients (VerifySSL turns it off)");
    // The CA path itself is kept out of the log; only the verify flag is shown.
    LOG_TRACE("CA cert: <redacted>, Verify SSL", verify);
    config.verifyTlsPeer = verify;
    config.caFile = TrustAnchorFile(settings);
}

void InitializeClientCertificateForIdP(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings) {
    LOG_TRACE();
    const bool verify = IdentityProviderVerifiesPeer(settings);
    if (!verify) LOG_WARN("TLS certificate verification is off for identity-provider requests (SSL_Insecure=1)");
    LOG_TRACE("CA cert: <redacted>, Verify SSL", verify);
    config.verifyTlsPeer = verify;
    config.caFile = TrustAnchorFile(settings);
}
