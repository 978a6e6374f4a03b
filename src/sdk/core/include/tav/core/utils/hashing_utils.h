// One-call front end for encodings and digests. Stateless and thread-safe; a stream handed to a
// stream form must not be used by another thread during the call.
#pragma once

#include <istream>
#include <string>

#include <tav/core/utils/array.h>

namespace Tav {
namespace Utils {

class HashingUtils {
 public:
  static std::string Base64Encode(const ByteBuffer& byteBuffer);
  static ByteBuffer Base64Decode(const std::string& str);
  // Two lower-case hex digits per byte.
  static std::string HexEncode(const ByteBuffer& byteBuffer);
  // Optional "0x" prefix; odd or too short text gives an empty array; no validation.
  static ByteBuffer HexDecode(const std::string& str);

  static ByteBuffer CalculateSHA256HMAC(const ByteBuffer& toSign, const ByteBuffer& secret);
  static ByteBuffer CalculateSHA256(const std::string& str);
  static ByteBuffer CalculateSHA256(std::iostream& stream);
  // SHA-256 tree hash over 1 MiB chunks.
  static ByteBuffer CalculateSHA256TreeHash(const std::string& str);
  static ByteBuffer CalculateSHA256TreeHash(std::iostream& stream);
  static ByteBuffer CalculateSHA1(const std::string& str);
  static ByteBuffer CalculateSHA1(std::iostream& stream);
  static ByteBuffer CalculateMD5(const std::string& str);
  static ByteBuffer CalculateMD5(std::iostream& stream);
  static ByteBuffer CalculateCRC32(const std::string& str);
  static ByteBuffer CalculateCRC32(std::iostream& stream);
  static ByteBuffer CalculateCRC32C(const std::string& str);
  static ByteBuffer CalculateCRC32C(std::iostream& stream);

  // hash = hash * 31 + (signed char)byte, modulo 2^32; null gives 0.
  static int HashString(const char* strToHash);
};

}  // namespace Utils
}  // namespace Tav
