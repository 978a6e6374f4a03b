// Account credentials: access key id, secret key, optional session token and the instant after
// which they are no longer valid. A plain copyable value; not guarded against concurrent change.
#pragma once

#include <chrono>
#include <string>

#include <tav/core/utils/date_time.h>

namespace Tav {
namespace Auth {

class TAVCredentials {
 public:
  // All texts empty; the expiration is the latest representable instant (never expires).
  TAVCredentials();
  TAVCredentials(const std::string& accessKeyId, const std::string& secretKey);
  TAVCredentials(const std::string& accessKeyId, const std::string& secretKey, const std::string& sessionToken);
  TAVCredentials(const std::string& accessKeyId, const std::string& secretKey, const std::string& sessionToken,
                 const Utils::DateTime& expiration);
  TAVCredentials(const TAVCredentials&) = default;
  TAVCredentials& operator=(const TAVCredentials&) = default;

  const std::string& GetAccessKeyId() const { return m_accessKeyId; }
  const std::string& GetSecretKey() const { return m_secretKey; }
  const std::string& GetSessionToken() const { return m_sessionToken; }
  const Utils::DateTime& GetExpiration() const { return m_expiration; }
  void SetAccessKeyId(const std::string& accessKeyId) { m_accessKeyId = accessKeyId; }
  void SetSecretKey(const std::string& secretKey) { m_secretKey = secretKey; }
  void SetSessionToken(const std::string& sessionToken) { m_sessionToken = sessionToken; }
  void SetExpiration(const Utils::DateTime& expiration) { m_expiration = expiration; }

  // Both the access key id and the secret key are empty.
  bool IsEmpty() const { return m_accessKeyId.empty() && m_secretKey.empty(); }
  // The expiration is at or before the current instant.
  bool IsExpired() const;
  bool IsExpiredOrEmpty() const { return IsEmpty() || IsExpired(); }

  // The expiration of credentials that never expire.
  static Utils::DateTime NeverExpires();

 private:
  std::string m_accessKeyId;
  std::string m_secretKey;
  std::string m_sessionToken;
  Utils::DateTime m_expiration;
};

}  // namespace Auth
}  // namespace Tav
