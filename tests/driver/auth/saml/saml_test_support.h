// Shared pieces of the SAML sign-in tests: SAML responses made from role values, a suite fixture with
// the local token service (Pylon) and role service (Corbel), and a scope that turns the driver
// log on at TRACE and reads it back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tav/core/tav_sdk.h>

#include "connection_settings.h"
#include "driver/trace_log.h"
#include "logger.h"
#include "support/fake_process.h"
#include "base64.h"

namespace saml_test {

inline const char kRoleAttribute[] = "https://corvane-cloud.com/SAML/Attributes/Role";
inline const char kPylonKey[] = "AKIDPYLONCALLER";
inline const char kPylonSecret[] = "pylon/caller/secret";

inline std::string XmlEscape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

// A SAML protocol response (XML) whose role attribute holds `roles`, in order.
inline std::string SamlXml(const std::vector<std::string>& roles) {
    std::string values;
    for (const std::string& role : roles)
        values += "<saml:AttributeValue>" + XmlEscape(role) + "</saml:AttributeValue>";
    return std::string(
               "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
               "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\"><saml:Assertion><saml:AttributeStatement>"
               "<saml:Attribute Name=\"https://corvane-cloud.com/SAML/Attributes/RoleSessionName\">"
               "<saml:AttributeValue>user@example.com</saml:AttributeValue></saml:Attribute>"
               "<saml:Attribute Name=\"") +
           kRoleAttribute + "\">" + values +
           "</saml:Attribute></saml:AttributeStatement></saml:Assertion></samlp:Response>";
}

inline std::string SamlResponse(const std::vector<std::string>& roles) {
    return EncodeStringBase64(SamlXml(roles));
}

inline ConnectionSettings Settings(const std::string& connectionString) {
    return ConnectionSettings(CreateAttrFromString(connectionString), {});
}

// The local Pylon and Corbel services for a whole suite; the SDK runs for the suite, and the Pylon
// client (which signs with the default chain) finds the caller's keys in the environment.
class RoleServices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TAV_ACCESS_KEY_ID", kPylonKey, 1);
        setenv("TAV_SECRET_ACCESS_KEY", kPylonSecret, 1);
        setenv("TAV_CONFIG_FILE", "/nonexistent/quarry-test-config", 1);
        setenv("TAV_SHARED_CREDENTIALS_FILE", "/nonexistent/quarry-test-credentials", 1);
        setenv("TAV_DROVER_METADATA_DISABLED", "true", 1);
        Tav::InitAPI(s_options);
        s_pylon = new quarry_test::FakeProcess(
            {QUARRY_FAKES_DIR "/pylon_service.py", "--access-key", kPylonKey, "--secret-key", kPylonSecret});
    }
    static void TearDownTestSuite() {
        delete s_pylon;
        delete s_corbel;
        s_pylon = s_corbel = nullptr;
        Tav::ShutdownAPI(s_options);
        for (const char* name : {"TAV_ACCESS_KEY_ID", "TAV_SECRET_ACCESS_KEY", "TAV_CONFIG_FILE",
                                 "TAV_SHARED_CREDENTIALS_FILE", "TAV_DROVER_METADATA_DISABLED"}) {
            unsetenv(name);
        }
    }
    void SetUp() override {
        s_pylon->Get("/__clear");
        if (s_corbel != nullptr) CorbelCall("POST", "/__clear");
    }

    // The keys that send the role calls to the local Pylon service.
    static std::string ServiceKeys() {
        return "TavRegion=us-east-1;PylonEndpointOverride=" + s_pylon->Endpoint() + ";";
    }
    // The keys that send them to the local Corbel service instead (started on first use).
    static std::string CorbelKeys() {
        if (s_corbel == nullptr) {
            s_corbel = new quarry_test::FakeProcess({QUARRY_FAKES_DIR "/rest_json_service.py", "--service", "corbel"});
        }
        return "CorbelEnabled=1;CorbelEndpointOverride=" + s_corbel->Endpoint() + ";";
    }
    static std::string PylonRequests() { return s_pylon->Get("/__requests"); }
    static std::string CorbelRequests() { return CorbelCall("GET", "/__requests"); }

    static std::string CorbelCall(const std::string& method, const std::string& path) {
        std::string body;
        if (s_corbel == nullptr) return "[]";
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, (s_corbel->Endpoint() + path).c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);  // a fake that stops answering fails the call
        if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        return body;
    }
    static size_t Collect(char* data, size_t size, size_t count, void* target) {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    }

    static inline Tav::SDKOptions s_options;
    static inline quarry_test::FakeProcess* s_pylon = nullptr;
    static inline quarry_test::FakeProcess* s_corbel = nullptr;
};

using quarry_driver_test::TraceLog;

}  // namespace saml_test
