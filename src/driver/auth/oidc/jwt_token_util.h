// Stateless operations on JSON Web Tokens (RFC 7519): the payload as a map of claim texts, one claim,
// an expiry test with a safety margin and a plausibility check of an identity token received from an
// identity provider. No signature is ever verified: these are checks of structure and claims only.
//
// Thread safety: no state; every call works on its own copies.
#ifndef QUARRY_DRIVER_AUTH_OIDC_JWT_TOKEN_UTIL_H
#define QUARRY_DRIVER_AUTH_OIDC_JWT_TOKEN_UTIL_H

#include <chrono>
#include <map>
#include <string>

class JwtTokenUtil {
public:
    JwtTokenUtil() = delete;

    // One entry per top-level member of the payload object: strings as they are, integral numbers
    // as 32-bit decimal text (saturating), other numbers with six decimals, booleans as "true" or
    // "false", anything else "unsupported_type". A payload that is not an object gives an empty map.
    // Throws std::invalid_argument "Invalid JWT token" without two "." separators, and
    // std::runtime_error "Failed to decode JWT payload" or "Failed to parse JWT payload as JSON: ...".
    static std::map<std::string, std::string> DecodeJwtPayload(const std::string& token);

    // The text of one claim; throws as DecodeJwtPayload, and std::runtime_error
    // "Key '<name>' not found in JWT payload" for an absent claim.
    static std::string GetValueFromJwt(const std::string& token, const std::string& name);

    // True when now + margin is at or after the expiry (decimal seconds since the epoch, read as
    // std::stoll reads it); an unreadable expiry counts as expired. Never throws.
    static bool IsTokenExpired(const std::string& expiry, std::chrono::seconds margin);

    // True when the header names an algorithm other than "none", "aud" equals the client id and
    // "exp" lies after the current second. A rejection is logged at DEBUG with its reason. Never
    // throws.
    static bool ValidateJwtToken(const std::string& token, const std::string& clientId);
};

#endif
