// ASCII character classes and case mapping for the SDK: the one set every SDK source uses, never
// the <cctype> functions, whose answers follow the application's locale (a Turkish locale upper-cases
// 'i' to a dotted capital, others count bytes above 0x7F as letters). Bytes above 0x7F belong to no
// class and keep their case. Pure functions: safe from any thread.
#pragma once

namespace Tav {
namespace Utils {
namespace Ascii {

// ' ', '\t', '\n', '\v', '\f', '\r'.
constexpr bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAlnum(unsigned char c) { return IsAlpha(c) || IsDigit(c); }
constexpr bool IsXDigit(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The value of a hex digit (IsXDigit true); -1 for any other byte.
constexpr int HexValue(unsigned char c) {
  return IsDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
}
constexpr char ToLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
}
constexpr char ToUpper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : static_cast<char>(c);
}

}  // namespace Ascii
}  // namespace Utils
}  // namespace Tav
