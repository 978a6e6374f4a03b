#include "client_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection_settings.h"
#include "sql_exception.h"

namespace {

ConnectionSettings Settings(const std::string& text) { return ConnectionSettings(CreateAttrFromString(text), {}); }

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
    EXPECT_EQ((std::vector<std::string>{"a.local", "b.local", "", "c.local"}),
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

TEST(Base64, PublishedVectorsAndMalformedInput) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encoded, EncodeStringBase64(plain));
        EXPECT_EQ(plain, DecodeBase64EncodedString(encoded));
    }
    for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "Zg==Zg==", "=Zg="}) {
        EXPECT_EQ("", DecodeBase64EncodedString(bad)) << bad;
    }
}

struct OutputCase {
    int kind;
    SQLRETURN rc;
    SQLSMALLINT bufferLength;
    bool withBuffer;
    SQLRETURN thrown;  // 0: nothing thrown
    const char* state;
};

TEST(ConnectOutputString, NarrowAndWideBuffers) {
    ConnectionRequest request;
    request.outputString = std::string(30, 'k');  // 30 bytes
    const OutputCase cases[] = {
        {1, SQL_SUCCESS, 10, true, SQL_SUCCESS_WITH_INFO, "01004"},
        {2, SQL_NEED_DATA, 10, true, SQL_NEED_DATA, "01004"},
        {2, SQL_SUCCESS, 10, true, SQL_SUCCESS_WITH_INFO, "01004"},
        {1, SQL_SUCCESS, 30, true, SQL_SUCCESS_WITH_INFO, "01004"},  // no room for the terminator
        {1, SQL_SUCCESS, 31, true, 0, ""},
        {1, SQL_SUCCESS, 0, false, SQL_SUCCESS_WITH_INFO, "01004"},
        {1, SQL_SUCCESS, -1, false, 0, ""},
        {1, SQL_SUCCESS, -1, true, SQL_ERROR, "HY090"},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.bufferLength));
        request.kind = static_cast<ConnectKind>(c.kind);
        unsigned char narrow[40];
        wchar_t wide[40];
        std::memset(narrow, 'x', sizeof(narrow));
        std::wmemset(wide, L'x', 40);
        SQLSMALLINT narrowLength = -7;
        SQLSMALLINT wideLength = -7;
        auto run = [&](auto* buffer, SQLSMALLINT* length) -> std::pair<SQLRETURN, std::string> {
            try {
                HandleConnectReturnCode(c.rc, request, c.withBuffer ? buffer : nullptr, c.bufferLength, length);
                return {0, ""};
            } catch (const SqlException& e) {
                return {e.getReturnCode(), e.getSqlState()};
            }
        };
        const auto narrowResult = run(narrow, &narrowLength);
        const auto wideResult = run(wide, &wideLength);
        EXPECT_EQ(c.thrown, narrowResult.first);
        EXPECT_EQ(c.state, narrowResult.second);
        EXPECT_EQ(c.thrown, wideResult.first);
        EXPECT_EQ(c.state, wideResult.second);
        if (c.thrown == SQL_ERROR) continue;
        EXPECT_EQ(30, narrowLength);
        EXPECT_EQ(30, wideLength);
        if (c.withBuffer && c.bufferLength > 0) {
            const size_t copied = std::min<size_t>(30, static_cast<size_t>(c.bufferLength) - 1);
            EXPECT_EQ(std::string(copied, 'k'), std::string(reinterpret_cast<char*>(narrow)));
            EXPECT_EQ(std::wstring(copied, L'k'), std::wstring(wide));
        }
    }

    // A failed connect writes nothing.
    unsigned char untouched[4] = {'x', 'x', 'x', 'x'};
    SQLSMALLINT length = -7;
    HandleConnectReturnCode(SQL_ERROR, request, untouched, 4, &length);
    EXPECT_EQ('x', untouched[0]);
    EXPECT_EQ(-7, length);
}

}  // namespace
