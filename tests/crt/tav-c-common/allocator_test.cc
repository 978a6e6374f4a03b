/*
 * Checks how the tav_mem calls make up for hooks an allocator lacks, how they treat null and zero
 * sizes, and which failures end the process. CountingAllocator can be built without its resize or
 * zeroing hook and reports counts and sizes, so a test can see what reached the hooks. The
 * built-in default and aligned allocators serve where the address or contents of their own blocks
 * matter. Fatal paths run as death tests in a child process, so neither the abort nor a changed
 * error handler touches the other tests.
 */
#include <tav/common/allocator.h>
#include <tav/common/error.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "counting_allocator.h"

using tavtest::CountingAllocator;

TEST(AllocatorTest, ReleaseOfNullDoesNotReachTheHook) {
    CountingAllocator alloc;
    tav_mem_release(alloc.get(), nullptr);
    EXPECT_EQ(0u, alloc.releases());
}

TEST(AllocatorTest, ReallocToZeroFreesAndNulls) {
    CountingAllocator alloc;
    void *p = tav_mem_acquire(alloc.get(), 10);
    EXPECT_EQ(0, tav_mem_realloc(alloc.get(), &p, 10, 0));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, alloc.outstanding());
    // The pointer is already null here, so a second resize to zero must succeed and free nothing
    // twice.
    EXPECT_EQ(0, tav_mem_realloc(alloc.get(), &p, 0, 0));
    EXPECT_EQ(nullptr, p);
}

TEST(AllocatorTest, BuiltInResizeKeepsBlockOnShrinkAndCopiesOnGrowth) {
    for (tav_allocator *allocator : {tav_default_allocator(), tav_aligned_allocator()}) {
        void *p = tav_mem_acquire(allocator, 64);
        std::memset(p, 0x5A, 64);
        void *before = p;
        tav_mem_realloc(allocator, &p, 64, 16);
        EXPECT_EQ(before, p);
        // The old size is still given as 64 although 16 was asked for last. The shrink left the
        // block in place, and all 64 bytes are expected to be carried over; passing 16 would vouch
        // for only the first 16.
        tav_mem_realloc(allocator, &p, 64, 200);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(0x5A, static_cast<uint8_t *>(p)[i]);
        }
        tav_mem_release(allocator, p);
    }
}

// With no resize hook, growing from 4 to 12 bytes takes a new block, copies 4 bytes and zeroes the
// other 8. The final outstanding count shows that the old block was released too.
TEST(AllocatorTest, GrowthWithoutResizeHookZeroesTheTail) {
    CountingAllocator alloc(/*with_realloc=*/false);
    void *p = tav_mem_acquire(alloc.get(), 4);
    std::memset(p, 0xFF, 4);
    tav_mem_realloc(alloc.get(), &p, 4, 12);
    auto *bytes = static_cast<uint8_t *>(p);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(0xFF, bytes[i]);
    for (int i = 4; i < 12; ++i)
        EXPECT_EQ(0, bytes[i]);
    void *same = p;
    tav_mem_realloc(alloc.get(), &p, 12, 3); // shrink without hook: unchanged
    EXPECT_EQ(same, p);
    // The block still has its 12 bytes after a request for 3, so the size asked for and the size
    // held can differ.
    EXPECT_EQ(12u, alloc.size_of(p));
    tav_mem_release(alloc.get(), p);
    EXPECT_EQ(0u, alloc.outstanding());
}

// Without a zeroing hook, 3 items of 7 bytes become one plain acquire of 21 bytes that is then
// cleared.
TEST(AllocatorTest, CallocWithoutHookZeroesAcquiredBlock) {
    CountingAllocator alloc(true, /*with_calloc=*/false);
    auto *p = static_cast<uint8_t *>(tav_mem_calloc(alloc.get(), 3, 7));
    EXPECT_EQ(21u, alloc.last_size());
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(0, p[i]);
    tav_mem_release(alloc.get(), p);
}

// Sizes 3, 8 and 13 are rounded up to 8, 8 and 16, which gives offsets 0, 8 and 16 in one block of
// 32 bytes. A single release of the block frees all three pieces.
TEST(AllocatorTest, AcquireManyLaysOutPiecesOnEightByteSteps) {
    CountingAllocator alloc;
    void *a = nullptr, *b = nullptr, *c = nullptr;
    // The sizes are variable arguments, so the casts matter: a bare literal would be passed as an
    // int and read back as a size_t.
    void *block = tav_mem_acquire_many(alloc.get(), 3, &a, (size_t)3, &b, (size_t)8, &c, (size_t)13);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(32u, alloc.last_size());
    EXPECT_EQ(block, a);
    EXPECT_EQ(static_cast<uint8_t *>(block) + 8, b);
    EXPECT_EQ(static_cast<uint8_t *>(block) + 16, c);
    tav_mem_release(alloc.get(), block);

    EXPECT_EQ(nullptr, tav_mem_acquire_many(alloc.get(), 0));
    EXPECT_EQ(nullptr, tav_mem_acquire_many(alloc.get(), 1, &a, (size_t)0));
    // Only the first call counts. A request with no pieces or no bytes returns null before
    // reaching the hook.
    EXPECT_EQ(1u, alloc.acquires());
}

TEST(AllocatorTest, AlignedAllocatorAlignment) {
    struct Case {
        // The step lies just past 4096: that size still gets 16-byte alignment, and one byte more
        // gets 64.
        size_t size;
        uintptr_t alignment;
    } cases[] = {{1, 16}, {4096, 16}, {4097, 64}, {100000, 64}};
    for (const Case &c : cases) {
        void *p = tav_mem_acquire(tav_aligned_allocator(), c.size);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % c.alignment) << c.size;
        tav_mem_release(tav_aligned_allocator(), p);
    }
    auto *z = static_cast<uint8_t *>(tav_mem_calloc(tav_aligned_allocator(), 4097, 1));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(z) % 64);
    for (int i = 0; i < 4097; ++i)
        ASSERT_EQ(0, z[i]);
    tav_mem_release(tav_aligned_allocator(), z);
}

TEST(AllocatorTest, ValidityNeedsAcquireAndRelease) {
    tav_allocator partial = {};
    EXPECT_FALSE(tav_allocator_is_valid(nullptr));
    EXPECT_FALSE(tav_allocator_is_valid(&partial));
    EXPECT_TRUE(tav_allocator_is_valid(tav_default_allocator()));
}

using AllocatorDeathTest = ::testing::Test;

TEST_F(AllocatorDeathTest, OutOfMemoryAbortsWithOneLine) {
    // This style starts the test program afresh for the child instead of continuing from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CountingAllocator failing(true, true, /*fail_at=*/1);
            tav_mem_acquire(failing.get(), 8);
        },
        "Unhandled OOM encountered in tav_mem_acquire with allocator");
}

static int s_seen_code = 0;
// Prints to stderr because that is the child output a death test matches; a variable set in the
// child is lost to the parent.
static void s_record(int err, void *) {
    s_seen_code = err;
    fputs("handler saw the overflow\n", stderr);
}

// Three times SIZE_MAX / 2 does not fit in a size_t. The pattern requires the handler's line
// before the fatal message, and (.|\n)* lets the match run across lines.
TEST_F(AllocatorDeathTest, CallocOverflowRaisesBeforeTheAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            tav_set_thread_local_error_handler_fn(s_record, nullptr);
            tav_mem_calloc(tav_default_allocator(), SIZE_MAX / 2, 3);
        },
        "handler saw the overflow(.|\n)*Fatal error condition");
    EXPECT_DEATH(tav_mem_acquire(tav_default_allocator(), 0), "size != 0");
}
