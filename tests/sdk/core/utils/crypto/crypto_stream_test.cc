// Cipher streams: the write side with block offsets and finalisation, the read side with reads to
// the end, positions and seeks.
#include <gtest/gtest.h>

#include <sstream>

#include <tav/core/utils/crypto/crypto_stream.h>
#include <tav/core/utils/crypto/factories.h>

#include "test_support.h"

using namespace Tav::Utils::Crypto;
using Tav::Utils::CryptoBuffer;

namespace {

// Drives the cipher streams against in-memory string streams and compares their output with a
// one-shot encryption or with the original text. On the write side, bytes pass through the
// stream's buffer and the cipher into the sink, and the last of them arrive only when the stream
// is finalised or destroyed, which is why the streams sit in inner scopes. On the read side, the
// stream pulls from a source and can be repositioned. Ciphers carry state from use to use, so a
// comparison needs a new one built from the same key and IV.
std::string Text(const CryptoBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.GetUnderlyingData()), b.GetLength());
}
CryptoBuffer Bytes(const std::string& s) {
  return CryptoBuffer(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(CryptoStreamTest, GcmSinkRoundTripLeavesTagInCipher) {
  CryptoBuffer key = SymmetricCipher::GenerateKey();
  auto enc = CreateAES_GCMImplementation(key);
  std::ostringstream cipherText;
  {
    SymmetricCryptoStream stream(static_cast<std::ostream&>(cipherText), CipherMode::Encrypt, *enc, 1024, 0);
    stream << "hello";
  }
  // GCM ciphertext is as long as its plaintext, so five bytes mean that the tag did not go into
  // the sink. It stays in the cipher, and the decrypting side must be given it together with the
  // IV.
  EXPECT_EQ(5u, cipherText.str().size());
  ASSERT_EQ(16u, enc->GetTag().GetLength());

  auto dec = CreateAES_GCMImplementation(key, enc->GetIV(), enc->GetTag());
  std::ostringstream plain;
  {
    SymmetricCryptoStream stream(static_cast<std::ostream&>(plain), CipherMode::Decrypt, *dec, 1024, 0);
    stream << cipherText.str();
  }
  // Read after the stream has closed, because GCM can judge the tag only once all the ciphertext
  // has been seen.
  EXPECT_TRUE(*dec);
  EXPECT_EQ("hello", plain.str());

  // Larger than the buffer, through a sink used directly.
  const std::string big(5000, 'x');
  auto enc2 = CreateAES_GCMImplementation(key);
  std::ostringstream out2;
  // The 5000 bytes are many times the 64-byte buffer, so the sink has to encrypt and pass them on
  // in pieces.
  SymmetricCryptoBufSink sink(out2, *enc2, CipherMode::Encrypt, 64);
  {
    SymmetricCryptoStream stream(sink);
    stream << big;
    stream.Finalize();
    stream.Finalize();  // once only
  }
  EXPECT_EQ(big.size(), out2.str().size());
}

TEST(CryptoStreamTest, SinkBlockOffsetDropsLeadingBytesOnlyAtTheStart) {
  CryptoBuffer key = SymmetricCipher::GenerateKey();
  CryptoBuffer iv = SymmetricCipher::GenerateIV(16, true);
  const std::string message = "0123456789abcdef";
  // CTR mode yields the same bytes for the same key and IV, which makes this one-shot result a
  // valid reference for the streams below.
  auto reference = CreateAES_CTRImplementation(key, iv);
  const std::string full = Text(reference->EncryptBuffer(Bytes(message)));

  auto c1 = CreateAES_CTRImplementation(key, iv);
  std::ostringstream atStart;
  {
    // With offset 3, sixteen bytes go in and thirteen come out, equal to the reference from index
    // 3 on.
    SymmetricCryptoStream s(static_cast<std::ostream&>(atStart), CipherMode::Encrypt, *c1, 1024, 3);
    s << message;
  }
  EXPECT_EQ(full.substr(3), atStart.str());

  auto c2 = CreateAES_CTRImplementation(key, iv);
  std::ostringstream notAtStart;
  // The output position is now 10 instead of 0, so the same offset of 3 must drop nothing: 10 + 16
  // = 26 bytes.
  notAtStart << "0123456789";
  {
    SymmetricCryptoStream s(static_cast<std::ostream&>(notAtStart), CipherMode::Encrypt, *c2, 1024, 3);
    s << message;
  }
  EXPECT_EQ("0123456789" + full, notAtStart.str());
}

TEST(CryptoStreamTest, SourceReadsToEndAndSeeks) {
  CryptoBuffer key = SymmetricCipher::GenerateKey();
  CryptoBuffer iv = SymmetricCipher::GenerateIV(16, true);
  std::string plain;
  for (int i = 0; i < 300; ++i) plain += static_cast<char>('a' + i % 26);
  auto reference = CreateAES_CTRImplementation(key, iv);
  const std::string expected = Text(reference->EncryptBuffer(Bytes(plain)));

  auto cipher = CreateAES_CTRImplementation(key, iv);
  std::istringstream source(plain);
  SymmetricCryptoStream stream(static_cast<std::istream&>(source), CipherMode::Encrypt, *cipher, 64);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string all((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  EXPECT_EQ(expected, all);
  EXPECT_EQ(std::char_traits<char>::eof(), stream.get());
  EXPECT_EQ(std::char_traits<char>::eof(), stream.get());

  // Backwards: the cipher restarts and the bytes equal those of a fresh stream at that position.
  stream.clear();
  // The reads at the end left failbit set; without the clear() above, seekg would do nothing and
  // tellg would return -1.
  ASSERT_EQ(std::streampos(100), stream.seekg(100).tellg());
  char got[20];
  stream.read(got, 20);
  EXPECT_EQ(expected.substr(100, 20), std::string(got, 20));
  const std::streampos ahead = stream.tellg();  // the source's own position, up to a buffer ahead
  // Bytes 100 to 119 have been consumed, so the reported position may lie anywhere from 120 to
  // 184.
  EXPECT_GE(ahead, std::streampos(120));
  EXPECT_LE(ahead, std::streampos(120 + 64));
  EXPECT_EQ(ahead, stream.seekg(0, std::ios_base::cur).tellg());  // to the current position: no change
  // A forward seek, past any position the source can have reached so far.
  stream.seekg(250);
  stream.read(got, 10);
  EXPECT_EQ(expected.substr(250, 10), std::string(got, 10));

  SymmetricCryptoBufSrc buf(source, *cipher, CipherMode::Encrypt, 64);
  // This buffer only reads: a request that names the output side is refused with -1, even when it
  // names the input side too.
  EXPECT_EQ(std::streampos(-1), buf.pubseekoff(0, std::ios_base::cur, std::ios_base::out));
  EXPECT_EQ(std::streampos(-1), buf.pubseekoff(0, std::ios_base::cur, std::ios_base::in | std::ios_base::out));
}

TEST(CryptoStreamTest, FailedCipherStopsBothSides) {
  TavTest::ScopedCapture log;
  // AES keys have 16, 24 or 32 bytes, so a five-byte key leaves the cipher failed from the start.
  auto broken = CreateAES_CBCImplementation(CryptoBuffer(5));
  ASSERT_FALSE(*broken);
  std::istringstream source("data");
  SymmetricCryptoStream in(static_cast<std::istream&>(source), CipherMode::Encrypt, *broken);
  EXPECT_EQ(std::char_traits<char>::eof(), in.get());
  std::ostringstream sink;
  SymmetricCryptoStream out(static_cast<std::ostream&>(sink), CipherMode::Encrypt, *broken);
  out << "data";
  // Four bytes can wait in the buffer unnoticed; the flush pushes them at the cipher, so the
  // failure shows as badbit. The sink must stay empty, with no plaintext passed through.
  out.flush();
  EXPECT_TRUE(out.bad());
  EXPECT_EQ("", sink.str());
}

}  // namespace
