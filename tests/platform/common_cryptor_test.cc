// AES CBC/CTR/GCM and key wrap of the platform cipher calls against NIST SP 800-38A/38D and
// RFC 3394 vectors, plus the refusals that callers rely on.
#include <platform/common_cryptor.h>

#include <gtest/gtest.h>

#include "support/hex.h"

#include <string>
#include <vector>

namespace {

using quarry_test::Unhex;

// Both stream cases share this 256-bit key and these 64 bytes, four AES blocks, so their
// ciphertexts differ by mode and starting value alone.
const char kKey256[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char kPlain[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

struct StreamCase {
    const char *name;
    CCMode mode;
    CCModeOptions options;
    const char *iv;
    const char *cipher;
};

// The CTR start value ends in fe ff, so the step to the second block must carry: read as a
// big-endian counter, its end becomes ff 00. Code that bumps the last byte without a carry matches
// the first block and fails from the second on.
const StreamCase kStreamCases[] = {
    {"cbc",
     kCCModeCBC,
     0,
     "000102030405060708090a0b0c0d0e0f",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"ctr",
     kCCModeCTR,
     kCCModeOptionCTR_BE,
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

// Runs one case through create, two Updates and Final, and returns their joined output. The checks
// are EXPECT because a gtest ASSERT returns without a value, which does not compile in a function
// returning a vector.
std::vector<uint8_t> RunStream(CCOperation op, const StreamCase &c, const std::vector<uint8_t> &in, size_t split) {
    auto key = Unhex(kKey256);
    auto iv = Unhex(c.iv);
    CCCryptorRef ref = nullptr;
    EXPECT_EQ(
        kCCSuccess,
        CCCryptorCreateWithMode(
            op,
            c.mode,
            kCCAlgorithmAES,
            ccNoPadding,
            iv.data(),
            key.data(),
            key.size(),
            nullptr,
            0,
            0,
            c.options,
            &ref));
    std::vector<uint8_t> out(in.size() + 32);
    size_t total = 0, moved = 0;
    // The moved counts are added up rather than checked call by call. With split 5 the first piece
    // is less than a block, and how much comes out before the rest arrives is left open.
    EXPECT_EQ(kCCSuccess, CCCryptorUpdate(ref, in.data(), split, out.data(), out.size(), &moved));
    total += moved;
    EXPECT_EQ(
        kCCSuccess,
        CCCryptorUpdate(ref, in.data() + split, in.size() - split, out.data() + total, out.size() - total, &moved));
    total += moved;
    EXPECT_EQ(kCCSuccess, CCCryptorFinal(ref, out.data() + total, out.size() - total, &moved));
    total += moved;
    CCCryptorRelease(ref);
    out.resize(total);
    return out;
}

TEST(CommonCryptorTest, CbcAndCtrMatchNistVectorsBothWaysInPieces) {
    for (const StreamCase &c : kStreamCases) {
        SCOPED_TRACE(c.name);
        // The 64 bytes are cut as 0+64, 5+59, 16+48 and 37+27: an empty first piece, a cut inside
        // the first block, one on a block boundary and one five bytes into the third block.
        for (size_t split : {size_t(0), size_t(5), size_t(16), size_t(37)}) {
            EXPECT_EQ(Unhex(c.cipher), RunStream(kCCEncrypt, c, Unhex(kPlain), split));
            // Decryption starts from the published ciphertext, not from the output above, so two
            // matching mistakes cannot cancel out.
            EXPECT_EQ(Unhex(kPlain), RunStream(kCCDecrypt, c, Unhex(c.cipher), split));
        }
    }
}

TEST(CommonCryptorTest, CbcPkcs7PadsAFullBlockAndRejectsBadPadding) {
    auto key = Unhex(kKey256);
    auto iv = Unhex("000102030405060708090a0b0c0d0e0f");
    // Exactly one block of data. PKCS#7 must then add a whole block of sixteen 0x10 bytes, as
    // padding that was sometimes absent could not be told from data.
    std::vector<uint8_t> plain(16, 0x42), out(64);
    CCCryptorRef enc = nullptr, dec = nullptr;
    ASSERT_EQ(
        kCCSuccess,
        CCCryptorCreateWithMode(
            kCCEncrypt,
            kCCModeCBC,
            kCCAlgorithmAES,
            ccPKCS7Padding,
            iv.data(),
            key.data(),
            32,
            nullptr,
            0,
            0,
            0,
            &enc));
    size_t a = 0, b = 0;
    ASSERT_EQ(kCCSuccess, CCCryptorUpdate(enc, plain.data(), 16, out.data(), out.size(), &a));
    ASSERT_EQ(kCCSuccess, CCCryptorFinal(enc, out.data() + a, out.size() - a, &b));
    EXPECT_EQ(32u, a + b);
    CCCryptorRelease(enc);

    // Byte 31 ends the second ciphertext block. In CBC one changed bit there garbles that whole
    // block on decryption, so the 0x10 bytes are lost. Key, IV and data are fixed, so the outcome
    // does not vary between runs.
    out[31] ^= 0x01; // corrupt the padding block
    ASSERT_EQ(
        kCCSuccess,
        CCCryptorCreateWithMode(
            kCCDecrypt,
            kCCModeCBC,
            kCCAlgorithmAES,
            ccPKCS7Padding,
            iv.data(),
            key.data(),
            32,
            nullptr,
            0,
            0,
            0,
            &dec));
    std::vector<uint8_t> back(64);
    // Update has to accept the damaged data: padding can be judged once the end of the message is
    // known, which is at Final.
    ASSERT_EQ(kCCSuccess, CCCryptorUpdate(dec, out.data(), 32, back.data(), back.size(), &a));
    EXPECT_EQ(kCCDecodeError, CCCryptorFinal(dec, back.data() + a, back.size() - a, &b));
    CCCryptorRelease(dec);
}

struct GcmCase {
    const char *key;
    const char *iv;
    const char *plain;
    const char *aad;
    const char *cipher;
    const char *tag;
};

// The AES-256 cases 13-16 of the GCM test set.
const GcmCase kGcmCases[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000",
     "",
     "",
     "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000",
     "00000000000000000000000000000000",
     "",
     "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
     "b16aedf5aa0de657ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
     "c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
     "b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
     "c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// Returns a cryptor that is ready for data, with key, IV and AAD set in that order. The caller
// owns it and has to release it.
CCCryptorRef Gcm(CCOperation op, const GcmCase &c) {
    auto key = Unhex(c.key), iv = Unhex(c.iv), aad = Unhex(c.aad);
    CCCryptorRef ref = nullptr;
    EXPECT_EQ(
        kCCSuccess,
        CCCryptorCreateWithMode(
            op,
            kCCModeGCM,
            kCCAlgorithmAES,
            ccNoPadding,
            nullptr,
            key.data(),
            key.size(),
            nullptr,
            0,
            0,
            kCCModeOptionCTR_BE,
            &ref));
    // Creation got a null IV, so it is set here. The AAD follows before the first Update, since
    // GCM hashes it ahead of the ciphertext.
    EXPECT_EQ(kCCSuccess, CCCryptorGCMSetIV(ref, iv.data(), iv.size()));
    if (!aad.empty()) {
        EXPECT_EQ(kCCSuccess, CCCryptorGCMAddAAD(ref, aad.data(), aad.size()));
    }
    return ref;
}

TEST(CommonCryptorTest, GcmMatchesVectorsAndVerifiesTags) {
    for (const GcmCase &c : kGcmCases) {
        SCOPED_TRACE(c.tag);
        auto plain = Unhex(c.plain);
        std::vector<uint8_t> out(plain.size() + 16);
        size_t moved = 0;
        CCCryptorRef enc = Gcm(kCCEncrypt, c);
        ASSERT_EQ(kCCSuccess, CCCryptorUpdate(enc, plain.data(), plain.size(), out.data(), out.size(), &moved));
        out.resize(moved);
        EXPECT_EQ(Unhex(c.cipher), out);
        uint8_t tag[16];
        // When encrypting, Finalize fills this buffer with the tag. In the decrypting runs below
        // the same argument is the expected tag to compare with.
        ASSERT_EQ(kCCSuccess, CCCryptorGCMFinalize(enc, tag, sizeof(tag)));
        EXPECT_EQ(Unhex(c.tag), std::vector<uint8_t>(tag, tag + 16));
        CCCryptorRelease(enc);

        for (bool corrupt : {false, true}) {
            auto expected = Unhex(c.tag);
            // One flipped bit inside the tag must be enough for a refusal: in the tag starting
            // 530f8afbc74536b9, byte 7 goes from b9 to 39.
            if (corrupt)
                expected[7] ^= 0x80;
            CCCryptorRef dec = Gcm(kCCDecrypt, c);
            std::vector<uint8_t> back(out.size() + 16);
            ASSERT_EQ(kCCSuccess, CCCryptorUpdate(dec, out.data(), out.size(), back.data(), back.size(), &moved));
            back.resize(moved);
            // The plaintext comes out right in the corrupted run too, because the tag is compared
            // later. A caller must therefore not rely on it until Finalize has returned
            // kCCSuccess.
            EXPECT_EQ(plain, back);
            EXPECT_EQ(corrupt ? kCCDecodeError : kCCSuccess, CCCryptorGCMFinalize(dec, expected.data(), 16));
            CCCryptorRelease(dec);
        }
    }
}

TEST(CommonCryptorTest, RefusesBadKeysSequencesAndBuffers) {
    std::vector<uint8_t> key(20, 1), iv(16, 0), buf(64);
    // The handle starts as a non-null value that is no cryptor, so the null check after the failed
    // create proves that null was stored. The 20 key bytes fit none of the AES sizes 16, 24 and
    // 32.
    CCCryptorRef ref = reinterpret_cast<CCCryptorRef>(&buf);
    EXPECT_EQ(
        kCCKeySizeError,
        CCCryptorCreateWithMode(
            kCCEncrypt,
            kCCModeCBC,
            kCCAlgorithmAES,
            ccNoPadding,
            iv.data(),
            key.data(),
            key.size(),
            nullptr,
            0,
            0,
            0,
            &ref));
    EXPECT_EQ(nullptr, ref);
    key.resize(32);
    ASSERT_EQ(
        kCCSuccess,
        CCCryptorCreateWithMode(
            kCCEncrypt,
            kCCModeGCM,
            kCCAlgorithmAES,
            ccNoPadding,
            nullptr,
            key.data(),
            key.size(),
            nullptr,
            0,
            0,
            0,
            &ref));
    size_t moved = 0;
    // No IV has been set yet. The refusal must leave the cryptor usable, as SetIV is expected to
    // succeed on it next.
    EXPECT_EQ(kCCCallSequenceError, CCCryptorUpdate(ref, buf.data(), 4, buf.data(), buf.size(), &moved));
    ASSERT_EQ(kCCSuccess, CCCryptorGCMSetIV(ref, iv.data(), 12));
    // The 60 bytes would fit in 64, yet the call wants more spare room than that. The GCM runs
    // above leave 16 bytes beyond the data.
    EXPECT_EQ(kCCBufferTooSmall, CCCryptorUpdate(ref, buf.data(), 60, buf.data(), 64, &moved));
    uint8_t tag[17];
    EXPECT_EQ(kCCParamError, CCCryptorGCMFinalize(ref, tag, 17));
    EXPECT_EQ(kCCParamError, CCCryptorGCMFinalize(ref, tag, 0));
    CCCryptorRelease(ref);
    CCCryptorRelease(nullptr);
}

TEST(CommonCryptorTest, KeyWrapMatchesRfc3394AndChecksIntegrity) {
    struct {
        const char *data;
        const char *wrapped;
    } cases[] = {
        {"00112233445566778899AABBCCDDEEFF", "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        {"00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    auto kek = Unhex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    for (const auto &c : cases) {
        auto data = Unhex(c.data);
        // Wrapping adds one 8-byte unit for the integrity check: 16 bytes become 24, and 32 become
        // 40.
        std::vector<uint8_t> wrapped(data.size() + 8);
        size_t len = wrapped.size();
        ASSERT_EQ(
            kCCSuccess,
            CCSymmetricKeyWrap(
                kCCWRAPAES,
                CCrfc3394_iv,
                CCrfc3394_ivLen,
                kek.data(),
                kek.size(),
                data.data(),
                data.size(),
                wrapped.data(),
                &len));
        EXPECT_EQ(Unhex(c.wrapped), wrapped);
        std::vector<uint8_t> raw(data.size());
        len = raw.size();
        ASSERT_EQ(
            kCCSuccess,
            CCSymmetricKeyUnwrap(
                kCCWRAPAES,
                CCrfc3394_iv,
                CCrfc3394_ivLen,
                kek.data(),
                kek.size(),
                wrapped.data(),
                wrapped.size(),
                raw.data(),
                &len));
        EXPECT_EQ(data, raw);
        // RFC 3394 unwrapping recovers a check value and compares it with the IV, so one changed
        // bit must end as kCCDecodeError and not as a wrong key returned with success.
        wrapped[3] ^= 1;
        len = raw.size();
        EXPECT_EQ(
            kCCDecodeError,
            CCSymmetricKeyUnwrap(
                kCCWRAPAES,
                CCrfc3394_iv,
                CCrfc3394_ivLen,
                kek.data(),
                kek.size(),
                wrapped.data(),
                wrapped.size(),
                raw.data(),
                &len));
    }
    // Eight bytes are a single 64-bit unit, and RFC 3394 needs at least two. The output is also
    // too short for the 16 bytes a result would take, so expecting kCCParamError fixes that the
    // input length is judged before the room.
    std::vector<uint8_t> small(8), out(8);
    size_t len = out.size();
    EXPECT_EQ(
        kCCParamError,
        CCSymmetricKeyWrap(
            kCCWRAPAES, CCrfc3394_iv, CCrfc3394_ivLen, kek.data(), 32, small.data(), 8, out.data(), &len));
    std::vector<uint8_t> data(16);
    len = 16; // room for 16, needs 24
    EXPECT_EQ(
        kCCBufferTooSmall,
        CCSymmetricKeyWrap(
            kCCWRAPAES, CCrfc3394_iv, CCrfc3394_ivLen, kek.data(), 32, data.data(), 16, out.data(), &len));
}

} // namespace
