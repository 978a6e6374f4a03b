// The bounded pool of libcurl easy handles of one CurlHttpClient. Handles keep libcurl's
// connection cache, so the pool is also the client's pool of kept-alive connections.
//
// The pool starts empty and grows when a request finds no idle handle: by twice its size (2 when
// empty), capped at the maximum (0, 2, 6, 18, ... up to the cap). A handle returned after a
// successful transfer is reset to the pool's default options; one whose transfer failed is
// destroyed and replaced by a fresh handle. When no replacement can be made, the pool's size is
// lowered so that it still counts only handles that exist.
//
// Thread safety: any number of threads may acquire and release handles at once. The container lock
// serialises growth and replacement and is taken before the manager's queue lock. The destructor
// waits until every handle is idle again: destroy the pool only when no transfer will return one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <curl/curl.h>

#include <tav/core/http/http_types.h>
#include <tav/core/utils/resource_manager.h>

namespace Tav {
namespace Http {

class CurlHandleContainer {
 public:
  CurlHandleContainer(unsigned maxSize = 50, long httpRequestTimeout = 0, long connectTimeout = 1000,
                      bool enableTcpKeepAlive = true, unsigned long tcpKeepAliveInterval = 30000,
                      long lowSpeedTime = 3000, unsigned long lowSpeedLimit = 1,
                      Version version = Version::HTTP_VERSION_2TLS);
  virtual ~CurlHandleContainer();
  CurlHandleContainer(const CurlHandleContainer&) = delete;
  CurlHandleContainer& operator=(const CurlHandleContainer&) = delete;

  // A handle for one transfer; waits while every handle is borrowed. Null only after shutdown.
  CURL* AcquireCurlHandle();
  // Takes a handle back after a successful transfer (reset to the defaults). Null is ignored.
  void ReleaseCurlHandle(CURL* handle);
  // Destroys a handle after a failed transfer and puts a fresh one in its place. Null is ignored.
  void DestroyCurlHandle(CURL* handle);

  // The number of handles the pool has made and not lost.
  unsigned GetPoolSize() const { return m_poolSize.load(); }
  unsigned GetMaxPoolSize() const { return m_maxPoolSize; }

  // libcurl's constant for a Version (values beyond HTTP/3-only give HTTP/2 over TLS).
  static long ConvertHttpVersion(Version version);
  // The low-speed time in whole seconds: 1 to 999 ms count as 1 s, 0 stays 0.
  static long LowSpeedTimeSeconds(long lowSpeedTimeMs);

 protected:
  // Makes one easy handle (curl_easy_init); null when libcurl cannot.
  virtual CURL* NewEasyHandle();

 private:
  bool CheckAndGrowPool();
  CURL* CreateCurlHandleInPool();
  void SetDefaultOptionsOnHandle(CURL* handle);

  Utils::ExclusiveOwnershipResourceManager<CURL*> m_handleContainer;
  unsigned m_maxPoolSize;
  long m_httpRequestTimeout;
  long m_connectTimeout;
  bool m_enableTcpKeepAlive;
  unsigned long m_tcpKeepAliveInterval;
  long m_lowSpeedTime;
  unsigned long m_lowSpeedLimit;
  std::atomic<unsigned> m_poolSize;
  std::mutex m_containerLock;
  Version m_version;
};

}  // namespace Http
}  // namespace Tav
