/*
 * Text helpers for replacing, splitting, trimming, percent-encoding and decoding, number
 * conversion and host name checks. Replace edits its argument in place; the others leave their
 * input alone. Only Replace and the ConvertTo functions accept a null pointer. Number parsing and
 * the %g formatting use CLocale() instead of the locale the process has set.
 */
#include <tav/core/utils/string_utils.h>

#include <tav/core/utils/ascii.h>
#include <tav/core/utils/c_locale.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <sstream>

namespace Tav {
namespace Utils {

namespace {

using Ascii::HexValue;
using Ascii::IsAlnum;
using Ascii::IsSpace;
using Ascii::IsXDigit;

const char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

void StringUtils::Replace(std::string& s, const char* searchFor, const char* replaceWith) {
  if (searchFor == nullptr || replaceWith == nullptr || *searchFor == '\0') {
    return;
  }
  const size_t searchLength = strlen(searchFor);
  const size_t replaceLength = strlen(replaceWith);
  size_t position = 0;
  while ((position = s.find(searchFor, position)) != std::string::npos) {
    s.replace(position, searchLength, replaceWith, replaceLength);
    // Continues after the inserted text, so a replacement that contains the search text is not
    // matched again: replacing "a" with "aa" turns "aa" into "aaaa" and ends.
    position += replaceLength;
  }
}

std::string StringUtils::ToLower(const char* source) {
  std::string copy(source);
  for (char& c : copy) c = Ascii::ToLower(static_cast<unsigned char>(c));
  return copy;
}

std::string StringUtils::ToUpper(const char* source) {
  std::string copy(source);
  for (char& c : copy) c = Ascii::ToUpper(static_cast<unsigned char>(c));
  return copy;
}

bool StringUtils::CaselessCompare(const char* value1, const char* value2) { return ToLower(value1) == ToLower(value2); }

std::vector<std::string> StringUtils::Split(const std::string& toSplit, char splitOn) {
  return Split(toSplit, splitOn, std::numeric_limits<size_t>::max(), SplitOptions::DROP_EMPTY);
}

std::vector<std::string> StringUtils::Split(const std::string& toSplit, char splitOn, SplitOptions option) {
  return Split(toSplit, splitOn, std::numeric_limits<size_t>::max(), option);
}

std::vector<std::string> StringUtils::Split(const std::string& toSplit, char splitOn, size_t numOfTargetParts) {
  return Split(toSplit, splitOn, numOfTargetParts, SplitOptions::DROP_EMPTY);
}

// Cuts off pieces until one fewer than the limit are stored, then adds the rest uncut. With
// splitOn ',' and a limit of 2, "a,b,c" gives "a" and "b,c". Under DROP_EMPTY, skipped empty
// pieces do not count towards the limit.
std::vector<std::string> StringUtils::Split(const std::string& toSplit, char splitOn, size_t numOfTargetParts,
                                            SplitOptions option) {
  std::vector<std::string> pieces;
  const size_t length = toSplit.size();
  size_t position = 0;
  const size_t loopLimit = numOfTargetParts - 1;  // unsigned: a limit of 0 means no limit
  while (pieces.size() < loopLimit && position < length) {
    size_t end = toSplit.find(splitOn, position);
    std::string piece;
    if (end == std::string::npos) {
      piece = toSplit.substr(position);
      position = length;
    } else {
      piece = toSplit.substr(position, end - position);
      position = end + 1;
    }
    if (!piece.empty() || option == SplitOptions::KEEP_EMPTY) {
      pieces.push_back(std::move(piece));
    }
  }
  if (position >= length) {
    // The loop stops at the end of the text, so the empty piece after a final separator is added
    // here: "a," gives "a" and "".
    if (option == SplitOptions::KEEP_EMPTY && !toSplit.empty() && toSplit.back() == splitOn) {
      pieces.emplace_back();
    }
    return pieces;
  }
  // The rest, up to the end or to the first 0xFF byte.
  size_t restEnd = toSplit.find(static_cast<char>(0xFF), position);
  std::string rest = toSplit.substr(position, restEnd == std::string::npos ? std::string::npos : restEnd - position);
  if (option == SplitOptions::KEEP_EMPTY) {
    pieces.push_back(std::move(rest));
  } else {
    // Separators at the front of the rest would be empty pieces, so they go: "a,,b,c" with a limit
    // of 2 gives "a" and "b,c". A rest made only of separators adds nothing.
    size_t firstKept = rest.find_first_not_of(splitOn);
    if (firstKept != std::string::npos) {
      pieces.push_back(rest.substr(firstKept));
    }
  }
  return pieces;
}

std::vector<std::string> StringUtils::SplitOnLine(const std::string& toSplit) {
  std::vector<std::string> lines;
  std::istringstream input(toSplit);
  std::string line;
  while (std::getline(input, line)) {
    // Empty lines are dropped. Only '\n' ends a line, so a '\r' before it stays in the line.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string StringUtils::URLEncode(const char* unsafe) {
  std::string encoded;
  const size_t length = strlen(unsafe);
  encoded.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(unsafe[i]);
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kUpperHex[c >> 4];
      encoded += kUpperHex[c & 0x0F];
    }
  }
  return encoded;
}

std::string StringUtils::URLEncode(double unsafe) {
  char buffer[32];
  // uselocale changes the calling thread only, and the previous locale is put back right after
  // formatting. %g keeps six significant digits, so 1234567 becomes "1.23457e+06" and, once
  // encoded, "1.23457e%2B06".
  locale_t previous = uselocale(CLocale());
  snprintf(buffer, sizeof(buffer), "%g", unsafe);
  uselocale(previous);
  return URLEncode(buffer);
}

std::string StringUtils::UTF8Escape(const char* unicodeString, const char* delimiter) {
  std::string escaped;
  for (const char* p = unicodeString; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Space to '~' pass through; each other byte becomes the delimiter and two hex digits, so with
    // "%" the two UTF-8 bytes of é give "%C3%A9".
    if (c >= 0x20 && c <= 0x7E) {
      escaped += static_cast<char>(c);
    } else {
      escaped += delimiter;
      escaped += kUpperHex[c >> 4];
      escaped += kUpperHex[c & 0x0F];
    }
  }
  return escaped;
}

// Decodes "%41" to "A" and '+' to a space. A malformed or cut-off escape is copied through as
// text, so "%4" at the end stays "%4".
std::string StringUtils::URLDecode(const char* safe) {
  std::string decoded;
  const size_t length = strlen(safe);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(safe[i]);
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%') {
      if (i + 1 >= length) {
        decoded += '%';
        break;
      }
      const unsigned char first = static_cast<unsigned char>(safe[i + 1]);
      if (!IsXDigit(first)) {
        decoded += '%';
        decoded += static_cast<char>(first);
        // The character after '%' has been copied already, so a '+' or '%' there is not decoded:
        // "%%41" stays "%%41".
        i += 1;
        continue;
      }
      if (i + 2 >= length) {
        decoded += '%';
        decoded += static_cast<char>(first);
        break;
      }
      const unsigned char second = static_cast<unsigned char>(safe[i + 2]);
      if (IsXDigit(second)) {
        decoded += static_cast<char>(HexValue(first) * 16 + HexValue(second));
      } else {
        decoded += '%';
        decoded += static_cast<char>(first);
        decoded += static_cast<char>(second);
      }
      i += 2;
    } else {
      decoded += static_cast<char>(c);
    }
  }
  return decoded;
}

