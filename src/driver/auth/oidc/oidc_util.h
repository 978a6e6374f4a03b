// Proof Key for Code Exchange (RFC 7636, method S256) and the checks applied to an identity
// provider's addresses before they are used.
//
// Thread safety: no state; any number of threads may call these at once.
#ifndef QUARRY_DRIVER_AUTH_OIDC_OIDC_UTIL_H
#define QUARRY_DRIVER_AUTH_OIDC_OIDC_UTIL_H

#include <string>

class OidcUtil {
public:
    OidcUtil() = delete;

    // 128 base64url characters encoding 96 bytes of the cryptographic random source. Throws
    // std::system_error when the source fails.
    static std::string GenerateCodeVerifier();
    // base64url, without padding, of the verifier's SHA-256 digest (43 characters).
    static std::string GenerateCodeChallenge(const std::string& verifier);
    // An http or https URL of RFC 3986 characters that libcurl accepts as a whole; every rejection
    // is logged at ERROR. Throws std::runtime_error "Failed to initialize CURL" when libcurl cannot
    // make a URL handle.
    static bool IsURIValid(const std::string& uri);
    // An https URL, or an http URL whose host is a loopback host (localhost, 127.0.0.0/8, ::1):
    // identity-provider addresses that carry codes and tokens must not go over the network in
    // clear. A rejection is logged at ERROR.
    static bool IsSecureOrLoopback(const std::string& uri);
};

#endif
