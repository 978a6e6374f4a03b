/* Elliptic-curve keys of the security framework's interface over libcrypto's EC_KEY. */
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <platform/sec_key.h>

#include "cf_private.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <stdlib.h>
#include <string.h>

/* The key owns ec, which holds the public point in each case and the scalar only when is_private
   is set. coordinate_size is in bytes, 32 or 48, and fixes the width of each part in the external
   form. */
struct __SecKey {
    struct cf_object base;
    EC_KEY *ec;
    bool is_private;
    size_t coordinate_size;
};

/* Defines a static string object with an immortal header, plus the exported constant that points
   to it. The length leaves out the terminating NUL, so "type" has length 4. */
#define S_STRING(NAME, TEXT)                                                                                           \
    static struct {                                                                                                    \
        struct cf_object base;                                                                                         \
        const char *text;                                                                                              \
        size_t length;                                                                                                 \
    } s_##NAME = {CF_IMMORTAL_HEADER(CF_TYPE_STRING), TEXT, sizeof(TEXT) - 1};                                         \
    const CFStringRef NAME = (CFStringRef)&s_##NAME;

/* Lookups compare these by text and not by address. Both key type constants hold "73", so
   s_is_ec_type accepts either one. */
S_STRING(kSecAttrKeyType, "type")
S_STRING(kSecAttrKeyTypeECSECPrimeRandom, "73")
S_STRING(kSecAttrKeyTypeEC, "73")
S_STRING(kSecAttrKeyClass, "kcls")
S_STRING(kSecAttrKeyClassPrivate, "1")
S_STRING(kSecAttrKeyClassPublic, "0")
S_STRING(kSecAttrKeySizeInBits, "bsiz")
S_STRING(kSecAttrCanSign, "sign")
S_STRING(kSecAttrCanVerify, "vrfy")
S_STRING(kSecAttrCanDerive, "drve")
S_STRING(kSecKeyAlgorithmECDSASignatureDigestX962, "algid:sign:ECDSA:digest-X962")

static void s_set_error(CFErrorRef *error, OSStatus status) {
    /* The error pointer is optional. When it is given, the caller receives a newly created error
       object and has to release it. */
    if (error != NULL) {
        *error = CFErrorCreate(NULL, kCFErrorDomainOSStatus, status, NULL);
    }
}

static bool s_string_equals(CFTypeRef value, CFStringRef expected) {
    if (!cf_is_type(value, CF_TYPE_STRING)) {
        return false;
    }
    const char *a = CFStringGetCStringPtr((CFStringRef)value, kCFStringEncodingUTF8);
    const char *b = CFStringGetCStringPtr(expected, kCFStringEncodingUTF8);
    return a != NULL && b != NULL && strcmp(a, b) == 0;
}

/* This switch alone decides which curves are supported; callers treat NID_undef as a bad
   parameter. A larger size added here also needs a larger buffer in
   SecKeyCopyExternalRepresentation. */
static int s_nid_for_coordinate_size(size_t size) {
    switch (size) {
        case 32:
            return NID_X9_62_prime256v1;
        case 48:
            return NID_secp384r1;
        default:
            return NID_undef;
    }
}

/* Key size attribute: absent (0), or a string of decimal digits; -1 when unreadable. */
static long s_key_size_bits(CFDictionaryRef attributes) {
    CFTypeRef value = CFDictionaryGetValue(attributes, kSecAttrKeySizeInBits);
    if (value == NULL) {
        return 0;
    }
    const char *text = CFStringGetCStringPtr((CFStringRef)value, kCFStringEncodingASCII);
    if (text == NULL || *text == '\0') {
        return -1;
    }
    long bits = 0;
    for (const char *p = text; *p; ++p) {
        /* The bound is tested before the next digit is added, so bits never passes 1000009 and
           cannot overflow. "256" runs through 2, 25 and 256, while "25x" gives -1. */
        if (*p < '0' || *p > '9' || bits > 100000) {
            return -1;
        }
        bits = bits * 10 + (*p - '0');
    }
    return bits;
}

