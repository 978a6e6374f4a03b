/*
 * Checks how byte buffers grow, copy, write and clean up, and what each call does when it has no
 * room. The tests follow two reporting styles: append, reserve and copy calls return 0 or -1 and
 * raise an error code, while the write calls and advance return a bool. Fixed buffers sit over
 * stack arrays, and growable ones take an allocator and must be cleaned up by the test. Where a
 * CountingAllocator is used, its outstanding count has to be back at zero after the last clean-up,
 * which proves that growth released the blocks it replaced.
 */
#include <tav/common/byte_buf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "counting_allocator.h"

using tavtest::CountingAllocator;

namespace {

// Copies exactly len bytes, so spare capacity never shows up in a comparison and no terminator is
// needed.
std::string Str(const tav_byte_buf &b) {
    return std::string(reinterpret_cast<const char *>(b.buffer), b.len);
}

// Each case starts with 3 bytes in a capacity of 4. Appending 5 needs 8, which doubling also
// gives; appending 20 needs 23, more than the doubled 8, so the exact need wins; appending 1 fills
// the 4 exactly and appending 0 changes nothing, so neither grows.
TEST(ByteBufTest, DynamicAppendGrowth) {
    struct Case {
        size_t append;
        size_t expected_capacity;
    } cases[] = {{5, 8}, {20, 23}, {1, 4}, {0, 4}};
    for (const Case &c : cases) {
        CountingAllocator alloc;
        tav_byte_buf buf;
        tav_byte_buf_init(&buf, alloc.get(), 4);
        tav_byte_cursor abc = tav_byte_cursor_from_c_str("abc");
        ASSERT_EQ(0, tav_byte_buf_append(&buf, &abc));
        std::string extra(c.append, 'x');
        tav_byte_cursor more = tav_byte_cursor_from_array(extra.data(), extra.size());
        ASSERT_EQ(0, tav_byte_buf_append_dynamic(&buf, &more));
        EXPECT_EQ(c.expected_capacity, buf.capacity) << c.append;
        EXPECT_EQ("abc" + extra, Str(buf));
        tav_byte_buf_clean_up(&buf);
        EXPECT_EQ(0u, alloc.outstanding());
    }
}

TEST(ByteBufTest, GeometricGrowthFromEmptyAndSelfAppend) {
    tav_byte_buf buf;
    tav_byte_buf_init(&buf, tav_default_allocator(), 0);
    // Capacity after each single-byte append: the first byte takes an empty buffer to 1, then it
    // doubles only when full. The third byte needs 3 and gets 4, the fourth still fits, and the
    // fifth doubles to 8.
    size_t expected[] = {1, 2, 4, 4, 8};
    for (size_t cap : expected) {
        ASSERT_EQ(0, tav_byte_buf_append_byte_dynamic(&buf, 'a'));
        EXPECT_EQ(cap, buf.capacity);
    }
    // Appending the buffer's own bytes while it grows.
    tav_byte_cursor self = tav_byte_cursor_from_buf(&buf);
    // Five bytes plus the same five need 10, above the capacity of 8, so the block must be
    // replaced while the cursor still points into it. The source has to be copied before the old
    // block is wiped or released, or the result would not be ten times 'a'.
    ASSERT_EQ(0, tav_byte_buf_append_dynamic_secure(&buf, &self));
    EXPECT_EQ(std::string(10, 'a'), Str(buf));
    tav_byte_cursor nothing = {0, nullptr};
    size_t full_capacity = buf.capacity;
    // Marking the buffer as full makes this the border case: an append of zero bytes needs no
    // room, so it must succeed without growing, even with a null source pointer.
    buf.len = buf.capacity;
    ASSERT_EQ(0, tav_byte_buf_append_dynamic(&buf, &nothing));
    EXPECT_EQ(full_capacity, buf.capacity);
    // Back to the ten real bytes, so that the terminator lands at index 10 and is counted in len.
    buf.len = 10;
    ASSERT_EQ(0, tav_byte_buf_append_null_terminator(&buf));
    EXPECT_EQ(11u, buf.len);
    EXPECT_EQ(0, buf.buffer[10]);
    tav_byte_buf_clean_up(&buf);
}

TEST(ByteBufTest, AppendsThatRaise) {
    uint8_t storage[4];
    tav_byte_buf buf = tav_byte_buf_from_empty_array(storage, sizeof(storage));
    tav_byte_cursor five = tav_byte_cursor_from_c_str("12345");
    // Five bytes do not fit into four, and a refused append copies no part of them: len stays 0.
    EXPECT_EQ(-1, tav_byte_buf_append(&buf, &five));
    EXPECT_EQ(TAV_ERROR_DEST_COPY_TOO_SMALL, tav_last_error());
    EXPECT_EQ(0u, buf.len);
    // The dynamic variant fails with a different code, because the buffer lies over a stack array
    // and cannot be grown.
    EXPECT_EQ(-1, tav_byte_buf_append_dynamic(&buf, &five));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    // An allocator is given here, so the refusal comes from the broken rule that len may not
    // exceed capacity.
    tav_byte_buf broken = {9, storage, 4, tav_default_allocator()}; // len above capacity
    EXPECT_EQ(-1, tav_byte_buf_append_byte_dynamic(&broken, 'x'));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());

