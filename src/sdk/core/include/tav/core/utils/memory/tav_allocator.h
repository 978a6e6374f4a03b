// The SDK's allocator record for the runtime: acquire/release over malloc/free, no reallocate or
// zeroing hooks (the runtime then uses its own fallbacks), no implementation state. Built once on
// first use (thread-safe) and never torn down.
#pragma once

#include <cstddef>

#include <tav/common/allocator.h>

namespace Tav {

// malloc(size); the allocator argument is ignored.
void* MemAcquire(tav_allocator* allocator, size_t size);
// free(ptr); null is ignored; the allocator argument is ignored.
void MemRelease(tav_allocator* allocator, void* ptr);
tav_allocator* get_tav_allocator();

}  // namespace Tav
