#include "client_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection_settings.h"

namespace {

ConnectionSettings Settings(const std::string& text) {
    return ConnectionSettings(CreateAttrFromString(text), {});
}

TEST(ClientOptions, ProxyForServiceClientsAndIdentityProviders) {
    struct Case {
        const char* settings;
        bool clients;
        bool idp;
    };
    const Case cases[] = {
        {"UseProxy=1;UseProxyForIdP=1", true, true},
        {"UseProxy=1", true, false},
        {"UseProxyForIdP=1", false, false},
        {"UseProxy=true;UseProxyForIdP=1", false, false},
        {"UseProxy=01", false, false},
        {"UseProxy=1;UseProxyForIdP=yes", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        const ConnectionSettings s =
            Settings(std::string(c.settings) + ";ProxyHost=proxy.local;ProxyPort=3128;ProxyUID=pu;ProxyPWD=pp");
        Tav::Client::ClientConfiguration clients;
        InitializeProxyOptionsForClients(clients, s);
        EXPECT_EQ(c.clients ? "proxy.local" : "", clients.proxyHost);
        EXPECT_EQ(c.clients ? 3128u : 0u, clients.proxyPort);
        EXPECT_EQ(c.clients ? "pu" : "", clients.proxyUser);
        EXPECT_EQ(c.clients ? "pp" : "", clients.proxyPassword);
        Tav::Client::ClientConfiguration idp;
        InitializeProxyOptionsForIdP(idp, s);
        EXPECT_EQ(c.idp ? "proxy.local" : "", idp.proxyHost);
    }

    Tav::Client::ClientConfiguration config;
    config.proxyHost = "stale";
    config.proxyBypassHosts = Tav::Utils::Array<std::string>(1);
    config.proxyBypassHosts[0] = "stale";
    InitializeProxyOptions(config, Settings("NonProxyHost= a.local,,b.local, , c.local "));
    EXPECT_EQ("", config.proxyHost);
    EXPECT_EQ(0u, config.proxyPort);
    EXPECT_EQ(
        (std::vector<std::string>{"a.local", "b.local", "", "c.local"}),
        std::vector<std::string>(config.proxyBypassHosts.GetUnderlyingData(),
                                 config.proxyBypassHosts.GetUnderlyingData() + config.proxyBypassHosts.GetLength()));
    EXPECT_THROW(InitializeProxyOptions(config, Settings("ProxyPort=99999999999")), std::invalid_argument);
}

TEST(ClientOptions, CertificateVerificationAndTrustAnchors) {
    struct Case {
        const char* settings;
        bool clients;
        bool idp;
    };
    const Case cases[] = {
        {"", true, true},  // VerifySSL defaults to 1; identity providers verified unless told otherwise
        {"VerifySSL=0", false, true},
        {"VerifySSL=true", false, true},
        {"VerifySSL=", true, true},
        {"SSL_Insecure=1", true, false},
        {"SSL_Insecure=0", true, true},
        {"SSL_Insecure=true", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        const ConnectionSettings s = Settings(c.settings);
        Tav::Client::ClientConfiguration clients;
        InitializeClientCertificate(clients, s);
        EXPECT_EQ(c.clients, clients.verifyTlsPeer);
        Tav::Client::ClientConfiguration idp;
        InitializeClientCertificateForIdP(idp, s);
        EXPECT_EQ(c.idp, idp.verifyTlsPeer);
    }

    Tav::Client::ClientConfiguration config;
    InitializeClientCertificate(config, Settings("TrustedCerts=/etc/quarry/ca.pem"));
    EXPECT_EQ("/etc/quarry/ca.pem", config.caFile);

    // Without TrustedCerts: the bundle beside the library when present,
    // else the system store.
    const std::string bundle = GetDefaultCertificate();
    ASSERT_NE(std::string::npos, bundle.rfind("/cacert.pem"));
    unlink(bundle.c_str());
    InitializeClientCertificate(config, Settings("TrustedCerts="));
    EXPECT_EQ("", config.caFile);
    std::ofstream(bundle) << "-----BEGIN CERTIFICATE-----\n";
    InitializeClientCertificateForIdP(config, Settings(""));
    EXPECT_EQ(bundle, config.caFile);
    unlink(bundle.c_str());
}

}  // namespace
