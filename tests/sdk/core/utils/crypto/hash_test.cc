// Running digests and checksums, the factory registry, and digests and checksums of inputs past
// the length their platform and runtime calls can be handed at once.
#include <gtest/gtest.h>

#include <platform/common_digest.h>
#include <tav/checksums/crc.h>
#include <tav/core/utils/crypto/factories.h>
#include <tav/core/utils/crypto/hash_impl.h>
#include <tav/core/utils/crypto/hashes.h>

#include <cstdint>
#include <vector>

#include "test_support.h"

using namespace Tav::Utils::Crypto;
using Tav::Utils::ByteBuffer;
using TavTest::Hex;

namespace {

TEST(HashTest, RunningDigestsEqualOneShot) {
  std::string text = "The quick brown fox jumps over the lazy dog";
  auto feed = [&](Hash& hash) {
    hash.Update(reinterpret_cast<unsigned char*>(&text[0]), 10);
    hash.Update(reinterpret_cast<unsigned char*>(&text[10]), text.size() - 10);
    return Hex(hash.GetHash().GetResult());
  };
  MD5 md5;
  Sha1 sha1;
  Sha256 sha256;
  CRC32 crc32;
  CRC32C crc32c;
  EXPECT_EQ("9e107d9d372bb6826bd81d3542a419d6", feed(md5));
  EXPECT_EQ("2fd4e1c67a2d28fced849ee1bb76e7391b93eb12", feed(sha1));
  EXPECT_EQ("d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592", feed(sha256));
  EXPECT_EQ(Hex(CRC32().Calculate(text).GetResult()), feed(crc32));
  EXPECT_EQ(Hex(crc32c.GetHash().GetResult()), Hex(crc32c.GetHash().GetResult()));  // stable
  EXPECT_EQ(Hex(CRC32C().Calculate(text).GetResult()), feed(crc32c));
  EXPECT_EQ("00000000", Hex(CRC32().GetHash().GetResult()));
  HashResult r = Sha256().Calculate("");
  EXPECT_TRUE(r.IsSuccess());
  EXPECT_FALSE(r.GetError());
  EXPECT_EQ(32u, r.GetResult().GetLength());
}

// The platform's MD5 update behind a 16-bit length parameter.
int Md5UpdateWithShortLength(CC_MD5_CTX* context, const void* data, uint16_t length) {
  return CC_MD5_Update(context, data, length);
}

// A digest fed more bytes than its platform call's length parameter can say (past 4 GiB for CC_LONG)
// covers every byte, in order. The digests feed through one loop, a template over the type of that
// parameter: behind a 16-bit length an input crosses the limit at 64 KiB the way one crosses CC_LONG's
// at 4 GiB (a cast that wraps, a last piece dropped, a piece fed twice or out of place), with
// kilobytes to hash instead of gigabytes. The bytes differ from one piece to the next, so a
// misplaced piece changes the digest, and the reference takes them in one call.
TEST(HashTest, DigestsPastTheLengthLimitCoverEveryByte) {
  constexpr size_t kLimit = 65535;
  for (size_t length : {kLimit - 1, kLimit, kLimit + 1, kLimit + 3, 2 * kLimit, 2 * kLimit + 1, 3 * kLimit + 7}) {
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>((i * 131) ^ (i >> 8));
    unsigned char reference[CC_MD5_DIGEST_LENGTH];
    CC_MD5(bytes.data(), static_cast<CC_LONG>(length), reference);
    CC_MD5_CTX context;
    CC_MD5_Init(&context);
    FeedDigestInPieces(Md5UpdateWithShortLength, &context, bytes.data(), length);
    unsigned char fed[CC_MD5_DIGEST_LENGTH];
    CC_MD5_Final(fed, &context);
    EXPECT_EQ(Hex(reference, sizeof reference), Hex(fed, sizeof fed)) << length;
  }
}

// The runtime's CRC-32C behind a 16-bit signed length parameter.
uint32_t Crc32cWithShortLength(const uint8_t* data, int16_t length, uint32_t previous) {
  return tav_checksums_crc32c(data, length, previous);
}

// The same for checksums, whose runtime functions take a signed 32-bit length (past 2 GiB): behind a
// 16-bit signed length the limit is 32 KiB - 1.
TEST(HashTest, ChecksumsPastTheLengthLimitCoverEveryByte) {
  constexpr size_t kLimit = 32767;
  for (size_t length :
       {size_t(0), kLimit - 1, kLimit, kLimit + 1, kLimit + 3, 2 * kLimit, 2 * kLimit + 1, 3 * kLimit + 7}) {
    std::vector<unsigned char> bytes(length + 1);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>((i * 131) ^ (i >> 8));
    const uint32_t previous = 0x1234abcd;
    EXPECT_EQ(tav_checksums_crc32c(bytes.data(), static_cast<int>(length), previous),
              ContinueChecksumInPieces(Crc32cWithShortLength, bytes.data(), length, previous))
        << length;
  }
}

class CountingHashFactory : public HashFactory {
 public:
  std::shared_ptr<Hash> CreateImplementation() const override { return nullptr; }
  void InitStaticState() override { ++inits; }
  void CleanupStaticState() override { ++cleanups; }
  int inits = 0;
  int cleanups = 0;
};

TEST(CryptoFactoryTest, CustomFactoriesStayAndChecksumFactoriesGetNoStateCalls) {
  CleanupCrypto();
  auto md5 = std::make_shared<CountingHashFactory>();
  auto crc = std::make_shared<CountingHashFactory>();
  SetMD5Factory(md5);
  SetCRC32Factory(crc);
  SetInitCleanupOpenSSLFlag(true);
  InitCrypto();
  EXPECT_EQ(1, md5->inits);
  EXPECT_EQ(0, crc->inits);
  EXPECT_EQ(nullptr, CreateMD5Implementation());
  EXPECT_NE(nullptr, CreateSha256Implementation());
  EXPECT_NE(nullptr, CreateSecureRandomBytesImplementation());
  CleanupCrypto();
  EXPECT_EQ(1, md5->cleanups);
  EXPECT_EQ(0, crc->cleanups);
  EXPECT_EQ(nullptr, CreateSha256Implementation());  // empty slots after clean-up

  InitCrypto();  // a second start installs fresh defaults
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(MD5().Calculate("").GetResult()));
  EXPECT_EQ(1, md5.use_count());
}

}  // namespace
