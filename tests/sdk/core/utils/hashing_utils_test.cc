// Base64 and hex coding, digests, HMAC, checksums, the tree hash and HashString, with RFC and
// FIPS vectors.
#include <gtest/gtest.h>

#include <sstream>

#include <tav/core/utils/base64/base64.h>
#include <tav/core/utils/hashing_utils.h>

#include "test_support.h"

using Tav::Utils::ByteBuffer;
using Tav::Utils::HashingUtils;

namespace {

// Checks the hashing helpers against fixed vectors and against each other: a stream form must
// equal the string form over the same text, and a tree hash must equal one put together by hand
// from plain SHA-256 calls. Bytes and Text carry strings to and from ByteBuffer by explicit
// length, so embedded zero bytes survive. Digests come back as raw bytes, so the known-vector
// checks turn them into hex first. The cases share no state.
ByteBuffer Bytes(const std::string& s) {
  return ByteBuffer(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
std::string Text(const ByteBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.GetUnderlyingData()), b.GetLength());
}

TEST(Base64Test, Rfc4648VectorsRoundTrip) {
  const char* vectors[][2] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(v[1], HashingUtils::Base64Encode(Bytes(v[0])));
    EXPECT_EQ(v[0], Text(HashingUtils::Base64Decode(v[1])));
  }
  // Padding is not counted as data: four characters give three bytes less one for each '=', so
  // "Zg==" gives 3 - 2 = 1.
  EXPECT_EQ(1u, HashingUtils::Base64Decode("Zg==").GetLength());
  EXPECT_EQ(0u, Tav::Utils::Base64::Base64::CalculateBase64DecodedLength("A"));
  EXPECT_EQ(1u, Tav::Utils::Base64::Base64::CalculateBase64DecodedLength("Zg=="));
  // Every byte value once, zero and those above 127 included. 256 is 85 groups of three plus one
  // byte, so the padded ending is covered too.
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  EXPECT_EQ(all, Text(HashingUtils::Base64Decode(HashingUtils::Base64Encode(Bytes(all)))));
}

TEST(Base64Test, MalformedTextIsRefusedNotOverrun) {
  // Lengths that are not a multiple of four, and padding inside the text, decode to nothing.
  for (const char* bad : {"Zg=", "Zm9vY", "Zm9vYg", "Z", "Zg==Zg==", "=AAA", "Zg=A"}) {
    // The first four inputs fail on length; the last three are 8 or 4 characters long and fail on
    // the place of the padding alone.
    EXPECT_EQ(0u, HashingUtils::Base64Decode(bad).GetLength()) << bad;
  }
  // Bytes outside the alphabet count as 0, as before.
  EXPECT_EQ(3u, HashingUtils::Base64Decode("!!!!").GetLength());
}

TEST(HexTest, EncodeAndDecode) {
  const unsigned char raw[] = {0x00, 0xAB};
  EXPECT_EQ("00ab", HashingUtils::HexEncode(ByteBuffer(raw, 2)));
  EXPECT_EQ(ByteBuffer(raw, 2), HashingUtils::HexDecode("0x00AB"));
  EXPECT_EQ(ByteBuffer(raw, 2), HashingUtils::HexDecode("00ab"));
  // Odd digit counts and a prefix with no digits after it both give an empty buffer.
  for (const char* empty : {"abc", "0x", "", "a"}) {
    EXPECT_EQ(0u, HashingUtils::HexDecode(empty).GetLength()) << empty;
  }
}

TEST(DigestTest, KnownVectors) {
  using TavTest::Hex;
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(HashingUtils::CalculateMD5("")));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Hex(HashingUtils::CalculateMD5("abc")));
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Hex(HashingUtils::CalculateSHA1("abc")));
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", Hex(HashingUtils::CalculateSHA256("")));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            Hex(HashingUtils::CalculateSHA256("abc")));
  // RFC 4231 test case 2.
  EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
            Hex(HashingUtils::CalculateSHA256HMAC(Bytes("what do ya want for nothing?"), Bytes("Jefe"))));
  EXPECT_EQ(32u, HashingUtils::CalculateSHA256HMAC(ByteBuffer(), ByteBuffer()).GetLength());
  // Check values of the two CRCs over "123456789", big-endian.
  EXPECT_EQ("cbf43926", Hex(HashingUtils::CalculateCRC32("123456789")));
  EXPECT_EQ("e3069283", Hex(HashingUtils::CalculateCRC32C("123456789")));
  // A zero checksum is still four bytes, so its leading zeros must show as eight hex digits.
  EXPECT_EQ("00000000", Hex(HashingUtils::CalculateCRC32("")));
}

