// A pool of resources that are lent out to one owner at a time.
//
// Acquire waits until a resource is idle (or the manager is shut down); Release gives one back
// and wakes one waiter; ShutdownAndWait refuses further lending, waits until the given number of
// resources is idle and hands them all to the caller. The manager never frees a resource itself.
// All operations may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace Tav {
namespace Utils {

template <typename RESOURCE_TYPE>
class ExclusiveOwnershipResourceManager {
 public:
  ExclusiveOwnershipResourceManager() : m_shutdown(false) {}
  ExclusiveOwnershipResourceManager(const ExclusiveOwnershipResourceManager&) = delete;
  ExclusiveOwnershipResourceManager& operator=(const ExclusiveOwnershipResourceManager&) = delete;

  // The most recently returned idle resource, waiting while none is idle. After shutdown with no
  // idle resource it returns a value-initialised resource (null for pointers).
  RESOURCE_TYPE Acquire() {
    std::unique_lock<std::mutex> locker(m_queueLock);
    m_semaphore.wait(locker, [this] { return m_shutdown.load() || !m_resources.empty(); });
    if (m_resources.empty()) return RESOURCE_TYPE();
    RESOURCE_TYPE resource = std::move(m_resources.back());
    m_resources.pop_back();
    return resource;
  }

  bool HasResourcesAvailable() {
    std::lock_guard<std::mutex> locker(m_queueLock);
    return !m_resources.empty() && !m_shutdown.load();
  }

  void Release(RESOURCE_TYPE resource) {
    {
      std::lock_guard<std::mutex> locker(m_queueLock);
      m_resources.push_back(std::move(resource));
    }
    m_semaphore.notify_one();
  }

  // Runs `change` under the manager's lock and wakes every waiter before the lock is released;
  // used when the number of resources a shutdown waits for has changed. Nothing of the manager is
  // touched after the lock is released, so a shutdown that this wakes may end at once.
  template <typename CHANGE_FUNCTION>
  void ChangeAndNotifyAll(CHANGE_FUNCTION change) {
    std::lock_guard<std::mutex> locker(m_queueLock);
    change();
    m_semaphore.notify_all();
  }

  // Sets the shutdown flag, waits until `resourceCount` resources are idle and takes them all out.
  std::vector<RESOURCE_TYPE> ShutdownAndWait(size_t resourceCount) {
    std::unique_lock<std::mutex> locker(m_queueLock);
    m_shutdown = true;
    m_semaphore.notify_all();
    m_semaphore.wait(locker, [&] { return m_resources.size() >= resourceCount; });
    std::vector<RESOURCE_TYPE> resources = std::move(m_resources);
    m_resources.clear();
    return resources;
  }

  // The same, with the count read afresh (under the manager's lock) at every wake-up, for an owner
  // whose count can fall while it waits.
  template <typename COUNT_FUNCTION>
  std::vector<RESOURCE_TYPE> ShutdownAndWaitFor(COUNT_FUNCTION resourceCount) {
    std::unique_lock<std::mutex> locker(m_queueLock);
    m_shutdown = true;
    m_semaphore.notify_all();
    m_semaphore.wait(locker, [&] { return m_resources.size() >= resourceCount(); });
    std::vector<RESOURCE_TYPE> resources = std::move(m_resources);
    m_resources.clear();
    return resources;
  }

 private:
  std::vector<RESOURCE_TYPE> m_resources;
  std::mutex m_queueLock;
  std::condition_variable m_semaphore;
  std::atomic<bool> m_shutdown;
};

}  // namespace Utils
}  // namespace Tav
