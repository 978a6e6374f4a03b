// The CoreFoundation allocator over a runtime allocator: objects made with it take their memory from
// the runtime allocator and give it all back.
#include <gtest/gtest.h>

#include <cstdlib>

extern "C" {
#include <platform/core_foundation.h>
#include <tav/common/allocator.h>
}

namespace {

struct Counting {
    tav_allocator base;
    int live = 0;
    int acquired = 0;
};

void *s_acquire(tav_allocator *a, size_t size) {
    auto *c = reinterpret_cast<Counting *>(a);
    ++c->live;
    ++c->acquired;
    return malloc(size);
}

void s_release(tav_allocator *a, void *p) {
    auto *c = reinterpret_cast<Counting *>(a);
    --c->live;
    free(p);
}

TEST(WrappedCfAllocator, ObjectMemoryComesFromTheRuntimeAllocatorAndReturnsToIt) {
    Counting counting{};
    counting.base.mem_acquire = s_acquire;
    counting.base.mem_release = s_release;
    CFAllocatorRef cf = tav_wrapped_cf_allocator_new(&counting.base);
    ASSERT_NE(cf, nullptr);
    const uint8_t bytes[] = {1, 2, 3, 4};
    CFDataRef data = CFDataCreate(cf, bytes, sizeof(bytes));
    ASSERT_NE(data, nullptr);
    EXPECT_GT(counting.acquired, 0);
    EXPECT_EQ(CFDataGetLength(data), 4);
    EXPECT_EQ(CFDataGetBytePtr(data)[3], 4);
    CFRelease(data);
    EXPECT_EQ(counting.live, 0);
    tav_wrapped_cf_allocator_destroy(cf);
}

} // namespace