TEST(DigestTest, StreamFormsDigestWholeStreamAndKeepPosition) {
  const std::string text = std::string(20000, 'x') + "tail";
  std::stringstream stream(text);
  // Starting in the middle tests two things at once: the digest must go back and cover all 20004
  // bytes, then return the stream to 1234.
  stream.seekg(1234);
  EXPECT_EQ(HashingUtils::CalculateSHA256(text), HashingUtils::CalculateSHA256(stream));
  EXPECT_EQ(1234, stream.tellg());
  EXPECT_EQ(HashingUtils::CalculateMD5(text), HashingUtils::CalculateMD5(stream));
  EXPECT_EQ(HashingUtils::CalculateCRC32C(text), HashingUtils::CalculateCRC32C(stream));
  EXPECT_EQ(1234, stream.tellg());
  // Reading to the end sets eofbit; a form that left it set would make the caller's next read
  // fail.
  EXPECT_TRUE(stream.good());

  // A stream already at end of file: checksums start over from 0 and end at 0.
  std::string sink;
  // The text has no whitespace, so one extraction runs to the end and sets eofbit. From then on
  // tellg would report -1, which leaves no position to return to.
  stream >> sink;
  ASSERT_TRUE(stream.eof());
  EXPECT_EQ(HashingUtils::CalculateCRC32(text), HashingUtils::CalculateCRC32(stream));
  EXPECT_EQ(0, stream.tellg());

  // The digests do the same: the whole stream, not the digest of nothing.
  using Digest = ByteBuffer (*)(std::iostream&);
  // The names are overloaded; the element type picks the std::iostream form of each.
  const Digest digests[] = {HashingUtils::CalculateMD5, HashingUtils::CalculateSHA1, HashingUtils::CalculateSHA256};
  for (Digest digest : digests) {
    stream.seekg(0, std::ios_base::end);
    // Seeking to the end does not set eofbit; only a read past the last byte does.
    stream.get();
    ASSERT_TRUE(stream.eof());
    const ByteBuffer whole = digest(stream);
    std::stringstream fresh(text);
    EXPECT_EQ(digest(fresh), whole);
    EXPECT_EQ(0, stream.tellg());
  }
}

TEST(DigestTest, TreeHashOverChunks) {
  const size_t mib = 1024 * 1024;
  std::string one(mib, 'a');
  // Exactly one full chunk has nothing to pair with, so the tree hash is the plain SHA-256.
  EXPECT_EQ(HashingUtils::CalculateSHA256(one), HashingUtils::CalculateSHA256TreeHash(one));
  std::string more = one + "b";
  auto expected = [&] {
    ByteBuffer h1 = HashingUtils::CalculateSHA256(one), h2 = HashingUtils::CalculateSHA256("b");
    return HashingUtils::CalculateSHA256(Text(h1) + Text(h2));
  }();
  EXPECT_EQ(expected, HashingUtils::CalculateSHA256TreeHash(more));
  std::stringstream stream(more);
  stream.seekg(7);
  EXPECT_EQ(expected, HashingUtils::CalculateSHA256TreeHash(stream));
  EXPECT_EQ(7, stream.tellg());

  // Three chunks: SHA256(SHA256(h1 || h2) || h3).
  std::string three = one + std::string(mib, 'c') + "d";
  ByteBuffer h1 = HashingUtils::CalculateSHA256(one), h2 = HashingUtils::CalculateSHA256(std::string(mib, 'c')),
             h3 = HashingUtils::CalculateSHA256("d");
  ByteBuffer h12 = HashingUtils::CalculateSHA256(Text(h1) + Text(h2));
  // The odd third hash moves up a level unchanged; it is not paired with itself or hashed again.
  EXPECT_EQ(HashingUtils::CalculateSHA256(Text(h12) + Text(h3)), HashingUtils::CalculateSHA256TreeHash(three));
  EXPECT_EQ(HashingUtils::CalculateSHA256(""), HashingUtils::CalculateSHA256TreeHash(""));
}

TEST(HashStringTest, JavaStyleCodes) {
  EXPECT_EQ(0, HashingUtils::HashString(nullptr));
  EXPECT_EQ(0, HashingUtils::HashString(""));
  // Each step is hash * 31 + byte: 97, then 97 * 31 + 98 = 3105, then 3105 * 31 + 99 = 96354.
  EXPECT_EQ(96354, HashingUtils::HashString("abc"));
  // Bytes count as signed: 0xC3 is -61 and 0xA9 is -87, so -61 * 31 - 87 = -1978.
  EXPECT_EQ(-1978, HashingUtils::HashString("\xC3\xA9"));
  // The sum wraps at 32 bits: 3732329025 - 4294967296 = -562638271 as an int.
  EXPECT_EQ(static_cast<int>(3732329025u), HashingUtils::HashString("SUCCEEDED"));
}

}  // namespace
