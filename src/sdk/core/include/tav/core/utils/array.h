// Owning, fixed-length, contiguous arrays. Storage comes from Tav::Malloc with the tag
// "Tav::Array"; copies are deep; a moved-from array is empty (length 0, null storage). Not
// thread-safe: one thread at a time per array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include <tav/core/utils/memory/tav_memory.h>

namespace Tav {
namespace Utils {

static const char* const ARRAY_ALLOCATION_TAG = "Tav::Array";

template <typename T = uint8_t>
class Array {
 public:
  // An array of `arraySize` default-initialised elements (the caller fills them).
  explicit Array(size_t arraySize = 0) : m_length(arraySize), m_data(Allocate(arraySize)) {
    for (size_t i = 0; i < m_length; ++i) {
      new (m_data + i) T();
    }
  }

  // A copy of `arraySize` elements from `arrayToCopy`; a null source gives an empty array.
  Array(const T* arrayToCopy, size_t arraySize) : m_length(0), m_data(nullptr) {
    if (arrayToCopy != nullptr && arraySize > 0) {
      m_data = Allocate(arraySize);
      m_length = arraySize;
      for (size_t i = 0; i < arraySize; ++i) {
        new (m_data + i) T(arrayToCopy[i]);
      }
    }
  }

  // The concatenation of the listed arrays, in list order. The listed arrays are not changed.
  explicit Array(std::vector<Array*>&& toMerge) : m_length(0), m_data(nullptr) {
    size_t total = 0;
    for (const Array* piece : toMerge) {
      if (piece != nullptr) total += piece->m_length;
    }
    if (total == 0) return;
    m_data = Allocate(total);
    size_t at = 0;
    for (const Array* piece : toMerge) {
      if (piece == nullptr || piece->m_data == nullptr) continue;
      for (size_t i = 0; i < piece->m_length; ++i) {
        new (m_data + at + i) T(piece->m_data[i]);
      }
      at += piece->m_length;
    }
    m_length = total;
  }

  Array(const Array& other) : m_length(0), m_data(nullptr) { CopyFrom(other); }

  Array(Array&& other) noexcept : m_length(other.m_length), m_data(other.m_data) {
    other.m_length = 0;
    other.m_data = nullptr;
  }

  virtual ~Array() { Release(); }

  Array& operator=(const Array& other) {
    if (this != &other) {
      Release();
      CopyFrom(other);
    }
    return *this;
  }

  Array& operator=(Array&& other) noexcept {
    if (this != &other) {
      Release();
      m_length = other.m_length;
      m_data = other.m_data;
      other.m_length = 0;
      other.m_data = nullptr;
    }
    return *this;
  }

  bool operator==(const Array& other) const {
    if (m_length != other.m_length) return false;
    for (size_t i = 0; i < m_length; ++i) {
      if (!(m_data[i] == other.m_data[i])) return false;
    }
    return true;
  }
  bool operator!=(const Array& other) const { return !(*this == other); }

  T const& GetItem(size_t index) const { return m_data[index]; }
  T& GetItem(size_t index) { return m_data[index]; }
  T& operator[](size_t index) { return m_data[index]; }
  T const& operator[](size_t index) const { return m_data[index]; }

  size_t GetLength() const { return m_length; }
  T* GetUnderlyingData() const { return m_data; }

 protected:
  size_t m_length;
  T* m_data;

 private:
  // Storage for `count` elements; std::bad_alloc when the byte count does not fit a size_t or the
  // memory is exhausted, so that no element is ever constructed outside the block.
  static T* Allocate(size_t count) {
    if (count == 0) return nullptr;
    if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* block = Tav::Malloc(ARRAY_ALLOCATION_TAG, sizeof(T) * count);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void CopyFrom(const Array& other) {
    if (other.m_length == 0 || other.m_data == nullptr) {
      m_length = 0;
      m_data = nullptr;
      return;
    }
    m_data = Allocate(other.m_length);
    for (size_t i = 0; i < other.m_length; ++i) {
      new (m_data + i) T(other.m_data[i]);
    }
    m_length = other.m_length;
  }

  void Release() {
    if (m_data != nullptr) {
      for (size_t i = 0; i < m_length; ++i) {
        m_data[i].~T();
      }
      Tav::Free(m_data);
    }
    m_data = nullptr;
    m_length = 0;
  }
};

using ByteBuffer = Array<unsigned char>;

}  // namespace Utils
}  // namespace Tav
