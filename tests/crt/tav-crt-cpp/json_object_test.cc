// Object-layer JSON documents and views.
#include <tav/common/common.h>
#include <tav/crt/json_object.h>

#include <gtest/gtest.h>

namespace {

using namespace Tav::Crt;

class JsonObjectTest : public ::testing::Test {
  protected:
    // These tests create no ApiHandle, so the common library and the JSON part are started here,
    // the common library first. This runs before each test, so both calls must tolerate being
    // repeated.
    void SetUp() override {
        tav_common_library_init(ApiAllocator());
        JsonObject::OnLibraryInit();
    }
};

TEST_F(JsonObjectTest, BadJsonIsTheNoValueState) {
    JsonObject bad(String("{\"a\":1"));
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.GetErrorMessage(), "Failed to parse JSON");
    // The argument decides how a missing value is written: "{}" when true, an empty string when
    // false.
    EXPECT_EQ(bad.View().WriteCompact(true), "{}");
    EXPECT_EQ(bad.View().WriteCompact(false), "");
    EXPECT_FALSE(bad.View().IsObject());
    JsonObject other;
    // A document that failed to parse is unequal even to a default-made one.
    EXPECT_FALSE(bad == other);
    EXPECT_TRUE(bad != other);
    JsonObject good(String("{\"a\":1}"));
    EXPECT_EQ(good.GetErrorMessage(), "");
}

TEST_F(JsonObjectTest, BuildersReplaceMembersWithoutRegardToCase) {
    JsonObject number;
    number.AsInteger(5);
    number.WithString("a", "x"); // the number is replaced by an object holding one member
    EXPECT_EQ(number.View().WriteCompact(), R"({"a":"x"})");
    number.WithString("A", "y");
    // The new member replaces the old one and brings its own spelling of the name; lookup still
    // finds it under "a".
    EXPECT_EQ(number.View().WriteCompact(), R"({"A":"y"})");
    EXPECT_EQ(number.View().GetString("a"), "y");

    JsonObject inner;
    inner.WithBool("ok", true);
    Vector<JsonObject> items;
    items.push_back(JsonObject().AsString("s"));
    items.push_back(JsonObject()); // no value: skipped
    items.push_back(JsonObject().AsNull());
    JsonObject doc;
    doc.WithObject("inner", inner)
        .WithArray("items", items)
        .WithArray("names", Vector<String>{"p", "q"})
        .WithInt64("big", 1234567890123)
        .WithDouble("pi", 3.5)
        .WithObject("empty", JsonObject());
    // Members come out in the order they were added. An object without a value is dropped from an
    // array but written as {} when it is a member, so three items give two entries.
    EXPECT_EQ(
        doc.View().WriteCompact(),
        R"({"inner":{"ok":true},"items":["s",null],"names":["p","q"],"big":1234567890123,"pi":3.5,"empty":{}})");
    EXPECT_TRUE(bool(items[0])); // copied, not taken
    doc.WithArray("moved", std::move(items));
    EXPECT_FALSE(bool(items[0])); // taken from a moved vector
    JsonObject copy(doc);
    EXPECT_TRUE(copy == doc);
    copy.WithBool("extra", false);
    EXPECT_TRUE(copy != doc);
    JsonObject moved(std::move(copy));
    // Moving leaves the source without a value.
    EXPECT_FALSE(copy);
    EXPECT_TRUE(moved.View().KeyExists("extra"));
}

TEST_F(JsonObjectTest, ViewsAnswerNeutralDefaults) {
    JsonObject doc(String(R"({"n": 3.9, "whole": 3.0, "nul": null, "s": "text", "arr": [1, "two", {"k": true}],
                              "obj": {"x": 1}, "huge": 1e300, "first": 1, "FIRST": 2})"));
    ASSERT_TRUE(doc);
    JsonView view = doc.View();
    // The fraction is cut off, not rounded: 3.9 gives 3.
    EXPECT_EQ(view.GetInteger("n"), 3);
    EXPECT_EQ(view.GetInt64("N"), 3);
    EXPECT_DOUBLE_EQ(view.GetDouble("n"), 3.9);
    // The value decides the type, not the spelling, so 3.0 counts as an integer.
    EXPECT_TRUE(view.GetJsonObject("whole").IsIntegerType());
    EXPECT_FALSE(view.GetJsonObject("whole").IsFloatingPointType());
    EXPECT_TRUE(view.GetJsonObject("n").IsFloatingPointType());
    // 1e300 does not fit an integer, and the answer is 0 rather than the largest integer.
    EXPECT_EQ(view.GetInteger("huge"), 0);
    // A null member has a key but no value, so the two questions get different answers.
    EXPECT_FALSE(view.ValueExists("nul"));
    EXPECT_TRUE(view.KeyExists("nul"));
    EXPECT_TRUE(view.GetJsonObject("nul").IsNull());
    EXPECT_FALSE(view.KeyExists("absent"));
    // A wrong type and an absent member give the same empty string; KeyExists tells them apart.
    EXPECT_EQ(view.GetString("n"), "");
    EXPECT_EQ(view.GetString("absent"), "");
    EXPECT_FALSE(view.GetBool("s"));
    EXPECT_EQ(view.GetString("S"), "text");
    auto arr = view.GetArray("arr");
    ASSERT_EQ(arr.size(), 3u);
    EXPECT_EQ(arr[1].AsString(), "two");
    EXPECT_TRUE(arr[2].GetBool("k"));
    EXPECT_TRUE(view.GetArray("s").empty());
    EXPECT_FALSE(view.GetJsonObject("s").AsObject().IsString());
    EXPECT_EQ(view.GetJsonObjectCopy("obj").View().WriteCompact(), R"({"x":1})");
    EXPECT_FALSE(view.GetJsonObjectCopy("absent"));
    auto all = view.GetAllObjects();
    EXPECT_EQ(all.at("first").AsInteger(), 1);
    // The map keeps both spellings as separate entries, unlike lookup by name, which ignores case.
    EXPECT_EQ(all.count("FIRST"), 1u);
    EXPECT_EQ(view.GetInteger("FIRST"), 1); // the first member of that name wins
    EXPECT_EQ(view.GetJsonObject("obj").WriteReadable(), "{\n\t\"x\":\t1\n}");
    EXPECT_EQ(view.GetJsonObject("obj").Materialize().View().GetInteger("x"), 1);
    JsonView empty;
    EXPECT_EQ(empty.GetString("x"), "");
    EXPECT_FALSE(empty.IsObject());
}

} // namespace
