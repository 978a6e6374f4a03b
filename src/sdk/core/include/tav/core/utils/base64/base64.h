// Base64 coder (RFC 4648 alphabet unless another 64-byte alphabet is given). Read-only after
// construction; thread-safe for concurrent Encode/Decode.
#pragma once

#include <string>

#include <tav/core/utils/array.h>

namespace Tav {
namespace Utils {
namespace Base64 {

class Base64 {
 public:
  explicit Base64(const char* encodingTable = nullptr);

  std::string Encode(const ByteBuffer& buffer) const;
  // Decodes complete groups of four characters. Text whose length is not a multiple of four is
  // refused: the result is empty.
  ByteBuffer Decode(const std::string& str) const;

  static size_t CalculateBase64DecodedLength(const std::string& b64input);
  static size_t CalculateBase64EncodedLength(const ByteBuffer& buffer);

 private:
  char m_mimeBase64EncodingTable[64];
  unsigned char m_mimeBase64DecodingTable[256];
};

}  // namespace Base64
}  // namespace Utils
}  // namespace Tav
