// Cache (cache.h) behind one reader-writer lock: Get under the shared lock, everything that
// changes the map under the exclusive lock. The Filter and Transform callbacks run while the
// exclusive lock is held and must not call back into the same cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

#include <tav/core/utils/cache/cache.h>
#include <tav/core/utils/threading/reader_writer_lock.h>

namespace Tav {
namespace Utils {

template <typename TKey, typename TValue>
class ConcurrentCache {
 public:
  using CacheType = Cache<TKey, TValue>;

  explicit ConcurrentCache(size_t maxSize = 1000) : m_cache(maxSize) {}

  bool Get(const TKey& key, TValue& out) const {
    Threading::ReaderLockGuard guard(m_lock);
    return m_cache.Get(key, out);
  }
  void Put(const TKey& key, TValue value, std::chrono::milliseconds duration) {
    Threading::WriterLockGuard guard(m_lock);
    m_cache.Put(key, std::move(value), duration);
  }
  void Filter(const std::function<bool(const TKey&, const typename CacheType::Value&)>& predicate) {
    Threading::WriterLockGuard guard(m_lock);
    m_cache.Filter(predicate);
  }
  void Transform(
      const std::function<typename CacheType::Value(const TKey&, const typename CacheType::Value&)>& function) {
    Threading::WriterLockGuard guard(m_lock);
    m_cache.Transform(function);
  }
  size_t Size() const {
    Threading::ReaderLockGuard guard(m_lock);
    return m_cache.Size();
  }

 private:
  CacheType m_cache;
  mutable Threading::ReaderWriterLock m_lock;
};

}  // namespace Utils
}  // namespace Tav
