// JSON values and views: parse errors, exact 64-bit integers, printed bytes, setters and getters.
#include <gtest/gtest.h>

#include <sstream>

#include <tav/core/utils/document.h>
#include <tav/core/utils/json/json_serializer.h>

using Tav::Utils::Array;
using Tav::Utils::Document;
using Tav::Utils::Json::JsonValue;
using Tav::Utils::Json::JsonView;

namespace {

// Exercises the JSON layer mostly by round trip: text or setters fill a JsonValue, a JsonView
// taken from it reads or prints it, and the output is compared byte for byte, so member order and
// number spelling count. Parse failures are read from WasParseSuccessful and GetErrorMessage, and
// absent keys from the getters' fallback values. The last case puts Document through the same
// steps and copies a tree between the two types.
TEST(JsonValueTest, ParseAcceptsOneValueAndReportsWhereItStopped) {
  EXPECT_TRUE(JsonValue("  {\"a\":1}  ").WasParseSuccessful());
  struct {
    std::string text;
    std::string message;
  } failures[] = {
      {"{\"a\":1} extra", "Failed to parse JSON at: extra"},
      {"", "Failed to parse JSON at: "},
      {"{\"a\":}", "Failed to parse JSON at: }"},
  };
  for (const auto& f : failures) {
    JsonValue v(f.text);
    EXPECT_FALSE(v.WasParseSuccessful()) << f.text;
    // The message ends with the text left where parsing stopped. Blanks before it are skipped, so
    // the first case reports "extra" without its space, and empty input leaves nothing after the
    // colon.
    EXPECT_EQ(f.message, v.GetErrorMessage()) << f.text;
    // With false, a view that holds nothing prints as empty text instead of "{}", which shows that
    // a failed parse keeps no partial tree.
    EXPECT_EQ("", v.View().WriteCompact(false));
  }
  std::istringstream stream("[1, 2");
  JsonValue fromStream(stream);
  EXPECT_FALSE(fromStream.WasParseSuccessful());
  // The stream constructor words its message differently. rfind from position 0 can match only at
  // the start, so this compares the prefix alone.
  EXPECT_EQ(0u, fromStream.GetErrorMessage().rfind("Failed to parse JSON. Invalid input at: ", 0));

  // The brackets balance, so the depth of 1001 levels is the only reason to refuse this text.
  std::string deep(1001, '[');
  deep += std::string(1001, ']');
  EXPECT_FALSE(JsonValue(deep).WasParseSuccessful());
}

TEST(JsonValueTest, SixtyFourBitIntegersRoundTripExactly) {
  // Both 64-bit limits, the values around the 32-bit limits, and 2^53 + 1 = 9007199254740993,
  // which a double would round to 9007199254740992. The lowest value is written as a subtraction
  // because its digits without the sign do not fit a long long.
  const long long values[] = {9223372036854775807LL,
                              -9223372036854775807LL - 1,
                              9007199254740993LL,
                              2147483648LL,
                              -2147483649LL,
                              2147483647LL,
                              0};
  for (long long v : values) {
    JsonValue built;
    built.WithInt64("n", v);
    const std::string text = built.View().WriteCompact();
    EXPECT_EQ("{\"n\":" + std::to_string(v) + "}", text);
    JsonValue parsed(text);
    EXPECT_EQ(v, parsed.View().GetInt64("n"));
    EXPECT_TRUE(parsed.View().GetObject("n").IsIntegerType());
    EXPECT_EQ(text, parsed.View().WriteCompact());             // digits survive a second print
    EXPECT_EQ(text, JsonValue(parsed).View().WriteCompact());  // and a deep copy
  }
  // These integers fit no 64-bit type, yet they must print back digit for digit, inside an array
  // too.
  JsonValue big("{\"x\":12345678901234567890123,\"y\":[-99999999999999999999]}");
  ASSERT_TRUE(big.WasParseSuccessful());
  EXPECT_EQ("{\"x\":12345678901234567890123,\"y\":[-99999999999999999999]}", big.View().WriteCompact());
  EXPECT_TRUE(big.View().GetObject("x").IsIntegerType());
  JsonValue root("9223372036854775807");
  EXPECT_EQ(9223372036854775807LL, root.View().AsInt64());
  EXPECT_EQ("9223372036854775807", root.View().WriteCompact());
  EXPECT_EQ(123, JsonValue("{\"s\":\"123\"}").View().GetInt64("s"));  // a string's text counts as digits
}

TEST(JsonValueTest, NumberKinds) {
  // The kind follows the value and not the spelling: 3.0 and 1e3 are whole, so they count as
  // integers, while the string "3" is neither kind.
  JsonValue v("{\"a\":2.5,\"b\":3,\"c\":3.0,\"d\":1e3,\"e\":\"3\"}");
  JsonView view = v.View();
  EXPECT_TRUE(view.GetObject("a").IsFloatingPointType());
  EXPECT_FALSE(view.GetObject("a").IsIntegerType());
  EXPECT_TRUE(view.GetObject("b").IsIntegerType());
  EXPECT_TRUE(view.GetObject("c").IsIntegerType());
  EXPECT_TRUE(view.GetObject("d").IsIntegerType());
  EXPECT_FALSE(view.GetObject("e").IsIntegerType());
  EXPECT_FALSE(view.GetObject("e").IsFloatingPointType());
  EXPECT_DOUBLE_EQ(2.5, view.GetDouble("a"));
  EXPECT_EQ(3, view.GetInteger("b"));
}

TEST(JsonValueTest, WritersProduceExactBytes) {
  JsonValue v;
  v.WithString("name", "q\"x").WithInteger("n", 5).WithObject("inner", JsonValue().WithBool("t", true));
  Array<std::string> list(2);
  list[0] = "a";
  list[1] = "b";
  v.WithArray("list", list);
  EXPECT_EQ("{\"name\":\"q\\\"x\",\"n\":5,\"inner\":{\"t\":true},\"list\":[\"a\",\"b\"]}", v.View().WriteCompact());
  // The readable form gives each object member its own line and a tab after the colon, but keeps
  // an array on one line.
  EXPECT_EQ(
      "{\n\t\"name\":\t\"q\\\"x\",\n\t\"n\":\t5,\n\t\"inner\":\t{\n\t\t\"t\":\ttrue\n\t},\n\t\"list\":\t[\"a\", "
      "\"b\"]\n}",
      v.View().WriteReadable());
  JsonView empty;
  EXPECT_EQ("{}", empty.WriteCompact());
  EXPECT_EQ("{\n}\n", empty.WriteReadable());
  EXPECT_EQ("", empty.WriteCompact(false));
  EXPECT_EQ("", empty.WriteReadable(false));
  EXPECT_EQ("{\"d\":0.1,\"z\":null}", JsonValue("{\"d\":0.1,\"z\":null}").View().WriteCompact());
}

TEST(JsonValueTest, SettersReplaceGettersFallBack) {
  JsonValue v;
  // Setting an existing key replaces its member, whereas parsing keeps duplicates, as the text
  // with two "dup" keys below shows.
  v.WithString("k", "x").WithString("k", "y");
  EXPECT_EQ("{\"k\":\"y\"}", v.View().WriteCompact());
  v.WithBool("b", true).WithDouble("d", 1.5);
  JsonView view = v.View();
  EXPECT_TRUE(view.GetBool("b"));
  EXPECT_FALSE(view.GetBool("missing"));
  EXPECT_EQ("", view.GetString("b"));
  EXPECT_EQ(0, view.GetInteger("missing"));
  EXPECT_EQ(0u, view.GetArray("missing").GetLength());
  EXPECT_TRUE(view.GetObject("missing").WriteCompact(false).empty());

  JsonValue n("{\"z\":null,\"dup\":1,\"dup\":2}");
  // A null member has a key but no value, so the two checks differ.
  EXPECT_FALSE(n.View().ValueExists("z"));
  EXPECT_TRUE(n.View().KeyExists("z"));
  EXPECT_FALSE(n.View().KeyExists("Z"));  // keys are case-sensitive
  // Lookup finds the first duplicate, and the map keeps that one too: three members give two
  // entries.
  EXPECT_EQ(1, n.View().GetInteger("dup"));
  EXPECT_EQ(1, n.View().GetAllObjects().at("dup").AsInteger());
  EXPECT_EQ(2u, n.View().GetAllObjects().size());

  Array<JsonValue> values(3);
  values[0].AsInteger(1);
  values[2].AsString("s");
  JsonValue holder;
  // The untouched values[1] holds nothing and is left out, so three slots become two items and "s"
  // moves to index 1.
  holder.WithArray("a", values);
  EXPECT_EQ("{\"a\":[1,\"s\"]}", holder.View().WriteCompact());
  EXPECT_EQ(2u, holder.View().GetArray("a").GetLength());
  holder.WithArray("a", std::move(values));
  // The array keeps its slots and only the elements are emptied, so it can still be indexed after
  // the move.
  EXPECT_EQ("", values[0].View().WriteCompact(false));  // moved out
}

TEST(JsonValueTest, CopyMoveAndEquality) {
  JsonValue a("{\"x\":[1,2],\"y\":{\"z\":\"w\"}}");
  JsonValue b("{\"y\":{\"z\":\"w\"},\"x\":[1,2]}");
  // Member order does not matter to equality, though it does to printing.
  EXPECT_TRUE(a == b);
  JsonValue c(a);
  c.WithInteger("x", 3);
  EXPECT_TRUE(a != c);
  // A value holding nothing is unequal even to another such value, so == cannot serve as a test
  // for emptiness.
  EXPECT_FALSE(JsonValue() == JsonValue());
  JsonValue moved(std::move(c));
  EXPECT_EQ(3, moved.View().GetInteger("x"));
  JsonValue& same = a;
  // An assignment that freed its own tree before copying would lose the source here.
  a = same;  // self-assignment
  EXPECT_TRUE(a == b);
  JsonValue bad("nope");
  JsonValue target("{}");
  // The failed state moves along with the content and replaces the target's successful one.
  target = std::move(bad);
  EXPECT_FALSE(target.WasParseSuccessful());
  EXPECT_TRUE(a == a.View().Materialize());
}

TEST(DocumentTest, AnyRootAndNullForEmpty) {
  for (const char* text : {"\"s\"", "12", "[1,true]", "true", "false", "null", "{\"a\":{}}"}) {
    Document d{std::string(text)};
    EXPECT_TRUE(d.WasParseSuccessful()) << text;
    EXPECT_EQ(text, d.View().WriteCompact());
  }
  Document empty;
  // An empty Document prints null, where an empty JsonView prints "{}".
  EXPECT_EQ("null", empty.View().WriteCompact());
  EXPECT_EQ("null", empty.View().WriteReadable());
  Document withBool;
  withBool.WithBool("b", true);
  EXPECT_TRUE(withBool.View().GetBool("b"));

  JsonValue source("{\"policy\":{\"a\":[1,2,{\"b\":null}]}}");
  Document doc(source.View());
  JsonValue back(doc.View());
  EXPECT_TRUE(source == back);
  EXPECT_FALSE(Document("[1,").WasParseSuccessful());
  EXPECT_EQ("Failed to parse JSON at: ", Document("[1,").GetErrorMessage());
}

}  // namespace
