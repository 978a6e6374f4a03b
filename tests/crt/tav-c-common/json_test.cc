/*
 * Checks the JSON value API: parsing, typed reads, object and array edits, iteration and printing.
 * Nodes form a tree in which a successful add hands the child to its parent, so the tests destroy
 * just the root, while a failed add leaves the child with the caller. The library must be
 * initialised before nodes are created, which the fixture does before each test. Failures are
 * checked through return values and, where a code is expected, through tav_last_error.
 */
#include <tav/common/json.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tav/common/common.h>
#include <tav/common/error.h>

#include "counting_allocator.h"

namespace {

// Takes the separate path for an empty cursor because its pointer may be null, which the
// std::string constructor must not be given.
std::string Str(const tav_byte_cursor &c) {
    return c.len ? std::string(reinterpret_cast<const char *>(c.ptr), c.len) : std::string();
}

tav_byte_cursor Cur(const char *s) {
    return tav_byte_cursor_from_c_str(s);
}

// Turns a failed append into the text "<error>", so callers can compare a single string. The text
// is copied out before the buffer is released.
std::string Print(const tav_json_value *value, bool formatted = false) {
    tav_byte_buf out;
    // Starting with no capacity means the append has to grow the buffer itself.
    tav_byte_buf_init(&out, tav_default_allocator(), 0);
    int result = formatted ? tav_byte_buf_append_json_string_formatted(value, &out)
                           : tav_byte_buf_append_json_string(value, &out);
    std::string text = result == 0 ? Str(tav_byte_cursor_from_buf(&out)) : "<error>";
    tav_byte_buf_clean_up(&out);
    return text;
}

// There is no matching clean up, so init runs again for each test in the same process and has to
// tolerate being called repeatedly.
class JsonTest : public ::testing::Test {
  protected:
    void SetUp() override { tav_common_library_init(tav_default_allocator()); }
};

TEST_F(JsonTest, NodesComeFromTheModuleAllocator) {
    /* The module keeps the allocator of its first start; restart it over a counting one. */
    tav_common_library_clean_up();
    tavtest::CountingAllocator counting;
    tav_common_library_init(counting.get());

    // The default allocator is passed here, yet the counting one is charged: nodes come from the
    // allocator given to the library's init and not from this argument.
    tav_json_value *root =
        tav_json_value_new_from_string(tav_default_allocator(), Cur("{\"a\":[1,true,null],\"b\":\"x\"}"));
    ASSERT_NE(nullptr, root);
    EXPECT_GT(counting.outstanding(), 0u);
    EXPECT_EQ("{\"a\":[1,true,null],\"b\":\"x\"}", Print(root));
    tav_json_value_destroy(root);
    EXPECT_EQ(0u, counting.outstanding());

    // The library must let go of the counting allocator before that local goes out of scope;
    // otherwise later tests would allocate through a dead object.
    tav_common_library_clean_up();
    tav_common_library_init(tav_default_allocator());
}

TEST_F(JsonTest, ParseAndRead) {
    tav_json_value *object = tav_json_value_new_from_string(tav_default_allocator(), Cur("{\"a\": 1}"));
    ASSERT_NE(nullptr, object);
    EXPECT_TRUE(tav_json_value_is_object(object));
    double number = 0;
    // Finding "a" through "A" shows that member lookup ignores case.
    ASSERT_EQ(0, tav_json_value_get_number(tav_json_value_get_from_object(object, Cur("A")), &number));
    EXPECT_EQ(1.0, number);
    EXPECT_TRUE(tav_json_value_has_key(object, Cur("a")));
    EXPECT_EQ(nullptr, tav_json_value_get_from_object(object, Cur("zz")));

    bool flag = false;
    tav_reset_error();
    // The member exists but holds a number, so reading it as a boolean fails instead of
    // converting.
    EXPECT_EQ(-1, tav_json_value_get_boolean(tav_json_value_get_from_object(object, Cur("a")), &flag));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    tav_json_value_destroy(object);

    // Truncated text yields null and no partial tree, so there is nothing to destroy.
    EXPECT_EQ(nullptr, tav_json_value_new_from_string(tav_default_allocator(), Cur("{\"a\":")));

    /* A zero byte in the cursor ends the text. */
    const char raw[] = {'a', 'b', '\0', 'c'};
    tav_json_value *string =
        tav_json_value_new_string(tav_default_allocator(), tav_byte_cursor_from_array(raw, sizeof(raw)));
    tav_byte_cursor text;
    ASSERT_EQ(0, tav_json_value_get_string(string, &text));
    EXPECT_EQ("ab", Str(text));
    tav_json_value_destroy(string);

    for (tav_json_value *invalid : {static_cast<tav_json_value *>(nullptr)}) {
        EXPECT_FALSE(tav_json_value_is_null(invalid));
        EXPECT_FALSE(tav_json_value_is_object(invalid));
        EXPECT_EQ(nullptr, tav_json_value_duplicate(invalid));
        EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
        // Destroying null must be accepted, so callers needn't check first.
        tav_json_value_destroy(invalid);
    }
}

TEST_F(JsonTest, ObjectMembers) {
    tav_allocator *a = tav_default_allocator();
    tav_json_value *object = tav_json_value_new_object(a);
    tav_json_value *first = tav_json_value_new_number(a, 1);
    ASSERT_EQ(0, tav_json_value_add_to_object(object, Cur("a"), first));
    tav_json_value *second = tav_json_value_new_number(a, 2);
    tav_reset_error();
    // A name that is already taken is refused and the first value stays in place. No error code is
    // raised, so the return value is the sole sign, and the second node still belongs to the test.
    EXPECT_EQ(-1, tav_json_value_add_to_object(object, Cur("a"), second));
    EXPECT_EQ(0, tav_last_error());
    tav_json_value_destroy(second);
    EXPECT_EQ(first, tav_json_value_get_from_object(object, Cur("a")));

    ASSERT_EQ(0, tav_json_value_add_to_object(object, Cur("b"), tav_json_value_new_boolean(a, true)));
    ASSERT_EQ(0, tav_json_value_add_to_object(object, Cur("c"), tav_json_value_new_null(a)));

    struct Visit {
        std::vector<std::string> keys;
        // Set to 2 for an object with three members, so the iteration has to end early.
        size_t stop_after;
    } visit{{}, 2};
    // The lambda captures nothing, so it converts to a plain function pointer; its state travels
    // through user_data.
    auto on_member =
        [](const tav_byte_cursor *key, const tav_json_value *, bool *out_continue, void *user_data) -> int {
        auto *v = static_cast<Visit *>(user_data);
        v->keys.push_back(Str(*key));
        // Clearing the flag stops the walk but still counts as success. Left untouched, it means
        // go on.
        if (v->keys.size() == v->stop_after) {
            *out_continue = false;
        }
        return 0;
    };
    ASSERT_EQ(0, tav_json_const_iterate_object(object, on_member, &visit));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), visit.keys);

    auto failing = [](const tav_byte_cursor *, const tav_json_value *, bool *, void *) -> int { return -1; };
    EXPECT_EQ(-1, tav_json_const_iterate_object(object, failing, nullptr));

    EXPECT_EQ(-1, tav_json_value_remove_from_object(object, Cur("zz")));
    // Removal ignores case as lookup does: "B" takes out "b".
    ASSERT_EQ(0, tav_json_value_remove_from_object(object, Cur("B")));
    EXPECT_FALSE(tav_json_value_has_key(object, Cur("b")));

    tav_json_value *copy = tav_json_value_duplicate(object);
    EXPECT_TRUE(tav_json_value_compare(object, copy, true));
    // The duplicate has its own nodes, so it is destroyed separately and the original stays
    // usable.
    tav_json_value_destroy(copy);

    tav_json_value *array = tav_json_value_new_array(a);
    tav_json_value *orphan = tav_json_value_new_null(a);
    // An array can't take named members; the add fails and the orphan stays with the caller.
    EXPECT_EQ(-1, tav_json_value_add_to_object(array, Cur("k"), orphan));
    tav_json_value_destroy(orphan);
    EXPECT_FALSE(tav_json_value_has_key(array, Cur("k")));
    EXPECT_EQ(nullptr, tav_json_value_get_from_object(array, Cur("k")));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    tav_json_value_destroy(array);
    tav_json_value_destroy(object);
}

TEST_F(JsonTest, ArrayElements) {
    tav_allocator *a = tav_default_allocator();
    tav_json_value *array = tav_json_value_new_array(a);
    tav_json_value *one = tav_json_value_new_string(a, Cur("one"));
    tav_json_value *two = tav_json_value_new_string(a, Cur("two"));
    ASSERT_EQ(0, tav_json_value_add_array_element(array, one));
    ASSERT_EQ(0, tav_json_value_add_array_element(array, two));
    EXPECT_EQ(2u, tav_json_get_array_size(array));
    EXPECT_EQ(two, tav_json_get_array_element(array, 1));
    // Valid indexes here are 0 and 1; an index equal to the size is already out of range.
    EXPECT_EQ(nullptr, tav_json_get_array_element(array, 2));
    EXPECT_EQ(TAV_ERROR_INVALID_INDEX, tav_last_error());
    EXPECT_EQ(-1, tav_json_value_remove_array_element(array, 2));
    EXPECT_EQ(TAV_ERROR_INVALID_INDEX, tav_last_error());
    EXPECT_EQ(2u, tav_json_get_array_size(array));

    std::vector<size_t> seen;
    auto on_value = [](size_t index, const tav_json_value *, bool *, void *user_data) -> int {
        static_cast<std::vector<size_t> *>(user_data)->push_back(index);
        return 0;
    };
    ASSERT_EQ(0, tav_json_const_iterate_array(array, on_value, &seen));
    EXPECT_EQ((std::vector<size_t>{0, 1}), seen);

    ASSERT_EQ(0, tav_json_value_remove_array_element(array, 0));
    // Removing the first element moves the later ones down, so "two" goes from index 1 to index 0.
    EXPECT_EQ(two, tav_json_get_array_element(array, 0));

    tav_json_value *object = tav_json_value_new_object(a);
    // A value that isn't an array also reports size 0, so the error code is what sets it apart
    // from an empty array.
    EXPECT_EQ(0u, tav_json_get_array_size(object));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    EXPECT_EQ(-1, tav_json_const_iterate_array(object, on_value, &seen));
    tav_json_value_destroy(object);
    tav_json_value_destroy(array);
}

