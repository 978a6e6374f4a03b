/*
 * Exercises cursors, which are pointer and length views that own no memory: splitting, searching,
 * reading, trimming, comparing and number parsing. Most tests build a cursor over a literal or a
 * local array, run one operation, and check both the result and where the cursor ended up. A read
 * that succeeds moves the cursor past the bytes it took, while a failed one must leave it in
 * place. Tables of cases hold the edge inputs, and error codes are compared only for calls that
 * are expected to fail.
 */
#include <tav/common/array_list.h>
#include <tav/common/byte_buf.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Str(const tav_byte_cursor &c) {
    return std::string(reinterpret_cast<const char *>(c.ptr), c.len);
}

// Splits on commas and returns the pieces as strings. An n of 0 means no limit; otherwise at most
// n splits are made and the last piece keeps the rest. The list starts with room for 2 and may
// grow. The pieces are copied out before the list is cleaned up.
std::vector<std::string> Split(const char *text, size_t n, bool null_input = false) {
    tav_byte_cursor input = null_input ? tav_byte_cursor{0, nullptr} : tav_byte_cursor_from_c_str(text);
    tav_array_list list;
    tav_array_list_init_dynamic(&list, tav_default_allocator(), 2, sizeof(tav_byte_cursor));
    EXPECT_EQ(0, tav_byte_cursor_split_on_char_n(&input, ',', n, &list));
    std::vector<std::string> pieces;
    for (size_t i = 0; i < tav_array_list_length(&list); ++i) {
        tav_byte_cursor piece;
        tav_array_list_get_at(&list, &piece, i);
        // Even an empty piece must carry a non-null pointer, including the one produced from a
        // null input.
        EXPECT_NE(nullptr, piece.ptr);
        pieces.push_back(Str(piece));
    }
    tav_array_list_clean_up(&list);
    return pieces;
}

TEST(ByteCursorTest, Split) {
    using V = std::vector<std::string>;
    EXPECT_EQ((V{"a", "b"}), Split("a,b", 0));
    EXPECT_EQ((V{"a", ""}), Split("a,", 0));
    EXPECT_EQ((V{"", "a"}), Split(",a", 0));
    EXPECT_EQ((V{"a", "", "b"}), Split("a,,b", 0));
    // One split only, so the remainder ",b" keeps its comma. A limit above the number of
    // separators, as in the next case, behaves like no limit.
    EXPECT_EQ((V{"a", ",b"}), Split("a,,b", 1));
    EXPECT_EQ((V{"a", "", "b"}), Split("a,,b", 5));
    // Empty input yields one empty piece, not an empty list.
    EXPECT_EQ((V{""}), Split("", 0));
    EXPECT_EQ((V{""}), Split(nullptr, 0, true));
}

TEST(ByteCursorTest, SplitIntoFullStaticListReportsMaxSize) {
    tav_byte_cursor storage[2];
    tav_array_list list;
    tav_array_list_init_static(&list, storage, 2, sizeof(tav_byte_cursor));
    tav_byte_cursor input = tav_byte_cursor_from_c_str("a,b,c");
    // Three pieces meet a static list with room for two. The third push fails and its error is
    // passed on, while the first two pieces stay in the list.
    EXPECT_EQ(-1, tav_byte_cursor_split_on_char(&input, ',', &list));
    EXPECT_EQ(TAV_ERROR_LIST_EXCEEDS_MAX_SIZE, tav_last_error());
    EXPECT_EQ(2u, tav_array_list_length(&list));
}

// On success the found cursor runs from the first match to the end of the haystack, so "l" in
// "hello" gives "llo". In "abababc" the partial matches at 0 and 2 must not hide the real one at
// 4. "lox" matches two letters right at the end, where the search has to stop at the haystack's
// length. An empty needle is an error of its own kind, not a match.
TEST(ByteCursorTest, FindExact) {
    struct Case {
        const char *haystack;
        const char *needle;
        int result;
        int error;
        const char *found;
    } cases[] = {
        {"hello", "lo", 0, 0, "lo"},
        {"hello", "l", 0, 0, "llo"},
        {"abababc", "abc", 0, 0, "abc"},
        {"hello", "", -1, TAV_ERROR_SHORT_BUFFER, nullptr},
        {"hello", "hellos", -1, TAV_ERROR_STRING_MATCH_NOT_FOUND, nullptr},
        {"hello", "lox", -1, TAV_ERROR_STRING_MATCH_NOT_FOUND, nullptr},
        {"hello", "x", -1, TAV_ERROR_STRING_MATCH_NOT_FOUND, nullptr},
    };
    for (const Case &c : cases) {
        tav_byte_cursor haystack = tav_byte_cursor_from_c_str(c.haystack);
        tav_byte_cursor needle = tav_byte_cursor_from_c_str(c.needle);
        tav_byte_cursor found = {0, nullptr};
        EXPECT_EQ(c.result, tav_byte_cursor_find_exact(&haystack, &needle, &found)) << c.needle;
        if (c.result == 0) {
            EXPECT_EQ(c.found, Str(found));
        } else {
            EXPECT_EQ(c.error, tav_last_error()) << c.needle;
        }
    }
}

