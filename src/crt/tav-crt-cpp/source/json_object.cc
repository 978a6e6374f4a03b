/*
 * Builds, parses, reads and prints JSON on top of the C library's value trees. JsonObject owns one
 * tree: the With methods add or replace a member, the As methods replace the whole tree, and a
 * null m_value means empty or failed to parse. JsonView borrows a tree or a node in it, so it must
 * not be used once the owning JsonObject has been changed or destroyed. Its getters return a
 * default instead of failing when a member is missing or has another type, which lets lookups be
 * chained.
 */
#include <tav/crt/json_object.h>

#include <tav/common/json.h>

#include <cmath>
#include <cstring>

namespace Tav {
namespace Crt {

namespace {

/* The two messages, created by OnLibraryInit and freed by OnLibraryCleanup (so that unloading the
 * library after the runtime stopped leaves nothing behind). Outside that window a message is served
 * from a copy that lives to the end of the process. */
const String *s_errorMessage = nullptr;
const String *s_okMessage = nullptr;

// A reference to the message made by OnLibraryInit is valid only until OnLibraryCleanup, so
// callers that run past shutdown need a copy.
const String &ErrorMessage() {
    if (s_errorMessage != nullptr) {
        return *s_errorMessage;
    }
    static const String s_outside("Failed to parse JSON", StlAllocator<char>(DefaultAllocator()));
    return s_outside;
}

const String &OkMessage() {
    if (s_okMessage != nullptr) {
        return *s_okMessage;
    }
    static const String s_outside("", StlAllocator<char>(DefaultAllocator()));
    return s_outside;
}

// The cursor borrows the key's bytes and ends at the first zero byte. The String overloads pass
// c_str(), so a key with an embedded zero is cut off there too.
ByteCursor KeyCursor(const char *key) {
    return tav_byte_cursor_from_c_str(key);
}

} // namespace

// The null checks make a repeated call harmless: existing messages are kept, so references already
// handed out stay valid.
void JsonObject::OnLibraryInit() {
    if (s_errorMessage == nullptr) {
        s_errorMessage = new String("Failed to parse JSON", StlAllocator<char>(DefaultAllocator()));
    }
    if (s_okMessage == nullptr) {
        s_okMessage = new String("", StlAllocator<char>(DefaultAllocator()));
    }
}

// Resetting the pointers sends later message requests to the process-long copies and lets a second
// cleanup, or a new OnLibraryInit, work.
void JsonObject::OnLibraryCleanup() {
    delete s_errorMessage;
    s_errorMessage = nullptr;
    delete s_okMessage;
    s_okMessage = nullptr;
}

JsonObject::JsonObject() : m_value(nullptr) {}

// Makes a deep copy, so the new object does not depend on the tree that the value belongs to.
JsonObject::JsonObject(const tav_json_value *value)
    : m_value(value != nullptr ? tav_json_value_duplicate(value) : nullptr) {}

// Invalid text does not throw: m_value becomes null, and GetErrorMessage then returns the failure
// text.
JsonObject::JsonObject(const String &text)
    : m_value(tav_json_value_new_from_string(ApiAllocator(), tav_byte_cursor_from_array(text.data(), text.size()))) {}

JsonObject::JsonObject(const JsonObject &other)
    : m_value(other.m_value != nullptr ? tav_json_value_duplicate(other.m_value) : nullptr) {}

JsonObject::JsonObject(JsonObject &&other) noexcept : m_value(other.m_value) {
    other.m_value = nullptr;
}

JsonObject::~JsonObject() {
    Destroy();
}

// Nulling the pointer keeps the destructor from freeing the same tree again if no new value
// follows.
void JsonObject::Destroy() {
    tav_json_value_destroy(m_value);
    m_value = nullptr;
}

JsonObject &JsonObject::operator=(const JsonObject &other) {
    // Without this check, self-assignment would destroy the tree and then find nothing left to
    // duplicate.
    if (this != &other) {
        Destroy();
        m_value = other.m_value != nullptr ? tav_json_value_duplicate(other.m_value) : nullptr;
    }
    return *this;
}

JsonObject &JsonObject::operator=(JsonObject &&other) noexcept {
    if (this != &other) {
        Destroy();
        m_value = other.m_value;
        other.m_value = nullptr;
    }
    return *this;
}

// An empty object equals nothing, not even itself or another empty one, so two failed parses
// compare as different.
bool JsonObject::operator==(const JsonObject &other) const {
    return m_value != nullptr && other.m_value != nullptr && tav_json_value_compare(m_value, other.m_value, true);
}

bool JsonObject::operator!=(const JsonObject &other) const {
    return !(*this == other);
}

// Judges by m_value alone, so a default-constructed or moved-from object also reports the parse
// failure message.
const String &JsonObject::GetErrorMessage() const {
    return m_value == nullptr ? ErrorMessage() : OkMessage();
}

JsonView JsonObject::View() const {
    return JsonView(*this);
}

// Takes ownership of value. A null value, such as from a failed creation, leaves the object empty.
JsonObject &JsonObject::AsNewValue(tav_json_value *value) {
    Destroy();
    m_value = value;
    return *this;
}

// Common path of the With methods; it takes ownership of value in every case. A null value changes
// nothing, so an earlier member under the same key survives a failed creation.
JsonObject &JsonObject::WithNewKeyValue(const char *key, tav_json_value *value) {
    if (value == nullptr) {
        return *this;
    }
    // Adding a member needs an object, so any other content is thrown away first: AsString("x")
    // followed by WithBool("b", true) ends as {"b":true}.
    if (m_value == nullptr || !tav_json_value_is_object(m_value)) {
        Destroy();
        m_value = tav_json_value_new_object(ApiAllocator());
    }
    ByteCursor name = KeyCursor(key);
    // Removing the old member first makes a second call with the same key replace the value.
    tav_json_value_remove_from_object(m_value, name);
    if (tav_json_value_add_to_object(m_value, name, value)) {
        // A rejected value was not taken over by the object, so it must be freed here.
        tav_json_value_destroy(value);
    }
    return *this;
}

static tav_json_value *NewString(const String &value) {
    return tav_json_value_new_string(ApiAllocator(), tav_byte_cursor_from_array(value.data(), value.size()));
}

JsonObject &JsonObject::WithString(const String &key, const String &value) {
    return WithString(key.c_str(), value);
}
JsonObject &JsonObject::WithString(const char *key, const String &value) {
    return WithNewKeyValue(key, NewString(value));
}
JsonObject &JsonObject::AsString(const String &value) {
    return AsNewValue(NewString(value));
}
JsonObject &JsonObject::WithBool(const String &key, bool value) {
    return WithBool(key.c_str(), value);
}
JsonObject &JsonObject::WithBool(const char *key, bool value) {
    return WithNewKeyValue(key, tav_json_value_new_boolean(ApiAllocator(), value));
}
JsonObject &JsonObject::AsBool(bool value) {
    return AsNewValue(tav_json_value_new_boolean(ApiAllocator(), value));
}
// Integers are stored as doubles; the int range fits in a double without loss.
JsonObject &JsonObject::WithInteger(const String &key, int value) {
    return WithDouble(key.c_str(), static_cast<double>(value));
}
JsonObject &JsonObject::WithInteger(const char *key, int value) {
    return WithDouble(key, static_cast<double>(value));
}
JsonObject &JsonObject::AsInteger(int value) {
    return AsDouble(static_cast<double>(value));
}
// A double holds integers exactly only up to 2^53 in magnitude. Beyond that a value may be
// rounded: 9007199254740993 is stored as 9007199254740992. Use a string member when all digits
// matter.
JsonObject &JsonObject::WithInt64(const String &key, int64_t value) {
    return WithDouble(key.c_str(), static_cast<double>(value));
}
JsonObject &JsonObject::WithInt64(const char *key, int64_t value) {
    return WithDouble(key, static_cast<double>(value));
}
JsonObject &JsonObject::AsInt64(int64_t value) {
    return AsDouble(static_cast<double>(value));
}
JsonObject &JsonObject::WithDouble(const String &key, double value) {
    return WithDouble(key.c_str(), value);
}
JsonObject &JsonObject::WithDouble(const char *key, double value) {
    return WithNewKeyValue(key, tav_json_value_new_number(ApiAllocator(), value));
}
JsonObject &JsonObject::AsDouble(double value) {
    return AsNewValue(tav_json_value_new_number(ApiAllocator(), value));
}

JsonObject &JsonObject::WithArray(const String &key, const Vector<String> &strings) {
    return WithArray(key.c_str(), strings);
}
JsonObject &JsonObject::WithArray(const char *key, const Vector<String> &strings) {
    tav_json_value *array = tav_json_value_new_array(ApiAllocator());
    for (const String &s : strings) {
        tav_json_value *element = NewString(s);
        if (element != nullptr && tav_json_value_add_array_element(array, element)) {
            // An element that the array did not accept still belongs to this loop and is freed;
            // the remaining strings are still added.
            tav_json_value_destroy(element);
        }
    }
    return WithNewKeyValue(key, array);
}

// Duplicates each tree and leaves the inputs untouched. Empty objects are skipped, so three inputs
// with an empty one in the middle give two elements, and positions after it shift down.
tav_json_value *JsonObject::NewArray(const Vector<JsonObject> &objects) {
    tav_json_value *array = tav_json_value_new_array(ApiAllocator());
    for (const JsonObject &o : objects) {
        if (o.m_value == nullptr) {
            continue;
        }
        tav_json_value *copy = tav_json_value_duplicate(o.m_value);
        if (copy != nullptr && tav_json_value_add_array_element(array, copy)) {
            tav_json_value_destroy(copy);
        }
    }
    return array;
}

// Hands the trees to the array without copying them. Empty objects are skipped here as well.
tav_json_value *JsonObject::NewArray(Vector<JsonObject> &&objects) {
    tav_json_value *array = tav_json_value_new_array(ApiAllocator());
    for (JsonObject &o : objects) {
        if (o.m_value == nullptr) {
            continue;
        }
        if (tav_json_value_add_array_element(array, o.m_value) == 0) {
            // The array owns the tree now, so the JsonObject must let go of it. If adding failed,
            // the object keeps its tree and frees it as usual.
            o.m_value = nullptr;
        }
    }
    return array;
}

JsonObject &JsonObject::WithArray(const String &key, const Vector<JsonObject> &objects) {
    return WithNewKeyValue(key.c_str(), NewArray(objects));
}
JsonObject &JsonObject::WithArray(const String &key, Vector<JsonObject> &&objects) {
    return WithNewKeyValue(key.c_str(), NewArray(std::move(objects)));
}
JsonObject &JsonObject::AsArray(const Vector<JsonObject> &objects) {
    return AsNewValue(NewArray(objects));
}
JsonObject &JsonObject::AsArray(Vector<JsonObject> &&objects) {
    return AsNewValue(NewArray(std::move(objects)));
}
JsonObject &JsonObject::AsNull() {
    return AsNewValue(tav_json_value_new_null(ApiAllocator()));
}

JsonObject &JsonObject::WithObject(const String &key, const JsonObject &value) {
    return WithObject(key.c_str(), value);
}
// An empty value is stored as {} instead of being left out. The copy is made before this object is
// changed, so passing the object itself as value works.
JsonObject &JsonObject::WithObject(const char *key, const JsonObject &value) {
    tav_json_value *copy =
        value.m_value != nullptr ? tav_json_value_duplicate(value.m_value) : tav_json_value_new_object(ApiAllocator());
    return WithNewKeyValue(key, copy);
}
JsonObject &JsonObject::WithObject(const String &key, JsonObject &&value) {
    return WithObject(key.c_str(), std::move(value));
}
JsonObject &JsonObject::WithObject(const char *key, JsonObject &&value) {
    tav_json_value *taken = value.m_value != nullptr ? value.m_value : tav_json_value_new_object(ApiAllocator());
    // Released before this object is touched. If value is this same object, m_value is now null,
    // so a fresh object is created and the old tree becomes its member.
    value.m_value = nullptr;
    return WithNewKeyValue(key, taken);
}
// Unlike WithObject, an empty value makes this object empty and does not turn into {}.
JsonObject &JsonObject::AsObject(const JsonObject &value) {
    if (this == &value) {
        return *this;
    }
    return AsNewValue(value.m_value != nullptr ? tav_json_value_duplicate(value.m_value) : nullptr);
}
JsonObject &JsonObject::AsObject(JsonObject &&value) {
    if (this == &value) {
        return *this;
    }
    tav_json_value *taken = value.m_value;
    value.m_value = nullptr;
    return AsNewValue(taken);
}

/* Views. */

JsonView::JsonView() : m_value(nullptr) {}
// Copies just the pointer, so it is cheap but keeps nothing alive.
JsonView::JsonView(const JsonObject &value) : m_value(value.m_value) {}
JsonView::JsonView(const tav_json_value *value) : m_value(value) {}
JsonView &JsonView::operator=(const JsonObject &value) {
    m_value = value.m_value;
    return *this;
}

// Returns null both for a missing key and for a view that is empty or not an object. Because the
// getters accept that null, GetJsonObject("a").GetString("b") gives an empty string when "a" is
// missing.
const tav_json_value *JsonView::Member(const char *key) const {
    if (m_value == nullptr || !tav_json_value_is_object(m_value)) {
        return nullptr;
    }
    return tav_json_value_get_from_object(m_value, KeyCursor(key));
}

// Copies the text by its length, so the result outlives the tree. A missing or non-string value
// gives an empty string; use IsString or KeyExists to tell that from a real empty string.
static String StringOf(const tav_json_value *value) {
    ByteCursor text{};
    if (value == nullptr || tav_json_value_get_string(value, &text)) {
        return String();
    }
    return String(reinterpret_cast<const char *>(text.ptr), text.len);
}

// False also stands for missing or not a boolean.
static bool BoolOf(const tav_json_value *value) {
    bool result = false;
    if (value == nullptr || tav_json_value_get_boolean(value, &result)) {
        return false;
    }
    return result;
}

static double DoubleOf(const tav_json_value *value) {
    double result = 0;
    if (value == nullptr || tav_json_value_get_number(value, &result)) {
        return 0;
    }
    return result;
}

/* Conversions that stay defined for out-of-range and NaN numbers. */
static int IntOf(const tav_json_value *value) {
    double d = DoubleOf(value);
    // Written as a negated range test so that NaN, which fails both comparisons, is caught as
    // well. 2147483648 gives 0, while 2147483647.9 passes and is cut to 2147483647.
    if (!(d >= -2147483648.0 && d < 2147483648.0)) {
        return 0;
    }
    return static_cast<int>(d);
}

static int64_t Int64Of(const tav_json_value *value) {
    double d = DoubleOf(value);
    // The upper bound is 2^63 and must be excluded: the largest int64_t has no exact double and
    // would round up to that same number, which no longer fits.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        return 0;
    }
    return static_cast<int64_t>(d);
}

String JsonView::GetString(const String &key) const {
    return GetString(key.c_str());
}
String JsonView::GetString(const char *key) const {
    return StringOf(Member(key));
}
String JsonView::AsString() const {
    return StringOf(m_value);
}
bool JsonView::GetBool(const String &key) const {
    return GetBool(key.c_str());
}
bool JsonView::GetBool(const char *key) const {
    return BoolOf(Member(key));
}
bool JsonView::AsBool() const {
    return BoolOf(m_value);
}
int JsonView::GetInteger(const String &key) const {
    return GetInteger(key.c_str());
}
int JsonView::GetInteger(const char *key) const {
    return IntOf(Member(key));
}
int JsonView::AsInteger() const {
    return IntOf(m_value);
}
int64_t JsonView::GetInt64(const String &key) const {
    return GetInt64(key.c_str());
}
int64_t JsonView::GetInt64(const char *key) const {
    return Int64Of(Member(key));
}
int64_t JsonView::AsInt64() const {
    return Int64Of(m_value);
}
double JsonView::GetDouble(const String &key) const {
    return GetDouble(key.c_str());
}
double JsonView::GetDouble(const char *key) const {
    return DoubleOf(Member(key));
}
double JsonView::AsDouble() const {
    return DoubleOf(m_value);
}
JsonView JsonView::GetJsonObject(const String &key) const {
    return GetJsonObject(key.c_str());
}
JsonView JsonView::GetJsonObject(const char *key) const {
    return JsonView(Member(key));
}
JsonObject JsonView::GetJsonObjectCopy(const String &key) const {
    return GetJsonObjectCopy(key.c_str());
}
// A missing member gives an empty JsonObject; a found one is duplicated and can outlive the viewed
// tree.
JsonObject JsonView::GetJsonObjectCopy(const char *key) const {
    return JsonObject(Member(key));
}

JsonView JsonView::AsObject() const {
    return IsObject() ? *this : JsonView();
}

// Anything that is not an array gives an empty vector, the same as an empty array. The views point
// into the original tree, so the vector must not be used after that tree is gone.
static Vector<JsonView> ArrayOf(const tav_json_value *value) {
    Vector<JsonView> result;
    if (value == nullptr || !tav_json_value_is_array(value)) {
        return result;
    }
    size_t count = tav_json_get_array_size(value);
    result.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        result.emplace_back(tav_json_get_array_element(value, i));
    }
    return result;
}

Vector<JsonView> JsonView::GetArray(const String &key) const {
    return GetArray(key.c_str());
}
Vector<JsonView> JsonView::GetArray(const char *key) const {
    return ArrayOf(Member(key));
}
Vector<JsonView> JsonView::AsArray() const {
    return ArrayOf(m_value);
}

// Returns members of every type, not just objects. The keys are copied, but the views still borrow
// from the tree.
Map<String, JsonView> JsonView::GetAllObjects() const {
    Map<String, JsonView> result;
    if (m_value == nullptr || !tav_json_value_is_object(m_value)) {
        return result;
    }
    tav_json_const_iterate_object(
        m_value,
        [](const tav_byte_cursor *key, const tav_json_value *value, bool *, void *user_data) -> int {
            // The callback captures nothing, so that it converts to a C function pointer; the
            // result map reaches it through user_data.
            auto *map = static_cast<Map<String, JsonView> *>(user_data);
            map->emplace(String(reinterpret_cast<const char *>(key->ptr), key->len), JsonView(value));
            return 0;
        },
        &result);
    return result;
}

bool JsonView::ValueExists(const String &key) const {
    return ValueExists(key.c_str());
}
// Treats a JSON null as absent, unlike KeyExists: for {"a":null} KeyExists("a") is true and this
// is false.
bool JsonView::ValueExists(const char *key) const {
    const tav_json_value *member = Member(key);
    return member != nullptr && !tav_json_value_is_null(member);
}
bool JsonView::KeyExists(const String &key) const {
    return KeyExists(key.c_str());
}
bool JsonView::KeyExists(const char *key) const {
    return Member(key) != nullptr;
}

bool JsonView::IsObject() const {
    return tav_json_value_is_object(m_value);
}
bool JsonView::IsBool() const {
    return tav_json_value_is_boolean(m_value);
}
bool JsonView::IsString() const {
    return tav_json_value_is_string(m_value);
}
bool JsonView::IsNumber() const {
    return tav_json_value_is_number(m_value);
}
bool JsonView::IsListType() const {
    return tav_json_value_is_array(m_value);
}
bool JsonView::IsNull() const {
    return tav_json_value_is_null(m_value);
}

// Decides by value and not by spelling: 3.0 counts as an integer, while 3.5 is cut to 3, differs
// from the original and does not.
bool JsonView::IsIntegerType() const {
    if (!IsNumber()) {
        return false;
    }
    double d = DoubleOf(m_value);
    // Checked before the cast, because converting an out-of-range double to int64_t is undefined.
    // Such numbers, 1e19 for example, therefore count as floating point.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        return false;
    }
    return static_cast<double>(static_cast<int64_t>(d)) == d;
}

bool JsonView::IsFloatingPointType() const {
    return IsNumber() && !IsIntegerType();
}

// treatAsObject matters only for an empty view, which prints as {} instead of an empty string. An
// empty string is also the result when the buffer cannot be set up or the printing fails.
String JsonView::Write(bool treatAsObject, bool readable) const {
    if (m_value == nullptr) {
        return treatAsObject ? String("{}") : String();
    }
    ByteBuf buffer{};
    if (tav_byte_buf_init(&buffer, ApiAllocator(), 0)) {
        return String();
    }
    int result = readable ? tav_byte_buf_append_json_string_formatted(m_value, &buffer)
                          : tav_byte_buf_append_json_string(m_value, &buffer);
    // The text must be copied out before the clean-up below frees the bytes it is read from.
    String text = result == 0 ? String(reinterpret_cast<const char *>(buffer.buffer), buffer.len) : String();
    tav_byte_buf_clean_up(&buffer);
    return text;
}

String JsonView::WriteCompact(bool treatAsObject) const {
    return Write(treatAsObject, false);
}
String JsonView::WriteReadable(bool treatAsObject) const {
    return Write(treatAsObject, true);
}

// Turns the borrowed view into an independent copy that stays valid after the viewed tree is
// destroyed.
JsonObject JsonView::Materialize() const {
    return JsonObject(m_value);
}

} // namespace Crt
} // namespace Tav