TEST_F(JsonTest, CompactAndFormattedPrinting) {
    tav_json_value *value =
        tav_json_value_new_from_string(tav_default_allocator(), Cur("{ \"a\" : [ 1 , true , null ] }"));
    ASSERT_NE(nullptr, value);
    std::string compact = Print(value);
    EXPECT_EQ("{\"a\":[1,true,null]}", compact);
    std::string formatted = Print(value, true);
    // Looks just for a line break and a tab, so the exact layout of the formatted text isn't
    // pinned down.
    EXPECT_NE(std::string::npos, formatted.find('\n'));
    EXPECT_NE(std::string::npos, formatted.find('\t'));

    /* Appends behind what the buffer holds. */
    tav_byte_buf out;
    // The prefix fills both bytes, so appending the JSON must enlarge the buffer and keep what is
    // already there.
    tav_byte_buf_init(&out, tav_default_allocator(), 2);
    tav_byte_cursor prefix = Cur("x=");
    tav_byte_buf_append(&out, &prefix);
    ASSERT_EQ(0, tav_byte_buf_append_json_string(value, &out));
    EXPECT_EQ("x={\"a\":[1,true,null]}", Str(tav_byte_cursor_from_buf(&out)));
    tav_byte_buf_clean_up(&out);

    EXPECT_EQ("<error>", Print(nullptr));
    tav_json_value_destroy(value);
}

} // namespace
