/*
 * Splits a token at its dots, decodes base64url segments to JSON and reads the claims as text.
 * DecodeJwtPayload is the base for two others: GetValueFromJwt picks one claim from its map, and
 * ValidateJwtToken compares audience and expiry from it after looking at the header.
 * IsTokenExpired stands apart and works on an expiry text the caller already holds. The decoding
 * methods report failure by exception, while the two boolean tests turn exceptions into a result.
 */
#include "auth/oidc/jwt_token_util.h"

#include <stdexcept>

#include <tav/core/utils/base64/base64.h>
#include <tav/core/utils/json/json_serializer.h>

#include "logger.h"

namespace {

// Base64url (RFC 4648 section 5) segment to bytes; an empty result is the caller's failure.
std::string DecodeSegment(std::string segment) {
    // Base64url differs from standard base64 in these two characters and usually omits the
    // padding, so both are restored first. A segment of 6 characters gets two "=", one of 7 gets
    // one and one of 8 gets none.
    for (char& c : segment) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (segment.size() % 4 != 0) segment += '=';
    static const Tav::Utils::Base64::Base64 coder;
    const Tav::Utils::ByteBuffer bytes = coder.Decode(segment);
    // The explicit length keeps zero bytes inside the decoded data, where a plain C string would
    // end at the first.
    return std::string(reinterpret_cast<const char*>(bytes.GetUnderlyingData()), bytes.GetLength());
}

// Up to the first NUL, as the claims map keeps texts.
std::string UpToNul(const std::string& text) {
    // Without a NUL, find gives npos and substr returns the whole text.
    return text.substr(0, text.find('\0'));
}

int64_t CurrentSecond() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::map<std::string, std::string> JwtTokenUtil::DecodeJwtPayload(const std::string& token) {
    const size_t first = token.find('.');
    const size_t second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
    if (second == std::string::npos) throw std::invalid_argument("Invalid JWT token");
    // Takes what lies between the first two dots: in "aa.bbbb.cc" they stand at 2 and 7, which
    // gives 4 characters from index 3.
    const std::string payload = DecodeSegment(token.substr(first + 1, second - first - 1));
    if (payload.empty()) throw std::runtime_error("Failed to decode JWT payload");
    Tav::Utils::Json::JsonValue json(payload);
    if (!json.WasParseSuccessful()) {
        throw std::runtime_error("Failed to parse JWT payload as JSON: " + json.GetErrorMessage());
    }
    std::map<std::string, std::string> claims;
    // Each member becomes text by its JSON type: 1.5 turns into "1.500000" and true into "true".
    // Arrays, objects and null keep their name with a marker text, so such a claim still counts as
    // present.
    for (const auto& [name, value] : json.View().GetAllObjects()) {
        const std::string key = UpToNul(name);
        std::string text;
        if (value.IsString()) {
            text = UpToNul(value.AsString());
        } else if (value.IsIntegerType()) {
            text = std::to_string(value.AsInteger());
        } else if (value.IsFloatingPointType()) {
            text = std::to_string(value.AsDouble());
        } else if (value.IsBool()) {
            text = value.AsBool() ? "true" : "false";
        } else {
            LOG_DEBUG("Unsupported JSON value type for key '" + key + "'");
            text = "unsupported_type";
        }
        claims[key] = text;
    }
    return claims;
}

std::string JwtTokenUtil::GetValueFromJwt(const std::string& token, const std::string& name) {
    const std::map<std::string, std::string> claims = DecodeJwtPayload(token);
    const auto found = claims.find(name);
    if (found == claims.end()) throw std::runtime_error("Key '" + name + "' not found in JWT payload");
    return found->second;
}

bool JwtTokenUtil::IsTokenExpired(const std::string& expiry, std::chrono::seconds margin) {
    try {
        const long long seconds = std::stoll(expiry);
        const auto expiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
        // The margin moves the present forward: with expiry 1000 and a margin of 120 s, the token
        // counts as expired from second 880 on.
        const bool expired = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() +
                                                                                     margin) >= expiresAt;
        LOG_DEBUG("Token expiration time: " + std::to_string(seconds) +
                  ", is_expired: " + (expired ? "true" : "false"));
        return expired;
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Failed to parse expiration timestamp: ") + e.what());
        return true;
    }
}

bool JwtTokenUtil::ValidateJwtToken(const std::string& token, const std::string& clientId) {
    auto reject = [](const char* reason) {
        LOG_DEBUG(reason);
        return false;
    };
    // One dot is enough to cut out the header. A missing second dot shows up later, when
    // DecodeJwtPayload throws and the catch block turns that into a rejection.
    const size_t dot = token.find('.');
    if (dot == std::string::npos) return reject("Invalid JWT token structure");
    try {
        const std::string header = DecodeSegment(token.substr(0, dot));
        if (header.empty()) return reject("Failed to decode JWT token");
        Tav::Utils::Json::JsonValue json(header);
        if (!json.WasParseSuccessful()) return reject("Failed to parse JWT token");
        const Tav::Utils::Json::JsonView view = json.View();
        if (!view.ValueExists("alg")) return reject("Missing alg key in JWT token");
        const std::string algorithm = view.GetString("alg");
        if (algorithm.empty() || algorithm == "none") return reject("Missing alg key in JWT token");

        const std::map<std::string, std::string> claims = DecodeJwtPayload(token);
        const auto audience = claims.find("aud");
        if (audience == claims.end()) return reject("Missing aud key in JWT token");
        if (audience->second != clientId) return reject("aud key in JWT token does not match client id");
        const auto expiry = claims.find("exp");
        if (expiry == claims.end()) return reject("Missing exp key in JWT token");
        // No margin applies here: a token with "exp" 1000 passes at second 999 and is rejected at
        // 1000. A text that std::stoll cannot read throws and is rejected below.
        if (CurrentSecond() >= std::stoll(expiry->second)) return reject("Already expired JWT token");
        return true;
    } catch (const std::exception& e) {
        LOG_DEBUG(std::string("Exception occurred while validating JWT token: ") + e.what());
        return false;
    }
}
