// The interface of a caller-supplied memory manager. In this configuration of the SDK no memory
// manager is ever used: every allocation comes from the system allocator.
#pragma once

#include <cstddef>

namespace Tav {
namespace Utils {
namespace Memory {

class MemorySystemInterface {
 public:
  virtual ~MemorySystemInterface() = default;
  virtual void Begin() = 0;
  virtual void End() = 0;
  virtual void* AllocateMemory(std::size_t blockSize, std::size_t alignment, const char* allocationTag = nullptr) = 0;
  virtual void FreeMemory(void* memoryPtr) = 0;
};

// No effect: the pluggable memory manager is switched off.
void InitializeTAVMemorySystem(MemorySystemInterface& memorySystem);
// No effect.
void ShutdownTAVMemorySystem();
// Always null.
MemorySystemInterface* GetMemorySystem();

}  // namespace Memory
}  // namespace Utils
}  // namespace Tav
