#pragma once
/*
 * JSON documents of the object layer. JsonObject owns a mutable tree (or holds no value: after a
 * failed parse, after being moved from) and builds it fluently; JsonView is a read-only view of one
 * node of a tree that someone else owns, valid while that tree lives unchanged.
 *
 * Member names are matched without regard to ASCII case, first match winning. Nothing throws: bad
 * JSON is the no-value state (GetErrorMessage() tells), and typed getters answer neutral defaults
 * (empty string, false, 0, empty view or vector) for missing members or other types.
 *
 * Thread-safety: a JsonObject belongs to one thread at a time; views of an unchanged tree may be read
 * from several threads. OnLibraryInit/OnLibraryCleanup are called by the runtime start-up handle.
 */
#include <tav/crt/types.h>

struct tav_json_value;

namespace Tav {
namespace Crt {

class JsonView;

class JsonObject {
  public:
    JsonObject();
    /* A deep copy of the value (no value for null). */
    explicit JsonObject(const tav_json_value *value);
    /* Parses the text; no value when it is not JSON. */
    JsonObject(const String &text);
    JsonObject(const JsonObject &other);
    JsonObject(JsonObject &&other) noexcept;
    ~JsonObject();
    JsonObject &operator=(const JsonObject &other);
    JsonObject &operator=(JsonObject &&other) noexcept;

    bool operator==(const JsonObject &other) const;
    bool operator!=(const JsonObject &other) const;

    JsonObject &WithString(const String &key, const String &value);
    JsonObject &WithString(const char *key, const String &value);
    JsonObject &AsString(const String &value);
    JsonObject &WithBool(const String &key, bool value);
    JsonObject &WithBool(const char *key, bool value);
    JsonObject &AsBool(bool value);
    JsonObject &WithInteger(const String &key, int value);
    JsonObject &WithInteger(const char *key, int value);
    JsonObject &AsInteger(int value);
    JsonObject &WithInt64(const String &key, int64_t value);
    JsonObject &WithInt64(const char *key, int64_t value);
    JsonObject &AsInt64(int64_t value);
    JsonObject &WithDouble(const String &key, double value);
    JsonObject &WithDouble(const char *key, double value);
    JsonObject &AsDouble(double value);
    JsonObject &WithArray(const String &key, const Vector<String> &strings);
    JsonObject &WithArray(const char *key, const Vector<String> &strings);
    JsonObject &WithArray(const String &key, const Vector<JsonObject> &objects);
    JsonObject &WithArray(const String &key, Vector<JsonObject> &&objects);
    JsonObject &AsArray(const Vector<JsonObject> &objects);
    JsonObject &AsArray(Vector<JsonObject> &&objects);
    JsonObject &AsNull();
    JsonObject &WithObject(const String &key, const JsonObject &value);
    JsonObject &WithObject(const char *key, const JsonObject &value);
    JsonObject &WithObject(const String &key, JsonObject &&value);
    JsonObject &WithObject(const char *key, JsonObject &&value);
    JsonObject &AsObject(const JsonObject &value);
    JsonObject &AsObject(JsonObject &&value);

    /* Whether a value is held. */
    explicit operator bool() const { return m_value != nullptr; }
    /* "Failed to parse JSON" without a value, the empty string otherwise. */
    const String &GetErrorMessage() const;
    JsonView View() const;

    static void OnLibraryInit();
    static void OnLibraryCleanup();

  private:
    void Destroy();
    JsonObject &AsNewValue(tav_json_value *value);
    JsonObject &WithNewKeyValue(const char *key, tav_json_value *value);
    static tav_json_value *NewArray(const Vector<JsonObject> &objects);
    static tav_json_value *NewArray(Vector<JsonObject> &&objects);

    tav_json_value *m_value;
    friend class JsonView;
};

class JsonView {
  public:
    JsonView();
    JsonView(const JsonObject &value);
    JsonView(const tav_json_value *value);
    JsonView &operator=(const JsonObject &value);

    String GetString(const String &key) const;
    String GetString(const char *key) const;
    String AsString() const;
    bool GetBool(const String &key) const;
    bool GetBool(const char *key) const;
    bool AsBool() const;
    int GetInteger(const String &key) const;
    int GetInteger(const char *key) const;
    int AsInteger() const;
    int64_t GetInt64(const String &key) const;
    int64_t GetInt64(const char *key) const;
    int64_t AsInt64() const;
    double GetDouble(const String &key) const;
    double GetDouble(const char *key) const;
    double AsDouble() const;
    JsonView GetJsonObject(const String &key) const;
    JsonView GetJsonObject(const char *key) const;
    JsonObject GetJsonObjectCopy(const String &key) const;
    JsonObject GetJsonObjectCopy(const char *key) const;
    JsonView AsObject() const;
    Vector<JsonView> GetArray(const String &key) const;
    Vector<JsonView> GetArray(const char *key) const;
    Vector<JsonView> AsArray() const;
    /* Member name to view in document order of first appearance; on repeated names the first wins. */
    Map<String, JsonView> GetAllObjects() const;

    /* The member exists and is not JSON null. */
    bool ValueExists(const String &key) const;
    bool ValueExists(const char *key) const;
    /* The member exists, JSON null included. */
    bool KeyExists(const String &key) const;
    bool KeyExists(const char *key) const;

    bool IsObject() const;
    bool IsBool() const;
    bool IsString() const;
    bool IsNumber() const;
    /* A number that converts to a 64-bit integer and back unchanged. */
    bool IsIntegerType() const;
    bool IsFloatingPointType() const;
    bool IsListType() const;
    bool IsNull() const;

    /* Text without whitespace; for an empty view "{}" when treatAsObject, else "". */
    String WriteCompact(bool treatAsObject = true) const;
    /* Text with indentation and line breaks; same rule for an empty view. */
    String WriteReadable(bool treatAsObject = true) const;
    String Write(bool treatAsObject, bool readable) const;

    JsonObject Materialize() const;

  private:
    const tav_json_value *Member(const char *key) const;

    const tav_json_value *m_value;
};

} // namespace Crt
} // namespace Tav
