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
    STACK_OF(X509) * chain; /* leaf first */
    STACK_OF(X509) * anchors;
    bool anchors_only;
    char *policy_host;  /* from an SSL policy */
    char *session_host; /* from the session the trust came from */
    bool policy_set;
};

/* A trust over the peer chain (copied) and the session's host name (may be NULL). */
SecTrustRef sec_trust_create(STACK_OF(X509) * chain, X509 *leaf, const char *session_host);
SecIdentityRef sec_identity_create(CFAllocatorRef allocator, X509 *x509, EVP_PKEY *key);
/* Makes `param` check the peer against `name`: as an IP address when the name is an IPv4 or IPv6
 * address in text form (a certificate then needs that address among its IP subject alternative
 * names), else as a DNS name without partial wildcards. 1 on success, 0 when OpenSSL refuses. */
int sec_verify_param_set_peer_name(X509_VERIFY_PARAM *param, const char *name);

#endif
