// Express-zone session identities: CreateSession per bucket, the per-bucket mutexes, and the
// synchronous and asynchronous providers over the identity cache.
#include <tav/cask/cask_express_identity_provider.h>

#include <utility>
#include <vector>

#include <tav/cask/cask_client.h>
#include <tav/cask/model/create_session_request.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Cask {

namespace {

const char LOG_TAG[] = "CaskExpressIdentityProvider";
const char BUCKET_NAME[] = "bucketName";
const size_t CACHE_SIZE = 100;
// One minute: the synchronous provider replaces an identity that has less than this left.
const int64_t RENEWAL_MARGIN_MS = 60000;
// Five minutes, assumed when the CreateSession reply carries no expiration.
const int64_t DEFAULT_LIFETIME_MS = 300000;

// The bucket the parameters name; false (with the Error line) when they name none.
bool BucketOf(const Http::ServiceSpecificParameters& parameters, std::string& bucket) {
  const auto found = parameters.parameterMap.find(BUCKET_NAME);
  if (found == parameters.parameterMap.end()) {
    TAV_LOG_ERROR(LOG_TAG, "property bucketName Required to make call");
    return false;
  }
  bucket = found->second;
  return true;
}

// The result is negative once the expiration has passed.
std::chrono::milliseconds Remaining(const CaskExpressIdentity& identity) {
  return std::chrono::milliseconds(identity.getExpiration().Millis() - Utils::DateTime::CurrentTimeMillis());
}

}  // namespace

// Makes one CreateSession call, without touching the cache. A failure is logged and comes back as
// a default-constructed identity, so callers get no separate error signal. The callers hold the
// bucket's mutex, which keeps a provider from opening two sessions for one bucket at the same
// time.
CaskExpressIdentity CaskExpressIdentityProvider::getIdentity(const std::string& bucketName) {
  Model::CreateSessionRequest request;
  request.SetBucket(bucketName);
  const Model::CreateSessionOutcome outcome = m_client.CreateSession(request);
  if (!outcome.IsSuccess()) {
    TAV_LOG_ERROR(LOG_TAG, "Failed to make CaskExpress Connect Call");
    return CaskExpressIdentity();
  }
  const auto& credentials = outcome.GetResult().GetCredentials();
  const Utils::DateTime expiration = credentials.ExpirationHasBeenSet()
                                         ? credentials.GetExpiration()
                                         : Utils::DateTime(Utils::DateTime::CurrentTimeMillis() + DEFAULT_LIFETIME_MS);
  return CaskExpressIdentity(credentials.GetAccessKeyId(), credentials.GetSecretAccessKey(),
                             credentials.GetSessionToken(), expiration);
}

// Hands out the same mutex for the same bucket name each time, creating it on first use. The map's
// own mutex is held only for this lookup; the caller locks the bucket's mutex after the return, so
// a slow CreateSession for one bucket does not hold up the others.
std::shared_ptr<std::mutex> CaskExpressIdentityProvider::GetMutexForBucketName(const std::string& bucketName) {
  std::lock_guard<std::mutex> lock(m_bucketNameMapMutex);
  auto& slot = m_bucketNameMutex[bucketName];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// ---- synchronous provider

DefaultCaskExpressIdentityProvider::DefaultCaskExpressIdentityProvider(const CaskClient& client)
    : DefaultCaskExpressIdentityProvider(client, std::make_shared<CaskExpressIdentityCache>(CACHE_SIZE)) {}

DefaultCaskExpressIdentityProvider::DefaultCaskExpressIdentityProvider(const CaskClient& client,
                                                                       std::shared_ptr<CaskExpressIdentityCache> cache)
    : CaskExpressIdentityProvider(client), m_credentialsCache(std::move(cache)) {}

// The bucket's mutex is held from the cache lookup through the store. A second thread asking for
// the same bucket therefore waits, and then finds the identity that the first one stored instead
// of opening another session.
CaskExpressIdentity DefaultCaskExpressIdentityProvider::GetCaskExpressIdentity(
    const Http::ServiceSpecificParameters& parameters) {
  std::string bucket;
  if (!BucketOf(parameters, bucket)) return CaskExpressIdentity();
  const std::shared_ptr<std::mutex> bucketMutex = GetMutexForBucketName(bucket);
  std::lock_guard<std::mutex> lock(*bucketMutex);
  CaskExpressIdentity identity;
  // A cached identity is reused only with at least the renewal margin left. One that expires in
  // 90000 ms passes, as 30000 ms remain after the margin; one that expires in 59999 ms is
  // replaced.
  if (m_credentialsCache->Get(bucket, identity) &&
      identity.getExpiration().Millis() - RENEWAL_MARGIN_MS >= Utils::DateTime::CurrentTimeMillis()) {
    return identity;
  }
  identity = getIdentity(bucket);
  m_credentialsCache->Put(bucket, identity, Remaining(identity));
  return identity;
}

// ---- asynchronous provider

DefaultAsyncCaskExpressIdentityProvider::DefaultAsyncCaskExpressIdentityProvider(const CaskClient& client,
                                                                                 std::chrono::minutes refreshPeriod)
    : DefaultAsyncCaskExpressIdentityProvider(client, std::make_shared<CaskExpressIdentityCache>(CACHE_SIZE),
                                              refreshPeriod) {}

DefaultAsyncCaskExpressIdentityProvider::DefaultAsyncCaskExpressIdentityProvider(
    const CaskClient& client, std::shared_ptr<CaskExpressIdentityCache> cache, std::chrono::minutes refreshPeriod)
    : CaskExpressIdentityProvider(client), m_credentialsCache(std::move(cache)) {
  // The thread starts in the constructor body, when the members are already initialised, because
  // its first pass uses the cache and the bucket set at once.
  m_backgroundRefreshThread.reset(new std::thread([this, refreshPeriod]() { refreshIdentities(refreshPeriod); }));
}

DefaultAsyncCaskExpressIdentityProvider::~DefaultAsyncCaskExpressIdentityProvider() {
  {
    // Setting the flag under the mutex that the refresh thread waits with means the wake-up cannot
    // fall between its check and its wait. The thread keeps this mutex during a pass, so
    // destruction waits for a running pass to end.
    std::lock_guard<std::mutex> lock(m_shutDownMutex);
    m_shouldStopBackgroundRefresh = true;
    m_shutdownCondition.notify_all();
  }
  // The join comes after the lock is released, since the refresh thread must take the mutex again
  // to leave its wait.
  if (m_backgroundRefreshThread && m_backgroundRefreshThread->joinable()) m_backgroundRefreshThread->join();
}

// Works like the synchronous lookup but applies no renewal margin to a cached identity; renewing
// ahead of expiry is left to refreshPass.
CaskExpressIdentity DefaultAsyncCaskExpressIdentityProvider::GetCaskExpressIdentity(
    const Http::ServiceSpecificParameters& parameters) {
  std::string bucket;
  if (!BucketOf(parameters, bucket)) return CaskExpressIdentity();
  // The bucket is recorded before the cache is consulted, so hits count as use as well. Otherwise
  // the next pass would drop an identity that is served from the cache.
  threadSafeKeyInsert(bucket);
  const std::shared_ptr<std::mutex> bucketMutex = GetMutexForBucketName(bucket);
  std::lock_guard<std::mutex> lock(*bucketMutex);
  CaskExpressIdentity identity;
  if (m_credentialsCache->Get(bucket, identity)) return identity;
  identity = getIdentity(bucket);
  m_credentialsCache->Put(bucket, identity, Remaining(identity));
  return identity;
}

void DefaultAsyncCaskExpressIdentityProvider::threadSafeKeyInsert(const std::string& bucketName) {
  std::lock_guard<std::mutex> lock(m_bucketNameSetMutex);
  m_bucketNameSet.insert(bucketName);
}

bool DefaultAsyncCaskExpressIdentityProvider::threadSafeKeyHas(const std::string& bucketName) {
  std::lock_guard<std::mutex> lock(m_bucketNameSetMutex);
  return m_bucketNameSet.count(bucketName) != 0;
}

void DefaultAsyncCaskExpressIdentityProvider::threadSafeKeyEmpty() {
  std::lock_guard<std::mutex> lock(m_bucketNameSetMutex);
  m_bucketNameSet.clear();
}

// Waits while a pass is running, because the refresh thread holds this mutex throughout, so the
// count covers finished passes only.
size_t DefaultAsyncCaskExpressIdentityProvider::PassesCompleted() const {
  std::lock_guard<std::mutex> lock(m_shutDownMutex);
  return m_passes;
}

// Drops identities of buckets not in the used set, renews those close to expiry, then empties the
// set to start a new round. A bucket last looked up between two passes is kept by the later pass
// and dropped by the one after it.
void DefaultAsyncCaskExpressIdentityProvider::refreshPass(std::chrono::minutes refreshPeriod) {
  // Removal looks at the used-bucket set alone. A lookup that records its bucket takes and releases
  // that set's mutex before anything else, so taking it inside the cache lock cannot wait in a cycle.
  m_credentialsCache->Filter([this](const std::string& bucket, const CaskExpressIdentityCache::CacheType::Value&) {
    return !threadSafeKeyHas(bucket);
  });
  // Renewal decides from a snapshot taken under the cache lock and renews each bucket under its own
  // mutex outside that lock, in the lookup's own lock order (bucket mutex, then cache lock).
  std::vector<std::string> due;
  const int64_t period = static_cast<int64_t>(refreshPeriod.count()) * 60000;
  m_credentialsCache->Transform(
      [&](const std::string& bucket, const CaskExpressIdentityCache::CacheType::Value& value) {
        const int64_t expires = value.val.getExpiration().Millis();
        // Due means expiring within one period. With a period of 60000 and the clock at 1000000,
        // an expiration of 1050000 is due (990000 is below the clock) and 1070000 is not. The
        // first test leaves out expirations no larger than the period itself, so the difference
        // stays positive.
        if (period < expires && expires - period < Utils::DateTime::CurrentTimeMillis()) due.push_back(bucket);
        // Each value goes back unchanged, as the transform serves only to visit the entries.
        return value;
      });
  for (const std::string& bucket : due) {
    const std::shared_ptr<std::mutex> bucketMutex = GetMutexForBucketName(bucket);
    std::lock_guard<std::mutex> lock(*bucketMutex);
    const CaskExpressIdentity identity = getIdentity(bucket);
    m_credentialsCache->Put(bucket, identity, Remaining(identity));
  }
  threadSafeKeyEmpty();
}

// Runs the first pass at once and then one after each wait. The mutex is held throughout except
// inside the wait, which is where the destructor and PassesCompleted get their turn.
void DefaultAsyncCaskExpressIdentityProvider::refreshIdentities(std::chrono::minutes refreshPeriod) {
  std::unique_lock<std::mutex> lock(m_shutDownMutex);
  while (!m_shouldStopBackgroundRefresh) {
    refreshPass(refreshPeriod);
    ++m_passes;
    m_shutdownCondition.notify_all();
    // The period counts from the end of the pass, on the steady clock, so changes to the wall
    // clock do not shift it. The predicate sends the thread back to waiting if it wakes early
    // without a stop request.
    const auto deadline = std::chrono::steady_clock::now() + refreshPeriod;
    m_shutdownCondition.wait_until(lock, deadline, [this] { return m_shouldStopBackgroundRefresh; });
  }
}

}  // namespace Cask
}  // namespace Tav
