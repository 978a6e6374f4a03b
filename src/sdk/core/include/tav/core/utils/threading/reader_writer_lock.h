// A writer-preferring reader-writer lock over two semaphores. Taking and releasing the read lock
// with no writer around is one atomic addition each. Readers arriving after a waiting writer wait
// until it is done, so writers cannot starve. Thread-safe; not recursive.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <tav/core/utils/threading/semaphore.h>

namespace Tav {
namespace Utils {
namespace Threading {

class ReaderWriterLock {
 public:
  ReaderWriterLock();
  void LockReader();
  void UnlockReader();
  void LockWriter();
  void UnlockWriter();

 private:
  std::atomic<int64_t> m_readers;
  std::atomic<int64_t> m_holdouts;
  Semaphore m_readerSem;
  Semaphore m_writerSem;
  std::mutex m_writerLock;
};

class ReaderLockGuard {
 public:
  explicit ReaderLockGuard(ReaderWriterLock& rwl) : m_rwlock(rwl), m_upgraded(false) { m_rwlock.LockReader(); }
  // Not atomic: another writer may run between the two steps; re-check what was read.
  void UpgradeToWriterLock() {
    m_rwlock.UnlockReader();
    m_rwlock.LockWriter();
    m_upgraded = true;
  }
  ~ReaderLockGuard() {
    if (m_upgraded) {
      m_rwlock.UnlockWriter();
    } else {
      m_rwlock.UnlockReader();
    }
  }
  ReaderLockGuard(const ReaderLockGuard&) = delete;
  ReaderLockGuard& operator=(const ReaderLockGuard&) = delete;

 private:
  ReaderWriterLock& m_rwlock;
  bool m_upgraded;
};

class WriterLockGuard {
 public:
  explicit WriterLockGuard(ReaderWriterLock& rwl) : m_rwlock(rwl) { m_rwlock.LockWriter(); }
  ~WriterLockGuard() { m_rwlock.UnlockWriter(); }
  WriterLockGuard(const WriterLockGuard&) = delete;
  WriterLockGuard& operator=(const WriterLockGuard&) = delete;

 private:
  ReaderWriterLock& m_rwlock;
};

}  // namespace Threading
}  // namespace Utils
}  // namespace Tav
