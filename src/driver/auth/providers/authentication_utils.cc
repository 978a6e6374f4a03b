/*
 * Supports sign-ins that go through a browser: it checks and opens an address, waits for the local
 * listener, makes random states and reshapes Azure assertions. An address passes IsURIValid before
 * the platform launcher sees it, and a refusal or a failed launch ends in an exception. Random
 * values start in RandomWord, are reduced without bias by GenerateRandomInteger and become
 * characters in GenerateState. WaitForServer only watches the server, so the caller has to start
 * it first.
 */
#include "auth/providers/authentication_utils.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <openssl/rand.h>

#include <platform/launch_services.h>
#include <tav/core/utils/memory/never_destroyed.h>
#include <tav/core/utils/process_exit.h>
#include <tav/core/utils/string_utils.h>

#include "auth/http/web_server.h"
#include "logger.h"

const char SERVER_TIMEOUT[] = "Timeout reached. Server couldn't start listening.";

namespace {
const char kUriCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
const char kStateAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char kSamlPrefix[] =
    "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"><samlp:Status><samlp:StatusCode "
    "Value=\"urn:oasis:names:tc:SAML:2.0:status:Success\"/></samlp:Status>";
const char kSamlSuffix[] = "</samlp:Response>";

uint32_t RandomWord() {
    uint32_t value = 0;
    // RAND_bytes reports success as 1 alone. Throwing on anything else keeps the predictable
    // initial 0 from being used as a random number.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        throw std::runtime_error("The system's random source is not available.");
    }
    return value;
}

// Owns one reference from a Core Foundation Create call and releases it on every exit from the
// scope, thrown exceptions included. A copy would release the same reference twice, so holders
// stay local and uncopied.
struct CfHolder {
    CFTypeRef object = nullptr;
    ~CfHolder() {
        if (object != nullptr) CFRelease(object);
    }
};
}  // namespace

void BrowserLauncher::LaunchBrowser(const std::string& uri) {
    if (!IsURIValid(uri)) {
        LOG_ERROR("Invalid URI: " + uri);
        throw std::invalid_argument("Invalid URI: " + uri);
    }
    LaunchBrowserImpl(uri);
}

bool BrowserLauncher::IsURIValid(const std::string& uri) const {
    if (uri.empty()) {
        LOG_ERROR("Empty URI");
        return false;
    }
    for (size_t i = 0; i < uri.size(); ++i) {
        // An embedded NUL has to be refused here, since c_str() below would hand curl only the
        // part before it.
        if (uri[i] == '\0' || std::string(kUriCharacters).find(uri[i]) == std::string::npos) {
            LOG_ERROR("Invalid character in URI at index " + std::to_string(i) + ": " + uri);
            return false;
        }
    }
    CURLU* handle = curl_url();
    if (handle == nullptr) {
        LOG_ERROR("Failed to initialize CURL");
        throw std::runtime_error("Failed to initialize CURL");
    }
    bool valid = false;
    // Stays null unless curl allocates it; curl_free accepts null, so all branches can share the
    // cleanup below.
    char* scheme = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, uri.c_str(), 0) != CURLUE_OK) {
        LOG_ERROR("CURL URI validation failed: " + uri);
    } else if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
        LOG_ERROR("Failed to extract scheme from URI: " + uri);
    } else if (std::string(scheme) == "http" || std::string(scheme) == "https") {
        valid = true;
    } else {
        LOG_ERROR("Invalid scheme in URI: " + uri);
    }
    curl_free(scheme);
    curl_url_cleanup(handle);
    return valid;
}

