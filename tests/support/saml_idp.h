// The loopback identity provider of the SAML sign-in tests (tests/fakes/saml_idp.py) over TLS, for the
// life of the object, with the control calls of its interface. Its certificate authority (CaFile())
// is made once per test program and is what the driver's TrustedCerts names; the IdP-specific pages
// come from plugin files of tests/fakes (e.g. "saml_idp_okta.py").
//
// Needs QUARRY_FAKES_DIR (the tests/fakes folder) from the build.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "support/fake_process.h"
#include "support/temp_dir.h"

namespace quarry_test {

// The folder of the IdP's certificates, made on first use and removed when the program ends.
class IdpCertificateDir {
  public:
    static const std::string &Path() {
        static const TempDir dir;
        return dir.Path();
    }
};

class SamlIdp {
  public:
    // `plugins`: file names under tests/fakes whose pages the IdP serves.
    explicit SamlIdp(const std::vector<std::string> &plugins = {}) : m_process(Args(plugins)) {}

    int Port() const { return m_process.Port(); }
    // "127.0.0.1:<port>": what idp_host holds for the sign-ins that put no port of their own in URLs.
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(Port()); }
    std::string Url(const std::string &path = "") const { return "https://" + HostPort() + path; }
    static std::string CaFile() { return IdpCertificateDir::Path() + "/ca.pem"; }

    // Every request received, as the JSON text of the fake.
    std::string Requests() const { return Call("GET", "/__requests", ""); }
    void Clear() const { Call("POST", "/__clear", ""); }
    // A JSON object merged into the fake's configuration.
    void Configure(const std::string &json) const { Call("POST", "/__config", json); }
    // A static page (the JSON of the fake's "/__page" call).
    void AddPage(const std::string &json) const { Call("POST", "/__page", json); }

    // One call over TLS, verified with the test CA; the body of the reply.
    std::string Call(const std::string &method, const std::string &path, const std::string &body) const {
        std::string reply;
        CURL *curl = curl_easy_init();
        if (curl == nullptr)
            throw std::runtime_error("curl_easy_init failed");
        const std::string url = Url(path);
        const std::string ca = CaFile();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L); // a fake that stops answering fails the call
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        if (method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        const CURLcode rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK)
            throw std::runtime_error(std::string("IdP control call failed: ") + curl_easy_strerror(rc));
        return reply;
    }

  private:
    static std::vector<std::string> Args(const std::vector<std::string> &plugins) {
        std::vector<std::string> args = {QUARRY_FAKES_DIR "/saml_idp.py", "--cert-dir", IdpCertificateDir::Path()};
        for (const std::string &plugin : plugins) {
            args.push_back("--plugin");
            args.push_back(QUARRY_FAKES_DIR "/" + plugin);
        }
        return args;
    }
    static size_t Collect(char *data, size_t size, size_t count, void *target) {
        static_cast<std::string *>(target)->append(data, size * count);
        return size * count;
    }

    FakeProcess m_process;
};

} // namespace quarry_test
