/*
 * The part of the desktop security framework the runtime's TLS layer uses, over OpenSSL's libcrypto:
 * certificates, identities (certificate plus private key), in-memory keychains, PEM/DER/PKCS#12
 * import, SSL and basic X.509 policies and trust evaluation.
 *
 * Every object is a reference-counted object of core_foundation.h, ended with CFRelease.
 * Keychains live in memory only: SecKeychainOpen and SecKeychainCopyDefault each give a new empty
 * keychain (the path is accepted and ignored), SecKeychainUnlock always succeeds. Nothing is ever
 * written to disk.
 *
 * Trust evaluation checks the peer chain against the anchors (the system store unless anchors are set
 * with "anchors only") and, whenever a host name is known (from an SSL policy or from the session the
 * trust came from), the leaf certificate against that host name.
 */
#ifndef PLATFORM_SECURITY_H
#define PLATFORM_SECURITY_H

#include <platform/core_foundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __SecCertificate *SecCertificateRef;
typedef struct __SecIdentity *SecIdentityRef;
typedef struct __SecTrust *SecTrustRef;
typedef struct __SecPolicy *SecPolicyRef;
typedef struct __SecKeychain *SecKeychainRef;

enum {
    errSecSuccess = 0,
    errSecParam = -50,
    errSecAllocate = -108,
    errSecAuthFailed = -25293,
    errSecDuplicateItem = -25299,
    errSecItemNotFound = -25300,
    errSecBufferTooSmall = -25301,
    errSecUnknownFormat = -25257,
    errSecDecode = -26275,
    errSecMemoryError = -67672,
};

typedef uint32_t SecExternalFormat;
enum {
    kSecFormatUnknown = 0,
    kSecFormatOpenSSL = 1,
    kSecFormatX509Cert = 9,
    kSecFormatPEMSequence = 10,
    kSecFormatPKCS12 = 12,
};

typedef uint32_t SecExternalItemType;
enum {
    kSecItemTypeUnknown = 0,
    kSecItemTypePrivateKey = 1,
    kSecItemTypePublicKey = 2,
    kSecItemTypeSessionKey = 3,
    kSecItemTypeCertificate = 4,
    kSecItemTypeAggregate = 5,
};

typedef uint32_t SecItemImportExportFlags;
enum { kSecItemPemArmour = 1 };

typedef struct {
    uint32_t version;
    SecItemImportExportFlags flags;
    CFTypeRef passphrase;
    CFStringRef alertTitle;
    CFStringRef alertPrompt;
    void *accessRef;
    CFArrayRef keyUsage;
    CFArrayRef keyAttributes;
} SecItemImportExportKeyParameters;

#define SEC_KEY_IMPORT_EXPORT_PARAMS_VERSION 0

typedef uint32_t SecTrustResultType;
enum {
    kSecTrustResultInvalid = 0,
    kSecTrustResultProceed = 1,
    kSecTrustResultDeny = 3,
    kSecTrustResultUnspecified = 4,
    kSecTrustResultRecoverableTrustFailure = 5,
    kSecTrustResultFatalTrustFailure = 6,
    kSecTrustResultOtherError = 7,
};

/* Dictionary keys of PKCS#12 import options and results. */
extern const CFStringRef kSecImportExportPassphrase;
extern const CFStringRef kSecImportItemIdentity;
extern const CFStringRef kSecImportItemCertChain;

/* A certificate from DER bytes; NULL when they do not form one. */
SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef allocator, CFDataRef data);

/* Keychains (in memory, see above). */
OSStatus SecKeychainOpen(const char *pathName, SecKeychainRef *keychain);
OSStatus SecKeychainUnlock(SecKeychainRef keychain, uint32_t passwordLength, const void *password, Boolean usePassword);
OSStatus SecKeychainCopyDefault(SecKeychainRef *keychain);

/* Imports PEM (one or more objects) or DER material of the given item type into the keychain (when
 * given) and returns the imported items (certificates; private keys stay in the keychain).
 * errSecDuplicateItem when a certificate is already in that keychain; errSecUnknownFormat when the
 * bytes are not of the type. */
OSStatus SecItemImport(
    CFDataRef importedData,
    CFStringRef fileNameOrExtension,
    SecExternalFormat *inputFormat,
    SecExternalItemType *itemType,
    SecItemImportExportFlags flags,
    const SecItemImportExportKeyParameters *keyParams,
    SecKeychainRef importKeychain,
    CFArrayRef *outItems);

/* The identity of a certificate whose private key is in the keychain (or array of keychains);
 * errSecItemNotFound when none matches. */
OSStatus SecIdentityCreateWithCertificate(
    CFTypeRef keychainOrArray, SecCertificateRef certificateRef, SecIdentityRef *identityRef);
OSStatus SecIdentityCopyCertificate(SecIdentityRef identityRef, SecCertificateRef *certificateRef);

/* PKCS#12: one result dictionary holding kSecImportItemIdentity (when the file has a key and a
 * matching certificate) and kSecImportItemCertChain. errSecAuthFailed for a wrong password,
 * errSecDecode for bytes that are not PKCS#12. */
OSStatus SecPKCS12Import(CFDataRef pkcs12_data, CFDictionaryRef options, CFArrayRef *items);

SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname);
SecPolicyRef SecPolicyCreateBasicX509(void);

OSStatus SecTrustSetPolicies(SecTrustRef trust, CFTypeRef policies);
OSStatus SecTrustSetAnchorCertificates(SecTrustRef trust, CFArrayRef anchorCertificates);
OSStatus SecTrustSetAnchorCertificatesOnly(SecTrustRef trust, Boolean anchorCertificatesOnly);
OSStatus SecTrustEvaluate(SecTrustRef trust, SecTrustResultType *result);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_SECURITY_H */
