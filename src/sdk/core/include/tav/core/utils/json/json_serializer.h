// JSON values over cJSON trees.
//
// JsonValue owns a tree; JsonView is a cheap, copyable, non-owning pointer into a tree owned
// elsewhere (valid while that tree lives and the node is not replaced). Integers outside the signed
// 32-bit range keep their exact decimal digits through parse, WithInt64/AsInt64 and printing.
// No locking: a value and its views belong to one thread at a time. Nothing throws.
#pragma once

#include <istream>
#include <map>
#include <string>

#include <tav/core/utils/array.h>

struct cJSON;

namespace Tav {
namespace Utils {

class DocumentView;

namespace Json {

class JsonView;

class JsonValue {
 public:
  JsonValue();
  // A deep copy of the node.
  explicit JsonValue(cJSON* value);
  explicit JsonValue(const std::string& value);
  explicit JsonValue(std::istream& istreamToParseFrom);
  explicit JsonValue(const DocumentView& value);
  JsonValue(const JsonValue& value);
  JsonValue(JsonValue&& value) noexcept;
  ~JsonValue();

  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  JsonValue& operator=(const DocumentView& value);

  bool operator==(const JsonValue& other) const;
  bool operator!=(const JsonValue& other) const;

  JsonValue& WithString(const char* key, const std::string& value);
  JsonValue& WithString(const std::string& key, const std::string& value);
  JsonValue& AsString(const std::string& value);
  JsonValue& WithBool(const char* key, bool value);
  JsonValue& WithBool(const std::string& key, bool value);
  JsonValue& AsBool(bool value);
  JsonValue& WithInteger(const char* key, int value);
  JsonValue& WithInteger(const std::string& key, int value);
  JsonValue& AsInteger(int value);
  JsonValue& WithInt64(const char* key, long long value);
  JsonValue& WithInt64(const std::string& key, long long value);
  JsonValue& AsInt64(long long value);
  JsonValue& WithDouble(const char* key, double value);
  JsonValue& WithDouble(const std::string& key, double value);
  JsonValue& AsDouble(double value);
  JsonValue& WithArray(const char* key, const Array<std::string>& array);
  JsonValue& WithArray(const std::string& key, const Array<std::string>& array);
  JsonValue& WithArray(const std::string& key, const Array<JsonValue>& array);
  JsonValue& WithArray(const std::string& key, Array<JsonValue>&& array);
  JsonValue& AsArray(const Array<JsonValue>& array);
  JsonValue& AsArray(Array<JsonValue>&& array);
  JsonValue& WithObject(const char* key, const JsonValue& value);
  JsonValue& WithObject(const std::string& key, const JsonValue& value);
  JsonValue& WithObject(const char* key, JsonValue&& value);
  JsonValue& WithObject(const std::string& key, JsonValue&& value);
  JsonValue& AsObject(const JsonValue& value);
  JsonValue& AsObject(JsonValue&& value);

  bool WasParseSuccessful() const { return m_wasParseSuccessful; }
  const std::string& GetErrorMessage() const { return m_errorMessage; }

  JsonView View() const;

 private:
  void Destroy();
  void ReplaceRoot(cJSON* node);
  JsonValue& WithNode(const char* key, cJSON* node);

  cJSON* m_value;
  bool m_wasParseSuccessful;
  std::string m_errorMessage;
  friend class JsonView;
};

class JsonView {
 public:
  JsonView();
  JsonView(const JsonValue& v);
  JsonView(cJSON* val);
  JsonView& operator=(const JsonValue& v);
  JsonView& operator=(cJSON* val);

  std::string GetString(const std::string& key) const;
  std::string AsString() const;
  bool GetBool(const std::string& key) const;
  bool AsBool() const;
  int GetInteger(const std::string& key) const;
  int AsInteger() const;
  int64_t GetInt64(const std::string& key) const;
  int64_t AsInt64() const;
  double GetDouble(const std::string& key) const;
  double AsDouble() const;
  JsonView GetObject(const std::string& key) const;
  JsonView AsObject() const;
  Array<JsonView> GetArray(const std::string& key) const;
  Array<JsonView> AsArray() const;
  std::map<std::string, JsonView> GetAllObjects() const;

  bool ValueExists(const std::string& key) const;
  bool KeyExists(const std::string& key) const;
  bool IsObject() const;
  bool IsBool() const;
  bool IsString() const;
  bool IsIntegerType() const;
  bool IsFloatingPointType() const;
  bool IsListType() const;
  bool IsNull() const;

  // cJSON's compact printer; for an empty view "{}" (treatAsObject) or "".
  std::string WriteCompact(bool treatAsObject = true) const;
  // cJSON's formatted printer (tabs, newlines); for an empty view "{\n}\n" (treatAsObject) or "".
  std::string WriteReadable(bool treatAsObject = true) const;

  JsonValue Materialize() const;
  cJSON* GetNode() const { return m_value; }

 private:
  cJSON* m_value;
};

// Helpers over cJSON nodes shared with the document types.
namespace Internal {
// Parses one JSON value (nothing but whitespace after it). On failure returns null and sets
// *errorAt to where the parser stopped. Integers outside int32 keep their digits.
cJSON* ParseKeepingDigits(const char* text, const char** errorAt);
// A number node for a 64-bit integer; values outside int32 keep their "%lld" digits.
cJSON* CreateInt64(long long value);
// Prints with cJSON's printer, writing kept digits in place of the double.
std::string Print(const cJSON* node, bool formatted);
// Kept digits (or a string node's text) read as an integer, else the double truncated.
int64_t NodeAsInt64(const cJSON* node);
bool NodeIsIntegerType(const cJSON* node);
// The first member with exactly this key, or null.
cJSON* GetMember(const cJSON* object, const char* key);
}  // namespace Internal

}  // namespace Json
}  // namespace Utils
}  // namespace Tav
