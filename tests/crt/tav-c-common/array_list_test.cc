/*
 * Exercises a list that keeps fixed-size items by value in one block, which either grows through
 * an allocator or lies over an array the caller supplies. Items are copied in and out through
 * pointers; length counts items, while current_size counts bytes. A failing call returns -1 and
 * leaves its reason in tav_last_error, which is read before another call can replace it. Lists
 * that own memory are cleaned up at the end, and the counting allocator confirms that nothing is
 * left over.
 */
#include <tav/common/array_list.h>

#include <gtest/gtest.h>

#include <cstring>

#include "counting_allocator.h"

using tavtest::CountingAllocator;

namespace {

TEST(ArrayListTest, DynamicGrowthDoubles) {
    CountingAllocator alloc;
    tav_array_list list;
    ASSERT_EQ(0, tav_array_list_init_dynamic(&list, alloc.get(), 0, sizeof(uint64_t)));
    EXPECT_EQ(nullptr, list.data);
    // Sizes in bytes for 8-byte items. The third item needs 24, so 16 doubles to 32; the fourth
    // fits exactly; the fifth needs 40 and doubles it to 64.
    size_t expected_sizes[] = {8, 16, 32, 32, 64};
    for (uint64_t i = 0; i < 5; ++i) {
        ASSERT_EQ(0, tav_array_list_push_back(&list, &i));
        EXPECT_EQ(expected_sizes[i], list.current_size);
    }
    uint64_t value = 0;
    ASSERT_EQ(0, tav_array_list_get_at(&list, &value, 4));
    EXPECT_EQ(4u, value);
    // Index 5 equals the length and is the first one out of range.
    EXPECT_EQ(-1, tav_array_list_get_at(&list, &value, 5));
    EXPECT_EQ(TAV_ERROR_INVALID_INDEX, tav_last_error());
    void *ptr = nullptr;
    ASSERT_EQ(0, tav_array_list_get_at_ptr(&list, &ptr, 2));
    // The pointer leads into the list's own block, so it is good only until growth moves that
    // block.
    EXPECT_EQ(static_cast<uint64_t *>(list.data) + 2, ptr);
    tav_array_list_clean_up(&list);
    EXPECT_EQ(0u, alloc.outstanding());
}

TEST(ArrayListTest, StaticListLimits) {
    int storage[2];
    tav_array_list list;
    tav_array_list_init_static(&list, storage, 2, sizeof(int));
    int a = 1, b = 2, c = 3;
    ASSERT_EQ(0, tav_array_list_push_back(&list, &a));
    ASSERT_EQ(0, tav_array_list_push_back(&list, &b));
    // The refused third item must change neither the length nor the two stored values.
    EXPECT_EQ(-1, tav_array_list_push_back(&list, &c));
    EXPECT_EQ(TAV_ERROR_LIST_EXCEEDS_MAX_SIZE, tav_last_error());
    EXPECT_EQ(2u, tav_array_list_length(&list));
    EXPECT_EQ(2, storage[1]);
    EXPECT_EQ(-1, tav_array_list_shrink_to_fit(&list));
    EXPECT_EQ(TAV_ERROR_LIST_STATIC_MODE_CANT_SHRINK, tav_last_error());
    // The argument is an index, not a count: index 2 needs a third slot, which fixed storage
    // cannot give. The error differs from the one push_back reports for the same limit.
    EXPECT_EQ(-1, tav_array_list_ensure_capacity(&list, 2));
    EXPECT_EQ(TAV_ERROR_INVALID_INDEX, tav_last_error());
    // No byte size can be computed for this index, so overflow is reported instead of a bad index.
    EXPECT_EQ(-1, tav_array_list_ensure_capacity(&list, SIZE_MAX));
    EXPECT_EQ(TAV_ERROR_OVERFLOW_DETECTED, tav_last_error());
}

TEST(ArrayListTest, ShrinkAndCopy) {
    CountingAllocator alloc;
    tav_array_list list;
    tav_array_list_init_dynamic(&list, alloc.get(), 8, sizeof(int));
    for (int i = 0; i < 3; ++i)
        tav_array_list_push_back(&list, &i);
    // Room for eight items is cut to the three in use, 12 bytes with a 4-byte int.
    ASSERT_EQ(0, tav_array_list_shrink_to_fit(&list));
    EXPECT_EQ(3 * sizeof(int), list.current_size);

    int five[5] = {9, 8, 7, 6, 5};
    tav_array_list from;
    // This form of init counts the five array items as present, whereas the plain static init
    // starts at length zero.
    tav_array_list_init_static_from_initialized(&from, five, 5, sizeof(int));
    tav_array_list to;
    tav_array_list_init_dynamic(&to, alloc.get(), 2, sizeof(int));
    // The target has room for two items and is grown to exactly the five it receives.
    ASSERT_EQ(0, tav_array_list_copy(&from, &to));
    EXPECT_EQ(5 * sizeof(int), to.current_size);
    EXPECT_EQ(5u, to.length);
    EXPECT_EQ(0, std::memcmp(five, to.data, sizeof(five)));

    int small[2];
    tav_array_list static_to;
    tav_array_list_init_static(&static_to, small, 2, sizeof(int));
    // Fixed storage for two cannot take five, and the copy fails as a whole instead of storing the
    // first two.
    EXPECT_EQ(-1, tav_array_list_copy(&from, &static_to));
    EXPECT_EQ(TAV_ERROR_DEST_COPY_TOO_SMALL, tav_last_error());
    EXPECT_EQ(0u, static_to.length);

    tav_array_list_clear(&list);
    // Shrinking an empty list gives up its block entirely, leaving a null pointer and size zero.
    ASSERT_EQ(0, tav_array_list_shrink_to_fit(&list));
    EXPECT_EQ(nullptr, list.data);
    EXPECT_EQ(0u, list.current_size);
    tav_array_list_clean_up(&list);
    tav_array_list_clean_up(&to);
    EXPECT_EQ(0u, alloc.outstanding());
}

// The two patterns are complements, 0 against 255 in the first byte, and differ in all 300
// positions, so any byte the swap missed would show.
TEST(ArrayListTest, SwapLargeItemsAndSelf) {
    struct Big {
        uint8_t bytes[300];
    };
    tav_array_list list;
    tav_array_list_init_dynamic(&list, tav_default_allocator(), 2, sizeof(Big));
    Big a, b;
    for (int i = 0; i < 300; ++i) {
        a.bytes[i] = static_cast<uint8_t>(i);
        b.bytes[i] = static_cast<uint8_t>(255 - i % 256);
    }
    tav_array_list_push_back(&list, &a);
    tav_array_list_push_back(&list, &b);
    // Swapping an item with itself must leave it intact; the real swap that follows would carry
    // any damage into the comparison.
    tav_array_list_swap(&list, 0, 0);
    tav_array_list_swap(&list, 0, 1);
    Big first, second;
    tav_array_list_get_at(&list, &first, 0);
    tav_array_list_get_at(&list, &second, 1);
    EXPECT_EQ(0, std::memcmp(&first, &b, sizeof(Big)));
    EXPECT_EQ(0, std::memcmp(&second, &a, sizeof(Big)));
    tav_array_list_clean_up(&list);
}

TEST(ArrayListTest, EditingOperations) {
    tav_array_list list;
    tav_array_list_init_dynamic(&list, tav_default_allocator(), 0, sizeof(int));
    int v = 0;
    EXPECT_EQ(-1, tav_array_list_pop_back(&list));
    EXPECT_EQ(TAV_ERROR_LIST_EMPTY, tav_last_error());
    EXPECT_EQ(-1, tav_array_list_front(&list, &v));
    int seven = 7;
    // Setting index 3 of an empty list stretches it to four items and zeroes the gap, giving 0, 0,
    // 0, 7.
    ASSERT_EQ(0, tav_array_list_set_at(&list, &seven, 3));
    EXPECT_EQ(4u, tav_array_list_length(&list));
    tav_array_list_get_at(&list, &v, 1);
    EXPECT_EQ(0, v);
    // Erasing the first item leaves 0, 0, 7, with 7 still at the back. The two pops below then
    // take one item from each end and leave a single 0.
    ASSERT_EQ(0, tav_array_list_erase(&list, 0));
    tav_array_list_back(&list, &v);
    EXPECT_EQ(7, v);
    ASSERT_EQ(0, tav_array_list_pop_front(&list));
    ASSERT_EQ(0, tav_array_list_pop_back(&list));
    // v still holds 7 from the read above, so the zero expected next must come from the list.
    tav_array_list_front(&list, &v);
    EXPECT_EQ(0, v);
    EXPECT_EQ(1u, tav_array_list_length(&list));
    tav_array_list_clean_up(&list);
}

} // namespace
