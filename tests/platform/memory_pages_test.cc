// Anonymous pages and their advice: the memory is zero-filled, writable, on the boundary asked for
// and given back whole; a request the system cannot take fails without touching a byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

extern "C" {
#include <platform/memory_pages.h>
}

namespace {

constexpr size_t kHuge = size_t{2} << 20;

TEST(MemoryPages, ZeroFilledWritableOnTheBoundaryAsked) {
    const size_t page = MemoryPagesPageSize();
    const struct {
        size_t length;
        size_t alignment;
    } cases[] = {
        {1, 0},
        {page, 0},
        {3 * page + 1, page},
        {5 * kHuge + 17, kHuge},
        {kHuge / 2, kHuge},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " aligned to " + std::to_string(c.alignment));
        auto *bytes = static_cast<unsigned char *>(MemoryPagesMap(c.length, c.alignment));
        ASSERT_NE(bytes, nullptr);
        const size_t boundary = c.alignment != 0 ? c.alignment : page;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % boundary, 0u);
        // Every byte up to the end of the last page is there, zero, and keeps what is written.
        const size_t whole = (c.length + page - 1) / page * page;
        for (size_t i = 0; i < whole; i += page / 2)
            ASSERT_EQ(bytes[i], 0) << i;
        EXPECT_EQ(bytes[whole - 1], 0);
        std::memset(bytes, 0xA5, c.length);
        EXPECT_EQ(bytes[c.length - 1], 0xA5);
        EXPECT_EQ(MemoryPagesUnmap(bytes, c.length), 0);
    }
}

TEST(MemoryPages, RefusedArgumentsSayWhy) {
    errno = 0;
    EXPECT_EQ(MemoryPagesMap(0, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(MemoryPagesMap(4096, 3 * 4096), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(MemoryPagesUnmap(nullptr, 4096), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Advice changes no byte: populated pages keep what they hold (also parts of pages around the
// range), and a refused request leaves the memory usable as it was.
TEST(MemoryPages, AdviceKeepsEveryByte) {
    const size_t page = MemoryPagesPageSize();
    const size_t length = 4 * kHuge;
    auto *bytes = static_cast<unsigned char *>(MemoryPagesMap(length, kHuge));
    ASSERT_NE(bytes, nullptr);
    for (size_t i = 0; i < length; i += 3 * page)
        bytes[i] = static_cast<unsigned char>(i / page + 1);
    const int huge = MemoryPagesAdviseHuge(bytes, 2 * kHuge);
    if (huge != 0) {
        EXPECT_NE(errno, 0);
    }
    EXPECT_EQ(MemoryPagesPopulate(bytes, 0), 0);
    // A range that starts and ends inside pages: every page it touches.
    const int populated = MemoryPagesPopulate(bytes + page / 2, length - page);
    if (populated != 0) {
        EXPECT_TRUE(errno == ENOTSUP || errno == EINVAL) << errno;
    }
    for (size_t i = 0; i < length; i += page) {
        const unsigned char expected = i % (3 * page) == 0 ? static_cast<unsigned char>(i / page + 1) : 0;
        ASSERT_EQ(bytes[i], expected) << i;
    }
    EXPECT_EQ(MemoryPagesUnmap(bytes, length), 0);
}

} // namespace
