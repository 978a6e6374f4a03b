/*
 * Makes the PKCE pair and checks provider addresses. A verifier is random bytes passed through
 * UrlSafe, and its challenge is the SHA-256 digest of that verifier's text through the same
 * function. Address checks lean on libcurl's URL parser and on MacBrowserLauncher, so no URL is
 * split by hand here.
 */
#include "auth/oidc/oidc_util.h"

#include <openssl/rand.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <curl/curl.h>

#include <tav/core/utils/hashing_utils.h>

#include "auth/providers/authentication_utils.h"
#include "logger.h"

namespace {

std::string UrlSafe(const Tav::Utils::ByteBuffer& bytes) {
    // Turns standard Base64 into the URL alphabet and drops the padding: a 32-byte digest encodes
    // to 44 characters ending in one "=", which leaves 43.
    std::string text = Tav::Utils::HashingUtils::Base64Encode(bytes);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '+')
            out += '-';
        else if (c == '/')
            out += '_';
        else if (c != '=')
            out += c;
    }
    return out;
}

bool IsLoopbackHost(const std::string& host) {
    // The bracketed form is how libcurl hands back an IPv6 host.
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    // 127.0.0.0/8 in dotted decimal.
    if (host.rfind("127.", 0) != 0) return false;
    // The digit check keeps out names that merely start like an address, such as
    // "127.0.0.1.example.com".
    int dots = 0;
    for (const char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

}  // namespace

std::string OidcUtil::GenerateCodeVerifier() {
    Tav::Utils::ByteBuffer bytes(96);
    if (RAND_bytes(bytes.GetUnderlyingData(), 96) != 1) {
        throw std::system_error(std::make_error_code(std::errc::io_error), "the random source failed");
    }
    return UrlSafe(bytes);
}

std::string OidcUtil::GenerateCodeChallenge(const std::string& verifier) {
    return UrlSafe(Tav::Utils::HashingUtils::CalculateSHA256(verifier));
}

bool OidcUtil::IsURIValid(const std::string& uri) {
    return MacBrowserLauncher().IsURIValid(uri);
}

bool OidcUtil::IsSecureOrLoopback(const std::string& uri) {
    CURLU* handle = curl_url();
    if (handle == nullptr) {
        LOG_ERROR("Failed to initialize CURL");
        throw std::runtime_error("Failed to initialize CURL");
    }
    // Both start as null because the chain below stops at the first failure, and curl_free accepts
    // null.
    char* scheme = nullptr;
    char* host = nullptr;
    bool accepted = false;
    if (curl_url_set(handle, CURLUPART_URL, uri.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string schemeText = scheme;
        accepted = schemeText == "https" || (schemeText == "http" && IsLoopbackHost(host));
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(handle);
    if (!accepted) LOG_ERROR("Identity-provider address must use https (http only on a loopback host): " + uri);
    return accepted;
}
