// Session identities of directory buckets (express zones): the identity value, the abstract
// provider that runs CreateSession for one bucket and hands out one mutex per bucket, the
// synchronous provider every client uses by default (identities cached per bucket, renewed by the
// first request that finds one within a minute of its expiry), and the asynchronous provider whose
// background thread keeps the cache fresh.
//
// No provider operation throws or returns an error: every failure gives the empty identity (empty
// keys and token, expiration at the epoch), with which the express signer leaves a request unsigned.
//
// Thread safety: GetCaskExpressIdentity may run on any number of threads. Per bucket, lookups are
// serialised by the bucket's mutex (so one CreateSession at a time per bucket and provider); lock
// order: map mutex (briefly), bucket mutex, cache lock. A provider holds a reference to its client
// and must not outlive it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <tav/core/http/http_request.h>
#include <tav/core/utils/cache/concurrent_cache.h>
#include <tav/core/utils/date_time.h>

namespace Tav {
namespace Cask {

class CaskClient;

struct CaskExpressIdentity {
  CaskExpressIdentity() = default;
  CaskExpressIdentity(std::string accessKeyId, std::string secretKey, std::string sessionToken,
                      Utils::DateTime expiration)
      : m_accessKeyId(std::move(accessKeyId)),
        m_secretKeyId(std::move(secretKey)),
        m_sessionToken(std::move(sessionToken)),
        m_expiration(expiration) {}

  const std::string& getAccessKeyId() const { return m_accessKeyId; }
  const std::string& getSecretKeyId() const { return m_secretKeyId; }
  const std::string& getSessionToken() const { return m_sessionToken; }
  const Utils::DateTime& getExpiration() const { return m_expiration; }
  bool IsEmpty() const { return m_accessKeyId.empty() && m_secretKeyId.empty() && m_sessionToken.empty(); }

 private:
  std::string m_accessKeyId;
  std::string m_secretKeyId;
  std::string m_sessionToken;
  Utils::DateTime m_expiration;
};

using CaskExpressIdentityCache = Utils::ConcurrentCache<std::string, CaskExpressIdentity>;

class CaskExpressIdentityProvider {
 public:
  explicit CaskExpressIdentityProvider(const CaskClient& client) : m_client(client) {}
  virtual ~CaskExpressIdentityProvider() = default;
  CaskExpressIdentityProvider(const CaskExpressIdentityProvider&) = delete;
  CaskExpressIdentityProvider& operator=(const CaskExpressIdentityProvider&) = delete;

  // The identity of the bucket named by the parameter "bucketName".
  virtual CaskExpressIdentity GetCaskExpressIdentity(const Http::ServiceSpecificParameters& parameters) = 0;

  // One CreateSession call for the bucket, not cached; the empty identity when it fails.
  CaskExpressIdentity getIdentity(const std::string& bucketName);
  // The bucket's mutex, created on first use and kept for the provider's life.
  std::shared_ptr<std::mutex> GetMutexForBucketName(const std::string& bucketName);

 protected:
  const CaskClient& m_client;

 private:
  std::mutex m_bucketNameMapMutex;
  std::map<std::string, std::shared_ptr<std::mutex>> m_bucketNameMutex;
};

// The provider that the default supplier of the configuration creates.
class DefaultCaskExpressIdentityProvider : public CaskExpressIdentityProvider {
 public:
  explicit DefaultCaskExpressIdentityProvider(const CaskClient& client);
  DefaultCaskExpressIdentityProvider(const CaskClient& client, std::shared_ptr<CaskExpressIdentityCache> cache);

  // The cached identity while it expires more than 60 s from now; otherwise a new one.
  CaskExpressIdentity GetCaskExpressIdentity(const Http::ServiceSpecificParameters& parameters) override;

 private:
  std::shared_ptr<CaskExpressIdentityCache> m_credentialsCache;
};

// Keeps the cache fresh from a thread of its own: every refresh period it drops the buckets nobody
// asked for during the period and renews the identities that expire within the next period.
// Destruction waits for a running pass and stops the thread.
class DefaultAsyncCaskExpressIdentityProvider : public CaskExpressIdentityProvider {
 public:
  DefaultAsyncCaskExpressIdentityProvider(const CaskClient& client, std::chrono::minutes refreshPeriod);
  DefaultAsyncCaskExpressIdentityProvider(const CaskClient& client, std::shared_ptr<CaskExpressIdentityCache> cache,
                                          std::chrono::minutes refreshPeriod);
  ~DefaultAsyncCaskExpressIdentityProvider() override;

  // The cached identity while its entry is current (no margin); otherwise a new one.
  CaskExpressIdentity GetCaskExpressIdentity(const Http::ServiceSpecificParameters& parameters) override;

  void threadSafeKeyInsert(const std::string& bucketName);
  bool threadSafeKeyHas(const std::string& bucketName);
  void threadSafeKeyEmpty();

 protected:
  // One pass of the refresh thread: drop the unused entries, renew those that expire within one
  // period, forget the used buckets. Holds no bucket mutex while it holds the cache lock.
  void refreshPass(std::chrono::minutes refreshPeriod);
  // Passes completed so far (for callers that wait for the thread).
  size_t PassesCompleted() const;

 private:
  void refreshIdentities(std::chrono::minutes refreshPeriod);

  std::shared_ptr<CaskExpressIdentityCache> m_credentialsCache;
  std::set<std::string> m_bucketNameSet;
  std::mutex m_bucketNameSetMutex;
  bool m_shouldStopBackgroundRefresh = false;
  size_t m_passes = 0;
  mutable std::mutex m_shutDownMutex;
  std::condition_variable m_shutdownCondition;
  std::unique_ptr<std::thread> m_backgroundRefreshThread;
};

}  // namespace Cask
}  // namespace Tav