static void s_key_finalize(struct cf_object *object) {
    struct __SecKey *key = (struct __SecKey *)object;
    EC_KEY_free(key->ec);
}

/* Takes ownership of ec even on failure, where it frees it. Callers must not free ec after this
   call. */
static SecKeyRef s_key_new(EC_KEY *ec, bool is_private, size_t coordinate_size) {
    struct __SecKey *key = cf_object_create(NULL, sizeof(struct __SecKey), CF_TYPE_SEC_KEY, s_key_finalize);
    if (key == NULL) {
        EC_KEY_free(ec);
        return NULL;
    }
    key->ec = ec;
    key->is_private = is_private;
    key->coordinate_size = coordinate_size;
    return key;
}

static bool s_is_ec_type(CFDictionaryRef attributes) {
    CFTypeRef type = CFDictionaryGetValue(attributes, kSecAttrKeyType);
    return s_string_equals(type, kSecAttrKeyTypeECSECPrimeRandom);
}

/* Reads the uncompressed point form, 0x04 then X then Y, followed by the scalar for a private key.
   Type, class and lengths are settled first, so the curve work below starts with a known curve and
   enough bytes. */
SecKeyRef SecKeyCreateWithData(CFDataRef keyData, CFDictionaryRef attributes, CFErrorRef *error) {
    if (!cf_is_type(keyData, CF_TYPE_DATA) || !cf_is_type(attributes, CF_TYPE_DICTIONARY) ||
        !s_is_ec_type(attributes)) {
        s_set_error(error, errSecParam);
        return NULL;
    }
    CFTypeRef key_class = CFDictionaryGetValue(attributes, kSecAttrKeyClass);
    const bool is_private = s_string_equals(key_class, kSecAttrKeyClassPrivate);
    if (!is_private && !s_string_equals(key_class, kSecAttrKeyClassPublic)) {
        s_set_error(error, errSecParam);
        return NULL;
    }
    const uint8_t *bytes = CFDataGetBytePtr(keyData);
    const size_t length = (size_t)CFDataGetLength(keyData);
    if (length < 1 || bytes[0] != 0x04) {
        s_set_error(error, errSecDecode);
        return NULL;
    }
    const size_t parts = is_private ? 3 : 2;
    /* The class has to be known before the size: 97 bytes are a private P-256 key, 96 / 3 = 32,
       but a public P-384 key, 96 / 2 = 48. */
    const size_t size = (length - 1) / parts;
    const int nid = s_nid_for_coordinate_size(size);
    const long bits = s_key_size_bits(attributes);
    /* The division drops a remainder, so it is tested separately: a private key of 98 bytes would
       also give size 32. A stated bit size must match the data, 256 for size 32; 0 means none was
       stated. */
    if (nid == NID_undef || (length - 1) % parts != 0 || bits < 0 || (bits != 0 && (size_t)bits != 8 * size)) {
        s_set_error(error, errSecParam);
        return NULL;
    }

    EC_KEY *ec = EC_KEY_new_by_curve_name(nid);
    const EC_GROUP *group = ec ? EC_KEY_get0_group(ec) : NULL;
    EC_POINT *point = group ? EC_POINT_new(group) : NULL;
    BIGNUM *d = NULL;
    /* The supplied point is decoded and must lie on the curve even for a private key, although the
       scalar then replaces it. */
    bool ok = point != NULL && EC_POINT_oct2point(group, point, bytes, 1 + 2 * size, NULL) == 1 &&
              EC_POINT_is_on_curve(group, point, NULL) == 1;
    if (ok && is_private) {
        /* The scalar must lie in [1, n-1]; the public half is recomputed from it. */
        d = BN_bin2bn(bytes + 1 + 2 * size, (int)size, NULL);
        ok = d != NULL && !BN_is_zero(d) && BN_cmp(d, EC_GROUP_get0_order(group)) < 0 &&
             EC_KEY_set_private_key(ec, d) == 1 && EC_POINT_mul(group, point, d, NULL, NULL, NULL) == 1;
    }
    /* Runs for both classes, after the private scalar is in place, so that the check covers the
       pair when there is one. */
    ok = ok && EC_KEY_set_public_key(ec, point) == 1 && EC_KEY_check_key(ec) == 1;
    /* The setters copied the point and the scalar into ec, so both temporaries can go. The scalar
       is wiped as it is freed, and both calls accept NULL from a path that stopped early. */
    EC_POINT_free(point);
    BN_clear_free(d);
    if (!ok) {
        EC_KEY_free(ec);
        s_set_error(error, errSecDecode);
        return NULL;
    }
    SecKeyRef key = s_key_new(ec, is_private, size);
    if (key == NULL) {
        s_set_error(error, errSecAllocate);
    }
    return key;
}