TEST(ByteCursorTest, ReadsAndAdvance) {
    // Laid out in the order of the reads below: a 24-bit integer, a float, the hex pair "A1", and
    // the pair "g1", which is not valid hex.
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x3F, 0x80, 0x00, 0x00, 'A', '1', 'g', '1'};
    tav_byte_cursor cur = tav_byte_cursor_from_array(bytes, sizeof(bytes));
    uint32_t v24 = 0;
    ASSERT_TRUE(tav_byte_cursor_read_be24(&cur, &v24));
    // 0x010203 = 1 * 65536 + 2 * 256 + 3 = 66051.
    EXPECT_EQ(66051u, v24);
    float f = 0;
    ASSERT_TRUE(tav_byte_cursor_read_float_be32(&cur, &f));
    EXPECT_EQ(1.0f, f);
    uint8_t hex = 0;
    ASSERT_TRUE(tav_byte_cursor_read_hex_u8(&cur, &hex));
    // The characters 'A' and '1' form 0xA1, which is 10 * 16 + 1 = 161.
    EXPECT_EQ(161, hex);
    // 'g' is no hex digit, so the read fails and both bytes remain unread.
    EXPECT_FALSE(tav_byte_cursor_read_hex_u8(&cur, &hex));
    EXPECT_EQ(2u, cur.len);
    uint32_t v32 = 7;
    // Four bytes are wanted and two are left: neither the output value nor the cursor may change.
    EXPECT_FALSE(tav_byte_cursor_read_be32(&cur, &v32));
    EXPECT_EQ(7u, v32);
    EXPECT_EQ(2u, cur.len);

    tav_byte_cursor c3 = tav_byte_cursor_from_array(bytes, 3);
    // Advancing past the end returns a null cursor and leaves the source at its full 3 bytes,
    // instead of handing out a shorter piece.
    tav_byte_cursor none = tav_byte_cursor_advance(&c3, 4);
    EXPECT_EQ(nullptr, none.ptr);
    EXPECT_EQ(3u, c3.len);
    tav_byte_cursor huge = tav_byte_cursor_advance_nospec(&c3, SIZE_MAX);
    EXPECT_EQ(0u, huge.len);
    tav_byte_cursor two = tav_byte_cursor_advance_nospec(&c3, 2);
    EXPECT_EQ(bytes, two.ptr);
    EXPECT_EQ(bytes + 2, c3.ptr);

    uint64_t be64 = 0;
    const uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
    tav_byte_cursor c8 = tav_byte_cursor_from_array(eight, 8);
    ASSERT_TRUE(tav_byte_cursor_read_be64(&c8, &be64));
    EXPECT_EQ(0x0102030405060708ull, be64);
    EXPECT_EQ(0u, c8.len);
}

// The mask is all ones when the index is below the bound and zero otherwise, so ANDing with it
// clears an out-of-range value without a branch. The last case shows a limit: an index with the
// top bit set gives 0 although it is below SIZE_MAX.
TEST(ByteCursorTest, NospecMask) {
    EXPECT_EQ(SIZE_MAX, tav_nospec_mask(0, 1));
    EXPECT_EQ(SIZE_MAX, tav_nospec_mask(4, 5));
    EXPECT_EQ(0u, tav_nospec_mask(5, 5));
    EXPECT_EQ(0u, tav_nospec_mask(6, 5));
    EXPECT_EQ(0u, tav_nospec_mask((size_t)1 << 63, SIZE_MAX));
}

bool IsDot(uint8_t c) {
    return c == '.';
}

