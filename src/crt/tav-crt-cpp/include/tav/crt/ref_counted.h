#pragma once
/*
 * Reference counting for objects that the runtime holds by count while C++ code holds them by shared
 * pointer: while the runtime's count is above zero the object keeps a strong reference to itself.
 * The object must already be owned by a shared pointer when the runtime first acquires it (otherwise
 * AcquireRef throws std::bad_weak_ptr). The count and the self reference change under a mutex; the
 * last self reference is dropped outside it.
 */
#include <cstddef>
#include <memory>
#include <mutex>

namespace Tav {
namespace Crt {

template <typename T> class RefCounted {
  protected:
    RefCounted() = default;
    ~RefCounted() = default;

    void AcquireRef() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count++ == 0) {
            m_strongReference = static_cast<T *>(this)->shared_from_this();
        }
    }

    void ReleaseRef() {
        std::shared_ptr<T> dropped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_count == 0) {
                return;
            }
            if (--m_count == 0) {
                dropped = std::move(m_strongReference);
            }
        }
        /* `dropped` goes here, outside the lock; it may destroy the object. */
    }

  private:
    size_t m_count = 0;
    std::shared_ptr<T> m_strongReference;
    std::mutex m_mutex;
};

} // namespace Crt
} // namespace Tav
