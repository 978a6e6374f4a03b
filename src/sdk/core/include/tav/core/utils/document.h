// Open-content JSON documents: like JsonValue/JsonView (same cJSON trees, same ownership rules),
// but any JSON value may sit at the root and an empty document writes as "null".
#pragma once

#include <istream>
#include <map>
#include <string>

#include <tav/core/utils/array.h>

// Builds, parses and reads JSON through two cooperating types. Document holds the root node in
// m_json, and its builder calls return a Document reference so that they can be chained. Reading
// goes through View(), which yields a DocumentView, a bare pointer into that tree from which
// further views of members and array elements are taken. Materialize leads from a view back to a
// Document. After parsing, check WasParseSuccessful before reading.
struct cJSON;

namespace Tav {
namespace Utils {

namespace Json {
// A forward declaration is enough because JsonView appears below only by reference;
// json_serializer.h declares DocumentView the same way, so neither header has to include the
// other.
class JsonView;
}

class DocumentView;

class Document {
 public:
  Document();
  // Explicit, so a raw node does not silently turn into an owning Document; DocumentView accepts
  // one implicitly because it owns nothing.
  explicit Document(cJSON* value);
  explicit Document(const std::string& value);
  explicit Document(std::istream& istreamToParseFrom);
  Document(const Document& value);
  Document(Document&& value) noexcept;
  explicit Document(const Json::JsonView& view);
  ~Document();

  Document& operator=(const Document& other);
  Document& operator=(Document&& other) noexcept;
  Document& operator=(const Json::JsonView& view);

  bool operator==(const Document& other) const;
  bool operator!=(const Document& other) const;

  Document& WithString(const char* key, const std::string& value);
  Document& WithString(const std::string& key, const std::string& value);
  Document& AsString(const std::string& value);
  Document& WithBool(const char* key, bool value);
  Document& WithBool(const std::string& key, bool value);
  Document& AsBool(bool value);
  Document& WithInteger(const char* key, int value);
  Document& WithInteger(const std::string& key, int value);
  Document& AsInteger(int value);
  Document& WithInt64(const char* key, long long value);
  Document& WithInt64(const std::string& key, long long value);
  Document& AsInt64(long long value);
  Document& WithDouble(const char* key, double value);
  Document& WithDouble(const std::string& key, double value);
  Document& AsDouble(double value);
  Document& WithArray(const char* key, const Array<std::string>& array);
  Document& WithArray(const std::string& key, const Array<std::string>& array);
  Document& WithArray(const std::string& key, const Array<Document>& array);
  Document& WithArray(const std::string& key, Array<Document>&& array);
  Document& AsArray(const Array<Document>& array);
  Document& AsArray(Array<Document>&& array);
  Document& WithObject(const char* key, const Document& value);
  Document& WithObject(const std::string& key, const Document& value);
  Document& WithObject(const char* key, Document&& value);
  Document& WithObject(const std::string& key, Document&& value);
  Document& AsObject(const Document& value);
  Document& AsObject(Document&& value);

  bool WasParseSuccessful() const { return m_wasParseSuccessful; }
  const std::string& GetErrorMessage() const { return m_errorMessage; }
  DocumentView View() const;

 private:
  void Destroy();
  void ReplaceRoot(cJSON* node);
  Document& WithNode(const char* key, cJSON* node);

  cJSON* m_json;
  bool m_wasParseSuccessful;
  std::string m_errorMessage;
  friend class DocumentView;
};

class DocumentView {
 public:
  DocumentView();
  // Implicit, so a Document can be passed where a view is expected. The Document must outlive the
  // view, which rules out keeping a view made from a temporary.
  DocumentView(const Document& value);
  DocumentView(cJSON* v);
  DocumentView& operator=(const Document& value);
  DocumentView& operator=(cJSON* value);

  std::string GetString(const std::string& key) const;
  std::string AsString() const;
  bool IsString() const;
  bool GetBool(const std::string& key) const;
  bool AsBool() const;
  bool IsBool() const;
  // An int cannot hold a value such as 3000000000; read members that may leave the 32-bit range
  // with GetInt64.
  int GetInteger(const std::string& key) const;
  int AsInteger() const;
  bool IsIntegerType() const;
  int64_t GetInt64(const std::string& key) const;
  int64_t AsInt64() const;
  double GetDouble(const std::string& key) const;
  double AsDouble() const;
  bool IsFloatingPointType() const;
  DocumentView GetObject(const std::string& key) const;
  DocumentView AsObject() const;
  bool IsObject() const;
  Array<DocumentView> GetArray(const std::string& key) const;
  Array<DocumentView> AsArray() const;
  bool IsListType() const;
  bool IsNull() const;
  // The map orders entries by key, not by their place in the document, and can hold just one entry
  // per key.
  std::map<std::string, DocumentView> GetAllObjects() const;
  bool ValueExists(const std::string& key) const;
  bool KeyExists(const std::string& key) const;

  // "null" for an empty view.
  std::string WriteCompact() const;
  std::string WriteReadable() const;
  Document Materialize() const;
  cJSON* GetNode() const { return m_json; }

 private:
  // Borrowed: no destructor frees it, and copying a view copies just this pointer, so both copies
  // refer to the same node.
  cJSON* m_json;
};

}  // namespace Utils
}  // namespace Tav