    tav_byte_cursor upper = tav_byte_cursor_from_c_str("AbZ");
    ASSERT_EQ(0, tav_byte_buf_append_with_lookup(&buf, &upper, tav_lookup_table_to_lower_get()));
    EXPECT_EQ("abz", Str(buf));

    tav_byte_cursor one = tav_byte_cursor_from_c_str("q");
    // The three bytes "abz" are already stored, so 'q' goes to index 3 and the cursor is moved
    // from the literal to that copy.
    ASSERT_EQ(0, tav_byte_buf_append_and_update(&buf, &one));
    EXPECT_EQ(storage + 3, one.ptr);

    uint8_t cat_storage[5];
    tav_byte_buf dest = tav_byte_buf_from_empty_array(cat_storage, sizeof(cat_storage));
    tav_byte_buf a = tav_byte_buf_from_c_str("ab");
    tav_byte_buf b = tav_byte_buf_from_c_str("cd");
    tav_byte_buf c = tav_byte_buf_from_c_str("ef");
    // Sources are appended in turn and the call stops at the first that does not fit: "ab" and
    // "cd" take 4 of 5 bytes, "ef" would need 6. What was already appended stays, so a failed call
    // can leave a partly filled destination. The count must match the number of buffers passed.
    EXPECT_EQ(-1, tav_byte_buf_cat(&dest, 3, &a, &b, &c));
    EXPECT_EQ(TAV_ERROR_DEST_COPY_TOO_SMALL, tav_last_error());
    EXPECT_EQ("abcd", Str(dest));
}

TEST(ByteBufTest, BigEndianWrites) {
    uint8_t storage[32];
    tav_byte_buf buf = tav_byte_buf_from_empty_array(storage, sizeof(storage));
    ASSERT_TRUE(tav_byte_buf_write_be16(&buf, 0x0102));
    ASSERT_TRUE(tav_byte_buf_write_be24(&buf, 0x030405));
    ASSERT_TRUE(tav_byte_buf_write_be32(&buf, 0x06070809));
    ASSERT_TRUE(tav_byte_buf_write_be64(&buf, 0x0A0B0C0D0E0F1011ull));
    ASSERT_TRUE(tav_byte_buf_write_float_be32(&buf, 1.0f));
    ASSERT_TRUE(tav_byte_buf_write_u8_n(&buf, 0xEE, 2));
    // The widths add up to 2 + 3 + 4 + 8 + 4 + 2 = 23 bytes. 1.0f has the IEEE 754 bit pattern
    // 0x3F800000, hence the 0x3F, 0x80, 0, 0 before the two fill bytes.
    const uint8_t expected[] = {1,  2,  3,  4,  5,  6,    7,    8, 9, 10,   11,  12,
                                13, 14, 15, 16, 17, 0x3F, 0x80, 0, 0, 0xEE, 0xEE};
    ASSERT_EQ(sizeof(expected), buf.len);
    EXPECT_EQ(0, std::memcmp(expected, storage, sizeof(expected)));

    size_t len = buf.len;
    // 16777216 is 2^24, one more than three bytes can hold. It is refused despite the free room,
    // and nothing is written.
    EXPECT_FALSE(tav_byte_buf_write_be24(&buf, 16777216));
    EXPECT_EQ(len, buf.len);
}

