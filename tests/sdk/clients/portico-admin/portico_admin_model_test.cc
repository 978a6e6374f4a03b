// The admin service's model, read from its own table: every request, filled from the table with a
// value for each field, serialises its keys in table order; every result parses a body holding each
// of its fields; and the edge cases of the model as rows with literal expectations (dates to the
// millisecond, maps and documents, drawn client tokens, enumeration names and the overflow store,
// results that carry only a request id, elements and members left out).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <tav/core/tav_sdk.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/portico_admin/model/model.h>
#include <tav/portico_admin/portico_admin_field_list.h>
#include <tav/portico_admin/portico_admin_service_client_model.h>

namespace {

using namespace Tav::PorticoAdmin::Model;
using Tav::Utils::Json::JsonValue;
using Tav::Utils::Json::JsonView;
using RawResult = Tav::TavServiceResult<JsonValue>;

// Builds the successful reply that a service call would hand to a result: the body parsed as JSON,
// the request id as a header and status OK. An empty requestId leaves the header out altogether,
// which is how the tests check that a result then reports an empty id.
RawResult Raw(const std::string& body, const std::string& requestId = "req-1") {
  Tav::Http::HeaderValueCollection headers;
  if (!requestId.empty()) headers.emplace("x-crvn-requestid", requestId);
  return RawResult(JsonValue(body), std::move(headers), Tav::Http::HttpResponseCode::OK);
}

std::string Compact(const JsonValue& value) { return value.View().WriteCompact(); }
// Parses the text and writes it again, so the tabs and newlines of SerializePayload drop out while
// the keys, their order and their values still count. Tests that must pin the exact whitespace
// compare the payload directly instead.
std::string Compact(const std::string& text) { return JsonValue(text).View().WriteCompact(); }

// ---- the model table, as this test reads it --------------------------------------------------

struct Field {
  std::string key;
  std::string type;  // string, int32, bool, timestamp, document, a shape, list<T>, map<T>
};

// Filled once by ModelTable and read by all helpers. Requests and results share the shapes map
// with plain structures and are told apart only by the suffix of their name.
struct Table {
  std::map<std::string, std::vector<std::string>> enums;  // wire names in value order
  std::map<std::string, std::vector<Field>> shapes;       // structures, <Op>Request, <Op>Result
  std::vector<std::string> operations;
  // Operations whose line in the table has any further word after the name.
  std::set<std::string> withoutResult;
};

// Parses the table on first use and returns the same object from then on, so references into it
// stay valid for the whole run. Indentation carries the meaning: a line at column 0 opens an enum,
// structure or operation, "request" or "result" at indent 2 picks the shape to fill, and other
// indented lines are fields of the shape that is open. A file that cannot be opened gives an empty
// table, which the counts in the request test then reject.
const Table& ModelTable() {
  static const Table table = [] {
    Table t;
    std::ifstream in(PORTICO_ADMIN_MODEL_TABLE);
    std::string line;
    std::string operation;
    std::vector<Field>* fields = nullptr;
    while (std::getline(in, line)) {
      // Cuts a trailing remark. Without a '#', find gives npos and substr keeps the whole line.
      line = line.substr(0, line.find('#'));
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string word; words >> word;) w.push_back(word);
      if (w.empty()) continue;
      const size_t indent = line.find_first_not_of(' ');
      if (indent == 0) {
        // Closes the previous shape. Indented lines after an enum, or between an operation and its
        // request or result line, are thus dropped and not added to the structure above.
        fields = nullptr;
        if (w[0] == "enum") {
          for (size_t i = 2; i < w.size(); ++i) {
            // An entry is either the wire name alone or name=wire, of which only the part after
            // the '=' is kept. The order of entries matters: Assign and ToJson derive the numeric
            // value from the position, first name 1, second name 2.
            const size_t eq = w[i].find('=');
            t.enums[w[1]].push_back(eq == std::string::npos ? w[i] : w[i].substr(eq + 1));
          }
        } else if (w[0] == "structure") {
          // The subscript creates the entry even if no field follows, so a structure without
          // fields is still found by at(). The pointer stays good while later shapes are added,
          // because std::map does not move its elements.
          fields = &t.shapes[w[1]];
        } else if (w[0] == "operation") {
          operation = w[1];
          t.operations.push_back(operation);
          if (w.size() > 2) t.withoutResult.insert(operation);
        }
      } else if (indent == 2 && (w[0] == "request" || w[0] == "result") && !operation.empty()) {
        // Creates the shape under the operation's name, for instance CreateInstanceRequest, so an
        // operation with an empty request still has an entry to look up.
        fields = &t.shapes[operation + (w[0] == "request" ? "Request" : "Result")];
      } else if (fields != nullptr && w.size() >= 2) {
        // The first two words are the key and its type; whatever follows on the line is ignored.
        fields->push_back({w[0], w[1]});
      }
    }
    return t;
  }();
  return table;
}

