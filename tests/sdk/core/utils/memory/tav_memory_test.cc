// Allocation entry points, the runtime allocator record and deletion through a secondary base.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

#include <tav/core/utils/array.h>
#include <tav/core/utils/memory/memory_system_interface.h>
#include <tav/core/utils/memory/tav_allocator.h>
#include <tav/core/utils/memory/tav_memory.h>

namespace {

// Checks the allocation layer and the array type through null results, destructor counts, lengths
// and a thrown exception. The class with two polymorphic bases gives the deletion test an object
// whose second base lies at another address than the object itself. Its destructions are tallied
// in a global counter, which that test zeroes before it allocates.
struct Left {
  virtual ~Left() = default;
  long left = 1;
};
// As the second base it carries its own vtable pointer, so a Right* into a Both differs from the
// object's start.
struct Right {
  virtual ~Right() = default;
  long right = 2;
};
int g_destroyed = 0;
struct Both : Left, Right {
  ~Both() override { ++g_destroyed; }
  char payload[64] = {};
};

class NullMemorySystem : public Tav::Utils::Memory::MemorySystemInterface {
 public:
  void Begin() override {}
  void End() override {}
  void* AllocateMemory(std::size_t, std::size_t, const char*) override { return nullptr; }
  void FreeMemory(void*) override {}
};

TEST(MemoryTest, EntryPointsAndAllocatorRecord) {
  Tav::Free(nullptr);
  NullMemorySystem system;
  // The system is a local, so it has to be shut down before the scope ends. GetMemorySystem is
  // expected to stay null even while it is installed.
  Tav::Utils::Memory::InitializeTAVMemorySystem(system);
  EXPECT_EQ(nullptr, Tav::Utils::Memory::GetMemorySystem());
  Tav::Utils::Memory::ShutdownTAVMemorySystem();

  tav_allocator* record = Tav::get_tav_allocator();
  EXPECT_EQ(record, Tav::get_tav_allocator());
  // These hooks may be null, so a caller has to test them before use.
  EXPECT_EQ(nullptr, record->mem_realloc);
  EXPECT_EQ(nullptr, record->mem_calloc);
  EXPECT_EQ(nullptr, record->impl);
  void* block = record->mem_acquire(record, 32);
  ASSERT_NE(nullptr, block);
  record->mem_release(record, block);
  Tav::MemRelease(record, nullptr);
}

TEST(MemoryTest, DeleteThroughSecondaryBaseFreesTheWholeObject) {
  g_destroyed = 0;  // counted afresh by each run of the test
  Both* object = Tav::New<Both>("Test");
  Right* viaSecondBase = object;
  ASSERT_NE(static_cast<void*>(object), static_cast<void*>(viaSecondBase));
  // Right has a different address from the block New returned, so Delete must recover the start of
  // the whole object before freeing.
  Tav::Delete(viaSecondBase);  // AddressSanitizer reports a bad free if the wrong address is freed
  EXPECT_EQ(1, g_destroyed);
  Tav::Delete<Right>(nullptr);
  // release() gives up ownership, so a single owner deletes the object and the count goes from 1
  // to 2.
  auto unique = Tav::MakeUnique<Both>("Test");
  Tav::UniquePtr<Left> asBase(unique.release());
  asBase.reset();
  EXPECT_EQ(2, g_destroyed);
}

TEST(ArrayTest, CopyMoveAndConcatenation) {
  Tav::Utils::Array<int> empty;
  EXPECT_EQ(nullptr, empty.GetUnderlyingData());
  Tav::Utils::Array<int> emptyCopy(empty);
  EXPECT_EQ(0u, emptyCopy.GetLength());

  const int values[] = {1, 2, 3};
  Tav::Utils::Array<int> a(values, 3);
  Tav::Utils::Array<int> b(a);
  b[0] = 9;
  EXPECT_EQ(1, a[0]);
  Tav::Utils::Array<int>& same = a;
  a = same;  // self-assignment
  EXPECT_EQ(3u, a.GetLength());
  Tav::Utils::Array<int> c(std::move(b));
  EXPECT_EQ(0u, b.GetLength());
  EXPECT_EQ(nullptr, b.GetUnderlyingData());
  EXPECT_EQ(9, c[0]);

  // Elements 0 to 2 come from a, the empty array adds none, and c starts at index 3 with its 9.
  Tav::Utils::Array<int> joined({&a, &empty, &c});
  ASSERT_EQ(6u, joined.GetLength());
  EXPECT_EQ(9, joined[3]);
  Tav::Utils::Array<std::string> strings(2);
  strings[1] = std::string(100, 'x');
  Tav::Utils::Array<std::string> stringsCopy = strings;
  EXPECT_EQ(strings[1], stringsCopy[1]);
}

TEST(ArrayTest, SizeWhoseByteCountOverflowsIsRefused) {
  // 2^62 + 2 four-byte elements need 2^64 + 8 bytes: the count must not wrap to an 8-byte block.
  const size_t count = (std::numeric_limits<size_t>::max() / sizeof(uint32_t)) + 2;
  EXPECT_THROW(Tav::Utils::Array<uint32_t> huge(count), std::bad_alloc);
}

}  // namespace