std::string StringUtils::LTrim(const char* source) {
  const char* p = source;
  while (*p != '\0' && IsSpace(static_cast<unsigned char>(*p))) ++p;
  return std::string(p);
}

std::string StringUtils::RTrim(const char* source) {
  size_t length = strlen(source);
  while (length > 0 && IsSpace(static_cast<unsigned char>(source[length - 1]))) --length;
  return std::string(source, length);
}

std::string StringUtils::Trim(const char* source) { return LTrim(RTrim(source).c_str()); }

long long StringUtils::ConvertToInt64(const char* source) {
  if (source == nullptr) return 0;
  // Parsing stops at the first character that is not part of the number: "12ab" gives 12, "ab"
  // gives 0, and values out of range are clamped to the limits of long long.
  return strtoll_l(source, nullptr, 10, CLocale());
}

long StringUtils::ConvertToInt32(const char* source) {
  if (source == nullptr) return 0;
  return static_cast<int32_t>(strtol_l(source, nullptr, 10, CLocale()));
}

double StringUtils::ConvertToDouble(const char* source) {
  if (source == nullptr) return 0.0;
  return strtod_l(source, nullptr, CLocale());
}

bool StringUtils::ConvertToBool(const char* source) {
  if (source == nullptr) return false;
  std::string lower = ToLower(source);
  // Nothing is trimmed, so " true" is false, while "TRUE" and "1" are true.
  return lower == "true" || lower == "1";
}

template <>
std::string StringUtils::to_string<int>(int value) {
  return std::to_string(value);
}
template <>
std::string StringUtils::to_string<long long>(long long value) {
  return std::to_string(value);
}
template <>
std::string StringUtils::to_string<unsigned long>(unsigned long value) {
  return std::to_string(value);
}

std::string StringUtils::ToHexString(uint64_t value) {
  // The loop below would leave zero without a digit.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    // Takes the lowest four bits first and puts each digit in front: 0x1AF adds F, A, then 1,
    // giving "1AF".
    digits.insert(digits.begin(), kUpperHex[value & 0x0F]);
    value >>= 4;
  }
  return digits;
}

bool IsValidDnsLabel(const std::string& label) {
  if (label.empty() || label.size() > 63) return false;
  if (!IsAlnum(static_cast<unsigned char>(label.front())) || !IsAlnum(static_cast<unsigned char>(label.back()))) {
    return false;
  }
  // The first and last characters were checked above; a hyphen is allowed only between them.
  for (size_t i = 1; i + 1 < label.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(label[i]);
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

bool IsValidHost(const std::string& host) {
  std::vector<std::string> labels = StringUtils::Split(host, '.');
  // Split drops empty pieces, so an empty host or one made only of dots has no labels.
  if (labels.empty()) return false;
  for (const std::string& label : labels) {
    if (!IsValidDnsLabel(label)) return false;
  }
  return true;
}

}  // namespace Utils
}  // namespace Tav
