// Counts an operation in flight for its scope; the last one out notifies the optional condition
// variable (without taking a mutex: waiters re-check the counter under their own mutex).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>

namespace Tav {
namespace Utils {

class RAIICounter {
 public:
  explicit RAIICounter(std::atomic<size_t>& counter, std::condition_variable* cv = nullptr)
      : m_countRef(counter), m_cv(cv) {
    ++m_countRef;
  }
  ~RAIICounter() {
    if (--m_countRef == 0 && m_cv != nullptr) {
      m_cv->notify_all();
    }
  }
  RAIICounter(const RAIICounter&) = delete;
  RAIICounter& operator=(const RAIICounter&) = delete;

 private:
  std::atomic<size_t>& m_countRef;
  std::condition_variable* m_cv;
};

}  // namespace Utils
}  // namespace Tav