/* Unlike SecKeyCreateWithData this needs an explicit size, since no data implies one; a missing
   attribute reads as 0 and is refused. */
SecKeyRef SecKeyCreateRandomKey(CFDictionaryRef parameters, CFErrorRef *error) {
    if (!cf_is_type(parameters, CF_TYPE_DICTIONARY) || !s_is_ec_type(parameters)) {
        s_set_error(error, errSecParam);
        return NULL;
    }
    const long bits = s_key_size_bits(parameters);
    /* The remainder test matters because 257 / 8 is also 32 and would otherwise select the 256-bit
       curve. */
    const int nid = bits > 0 && bits % 8 == 0 ? s_nid_for_coordinate_size((size_t)bits / 8) : NID_undef;
    if (nid == NID_undef) {
        s_set_error(error, errSecParam);
        return NULL;
    }
    EC_KEY *ec = EC_KEY_new_by_curve_name(nid);
    if (ec == NULL || EC_KEY_generate_key(ec) != 1) {
        EC_KEY_free(ec);
        s_set_error(error, errSecAllocate);
        return NULL;
    }
    SecKeyRef key = s_key_new(ec, true, (size_t)bits / 8);
    if (key == NULL) {
        s_set_error(error, errSecAllocate);
    }
    return key;
}

/* Builds a separate EC_KEY on the same curve and copies only the public point into it, so the
   result carries no scalar and does not depend on the lifetime of the source key. */
SecKeyRef SecKeyCopyPublicKey(SecKeyRef key) {
    if (!cf_is_type(key, CF_TYPE_SEC_KEY)) {
        return NULL;
    }
    EC_KEY *ec = EC_KEY_new_by_curve_name(EC_GROUP_get_curve_name(EC_KEY_get0_group(key->ec)));
    if (ec == NULL || EC_KEY_set_public_key(ec, EC_KEY_get0_public_key(key->ec)) != 1) {
        EC_KEY_free(ec);
        return NULL;
    }
    return s_key_new(ec, false, key->coordinate_size);
}

/* Writes the layout that SecKeyCreateWithData reads, so an exported key can be imported again with
   the matching class: 65 or 97 bytes for P-256, 97 or 145 for P-384. */
CFDataRef SecKeyCopyExternalRepresentation(SecKeyRef key, CFErrorRef *error) {
    if (!cf_is_type(key, CF_TYPE_SEC_KEY)) {
        s_set_error(error, errSecInvalidKeyRef);
        return NULL;
    }
    const size_t size = key->coordinate_size;
    /* Room for the prefix byte and three 48-byte parts, 145 bytes, the private form of the largest
       supported curve. */
    uint8_t out[1 + 3 * 48];
    const size_t point_len = EC_POINT_point2oct(
        EC_KEY_get0_group(key->ec),
        EC_KEY_get0_public_key(key->ec),
        POINT_CONVERSION_UNCOMPRESSED,
        out,
        sizeof(out),
        NULL);
    size_t len = point_len;
    /* The point length is checked before the scalar is written behind it. The scalar is padded
       with leading zeros to the full width; a shorter one would break the equal split on import. */
    if (point_len != 1 + 2 * size ||
        (key->is_private && BN_bn2binpad(EC_KEY_get0_private_key(key->ec), out + len, (int)size) != (int)size)) {
        s_set_error(error, errSecDecode);
        return NULL;
    }
    if (key->is_private) {
        len += size;
    }
    CFDataRef data = CFDataCreate(NULL, out, (CFIndex)len);
    /* The buffer may hold the private scalar, so it is wiped before the stack frame is given up. */
    OPENSSL_cleanse(out, sizeof(out));
    return data;
}