TEST(ByteCursorTest, Trim) {
    tav_byte_cursor src = tav_byte_cursor_from_c_str(" \t ab c \n");
    EXPECT_EQ("ab c \n", Str(tav_byte_cursor_left_trim_pred(&src, tav_isspace)));
    EXPECT_EQ(" \t ab c", Str(tav_byte_cursor_right_trim_pred(&src, tav_isspace)));
    EXPECT_EQ("ab c", Str(tav_byte_cursor_trim_pred(&src, tav_isspace)));
    tav_byte_cursor dots = tav_byte_cursor_from_c_str("...");
    // When everything is trimmed, the empty result still points into the source: at its end after
    // a left trim, at its start after a right trim.
    tav_byte_cursor left = tav_byte_cursor_left_trim_pred(&dots, IsDot);
    EXPECT_EQ(0u, left.len);
    EXPECT_EQ(dots.ptr + 3, left.ptr);
    tav_byte_cursor right = tav_byte_cursor_right_trim_pred(&dots, IsDot);
    EXPECT_EQ(dots.ptr, right.ptr);
    EXPECT_TRUE(tav_byte_cursor_satisfies_pred(&dots, IsDot));
    EXPECT_FALSE(tav_byte_cursor_satisfies_pred(&src, IsDot));
}

TEST(ByteCursorTest, EqualityFamily) {
    tav_byte_cursor ab = tav_byte_cursor_from_c_str("ab");
    tav_byte_cursor AB = tav_byte_cursor_from_c_str("AB");
    // The text and the cursor must end together, so both a longer and a shorter text are unequal.
    EXPECT_FALSE(tav_byte_cursor_eq_c_str(&ab, "abc"));
    EXPECT_TRUE(tav_byte_cursor_eq_c_str(&ab, "ab"));
    EXPECT_FALSE(tav_byte_cursor_eq_c_str(&ab, "a"));
    EXPECT_TRUE(tav_byte_cursor_eq_c_str_ignore_case(&AB, "aB"));
    EXPECT_FALSE(tav_byte_cursor_eq(&ab, &AB));
    EXPECT_TRUE(tav_byte_cursor_eq_ignore_case(&ab, &AB));

    // The two bytes differ by 32, just as 'A' and 'a' do, but only ASCII letters are folded, so
    // they stay different.
    const uint8_t upper[] = {0xC4};
    const uint8_t lower[] = {0xE4};
    tav_byte_cursor u = tav_byte_cursor_from_array(upper, 1), l = tav_byte_cursor_from_array(lower, 1);
    EXPECT_FALSE(tav_byte_cursor_eq_ignore_case(&u, &l));

    // The cursor's length counts the zero byte, so these two bytes are not equal to the
    // one-character text "a".
    const char with_nul[] = {'a', 0};
    tav_byte_cursor nul_cursor = tav_byte_cursor_from_array(with_nul, 2);
    EXPECT_FALSE(tav_byte_cursor_eq_c_str(&nul_cursor, "a"));

    // Two empty cursors are equal whatever their pointers are, null included.
    tav_byte_cursor e1 = {0, nullptr};
    char x = 'x';
    tav_byte_cursor e2 = {0, reinterpret_cast<uint8_t *>(&x)};
    EXPECT_TRUE(tav_byte_cursor_eq(&e1, &e2));

    tav_byte_cursor abc = tav_byte_cursor_from_c_str("ABCdef");
    tav_byte_cursor prefix = tav_byte_cursor_from_c_str("abc");
    EXPECT_FALSE(tav_byte_cursor_starts_with(&abc, &prefix));
    EXPECT_TRUE(tav_byte_cursor_starts_with_ignore_case(&abc, &prefix));
    // A prefix longer than the text can never match.
    EXPECT_FALSE(tav_byte_cursor_starts_with(&prefix, &abc));
}

// When one text is a prefix of the other, the shorter sorts first; otherwise the first differing
// byte decides. Bytes compare as unsigned, so 0xff sorts after 'a' and not before it as a negative
// char would.
TEST(ByteCursorTest, Ordering) {
    struct Case {
        const char *a;
        const char *b;
        int sign;
    } cases[] = {{"ab", "abc", -1}, {"b", "abc", 1}, {"abc", "abc", 0}, {"", "", 0}, {"", "a", -1}, {"\xff", "a", 1}};
    for (const Case &c : cases) {
        tav_byte_cursor a = tav_byte_cursor_from_c_str(c.a), b = tav_byte_cursor_from_c_str(c.b);
        int r = tav_byte_cursor_compare_lexical(&a, &b);
        // Reduces the result to -1, 0 or 1, since only its sign matters here.
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a << " vs " << c.b;
        int l = tav_byte_cursor_compare_lookup(&a, &b, tav_lookup_table_to_lower_get());
        EXPECT_EQ(c.sign, (l > 0) - (l < 0)) << c.a << " vs " << c.b;
    }
    tav_byte_cursor upper = tav_byte_cursor_from_c_str("ABC"), lower = tav_byte_cursor_from_c_str("abd");
    EXPECT_EQ(-1, tav_byte_cursor_compare_lookup(&upper, &lower, tav_lookup_table_to_lower_get()));
}