// Looks up the type that the table gives a field. An unknown shape makes at() throw and an unknown
// key throws here, so a field list that names something the table lacks fails the test and is not
// passed over.
const Field& FieldOf(const std::string& shape, const std::string& key) {
  for (const auto& f : ModelTable().shapes.at(shape)) {
    if (f.key == key) return f;
  }
  throw std::runtime_error(shape + " has no field " + key + " in the table");
}

// Strips one level of container. For list<string> the '<' is at 4 and the size is 12, so 12 - 4 -
// 2 = 6 characters from position 5 give "string". Only the outer pair goes: list<map<string>>
// gives map<string>. The type must contain '<' and end in '>'.
std::string Inner(const std::string& type) { return type.substr(type.find('<') + 1, type.size() - type.find('<') - 2); }

// A value of each type, as JSON: every field of a structure set, two list elements, two map entries.
JsonValue Sample(const std::string& type, const std::string& key) {
  const Table& t = ModelTable();
  JsonValue v;
  if (type == "string") return v.AsString(key + "-text");
  if (type == "int32") return v.AsInteger(7);
  if (type == "bool") return v.AsBool(true);
  // The half second is exact as a double, so the value survives the way to milliseconds and back
  // without a rounding difference.
  if (type == "timestamp") return v.AsDouble(1700000000.5);
  if (type == "document") return JsonValue(R"([1, "two", {"three": 3}])");
  if (type.rfind("list<", 0) == 0) {
    Tav::Utils::Array<JsonValue> items(2);
    // The suffixes give the two text elements different values, so a reader that swapped them or
    // repeated one would be noticed. The map entries below get A and B for the same reason.
    items[0] = Sample(Inner(type), key + "0");
    items[1] = Sample(Inner(type), key + "1");
    return v.AsArray(std::move(items));
  }
  if (type.rfind("map<", 0) == 0) {
    // The entries are added as a, then b, because the model writes maps in name order and the
    // comparison is sensitive to order.
    return v.WithObject("a", Sample(Inner(type), key + "A")).WithObject("b", Sample(Inner(type), key + "B"));
  }
  // Takes the last name, which has the highest value, so an enumeration that is shorter in C++
  // than in the table shows up.
  if (t.enums.count(type)) return v.AsString(t.enums.at(type).back());
  // Starting from a parsed "{}" makes a structure without fields an empty object. The recursion
  // below ends only because structures do not contain themselves; a type that is neither built in,
  // an enum nor a shape makes at() throw.
  JsonValue object(std::string("{}"));
  for (const auto& f : t.shapes.at(type)) object.WithObject(f.key, Sample(f.type, f.key));
  return object;
}

// Does for a request or result, looked up by its full shape name, what the end of Sample does for
// a structure. Keys go in by table order, and that order is the one the serialised request has to
// match.
JsonValue SampleBody(const std::string& shape) {
  JsonValue object(std::string("{}"));
  for (const auto& f : ModelTable().shapes.at(shape)) object.WithObject(f.key, Sample(f.type, f.key));
  return object;
}

// ---- C++ values from the samples and back ---------------------------------------------------

template <typename T>
struct IsVector : std::false_type {};
// Lets Assign and ToJson choose the element by element branch at compile time.
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
// Matches maps with string keys only, since JSON object keys are strings.
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// Turns a JSON sample into the C++ type that a setter takes. T picks the branch at compile time
// and type is the table's name for the same thing, so both are unwrapped together on the way into
// lists and maps. The out argument must start empty, because lists are appended to.
template <typename T>
void Assign(T& out, JsonView v, const std::string& type) {
  if constexpr (std::is_enum<T>::value) {
    const auto& names = ModelTable().enums.at(type);
    // Finds the enumerator by its position in the table and not through the library's mapper, so a
    // mistake in the mapper cannot cancel itself out. Values start at 1: the second name becomes
    // 2. A name that is not found leaves out as it was.
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == v.AsString()) out = static_cast<T>(i + 1);
    }
  } else if constexpr (std::is_same<T, std::string>::value) {
    out = v.AsString();
  } else if constexpr (std::is_same<T, int>::value) {
    out = v.AsInteger();
  } else if constexpr (std::is_same<T, bool>::value) {
    out = v.AsBool();
  } else if constexpr (std::is_same<T, Tav::Utils::DateTime>::value) {
    // Rounds the product so that an inexact double cannot lose a millisecond: 1700000000.5 becomes
    // 1700000000500.
    out = Tav::Utils::DateTime(static_cast<int64_t>(std::llround(v.AsDouble() * 1000.0)));
  } else if constexpr (std::is_same<T, Tav::Utils::Document>::value) {
    out = Tav::Utils::Document(v);
  } else if constexpr (IsVector<T>::value) {
    const auto items = v.AsArray();
    for (size_t i = 0; i < items.GetLength(); ++i) {
      // A new item for each element, so a nested list or structure never starts with what the
      // element before it held.
      typename T::value_type item{};
      Assign(item, items[i], Inner(type));
      out.push_back(item);
    }
  } else if constexpr (IsMap<T>::value) {
    for (const auto& entry : v.GetAllObjects()) Assign(out[entry.first], entry.second, Inner(type));
  } else {
    // Nested structures therefore pass through their own reader here and their own writer when the
    // request is serialised, which covers both directions in the request test.
    out = T(v);  // a structure, through its reader
  }
}

