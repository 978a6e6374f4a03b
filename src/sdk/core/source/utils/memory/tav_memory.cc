/*
 * Serves the SDK's allocations from the C heap; the tag is ignored, and a failed Malloc returns
 * null.
 */
#include <tav/core/utils/memory/memory_system_interface.h>
#include <tav/core/utils/memory/tav_memory.h>

#include <cstdlib>

namespace Tav {

void* Malloc(const char* /*allocationTag*/, std::size_t allocationSize) { return std::malloc(allocationSize); }

void Free(void* memoryPtr) {
  if (memoryPtr != nullptr) {
    std::free(memoryPtr);
  }
}

namespace Utils {
namespace Memory {

// A memory system passed in is not used, and GetMemorySystem always reports none.
void InitializeTAVMemorySystem(MemorySystemInterface& /*memorySystem*/) {}
void ShutdownTAVMemorySystem() {}
MemorySystemInterface* GetMemorySystem() { return nullptr; }

}  // namespace Memory
}  // namespace Utils
}  // namespace Tav
