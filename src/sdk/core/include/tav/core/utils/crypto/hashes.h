// Front classes of the digests and checksums. Each asks the factory registry for its
// implementation when constructed and forwards every call to it.
#pragma once

#include <memory>

#include <tav/core/utils/crypto/hash.h>

namespace Tav {
namespace Utils {
namespace Crypto {

#define TAV_DECLARE_HASH_FRONT(ClassName)                     \
  class ClassName : public Hash {                             \
   public:                                                    \
    ClassName();                                              \
    ~ClassName() override = default;                          \
    HashResult Calculate(const std::string& str) override;    \
    HashResult Calculate(std::istream& stream) override;      \
    void Update(unsigned char* data, size_t length) override; \
    HashResult GetHash() override;                            \
                                                              \
   private:                                                   \
    std::shared_ptr<Hash> m_hashImpl;                         \
  };

TAV_DECLARE_HASH_FRONT(MD5)
TAV_DECLARE_HASH_FRONT(Sha1)
TAV_DECLARE_HASH_FRONT(Sha256)
TAV_DECLARE_HASH_FRONT(CRC32)
TAV_DECLARE_HASH_FRONT(CRC32C)

#undef TAV_DECLARE_HASH_FRONT

class Sha256HMAC : public HMAC {
 public:
  Sha256HMAC();
  ~Sha256HMAC() override = default;
  HashResult Calculate(const ByteBuffer& toSign, const ByteBuffer& secret) override;

 private:
  std::shared_ptr<HMAC> m_hmacImpl;
};

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav
