/*
 * Wraps cJSON trees in JsonValue, which owns a tree and builds or changes it, and JsonView, which
 * only points into one and reads it. cJSON holds numbers as doubles, so integers outside the
 * 32-bit range also keep their decimal digits in the valuestring of the number node.
 * ParseKeepingDigits and CreateInt64 put the digits there, NodeAsInt64 reads them, and Print
 * writes them out unchanged. The With and As setters create a node and pass it to WithNode or
 * ReplaceRoot, which take ownership of it.
 */
#include <tav/core/utils/json/json_serializer.h>

#include <cjson/cJSON.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include <tav/core/utils/ascii.h>
#include <tav/core/utils/document.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Utils {
namespace Json {

namespace Internal {

namespace {

bool IsNumberChar(char c) {
  return Ascii::IsDigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.';
}

// The number tokens of a text that cJSON accepted, in document order.
std::vector<std::pair<const char*, size_t>> NumberTokens(const char* text, const char* end) {
  std::vector<std::pair<const char*, size_t>> tokens;
  const char* p = text;
  while (p < end) {
    // Strings are skipped as a whole so that digits inside keys or values are not taken for
    // numbers. A backslash skips the next character too, so an escaped quote does not end the
    // string.
    if (*p == '"') {
      ++p;
      while (p < end && *p != '"') {
        p += (*p == '\\' && p + 1 < end) ? 2 : 1;
      }
      ++p;
    } else if (*p == '-' || Ascii::IsDigit(static_cast<unsigned char>(*p))) {
      const char* start = p;
      while (p < end && IsNumberChar(*p)) ++p;
      tokens.emplace_back(start, static_cast<size_t>(p - start));
    } else {
      ++p;
    }
  }
  return tokens;
}

// Visits a node, then its children, then its next sibling. That is document order, the same order
// in which NumberTokens lists the text, and ParseKeepingDigits pairs the two lists by index.
void NumberNodes(cJSON* node, std::vector<cJSON*>& out) {
  for (; node != nullptr; node = node->next) {
    if (cJSON_IsNumber(node)) out.push_back(node);
    if (node->child != nullptr) NumberNodes(node->child, out);
  }
}

bool OutsideInt32(double value) { return value > INT_MAX || value < INT_MIN; }

char* CopyText(const char* text, size_t length) {
  // The copy ends up in a cJSON node and is freed by cJSON_Delete, so it has to come from cJSON's
  // own allocator. Returns null if that allocation fails, and the node then simply has no kept
  // digits.
  char* copy = static_cast<char*>(cJSON_malloc(length + 1));
  if (copy != nullptr) {
    memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}

// Looks at the given node, its following siblings and everything below them. To examine a single
// tree, pass the child of its root; passing the root would also search the root's siblings.
bool HasKeptDigits(const cJSON* node) {
  for (; node != nullptr; node = node->next) {
    if (cJSON_IsNumber(node) && node->valuestring != nullptr) return true;
    if (node->child != nullptr && HasKeptDigits(node->child)) return true;
  }
  return false;
}

// cJSON prints a raw node by copying its valuestring, while a number node is printed from its
// double. Changing the type is therefore enough to get the exact digits out, but the node no
// longer counts as a number, so this is for throwaway copies.
void KeptDigitsToRaw(cJSON* node) {
  for (; node != nullptr; node = node->next) {
    if (cJSON_IsNumber(node) && node->valuestring != nullptr) {
      node->type = cJSON_Raw;
    }
    if (node->child != nullptr) KeptDigitsToRaw(node->child);
  }
}

}  // namespace

// Returns a tree the caller must release with cJSON_Delete, or null with errorAt set. errorAt
// points into text, so it can be used only while text is alive.
cJSON* ParseKeepingDigits(const char* text, const char** errorAt) {
  const char* end = nullptr;
  // The last argument makes cJSON refuse anything but whitespace after the value, so "1 2" is an
  // error and not the number 1.
  cJSON* root = cJSON_ParseWithOpts(text, &end, 1);
  if (root == nullptr || cJSON_IsInvalid(root)) {
    if (root != nullptr) cJSON_Delete(root);
    *errorAt = end != nullptr ? end : text;
    return nullptr;
  }
  std::vector<std::pair<const char*, size_t>> tokens = NumberTokens(text, text + strlen(text));
  std::vector<cJSON*> numbers;
  // A bare number has no children to walk, so the root itself is the only entry.
  if (cJSON_IsNumber(root)) {
    numbers.push_back(root);
  } else {
    NumberNodes(root->child, numbers);
  }
  // Pairing by index is valid only if both lists have the same length. If they ever differ, no
  // digits are attached and the numbers keep just their double values.
  if (tokens.size() == numbers.size()) {
    for (size_t i = 0; i < numbers.size(); ++i) {
      const char* digits = tokens[i].first;
      const size_t length = tokens[i].second;
      bool integral = true;
      for (size_t k = 0; k < length; ++k) {
        if (digits[k] == '.' || digits[k] == 'e' || digits[k] == 'E') integral = false;
      }
      // Within the 32-bit range a double is exact, so nothing needs keeping. Beyond 2^53 it is
      // not: 9007199254740993 becomes 9007199254740992 as a double, and the kept text preserves
      // the last digit. Fractions and exponents are left to the double.
      if (integral && OutsideInt32(numbers[i]->valuedouble) && numbers[i]->valuestring == nullptr) {
        numbers[i]->valuestring = CopyText(digits, length);
      }
    }
  }
  return root;
}

cJSON* CreateInt64(long long value) {
  cJSON* node = cJSON_CreateNumber(static_cast<double>(value));
  if (node != nullptr && (value > INT_MAX || value < INT_MIN)) {
    // The longest value, -9223372036854775808, has 20 characters, so 32 bytes are enough with the
    // terminator.
    char digits[32];
    const int length = snprintf(digits, sizeof(digits), "%lld", value);
    node->valuestring = CopyText(digits, static_cast<size_t>(length));
  }
  return node;
}

// A null node, a failed copy and a failed print all give an empty string. The text comes from
// cJSON's allocator and is copied into a std::string before being freed.
std::string Print(const cJSON* node, bool formatted) {
  if (node == nullptr) return std::string();
  cJSON* printable = nullptr;
  const cJSON* target = node;
  // The node is tested separately from its children because HasKeptDigits also follows siblings.
  // Printing one member of an object must not depend on the members after it.
  if ((cJSON_IsNumber(node) && node->valuestring != nullptr) || HasKeptDigits(node->child)) {
    // Print a copy in which kept digits stand as raw text; the caller's tree is not touched.
    printable = cJSON_Duplicate(node, 1);
    if (printable == nullptr) return std::string();
    if (cJSON_IsNumber(printable) && printable->valuestring != nullptr) {
      printable->type = cJSON_Raw;
    }
    KeptDigitsToRaw(printable->child);
    target = printable;
  }
  char* text = formatted ? cJSON_Print(target) : cJSON_PrintUnformatted(target);
  std::string out = text != nullptr ? std::string(text) : std::string();
  cJSON_free(text);
  if (printable != nullptr) cJSON_Delete(printable);
  return out;
}

int64_t NodeAsInt64(const cJSON* node) {
  if (node == nullptr) return 0;
  // This comes first because the digits are exact where valuedouble may be rounded. It also covers
  // string nodes, so the JSON string "42" is converted from its text.
  if (node->valuestring != nullptr) {
    return StringUtils::ConvertToInt64(node->valuestring);
  }
  const double value = node->valuedouble;
  // Converting an out-of-range double to an integer is undefined, so such values are clamped and
  // NaN becomes 0. The upper bound is 2^63, the first double above INT64_MAX, and is itself
  // excluded. The lower bound, -2^63, can be represented and is allowed.
  if (!(value == value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) {
    return value < 0 ? INT64_MIN : (value == value ? INT64_MAX : 0);
  }
  return static_cast<int64_t>(value);
}

bool NodeIsIntegerType(const cJSON* node) {
  if (node == nullptr || !cJSON_IsNumber(node)) return false;
  if (node->valuestring != nullptr) {
    for (const char* p = node->valuestring; *p != '\0'; ++p) {
      if (!(Ascii::IsDigit(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-')) return false;
    }
    return true;
  }
  const double value = node->valuedouble;
  // The range check must come before the cast in the return statement, which is undefined for
  // larger values. Doubles outside the 64-bit range therefore count as floating point.
  if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) {
    return false;
  }
  // Decides by value, not by spelling: 1.0 and 1e3 count as integers, 1.5 does not.
  return static_cast<double>(static_cast<int64_t>(value)) == value;
}

// Returns a pointer into the tree, not a copy, so the caller must not free it. Null stands for a
// missing key as well as for a parent that is null or not an object, which lets the getters chain
// through absent members.
cJSON* GetMember(const cJSON* object, const char* key) {
  if (object == nullptr || !cJSON_IsObject(object)) return nullptr;
  return cJSON_GetObjectItemCaseSensitive(object, key);
}

}  // namespace Internal

namespace {
const char kParseFailedString[] = "Failed to parse JSON at: ";
const char kParseFailedStream[] = "Failed to parse JSON. Invalid input at: ";

cJSON* StringArrayNode(const Array<std::string>& array) {
  cJSON* node = cJSON_CreateArray();
  for (size_t i = 0; i < array.GetLength(); ++i) {
    cJSON_AddItemToArray(node, cJSON_CreateString(array[i].c_str()));
  }
  return node;
}
}  // namespace

JsonValue::JsonValue() : m_value(nullptr), m_wasParseSuccessful(true) {}

// Copies the node with everything below it, so the caller keeps ownership of what it passed in.
JsonValue::JsonValue(cJSON* value)
    : m_value(value != nullptr ? cJSON_Duplicate(value, 1) : nullptr), m_wasParseSuccessful(true) {}

JsonValue::JsonValue(const std::string& value) : m_value(nullptr), m_wasParseSuccessful(true) {
  const char* errorAt = nullptr;
  m_value = Internal::ParseKeepingDigits(value.c_str(), &errorAt);
  if (m_value == nullptr) {
    m_wasParseSuccessful = false;
    m_errorMessage = kParseFailedString;
    // errorAt runs to the end of the input, so the message holds all the text from the point of
    // failure onward.
    m_errorMessage += errorAt;
  }
}

JsonValue::JsonValue(std::istream& istreamToParseFrom) : m_value(nullptr), m_wasParseSuccessful(true) {
  // Reads the rest of the stream, whitespace included, before parsing. The string has to stay
  // alive until the message below is built, because errorAt points into it.
  const std::string text((std::istreambuf_iterator<char>(istreamToParseFrom)), std::istreambuf_iterator<char>());
  const char* errorAt = nullptr;
  m_value = Internal::ParseKeepingDigits(text.c_str(), &errorAt);
  if (m_value == nullptr) {
    m_wasParseSuccessful = false;
    m_errorMessage = kParseFailedStream;
    m_errorMessage += errorAt;
  }
}

JsonValue::JsonValue(const DocumentView& value)
    : m_value(value.GetNode() != nullptr ? cJSON_Duplicate(value.GetNode(), 1) : nullptr), m_wasParseSuccessful(true) {}

JsonValue::JsonValue(const JsonValue& value)
    : m_value(value.m_value != nullptr ? cJSON_Duplicate(value.m_value, 1) : nullptr),
      m_wasParseSuccessful(value.m_wasParseSuccessful),
      m_errorMessage(value.m_errorMessage) {}

JsonValue::JsonValue(JsonValue&& value) noexcept
    : m_value(value.m_value),
      m_wasParseSuccessful(value.m_wasParseSuccessful),
      m_errorMessage(std::move(value.m_errorMessage)) {
  // Without this both objects would own the same tree, and it would be deleted twice.
  value.m_value = nullptr;
  value.m_errorMessage.clear();
}

JsonValue::~JsonValue() { Destroy(); }

void JsonValue::Destroy() {
  if (m_value != nullptr) {
    cJSON_Delete(m_value);
    m_value = nullptr;
  }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // Destroy below would otherwise free the very tree that is about to be copied.
  if (this == &other) return *this;
  Destroy();
  m_value = other.m_value != nullptr ? cJSON_Duplicate(other.m_value, 1) : nullptr;
  m_wasParseSuccessful = other.m_wasParseSuccessful;
  m_errorMessage = other.m_errorMessage;
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this == &other) return *this;
  // The swap hands the old tree to other, whose destructor releases it, so nothing has to be freed
  // here.
  std::swap(m_value, other.m_value);
  std::swap(m_errorMessage, other.m_errorMessage);
  m_wasParseSuccessful = other.m_wasParseSuccessful;
  return *this;
}

JsonValue& JsonValue::operator=(const DocumentView& value) {
  Destroy();
  m_value = value.GetNode() != nullptr ? cJSON_Duplicate(value.GetNode(), 1) : nullptr;
  m_wasParseSuccessful = true;
  m_errorMessage.clear();
  return *this;
}

// A value without a tree is equal to nothing, not even to another such value. The last argument of
// cJSON_Compare makes keys case-sensitive.
bool JsonValue::operator==(const JsonValue& other) const {
  if (m_value == nullptr || other.m_value == nullptr) return false;
  return cJSON_Compare(m_value, other.m_value, 1) != 0;
}

bool JsonValue::operator!=(const JsonValue& other) const { return !(*this == other); }

// Takes ownership of node. The old tree is deleted first, so node must not be part of it.
void JsonValue::ReplaceRoot(cJSON* node) {
  Destroy();
  m_value = node;
}

// Takes ownership of node and is the common end of the With setters. A null node, which is what
// cJSON returns when it cannot allocate, leaves the value unchanged. A value that has no tree yet
// becomes an object first.
JsonValue& JsonValue::WithNode(const char* key, cJSON* node) {
  if (node == nullptr) return *this;
  if (m_value == nullptr) {
    m_value = cJSON_CreateObject();
  }
  if (!cJSON_IsObject(m_value)) {
    // Members can only be set on an object; a scalar root is replaced by one.
    cJSON_Delete(m_value);
    m_value = cJSON_CreateObject();
  }
  // Adding an existing key again would leave two members of that name, so the old one is replaced.
  // Setting "a" to 1 and then to 2 gives {"a":2}.
  if (cJSON_GetObjectItemCaseSensitive(m_value, key) != nullptr) {
    cJSON_ReplaceItemInObjectCaseSensitive(m_value, key, node);
  } else {
    cJSON_AddItemToObject(m_value, key, node);
  }
  return *this;
}

JsonValue& JsonValue::WithString(const char* key, const std::string& value) {
  return WithNode(key, cJSON_CreateString(value.c_str()));
}
JsonValue& JsonValue::WithString(const std::string& key, const std::string& value) {
  return WithString(key.c_str(), value);
}
JsonValue& JsonValue::AsString(const std::string& value) {
  ReplaceRoot(cJSON_CreateString(value.c_str()));
  return *this;
}
JsonValue& JsonValue::WithBool(const char* key, bool value) { return WithNode(key, cJSON_CreateBool(value)); }
JsonValue& JsonValue::WithBool(const std::string& key, bool value) { return WithBool(key.c_str(), value); }
JsonValue& JsonValue::AsBool(bool value) {
  ReplaceRoot(cJSON_CreateBool(value));
  return *this;
}
JsonValue& JsonValue::WithInteger(const char* key, int value) {
  return WithNode(key, cJSON_CreateNumber(static_cast<double>(value)));
}
JsonValue& JsonValue::WithInteger(const std::string& key, int value) { return WithInteger(key.c_str(), value); }
JsonValue& JsonValue::AsInteger(int value) {
  ReplaceRoot(cJSON_CreateNumber(static_cast<double>(value)));
  return *this;
}
JsonValue& JsonValue::WithInt64(const char* key, long long value) {
  // CreateInt64 keeps the digits of large values; a plain cJSON number would round those beyond
  // 2^53.
  return WithNode(key, Internal::CreateInt64(value));
}
JsonValue& JsonValue::WithInt64(const std::string& key, long long value) { return WithInt64(key.c_str(), value); }
JsonValue& JsonValue::AsInt64(long long value) {
  ReplaceRoot(Internal::CreateInt64(value));
  return *this;
}
JsonValue& JsonValue::WithDouble(const char* key, double value) { return WithNode(key, cJSON_CreateNumber(value)); }
JsonValue& JsonValue::WithDouble(const std::string& key, double value) { return WithDouble(key.c_str(), value); }
JsonValue& JsonValue::AsDouble(double value) {
  ReplaceRoot(cJSON_CreateNumber(value));
  return *this;
}
JsonValue& JsonValue::WithArray(const char* key, const Array<std::string>& array) {
  return WithNode(key, StringArrayNode(array));
}
JsonValue& JsonValue::WithArray(const std::string& key, const Array<std::string>& array) {
  return WithArray(key.c_str(), array);
}
JsonValue& JsonValue::WithArray(const std::string& key, const Array<JsonValue>& array) {
  cJSON* node = cJSON_CreateArray();
  for (size_t i = 0; i < array.GetLength(); ++i) {
    // Elements without a tree are left out, so the JSON array can be shorter than the input: three
    // elements with an empty one in the middle give two entries. The other JsonValue array setters
    // do the same.
    if (array[i].m_value != nullptr) cJSON_AddItemToArray(node, cJSON_Duplicate(array[i].m_value, 1));
  }
  return WithNode(key.c_str(), node);
}
JsonValue& JsonValue::WithArray(const std::string& key, Array<JsonValue>&& array) {
  cJSON* node = cJSON_CreateArray();
  for (size_t i = 0; i < array.GetLength(); ++i) {
    if (array[i].m_value != nullptr) {
      cJSON_AddItemToArray(node, array[i].m_value);
      // The node now belongs to the new array, so the element has to let go of it or its
      // destructor would free it a second time.
      array[i].m_value = nullptr;
    }
  }
  return WithNode(key.c_str(), node);
}
JsonValue& JsonValue::AsArray(const Array<JsonValue>& array) {
  cJSON* node = cJSON_CreateArray();
  for (size_t i = 0; i < array.GetLength(); ++i) {
    if (array[i].m_value != nullptr) cJSON_AddItemToArray(node, cJSON_Duplicate(array[i].m_value, 1));
  }
  ReplaceRoot(node);
  return *this;
}
JsonValue& JsonValue::AsArray(Array<JsonValue>&& array) {
  cJSON* node = cJSON_CreateArray();
  for (size_t i = 0; i < array.GetLength(); ++i) {
    if (array[i].m_value != nullptr) {
      cJSON_AddItemToArray(node, array[i].m_value);
      array[i].m_value = nullptr;
    }
  }
  ReplaceRoot(node);
  return *this;
}
JsonValue& JsonValue::WithObject(const char* key, const JsonValue& value) {
  // A value without a tree is written as an empty object, so the key is present in any case.
  return WithNode(key, value.m_value != nullptr ? cJSON_Duplicate(value.m_value, 1) : cJSON_CreateObject());
}
JsonValue& JsonValue::WithObject(const std::string& key, const JsonValue& value) {
  return WithObject(key.c_str(), value);
}
JsonValue& JsonValue::WithObject(const char* key, JsonValue&& value) {
  cJSON* node = value.m_value != nullptr ? value.m_value : cJSON_CreateObject();
  value.m_value = nullptr;
  return WithNode(key, node);
}
JsonValue& JsonValue::WithObject(const std::string& key, JsonValue&& value) {
  return WithObject(key.c_str(), std::move(value));
}
JsonValue& JsonValue::AsObject(const JsonValue& value) {
  *this = value;
  return *this;
}
JsonValue& JsonValue::AsObject(JsonValue&& value) {
  *this = std::move(value);
  return *this;
}

JsonView JsonValue::View() const { return JsonView(*this); }

// ---- JsonView --------------------------------------------------------------------------------

JsonView::JsonView() : m_value(nullptr) {}
// Borrows the tree without copying it. The view is usable only while the JsonValue lives and keeps
// that tree; assigning to the value or replacing its root leaves the view dangling.
JsonView::JsonView(const JsonValue& v) : m_value(v.m_value) {}
JsonView::JsonView(cJSON* val) : m_value(val) {}
JsonView& JsonView::operator=(const JsonValue& v) {
  m_value = v.m_value;
  return *this;
}
JsonView& JsonView::operator=(cJSON* val) {
  m_value = val;
  return *this;
}

std::string JsonView::GetString(const std::string& key) const {
  cJSON* item = Internal::GetMember(m_value, key.c_str());
  // The type check matters because number nodes with kept digits have a valuestring too. For
  // 3000000000 the result is an empty string, not the digits.
  return (item != nullptr && cJSON_IsString(item) && item->valuestring != nullptr) ? item->valuestring : "";
}
std::string JsonView::AsString() const {
  return (m_value != nullptr && cJSON_IsString(m_value) && m_value->valuestring != nullptr) ? m_value->valuestring : "";
}
bool JsonView::GetBool(const std::string& key) const {
  return cJSON_IsTrue(Internal::GetMember(m_value, key.c_str())) != 0;
}
bool JsonView::AsBool() const { return cJSON_IsTrue(m_value) != 0; }
int JsonView::GetInteger(const std::string& key) const {
  cJSON* item = Internal::GetMember(m_value, key.c_str());
  // cJSON limits valueint to the int range, so 3000000000 reads as 2147483647 here. GetInt64
  // returns the full value.
  return item != nullptr ? item->valueint : 0;
}
int JsonView::AsInteger() const { return m_value != nullptr ? m_value->valueint : 0; }
int64_t JsonView::GetInt64(const std::string& key) const {
  return Internal::NodeAsInt64(Internal::GetMember(m_value, key.c_str()));
}
int64_t JsonView::AsInt64() const { return Internal::NodeAsInt64(m_value); }
double JsonView::GetDouble(const std::string& key) const {
  cJSON* item = Internal::GetMember(m_value, key.c_str());
  return item != nullptr ? item->valuedouble : 0.0;
}
double JsonView::AsDouble() const { return m_value != nullptr ? m_value->valuedouble : 0.0; }
JsonView JsonView::GetObject(const std::string& key) const {
  return JsonView(Internal::GetMember(m_value, key.c_str()));
}
JsonView JsonView::AsObject() const { return *this; }

namespace {
// cJSON keeps children in a linked list, so they are counted first to size the array. Null and
// childless nodes give an empty array. For an object the views are its member values, without
// their keys.
Array<JsonView> ChildViews(cJSON* node) {
  if (node == nullptr) return Array<JsonView>(0);
  size_t count = 0;
  for (cJSON* c = node->child; c != nullptr; c = c->next) ++count;
  Array<JsonView> views(count);
  size_t i = 0;
  for (cJSON* c = node->child; c != nullptr; c = c->next) views[i++] = JsonView(c);
  return views;
}
}  // namespace

Array<JsonView> JsonView::GetArray(const std::string& key) const {
  return ChildViews(Internal::GetMember(m_value, key.c_str()));
}
Array<JsonView> JsonView::AsArray() const { return ChildViews(m_value); }

std::map<std::string, JsonView> JsonView::GetAllObjects() const {
  std::map<std::string, JsonView> members;
  if (m_value == nullptr) return members;
  for (cJSON* c = m_value->child; c != nullptr; c = c->next) {
    // Array elements have no key and are skipped, so a list gives an empty map. With duplicate
    // keys emplace keeps the first one, the same member GetMember would find. Members of each type
    // are included, not only objects.
    if (c->string != nullptr) members.emplace(c->string, JsonView(c));
  }
  return members;
}

// An explicit null counts as absent here. For {"a":null} this is false while KeyExists is true.
bool JsonView::ValueExists(const std::string& key) const {
  cJSON* item = Internal::GetMember(m_value, key.c_str());
  return item != nullptr && !cJSON_IsNull(item);
}
bool JsonView::KeyExists(const std::string& key) const { return Internal::GetMember(m_value, key.c_str()) != nullptr; }
bool JsonView::IsObject() const { return cJSON_IsObject(m_value) != 0; }
bool JsonView::IsBool() const { return cJSON_IsBool(m_value) != 0; }
bool JsonView::IsString() const { return cJSON_IsString(m_value) != 0; }
bool JsonView::IsIntegerType() const { return Internal::NodeIsIntegerType(m_value); }
// A number is either an integer type or this, so 2.0 is reported as an integer and only values
// like 2.5 end up here.
bool JsonView::IsFloatingPointType() const {
  return m_value != nullptr && cJSON_IsNumber(m_value) && !Internal::NodeIsIntegerType(m_value);
}
bool JsonView::IsListType() const { return cJSON_IsArray(m_value) != 0; }
// cJSON's type tests give false for a null pointer, so a view of a missing member is not IsNull;
// only a JSON null is.
bool JsonView::IsNull() const { return cJSON_IsNull(m_value) != 0; }

std::string JsonView::WriteCompact(bool treatAsObject) const {
  // treatAsObject matters only for a view without a node. An existing node is printed as what it
  // is, even if it is not an object.
  if (m_value == nullptr) return treatAsObject ? "{}" : "";
  return Internal::Print(m_value, false);
}

std::string JsonView::WriteReadable(bool treatAsObject) const {
  if (m_value == nullptr) return treatAsObject ? "{\n}\n" : "";
  return Internal::Print(m_value, true);
}

// Makes a deep copy that no longer depends on the tree this view points into, for callers that
// need to outlive or modify it.
JsonValue JsonView::Materialize() const { return JsonValue(m_value); }

}  // namespace Json
}  // namespace Utils
}  // namespace Tav
