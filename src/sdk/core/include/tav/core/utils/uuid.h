// 16-byte identifiers, printed as 8-4-4-4-12 upper-case hex digits.
#pragma once

#include <string>

namespace Tav {
namespace Utils {

class UUID {
 public:
  explicit UUID(const unsigned char uuid[16]);
  // Hyphens are dropped and the rest hex-decoded (no validation); missing bytes stay zero, extra
  // bytes are ignored; odd-length text gives all zeros.
  explicit UUID(const std::string& uuidToConvert);
  explicit UUID(const char* uuidToConvert);

  operator std::string() const;
  std::string ToString() const { return *this; }
  const unsigned char* GetBytes() const { return m_uuid; }

  // Version 4 from the secure random source.
  static UUID RandomUUID();
  // Version 4 from the calling thread's 64-bit Mersenne Twister.
  static UUID PseudoRandomUUID();

 private:
  unsigned char m_uuid[16];
};

}  // namespace Utils
}  // namespace Tav
