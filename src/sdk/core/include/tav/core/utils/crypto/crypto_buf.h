// Byte buffer for secrets: cleared (SecureMemClear) before its storage is released, whether by the
// destructor or by assigning a new value. One thread at a time.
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
  // Each assignment clears the block it is about to give up (not when assigned to itself).
  CryptoBuffer& operator=(const CryptoBuffer& other) { return *this = static_cast<const ByteBuffer&>(other); }
  CryptoBuffer& operator=(CryptoBuffer&& other) noexcept { return *this = static_cast<ByteBuffer&&>(other); }
  CryptoBuffer& operator=(const ByteBuffer& other) {
    if (this != &other) {
      Zero();
      ByteBuffer::operator=(other);
    }
    return *this;
  }
  CryptoBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      Zero();
      ByteBuffer::operator=(std::move(other));
    }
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
