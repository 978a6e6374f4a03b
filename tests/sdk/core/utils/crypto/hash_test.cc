// Running digests and checksums, the factory registry, and digests and checksums of inputs past
// 32-bit lengths.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <tav/core/utils/crypto/factories.h>
#include <tav/core/utils/crypto/hashes.h>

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

// A long read-only range of zeros for the inputs past 32-bit lengths: one small zero-filled memory
// file mapped again and again, so that it costs a few pages of memory, not gigabytes (anonymous zero
// pages are not shared on every kernel). The page tables are filled when mapping: a fault for each
// page costs tens of microseconds on a virtual machine, and a million of them minutes.
class Zeros {
 public:
  explicit Zeros(size_t length) : m_length((length + kPiece - 1) / kPiece * kPiece) {
    const int fd = memfd_create("zeros", MFD_CLOEXEC);
    if (fd == -1) return;
    void* range = ftruncate(fd, kPiece) == 0
                      ? mmap(nullptr, m_length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                      : MAP_FAILED;
    for (size_t offset = 0; range != MAP_FAILED && offset < m_length; offset += kPiece) {
      if (mmap(static_cast<char*>(range) + offset, kPiece, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) ==
          MAP_FAILED) {
        munmap(range, m_length);
        range = MAP_FAILED;
      }
    }
    close(fd);
    m_bytes = range;
  }
  ~Zeros() {
    if (m_bytes != MAP_FAILED) munmap(m_bytes, m_length);
  }
  Zeros(const Zeros&) = delete;
  Zeros& operator=(const Zeros&) = delete;
  unsigned char* Bytes() const { return m_bytes == MAP_FAILED ? nullptr : static_cast<unsigned char*>(m_bytes); }

 private:
  static constexpr size_t kPiece = size_t(2) << 20;
  size_t m_length;
  void* m_bytes = MAP_FAILED;
};

// The digest of an input past 4 GiB covers every byte (4 GiB + 3 bytes of zeros). Several seconds
// of MD5: a test of its own.
TEST(HashTest, DigestsPastFourGibCoverEveryByte) {
  const size_t length = (size_t(1) << 32) + 3;
  const Zeros zeros(length);
  ASSERT_NE(nullptr, zeros.Bytes());
  MD5 md5;
  md5.Update(zeros.Bytes(), length);
  EXPECT_EQ("4ca27e0aa2e7592739ca3de160d1c3a6", Hex(md5.GetHash().GetResult()));
}

// Checksums take a signed 32-bit length: a range past 2 GiB is walked in pieces, every byte counted.
// (CRC-32C of 2 GiB + 5 zero bytes, worked out apart with the processor's CRC32 instruction.)
TEST(HashTest, ChecksumsPastTwoGibCoverEveryByte) {
  const size_t length = (size_t(1) << 31) + 5;
  const Zeros zeros(length);
  ASSERT_NE(nullptr, zeros.Bytes());
  CRC32C crc;
  crc.Update(zeros.Bytes(), length);
  EXPECT_EQ("572a7c8a", Hex(crc.GetHash().GetResult()));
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