void MacBrowserLauncher::LaunchBrowserImpl(const std::string& uri) {
    CfHolder string;
    string.object = CFStringCreateWithCString(kCFAllocatorDefault, uri.c_str(), kCFStringEncodingUTF8);
    if (string.object == nullptr) {
        LOG_ERROR("Failed to create CFString for launch browser request");
        throw std::runtime_error("Failed to create launch browser request");
    }
    CfHolder url;
    url.object = CFURLCreateWithString(kCFAllocatorDefault, static_cast<CFStringRef>(string.object), nullptr);
    if (url.object == nullptr) {
        LOG_ERROR("Failed to validate URI for launch browser request: " + uri);
        throw std::runtime_error("Failed to validate URI for launch browser request: " + uri);
    }
    const OSStatus result = LSOpenCFURLRef(static_cast<CFURLRef>(url.object), nullptr);
    if (result == 0) return;
    if (result == kLSParamErr) {
        LOG_ERROR("Failed to validate URI when launching browser: " + uri);
        throw std::runtime_error("Failed to validate URI when launching browser: " + uri);
    }
    LOG_ERROR("Failed to invoke LSOpenCFURLRef to launch browser with return value: " + std::to_string(result));
    throw std::runtime_error("Failed to launch browser: " + std::to_string(result));
}

void LaunchBrowser(const std::string& uri) {
    static Tav::Utils::NeverDestroyed<MacBrowserLauncher> launcher;
    launcher->LaunchBrowser(uri);
}

void WaitForServer(const WEBServer& server) {
    LOG_DEBUG("[AUTH] Waiting for local web server to start");
    const auto start = std::chrono::system_clock::now();
    while (std::chrono::system_clock::now() - start < std::chrono::seconds(10)) {
        // Either outcome ends the polling early. The state is read again after the loop, so a
        // listener that came up during the last sleep still counts.
        if (server.IsListening() || server.StartFailed()) break;
        // The process's exit ends the sign-in here, before any browser is started.
        if (Tav::Utils::ProcessExit::SleepFor(std::chrono::milliseconds(100))) {
            throw std::runtime_error(Tav::Utils::ProcessExit::kRefusedMessage);
        }
    }
    if (server.IsListening()) {
        LOG_DEBUG("[AUTH] Local web server started successfully");
        return;
    }
    if (server.StartFailed()) {
        // A port someone else holds ends the sign-in here, before any browser is sent to it.
        LOG_ERROR("[AUTH] Local web server failed to start");
        throw std::runtime_error(server.GetStartFailure());
    }
    LOG_ERROR("[AUTH] Local web server failed to start within timeout period");
    throw std::runtime_error(SERVER_TIMEOUT);
}

int GenerateRandomInteger(int lower, int upper) {
    LOG_TRACE("GenerateRandomInteger");
    if (upper <= lower) return lower;
    // Widening to 64 bits keeps the full int range from overflowing: its span is 2^32, which
    // leaves no remainder below, and every draw is then accepted.
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(upper) - lower) + 1;
    // Rejection sampling: every value of the range is equally likely.
    const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % span);
    // For 0 to 35 the span is 36 and 2^32 leaves a remainder of 4, so limit is 4294967292 and the
    // top four draws are repeated; kept, they would make 0 to 3 slightly more likely.
    uint64_t draw;
    do {
        draw = RandomWord();
    } while (draw >= limit);
    return static_cast<int>(lower + static_cast<int64_t>(draw % span));
}

std::string GenerateState() {
    LOG_TRACE("GenerateState");
    const int length = GenerateRandomInteger(32, 35);
    std::string state;
    // The bounds must match the 36 characters of kStateAlphabet. At least 32 of them give over 165
    // bits of randomness.
    for (int i = 0; i < length; ++i) state += kStateAlphabet[GenerateRandomInteger(0, 35)];
    return state;
}

std::string FixAzureEncodedAssertion(std::string assertion) {
    LOG_TRACE("FixAzureEncodedAssertion");
    Tav::Utils::StringUtils::Replace(assertion, "-", "+");
    Tav::Utils::StringUtils::Replace(assertion, "&#x3d;", "=");
    Tav::Utils::StringUtils::Replace(assertion, "_", "/");
    // Padding comes last because each entity replaced above shortens the text by five characters.
    // A length of 10 leaves 2 and gains two equals signs.
    if (assertion.size() % 4 != 0) assertion.append(4 - assertion.size() % 4, '=');
    return assertion;
}

std::string WrapAzureSamlAssertion(const std::string& assertion) {
    LOG_TRACE("WrapAzureSamlAssertion");
    // The prefix leaves samlp:Response open for the suffix to close. The assertion goes in
    // verbatim, so it has to be XML already, not Base64.
    return kSamlPrefix + assertion + kSamlSuffix;
}
