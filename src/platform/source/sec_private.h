/* Objects of the security.h stand-in shared with the TLS session stand-in. */
#ifndef PLATFORM_SEC_PRIVATE_H
#define PLATFORM_SEC_PRIVATE_H

#include <platform/security.h>

#include "cf_private.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

struct __SecCertificate {
    struct cf_object base;
    X509 *x509;
};

struct __SecIdentity {
    struct cf_object base;
    X509 *x509;
    EVP_PKEY *key;
};

struct __SecTrust {
    struct cf_object base;
    STACK_OF(X509) *chain; /* leaf first */
    STACK_OF(X509) *anchors;
    bool anchors_only;
    char *policy_host;  /* from an SSL policy */
    char *session_host; /* from the session the trust came from */
    bool policy_set;
};

/* A trust over the peer chain (copied) and the session's host name (may be NULL). */
SecTrustRef sec_trust_create(STACK_OF(X509) *chain, X509 *leaf, const char *session_host);
SecIdentityRef sec_identity_create(CFAllocatorRef allocator, X509 *x509, EVP_PKEY *key);

#endif
