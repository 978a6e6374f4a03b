#pragma once
/*
 * The object layer's basic types: the allocator every object-layer object draws from, containers
 * over it, optionals and string views, the thread's last error, byte buffers and cursors over
 * object-layer memory, and Base64.
 *
 * Allocator. ApiAllocator() is the allocator of the running runtime: the default allocator before the
 * first start-up handle exists, the handle's allocator while one lives. Between two handles (after
 * one is destroyed, before the next is built) it is the default allocator again, never null, so that
 * code still running then (a late destructor, a logging thread) can still allocate and free.
 *
 * Thread-safety: ApiAllocator() may be read from any thread; the pointer behind it is written only by
 * the start-up handle's construction and destruction, which the caller serialises. Every other
 * function here keeps no state.
 */
#include <tav/common/allocator.h>
#include <tav/common/byte_buf.h>
#include <tav/common/error.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Tav {
namespace Crt {

using Allocator = tav_allocator;

/* The allocator set by the start-up handle; null when none is set (ApiAllocator() then answers the
 * default allocator). */
extern Allocator *g_allocator;

/* The default allocator over the system heap. */
Allocator *DefaultAllocatorImplementation() noexcept;
Allocator *DefaultAllocator() noexcept;

/* The object layer's allocator: g_allocator, or the default allocator while none is set. Never null. */
Allocator *ApiAllocator() noexcept;

/* The calling thread's last error code (0 when none was raised). */
int LastError() noexcept;
/* The same, or TAV_ERROR_UNKNOWN when it is 0. */
int LastErrorOrUnknown() noexcept;
/* The registered debug text of a code: library name, literal name and description. */
const char *ErrorDebugString(int error) noexcept;

/* A standard allocator that allocates through a runtime allocator (by default the one ApiAllocator()
 * answers when the allocator object is made). Allocation failure throws std::bad_alloc. */
template <typename T> class StlAllocator {
  public:
    using value_type = T;

    StlAllocator() noexcept : m_allocator(ApiAllocator()) {}
    explicit StlAllocator(Allocator *allocator) noexcept : m_allocator(allocator ? allocator : ApiAllocator()) {}
    template <typename U> StlAllocator(const StlAllocator<U> &other) noexcept : m_allocator(other.m_allocator) {}

    T *allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_alloc();
        }
        void *block = tav_mem_acquire(m_allocator, n * sizeof(T));
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T *>(block);
    }
    void deallocate(T *p, std::size_t) noexcept { tav_mem_release(m_allocator, p); }

    template <typename U> bool operator==(const StlAllocator<U> &other) const noexcept {
        return m_allocator == other.m_allocator;
    }
    template <typename U> bool operator!=(const StlAllocator<U> &other) const noexcept {
        return m_allocator != other.m_allocator;
    }

    Allocator *m_allocator;
};

using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;
using StringStream = std::basic_stringstream<char, std::char_traits<char>, StlAllocator<char>>;
template <typename T> using Vector = std::vector<T, StlAllocator<T>>;
template <typename K, typename V> using Map = std::map<K, V, std::less<K>, StlAllocator<std::pair<const K, V>>>;
template <typename K, typename V, typename H = std::hash<K>, typename E = std::equal_to<K>>
using UnorderedMap = std::unordered_map<K, V, H, E, StlAllocator<std::pair<const K, V>>>;
template <typename T> using Optional = std::optional<T>;
template <typename C, typename Tr = std::char_traits<C>> using basic_string_view = std::basic_string_view<C, Tr>;
using StringView = basic_string_view<char>;
using ByteBuf = tav_byte_buf;
using ByteCursor = tav_byte_cursor;

/* Allocates a T from the allocator and hands it out in a shared pointer whose deleter destroys it and
 * gives the memory back to the same allocator. Null when the allocation fails. */
template <typename T, typename... Args> std::shared_ptr<T> MakeShared(Allocator *allocator, Args &&...args) {
    void *memory = tav_mem_acquire(allocator, sizeof(T));
    if (memory == nullptr) {
        return nullptr;
    }
    T *object = new (memory) T(std::forward<Args>(args)...);
    return std::shared_ptr<T>(object, [allocator](T *p) {
        p->~T();
        tav_mem_release(allocator, p);
    });
}

/* Buffers over caller memory (they own nothing). */
ByteBuf ByteBufFromCString(const char *text) noexcept;
ByteBuf ByteBufFromEmptyArray(const uint8_t *bytes, size_t capacity) noexcept;
ByteBuf ByteBufFromArray(const uint8_t *bytes, size_t length) noexcept;
/* A new buffer owning a copy of the bytes; freed with ByteBufDelete. A zero-length buffer when the
 * allocation fails (the thread's last error then set). */
ByteBuf ByteBufNewCopy(Allocator *allocator, const uint8_t *bytes, size_t length);
void ByteBufDelete(ByteBuf &buffer);

/* Cursors over existing memory. */
ByteCursor ByteCursorFromCString(const char *text) noexcept;
ByteCursor ByteCursorFromString(const String &text) noexcept;
ByteCursor ByteCursorFromStringView(const StringView &view) noexcept;
ByteCursor ByteCursorFromByteBuf(const ByteBuf &buffer) noexcept;
ByteCursor ByteCursorFromArray(const uint8_t *bytes, size_t length) noexcept;

/* A view of a cursor's bytes. */
inline StringView ByteCursorToStringView(const ByteCursor &cursor) noexcept {
    return StringView(reinterpret_cast<const char *>(cursor.ptr), cursor.len);
}

/* Base64 text (standard alphabet with padding) of the bytes; empty on failure with the thread's last
 * error set. */
String Base64Encode(const Vector<uint8_t> &bytes) noexcept;
/* The decoded bytes; empty on failure with TAV_ERROR_INVALID_BASE64_STR for a text whose length is not
 * a multiple of 4 or that holds characters outside the alphabet. */
Vector<uint8_t> Base64Decode(const String &text) noexcept;

} // namespace Crt
} // namespace Tav
