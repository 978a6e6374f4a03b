// Digest and HMAC stand-ins: published vectors (FIPS 180, RFC 1321, RFC 4231, RFC 2202), split
// feeding, and re-use of a context after its final step.
#include <platform/common_digest.h>
#include <platform/common_hmac.h>

#include <gtest/gtest.h>

#include "support/hex.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using quarry_test::Hex;

// Turns pairs of hex digits into raw bytes, so "0102" gives the two bytes 1 and 2. The result is a
// std::string so that it can stand as a key in HmacCase, zero bytes included. An odd last digit is
// dropped by the loop bound, and a pair that does not start as a number makes stoi throw.
std::string Unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
}

// One message with its expected digests in hex. A null digest means that the table has no value
// for that algorithm, and the test skips it.
struct DigestCase {
    std::string input;
    const char *md5;
    const char *sha1;
    const char *sha256;
};

// One million bytes are exactly 15625 blocks of 64, so the final padding has to fill a block of
// its own.
const std::string kMillionA(1000000, 'a');

// The 56-byte message is an edge case too: one padding byte and the 8-byte length no longer fit in
// its 64-byte block, so the padding spills into a second one.
std::vector<DigestCase> DigestCases() {
    return {
        {"",
         "d41d8cd98f00b204e9800998ecf8427e",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc",
         "900150983cd24fb0d6963f7d28e17f72",
         "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         nullptr,
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr, nullptr},
        {kMillionA,
         "7707d6ae4e027c70eea2a935c2296f21",
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

TEST(CommonDigest, PublishedVectorsOneShotAndSplit) {
    for (const auto &c : DigestCases()) {
        // Cut to 20 characters so that a failure does not print the million-byte message.
        SCOPED_TRACE(c.input.substr(0, 20));
        // Sized for SHA-256, the longest of the three at 32 bytes. SHA-1 uses the first 20 and MD5
        // the first 16.
        unsigned char md[CC_SHA256_DIGEST_LENGTH];
        const auto n = static_cast<CC_LONG>(c.input.size());
        // Fed in uneven pieces through Init/Update/Final, the result equals the one-shot form.
        const size_t cut = c.input.size() / 3;
        if (c.md5) {
            // Hex reads through the pointer the one-shot call returns, so this checks the return
            // value as well as the digest.
            EXPECT_EQ(c.md5, Hex(CC_MD5(c.input.data(), n, md), CC_MD5_DIGEST_LENGTH));
            CC_MD5_CTX ctx;
            CC_MD5_Init(&ctx);
            // The cut is a third of the length, rounded down: 3 bytes go in as 1+2 and 56 as
            // 18+38. For the million bytes the first piece is 333333, which leaves 21 bytes in a
            // partial block for the second Update to complete.
            CC_MD5_Update(&ctx, c.input.data(), static_cast<CC_LONG>(cut));
            CC_MD5_Update(&ctx, c.input.data() + cut, static_cast<CC_LONG>(c.input.size() - cut));
            CC_MD5_Final(md, &ctx);
            EXPECT_EQ(c.md5, Hex(md, CC_MD5_DIGEST_LENGTH));
        }
        if (c.sha1) {
            EXPECT_EQ(c.sha1, Hex(CC_SHA1(c.input.data(), n, md), CC_SHA1_DIGEST_LENGTH));
            CC_SHA1_CTX ctx;
            CC_SHA1_Init(&ctx);
            CC_SHA1_Update(&ctx, c.input.data(), static_cast<CC_LONG>(cut));
            CC_SHA1_Update(&ctx, c.input.data() + cut, static_cast<CC_LONG>(c.input.size() - cut));
            CC_SHA1_Final(md, &ctx);
            EXPECT_EQ(c.sha1, Hex(md, CC_SHA1_DIGEST_LENGTH));
        }
        if (c.sha256) {
            EXPECT_EQ(c.sha256, Hex(CC_SHA256(c.input.data(), n, md), CC_SHA256_DIGEST_LENGTH));
            CC_SHA256_CTX ctx;
            CC_SHA256_Init(&ctx);
            CC_SHA256_Update(&ctx, c.input.data(), static_cast<CC_LONG>(cut));
            CC_SHA256_Update(&ctx, c.input.data() + cut, static_cast<CC_LONG>(c.input.size() - cut));
            CC_SHA256_Final(md, &ctx);
            EXPECT_EQ(c.sha256, Hex(md, CC_SHA256_DIGEST_LENGTH));
        }
    }
}

TEST(CommonDigest, ContextRestartsAfterFinal) {
    CC_SHA256_CTX ctx;
    unsigned char md[CC_SHA256_DIGEST_LENGTH];
    CC_SHA256_Init(&ctx);
    CC_SHA256_Update(&ctx, "xyz", 3);
    CC_SHA256_Final(md, &ctx);
    // Init has to clear the chaining state, the byte count and the buffered data. If something of
    // "xyz" survived, the digest below would not be the published one for "abc".
    CC_SHA256_Init(&ctx);
    CC_SHA256_Update(&ctx, "abc", 3);
    CC_SHA256_Final(md, &ctx);
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Hex(md, sizeof(md)));
}

// One MAC vector. Key and data are std::string because their size() carries the length, so they
// may hold arbitrary bytes, and len is the MAC width in bytes for alg.
struct HmacCase {
    CCHmacAlgorithm alg;
    size_t len;
    std::string key;
    std::string data;
    const char *mac;
};

TEST(CommonHmac, PublishedVectors) {
    const std::string k20(20, '\x0b');
    const std::string kaa20(20, '\xaa');
    // 131 bytes exceed the 64-byte block of SHA-256 and the 128-byte block of SHA-384, so HMAC
    // must hash this key before using it.
    const std::string kaa131(131, '\xaa');
    const std::string k25 = Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819");
    const std::string dd50(50, '\xdd');
    const std::string cd50(50, '\xcd');
    // Despite its name this is message text. It is paired with the 131-byte key above, as is
    // big_both.
    const std::string big_key = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string big_both =
        "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
        "hashed before being used by the HMAC algorithm.";
    const std::vector<HmacCase> cases = {
        // RFC 4231 test cases 1-4, 6, 7 for SHA-256, and a sample of the other widths.
        {kCCHmacAlgSHA256, 32, k20, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {kCCHmacAlgSHA256,
         32,
         "Jefe",
         "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {kCCHmacAlgSHA256, 32, kaa20, dd50, "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {kCCHmacAlgSHA256, 32, k25, cd50, "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {kCCHmacAlgSHA256, 32, kaa131, big_key, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {kCCHmacAlgSHA256, 32, kaa131, big_both, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {kCCHmacAlgSHA224, 28, k20, "Hi There", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {kCCHmacAlgSHA384,
         48,
         kaa131,
         big_key,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {kCCHmacAlgSHA512,
         64,
         "Jefe",
         "what do ya want for nothing?",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4"
         "a6b4b636e070a38bce737"},
        // RFC 2202.
        {kCCHmacAlgSHA1, 20, k20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {kCCHmacAlgMD5, 16, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mac);
        // Room for SHA-512, the widest MAC here. Shorter ones fill the front, and the comparison
        // stops at len bytes.
        unsigned char mac[64];
        CCHmac(c.alg, c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac);
        EXPECT_EQ(c.mac, Hex(mac, c.len));
        // Byte-by-byte feeding gives the same MAC.
        CCHmacContext ctx;
        CCHmacInit(&ctx, c.alg, c.key.data(), c.key.size());
        // The 8 bytes of "Hi There" make eight Updates, so the context must gather partial blocks
        // across calls. For messages longer than a block it also has to process a full one midway.
        for (char ch : c.data) {
            CCHmacUpdate(&ctx, &ch, 1);
        }
        unsigned char mac2[64];
        CCHmacFinal(&ctx, mac2);
        EXPECT_EQ(c.mac, Hex(mac2, c.len));
    }
}

TEST(CommonHmac, UnknownAlgorithmWritesNothing) {
    unsigned char mac[64];
    // A known fill makes a stray write visible: the loop below checks all 64 bytes, not just the
    // width of some digest.
    memset(mac, 0x5a, sizeof(mac));
    CCHmac(99, "k", 1, "d", 1, mac);
    for (unsigned char b : mac) {
        ASSERT_EQ(0x5a, b);
    }
}

} // namespace