/* Signs the bytes as a finished digest and does no hashing itself. The result is the DER-encoded
   pair r and s, so its length varies from one signature to the next. */
CFDataRef SecKeyCreateSignature(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef dataToSign, CFErrorRef *error) {
    if (!cf_is_type(key, CF_TYPE_SEC_KEY) || !key->is_private) {
        s_set_error(error, errSecInvalidKeyRef);
        return NULL;
    }
    if (!s_string_equals(algorithm, kSecKeyAlgorithmECDSASignatureDigestX962) ||
        !cf_is_type(dataToSign, CF_TYPE_DATA) || CFDataGetLength(dataToSign) > INT32_MAX) {
        s_set_error(error, errSecParam);
        return NULL;
    }
    unsigned char sig[160];
    unsigned int sig_len = 0;
    /* ECDSA_size gives the upper bound for this key, 104 bytes on P-384, and is compared with the
       buffer first because ECDSA_sign is not told how large the buffer is. */
    if ((size_t)ECDSA_size(key->ec) > sizeof(sig) ||
        ECDSA_sign(0, CFDataGetBytePtr(dataToSign), (int)CFDataGetLength(dataToSign), sig, &sig_len, key->ec) != 1) {
        s_set_error(error, errSecParam);
        return NULL;
    }
    return CFDataCreate(NULL, sig, (CFIndex)sig_len);
}

Boolean SecKeyVerifySignature(
    SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef signedData, CFDataRef signature, CFErrorRef *error) {
    if (!cf_is_type(key, CF_TYPE_SEC_KEY)) {
        s_set_error(error, errSecInvalidKeyRef);
        return 0;
    }
    if (!s_string_equals(algorithm, kSecKeyAlgorithmECDSASignatureDigestX962) ||
        !cf_is_type(signedData, CF_TYPE_DATA) || !cf_is_type(signature, CF_TYPE_DATA) ||
        CFDataGetLength(signedData) > INT32_MAX || CFDataGetLength(signature) > INT32_MAX) {
        s_set_error(error, errSecParam);
        return 0;
    }
    /* A private key works here too, because it also holds the public point. The call returns 1 for
       a match, 0 for a mismatch and -1 for an error; the last two both become errSecVerifyFailed. */
    int rc = ECDSA_verify(
        0,
        CFDataGetBytePtr(signedData),
        (int)CFDataGetLength(signedData),
        CFDataGetBytePtr(signature),
        (int)CFDataGetLength(signature),
        key->ec);
    if (rc != 1) {
        s_set_error(error, errSecVerifyFailed);
        return 0;
    }
    return 1;
}

/* Exports a single key as DER: the EC private key structure for a private key,
   SubjectPublicKeyInfo for a public one. An array is refused, and flags and keyParams have no
   effect. */
OSStatus SecItemExport(
    CFTypeRef secItemOrArray,
    SecExternalFormat outputFormat,
    SecItemImportExportFlags flags,
    const SecItemImportExportKeyParameters *keyParams,
    CFDataRef *exportedData) {
    (void)flags;
    (void)keyParams;
    if (!cf_is_type(secItemOrArray, CF_TYPE_SEC_KEY) || outputFormat != kSecFormatOpenSSL || exportedData == NULL) {
        return errSecParam;
    }
    SecKeyRef key = (SecKeyRef)secItemOrArray;
    unsigned char *der = NULL;
    /* With der set to NULL the encoder allocates the buffer itself, which is why it must be
       released here. */
    int len = key->is_private ? i2d_ECPrivateKey(key->ec, &der) : i2d_EC_PUBKEY(key->ec, &der);
    if (len <= 0) {
        return errSecDecode;
    }
    *exportedData = CFDataCreate(NULL, der, len);
    /* The encoding may contain the private scalar, so the buffer is wiped as it is freed. */
    OPENSSL_clear_free(der, (size_t)len);
    return *exportedData ? errSecSuccess : errSecAllocate;
}
