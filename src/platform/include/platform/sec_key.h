/*
 * The elliptic-curve part of the desktop security framework's key interface, over OpenSSL's libcrypto:
 * P-256 and P-384 keys imported from their X9.63 form (0x04 || X || Y, followed by the private scalar D
 * for private keys), generated at random, copied to their public half, exported as DER, and used for
 * ECDSA over a digest given by the caller (no hashing here; DER-encoded signatures).
 *
 * Keys are objects of core_foundation.h: CFRelease ends them. Failing calls answer NULL/false and, when
 * `error` is not NULL, store a new error object there that the caller releases.
 * A private key imported with a public point that is not its own keeps the public point computed from
 * its scalar; the given point must still lie on the curve.
 *
 * Thread safety: keys are immutable after creation and may be used from several threads at once.
 */
#ifndef PLATFORM_SEC_KEY_H
#define PLATFORM_SEC_KEY_H

#include <platform/core_foundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __SecKey *SecKeyRef;
typedef CFStringRef SecKeyAlgorithm;

/* Status codes. */
enum {
    errSecSuccess = 0,
    errSecUnimplemented = -4,
    errSecParam = -50,
    errSecAllocate = -108,
    errSecDecode = -26275,
    errSecInvalidKeyRef = -67712,
    errSecVerifyFailed = -67808,
};

/* Attribute keys and values. */
extern const CFStringRef kSecAttrKeyType;
extern const CFStringRef kSecAttrKeyTypeECSECPrimeRandom;
extern const CFStringRef kSecAttrKeyTypeEC;
extern const CFStringRef kSecAttrKeyClass;
extern const CFStringRef kSecAttrKeyClassPrivate;
extern const CFStringRef kSecAttrKeyClassPublic;
/* Value: a string of decimal digits ("256", "384"). */
extern const CFStringRef kSecAttrKeySizeInBits;
extern const CFStringRef kSecAttrCanSign;
extern const CFStringRef kSecAttrCanVerify;
extern const CFStringRef kSecAttrCanDerive;

/* ECDSA over a caller's digest, DER (X9.62) signature. */
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962;

/* Imports a key from its X9.63 form; the key type must be EC and the key class private or public. A key
 * size, when given, must match the data. */
SecKeyRef SecKeyCreateWithData(CFDataRef keyData, CFDictionaryRef attributes, CFErrorRef *error);
/* A new private key; key type EC and key size 256 or 384 are required. */
SecKeyRef SecKeyCreateRandomKey(CFDictionaryRef parameters, CFErrorRef *error);
/* The public half as a new key object (NULL for a NULL key). */
SecKeyRef SecKeyCopyPublicKey(SecKeyRef key);
/* The X9.63 form of the key (a new data object). */
CFDataRef SecKeyCopyExternalRepresentation(SecKeyRef key, CFErrorRef *error);

/* Signs `dataToSign` (a digest) with a private key; the DER signature as a new data object. */
CFDataRef SecKeyCreateSignature(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef dataToSign, CFErrorRef *error);
/* True for a valid signature of the digest; on false, `error` says why. */
Boolean SecKeyVerifySignature(
    SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef signedData, CFDataRef signature, CFErrorRef *error);

typedef uint32_t SecExternalFormat;
enum {
    kSecFormatUnknown = 0,
    kSecFormatOpenSSL = 1,
};
typedef uint32_t SecItemImportExportFlags;
typedef struct SecItemImportExportKeyParameters SecItemImportExportKeyParameters;

/* kSecFormatOpenSSL: a private key as the DER elliptic-curve private key structure (version, scalar in an
 * OCTET STRING, [0] curve identifier, [1] public point in a BIT STRING); a public key as the DER subject
 * public key information. Answers errSecSuccess and a new data object. */
OSStatus SecItemExport(
    CFTypeRef secItemOrArray,
    SecExternalFormat outputFormat,
    SecItemImportExportFlags flags,
    const SecItemImportExportKeyParameters *keyParams,
    CFDataRef *exportedData);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_SEC_KEY_H */
