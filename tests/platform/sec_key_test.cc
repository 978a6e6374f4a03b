// Object framework and elliptic-curve key stand-ins on their own: object lifetimes through a counting
// allocator, dictionaries and data, key import checks, signing and verification, export.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <platform/core_foundation.h>
#include <platform/sec_key.h>

#include <gtest/gtest.h>

#include "support/hex.h"
#include <openssl/ec.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads two hex digits per byte, so "04ff" gives the bytes 4 and 255. The test i + 1 < size drops
// an odd last digit and gives an empty vector for an empty string. A pair that does not start with
// a hex digit makes std::stoi throw.
std::vector<uint8_t> Unhex(const std::string &h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string Hex(CFDataRef d) {
    return quarry_test::Hex(CFDataGetBytePtr(d), static_cast<size_t>(CFDataGetLength(d)));
}

// Tally filled through the allocator context's info pointer. The context holds a plain pointer to
// it, so it must outlive the allocator and the objects made from it.
struct Counts {
    int allocs = 0;
    int frees = 0;
};

// The info argument is the pointer from the allocator context, here the test's Counts. Memory
// comes from malloc because CountingFree hands it to free; the two must change together.
void *CountingAlloc(CFIndex size, CFOptionFlags, void *info) {
    static_cast<Counts *>(info)->allocs++;
    return malloc(static_cast<size_t>(size));
}

void CountingFree(void *ptr, void *info) {
    static_cast<Counts *>(info)->frees++;
    free(ptr);
}

TEST(FrameworkObjects, ObjectsReturnTheirMemoryToTheirAllocator) {
    Counts counts;
    // Positional fields: version 0, the info pointer, three unused callbacks (retain, release,
    // description), then allocate, no reallocate, deallocate and no preferred size. Without retain
    // and release callbacks the framework does not manage the life of counts.
    CFAllocatorContext ctx = {0, &counts, nullptr, nullptr, nullptr, CountingAlloc, nullptr, CountingFree, nullptr};
    CFAllocatorRef alloc = CFAllocatorCreate(kCFAllocatorDefault, &ctx);
    ASSERT_NE(nullptr, alloc);
    {
        const uint8_t bytes[] = {1, 2, 3};
        CFDataRef copy = CFDataCreate(alloc, bytes, 3);
        // The view borrows the local array. kCFAllocatorNull as the bytes' deallocator keeps the
        // release from trying to free stack memory, while the object itself still comes from
        // alloc.
        CFDataRef view = CFDataCreateWithBytesNoCopy(alloc, bytes, 3, kCFAllocatorNull);
        EXPECT_NE(bytes, CFDataGetBytePtr(copy));
        EXPECT_EQ(bytes, CFDataGetBytePtr(view));
        EXPECT_EQ(3, CFDataGetLength(copy));

        // Capacity 2 is what makes the later add of a third key a no-op. Null callbacks mean that
        // the dictionary neither retains nor releases what it holds, so text stays owned by this
        // test.
        CFMutableDictionaryRef dict = CFDictionaryCreateMutable(alloc, 2, nullptr, nullptr);
        CFStringRef text = CFStringCreateWithCString(alloc, "256", kCFStringEncodingASCII);
        CFDictionaryAddValue(dict, kSecAttrKeySizeInBits, text);
        CFDictionaryAddValue(dict, kSecAttrKeySizeInBits, kCFBooleanTrue); // key present: ignored
        CFDictionaryAddValue(dict, kSecAttrCanSign, kCFBooleanTrue);
        CFDictionaryAddValue(dict, kSecAttrCanVerify, kCFBooleanFalse); // beyond capacity: ignored
        EXPECT_EQ(2, CFDictionaryGetCount(dict));
        // The first value stays: adding a key that is already there does not replace its value,
        // and it does not use up a slot either, which is why kSecAttrCanSign still fits.
        EXPECT_EQ(text, CFDictionaryGetValue(dict, kSecAttrKeySizeInBits));
        EXPECT_EQ(nullptr, CFDictionaryGetValue(dict, kSecAttrCanVerify));
        EXPECT_STREQ("256", CFStringGetCStringPtr(text, kCFStringEncodingASCII));
        // The two bytes are above 0x7F and so not ASCII. The call gives null, which leaves nothing
        // to release, yet anything it took on the way must be given back for the final counts to
        // match.
        EXPECT_EQ(nullptr, CFStringCreateWithCString(alloc, "\xc3\xa9", kCFStringEncodingASCII));

        // The extra retain raises the count to 2 and the release brings it back to 1, so copy
        // survives until the loop below drops the last reference.
        CFRetain(copy);
        EXPECT_EQ(2, CFGetRetainCount(copy));
        CFRelease(copy);
        for (CFTypeRef cf : {(CFTypeRef)copy, (CFTypeRef)view, (CFTypeRef)dict, (CFTypeRef)text}) {
            CFRelease(cf);
        }
    }
    // Released after the objects, since they return their memory through it.
    CFRelease(alloc);
    // Rules out a pass with 0 equal to 0, which would happen if the objects bypassed the custom
    // allocator.
    EXPECT_GT(counts.allocs, 0);
    EXPECT_EQ(counts.allocs, counts.frees);
}

// RFC 6979, appendix A.2.5: the P-256 key pair.
const char *kP256D = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// Both coordinates and the scalar are 64 hex digits, or 32 bytes, so they can be joined without
// separators: prefix, X, Y, then the scalar for a private key.
const char *kP256X = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
const char *kP256Y = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

// Builds the attributes for both import and generation; a null argument leaves its key out. The
// caller releases the result, and must keep key_class and bits alive while it is in use, because
// null callbacks take no reference.
CFMutableDictionaryRef Attributes(CFStringRef key_class, CFStringRef bits) {
    CFMutableDictionaryRef attrs = CFDictionaryCreateMutable(nullptr, 6, nullptr, nullptr);
    CFDictionaryAddValue(attrs, kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom);
    if (key_class) {
        CFDictionaryAddValue(attrs, kSecAttrKeyClass, key_class);
    }
    if (bits) {
        CFDictionaryAddValue(attrs, kSecAttrKeySizeInBits, bits);
    }
    return attrs;
}

// Returns a key that the caller must release, or null on failure. The error object is reduced to
// its code, with 0 for no error, and released here. The input data and attributes are gone on
// return, so the key must not depend on them.
SecKeyRef Import(const std::string &hex, CFStringRef key_class, CFIndex *error_code = nullptr) {
    auto bytes = Unhex(hex);
    CFDataRef data = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
    CFMutableDictionaryRef attrs = Attributes(key_class, nullptr);
    CFErrorRef error = nullptr;
    SecKeyRef key = SecKeyCreateWithData(data, attrs, &error);
    if (error_code) {
        *error_code = error ? CFErrorGetCode(error) : 0;
    }
    if (error) {
        CFRelease(error);
    }
    CFRelease(attrs);
    CFRelease(data);
    return key;
}

TEST(SecKey, PrivateImportRecomputesThePublicHalf) {
    // Placeholder point (the public key) with the right scalar, and the curve's own generator as the
    // point: both give the scalar's real public key.
    const std::string generator = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                                  "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
    for (const std::string &point : {std::string(kP256X) + kP256Y, generator}) {
        SecKeyRef key = Import("04" + point + kP256D, kSecAttrKeyClassPrivate);
        ASSERT_NE(nullptr, key);
        CFDataRef rep = SecKeyCopyExternalRepresentation(key, nullptr);
        // The expected point follows from the scalar, not from the input. In the generator round
        // the imported and exported points differ, so a key that merely echoed its input would
        // fail here.
        EXPECT_EQ(std::string("04") + kP256X + kP256Y + kP256D, Hex(rep));
        CFRelease(rep);
        SecKeyRef pub = SecKeyCopyPublicKey(key);
        rep = SecKeyCopyExternalRepresentation(pub, nullptr);
        EXPECT_EQ(std::string("04") + kP256X + kP256Y, Hex(rep));
        CFRelease(rep);
        CFRelease(pub);
        CFRelease(key);
    }
}

TEST(SecKey, ImportRejectsBadKeys) {
    const std::string good_point = std::string(kP256X) + kP256Y;
    std::string off_curve = good_point;
    // Changes the last digit of Y, here from 9 to 0. For one X just two values of Y satisfy the
    // curve equation, and this is neither of them.
    off_curve.back() = off_curve.back() == '0' ? '1' : '0';
    struct Case {
        const char *what;
        std::string hex;
        CFStringRef key_class;
    };
    // Most rows break one rule each. The short row holds 1 + 30 = 31 bytes instead of 65, and a
    // valid scalar lies between 1 and the order minus 1. The last row has good bytes, so the
    // missing class alone must cause the refusal.
    const Case cases[] = {
        {"compressed prefix", "02" + good_point, kSecAttrKeyClassPublic},
        {"point off the curve", "04" + off_curve, kSecAttrKeyClassPublic},
        {"unsupported length", "04" + good_point.substr(0, 60), kSecAttrKeyClassPublic},
        {"zero scalar", "04" + good_point + std::string(64, '0'), kSecAttrKeyClassPrivate},
        {"scalar above the order", "04" + good_point + std::string(64, 'f'), kSecAttrKeyClassPrivate},
        {"no key class", "04" + good_point, nullptr},
    };
    for (const auto &c : cases) {
        CFIndex code = 0;
        EXPECT_EQ(nullptr, Import(c.hex, c.key_class, &code)) << c.what;
        // Import writes 0 when no error object was made, so this also demands that the refusal was
        // reported and not just a null key returned.
        EXPECT_NE(0, code) << c.what;
    }
    // A key size that contradicts the data.
    auto bytes = Unhex("04" + good_point);
    CFDataRef data = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
    CFStringRef bits = CFStringCreateWithCString(nullptr, "384", kCFStringEncodingASCII);
    CFMutableDictionaryRef attrs = Attributes(kSecAttrKeyClassPublic, bits);
    // The 65 bytes describe a 256-bit point while the attribute says 384. The null last argument
    // also shows that a caller may decline the error object.
    EXPECT_EQ(nullptr, SecKeyCreateWithData(data, attrs, nullptr));
    CFRelease(attrs);
    CFRelease(bits);
    CFRelease(data);
}

TEST(SecKey, GenerateSignVerifyExport) {
    for (const char *size : {"256", "384"}) {
        SCOPED_TRACE(size);
        CFStringRef bits = CFStringCreateWithCString(nullptr, size, kCFStringEncodingASCII);
        CFMutableDictionaryRef params = Attributes(nullptr, bits);
        SecKeyRef priv = SecKeyCreateRandomKey(params, nullptr);
        ASSERT_NE(nullptr, priv);
        SecKeyRef pub = SecKeyCopyPublicKey(priv);

        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const uint8_t *>("message"), 7, digest);
        // The data object shares the digest array instead of copying it. The later flip of
        // digest[0] relies on this to change what is verified, and the array must stay alive until
        // d is released.
        CFDataRef d = CFDataCreateWithBytesNoCopy(nullptr, digest, sizeof(digest), kCFAllocatorNull);
        CFErrorRef error = nullptr;
        CFDataRef sig = SecKeyCreateSignature(priv, kSecKeyAlgorithmECDSASignatureDigestX962, d, &error);
        ASSERT_NE(nullptr, sig);
        EXPECT_EQ(nullptr, error);
        EXPECT_EQ(0x30, CFDataGetBytePtr(sig)[0]); // DER SEQUENCE
        EXPECT_TRUE(SecKeyVerifySignature(pub, kSecKeyAlgorithmECDSASignatureDigestX962, d, sig, &error));
        // The public half cannot sign; a changed digest does not verify.
        EXPECT_EQ(nullptr, SecKeyCreateSignature(pub, kSecKeyAlgorithmECDSASignatureDigestX962, d, &error));
        ASSERT_NE(nullptr, error);
        CFRelease(error);
        // Cleared after the release so that the next check sees a new error and not a dangling
        // pointer.
        error = nullptr;
        digest[0] ^= 1;
        EXPECT_FALSE(SecKeyVerifySignature(pub, kSecKeyAlgorithmECDSASignatureDigestX962, d, sig, &error));
        ASSERT_NE(nullptr, error);
        EXPECT_EQ(errSecVerifyFailed, CFErrorGetCode(error));
        CFRelease(error);

        // The exported private key is the elliptic-curve private key structure of the same scalar.
        CFDataRef der = nullptr;
        ASSERT_EQ(errSecSuccess, SecItemExport(priv, kSecFormatOpenSSL, 0, nullptr, &der));
        // d2i_ECPrivateKey advances the pointer it is given, so it gets a separate variable.
        const unsigned char *p = CFDataGetBytePtr(der);
        EC_KEY *parsed = d2i_ECPrivateKey(nullptr, &p, CFDataGetLength(der));
        ASSERT_NE(nullptr, parsed);
        CFDataRef rep = SecKeyCopyExternalRepresentation(priv, nullptr);
        // The external form is one prefix byte, X, Y and the scalar: 1 + 3 * 32 = 97 bytes for
        // P-256 and 1 + 3 * 48 = 145 for P-384. The scalar therefore starts at offset 65 or 97.
        const size_t coord = std::string(size) == "256" ? 32 : 48;
        EXPECT_EQ(static_cast<CFIndex>(1 + 3 * coord), CFDataGetLength(rep));
        std::vector<uint8_t> scalar(coord);
        // Pads on the left to the full width. A scalar with a leading zero byte would otherwise
        // come out shorter and fail to line up with the exported bytes, on rare random keys.
        BN_bn2binpad(EC_KEY_get0_private_key(parsed), scalar.data(), static_cast<int>(coord));
        EXPECT_EQ(0, memcmp(scalar.data(), CFDataGetBytePtr(rep) + 1 + 2 * coord, coord));
        EC_KEY_free(parsed);
        for (CFTypeRef cf :
             {(CFTypeRef)rep,
              (CFTypeRef)der,
              (CFTypeRef)sig,
              (CFTypeRef)d,
              (CFTypeRef)pub,
              (CFTypeRef)priv,
              (CFTypeRef)params,
              (CFTypeRef)bits}) {
            CFRelease(cf);
        }
    }
}

} // namespace
