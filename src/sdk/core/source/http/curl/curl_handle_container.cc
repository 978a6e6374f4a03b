#include <tav/core/http/curl/curl_handle_container.h>

#include <algorithm>

#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Http {

namespace {
const char kLogTag[] = "CurlHandleContainer";

// The most a handle reads from its connection at once. libcurl's own 16 KiB makes a result body of
// a few megabytes cost thousands of receive calls, and as many waits for the socket, each a system
// call; a quarter of a megabyte takes what the socket holds in a few calls and still stays in the
// processor's cache while the body is copied out of it.
constexpr long kReceiveBufferBytes = 256 * 1024;
}  // namespace

CurlHandleContainer::CurlHandleContainer(unsigned maxSize, long httpRequestTimeout, long connectTimeout,
                                         bool enableTcpKeepAlive, unsigned long tcpKeepAliveInterval, long lowSpeedTime,
                                         unsigned long lowSpeedLimit, Version version)
    : m_maxPoolSize(maxSize),
      m_httpRequestTimeout(httpRequestTimeout),
      m_connectTimeout(connectTimeout),
      m_enableTcpKeepAlive(enableTcpKeepAlive),
      m_tcpKeepAliveInterval(tcpKeepAliveInterval),
      m_lowSpeedTime(lowSpeedTime),
      m_lowSpeedLimit(lowSpeedLimit),
      m_poolSize(0),
      m_version(version) {
  TAV_LOGSTREAM_INFO(kLogTag, "Initializing CurlHandleContainer with size " << maxSize);
}

CurlHandleContainer::~CurlHandleContainer() {
  TAV_LOGSTREAM_INFO(kLogTag, "Cleaning up CurlHandleContainer.");
  // The count is read afresh at every wake-up: a replacement that failed meanwhile lowers it.
  for (CURL* handle : m_handleContainer.ShutdownAndWaitFor([this] { return static_cast<size_t>(m_poolSize.load()); })) {
    TAV_LOGSTREAM_DEBUG(kLogTag, "Cleaning up " << handle);
    curl_easy_cleanup(handle);
  }
}

CURL* CurlHandleContainer::AcquireCurlHandle() {
  TAV_LOGSTREAM_DEBUG(kLogTag, "Attempting to acquire curl connection.");
  if (!m_handleContainer.HasResourcesAvailable()) {
    TAV_LOGSTREAM_DEBUG(kLogTag, "No current connections available in pool. Attempting to create new connections.");
    CheckAndGrowPool();
  }
  CURL* handle = m_handleContainer.Acquire();
  TAV_LOGSTREAM_DEBUG(kLogTag, "Connection has been released. Continuing.");
  TAV_LOGSTREAM_DEBUG(kLogTag, "Returning connection handle " << handle);
  return handle;
}

void CurlHandleContainer::ReleaseCurlHandle(CURL* handle) {
  if (handle == nullptr) return;
  curl_easy_setopt(handle, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
  curl_easy_reset(handle);
  SetDefaultOptionsOnHandle(handle);
  TAV_LOGSTREAM_DEBUG(kLogTag, "Releasing curl handle " << handle);
  m_handleContainer.Release(handle);
  TAV_LOGSTREAM_DEBUG(kLogTag, "Notified waiting threads.");
}

void CurlHandleContainer::DestroyCurlHandle(CURL* handle) {
  if (handle == nullptr) return;
  curl_easy_cleanup(handle);
  TAV_LOGSTREAM_DEBUG(kLogTag, "Destroy curl handle: " << handle);
  {
    std::lock_guard<std::mutex> locker(m_containerLock);
    CURL* replacement = CreateCurlHandleInPool();
    if (replacement != nullptr) {
      TAV_LOGSTREAM_DEBUG(kLogTag, "Created replacement handle and released to pool: " << replacement);
      return;
    }
  }
  TAV_LOGSTREAM_ERROR(kLogTag, "No replacement handle could be made; the pool counts one handle fewer.");
  // The destroyed handle is gone for good: count it out, so that growth may make it again and the
  // shutdown does not wait for it. The count changes under the manager's lock, where the shutdown
  // tests it; nothing of the pool is touched after that.
  m_handleContainer.ChangeAndNotifyAll([this] { m_poolSize.fetch_sub(1); });
}

bool CurlHandleContainer::CheckAndGrowPool() {
  std::lock_guard<std::mutex> locker(m_containerLock);
  const unsigned poolSize = m_poolSize.load();
  if (poolSize >= m_maxPoolSize) {
    TAV_LOGSTREAM_INFO(kLogTag, "Pool cannot be grown any further, already at max size.");
    return false;
  }
  const unsigned multiplier = poolSize > 0 ? poolSize * 2 : 2;
  const unsigned amountToAdd = std::min(multiplier, m_maxPoolSize - poolSize);
  TAV_LOGSTREAM_DEBUG(kLogTag, "attempting to grow pool size by " << amountToAdd);
  unsigned actuallyAdded = 0;
  for (unsigned i = 0; i < amountToAdd; ++i) {
    if (CreateCurlHandleInPool() == nullptr) break;
    ++actuallyAdded;
  }
  TAV_LOGSTREAM_INFO(kLogTag, "Pool grown by " << actuallyAdded);
  m_poolSize.fetch_add(actuallyAdded);
  return actuallyAdded > 0;
}

CURL* CurlHandleContainer::NewEasyHandle() { return curl_easy_init(); }

CURL* CurlHandleContainer::CreateCurlHandleInPool() {
  CURL* handle = NewEasyHandle();
  if (handle == nullptr) {
    TAV_LOGSTREAM_ERROR(kLogTag, "curl_easy_init failed to allocate.");
    return nullptr;
  }
  SetDefaultOptionsOnHandle(handle);
  m_handleContainer.Release(handle);
  return handle;
}

long CurlHandleContainer::LowSpeedTimeSeconds(long lowSpeedTimeMs) {
  if (lowSpeedTimeMs >= 1000) return lowSpeedTimeMs / 1000;
  if (lowSpeedTimeMs > 0) return 1;
  return 0;
}

void CurlHandleContainer::SetDefaultOptionsOnHandle(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, m_httpRequestTimeout);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, m_connectTimeout);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(m_lowSpeedLimit));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, LowSpeedTimeSeconds(m_lowSpeedTime));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, m_enableTcpKeepAlive ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, static_cast<long>(m_tcpKeepAliveInterval / 1000));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, static_cast<long>(m_tcpKeepAliveInterval / 1000));
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, ConvertHttpVersion(m_version));
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, static_cast<long>(m_maxPoolSize));
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
}

long CurlHandleContainer::ConvertHttpVersion(Version version) {
  switch (version) {
    case Version::HTTP_VERSION_NONE: return CURL_HTTP_VERSION_NONE;
    case Version::HTTP_VERSION_1_0: return CURL_HTTP_VERSION_1_0;
    case Version::HTTP_VERSION_1_1: return CURL_HTTP_VERSION_1_1;
    case Version::HTTP_VERSION_2_0: return CURL_HTTP_VERSION_2_0;
    case Version::HTTP_VERSION_2TLS: return CURL_HTTP_VERSION_2TLS;
    case Version::HTTP_VERSION_2_PRIOR_KNOWLEDGE: return CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
    case Version::HTTP_VERSION_3: return CURL_HTTP_VERSION_3;
    case Version::HTTP_VERSION_3ONLY: return CURL_HTTP_VERSION_3ONLY;
  }
  return CURL_HTTP_VERSION_2TLS;
}

}  // namespace Http
}  // namespace Tav
