/*
 * Holds a set of credentials with an expiry time, where constructors that are given no expiry use
 * a far-future one, so that expiry checks need no special case.
 */
#include <tav/core/auth/tav_credentials.h>

#include <tav/core/auth/auth_clock.h>

namespace Tav {
namespace Auth {

// The latest time the system clock can represent, which no real clock reading reaches.
Utils::DateTime TAVCredentials::NeverExpires() { return Utils::DateTime(std::chrono::system_clock::time_point::max()); }

TAVCredentials::TAVCredentials() : m_expiration(NeverExpires()) {}

TAVCredentials::TAVCredentials(const std::string& accessKeyId, const std::string& secretKey)
    : m_accessKeyId(accessKeyId), m_secretKey(secretKey), m_expiration(NeverExpires()) {}

TAVCredentials::TAVCredentials(const std::string& accessKeyId, const std::string& secretKey,
                               const std::string& sessionToken)
    : m_accessKeyId(accessKeyId), m_secretKey(secretKey), m_sessionToken(sessionToken), m_expiration(NeverExpires()) {}

TAVCredentials::TAVCredentials(const std::string& accessKeyId, const std::string& secretKey,
                               const std::string& sessionToken, const Utils::DateTime& expiration)
    : m_accessKeyId(accessKeyId), m_secretKey(secretKey), m_sessionToken(sessionToken), m_expiration(expiration) {}

// The bound is inclusive: credentials whose expiry equals the current time already count as
// expired.
bool TAVCredentials::IsExpired() const { return m_expiration <= Clock::Now(); }

}  // namespace Auth
}  // namespace Tav
