// Byte-string utilities. Stateless, thread-safe; every character class is ASCII and text is
// handled byte by byte (no UTF-8 decoding).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace Tav {
namespace Utils {

enum class SplitOptions {
  DROP_EMPTY = 0,  // drop empty pieces (the default)
  KEEP_EMPTY = 1,  // keep empty pieces
};

class StringUtils {
 public:
  // Replaces every occurrence of `searchFor` by `replaceWith`; text inserted by a replacement is
  // never searched again. Null or empty search text leaves the string unchanged.
  static void Replace(std::string& s, const char* searchFor, const char* replaceWith);

  static std::string ToLower(const char* source);
  static std::string ToUpper(const char* source);
  static bool CaselessCompare(const char* value1, const char* value2);

  static std::vector<std::string> Split(const std::string& toSplit, char splitOn);
  static std::vector<std::string> Split(const std::string& toSplit, char splitOn, SplitOptions option);
  static std::vector<std::string> Split(const std::string& toSplit, char splitOn, size_t numOfTargetParts);
  // At most `numOfTargetParts` pieces (0: no limit); the last piece holds the unsplit rest.
  static std::vector<std::string> Split(const std::string& toSplit, char splitOn, size_t numOfTargetParts,
                                        SplitOptions option);
  static std::vector<std::string> SplitOnLine(const std::string& toSplit);

  // Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case digits).
  static std::string URLEncode(const char* unsafe);
  static std::string URLEncode(double unsafe);
  // Bytes 0x20-0x7E are copied; others become `delimiter` + two upper-case hex digits.
  static std::string UTF8Escape(const char* unicodeString, const char* delimiter);
  static std::string URLDecode(const char* safe);

  static std::string LTrim(const char* source);
  static std::string RTrim(const char* source);
  static std::string Trim(const char* source);

  static long long ConvertToInt64(const char* source);
  static long ConvertToInt32(const char* source);
  static double ConvertToDouble(const char* source);
  static bool ConvertToBool(const char* source);

  template <typename T>
  static std::string to_string(T value);

  // Upper-case hexadecimal without prefix or leading zeros; 0 gives "0".
  static std::string ToHexString(uint64_t value);
};

template <>
std::string StringUtils::to_string<int>(int value);
template <>
std::string StringUtils::to_string<long long>(long long value);
template <>
std::string StringUtils::to_string<unsigned long>(unsigned long value);

bool IsValidDnsLabel(const std::string& label);
bool IsValidHost(const std::string& host);

}  // namespace Utils
}  // namespace Tav