// Runs through all 256 byte values, so bytes above 127 are shown to belong to no class and to pass
// through the lower-case table unchanged. Whitespace is the space plus codes 9 to 13.
TEST(ByteCursorTest, CharacterClassesAndTables) {
    for (int c = 0; c < 256; ++c) {
        uint8_t b = static_cast<uint8_t>(c);
        bool digit = c >= '0' && c <= '9';
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool xdigit = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        bool space = c == ' ' || (c >= 9 && c <= 13);
        ASSERT_EQ(digit, tav_isdigit(b)) << c;
        ASSERT_EQ(alpha, tav_isalpha(b)) << c;
        ASSERT_EQ(alpha || digit, tav_isalnum(b)) << c;
        ASSERT_EQ(xdigit, tav_isxdigit(b)) << c;
        ASSERT_EQ(space, tav_isspace(b)) << c;
        ASSERT_EQ(c >= 'A' && c <= 'Z' ? c + 32 : c, tav_lookup_table_to_lower_get()[c]);
        // 255 marks a byte that is not a hex digit; 0 cannot serve, because it is the value of
        // '0'.
        ASSERT_EQ(xdigit, tav_lookup_table_hex_to_num_get()[c] != 255) << c;
    }
    EXPECT_EQ(15, tav_lookup_table_hex_to_num_get()[static_cast<uint8_t>('F')]);
    EXPECT_EQ(10, tav_lookup_table_hex_to_num_get()[static_cast<uint8_t>('a')]);
}

// The decimal limits cover both ways to overflow: 18446744073709551616 passes the multiplication
// by ten and fails when its last 6 is added, while twenty nines already fail in the
// multiplication. In hex, 16 digits fit and a 1 followed by 16 zeros is 2^64. Signs, spaces, an
// "0x" prefix and empty text are refused, but leading zeros are accepted.
TEST(ByteCursorTest, ParseU64) {
    struct Case {
        const char *text;
        bool hex;
        int result;
        int error;
        uint64_t value;
    } cases[] = {
        {"18446744073709551615", false, 0, 0, UINT64_MAX},
        {"18446744073709551616", false, -1, TAV_ERROR_OVERFLOW_DETECTED, 0},
        {"99999999999999999999", false, -1, TAV_ERROR_OVERFLOW_DETECTED, 0},
        {"0", false, 0, 0, 0},
        {"007", false, 0, 0, 7},
        {"12a", false, -1, TAV_ERROR_INVALID_ARGUMENT, 0},
        {"", false, -1, TAV_ERROR_INVALID_ARGUMENT, 0},
        {"+1", false, -1, TAV_ERROR_INVALID_ARGUMENT, 0},
        {" 1", false, -1, TAV_ERROR_INVALID_ARGUMENT, 0},
        {"ffffffffffffffff", true, 0, 0, UINT64_MAX},
        {"DeadBeef", true, 0, 0, 0xDEADBEEF},
        {"10000000000000000", true, -1, TAV_ERROR_OVERFLOW_DETECTED, 0},
        {"0x10", true, -1, TAV_ERROR_INVALID_ARGUMENT, 0},
    };
    for (const Case &c : cases) {
        // A preset of 42 shows that a failed parse writes 0 to the output instead of leaving it
        // alone.
        uint64_t value = 42;
        tav_byte_cursor text = tav_byte_cursor_from_c_str(c.text);
        int r = c.hex ? tav_byte_cursor_utf8_parse_u64_hex(text, &value) : tav_byte_cursor_utf8_parse_u64(text, &value);
        EXPECT_EQ(c.result, r) << c.text;
        EXPECT_EQ(c.value, value) << c.text;
        if (r) {
            EXPECT_EQ(c.error, tav_last_error()) << c.text;
        }
    }
}

} // namespace
