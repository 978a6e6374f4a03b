// Default digest implementations: MD5, SHA-1, SHA-256 and HMAC-SHA256 over the platform digest
// calls; CRC32 and CRC32C over the runtime checksum functions. Inputs of any size are covered
// whole (lengths above the platform's 32-bit length are fed in pieces).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include <platform/common_digest.h>
#include <tav/core/utils/crypto/hash.h>

namespace Tav {
namespace Utils {
namespace Crypto {

// The most bytes one call of a platform function can be handed when its length parameter is of type
// `Length`.
template <typename Length>
constexpr size_t kLargestPiece = static_cast<size_t>(std::numeric_limits<Length>::max());

// Hands the `length` bytes at `data`, in order, to a platform digest update call whose length parameter
// is of type `Length`, in pieces no longer than `Length` can hold: every byte of an input longer than
// that (past 4 GiB for CC_LONG) reaches the digest. The digests below feed their inputs through it.
template <typename Context, typename Length>
void FeedDigestInPieces(int (*update)(Context*, const void*, Length), Context* context, const unsigned char* data,
                        size_t length) {
  static_assert(std::numeric_limits<Length>::is_integer, "a length");
  while (length > 0) {
    const size_t piece = length > kLargestPiece<Length> ? kLargestPiece<Length> : length;
    update(context, data, static_cast<Length>(piece));
    data += piece;
    length -= piece;
  }
}

// The checksum of the `length` bytes at `data` continued from `previous`, by a runtime checksum
// function whose length parameter is of type `Length`, in pieces no longer than `Length` can hold:
// every byte of a range longer than that (past 2 GiB for int) is counted. The checksums below walk
// their inputs through it.
template <typename Length>
uint32_t ContinueChecksumInPieces(uint32_t (*checksum)(const uint8_t*, Length, uint32_t), const unsigned char* data,
                                  size_t length, uint32_t previous) {
  static_assert(std::numeric_limits<Length>::is_integer, "a length");
  while (length > 0) {
    const size_t piece = length > kLargestPiece<Length> ? kLargestPiece<Length> : length;
    previous = checksum(data, static_cast<Length>(piece), previous);
    data += piece;
    length -= piece;
  }
  return previous;
}

// A running digest over the platform's digest calls; the context type selects the algorithm
// (CC_MD5_CTX, CC_SHA1_CTX or CC_SHA256_CTX; instantiated for those three only).
template <typename Context>
class CommonCryptoDigestImpl : public Hash {
 public:
  CommonCryptoDigestImpl();
  HashResult Calculate(const std::string& str) override;
  HashResult Calculate(std::istream& stream) override;
  void Update(unsigned char* data, size_t length) override;
  HashResult GetHash() override;

 private:
  Context m_context;
};

extern template class CommonCryptoDigestImpl<CC_MD5_CTX>;
extern template class CommonCryptoDigestImpl<CC_SHA1_CTX>;
extern template class CommonCryptoDigestImpl<CC_SHA256_CTX>;

class MD5CommonCryptoImpl : public CommonCryptoDigestImpl<CC_MD5_CTX> {};
class Sha1CommonCryptoImpl : public CommonCryptoDigestImpl<CC_SHA1_CTX> {};
class Sha256CommonCryptoImpl : public CommonCryptoDigestImpl<CC_SHA256_CTX> {};

class Sha256HMACCommonCryptoImpl : public HMAC {
 public:
  HashResult Calculate(const ByteBuffer& toSign, const ByteBuffer& secret) override;
};

// A running checksum over the runtime's checksum functions, answered as 4 big-endian bytes.
enum class ChecksumKind { CRC32, CRC32C };

template <ChecksumKind Kind>
class RunningChecksumImpl : public Hash {
 public:
  HashResult Calculate(const std::string& str) override;
  HashResult Calculate(std::istream& stream) override;
  void Update(unsigned char* data, size_t length) override;
  HashResult GetHash() override;

 private:
  uint32_t m_runningCrc = 0;
};

extern template class RunningChecksumImpl<ChecksumKind::CRC32>;
extern template class RunningChecksumImpl<ChecksumKind::CRC32C>;

class CRC32Impl : public RunningChecksumImpl<ChecksumKind::CRC32> {};
class CRC32CImpl : public RunningChecksumImpl<ChecksumKind::CRC32C> {};

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav
