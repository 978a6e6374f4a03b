/*
 * Lets code that takes a tav_allocator allocate through the SDK's own Malloc and Free.
 */
#include <tav/core/utils/memory/tav_allocator.h>

#include <tav/core/utils/memory/tav_memory.h>

namespace Tav {

void* MemAcquire(tav_allocator* /*allocator*/, size_t size) { return Tav::Malloc("MemAcquire", size); }

void MemRelease(tav_allocator* /*allocator*/, void* ptr) { Tav::Free(ptr); }

tav_allocator* get_tav_allocator() {
  // Built on the first call and shared by all callers, who get a pointer to it and must not free
  // it.
  static tav_allocator s_allocator = [] {
    tav_allocator allocator{};
    allocator.mem_acquire = MemAcquire;
    allocator.mem_release = MemRelease;
    allocator.mem_realloc = nullptr;
    allocator.mem_calloc = nullptr;
    allocator.impl = nullptr;
    return allocator;
  }();
  return &s_allocator;
}

}  // namespace Tav
