// Bearer tokens of a Portico sign-on session: the access token that an interactive login left in
// the per-session token cache under the profile directory, refreshed through the OIDC token
// resource from ten minutes before its expiry (at most one attempt every 30 seconds) and written
// back to the same file.
//
// Token-cache file: <profile directory>/portico/cache/<sha1 of the session name>.json, one JSON
// object of string members ("accessToken", "expiresAt", "refreshToken", "clientId",
// "clientSecret", "registrationExpiresAt", "region", "startUrl"), each written only when it has a
// value. The file is replaced as a whole by a new file of mode 0600.
//
// Thread safety: the held token is read under the reader side of the reload lock; loading it into
// an empty provider and refreshing it run under the writer side, with the condition tested again
// after the upgrade, so one thread loads or refreshes (and writes the file) at a time.
#pragma once

#include <memory>
#include <string>

#include <tav/core/auth/bearer_token_provider.h>
#include <tav/core/utils/threading/reader_writer_lock.h>

namespace Tav {
namespace Internal {
class PorticoCredentialsClient;
}  // namespace Internal

namespace Auth {

class PorticoBearerTokenProvider : public TAVBearerTokenProviderBase {
 public:
  PorticoBearerTokenProvider();
  explicit PorticoBearerTokenProvider(const std::string& profile);
  ~PorticoBearerTokenProvider() override;

  TAVBearerToken GetTAVBearerToken() override;

  struct CachedPorticoToken {
    std::string accessToken;
    Utils::DateTime expiresAt{int64_t(0)};
    std::string refreshToken;
    std::string clientId;
    std::string clientSecret;
    Utils::DateTime registrationExpiresAt{int64_t(0)};
    std::string region;
    std::string startUrl;
  };

  // The cache file of the profile's session; all fields empty on any failure.
  CachedPorticoToken LoadAccessTokenFile() const;
  // Replaces the cache file; true when it was written completely.
  bool WriteAccessTokenFile(const CachedPorticoToken& token) const;
  // The path of the profile's cache file, or "" without a session.
  std::string CacheFilePath() const;

 private:
  void Reload();
  void RefreshFromPortico();

  std::unique_ptr<Internal::PorticoCredentialsClient> m_client;
  std::string m_profileToUse;
  TAVBearerToken m_token;
  Utils::DateTime m_lastUpdateAttempt{int64_t(0)};
  mutable Utils::Threading::ReaderWriterLock m_reloadLock;
};

// The token-cache file name of a session or start URL: 40 lower-case hex digits of its SHA-1.
std::string PorticoTokenCacheFilePath(const std::string& sessionOrStartUrl);

}  // namespace Auth
}  // namespace Tav
