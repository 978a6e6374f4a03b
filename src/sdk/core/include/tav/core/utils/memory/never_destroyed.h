// NeverDestroyed<T>: an object of static storage duration whose destructor never runs.
//
// An application may return from main, or call exit, while other threads are inside calls of the
// SDK or the driver. The process then destroys its statics in the reverse order of their
// construction while those threads go on: a slot, a table or a driver-wide object that a running
// call still reads would be freed under it. Every static that a call can reach is therefore either
// trivially destructible (a constexpr array, a const char*, a number) or kept in a NeverDestroyed,
// whose T lives in storage inside the NeverDestroyed itself (no heap) and is built in place by its
// constructor; NeverDestroyed has no destructor, so nothing is registered for the process's exit
// and T is still whole when the process ends. A slot that must hold nothing when the library is
// unloaded (what T itself owns outlives it otherwise) is emptied explicitly: the SDK's ShutdownAPI
// empties its slots.
//
// Use it for a function-local static (built once, thread-safely, on first use) or a namespace-scope
// object:
//
//   std::mutex& RegistryMutex() {
//     static NeverDestroyed<std::mutex> mutex;
//     return *mutex;
//   }
//
// Thread safety: as T's; construction is that of any static.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace Tav {
namespace Utils {

template <typename T>
class NeverDestroyed {
 public:
  // T built from `args`.
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // T moved in, so that a braced list builds it: NeverDestroyed<Map> table{{{"a", 1}, {"b", 2}}}.
  NeverDestroyed(T&& value) { ::new (static_cast<void*>(storage_)) T(std::move(value)); }

  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace Utils
}  // namespace Tav