TEST(ByteBufTest, WritesRefuseWithoutRoomAndNeverRaise) {
    uint8_t storage[3];
    tav_byte_buf buf = tav_byte_buf_from_empty_array(storage, sizeof(storage));
    // Clears what earlier calls may have raised, so the later check for 0 proves that these
    // refusals set no error.
    tav_reset_error();
    EXPECT_FALSE(tav_byte_buf_write_be32(&buf, 1));
    EXPECT_FALSE(tav_byte_buf_write_float_be64(&buf, 1.0));
    EXPECT_FALSE(tav_byte_buf_write_u8_n(&buf, 0, 4));
    // The length is far larger than the storage, so the call must refuse it before reading from
    // the source.
    EXPECT_FALSE(tav_byte_buf_write(&buf, storage, SIZE_MAX));
    EXPECT_TRUE(tav_byte_buf_write(&buf, nullptr, 0));
    EXPECT_EQ(0u, buf.len);
    EXPECT_EQ(0, tav_last_error());

    tav_byte_cursor src = tav_byte_cursor_from_c_str("hello");
    // Takes as much as fits instead of refusing: three of five bytes go in, the returned cursor
    // covers "hel" and the source moves on to "lo".
    tav_byte_cursor taken = tav_byte_buf_write_to_capacity(&buf, &src);
    EXPECT_TRUE(tav_byte_cursor_eq_c_str(&taken, "hel"));
    EXPECT_TRUE(tav_byte_cursor_eq_c_str(&src, "lo"));

    tav_byte_buf out;
    // The buffer is now full. On failure the uninitialised out buffer must still be set to an
    // empty one, so a caller never sees stray values.
    EXPECT_FALSE(tav_byte_buf_advance(&buf, &out, 1));
    EXPECT_EQ(nullptr, out.buffer);
    EXPECT_EQ(0u, out.capacity);
}

TEST(ByteBufTest, AdvanceHandsOutASlice) {
    uint8_t storage[8];
    tav_byte_buf buf = tav_byte_buf_from_empty_array(storage, sizeof(storage));
    tav_byte_buf_write_u8(&buf, 1);
    tav_byte_buf slice;
    // The slice begins at the old len, 1, and shares the parent's storage. It starts empty with
    // capacity 4, while the parent counts those bytes as used at once: 1 + 4 = 5.
    ASSERT_TRUE(tav_byte_buf_advance(&buf, &slice, 4));
    EXPECT_EQ(storage + 1, slice.buffer);
    EXPECT_EQ(4u, slice.capacity);
    EXPECT_EQ(0u, slice.len);
    EXPECT_EQ(5u, buf.len);
}

TEST(ByteBufTest, ReserveIsExact) {
    CountingAllocator alloc;
    tav_byte_buf buf;
    tav_byte_buf_init(&buf, alloc.get(), 16);
    // Asking for less than the present capacity succeeds and never shrinks the buffer.
    ASSERT_EQ(0, tav_byte_buf_reserve(&buf, 10));
    EXPECT_EQ(16u, buf.capacity);
    tav_byte_buf_clean_up(&buf);

    tav_byte_buf_init(&buf, alloc.get(), 8);
    tav_byte_buf_write_u8(&buf, 'z');
    // Reserve grows to the requested 10 and not to the doubled 16, and it carries the existing
    // byte over to the new block.
    ASSERT_EQ(0, tav_byte_buf_reserve(&buf, 10));
    EXPECT_EQ(10u, buf.capacity);
    EXPECT_EQ('z', buf.buffer[0]);
    // Relative to len, not to capacity: 1 used byte + 20 = 21.
    ASSERT_EQ(0, tav_byte_buf_reserve_relative(&buf, 20));
    EXPECT_EQ(21u, buf.capacity);
    // 1 + SIZE_MAX would wrap round to 0, so the sum must be detected as an overflow and not taken
    // for a tiny request.
    EXPECT_EQ(-1, tav_byte_buf_reserve_relative(&buf, SIZE_MAX));
    EXPECT_EQ(TAV_ERROR_OVERFLOW_DETECTED, tav_last_error());
    tav_byte_buf_clean_up(&buf);

    tav_byte_buf empty;
    tav_byte_buf_init(&empty, alloc.get(), 0);
    ASSERT_EQ(0, tav_byte_buf_reserve(&empty, 7));
    EXPECT_EQ(7u, empty.capacity);
    tav_byte_buf_clean_up(&empty);
    EXPECT_EQ(0u, alloc.outstanding());

    tav_byte_buf foreign = tav_byte_buf_from_c_str("abc");
    EXPECT_EQ(-1, tav_byte_buf_reserve(&foreign, 10));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
}