// The way back from Assign, used on what the getters of a result return. There is no branch for
// maps, so a result with a map field of its own would not compile here; maps inside structures are
// handled by the structure's writer.
template <typename T>
JsonValue ToJson(const T& value, const std::string& type) {
  JsonValue v;
  if constexpr (std::is_enum<T>::value) {
    const auto& names = ModelTable().enums.at(type);
    const int index = static_cast<int>(value);
    // Value 2 gives names[1]. A value outside 1 to the number of names gives a text meant to match
    // no wire name, so the comparison fails with a readable message and nothing is indexed out of
    // range.
    return v.AsString(index >= 1 && index <= static_cast<int>(names.size()) ? names[index - 1] : "<not a value>");
  } else if constexpr (std::is_same<T, std::string>::value) {
    return v.AsString(value);
  } else if constexpr (std::is_same<T, int>::value) {
    return v.AsInteger(value);
  } else if constexpr (std::is_same<T, bool>::value) {
    return v.AsBool(value);
  } else if constexpr (std::is_same<T, Tav::Utils::DateTime>::value) {
    // Dividing by a double keeps the fraction: 1700000000500 becomes 1700000000.5.
    return v.AsDouble(static_cast<double>(value.Millis()) / 1000.0);
  } else if constexpr (IsVector<T>::value) {
    Tav::Utils::Array<JsonValue> items(value.size());
    for (size_t i = 0; i < value.size(); ++i) items[i] = ToJson(value[i], Inner(type));
    return v.AsArray(std::move(items));
  } else {
    return value.Jsonize();  // a structure, through its writer
  }
}

// ---- every request and every result of the table ----------------------------------------------

// A new request writes nothing but the client token that its construction drew, if it has one.
template <typename REQUEST>
std::string FreshBody(const std::string& shape, const REQUEST& request) {
  // Predicts the raw payload of an untouched request, whitespace included. Whether a token is
  // expected depends on the table alone, so a request that draws one without having the field, or
  // has the field without drawing one, fails.
  for (const auto& f : ModelTable().shapes.at(shape)) {
    if (f.key == "ClientToken") {
      // The token is random, so it is taken from the payload itself and only its length of 36 is
      // checked here. With any other length the function returns a text that no payload equals.
      const std::string token = JsonValue(request.SerializePayload()).View().GetString("ClientToken");
      return token.size() == 36 ? "{\n\t\"ClientToken\":\t\"" + token + "\"\n}" : "a drawn token";
    }
  }
  // An empty top-level object is printed with a newline after the brace, unlike the object with a
  // token above, which ends at the brace.
  return "{\n}\n";
}

// Expanded once per field of a request and relies on the local names request, sample and shape.
// The value type comes from the getter, with reference and const removed. The stringified Key
// serves as both JSON key and table key, so accessor names and wire names have to agree.
#define SET_FIELD(Key)                                                       \
  {                                                                          \
    std::decay_t<decltype(request.Get##Key())> value{};                      \
    Assign(value, sample.View().GetObject(#Key), FieldOf(shape, #Key).type); \
    request.Set##Key(value);                                                 \
  }

// Reads a field through its getter and adds it to the local object back. The keys are added in the
// order of the field list, so the later comparison also checks that order against the table.
#define READ_FIELD(Key) back.WithObject(#Key, ToJson(result.Get##Key(), FieldOf(shape, #Key).type));

TEST(PorticoAdminModelTableTest, EveryRequestWritesEachFieldInTableOrder) {
  Tav::InitializeEnumOverflowContainer();
  const Table& table = ModelTable();
  // Fixed counts catch a table that was not found or was only partly understood, which the loops
  // below could otherwise pass over with fewer cases.
  ASSERT_EQ(table.operations.size(), 73u);
  ASSERT_EQ(table.withoutResult.size(), 6u);
  ASSERT_EQ(table.enums.size(), 15u);
  // Counts the expansions of X, so an operation that is in the table but not in the request list
  // is noticed at the end.
  size_t seen = 0;
// One block per operation: fill each field from the sample, then compare body, target, content
// type and API version. Serialising twice must give the same text, so a client token may not be
// drawn anew on each call. The second request, left untouched, checks that no field is written
// unless it was set.
#define X(Name)                                                            \
  {                                                                        \
    SCOPED_TRACE(#Name);                                                   \
    ++seen;                                                                \
    const std::string shape = #Name "Request";                             \
    const JsonValue sample = SampleBody(shape);                            \
    Name##Request request;                                                 \
    PORTICOADMIN_FIELDS_##Name##Request(SET_FIELD);                        \
    EXPECT_EQ(Compact(request.SerializePayload()), Compact(sample));       \
    EXPECT_EQ(request.SerializePayload(), request.SerializePayload());     \
    EXPECT_STREQ(request.GetServiceRequestName(), #Name);                  \
    const auto headers = request.GetHeaders();                             \
    EXPECT_EQ(headers.size(), 3u);                                         \
    EXPECT_EQ(headers.at("X-Crv-Target"), "LintelExternalService." #Name); \
    EXPECT_EQ(headers.at("content-type"), "application/x-crv-json-1.1");   \
    EXPECT_EQ(headers.at("x-crv-api-version"), "2020-07-20");              \
    const Name##Request fresh;                                             \
    EXPECT_EQ(fresh.SerializePayload(), FreshBody(shape, fresh));          \
  }
  PORTICOADMIN_REQUESTS(X)
#undef X
  EXPECT_EQ(seen, table.operations.size());
  // Removes the process-wide store again, since the test for unknown names without a store asserts
  // that there is none.
  Tav::CleanupEnumOverflowContainer();
}

TEST(PorticoAdminModelTableTest, EveryResultReadsEachFieldOfItsBody) {
  const Table& table = ModelTable();
  size_t seen = 0;
// One block per result: build it from the sample body, rebuild a body through the getters and
// compare the two. Each result gets a request id with its own name in it, and an empty reply
// without the header must leave the id empty.
#define X(Name)                                                  \
  {                                                              \
    SCOPED_TRACE(#Name);                                         \
    ++seen;                                                      \
    const std::string shape = #Name "Result";                    \
    const JsonValue body = SampleBody(shape);                    \
    const Name##Result result(Raw(Compact(body), "rid-" #Name)); \
    JsonValue back(std::string("{}"));                           \
    PORTICOADMIN_FIELDS_##Name##Result(READ_FIELD);              \
    EXPECT_EQ(Compact(back), Compact(body));                     \
    EXPECT_EQ(result.GetRequestId(), "rid-" #Name);              \
    EXPECT_EQ(Name##Result(Raw("{}", "")).GetRequestId(), "");   \
  }
  PORTICOADMIN_RESULTS(X)
#undef X
  EXPECT_EQ(seen + table.withoutResult.size(), table.operations.size());
  // The six operations without a result keep nothing of the reply.
  EXPECT_TRUE((std::is_same<std::decay_t<decltype(std::declval<const DeleteApplicationGrantOutcome&>().GetResult())>,
                            Tav::NoResult>::value));
}

// ---- edge cases, with literal expectations ---------------------------------------------------

class PorticoAdminModelOverflowTest : public ::testing::Test {
 protected:
  // The store is global, so each test gets a new one and takes it away afterwards. Names recorded
  // by one test cannot then be seen by another.
  void SetUp() override { Tav::InitializeEnumOverflowContainer(); }
  void TearDown() override { Tav::CleanupEnumOverflowContainer(); }
};

TEST(PorticoAdminModelEdgeTest, DatesAreWholeMillisecondsTruncatedTowardZero) {
  // The first row reads 1.2345 s as 1234.5 ms, keeps 1234 and writes 1.234. The negative row tells
  // truncation from flooring: -1.5 ms becomes -1 and not -2. Text in place of a number still marks
  // the field as set, with the value 0.
  const struct {
    const char* json;
    int64_t millis;
    const char* written;
  } cases[] = {
      {R"({"CreatedDate": 1.2345})", 1234, R"({"CreatedDate":1.234})"},
      {R"({"CreatedDate": 1.0005})", 1000, R"({"CreatedDate":1})"},
      {R"({"CreatedDate": -0.0015})", -1, R"({"CreatedDate":-0.001})"},
      {R"({"CreatedDate": 1700000000.5})", 1700000000500LL, R"({"CreatedDate":1700000000.5})"},
      {R"({"CreatedDate": "yesterday"})", 0, R"({"CreatedDate":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The parsed JsonValue is a temporary that ends with this statement, so the structure has to
    // own whatever it read from the view.
    const PermissionSet set{JsonView(JsonValue(c.json))};
    EXPECT_TRUE(set.CreatedDateHasBeenSet());
    EXPECT_EQ(set.GetCreatedDate().Millis(), c.millis);
    EXPECT_EQ(Compact(set.Jsonize()), c.written);
    // The same field read as a result's own member has to follow the same rule as in a structure.
    const DescribeInstanceResult result(Raw(c.json));
    EXPECT_EQ(result.GetCreatedDate().Millis(), c.millis);
  }
  // For a result a null date is the same as a missing one: the getter returns the epoch.
  EXPECT_EQ(DescribeInstanceResult(Raw(R"({"CreatedDate": null})")).GetCreatedDate().Millis(), 0);
  // A date the caller sets with microseconds is still written to the millisecond.
  PermissionSet micros;
  // 1700000000123456 microseconds lose their last three digits and are written as 1700000000.123.
  micros.SetCreatedDate(
      Tav::Utils::DateTime(std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456LL))));
  EXPECT_EQ(Compact(micros.Jsonize()), R"({"CreatedDate":1700000000.123})");
}

TEST(PorticoAdminModelEdgeTest, MapsAreWrittenInNameOrderAndReadInPlace) {
  // The scopes arrive as b, then a, so the expected text shows that the order comes from the names
  // and not from the input.
  ResourceServerConfig config{JsonView(JsonValue(
      R"({"Scopes": {"b": {"DetailedTitle": "B"}, "a": {"DetailedTitle": "A", "LongDescription": "first"}}})"))};
  EXPECT_EQ(Compact(config.Jsonize()),
            R"({"Scopes":{"a":{"DetailedTitle":"A","LongDescription":"first"},"b":{"DetailedTitle":"B"}}})");
  // A second reading updates the entries it names; what it lacks stays; nothing is duplicated.
  config = JsonView(JsonValue(R"({"Scopes": {"a": {"DetailedTitle": "A2"}, "c": {}, "x": [1, 2]}})"));
  // Entry a gets its new title and keeps its description, b is untouched, and c appears empty. The
  // value of x is an array, which has no members to read, so x is an empty entry as well.
  EXPECT_EQ(Compact(config.Jsonize()), R"({"Scopes":{"a":{"DetailedTitle":"A2","LongDescription":"first"},)"
                                       R"("b":{"DetailedTitle":"B"},"c":{},"x":{}}})");
  // Set but empty: an empty object.
  EXPECT_EQ(Compact(ResourceServerConfig().WithScopes({}).Jsonize()), R"({"Scopes":{}})");
  // An array where a map is expected yields no entries, yet the field counts as set because the
  // key was there with a value other than null.
  const ResourceServerConfig fromArray{JsonView(JsonValue(R"({"Scopes": ["a", "b"]})"))};
  EXPECT_TRUE(fromArray.ScopesHasBeenSet());
  EXPECT_TRUE(fromArray.GetScopes().empty());
}

TEST(PorticoAdminModelEdgeTest, DocumentsKeepAnyJsonValue) {
  // Arrays, objects and plain text come back as they went in. Version stays ahead of Statement, so
  // unlike the maps of the model a document keeps the key order of its input.
  const struct {
    const char* json;
    const char* written;
  } cases[] = {
      {R"({"ActorPolicy": [1, {"a": true}]})", R"({"ActorPolicy":[1,{"a":true}]})"},
      {R"({"ActorPolicy": {"Version": "1", "Statement": []}})", R"({"ActorPolicy":{"Version":"1","Statement":[]}})"},
      {R"({"ActorPolicy": "text"})", R"({"ActorPolicy":"text"})"},
      {R"({"ActorPolicy": null})", "{}"},  // nothing set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Reads and writes in one expression, so each row shows the full round trip. The null row ends
    // as an empty object because the key is treated as absent.
    EXPECT_EQ(WardenAuthenticationMethod(JsonView(JsonValue(c.json))).Jsonize().View().WriteCompact(), c.written);
  }
  // Set to the literal null: left out; set while holding nothing: an empty object.
  EXPECT_EQ(Compact(WardenAuthenticationMethod().WithActorPolicy(Tav::Utils::Document(std::string("null"))).Jsonize()),
            "{}");
  EXPECT_EQ(Compact(WardenAuthenticationMethod().WithActorPolicy(Tav::Utils::Document()).Jsonize()),
            R"({"ActorPolicy":{}})");
}

TEST(PorticoAdminModelEdgeTest, ClientTokensAreDrawnAtConstruction) {
  // Accepts the 8-4-4-4-12 form: a dash at 8, 13, 18 and 23 and nowhere else, with upper-case
  // hexadecimal digits in between. Lower-case letters are refused.
  auto isUpperUuid = [](const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (c == '-') || (!dash && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))) return false;
    }
    return true;
  };
  CreateInstanceRequest first;
  CreateInstanceRequest second;
  EXPECT_TRUE(first.ClientTokenHasBeenSet());
  EXPECT_TRUE(isUpperUuid(first.GetClientToken())) << first.GetClientToken();
  EXPECT_NE(first.GetClientToken(), second.GetClientToken());
  // The token belongs to the request object, so sending the same object again repeats the token,
  // while a second object gets another one.
  EXPECT_EQ(first.SerializePayload(), first.SerializePayload());
  EXPECT_TRUE(isUpperUuid(CreateTrustedTokenIssuerRequest().GetClientToken()));
  // A token set by the caller replaces the drawn one.
  first.SetClientToken("mine");
  EXPECT_EQ(Compact(first.SerializePayload()), R"({"ClientToken":"mine"})");

  CreateApplicationRequest application;
  application.SetName("app");
  // Compared without Compact to pin the tabs and newlines. The drawn token comes first, although
  // the caller set only the name.
  EXPECT_EQ(application.SerializePayload(),
            "{\n\t\"ClientToken\":\t\"" + application.GetClientToken() + "\",\n\t\"Name\":\t\"app\"\n}");
}

TEST_F(PorticoAdminModelOverflowTest, EnumerationNamesAndTheOverflowStore) {
  EXPECT_EQ(static_cast<int>(PrincipalTypeMapper::GetPrincipalTypeForName("GROUP")), 2);
  EXPECT_EQ(PrincipalTypeMapper::GetNameForPrincipalType(PrincipalType::GROUP), "GROUP");
  // The wire name contains colons and hyphens that no C++ enumerator can have, so the mapper has
  // to keep names apart from the enumerators' spelling.
  EXPECT_EQ(GrantTypeMapper::GetNameForGrantType(static_cast<GrantType>(3)),
            "urn:ietf:params:oauth:grant-type:jwt-bearer");
  EXPECT_EQ(GrantTypeMapper::GetGrantTypeForName("urn:ietf:params:oauth:grant-type:jwt-bearer"),
            GrantType::urn_ietf_params_oauth_grant_type_jwt_bearer);
  EXPECT_EQ(GrantTypeMapper::GetGrantTypeForName("refresh_token"), GrantType::refresh_token);
  // Empty text is not treated as an unknown name: it gives NOT_SET even while the store is there
  // to take it.
  EXPECT_EQ(PrincipalTypeMapper::GetPrincipalTypeForName(""), PrincipalType::NOT_SET);

  // Not in the model: the name's hash, written back unchanged.
  const PrincipalType lower = PrincipalTypeMapper::GetPrincipalTypeForName("group");
  // Names are case-sensitive, so "group" is unknown although GROUP is in the model. Its hash
  // serves as the enum value, and the store keeps the text under that hash for the way back.
  EXPECT_EQ(static_cast<int>(lower), Tav::Utils::HashingUtils::HashString("group"));
  EXPECT_EQ(PrincipalTypeMapper::GetNameForPrincipalType(lower), "group");
  // A result's reader uses the same route, so a status that the model lacks stays distinguishable
  // from NOT_SET.
  const DescribeApplicationResult described(Raw(R"({"Status": "ARCHIVED"})"));
  EXPECT_EQ(static_cast<int>(described.GetStatus()), Tav::Utils::HashingUtils::HashString("ARCHIVED"));
  ListAccountsForProvisionedPermissionSetRequest listing;
  // The value travels from name to hash to setter and back to the original text in the payload, so
  // a caller can send a name that the model does not know.
  listing.SetProvisioningStatus(ProvisioningStatusMapper::GetProvisioningStatusForName("SOMETIMES_PROVISIONED"));
  EXPECT_EQ(Compact(listing.SerializePayload()), R"({"ProvisioningStatus":"SOMETIMES_PROVISIONED"})");
  // Neither in the model nor stored: "".
  EXPECT_EQ(PrincipalTypeMapper::GetNameForPrincipalType(static_cast<PrincipalType>(12345)), "");
  // The provisioning target's own names.
  ProvisionPermissionSetRequest provision;
  // The second name of this enumeration has the value 2, the same numbering by position that the
  // table helpers use.
  provision.SetTargetType(static_cast<ProvisionTargetType>(2));
  EXPECT_EQ(Compact(provision.SerializePayload()), R"({"TargetType":"ALL_PROVISIONED_ACCOUNTS"})");
  EXPECT_EQ(Compact(UpdateApplicationRequest().WithStatus(ApplicationStatus::DISABLED).SerializePayload()),
            R"({"Status":"DISABLED"})");
}

TEST(PorticoAdminModelEdgeTest, WithoutTheOverflowStoreUnknownNamesAreNotSet) {
  // The outcome depends on the global store being absent, so this is asserted first. A store left
  // behind by an earlier test would turn ROBOT into its hash.
  ASSERT_EQ(Tav::GetEnumOverflowContainer(), nullptr);
  const PrincipalType unknown = PrincipalTypeMapper::GetPrincipalTypeForName("ROBOT");
  EXPECT_EQ(unknown, PrincipalType::NOT_SET);
  CreateAccountAssignmentRequest request;
  request.SetPrincipalType(unknown);
  // The key is written because the setter was called, whatever the value; NOT_SET has no name and
  // becomes empty text.
  EXPECT_EQ(Compact(request.SerializePayload()), R"({"PrincipalType":""})");
  EXPECT_EQ(DescribeApplicationResult(Raw(R"({"Status": "ARCHIVED"})")).GetStatus(), ApplicationStatus::NOT_SET);
}

TEST(PorticoAdminModelEdgeTest, ResultsThatCarryOnlyARequestId) {
  // The id comes from the header, and keys that the result does not know are ignored. The next
  // line shows that even a body that is not an object is accepted.
  const TagResourceResult tagged(Raw(R"({"Unexpected": [1, 2, 3]})", "rid-7"));
  EXPECT_EQ(tagged.GetRequestId(), "rid-7");
  EXPECT_EQ(TagResourceResult(Raw("[]", "")).GetRequestId(), "");
  const GetApplicationAssignmentConfigurationResult missing(Raw("{}"));
  const GetApplicationAssignmentConfigurationResult no(Raw(R"({"AssignmentRequired": false})"));
  // A missing flag reads the same as an explicit false, so a caller cannot tell the two apart
  // through this getter.
  EXPECT_EQ(missing.GetAssignmentRequired(), no.GetAssignmentRequired());
  // A null token reads as empty, and "nexttoken" is not taken in its place because keys are
  // matched with their case. Repeated list entries are kept.
  const ListPermissionSetsResult listing(Raw(R"({"NextToken": null, "nexttoken": "x", "PermissionSets": ["a", "a"]})"));
  EXPECT_EQ(listing.GetNextToken(), "");
  EXPECT_EQ(listing.GetPermissionSets(), (std::vector<std::string>{"a", "a"}));
  const ListTagsForResourceResult tags(Raw(R"({"Tags": [{"Key": "k", "Value": "v"}, {"Key": "only"}]})"));
  ASSERT_EQ(tags.GetTags().size(), 2u);
  // Inside a structure an absent value can still be told from an empty one through HasBeenSet,
  // while the getter returns "" for both.
  EXPECT_FALSE(tags.GetTags()[1].ValueHasBeenSet());
  EXPECT_EQ(tags.GetTags()[1].GetValue(), "");
  EXPECT_EQ(tags.GetNextToken(), "");
  // Plural keys of the listings, singular ones of the single statuses.
  const ListAccountAssignmentCreationStatusResult created(
      Raw(R"({"AccountAssignmentsCreationStatus": [{"RequestId": "r1", "Status": "FAILED"}],
              "AccountAssignmentCreationStatus": [{"RequestId": "wrong"}]})"));
  // The body holds both spellings. Reading the singular key would also give one element, so the
  // FAILED status on the next line is what proves that the plural key was used.
  ASSERT_EQ(created.GetAccountAssignmentsCreationStatus().size(), 1u);
  EXPECT_EQ(created.GetAccountAssignmentsCreationStatus()[0].GetStatus(), StatusValues::FAILED);
  // An empty object is still an element of the list when reading, although a tag with nothing set
  // is left out when writing.
  EXPECT_EQ(ListAccountAssignmentDeletionStatusResult(Raw(R"({"AccountAssignmentsDeletionStatus": [{}]})"))
                .GetAccountAssignmentsDeletionStatus()
                .size(),
            1u);
  EXPECT_EQ(ListPermissionSetProvisioningStatusResult(Raw(R"({"PermissionSetsProvisioningStatus": [{}, {}]})"))
                .GetPermissionSetsProvisioningStatus()
                .size(),
            2u);
  EXPECT_EQ(DescribeAccountAssignmentCreationStatusResult(
                Raw(R"({"AccountAssignmentCreationStatus": {"TargetType": "TAV_ACCOUNT"}})"))
                .GetAccountAssignmentCreationStatus()
                .GetTargetType(),
            TargetType::TAV_ACCOUNT);
  EXPECT_EQ(ProvisionPermissionSetResult(Raw(R"({"PermissionSetProvisioningStatus": {"AccountId": "1"}})"))
                .GetPermissionSetProvisioningStatus()
                .GetAccountId(),
            "1");
  // List elements never inherit from the element before them.
  const ListInstancesResult instances(Raw(R"({"Instances": [{"Name": "one", "Status": "ACTIVE"}, {}]})"));
  ASSERT_EQ(instances.GetInstances().size(), 2u);
  EXPECT_FALSE(instances.GetInstances()[1].NameHasBeenSet());
  EXPECT_EQ(instances.GetInstances()[1].GetStatus(), InstanceStatus::NOT_SET);
}

TEST(PorticoAdminModelEdgeTest, MembersAndElementsThatAreLeftOutOrKept) {
  // Each row compares a payload with its expected text; the label names the rule. Writing depends
  // on whether a field was set and not on its value, so 0, false, empty text and empty lists
  // appear once set. Structures with nothing set differ by place: as a list element they are
  // dropped, so three tags with an empty one in the middle give two, but as a single member they
  // are written as {}.
  const struct {
    const char* what;
    std::string body;
    const char* expected;
  } cases[] = {
      {"null leaves unset, a number reads as empty text",
       Compact(AccountAssignment(JsonView(JsonValue(R"({"AccountId": 7, "PrincipalId": null, "accountId": "x"})")))
                   .Jsonize()),
       R"({"AccountId":""})"},
      {"a tag with nothing set is left out",
       TagResourceRequest().WithTags({Tag().WithKey("k"), Tag(), Tag().WithValue("v")}).SerializePayload(),
       R"({"Tags":[{"Key":"k"},{"Value":"v"}]})"},
      {"set empty lists are written", TagResourceRequest().WithTags({}).SerializePayload(), R"({"Tags":[]})"},
      {"every string element is written", UntagResourceRequest().WithTagKeys({""}).SerializePayload(),
       R"({"TagKeys":[""]})"},
      {"an empty list between its neighbours",
       PutApplicationAccessScopeRequest()
           .WithScope("s")
           .WithAuthorizedTargets({})
           .WithApplicationLocus("a")
           .SerializePayload(),
       R"({"ApplicationLocus":"a","AuthorizedTargets":[],"Scope":"s"})"},
      {"a set structure with nothing set is an empty object",
       ListApplicationsRequest().WithInstanceLocus("i").WithFilter(ListApplicationsFilter()).SerializePayload(),
       R"({"Filter":{},"InstanceLocus":"i"})"},
      {"zero is written", ListInstancesRequest().WithMaxResults(0).SerializePayload(), R"({"MaxResults":0})"},
      {"false is written",
       PutApplicationAssignmentConfigurationRequest().WithAssignmentRequired(false).SerializePayload(),
       R"({"AssignmentRequired":false})"},
      {"an attribute with nothing set is left out of the array",
       Compact(InstanceAccessControlAttributeConfiguration()
                   .WithAccessControlAttributes(
                       {AccessControlAttribute().WithKey("a"), AccessControlAttribute(),
                        AccessControlAttribute().WithValue(AccessControlAttributeValue().WithSource({}))})
                   .Jsonize()),
       R"({"AccessControlAttributes":[{"Key":"a"},{"Value":{"Source":[]}}]})"},
      {"grants carry their presence",
       Compact(Grant(JsonView(JsonValue(
                         R"({"RefreshToken": {"x": 1}, "TokenExchange": null, "AuthorizationCode": {"RedirectUris": []},
                             "JwtBearer": {"AuthorizedTokenIssuers": [{}, {"TrustedTokenIssuerLocus": "t"}]}})")))
                   .Jsonize()),
       R"({"AuthorizationCode":{"RedirectUris":[]},"JwtBearer":{"AuthorizedTokenIssuers":[{"TrustedTokenIssuerLocus":"t"}]},)"
       R"("RefreshToken":{}})"},
      {"a method with nothing set is an empty object",
       Compact(AuthenticationMethodItem().WithAuthenticationMethod(AuthenticationMethod()).Jsonize()),
       R"({"AuthenticationMethod":{}})"},
      {"keys in table order whatever the setting order",
       ListAccountAssignmentsForPrincipalRequest()
           .WithPrincipalType(PrincipalType::USER)
           .WithPrincipalId("p")
           .WithNextToken("n")
           .WithMaxResults(5)
           .WithInstanceLocus("i")
           .WithFilter(ListAccountAssignmentsFilter().WithAccountId("1"))
           .SerializePayload(),
       R"({"Filter":{"AccountId":"1"},"InstanceLocus":"i","MaxResults":5,"NextToken":"n","PrincipalId":"p",)"
       R"("PrincipalType":"USER"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows mix raw payloads with text that is already compact, and parsing both again puts
    // them in the same form.
    EXPECT_EQ(Compact(c.body), c.expected);
  }
  // Reading the same JSON twice into one object doubles the lists and replaces the rest.
  AccessControlAttributeValue value{JsonView(JsonValue(R"({"Source": ["a"]})"))};
  // Lists append on a second reading, whereas map entries are updated by name. Code that wants
  // just the latest reading has to start from a new object.
  value = JsonView(JsonValue(R"({"Source": ["a"]})"));
  EXPECT_EQ(value.GetSource(), (std::vector<std::string>{"a", "a"}));
  // A request with nothing set: the empty object, and still its target.
  EXPECT_EQ(DeleteInstanceRequest().SerializePayload(), "{\n}\n");
  // This narrower call returns a single header, against the three that GetHeaders gives for each
  // request in the table test.
  EXPECT_EQ(DeleteInstanceRequest().GetRequestSpecificHeaders().size(), 1u);
}

}  // namespace
