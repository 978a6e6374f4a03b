// Byte buffer for secrets: cleared (SecureMemClear) before its storage is released by the
// destructor. Assigning a new value releases the old block without clearing it; call Zero first
// when that matters. One thread at a time.
#pragma once

#include <cstddef>
#include <vector>

#include <tav/core/utils/array.h>

namespace Tav {
namespace Utils {

class CryptoBuffer : public ByteBuffer {
 public:
  CryptoBuffer() : ByteBuffer(0) {}
  explicit CryptoBuffer(size_t arraySize) : ByteBuffer(arraySize) {}
  CryptoBuffer(const unsigned char* arrayToCopy, size_t arraySize) : ByteBuffer(arrayToCopy, arraySize) {}
  explicit CryptoBuffer(std::vector<ByteBuffer*>&& toMerge) : ByteBuffer(std::move(toMerge)) {}
  CryptoBuffer(const ByteBuffer& other) : ByteBuffer(other) {}
  CryptoBuffer(const CryptoBuffer& other) : ByteBuffer(other) {}
  CryptoBuffer(ByteBuffer&& other) : ByteBuffer(std::move(other)) {}
  CryptoBuffer(CryptoBuffer&& other) noexcept : ByteBuffer(std::move(other)) {}
  CryptoBuffer& operator=(const CryptoBuffer&) = default;
  CryptoBuffer& operator=(CryptoBuffer&&) = default;
  CryptoBuffer& operator=(const ByteBuffer& other) {
    ByteBuffer::operator=(other);
    return *this;
  }
  CryptoBuffer& operator=(ByteBuffer&& other) {
    ByteBuffer::operator=(std::move(other));
    return *this;
  }

  ~CryptoBuffer() override { Zero(); }

  // Consecutive pieces of `sizeOfSlice` bytes (the last may be shorter), each its own copy.
  Array<CryptoBuffer> Slice(size_t sizeOfSlice) const;
  // XOR of the leading min(lengths) bytes with `operand`; returns this buffer.
  CryptoBuffer& operator^(const CryptoBuffer& operand);
  // Clears the bytes in place; the length is unchanged.
  void Zero();
};

}  // namespace Utils
}  // namespace Tav
