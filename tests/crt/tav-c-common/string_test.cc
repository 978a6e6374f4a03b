/*
 * Checks length-counted strings: how they are built, compared, copied into buffers and destroyed.
 * Heap strings come from a counting allocator or the default one, and a test ends by destroying
 * what it made; where the counter is used, it must then read 0. A string made from a literal has
 * no allocator, and the same destroy calls leave it intact.
 */
#include <tav/common/array_list.h>
#include <tav/common/string.h>

#include <gtest/gtest.h>

#include "counting_allocator.h"

using tavtest::CountingAllocator;

namespace {

TAV_STATIC_STRING_FROM_LITERAL(s_static, "static text");

TEST(StringTest, ConstructionKeepsLengthAndTerminator) {
    CountingAllocator alloc;
    tav_string *empty = tav_string_new_from_c_str(alloc.get(), "");
    EXPECT_EQ(0u, empty->len);
    EXPECT_EQ(0, tav_string_bytes(empty)[0]);

    const uint8_t bytes[] = {'a', 0, 'b'};
    // The length, not the zero byte, ends the string: it holds 3 bytes, and its terminator is an
    // extra byte at index 3.
    tav_string *embedded = tav_string_new_from_array(alloc.get(), bytes, 3);
    EXPECT_EQ(3u, embedded->len);
    EXPECT_EQ(0, tav_string_bytes(embedded)[3]);
    // A comparison that stopped at the embedded zero would wrongly find these equal.
    EXPECT_FALSE(tav_string_eq_c_str(embedded, "a"));
    // One block per string: header and bytes are allocated together.
    EXPECT_EQ(2u, alloc.outstanding());

    tav_byte_cursor cur = tav_byte_cursor_from_c_str("cursor");
    tav_string *from_cursor = tav_string_new_from_cursor(alloc.get(), &cur);
    tav_byte_buf buf = tav_byte_buf_from_c_str("cursor");
    tav_string *from_buf = tav_string_new_from_buf(alloc.get(), &buf);
    tav_string *copy = tav_string_new_from_string(alloc.get(), from_buf);
    EXPECT_TRUE(tav_string_eq(from_cursor, from_buf));
    EXPECT_TRUE(tav_string_eq(copy, from_buf));
    EXPECT_STREQ("cursor", tav_string_c_str(copy));

    for (tav_string *s : {empty, embedded, from_cursor, from_buf})
        tav_string_destroy(s);
    tav_string_destroy_secure(copy);
    EXPECT_EQ(0u, alloc.outstanding());
}

TEST(StringTest, StaticStringsAreReusedAndNeverFreed) {
    CountingAllocator alloc;
    EXPECT_EQ(11u, s_static->len);
    EXPECT_EQ(nullptr, s_static->allocator);
    tav_string *same = tav_string_clone_or_reuse(alloc.get(), s_static);
    // A null allocator marks static storage, so the string itself is returned and nothing is
    // allocated.
    EXPECT_EQ(s_static, same);
    tav_string_destroy(same);
    tav_string_destroy_secure(same); // read-only storage: left alone
    EXPECT_TRUE(tav_string_eq_c_str(s_static, "static text"));

    tav_string *dynamic = tav_string_new_from_c_str(alloc.get(), "d");
    tav_string *clone = tav_string_clone_or_reuse(alloc.get(), dynamic);
    // A string with an allocator is really copied, so both need their own destroy.
    EXPECT_NE(dynamic, clone);
    EXPECT_TRUE(tav_string_eq(dynamic, clone));
    tav_string_destroy(dynamic);
    tav_string_destroy(clone);
    EXPECT_EQ(0u, alloc.outstanding());
}

TEST(StringTest, CompareAndEquality) {
    tav_allocator *a = tav_default_allocator();
    tav_string *ab = tav_string_new_from_c_str(a, "ab");
    tav_string *abc = tav_string_new_from_c_str(a, "abc");
    tav_string *AB = tav_string_new_from_c_str(a, "AB");
    EXPECT_LT(tav_string_compare(ab, abc), 0);
    EXPECT_GT(tav_string_compare(abc, ab), 0);
    // Null orders before a string, and two nulls are equal.
    EXPECT_EQ(-1, tav_string_compare(nullptr, ab));
    EXPECT_EQ(1, tav_string_compare(ab, nullptr));
    EXPECT_EQ(0, tav_string_compare(nullptr, nullptr));

    EXPECT_TRUE(tav_string_eq(nullptr, nullptr));
    EXPECT_FALSE(tav_string_eq(ab, nullptr));
    EXPECT_TRUE(tav_string_eq_ignore_case(ab, AB));
    EXPECT_TRUE(tav_string_eq_byte_cursor(nullptr, nullptr));
    tav_byte_cursor cur = tav_byte_cursor_from_c_str("Ab");
    EXPECT_FALSE(tav_string_eq_byte_cursor(ab, &cur));
    EXPECT_TRUE(tav_string_eq_byte_cursor_ignore_case(ab, &cur));
    tav_byte_buf buf = tav_byte_buf_from_c_str("AB");
    EXPECT_TRUE(tav_string_eq_byte_buf(AB, &buf));
    EXPECT_TRUE(tav_string_eq_byte_buf_ignore_case(ab, &buf));
    EXPECT_FALSE(tav_string_eq_c_str(ab, nullptr));
    EXPECT_TRUE(tav_string_eq_c_str_ignore_case(AB, "ab"));

    tav_array_list list;
    tav_array_list_init_dynamic(&list, a, 3, sizeof(tav_string *));
    for (tav_string *s : {abc, AB, ab})
        tav_array_list_push_back(&list, &s);
    // Elements are string pointers, so the comparator is handed pointers to them. Bytes decide the
    // order: 'A' (65) comes before 'a' (97), then "ab" before the longer "abc".
    tav_array_list_sort(&list, tav_array_list_comparator_string);
    tav_string *order[3];
    for (size_t i = 0; i < 3; ++i)
        tav_array_list_get_at(&list, &order[i], i);
    EXPECT_EQ(AB, order[0]);
    EXPECT_EQ(ab, order[1]);
    EXPECT_EQ(abc, order[2]);
    // Frees the list's own storage; the strings are destroyed separately below.
    tav_array_list_clean_up(&list);

    uint8_t storage[4];
    tav_byte_buf out = tav_byte_buf_from_empty_array(storage, sizeof(storage));
    EXPECT_TRUE(tav_byte_buf_write_from_whole_string(&out, abc));
    // After "abc" one of 4 bytes is left and "ab" needs 2, so nothing is written and the length
    // stays 3.
    EXPECT_FALSE(tav_byte_buf_write_from_whole_string(&out, ab));
    EXPECT_FALSE(tav_byte_buf_write_from_whole_string(&out, nullptr));
    EXPECT_EQ(3u, out.len);

    for (tav_string *s : {ab, abc, AB})
        tav_string_destroy(s);
}

TEST(StringTest, SecureStrlen) {
    size_t len = 99;
    // Within 3 bytes there is no terminator to find; a limit of 4 includes it and the length is 3.
    EXPECT_EQ(-1, tav_secure_strlen("abc", 3, &len));
    EXPECT_EQ(TAV_ERROR_C_STRING_BUFFER_NOT_NULL_TERMINATED, tav_last_error());
    EXPECT_EQ(0, tav_secure_strlen("abc", 4, &len));
    EXPECT_EQ(3u, len);
    EXPECT_EQ(-1, tav_secure_strlen(nullptr, 4, &len));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    EXPECT_EQ(-1, tav_secure_strlen("abc", 4, nullptr));
}

} // namespace
