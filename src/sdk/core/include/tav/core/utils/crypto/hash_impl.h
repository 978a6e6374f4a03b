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

class MD5CommonCryptoImpl : public Hash {
 public:
  MD5CommonCryptoImpl();
  HashResult Calculate(const std::string& str) override;
  HashResult Calculate(std::istream& stream) override;
  void Update(unsigned char* data, size_t length) override;
  HashResult GetHash() override;

 private:
  CC_MD5_CTX m_context;
};

class Sha1CommonCryptoImpl : public Hash {
 public:
  Sha1CommonCryptoImpl();
  HashResult Calculate(const std::string& str) override;
  HashResult Calculate(std::istream& stream) override;
  void Update(unsigned char* data, size_t length) override;
  HashResult GetHash() override;

 private:
  CC_SHA1_CTX m_context;
};

class Sha256CommonCryptoImpl : public Hash {
 public:
  Sha256CommonCryptoImpl();
  HashResult Calculate(const std::string& str) override;
  HashResult Calculate(std::istream& stream) override;
  void Update(unsigned char* data, size_t length) override;
  HashResult GetHash() override;

 private:
  CC_SHA256_CTX m_context;
};

class Sha256HMACCommonCryptoImpl : public HMAC {
 public:
  HashResult Calculate(const ByteBuffer& toSign, const ByteBuffer& secret) override;
};

class CRC32Impl : public Hash {
 public:
  HashResult Calculate(const std::string& str) override;
  HashResult Calculate(std::istream& stream) override;
  void Update(unsigned char* data, size_t length) override;
  HashResult GetHash() override;

 private:
  uint32_t m_runningCrc32 = 0;
};

class CRC32CImpl : public Hash {
 public:
  HashResult Calculate(const std::string& str) override;
  HashResult Calculate(std::istream& stream) override;
  void Update(unsigned char* data, size_t length) override;
  HashResult GetHash() override;

 private:
  uint32_t m_runningCrc32c = 0;
};

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav
