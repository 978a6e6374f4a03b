/*
 * Wraps libcrypto certificates and private keys in reference-counted CF objects and evaluates
 * certificate chains. Import functions parse PEM, DER or PKCS#12 bytes; the results land in arrays
 * for the caller, in a keychain held in memory, or both. An identity pairs a certificate with its
 * private key, either straight from a PKCS#12 file or by searching keychains for the key that
 * fits. Trust objects gather a chain, anchors and a host name through separate setters, and
 * nothing is verified until SecTrustEvaluate runs. Ownership rests on libcrypto reference counts:
 * an object holds its own reference and drops it in its finalizer.
 */
#define _GNU_SOURCE
/* Certificates, identities, in-memory keychains, import and trust evaluation over libcrypto. */
#include <platform/security.h>

#include "sec_private.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

/* Each key needs an object of its own, because its address is its whole identity. The immortal
   header lets these statics pass through CF code as ordinary string references. */
static struct cf_object s_passphrase_key = CF_IMMORTAL_HEADER(CF_TYPE_STRING);
static struct cf_object s_identity_key = CF_IMMORTAL_HEADER(CF_TYPE_STRING);
static struct cf_object s_chain_key = CF_IMMORTAL_HEADER(CF_TYPE_STRING);

/* The keys are compared by address only; their text is never read. */
const CFStringRef kSecImportExportPassphrase = (CFStringRef)&s_passphrase_key;
const CFStringRef kSecImportItemIdentity = (CFStringRef)&s_identity_key;
const CFStringRef kSecImportItemCertChain = (CFStringRef)&s_chain_key;

/* ---- certificates ---- */

static void s_certificate_finalize(struct cf_object *object) {
    X509_free(((struct __SecCertificate *)object)->x509);
}

/* Takes over the caller's reference to x509, on failure as well as on success: if the object
   cannot be created, the certificate is freed here. A caller that still needs the X509 afterwards
   must call X509_up_ref first, as SecIdentityCopyCertificate does. */
static SecCertificateRef s_certificate_wrap(CFAllocatorRef allocator, X509 *x509) {
    struct __SecCertificate *cert =
        cf_object_create(allocator, sizeof(struct __SecCertificate), CF_TYPE_SEC_CERTIFICATE, s_certificate_finalize);
    if (cert == NULL) {
        X509_free(x509);
        return NULL;
    }
    cert->x509 = x509;
    return cert;
}

SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef allocator, CFDataRef data) {
    if (data == NULL) {
        return NULL;
    }
    /* d2i_X509 advances the pointer it is given, so it works on a local copy. The cast to long
       matches its length parameter. */
    const unsigned char *p = CFDataGetBytePtr(data);
    X509 *x509 = d2i_X509(NULL, &p, (long)CFDataGetLength(data));
    if (x509 == NULL) {
        /* A failed parse leaves entries in libcrypto's per-thread error queue. They are cleared so
           that a later, unrelated libcrypto or TLS call on this thread does not report them as its
           own. */
        ERR_clear_error();
        return NULL;
    }
    return s_certificate_wrap(allocator, x509);
}

/* ---- identities ---- */

static void s_identity_finalize(struct cf_object *object) {
    struct __SecIdentity *identity = (struct __SecIdentity *)object;
    X509_free(identity->x509);
    EVP_PKEY_free(identity->key);
}

/* Unlike s_certificate_wrap, this takes additional references and leaves the caller's untouched,
   so the caller still frees its own x509 and key. On failure no count has changed. It does not
   check that the key belongs to the certificate; both callers here run X509_check_private_key
   beforehand. */
SecIdentityRef sec_identity_create(CFAllocatorRef allocator, X509 *x509, EVP_PKEY *key) {
    struct __SecIdentity *identity =
        cf_object_create(allocator, sizeof(struct __SecIdentity), CF_TYPE_SEC_IDENTITY, s_identity_finalize);
    if (identity == NULL) {
        return NULL;
    }
    X509_up_ref(x509);
    EVP_PKEY_up_ref(key);
    identity->x509 = x509;
    identity->key = key;
    return identity;
}

OSStatus SecIdentityCopyCertificate(SecIdentityRef identityRef, SecCertificateRef *certificateRef) {
    if (identityRef == NULL || certificateRef == NULL) {
        return errSecParam;
    }
    /* The extra reference is the one s_certificate_wrap consumes. Without it, releasing the
       returned certificate would free the X509 that the identity still holds. */
    X509_up_ref(identityRef->x509);
    *certificateRef = s_certificate_wrap(NULL, identityRef->x509);
    return *certificateRef != NULL ? errSecSuccess : errSecAllocate;
}

/* ---- keychains ---- */

struct __SecKeychain {
    struct cf_object base;
    /* Owns one reference per certificate; s_keychain_finalize releases them together with the
       stack. */
    STACK_OF(X509) * certificates;
    /* Array of key_count owned key references, grown by one slot for each added key. NULL while
       the keychain has no keys, which realloc and free both accept. */
    EVP_PKEY **keys;
    size_t key_count;
};

static void s_keychain_finalize(struct cf_object *object) {
    struct __SecKeychain *keychain = (struct __SecKeychain *)object;
    sk_X509_pop_free(keychain->certificates, X509_free);
    for (size_t i = 0; i < keychain->key_count; ++i) {
        EVP_PKEY_free(keychain->keys[i]);
    }
    free(keychain->keys);
}

/* Builds an empty keychain and hands the caller its reference. Two calls give two unrelated
   keychains, so a certificate or key imported into one is not found through the other. keys and
   key_count are not set here: the code counts on cf_object_create returning zeroed fields. */
static OSStatus s_keychain_new(SecKeychainRef *keychain) {
    if (keychain == NULL) {
        return errSecParam;
    }
    struct __SecKeychain *created =
        cf_object_create(NULL, sizeof(struct __SecKeychain), CF_TYPE_SEC_KEYCHAIN, s_keychain_finalize);
    if (created == NULL) {
        return errSecAllocate;
    }
    created->certificates = sk_X509_new_null();
    *keychain = created;
    return errSecSuccess;
}

/* The path plays no part in the result: each call returns a new, empty keychain. */
OSStatus SecKeychainOpen(const char *pathName, SecKeychainRef *keychain) {
    (void)pathName;
    return s_keychain_new(keychain);
}

OSStatus
SecKeychainUnlock(SecKeychainRef keychain, uint32_t passwordLength, const void *password, Boolean usePassword) {
    (void)passwordLength;
    (void)password;
    (void)usePassword;
    return keychain != NULL ? errSecSuccess : errSecParam;
}

OSStatus SecKeychainCopyDefault(SecKeychainRef *keychain) {
    return s_keychain_new(keychain);
}

/* Linear search using X509_cmp, which compares certificate contents, so a second parse of the same
   certificate is recognised although its X509 pointer differs. */
static bool s_keychain_has_certificate(SecKeychainRef keychain, X509 *x509) {
    for (int i = 0; i < sk_X509_num(keychain->certificates); ++i) {
        if (X509_cmp(sk_X509_value(keychain->certificates, i), x509) == 0) {
            return true;
        }
    }
    return false;
}

static OSStatus s_keychain_add_key(SecKeychainRef keychain, EVP_PKEY *key) {
    /* The result goes into a separate variable because a failed realloc leaves the old block
       alive; keys and key_count then still describe it correctly. The count rises after the slot
       is filled, so the finalizer does not see an unset entry. */
    EVP_PKEY **grown = realloc(keychain->keys, (keychain->key_count + 1) * sizeof(EVP_PKEY *));
    if (grown == NULL) {
        return errSecAllocate;
    }
    keychain->keys = grown;
    EVP_PKEY_up_ref(key);
    keychain->keys[keychain->key_count++] = key;
    return errSecSuccess;
}

/* ---- import ---- */

static bool s_is_pem(const uint8_t *bytes, size_t len) {
    static const char marker[] = "-----BEGIN";
    size_t marker_len = sizeof(marker) - 1;
    /* Adding on the left avoids the unsigned wrap that len - marker_len would give for short
       input. The marker is 10 bytes: with len 12 the offsets 0, 1 and 2 are tried, with len 9
       none. */
    for (size_t i = 0; i + marker_len <= len; ++i) {
        if (memcmp(bytes + i, marker, marker_len) == 0) {
            return true;
        }
    }
    return false;
}

/* Supplies a zero-length passphrase. Passing no callback would make libcrypto use its default one,
   which prompts on the terminal and could block the process. */
static int s_no_password(char *buf, int size, int rwflag, void *u) {
    (void)buf;
    (void)size;
    (void)rwflag;
    (void)u;
    return 0;
}

/* itemType selects the branch on entry and is set to certificate when certificates were parsed. An
   unknown type is accepted for PEM input and then treated as certificates; a private key must be
   asked for explicitly. Key imports deliver their result through the keychain, so the items array
   stays empty for them. */
OSStatus SecItemImport(
    CFDataRef importedData,
    CFStringRef fileNameOrExtension,
    SecExternalFormat *inputFormat,
    SecExternalItemType *itemType,
    SecItemImportExportFlags flags,
    const SecItemImportExportKeyParameters *keyParams,
    SecKeychainRef importKeychain,
    CFArrayRef *outItems) {
    (void)fileNameOrExtension;
    (void)flags;
    (void)keyParams;
    if (importedData == NULL || itemType == NULL) {
        return errSecParam;
    }
    const uint8_t *bytes = CFDataGetBytePtr(importedData);
    size_t len = (size_t)CFDataGetLength(importedData);
    SecExternalFormat format = inputFormat != NULL ? *inputFormat : kSecFormatUnknown;
    bool pem = s_is_pem(bytes, len);
    OSStatus status = errSecSuccess;
    CFMutableArrayRef items = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
    if (items == NULL) {
        return errSecAllocate;
    }

    if (*itemType == kSecItemTypeCertificate || (*itemType == kSecItemTypeUnknown && pem)) {
        BIO *bio = BIO_new_mem_buf(bytes, (int)len);
        X509 *x509 = NULL;
        int count = 0;
        if (pem) {
            /* Reads one certificate per pass until no further one parses, so a bundle is imported
               whole. The failed read that ends the loop is normal; its error entry is cleared
               after the branch. */
            while ((x509 = PEM_read_bio_X509(bio, NULL, s_no_password, NULL)) != NULL) {
                if (importKeychain != NULL) {
                    /* A duplicate does not stop the import. With three certificates of which the
                       second is already held, the keychain gains two, items receives all three,
                       and the status is errSecDuplicateItem. */
                    if (s_keychain_has_certificate(importKeychain, x509)) {
                        status = errSecDuplicateItem;
                    } else {
                        /* One reference goes to the keychain's stack and the original one to the
                           wrapper below, so the keychain and the returned item can be released in
                           either order. */
                        X509_up_ref(x509);
                        sk_X509_push(importKeychain->certificates, x509);
                    }
                }
                SecCertificateRef cert = s_certificate_wrap(NULL, x509);
                if (cert != NULL) {
                    CFArrayAppendValue(items, cert);
                    /* The array retained the certificate when it was appended, so the creation
                       reference is dropped here. */
                    CFRelease(cert);
                }
                ++count;
            }
        } else {
            const unsigned char *p = bytes;
            x509 = d2i_X509(NULL, &p, (long)len);
            if (x509 != NULL) {
                SecCertificateRef cert = s_certificate_wrap(NULL, x509);
                if (cert != NULL) {
                    CFArrayAppendValue(items, cert);
                    CFRelease(cert);
                }
                ++count;
            }
        }
        BIO_free(bio);
        ERR_clear_error();
        /* Having parsed nothing at all outranks any earlier status. The count follows parsed
           certificates, not wrapped ones. */
        if (count == 0) {
            status = errSecUnknownFormat;
        } else {
            *itemType = kSecItemTypeCertificate;
        }
    } else if (*itemType == kSecItemTypePrivateKey) {
        EVP_PKEY *key = NULL;
        if (pem) {
            BIO *bio = BIO_new_mem_buf(bytes, (int)len);
            key = PEM_read_bio_PrivateKey(bio, NULL, s_no_password, NULL);
            BIO_free(bio);
        } else if (format == kSecFormatOpenSSL || format == kSecFormatUnknown) {
            /* d2i_AutoPrivateKey works out the key type from the DER structure, so the caller does
               not have to name the algorithm. */
            const unsigned char *p = bytes;
            key = d2i_AutoPrivateKey(NULL, &p, (long)len);
        }
        ERR_clear_error();
        if (key == NULL) {
            status = errSecUnknownFormat;
        } else {
            if (importKeychain != NULL) {
                status = s_keychain_add_key(importKeychain, key);
            }
            /* Drops the reference from parsing. The keychain took its own in s_keychain_add_key,
               so this is right whether the key was stored, could not be stored, or no keychain was
               given. */
            EVP_PKEY_free(key);
        }
    } else {
        status = errSecUnknownFormat;
    }

    /* A duplicate still counts as a usable result, so the array is handed over with it and the
       caller must release it. In the other cases the array is released here and outItems is left
       unwritten. */
    if (outItems != NULL && (status == errSecSuccess || status == errSecDuplicateItem)) {
        *outItems = items;
    } else {
        CFRelease(items);
    }
    return status;
}

/* Finds the private key for a certificate by trying the keys of one keychain, or of an array of
   keychains, in order; the first match wins. An argument of another CF type leaves the list empty
   and ends in errSecItemNotFound. */
OSStatus SecIdentityCreateWithCertificate(
    CFTypeRef keychainOrArray, SecCertificateRef certificateRef, SecIdentityRef *identityRef) {
    if (certificateRef == NULL || identityRef == NULL || keychainOrArray == NULL) {
        return errSecParam;
    }
    *identityRef = NULL;
    /* Pointers are borrowed from the argument for the length of the call. At most 16 keychains are
       searched; with an array of 20, the last four are not looked at. */
    SecKeychainRef keychains[16];
    CFIndex keychain_count = 0;
    if (cf_is_type(keychainOrArray, CF_TYPE_SEC_KEYCHAIN)) {
        keychains[keychain_count++] = (SecKeychainRef)keychainOrArray;
    } else if (cf_is_type(keychainOrArray, CF_TYPE_ARRAY)) {
        CFArrayRef array = keychainOrArray;
        for (CFIndex i = 0; i < CFArrayGetCount(array) && keychain_count < 16; ++i) {
            keychains[keychain_count++] = (SecKeychainRef)CFArrayGetValueAtIndex(array, i);
        }
    }
    for (CFIndex k = 0; k < keychain_count; ++k) {
        SecKeychainRef keychain = keychains[k];
        for (size_t i = 0; i < keychain->key_count; ++i) {
            /* Compares the certificate's public key with the public half of the stored key. Each
               mismatch adds to the error queue, hence the clearing on both ways out. */
            if (X509_check_private_key(certificateRef->x509, keychain->keys[i]) == 1) {
                *identityRef = sec_identity_create(NULL, certificateRef->x509, keychain->keys[i]);
                ERR_clear_error();
                return *identityRef != NULL ? errSecSuccess : errSecAllocate;
            }
        }
    }
    ERR_clear_error();
    return errSecItemNotFound;
}

/* Produces an array with one dictionary, holding the certificate chain and, if a key matches the
   leaf, an identity. Undecodable data yields errSecDecode and a failed password check
   errSecAuthFailed, so callers can tell a damaged file from a wrong passphrase. */
OSStatus SecPKCS12Import(CFDataRef pkcs12_data, CFDictionaryRef options, CFArrayRef *items) {
    if (pkcs12_data == NULL || items == NULL) {
        return errSecParam;
    }
    *items = NULL;
    const char *password = "";
    if (options != NULL) {
        CFStringRef passphrase = CFDictionaryGetValue(options, kSecImportExportPassphrase);
        if (passphrase != NULL) {
            password = CFStringGetCStringPtr(passphrase, kCFStringEncodingUTF8);
        }
    }
    const unsigned char *p = CFDataGetBytePtr(pkcs12_data);
    PKCS12 *p12 = d2i_PKCS12(NULL, &p, (long)CFDataGetLength(pkcs12_data));
    if (p12 == NULL) {
        ERR_clear_error();
        return errSecDecode;
    }
    /* A length of -1 makes libcrypto measure the password itself. PKCS#12 derives different keys
       from an empty password and from an absent one, and files of both kinds exist, so a password
       whose first byte is zero gets a second try with NULL. */
    if (!PKCS12_verify_mac(p12, password, -1) && !(password[0] == 0 && PKCS12_verify_mac(p12, NULL, 0))) {
        PKCS12_free(p12);
        ERR_clear_error();
        return errSecAuthFailed;
    }
    EVP_PKEY *key = NULL;
    X509 *cert = NULL;
    STACK_OF(X509) *ca = NULL;
    int parsed = PKCS12_parse(p12, password, &key, &cert, &ca);
    PKCS12_free(p12);
    if (!parsed) {
        ERR_clear_error();
        return errSecAuthFailed;
    }
    OSStatus status = errSecAllocate;
    CFMutableArrayRef result = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
    /* NULL key callbacks make the dictionary compare keys by pointer and leave them unretained,
       which suits the static key objects. */
    CFMutableDictionaryRef entry = CFDictionaryCreateMutable(NULL, 0, NULL, &kCFTypeDictionaryValueCallBacks);
    CFMutableArrayRef chain = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
    SecIdentityRef identity = NULL;
    if (result == NULL || entry == NULL || chain == NULL) {
        goto done;
    }
    if (cert != NULL) {
        /* The wrapper takes one reference and the local one is still needed for the identity and
           for the cleanup at the end. The CA certificates below get the same treatment, because
           sk_X509_value only lends them. */
        X509_up_ref(cert);
        SecCertificateRef leaf = s_certificate_wrap(NULL, cert);
        if (leaf != NULL) {
            CFArrayAppendValue(chain, leaf);
            CFRelease(leaf);
        }
    }
    /* CA certificates follow the leaf, so index 0 of the chain is the leaf whenever the file has
       one. */
    for (int i = 0; ca != NULL && i < sk_X509_num(ca); ++i) {
        X509 *x = sk_X509_value(ca, i);
        X509_up_ref(x);
        SecCertificateRef c = s_certificate_wrap(NULL, x);
        if (c != NULL) {
            CFArrayAppendValue(chain, c);
            CFRelease(c);
        }
    }
    /* A missing or unrelated key is not an error: the entry then carries the chain without an
       identity, and callers must expect that key to be absent. */
    if (cert != NULL && key != NULL && X509_check_private_key(cert, key) == 1) {
        identity = sec_identity_create(NULL, cert, key);
        if (identity != NULL) {
            CFDictionaryAddValue(entry, kSecImportItemIdentity, identity);
        }
    }
    ERR_clear_error();
    CFDictionaryAddValue(entry, kSecImportItemCertChain, chain);
    CFArrayAppendValue(result, entry);
    *items = result;
    /* The caller now owns the array. Clearing the local keeps the shared cleanup from releasing
       it, while entry, chain and identity are released because their containers retained them. */
    result = NULL;
    status = errSecSuccess;
done:
    if (result != NULL) {
        CFRelease(result);
    }
    if (entry != NULL) {
        CFRelease(entry);
    }
    if (chain != NULL) {
        CFRelease(chain);
    }
    if (identity != NULL) {
        CFRelease(identity);
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    return status;
}

/* ---- policies ---- */

struct __SecPolicy {
    struct cf_object base;
    bool ssl;
    /* Owned copy of the host name to match, or NULL when the policy names none. */
    char *hostname;
};

static void s_policy_finalize(struct cf_object *object) {
    free(((struct __SecPolicy *)object)->hostname);
}

SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname) {
    (void)server;
    struct __SecPolicy *policy =
        cf_object_create(NULL, sizeof(struct __SecPolicy), CF_TYPE_SEC_POLICY, s_policy_finalize);
    if (policy == NULL) {
        return NULL;
    }
    policy->ssl = true;
    if (hostname != NULL) {
        const char *text = CFStringGetCStringPtr(hostname, kCFStringEncodingUTF8);
        policy->hostname = text != NULL ? strdup(text) : NULL;
    }
    return policy;
}

SecPolicyRef SecPolicyCreateBasicX509(void) {
    return cf_object_create(NULL, sizeof(struct __SecPolicy), CF_TYPE_SEC_POLICY, s_policy_finalize);
}

/* ---- trust ---- */

static bool s_is_ip_address(const char *name) {
    /* Sized for the larger IPv6 form, 16 bytes; an IPv4 address fills four of them. The parsed
       bytes are discarded, as just the success of the parse matters. */
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

/* Returns 1 on success, like the libcrypto setters it calls. IP literals take a separate path
   because certificates list them as IP address entries, which host name matching does not consult. */
int sec_verify_param_set_peer_name(X509_VERIFY_PARAM *param, const char *name) {
    if (s_is_ip_address(name)) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, name);
    }
    /* A wildcard has to fill a whole label: "*" is accepted as the leftmost label, "w*" is not.
       The length 0 below tells libcrypto that the name is NUL-terminated. */
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, name, 0);
}

static void s_trust_finalize(struct cf_object *object) {
    struct __SecTrust *trust = (struct __SecTrust *)object;
    sk_X509_pop_free(trust->chain, X509_free);
    sk_X509_pop_free(trust->anchors, X509_free);
    free(trust->policy_host);
    free(trust->session_host);
}

/* Builds the chain with the leaf at index 0, the position SecTrustEvaluate reads it from. With a
   NULL leaf, the first element of chain takes that role. The inputs stay with the caller; the
   trust object holds its own references and its own copy of the host name. */
SecTrustRef sec_trust_create(STACK_OF(X509) * chain, X509 *leaf, const char *session_host) {
    struct __SecTrust *trust = cf_object_create(NULL, sizeof(struct __SecTrust), CF_TYPE_SEC_TRUST, s_trust_finalize);
    if (trust == NULL) {
        return NULL;
    }
    trust->chain = sk_X509_new_null();
    if (leaf != NULL) {
        X509_up_ref(leaf);
        sk_X509_push(trust->chain, leaf);
    }
    for (int i = 0; chain != NULL && i < sk_X509_num(chain); ++i) {
        X509 *x = sk_X509_value(chain, i);
        /* The supplied chain may already include the leaf. For leaf L and chain L, I, R the stored
           order is L, I, R rather than L, L, I, R. */
        if (leaf != NULL && X509_cmp(x, leaf) == 0) {
            continue;
        }
        X509_up_ref(x);
        sk_X509_push(trust->chain, x);
    }
    trust->session_host = session_host != NULL ? strdup(session_host) : NULL;
    return trust;
}

/* Takes the host name from a single policy or from the first element of an array; later elements
   are not read. A policy without a host name clears an earlier one, and evaluation then falls back
   to the session host. */
OSStatus SecTrustSetPolicies(SecTrustRef trust, CFTypeRef policies) {
    if (trust == NULL || policies == NULL) {
        return errSecParam;
    }
    SecPolicyRef policy = NULL;
    if (cf_is_type(policies, CF_TYPE_SEC_POLICY)) {
        policy = (SecPolicyRef)policies;
    } else if (cf_is_type(policies, CF_TYPE_ARRAY) && CFArrayGetCount(policies) > 0) {
        policy = (SecPolicyRef)CFArrayGetValueAtIndex(policies, 0);
    }
    if (policy == NULL) {
        return errSecParam;
    }
    free(trust->policy_host);
    trust->policy_host = policy->hostname != NULL ? strdup(policy->hostname) : NULL;
    trust->policy_set = true;
    return errSecSuccess;
}

