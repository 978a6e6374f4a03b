// AES ciphers through the factory registry against NIST SP 800-38A/38D and RFC 3394 vectors,
// failure states, the GCM tag checks and the IV/key/counter helpers.
#include <gtest/gtest.h>

#include <tav/core/utils/crypto/cipher_impl.h>
#include <tav/core/utils/crypto/factories.h>

#include <algorithm>

#include "test_support.h"

using namespace Tav::Utils::Crypto;
using Tav::Utils::CryptoBuffer;
using TavTest::Hex;

namespace {

// Runs AES in CBC, CTR, GCM and key-wrap modes and compares the results with known hex vectors,
// which this helper turns into buffers. A cipher object keeps state between calls: updates come
// first, then one finalisation, and its conversion to bool tells whether it is still usable. After
// a failure, or to change direction, a test resets the object or makes a new one. The later tests
// cover the logged errors and the helpers for IVs, counters, slices and random bytes.
CryptoBuffer Buf(const std::string& hex) {
  std::string raw = TavTest::Unhex(hex);
  return CryptoBuffer(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// Returns the bytes of a followed by those of b; either may be empty. The local copies supply
// non-const buffers to point at, as the arguments are const.
CryptoBuffer Join(const CryptoBuffer& a, const CryptoBuffer& b) {
  CryptoBuffer x(a), y(b);
  return CryptoBuffer({&x, &y});
}

// Runs a whole message through the cipher: update, then finalisation, in that order.
CryptoBuffer Encrypt(SymmetricCipher& cipher, const CryptoBuffer& in) {
  // Kept in a variable because C++ does not fix the order in which arguments are evaluated: with
  // both calls inside Join, the finalisation could run first.
  CryptoBuffer body = cipher.EncryptBuffer(in);
  return Join(body, cipher.FinalizeEncryption());
}
// Does not look at the cipher's state, so a caller that expects a failure has to test the cipher
// itself.
CryptoBuffer Decrypt(SymmetricCipher& cipher, const CryptoBuffer& in) {
  CryptoBuffer body = cipher.DecryptBuffer(in);
  return Join(body, cipher.FinalizeDecryption());
}

const char kKey[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// 64 bytes, exactly four AES blocks, so CBC padding has to add a whole block.
const char kPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(CipherTest, CbcAndCtrVectors) {
  auto cbc = CreateAES_CBCImplementation(Buf(kKey), Buf("000102030405060708090a0b0c0d0e0f"));
  ASSERT_TRUE(*cbc);
  CryptoBuffer out = Encrypt(*cbc, Buf(kPlain));
  ASSERT_EQ(80u, out.GetLength());  // 64 bytes of ciphertext plus a padding block
  EXPECT_EQ(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
      Hex(out.GetUnderlyingData(), 64));
  // Brings back the starting IV, so the object that encrypted can now decrypt its own output.
  cbc->Reset();
  CryptoBuffer back = Decrypt(*cbc, out);
  EXPECT_EQ(kPlain, Hex(back));

  auto ctr = CreateAES_CTRImplementation(Buf(kKey), Buf("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  // 42 hex digits are 21 bytes, which ends the first call 5 bytes into the second block. The next
  // call must go on from the middle of that block's key stream to match the vector.
  CryptoBuffer first = ctr->EncryptBuffer(Buf(std::string(kPlain).substr(0, 42)));
  CryptoBuffer rest = ctr->EncryptBuffer(Buf(std::string(kPlain).substr(42)));
  // CTR output is as long as its input, so no padding is left to emit.
  EXPECT_EQ(0u, ctr->FinalizeEncryption().GetLength());
  EXPECT_EQ(
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6",
      Hex(Join(first, rest)));
}

TEST(CipherTest, CbcOneBlockPadsToTwoAndRandomIvsDiffer) {
  CryptoBuffer key = SymmetricCipher::GenerateKey();
  ASSERT_EQ(32u, key.GetLength());
  auto a = CreateAES_CBCImplementation(key);
  auto b = CreateAES_CBCImplementation(key);
  EXPECT_EQ(16u, a->GetIV().GetLength());
  EXPECT_NE(a->GetIV(), b->GetIV());
  CryptoBuffer block = Buf("00112233445566778899aabbccddeeff");
  CryptoBuffer out = Encrypt(*a, block);
  EXPECT_EQ(32u, out.GetLength());
  // Takes the IV from the cipher that has already encrypted, so GetIV must still return the
  // initial value and not the chaining state.
  auto c = CreateAES_CBCImplementation(key, a->GetIV());
  EXPECT_EQ(block, Decrypt(*c, out));
  auto ctr = CreateAES_CTRImplementation(key);
  // A generated CTR IV ends in a four-byte big-endian counter that starts at 1.
  EXPECT_EQ("00000001", Hex(ctr->GetIV().GetUnderlyingData() + 12, 4));
}

TEST(CipherTest, GcmVectorAndTagChecks) {
  const CryptoBuffer key = Buf("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const CryptoBuffer iv = Buf("cafebabefacedbaddecaf888");
  const CryptoBuffer aad = Buf("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const CryptoBuffer plain =
      Buf("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
          "b16aedf5aa0de657ba637b39");
  // The tag argument is empty because encryption produces the tag; it is read after the
  // finalisation. The 60-byte message ends in a partial block, which GCM does not pad.
  auto enc = CreateAES_GCMImplementation(key, iv, CryptoBuffer(), aad);
  CryptoBuffer cipherText = enc->EncryptBuffer(plain);
  EXPECT_EQ(0u, enc->FinalizeEncryption().GetLength());
  ASSERT_TRUE(*enc);
  EXPECT_EQ(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
      "c5f61e6393ba7a0abcc9f662",
      Hex(cipherText));
  EXPECT_EQ("76fc6ece0f4e1768cddf8853bb2d551b", Hex(enc->GetTag()));

  // For decryption the expected tag is given up front and compared in FinalizeDecryption, so the
  // cipher's state means little before that call.
  auto dec = CreateAES_GCMImplementation(key, iv, enc->GetTag(), aad);
  EXPECT_EQ(plain, dec->DecryptBuffer(cipherText));
  dec->FinalizeDecryption();
  EXPECT_TRUE(*dec);

  TavTest::ScopedCapture log;
  CryptoBuffer flipped = enc->GetTag();
  flipped[0] ^= 1;
  auto bad = CreateAES_GCMImplementation(key, iv, flipped, aad);
  EXPECT_EQ(plain, bad->DecryptBuffer(cipherText));  // not withdrawn: only the final state tells
  bad->FinalizeDecryption();
  EXPECT_FALSE(*bad);
  EXPECT_TRUE(log->Contains("[ERROR] "));
  EXPECT_TRUE(log->Contains("AES_GCM_Cipher_CommonCrypto ["));
  EXPECT_TRUE(log->Contains("Decryption of buffer failed to verify tag with status code: "));

  // A tag that is not exactly 16 bytes never authenticates (and is never read past its end).
  for (size_t length : {size_t(0), size_t(4), size_t(15), size_t(17)}) {
    CryptoBuffer tag(length);
    // Copies the real tag's bytes, so the length alone can be the reason for the refusal. The min
    // stops the index at 15: the 17-byte tag is the full real tag with its last byte repeated.
    for (size_t i = 0; i < length; ++i) tag[i] = enc->GetTag()[std::min(i, size_t(15))];
    auto shortTag = CreateAES_GCMImplementation(key, iv, tag, aad);
    shortTag->DecryptBuffer(cipherText);
    shortTag->FinalizeDecryption();
    EXPECT_FALSE(*shortTag) << length;
  }

  auto wrongIv = CreateAES_GCMImplementation(key, Buf("000102030405060708090a0b0c0d0e0f"));
  EXPECT_FALSE(*wrongIv);
  EXPECT_TRUE(log->Contains("Expected Key size is: 32 and expected IV size is: 12"));
  // Without an IV argument the factory generates one, here of the 12 bytes GCM expects.
  auto random = CreateAES_GCMImplementation(key, &aad);
  EXPECT_EQ(12u, random->GetIV().GetLength());
  EXPECT_TRUE(*random);
}

TEST(CipherTest, FailedCipherRefusesUntilReset) {
  TavTest::ScopedCapture log;
  // A 16-byte key where 32 are expected: the object is still created, but in the failed state.
  auto cbc = CreateAES_CBCImplementation(Buf("00112233445566778899aabbccddeeff"));
  EXPECT_FALSE(*cbc);
  EXPECT_TRUE(log->Contains("[ERROR] "));
  EXPECT_TRUE(log->Contains("CommonCryptoImpl ["));
  EXPECT_TRUE(log->Contains("Expected Key size is: 32 and expected IV size is: 16"));
  // A failed cipher answers with an empty buffer and a log line, so a caller that ignores the
  // state gets no output.
  EXPECT_EQ(0u, cbc->EncryptBuffer(Buf("00")).GetLength());
  EXPECT_TRUE(log->Contains("[FATAL] "));
  EXPECT_TRUE(log->Contains("Cipher not properly initialized for encryption. Aborting"));
  cbc->Reset();
  EXPECT_FALSE(*cbc);  // the key is still the wrong length

  CryptoBuffer key = SymmetricCipher::GenerateKey();
  auto dec = CreateAES_CBCImplementation(key, Buf("000102030405060708090a0b0c0d0e0f"));
  dec->DecryptBuffer(Buf("00112233445566778899aabbccddeeff"));
  dec->FinalizeDecryption();  // bad padding
  EXPECT_FALSE(*dec);
  EXPECT_TRUE(log->Contains("Decryption of buffer failed with status code: "));
  // Here the reset does restore the cipher, because its key and IV are valid and only the data was
  // bad.
  dec->Reset();
  EXPECT_TRUE(*dec);
}

TEST(CipherTest, KeyWrapVectorAndIntegrity) {
  const CryptoBuffer kek = Buf("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto wrap = CreateAES_KeyWrapImplementation(kek);
  // Key wrapping needs the whole input at once, so the updates only collect it and return nothing.
  // The two 16-byte parts are wrapped as one 32-byte key, and the finalisation returns 40 bytes:
  // the key plus 8 for the integrity check.
  EXPECT_EQ(0u, wrap->EncryptBuffer(Buf("00112233445566778899aabbccddeeff")).GetLength());
  EXPECT_EQ(0u, wrap->EncryptBuffer(Buf("000102030405060708090a0b0c0d0e0f")).GetLength());
  CryptoBuffer wrapped = wrap->FinalizeEncryption();
  EXPECT_EQ("28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21", Hex(wrapped));

  auto unwrap = CreateAES_KeyWrapImplementation(kek);
  unwrap->DecryptBuffer(wrapped);
  EXPECT_EQ("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f", Hex(unwrap->FinalizeDecryption()));

  TavTest::ScopedCapture log;
  wrapped[5] ^= 1;
  auto broken = CreateAES_KeyWrapImplementation(kek);
  broken->DecryptBuffer(wrapped);
  // Unlike GCM above, where the plaintext is handed out before the check, a failed unwrap returns
  // no key bytes.
  EXPECT_EQ(0u, broken->FinalizeDecryption().GetLength());
  EXPECT_FALSE(*broken);
  EXPECT_TRUE(log->Contains("Key unwrap failed with status code "));

  auto nothing = CreateAES_KeyWrapImplementation(kek);
  // The capture already holds the unwrap error from above, so the silence is checked by comparing
  // line counts.
  const size_t before = log->Lines().size();
  EXPECT_EQ(0u, nothing->FinalizeEncryption().GetLength());
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(before, log->Lines().size());  // silently
}

TEST(CipherUtilitiesTest, IvKeyCounterSliceXor) {
  CryptoBuffer ctrIv = SymmetricCipher::GenerateIV(16, true);
  EXPECT_EQ("00000001", Hex(ctrIv.GetUnderlyingData() + 12, 4));
  // With less room than the four counter bytes, only the lowest is kept.
  EXPECT_EQ("01", Hex(SymmetricCipher::GenerateIV(1, true)));
  EXPECT_EQ(16u, SymmetricCipher::GenerateIV(16, false).GetLength());
  {
    TavTest::ScopedCapture log;
    EXPECT_EQ(0u, SymmetricCipher::GenerateIV(0, false).GetLength());
    EXPECT_TRUE(log->Contains("Unable to generate iv of length 0"));
  }
  CryptoBuffer counter = Buf("0102030405060708090a0b0cffffffff");
  // Only the last four bytes count: ffffffff + 1 wraps to zero and does not carry into the 0c
  // before them. In the same way, adding 258 (0x102) gives 0x101. The input buffer is left
  // unchanged.
  EXPECT_EQ("0102030405060708090a0b0c00000000", Hex(IncrementCTRCounter(counter, 1)));
  EXPECT_EQ("0102030405060708090a0b0cffffffff", Hex(counter));
  EXPECT_EQ("0102030405060708090a0b0c00000101", Hex(IncrementCTRCounter(counter, 258)));

  CryptoBuffer ten = Buf("00010203040506070809");
  // Ten bytes in slices of 4 give 4, 4 and 2, so the last slice is shorter and not padded. A slice
  // size above the length gives one slice with everything.
  auto fours = ten.Slice(4);
  ASSERT_EQ(3u, fours.GetLength());
  EXPECT_EQ("0809", Hex(fours[2]));
  EXPECT_EQ(2u, ten.Slice(5).GetLength());
  EXPECT_EQ(10u, ten.Slice(16)[0].GetLength());
  CryptoBuffer mask = Buf("ffff");
  // Changes the left operand in place, so the result needs no assignment. The two-byte mask
  // reaches only the first two bytes: 00 becomes ff and 01 becomes fe.
  ten ^ mask;
  EXPECT_EQ("fffe0203040506070809", Hex(ten));
  ten.Zero();
  EXPECT_EQ("00000000000000000000", Hex(ten));

  TavTest::ScopedCapture log;
  SecureRandomBytes_CommonCrypto random;
  random.GetBytes(nullptr, 0);
  EXPECT_TRUE(log->Lines().empty());
  // Null is accepted only together with length 0. Asking for 8 bytes logs an error, yet the
  // generator stays usable.
  random.GetBytes(nullptr, 8);
  EXPECT_TRUE(static_cast<bool>(random));
  EXPECT_TRUE(log->Contains("Secure Random Bytes generator can't generate: 8 bytes with nullptr buffer."));
}

TEST(CipherFactoryTest, FourBufferFormsOfCbcIgnoreTagAndKeyWrapHasNone) {
  CryptoBuffer key = SymmetricCipher::GenerateKey();
  CryptoBuffer iv = SymmetricCipher::GenerateIV(16);
  auto cbc = CreateAES_CBCImplementation(CryptoBuffer(key), CryptoBuffer(iv));
  EXPECT_EQ(iv, cbc->GetIV());
  // CBC does not authenticate, so there is no tag to return.
  EXPECT_EQ(0u, cbc->GetTag().GetLength());
  AES_KeyWrap_Cipher_CommonCrypto direct(key);
  EXPECT_TRUE(direct);
}

}  // namespace
