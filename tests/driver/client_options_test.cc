/*
 * Checks how connection settings become the SDK's client configuration, separately for service
 * clients and for identity providers. Settings parses a connection string, an Initialize function
 * fills a ClientConfiguration from it, and the first two tests read the fields back. The last test
 * uses such a configuration for a real TLS call to a local service. The certificate test creates
 * and deletes the bundle file at the library's default path, so it must not run beside another
 * user of that path.
 */
#include "client_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <tav/core/client/core_errors.h>
#include <tav/core/client/retry_strategy.h>
#include <tav/quarry/quarry_client.h>

#include "connection_settings.h"
#include "loopback_support.h"
#include "support/fake_process.h"
#include "support/sdk_scope.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace {

// The empty second argument stands for the data source entry, so a test sees just the built-in
// defaults and its own string.
ConnectionSettings Settings(const std::string& text) {
    return ConnectionSettings(CreateAttrFromString(text), {});
}

// A switch is on only when its text is exactly "1", so "true" and "01" leave it off. Identity
// providers need both switches: UseProxyForIdP=1 without UseProxy=1 changes nothing.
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
        // The proxy's details are given in every row, so the switches alone decide whether they
        // reach the configuration.
        const ConnectionSettings s =
            Settings(std::string(c.settings) + ";ProxyHost=proxy.local;ProxyPort=3128;ProxyUID=pu;ProxyPWD=pp");
        Tav::Client::ClientConfiguration clients;
        InitializeProxyOptionsForClients(clients, s);
        // When the switch is off, the fields keep the blank values of a new configuration: no host
        // and port 0.
        EXPECT_EQ(c.clients ? "proxy.local" : "", clients.proxyHost);
        EXPECT_EQ(c.clients ? 3128u : 0u, clients.proxyPort);
        EXPECT_EQ(c.clients ? "pu" : "", clients.proxyUser);
        EXPECT_EQ(c.clients ? "pp" : "", clients.proxyPassword);
        Tav::Client::ClientConfiguration idp;
        InitializeProxyOptionsForIdP(idp, s);
        EXPECT_EQ(c.idp ? "proxy.local" : "", idp.proxyHost);
    }

    // InitializeProxyOptions is called directly, without looking at the switches. The stale values
    // show that it overwrites what was there, even with blanks, and replaces the bypass list
    // instead of adding to it.
    Tav::Client::ClientConfiguration config;
    config.proxyHost = "stale";
    config.proxyBypassHosts = Tav::Utils::Array<std::string>(1);
    config.proxyBypassHosts[0] = "stale";
    // Empty pieces are dropped before blanks are trimmed. The nothing between ",," disappears,
    // while the single space between the later commas survives the drop and is then trimmed to "",
    // which gives four entries and not three.
    InitializeProxyOptions(config, Settings("NonProxyHost= a.local,,b.local, , c.local "));
    EXPECT_EQ("", config.proxyHost);
    EXPECT_EQ(0u, config.proxyPort);
    EXPECT_EQ(
        (std::vector<std::string>{"a.local", "b.local", "", "c.local"}),
        std::vector<std::string>(config.proxyBypassHosts.GetUnderlyingData(),
                                 config.proxyBypassHosts.GetUnderlyingData() + config.proxyBypassHosts.GetLength()));
    // Too large for a 32-bit integer, so the number is refused before the port range matters.
    EXPECT_THROW(InitializeProxyOptions(config, Settings("ProxyPort=99999999999")), std::invalid_argument);
    // A port is 0 to 65535: a negative one would reach libcurl as 4294967295, which it refuses, and the
    // proxy's default port would be used instead.
    InitializeProxyOptions(config, Settings("ProxyPort=65535"));
    EXPECT_EQ(65535u, config.proxyPort);
    for (const char* port : {"ProxyPort=-1", "ProxyPort=65536"}) {
        EXPECT_THROW(InitializeProxyOptions(config, Settings(port)), std::invalid_argument) << port;
    }
}