OSStatus SecTrustSetAnchorCertificates(SecTrustRef trust, CFArrayRef anchorCertificates) {
    if (trust == NULL) {
        return errSecParam;
    }
    /* Replaces the previous anchors instead of adding to them. */
    sk_X509_pop_free(trust->anchors, X509_free);
    trust->anchors = sk_X509_new_null();
    for (CFIndex i = 0; i < CFArrayGetCount(anchorCertificates); ++i) {
        SecCertificateRef cert = (SecCertificateRef)CFArrayGetValueAtIndex(anchorCertificates, i);
        if (cf_is_type(cert, CF_TYPE_SEC_CERTIFICATE)) {
            X509_up_ref(cert->x509);
            sk_X509_push(trust->anchors, cert->x509);
        }
    }
    /* Setting anchors makes them the only ones until told otherwise. */
    trust->anchors_only = true;
    return errSecSuccess;
}

/* Call this after SecTrustSetAnchorCertificates, which turns the restriction back on each time.
   Passing false adds libcrypto's default trust locations to the given anchors. */
OSStatus SecTrustSetAnchorCertificatesOnly(SecTrustRef trust, Boolean anchorCertificatesOnly) {
    if (trust == NULL) {
        return errSecParam;
    }
    trust->anchors_only = anchorCertificatesOnly != 0;
    return errSecSuccess;
}

/* The return value tells whether an evaluation took place, and *result tells whether the chain is
   trusted. An untrusted chain therefore returns errSecSuccess, and callers must examine both. */
OSStatus SecTrustEvaluate(SecTrustRef trust, SecTrustResultType *result) {
    if (trust == NULL || result == NULL) {
        return errSecParam;
    }
    *result = kSecTrustResultRecoverableTrustFailure;
    if (sk_X509_num(trust->chain) == 0) {
        return errSecSuccess;
    }
    X509 *leaf = sk_X509_value(trust->chain, 0);
    X509_STORE *store = X509_STORE_new();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    if (store == NULL || ctx == NULL || untrusted == NULL) {
        X509_STORE_free(store);
        X509_STORE_CTX_free(ctx);
        sk_X509_free(untrusted);
        return errSecAllocate;
    }
    for (int i = 0; trust->anchors != NULL && i < sk_X509_num(trust->anchors); ++i) {
        /* The store takes its own reference to each anchor, so the trust object keeps its anchors
           and can be evaluated again. */
        X509_STORE_add_cert(store, sk_X509_value(trust->anchors, i));
    }
    if (!trust->anchors_only) {
        X509_STORE_set_default_paths(store);
    }
    /* Everything after the leaf is offered as material for path building and gains no trust from
       being there. The stack borrows these pointers, so it is released with sk_X509_free and not
       with sk_X509_pop_free, which would drop references the trust object owns. */
    for (int i = 1; i < sk_X509_num(trust->chain); ++i) {
        sk_X509_push(untrusted, sk_X509_value(trust->chain, i));
    }
    bool ok = X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1;
    if (ok) {
        X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx);
        /* A known host name is always checked, whatever the policy. */
        const char *host = trust->policy_host != NULL ? trust->policy_host : trust->session_host;
        /* If the expected name cannot be set, verification is skipped and the result stays a
           failure, rather than going on without the name check. The policy's host takes precedence
           over the session's. */
        ok = host == NULL || sec_verify_param_set_peer_name(param, host) == 1;
        ok = ok && X509_verify_cert(ctx) == 1;
    }
    ERR_clear_error();
    *result = ok ? kSecTrustResultUnspecified : kSecTrustResultRecoverableTrustFailure;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    sk_X509_free(untrusted);
    return errSecSuccess;
}