TEST(ByteBufTest, CopiesAndCursorCache) {
    tav_byte_buf src;
    tav_byte_buf_init(&src, tav_default_allocator(), 10);
    tav_byte_buf_write(&src, reinterpret_cast<const uint8_t *>("abc"), 3);
    tav_byte_buf copy;
    // The copy keeps the source's capacity of 10, not just its 3 used bytes, and owns separate
    // storage, so both buffers need a clean-up.
    ASSERT_EQ(0, tav_byte_buf_init_copy(&copy, tav_default_allocator(), &src));
    EXPECT_EQ(10u, copy.capacity);
    EXPECT_TRUE(tav_byte_buf_eq(&src, &copy));
    EXPECT_NE(src.buffer, copy.buffer);
    tav_byte_buf_clean_up(&copy);

    // A len of 5 without storage breaks the buffer's invariant, so the copy is refused; the cursor
    // below fails for the same reason.
    tav_byte_buf invalid = {5, nullptr, 0, nullptr};
    EXPECT_EQ(-1, tav_byte_buf_init_copy(&copy, tav_default_allocator(), &invalid));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    tav_byte_cursor bad = {3, nullptr};
    EXPECT_EQ(-1, tav_byte_buf_init_copy_from_cursor(&copy, tav_default_allocator(), bad));

    tav_byte_cursor a = tav_byte_cursor_from_c_str("key");
    tav_byte_cursor empty = {0, nullptr};
    tav_byte_cursor b = tav_byte_cursor_from_c_str("value");
    tav_byte_buf cache;
    // Packs all cursor contents into one block of 3 + 0 + 5 = 8 bytes and points each cursor at
    // its part. The null pointer ends the argument list. The empty cursor also gets a position,
    // offset 3, which it shares with the next one. The cursors are valid only until the cache is
    // cleaned up.
    ASSERT_EQ(0, tav_byte_buf_init_cache_and_update_cursors(&cache, tav_default_allocator(), &a, &empty, &b, nullptr));
    EXPECT_EQ(8u, cache.capacity);
    EXPECT_EQ(cache.buffer, a.ptr);
    EXPECT_EQ(cache.buffer + 3, empty.ptr);
    EXPECT_EQ(cache.buffer + 3, b.ptr);
    EXPECT_TRUE(tav_byte_cursor_eq_c_str(&b, "value"));
    tav_byte_buf_clean_up(&cache);
    tav_byte_buf_clean_up(&src);
}

TEST(ByteBufTest, SecureCleanUpZeroesWholeCapacity) {
    // The buffer's storage lives in a caller allocator that keeps blocks readable after release.
    static uint8_t arena[64];
    static size_t released;
    released = 0; // counted afresh by each run of the test
    tav_allocator arena_alloc = {};
    // Lambdas without captures convert to plain function pointers, which is why the arena and the
    // counter have to be static.
    arena_alloc.mem_acquire = [](tav_allocator *, size_t) -> void * { return arena; };
    arena_alloc.mem_release = [](tav_allocator *, void *) { released++; };
    // A nonzero fill makes untouched bytes visible: only one byte is ever written, yet all 16 must
    // read 0 afterwards, and byte 16 must keep its 0xAB because it lies outside the buffer.
    std::memset(arena, 0xAB, sizeof(arena));

    tav_byte_buf buf;
    tav_byte_buf_init(&buf, &arena_alloc, 16);
    tav_byte_buf_write_u8(&buf, 1);
    tav_byte_buf_clean_up_secure(&buf);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(0, arena[i]) << i;
    EXPECT_EQ(0xAB, arena[16]);
    EXPECT_EQ(1u, released);
    EXPECT_EQ(nullptr, buf.buffer);
    EXPECT_EQ(nullptr, buf.allocator);
}

TEST(ByteBufTest, ForeignStorageConstructors) {
    // A null text gives a valid empty buffer, and a zero-length array likewise drops its pointer
    // and stores null.
    tav_byte_buf from_null = tav_byte_buf_from_c_str(nullptr);
    EXPECT_EQ(nullptr, from_null.buffer);
    EXPECT_TRUE(tav_byte_buf_is_valid(&from_null));
    char text[] = "";
    tav_byte_buf empty = tav_byte_buf_from_array(text, 0);
    EXPECT_EQ(nullptr, empty.buffer);
    tav_byte_buf from_str = tav_byte_buf_from_c_str("abc");
    EXPECT_EQ(3u, from_str.capacity);
    EXPECT_TRUE(tav_byte_buf_eq_c_str_ignore_case(&from_str, "ABC"));
}

} // namespace