// The two kinds of client obey different keys. Service clients verify unless VerifySSL is 0,
// false, no or off, in any letter case and with blanks around it ignored; identity providers
// verify unless SSL_Insecure is exactly "1". Neither key affects the other kind, and an unclear
// value keeps verification on.
TEST(ClientOptions, CertificateVerificationAndTrustAnchors) {
    struct Case {
        const char* settings;
        bool clients;
        bool idp;
    };
    const Case cases[] = {
        {"", true, true},  // VerifySSL defaults to 1; identity providers verified unless told otherwise
        // Service clients: off only when the value clearly asks for it.
        {"VerifySSL=0", false, true},
        {"VerifySSL=false", false, true},
        {"VerifySSL=no", false, true},
        {"VerifySSL=off", false, true},
        {"VerifySSL=FALSE", false, true},
        {"VerifySSL={ No }", false, true},
        {"VerifySSL=1", true, true},
        {"VerifySSL=true", true, true},
        {"VerifySSL=TRUE", true, true},
        {"VerifySSL=yes", true, true},
        {"VerifySSL=2", true, true},
        {"VerifySSL=abc", true, true},
        {"VerifySSL=00", true, true},
        {"VerifySSL=nope", true, true},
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
    // Confirms that the path names the bundle before the test deletes and rewrites that file.
    ASSERT_NE(std::string::npos, bundle.rfind("/cacert.pem"));
    unlink(bundle.c_str());
    // The configuration still holds /etc/quarry/ca.pem from the call above, so the empty result
    // shows that the field is reset when no bundle exists.
    InitializeClientCertificate(config, Settings("TrustedCerts="));
    EXPECT_EQ("", config.caFile);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next call looks for it. One header line is enough, since these calls do not parse the
    // certificate.
    std::ofstream(bundle) << "-----BEGIN CERTIFICATE-----\n";
    InitializeClientCertificateForIdP(config, Settings(""));
    EXPECT_EQ(bundle, config.caFile);
    // Left behind, this broken bundle would be picked up by later clients that name no
    // TrustedCerts, as in the next test.
    unlink(bundle.c_str());
}

// The service clients' options against the local query service over TLS
// with a self-signed certificate nobody trusts: the connection check's call
// (GetWorkGroup) goes through only where VerifySSL clearly says "no checks",
// or where TrustedCerts names that certificate.
TEST(ClientOptions, AnUntrustedServiceIsReachedOnlyWhenVerifySslSaysOff) {
    // Locals are destroyed in reverse order: the SDK scope ends first, then the service, then the
    // directory that holds its certificate and key. The clients live inside the loop, so they are
    // gone before the SDK stops.
    const quarry_test::TempDir dir;
    const quarry_test::TestCertificate made = quarry_test::MakeTestCertificate(dir.Path());
    const std::string& cert = made.certificate;
    const std::string& key = made.key;
    // The service and the clients share these keys, so a signature mismatch cannot be the cause of
    // a refused row.
    const char* const accessKey = "QUARRYTESTKEYID";
    const char* const secretKey = "quarry/test+secret";
    quarry_test::FakeProcess service({QUARRY_FAKES_DIR "/quarry_service.py", "--access-key", accessKey, "--secret-key",
                                      secretKey, "--lifetime", "120", "--tls-cert", cert, "--tls-key", key});
    QuarryTest::SdkScope sdk;

    const struct {
        std::string settings;
        bool reached;
    } cases[] = {
        {"VerifySSL=1", false},
        {"VerifySSL=0", true},
        {"VerifySSL=true", false},
        {"VerifySSL=TRUE", false},
        {"VerifySSL=yes", false},
        {"VerifySSL=false", true},
        {"VerifySSL=no", true},
        {"VerifySSL=", false},
        {"VerifySSL=2", false},
        {"VerifySSL=abc", false},
        {"", false},  // the default, "1"
        {"VerifySSL=1;TrustedCerts=" + cert, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Tav::Client::ClientConfiguration config;
        InitializeClientCertificate(config, Settings(c.settings));
        config.region = "us-east-1";
        config.endpointOverride = "https://127.0.0.1:" + std::to_string(service.Port());
        config.requestTimeoutMs = 10000;
        // With zero retries a refused handshake is reported after the first attempt.
        config.retryStrategy = std::make_shared<Tav::Client::DefaultRetryStrategy>(0);
        Tav::Quarry::QuarryClient client(Tav::Auth::TAVCredentials(accessKey, secretKey), config);
        const auto outcome = client.GetWorkGroup(Tav::Quarry::Model::GetWorkGroupRequest().WithWorkGroup("primary"));
        EXPECT_EQ(outcome.IsSuccess(), c.reached) << (outcome.IsSuccess() ? "" : outcome.GetError().GetMessage());
        if (!outcome.IsSuccess()) {
            // Refused before any request was read: a transport error, not the service's answer.
            EXPECT_EQ(static_cast<int>(outcome.GetError().GetErrorType()),
                      static_cast<int>(Tav::Client::CoreErrors::NETWORK_CONNECTION));
        }
    }
}

}  // namespace
