/*
 * Computes MD5, SHA-1, SHA-256 and HMAC-SHA256 with the platform's digest library. One template
 * holds the start, feed and finish sequence for all three digests, and the context type selects
 * the matching functions. Calculate works on a context of its own, so it leaves a digest being
 * built through Update undisturbed.
 */
#include <tav/core/utils/crypto/hash_impl.h>

#include <platform/common_digest.h>
#include <platform/common_hmac.h>

#include <cstdint>

#include "../stream/whole_stream.h"

namespace Tav {
namespace Utils {
namespace Crypto {

namespace {

// The library functions are template arguments, so each digest gets direct calls and a mismatch
// between context and function fails to compile.
template <typename Ctx, int (*Init)(Ctx*), int (*UpdateFn)(Ctx*, const void*, CC_LONG),
          int (*Final)(unsigned char*, Ctx*), size_t DigestLength>
struct DigestOps {
  static void Start(Ctx* context) { Init(context); }

  // The platform's digest calls take a 32-bit length: larger inputs go in pieces.
  static void Feed(Ctx* context, const unsigned char* data, size_t length) {
    FeedDigestInPieces(UpdateFn, context, data, length);
  }

  static HashResult OneShot(const std::string& str) {
    Ctx context;
    Init(&context);
    Feed(&context, reinterpret_cast<const unsigned char*>(str.data()), str.size());
    return Finish(&context);
  }

  static HashResult OfStream(std::istream& stream) {
    Ctx context;
    Init(&context);
    char buffer[Hash::INTERNAL_HASH_STREAM_BUFFER_SIZE];
    Internal::ForEachPieceOfWholeStream(stream, buffer, sizeof(buffer), [&](const char* piece, size_t count) {
      // Needs no splitting as in Feed: a piece comes out of the fixed buffer above, so its count
      // fits the 32-bit length.
      UpdateFn(&context, piece, static_cast<CC_LONG>(count));
    });
    return Finish(&context);
  }

  // Ends the context: it must be initialized again before it can take more data.
  static HashResult Finish(Ctx* context) {
    ByteBuffer digest(DigestLength);
    Final(digest.GetUnderlyingData(), context);
    return HashResult(std::move(digest));
  }
};

template <typename Context>
struct OpsFor;
template <>
struct OpsFor<CC_MD5_CTX> {
  using Type = DigestOps<CC_MD5_CTX, CC_MD5_Init, CC_MD5_Update, CC_MD5_Final, CC_MD5_DIGEST_LENGTH>;
};
template <>
struct OpsFor<CC_SHA1_CTX> {
  using Type = DigestOps<CC_SHA1_CTX, CC_SHA1_Init, CC_SHA1_Update, CC_SHA1_Final, CC_SHA1_DIGEST_LENGTH>;
};
template <>
struct OpsFor<CC_SHA256_CTX> {
  using Type = DigestOps<CC_SHA256_CTX, CC_SHA256_Init, CC_SHA256_Update, CC_SHA256_Final, CC_SHA256_DIGEST_LENGTH>;
};

}  // namespace

// Starts the running digest at once, so Update can be the first call.
template <typename Context>
CommonCryptoDigestImpl<Context>::CommonCryptoDigestImpl() {
  OpsFor<Context>::Type::Start(&m_context);
}
template <typename Context>
HashResult CommonCryptoDigestImpl<Context>::Calculate(const std::string& str) {
  return OpsFor<Context>::Type::OneShot(str);
}
template <typename Context>
HashResult CommonCryptoDigestImpl<Context>::Calculate(std::istream& stream) {
  return OpsFor<Context>::Type::OfStream(stream);
}
template <typename Context>
void CommonCryptoDigestImpl<Context>::Update(unsigned char* data, size_t length) {
  OpsFor<Context>::Type::Feed(&m_context, data, length);
}
// Closes the running digest, and nothing here restarts it. Use a new object for the next message.
template <typename Context>
HashResult CommonCryptoDigestImpl<Context>::GetHash() {
  return OpsFor<Context>::Type::Finish(&m_context);
}

// A further digest needs an OpsFor specialization and a line here, as the members are defined only
// in this source file.
template class CommonCryptoDigestImpl<CC_MD5_CTX>;
template class CommonCryptoDigestImpl<CC_SHA1_CTX>;
template class CommonCryptoDigestImpl<CC_SHA256_CTX>;

HashResult Sha256HMACCommonCryptoImpl::Calculate(const ByteBuffer& toSign, const ByteBuffer& secret) {
  // CCHmac writes exactly this many bytes, 32 for SHA-256, and is given no output size to check.
  ByteBuffer digest(CC_SHA256_DIGEST_LENGTH);
  for (size_t i = 0; i < digest.GetLength(); ++i) digest[i] = 0;
  CCHmac(kCCHmacAlgSHA256, secret.GetUnderlyingData(), secret.GetLength(), toSign.GetUnderlyingData(),
         toSign.GetLength(), digest.GetUnderlyingData());
  return HashResult(std::move(digest));
}

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav
