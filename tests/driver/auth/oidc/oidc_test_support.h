// Helpers of the token sign-in tests: settings from a connection string, the message of what an
// action throws, unsigned JWTs built from JSON texts, and the driver log pointed at a temporary
// directory for one test.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "connection_settings.h"
#include "driver/trace_log.h"
#include "logger.h"

namespace oidc_test {

inline ConnectionSettings Settings(const std::string& connectionString) {
    return ConnectionSettings(CreateAttrFromString(connectionString), {});
}

// What `action` throws, or "no exception".
inline std::string Message(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

inline std::string Base64Url(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (i + 2 == bytes.size()) {
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// header.payload.signature with a fixed signature segment.
inline std::string Jwt(const std::string& payloadJson, const std::string& headerJson = R"({"alg":"RS256"})") {
    return Base64Url(headerJson) + "." + Base64Url(payloadJson) + ".c2lnbmF0dXJl";
}

inline long long Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using quarry_driver_test::TraceLog;

}  // namespace oidc_test

#include <sys/stat.h>

#include <sstream>
#include <vector>

#include <curl/curl.h>

#include "support/fake_process.h"
#include "support/saml_idp.h"

namespace oidc_test {

// tests/fakes/sign_in_services.py for one test, with HOME in a fresh directory (the token cache)
// and no ambient credentials. Its port speaks plain HTTP and TLS (TlsEndpoint), the server's
// certificate issued by the test authority CaFile(), which no system store holds.
class SignInServices {
public:
    SignInServices()
        : fake_({QUARRY_FAKES_DIR "/sign_in_services.py", "--cert-dir", quarry_test::IdpCertificateDir::Path()}) {
        char dir[] = "/tmp/quarry-oidc-home-XXXXXX";
        if (mkdtemp(dir) != nullptr) home_ = dir;
        const char* previous = std::getenv("HOME");
        if (previous != nullptr) previousHome_ = previous;
        setenv("HOME", home_.c_str(), 1);
        setenv("TAV_DROVER_METADATA_DISABLED", "true", 1);
        setenv("TAV_CONFIG_FILE", (home_ + "/config").c_str(), 1);
        setenv("TAV_SHARED_CREDENTIALS_FILE", (home_ + "/credentials").c_str(), 1);
        unsetenv("TAV_ACCESS_KEY_ID");
        unsetenv("TAV_SECRET_ACCESS_KEY");
    }
    ~SignInServices() {
        setenv("HOME", previousHome_.c_str(), 1);
        if (!home_.empty()) std::system(("rm -rf '" + home_ + "'").c_str());
    }
    SignInServices(const SignInServices&) = delete;
    SignInServices& operator=(const SignInServices&) = delete;

    std::string Endpoint() const { return fake_.Endpoint(); }
    int Port() const { return fake_.Port(); }
    std::string TlsEndpoint() const { return "https://127.0.0.1:" + std::to_string(fake_.Port()); }
    static std::string CaFile() { return quarry_test::SamlIdp::CaFile(); }
    const std::string& Home() const { return home_; }
    // The logged calls, one per line, then forgotten.
    std::vector<std::string> TakeCalls() const {
        std::vector<std::string> lines;
        std::istringstream text(fake_.Get("/__calls"));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        fake_.Get("/__clear");
        return lines;
    }
    // The calls that start with `prefix`.
    std::vector<std::string> TakeCalls(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& line : TakeCalls()) {
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }
    void Configure(const std::string& json) const {
        CURL* curl = curl_easy_init();
        const std::string url = Endpoint() + "/__config";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);  // a fake that stops answering fails the call
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    }
    std::string State() const { return fake_.Get("/__state"); }
    // Every endpoint override pointed at this fake, over TLS when `tls`.
    std::string Overrides(bool tls = false) const {
        const std::string e = tls ? TlsEndpoint() : Endpoint();
        return "PylonEndpointOverride=" + e + ";PorticoOIDCEndpointOverride=" + e +
               ";PorticoAdminEndpointOverride=" + e + ";EndpointOverride=" + e + ";StreamingEndpointOverride=" + e +
               ";PorticoEndpointOverride=" + e + ";TavRegion=us-east-1;";
    }

private:
    quarry_test::FakeProcess fake_;
    std::string home_;
    std::string previousHome_ = "/root";
};

}  // namespace oidc_test
