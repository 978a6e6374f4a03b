// Default digest implementations: MD5, SHA-1, SHA-256 and HMAC-SHA256 over the platform digest
// calls; CRC32 and CRC32C over the runtime checksum functions. Inputs of any size are covered
// whole (lengths above the platform's 32-bit length are fed in pieces).
#pragma once

#include <cstdint>

#include <platform/common_digest.h>
#include <tav/core/utils/crypto/hash.h>

namespace Tav {
namespace Utils {
namespace Crypto {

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
