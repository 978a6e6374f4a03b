#include <tav/core/utils/crypto/hash_impl.h>

#include <platform/common_digest.h>
#include <platform/common_hmac.h>

#include <cstdint>
#include <limits>

namespace Tav {
namespace Utils {
namespace Crypto {

namespace {

// The platform's digest calls take a 32-bit length: feed larger inputs in pieces so that every
// byte is covered.
constexpr size_t kMaxPiece = std::numeric_limits<CC_LONG>::max();

template <typename Ctx, int (*Init)(Ctx*), int (*UpdateFn)(Ctx*, const void*, CC_LONG),
          int (*Final)(unsigned char*, Ctx*), size_t DigestLength>
struct DigestOps {
  static void Feed(Ctx* context, const unsigned char* data, size_t length) {
    while (length > 0) {
      const size_t piece = length > kMaxPiece ? kMaxPiece : length;
      UpdateFn(context, data, static_cast<CC_LONG>(piece));
      data += piece;
      length -= piece;
    }
  }

  static HashResult OneShot(const std::string& str) {
    Ctx context;
    Init(&context);
    Feed(&context, reinterpret_cast<const unsigned char*>(str.data()), str.size());
    ByteBuffer digest(DigestLength);
    Final(digest.GetUnderlyingData(), &context);
    return HashResult(std::move(digest));
  }

  static HashResult OfStream(std::istream& stream) {
    Ctx context;
    Init(&context);
    const std::streampos position = stream.tellg();
    stream.seekg(0, std::ios_base::beg);
    char buffer[Hash::INTERNAL_HASH_STREAM_BUFFER_SIZE];
    while (stream.good()) {
      stream.read(buffer, sizeof(buffer));
      const std::streamsize count = stream.gcount();
      if (count > 0) {
        UpdateFn(&context, buffer, static_cast<CC_LONG>(count));
      }
    }
    stream.clear();
    stream.seekg(position, std::ios_base::beg);
    ByteBuffer digest(DigestLength);
    Final(digest.GetUnderlyingData(), &context);
    return HashResult(std::move(digest));
  }

  static HashResult Finish(Ctx* context) {
    ByteBuffer digest(DigestLength);
    Final(digest.GetUnderlyingData(), context);
    return HashResult(std::move(digest));
  }
};

using Md5Ops = DigestOps<CC_MD5_CTX, CC_MD5_Init, CC_MD5_Update, CC_MD5_Final, CC_MD5_DIGEST_LENGTH>;
using Sha1Ops = DigestOps<CC_SHA1_CTX, CC_SHA1_Init, CC_SHA1_Update, CC_SHA1_Final, CC_SHA1_DIGEST_LENGTH>;
using Sha256Ops =
    DigestOps<CC_SHA256_CTX, CC_SHA256_Init, CC_SHA256_Update, CC_SHA256_Final, CC_SHA256_DIGEST_LENGTH>;

}  // namespace

MD5CommonCryptoImpl::MD5CommonCryptoImpl() { CC_MD5_Init(&m_context); }
HashResult MD5CommonCryptoImpl::Calculate(const std::string& str) { return Md5Ops::OneShot(str); }
HashResult MD5CommonCryptoImpl::Calculate(std::istream& stream) { return Md5Ops::OfStream(stream); }
void MD5CommonCryptoImpl::Update(unsigned char* data, size_t length) { Md5Ops::Feed(&m_context, data, length); }
HashResult MD5CommonCryptoImpl::GetHash() { return Md5Ops::Finish(&m_context); }

Sha1CommonCryptoImpl::Sha1CommonCryptoImpl() { CC_SHA1_Init(&m_context); }
HashResult Sha1CommonCryptoImpl::Calculate(const std::string& str) { return Sha1Ops::OneShot(str); }
HashResult Sha1CommonCryptoImpl::Calculate(std::istream& stream) { return Sha1Ops::OfStream(stream); }
void Sha1CommonCryptoImpl::Update(unsigned char* data, size_t length) { Sha1Ops::Feed(&m_context, data, length); }
HashResult Sha1CommonCryptoImpl::GetHash() { return Sha1Ops::Finish(&m_context); }

Sha256CommonCryptoImpl::Sha256CommonCryptoImpl() { CC_SHA256_Init(&m_context); }
HashResult Sha256CommonCryptoImpl::Calculate(const std::string& str) { return Sha256Ops::OneShot(str); }
HashResult Sha256CommonCryptoImpl::Calculate(std::istream& stream) { return Sha256Ops::OfStream(stream); }
void Sha256CommonCryptoImpl::Update(unsigned char* data, size_t length) {
  Sha256Ops::Feed(&m_context, data, length);
}
HashResult Sha256CommonCryptoImpl::GetHash() { return Sha256Ops::Finish(&m_context); }

HashResult Sha256HMACCommonCryptoImpl::Calculate(const ByteBuffer& toSign, const ByteBuffer& secret) {
  ByteBuffer digest(CC_SHA256_DIGEST_LENGTH);
  for (size_t i = 0; i < digest.GetLength(); ++i) digest[i] = 0;
  CCHmac(kCCHmacAlgSHA256, secret.GetUnderlyingData(), secret.GetLength(), toSign.GetUnderlyingData(),
         toSign.GetLength(), digest.GetUnderlyingData());
  return HashResult(std::move(digest));
}

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav
