// A bounded map whose entries expire: every entry carries its own expiration, set when it is
// stored; lookups ignore expired entries, and storing a new key into a full map first removes the
// expired entries and then, if still full, the one that expires first. How recently an entry was
// used plays no part.
//
// Not thread-safe: ConcurrentCache (concurrent_cache.h) guards one with a reader-writer lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <utility>

#include <tav/core/utils/date_time.h>

namespace Tav {
namespace Utils {

template <typename TKey, typename TValue>
class Cache {
 public:
  struct Value {
    DateTime expiration;
    TValue val;
  };

  explicit Cache(size_t maxSize = 1000) : m_maxSize(maxSize) {}

  // Copies the value of a current entry (now not later than its expiration) into `out`.
  bool Get(const TKey& key, TValue& out) const {
    const auto found = m_entries.find(key);
    if (found == m_entries.end() || DateTime::Now() > found->second.expiration) return false;
    out = found->second.val;
    return true;
  }

  // Stores the value with the expiration now + `duration` (a negative duration stores an entry that
  // has already expired). An existing key is replaced and nothing is pruned.
  void Put(const TKey& key, TValue value, std::chrono::milliseconds duration) {
    const DateTime expiration(DateTime::CurrentTimeMillis() + static_cast<int64_t>(duration.count()));
    const auto found = m_entries.find(key);
    if (found != m_entries.end()) {
      found->second.val = std::move(value);
      found->second.expiration = expiration;
      return;
    }
    if (m_entries.size() >= m_maxSize) Prune();
    m_entries.emplace(key, Value{expiration, std::move(value)});
  }

  // Removes, in key order, every entry for which `predicate(key, value)` is true.
  void Filter(const std::function<bool(const TKey&, const Value&)>& predicate) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      if (predicate(it->first, it->second)) {
        it = m_entries.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Replaces, in key order, every entry's value and expiration with `function(key, value)`.
  void Transform(const std::function<Value(const TKey&, const Value&)>& function) {
    for (auto& entry : m_entries) entry.second = function(entry.first, entry.second);
  }

  // Removes the expired entries, then, while the map is full, the entry that expires first (the
  // first in key order among equals).
  void Prune() {
    const DateTime now = DateTime::Now();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      if (it->second.expiration < now) {
        it = m_entries.erase(it);
      } else {
        ++it;
      }
    }
    if (m_entries.size() < m_maxSize || m_entries.empty()) return;
    auto earliest = m_entries.begin();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (it->second.expiration < earliest->second.expiration) earliest = it;
    }
    m_entries.erase(earliest);
  }

  size_t Size() const { return m_entries.size(); }
  size_t MaxSize() const { return m_maxSize; }

 private:
  std::map<TKey, Value> m_entries;
  size_t m_maxSize;
};

}  // namespace Utils
}  // namespace Tav
