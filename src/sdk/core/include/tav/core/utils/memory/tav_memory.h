// Allocation entry points of the SDK core. Every entry point takes an allocation tag naming the
// allocating class; the tag is ignored and all memory comes from malloc/free. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace Tav {

// malloc(size); null when memory is exhausted.
void* Malloc(const char* allocationTag, std::size_t allocationSize);
// free(memoryPtr); null is ignored.
void Free(void* memoryPtr);

// Obtains sizeof(T) bytes from Malloc and constructs a T in place. Release only with Delete.
template <typename T, typename... ArgTypes>
T* New(const char* allocationTag, ArgTypes&&... args) {
  void* rawMemory = Malloc(allocationTag, sizeof(T));
  if (rawMemory == nullptr) {
    return nullptr;
  }
  return new (rawMemory) T(std::forward<ArgTypes>(args)...);
}

namespace Internal {
template <typename T>
void* MostDerivedAddress(T* pointerToT, std::true_type /*polymorphic*/) {
  return dynamic_cast<void*>(pointerToT);
}
template <typename T>
void* MostDerivedAddress(T* pointerToT, std::false_type /*polymorphic*/) {
  return const_cast<void*>(static_cast<const volatile void*>(pointerToT));
}
}  // namespace Internal

// Runs the (virtual) destructor and frees the allocation at the address of the most-derived
// object, so deleting through a secondary base frees the right block. Null does nothing.
template <typename T>
void Delete(T* pointerToT) {
  if (pointerToT == nullptr) {
    return;
  }
  void* mostDerived =
      Internal::MostDerivedAddress(pointerToT, std::integral_constant<bool, std::is_polymorphic<T>::value>());
  pointerToT->~T();
  Free(mostDerived);
}

// The deleter of the SDK's unique pointers.
template <typename T>
struct Deleter {
  Deleter() = default;
  template <typename U, typename = typename std::enable_if<std::is_convertible<U*, T*>::value>::type>
  Deleter(const Deleter<U>&) {}
  void operator()(T* pointerToT) const { Delete(pointerToT); }
};

template <typename T>
using UniquePtr = std::unique_ptr<T, Deleter<T>>;

template <typename T, typename... ArgTypes>
UniquePtr<T> MakeUnique(const char* allocationTag, ArgTypes&&... args) {
  return UniquePtr<T>(New<T>(allocationTag, std::forward<ArgTypes>(args)...));
}

// One allocation for control block and object, from the standard allocator; the tag is ignored.
template <typename T, typename... ArgTypes>
std::shared_ptr<T> MakeShared(const char* allocationTag, ArgTypes&&... args) {
  (void)allocationTag;
  return std::make_shared<T>(std::forward<ArgTypes>(args)...);
}

}  // namespace Tav
