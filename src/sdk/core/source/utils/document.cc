/*
 * Builds, edits and reads JSON held as a cJSON tree. A Document owns its tree: copying duplicates
 * it, moving hands over the pointer, and the destructor frees it. The With methods set one member
 * through WithNode, while the As methods replace the whole root. A DocumentView owns nothing and
 * only points into a tree, so it must not be used once the Document has freed or replaced those
 * nodes.
 */
#include <tav/core/utils/document.h>

#include <cjson/cJSON.h>

#include <iterator>

#include <tav/core/utils/json/json_serializer.h>

namespace Tav {
namespace Utils {

namespace {
const char kParseFailedString[] = "Failed to parse JSON at: ";
const char kParseFailedStream[] = "Failed to parse JSON. Invalid input at: ";
// Copies the node with everything below it but without its siblings, so a node from the middle of
// another tree can become a root of its own.
cJSON* Dup(const cJSON* node) { return node != nullptr ? cJSON_Duplicate(node, 1) : nullptr; }
}  // namespace

Document::Document() : m_json(nullptr), m_wasParseSuccessful(true) {}
// Works on a copy, so the caller still owns the node passed in. Materialize depends on this.
Document::Document(cJSON* value) : m_json(Dup(value)), m_wasParseSuccessful(true) {}

Document::Document(const std::string& value) : m_json(nullptr), m_wasParseSuccessful(true) {
  const char* errorAt = nullptr;
  // Failure shows as a null root: the flag turns false and the message carries the rest of the
  // text from the point of the error.
  m_json = Json::Internal::ParseKeepingDigits(value.c_str(), &errorAt);
  if (m_json == nullptr) {
    m_wasParseSuccessful = false;
    m_errorMessage = std::string(kParseFailedString) + errorAt;
  }
}

Document::Document(std::istream& istreamToParseFrom) : m_json(nullptr), m_wasParseSuccessful(true) {
  // Reads the stream to its end first, since the parser needs the whole text as one string.
  const std::string text((std::istreambuf_iterator<char>(istreamToParseFrom)), std::istreambuf_iterator<char>());
  const char* errorAt = nullptr;
  m_json = Json::Internal::ParseKeepingDigits(text.c_str(), &errorAt);
  if (m_json == nullptr) {
    m_wasParseSuccessful = false;
    m_errorMessage = std::string(kParseFailedStream) + errorAt;
  }
}

Document::Document(const Document& value)
    : m_json(Dup(value.m_json)),
      m_wasParseSuccessful(value.m_wasParseSuccessful),
      m_errorMessage(value.m_errorMessage) {}

Document::Document(Document&& value) noexcept
    : m_json(value.m_json),
      m_wasParseSuccessful(value.m_wasParseSuccessful),
      m_errorMessage(std::move(value.m_errorMessage)) {
  // Without this both destructors would free the same tree.
  value.m_json = nullptr;
  value.m_errorMessage.clear();
}

Document::Document(const Json::JsonView& view) : m_json(Dup(view.GetNode())), m_wasParseSuccessful(true) {}

Document::~Document() { Destroy(); }

void Document::Destroy() {
  if (m_json != nullptr) {
    cJSON_Delete(m_json);
    m_json = nullptr;
  }
}

// Takes ownership of node. The old tree is freed first, so node must not be a part of it.
void Document::ReplaceRoot(cJSON* node) {
  Destroy();
  m_json = node;
}

Document& Document::operator=(const Document& other) {
  if (this == &other) return *this;
  // Dup runs before ReplaceRoot frees anything, as the argument is evaluated first.
  ReplaceRoot(Dup(other.m_json));
  m_wasParseSuccessful = other.m_wasParseSuccessful;
  m_errorMessage = other.m_errorMessage;
  return *this;
}

Document& Document::operator=(Document&& other) noexcept {
  if (this == &other) return *this;
  // The swap leaves this object's former tree in other, which frees it when it is itself destroyed
  // or replaced.
  std::swap(m_json, other.m_json);
  std::swap(m_errorMessage, other.m_errorMessage);
  m_wasParseSuccessful = other.m_wasParseSuccessful;
  return *this;
}

Document& Document::operator=(const Json::JsonView& view) {
  // The copy is complete before the old root is freed, so the view may point into this very
  // document.
  ReplaceRoot(Dup(view.GetNode()));
  m_wasParseSuccessful = true;
  m_errorMessage.clear();
  return *this;
}

bool Document::operator==(const Document& other) const {
  // A document without a tree equals nothing, not even another empty one. The last argument of the
  // comparison makes keys case-sensitive.
  if (m_json == nullptr || other.m_json == nullptr) return false;
  return cJSON_Compare(m_json, other.m_json, 1) != 0;
}
bool Document::operator!=(const Document& other) const { return !(*this == other); }

// Takes ownership of node and sets it under key. All the With methods end here, so their shared
// rules are kept in this one place.
Document& Document::WithNode(const char* key, cJSON* node) {
  // A null node, which the cJSON create calls return when memory runs out, leaves the document as
  // it was.
  if (node == nullptr) return *this;
  if (m_json == nullptr || !cJSON_IsObject(m_json)) {
    // A root that is not an object cannot take members and is discarded: after AsInteger(5),
    // WithBool("a", true) leaves {"a":true}.
    ReplaceRoot(cJSON_CreateObject());
  }
  if (cJSON_GetObjectItemCaseSensitive(m_json, key) != nullptr) {
    // Replacing keeps keys unique and frees the old value, so views of that value must not be used
    // afterwards.
    cJSON_ReplaceItemInObjectCaseSensitive(m_json, key, node);
  } else {
    cJSON_AddItemToObject(m_json, key, node);
  }
  return *this;
}

Document& Document::WithString(const char* key, const std::string& value) {
  return WithNode(key, cJSON_CreateString(value.c_str()));
}
Document& Document::WithString(const std::string& key, const std::string& value) {
  return WithString(key.c_str(), value);
}
Document& Document::AsString(const std::string& value) {
  ReplaceRoot(cJSON_CreateString(value.c_str()));
  return *this;
}
Document& Document::WithBool(const char* key, bool value) { return WithNode(key, cJSON_CreateBool(value)); }
Document& Document::WithBool(const std::string& key, bool value) { return WithBool(key.c_str(), value); }
Document& Document::AsBool(bool value) {
  ReplaceRoot(cJSON_CreateBool(value));
  return *this;
}
Document& Document::WithInteger(const char* key, int value) {
  // A double holds every int exactly, so this loses no digits.
  return WithNode(key, cJSON_CreateNumber(static_cast<double>(value)));
}
Document& Document::WithInteger(const std::string& key, int value) { return WithInteger(key.c_str(), value); }
Document& Document::AsInteger(int value) {
  ReplaceRoot(cJSON_CreateNumber(static_cast<double>(value)));
  return *this;
}
Document& Document::WithInt64(const char* key, long long value) {
  // Does not go through cJSON_CreateNumber, because a double cannot hold every long long:
  // 9007199254740993 would become 9007199254740992.
  return WithNode(key, Json::Internal::CreateInt64(value));
}
Document& Document::WithInt64(const std::string& key, long long value) { return WithInt64(key.c_str(), value); }
Document& Document::AsInt64(long long value) {
  ReplaceRoot(Json::Internal::CreateInt64(value));
  return *this;
}
Document& Document::WithDouble(const char* key, double value) { return WithNode(key, cJSON_CreateNumber(value)); }
Document& Document::WithDouble(const std::string& key, double value) { return WithDouble(key.c_str(), value); }
Document& Document::AsDouble(double value) {
  ReplaceRoot(cJSON_CreateNumber(value));
  return *this;
}
Document& Document::WithArray(const char* key, const Array<std::string>& array) {
  cJSON* node = cJSON_CreateArray();
  for (size_t i = 0; i < array.GetLength(); ++i) cJSON_AddItemToArray(node, cJSON_CreateString(array[i].c_str()));
  return WithNode(key, node);
}
Document& Document::WithArray(const std::string& key, const Array<std::string>& array) {
  return WithArray(key.c_str(), array);
}
Document& Document::WithArray(const std::string& key, const Array<Document>& array) {
  cJSON* node = cJSON_CreateArray();
  for (size_t i = 0; i < array.GetLength(); ++i) {
    // Documents without a tree are skipped rather than written as null, so the JSON array can be
    // shorter than the input. The other Document arrays follow the same rule.
    if (array[i].m_json != nullptr) cJSON_AddItemToArray(node, Dup(array[i].m_json));
  }
  return WithNode(key.c_str(), node);
}
Document& Document::WithArray(const std::string& key, Array<Document>&& array) {
  cJSON* node = cJSON_CreateArray();
  for (size_t i = 0; i < array.GetLength(); ++i) {
    if (array[i].m_json != nullptr) {
      cJSON_AddItemToArray(node, array[i].m_json);
      // The node now belongs to the new array; clearing the pointer keeps the element's destructor
      // from freeing it too. The source documents end up empty.
      array[i].m_json = nullptr;
    }
  }
  return WithNode(key.c_str(), node);
}
Document& Document::AsArray(const Array<Document>& array) {
  cJSON* node = cJSON_CreateArray();
  for (size_t i = 0; i < array.GetLength(); ++i) {
    if (array[i].m_json != nullptr) cJSON_AddItemToArray(node, Dup(array[i].m_json));
  }
  ReplaceRoot(node);
  return *this;
}
Document& Document::AsArray(Array<Document>&& array) {
  cJSON* node = cJSON_CreateArray();
  for (size_t i = 0; i < array.GetLength(); ++i) {
    if (array[i].m_json != nullptr) {
      cJSON_AddItemToArray(node, array[i].m_json);
      array[i].m_json = nullptr;
    }
  }
  ReplaceRoot(node);
  return *this;
}
Document& Document::WithObject(const char* key, const Document& value) {
  // An empty document is stored as {}. The copy is made before WithNode changes the tree, so a
  // document can be added to itself.
  return WithNode(key, value.m_json != nullptr ? Dup(value.m_json) : cJSON_CreateObject());
}
Document& Document::WithObject(const std::string& key, const Document& value) { return WithObject(key.c_str(), value); }
Document& Document::WithObject(const char* key, Document&& value) {
  cJSON* node = value.m_json != nullptr ? value.m_json : cJSON_CreateObject();
  // Giving up the pointer before WithNode leaves the node with a single owner, even when value is
  // this document: WithNode then finds no root, creates one and places the old tree inside.
  value.m_json = nullptr;
  return WithNode(key, node);
}
Document& Document::WithObject(const std::string& key, Document&& value) {
  return WithObject(key.c_str(), std::move(value));
}
Document& Document::AsObject(const Document& value) {
  *this = value;
  return *this;
}
Document& Document::AsObject(Document&& value) {
  *this = std::move(value);
  return *this;
}

DocumentView Document::View() const { return DocumentView(*this); }

DocumentView::DocumentView() : m_json(nullptr) {}
// Borrows the pointer as it is now. A later ReplaceRoot on the document does not reach the view,
// which would keep the old address.
DocumentView::DocumentView(const Document& value) : m_json(value.m_json) {}
DocumentView::DocumentView(cJSON* v) : m_json(v) {}
DocumentView& DocumentView::operator=(const Document& value) {
  m_json = value.m_json;
  return *this;
}
DocumentView& DocumentView::operator=(cJSON* value) {
  m_json = value;
  return *this;
}

// This and the other scalar reads wrap the pointer in a temporary JsonView, so the rules for
// missing keys and other types are the ones of that class.
std::string DocumentView::GetString(const std::string& key) const { return Json::JsonView(m_json).GetString(key); }
std::string DocumentView::AsString() const { return Json::JsonView(m_json).AsString(); }
bool DocumentView::IsString() const { return Json::JsonView(m_json).IsString(); }
bool DocumentView::GetBool(const std::string& key) const { return Json::JsonView(m_json).GetBool(key); }
bool DocumentView::AsBool() const { return Json::JsonView(m_json).AsBool(); }
bool DocumentView::IsBool() const { return Json::JsonView(m_json).IsBool(); }
int DocumentView::GetInteger(const std::string& key) const { return Json::JsonView(m_json).GetInteger(key); }
int DocumentView::AsInteger() const { return Json::JsonView(m_json).AsInteger(); }
bool DocumentView::IsIntegerType() const { return Json::JsonView(m_json).IsIntegerType(); }
int64_t DocumentView::GetInt64(const std::string& key) const { return Json::JsonView(m_json).GetInt64(key); }
int64_t DocumentView::AsInt64() const { return Json::JsonView(m_json).AsInt64(); }
double DocumentView::GetDouble(const std::string& key) const { return Json::JsonView(m_json).GetDouble(key); }
double DocumentView::AsDouble() const { return Json::JsonView(m_json).AsDouble(); }
bool DocumentView::IsFloatingPointType() const { return Json::JsonView(m_json).IsFloatingPointType(); }
DocumentView DocumentView::GetObject(const std::string& key) const {
  return DocumentView(Json::Internal::GetMember(m_json, key.c_str()));
}
DocumentView DocumentView::AsObject() const { return *this; }
bool DocumentView::IsObject() const { return Json::JsonView(m_json).IsObject(); }

namespace {
// Lists the direct children as views into the same tree. Children are linked through next, so they
// are counted first to size the array. A null node or a scalar, which has no children, gives an
// empty array; an object gives its member values.
Array<DocumentView> ChildViews(cJSON* node) {
  if (node == nullptr) return Array<DocumentView>(0);
  size_t count = 0;
  for (cJSON* c = node->child; c != nullptr; c = c->next) ++count;
  Array<DocumentView> views(count);
  size_t i = 0;
  for (cJSON* c = node->child; c != nullptr; c = c->next) views[i++] = DocumentView(c);
  return views;
}
}  // namespace

Array<DocumentView> DocumentView::GetArray(const std::string& key) const {
  return ChildViews(Json::Internal::GetMember(m_json, key.c_str()));
}
Array<DocumentView> DocumentView::AsArray() const { return ChildViews(m_json); }
bool DocumentView::IsListType() const { return Json::JsonView(m_json).IsListType(); }
bool DocumentView::IsNull() const { return Json::JsonView(m_json).IsNull(); }

std::map<std::string, DocumentView> DocumentView::GetAllObjects() const {
  std::map<std::string, DocumentView> members;
  if (m_json == nullptr) return members;
  for (cJSON* c = m_json->child; c != nullptr; c = c->next) {
    // Elements of an array have no key and are left out. The map sorts by key instead of keeping
    // document order, and emplace keeps the first of two equal keys.
    if (c->string != nullptr) members.emplace(c->string, DocumentView(c));
  }
  return members;
}

bool DocumentView::ValueExists(const std::string& key) const { return Json::JsonView(m_json).ValueExists(key); }
bool DocumentView::KeyExists(const std::string& key) const { return Json::JsonView(m_json).KeyExists(key); }

std::string DocumentView::WriteCompact() const {
  // A view without a node prints as the JSON literal null, so the output is still valid JSON.
  return m_json == nullptr ? "null" : Json::Internal::Print(m_json, false);
}
std::string DocumentView::WriteReadable() const {
  return m_json == nullptr ? "null" : Json::Internal::Print(m_json, true);
}
// Makes a deep copy, which remains usable after the document behind this view is gone.
Document DocumentView::Materialize() const { return Document(m_json); }

}  // namespace Utils
}  // namespace Tav
