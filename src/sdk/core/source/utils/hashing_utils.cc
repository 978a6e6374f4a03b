/*
 * Offers hashing, HMAC, Base64 and hex helpers as static functions. Most of them pass their input
 * to a Crypto or Base64 object and return its result. The SHA-256 tree hash is built here: both
 * overloads collect one digest per chunk and let ReduceTree fold them into a single root.
 * HashString is a cheap 32-bit hash for name lookups, not a cryptographic one.
 */
#include <tav/core/utils/hashing_utils.h>

#include <vector>

#include <tav/core/utils/base64/base64.h>
#include <tav/core/utils/crypto/hashes.h>

#include "stream/whole_stream.h"

namespace Tav {
namespace Utils {

namespace {

const Base64::Base64& SharedBase64() {
  // A function-local static is built on first use, once even with several threads, so callers
  // running during static initialization also get a finished object.
  static const Base64::Base64 s_base64;
  return s_base64;
}

constexpr size_t kTreeHashChunk = 1024 * 1024;

ByteBuffer Sha256Of(const unsigned char* data, size_t length) {
  return Crypto::Sha256().Calculate(std::string(reinterpret_cast<const char*>(data), length)).GetResult();
}

// Hashes neighboring digests in pairs, level by level, until one is left. An odd last digest moves
// up unchanged: for three chunks the levels are [d1, d2, d3], [H(d1 d2), d3], [H(H(d1 d2) d3)].
// The list must not be empty, because front() is taken at the end, and its contents are used up.
ByteBuffer ReduceTree(std::vector<ByteBuffer>& digests) {
  while (digests.size() > 1) {
    std::vector<ByteBuffer> next;
    next.reserve((digests.size() + 1) / 2);
    for (size_t i = 0; i < digests.size(); i += 2) {
      if (i + 1 < digests.size()) {
        std::string pair(reinterpret_cast<const char*>(digests[i].GetUnderlyingData()), digests[i].GetLength());
        pair.append(reinterpret_cast<const char*>(digests[i + 1].GetUnderlyingData()), digests[i + 1].GetLength());
        next.push_back(Crypto::Sha256().Calculate(pair).GetResult());
      } else {
        next.push_back(std::move(digests[i]));
      }
    }
    digests.swap(next);
  }
  return std::move(digests.front());
}

}  // namespace

std::string HashingUtils::Base64Encode(const ByteBuffer& byteBuffer) { return SharedBase64().Encode(byteBuffer); }

ByteBuffer HashingUtils::Base64Decode(const std::string& str) { return SharedBase64().Decode(str); }

std::string HashingUtils::HexEncode(const ByteBuffer& byteBuffer) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(byteBuffer.GetLength() * 2);
  for (size_t i = 0; i < byteBuffer.GetLength(); ++i) {
    out += kHex[byteBuffer[i] >> 4];
    out += kHex[byteBuffer[i] & 0x0F];
  }
  return out;
}

ByteBuffer HashingUtils::HexDecode(const std::string& str) {
  // Empty, one-character and odd-length input gives an empty buffer. A leading 0x is skipped, so
  // "0x1F" decodes to the single byte 31 and "0x" alone to none.
  if (str.size() < 2 || str.size() % 2 != 0) {
    return ByteBuffer(0);
  }
  size_t start = 0;
  if (str[0] == '0' && (str[1] == 'x' || str[1] == 'X')) {
    start = 2;
  }
  const size_t count = (str.size() - start) / 2;
  ByteBuffer out(count);
  auto value = [](char c) -> int {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
      // Lower case is first shifted to upper case: 'b' is 98, then 66, and minus 55 gives 11.
      // Input must consist of hex digits, since nothing here checks for other characters.
      return (u >= 'a' ? u - 32 : u) - 55;
    }
    return u - 48;
  };
  for (size_t i = 0; i < count; ++i) {
    out[i] = static_cast<unsigned char>(16 * value(str[start + 2 * i]) + value(str[start + 2 * i + 1]));
  }
  return out;
}

ByteBuffer HashingUtils::CalculateSHA256HMAC(const ByteBuffer& toSign, const ByteBuffer& secret) {
  return Crypto::Sha256HMAC().Calculate(toSign, secret).GetResult();
}

ByteBuffer HashingUtils::CalculateSHA256(const std::string& str) { return Crypto::Sha256().Calculate(str).GetResult(); }
ByteBuffer HashingUtils::CalculateSHA256(std::iostream& stream) {
  return Crypto::Sha256().Calculate(stream).GetResult();
}
ByteBuffer HashingUtils::CalculateSHA1(const std::string& str) { return Crypto::Sha1().Calculate(str).GetResult(); }
ByteBuffer HashingUtils::CalculateSHA1(std::iostream& stream) { return Crypto::Sha1().Calculate(stream).GetResult(); }
ByteBuffer HashingUtils::CalculateMD5(const std::string& str) { return Crypto::MD5().Calculate(str).GetResult(); }
ByteBuffer HashingUtils::CalculateMD5(std::iostream& stream) { return Crypto::MD5().Calculate(stream).GetResult(); }
ByteBuffer HashingUtils::CalculateCRC32(const std::string& str) { return Crypto::CRC32().Calculate(str).GetResult(); }
ByteBuffer HashingUtils::CalculateCRC32(std::iostream& stream) { return Crypto::CRC32().Calculate(stream).GetResult(); }
ByteBuffer HashingUtils::CalculateCRC32C(const std::string& str) { return Crypto::CRC32C().Calculate(str).GetResult(); }
ByteBuffer HashingUtils::CalculateCRC32C(std::iostream& stream) {
  return Crypto::CRC32C().Calculate(stream).GetResult();
}

ByteBuffer HashingUtils::CalculateSHA256TreeHash(const std::string& str) {
  // Empty input has no chunks, and ReduceTree needs at least one digest.
  if (str.empty()) {
    return CalculateSHA256(str);
  }
  std::vector<ByteBuffer> digests;
  for (size_t at = 0; at < str.size(); at += kTreeHashChunk) {
    const size_t length = std::min(kTreeHashChunk, str.size() - at);
    digests.push_back(Sha256Of(reinterpret_cast<const unsigned char*>(str.data()) + at, length));
  }
  return ReduceTree(digests);
}

ByteBuffer HashingUtils::CalculateSHA256TreeHash(std::iostream& stream) {
  // The buffer has the chunk size of the string overload; the two agree only if the pieces are cut
  // at the same places.
  std::vector<char> buffer(kTreeHashChunk);
  std::vector<ByteBuffer> digests;
  Internal::ForEachPieceOfWholeStream(stream, buffer.data(), buffer.size(), [&](const char* piece, size_t count) {
    digests.push_back(Sha256Of(reinterpret_cast<const unsigned char*>(piece), count));
  });
  if (digests.empty()) {
    return CalculateSHA256(std::string());
  }
  return ReduceTree(digests);
}

int HashingUtils::HashString(const char* strToHash) {
  if (strToHash == nullptr) {
    return 0;
  }
  // Unsigned arithmetic makes overflow wrap in a defined way. "ab" gives 97 * 31 + 98 = 3105. Null
  // and the empty string both give 0.
  uint32_t hash = 0;
  for (const char* p = strToHash; *p != '\0'; ++p) {
    // Going through signed char gives bytes above 127 the same negative value on platforms where
    // plain char is unsigned, so hashes agree everywhere.
    hash = hash * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  }
  return static_cast<int>(hash);
}

}  // namespace Utils
}  // namespace Tav
