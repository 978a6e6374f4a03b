/*
 * Counting semaphore: waiters block until the count is positive and take one unit, while releases
 * add units up to a fixed maximum under the same mutex.
 */
#include <tav/core/utils/threading/semaphore.h>

#include <algorithm>

namespace Tav {
namespace Utils {
namespace Threading {

Semaphore::Semaphore(size_t initialCount, size_t maxCount) : m_count(initialCount), m_maxCount(maxCount) {}

void Semaphore::WaitOne() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate is rechecked under the lock after a wake-up, so a spurious one cannot drive the
  // count below zero.
  m_syncPoint.wait(lock, [this] { return m_count > 0; });
  --m_count;
}

void Semaphore::Release() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // At the maximum the extra unit is dropped: count 3 of 3 stays 3.
  m_count = std::min(m_maxCount, m_count + 1);
  m_syncPoint.notify_one();
}

void Semaphore::ReleaseAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_count = m_maxCount;
  m_syncPoint.notify_all();
}

}  // namespace Threading
}  // namespace Utils
}  // namespace Tav
