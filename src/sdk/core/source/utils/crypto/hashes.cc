/*
 * Gives callers plain hash and HMAC classes that forward each call to an implementation obtained
 * from the installed factory. The choice is made once, in the constructor, so replacing a factory
 * later affects only objects created afterwards.
 */
#include <tav/core/utils/crypto/hashes.h>

#include <tav/core/utils/crypto/factories.h>

namespace Tav {
namespace Utils {
namespace Crypto {

// The pointer is used without a null check, and a creator returns null while its factory slot is
// empty. InitCrypto or a setter must therefore run before such an object is built.
#define TAV_DEFINE_HASH_FRONT(ClassName, Creator)                                                  \
  ClassName::ClassName() : m_hashImpl(Creator()) {}                                                \
  HashResult ClassName::Calculate(const std::string& str) { return m_hashImpl->Calculate(str); }   \
  HashResult ClassName::Calculate(std::istream& stream) { return m_hashImpl->Calculate(stream); }  \
  void ClassName::Update(unsigned char* data, size_t length) { m_hashImpl->Update(data, length); } \
  HashResult ClassName::GetHash() { return m_hashImpl->GetHash(); }

TAV_DEFINE_HASH_FRONT(MD5, CreateMD5Implementation)
TAV_DEFINE_HASH_FRONT(Sha1, CreateSha1Implementation)
TAV_DEFINE_HASH_FRONT(Sha256, CreateSha256Implementation)
TAV_DEFINE_HASH_FRONT(CRC32, CreateCRC32Implementation)
TAV_DEFINE_HASH_FRONT(CRC32C, CreateCRC32CImplementation)

#undef TAV_DEFINE_HASH_FRONT

Sha256HMAC::Sha256HMAC() : m_hmacImpl(CreateSha256HMACImplementation()) {}

HashResult Sha256HMAC::Calculate(const ByteBuffer& toSign, const ByteBuffer& secret) {
  return m_hmacImpl->Calculate(toSign, secret);
}

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav
