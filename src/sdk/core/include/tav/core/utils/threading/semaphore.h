// A counting semaphore with a ceiling. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace Tav {
namespace Utils {
namespace Threading {

class Semaphore {
 public:
  Semaphore(size_t initialCount, size_t maxCount);
  // Waits until the count is above 0, then decrements it.
  void WaitOne();
  // count = min(count + 1, ceiling); wakes one waiter.
  void Release();
  // count = ceiling; wakes all waiters.
  void ReleaseAll();

 private:
  size_t m_count;
  const size_t m_maxCount;
  std::mutex m_mutex;
  std::condition_variable m_syncPoint;
};

}  // namespace Threading
}  // namespace Utils
}  // namespace Tav
