/* Message digests over OpenSSL's fixed-size digest states (no allocation per context). */
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <platform/common_digest.h>

#include <openssl/md5.h>
#include <openssl/sha.h>

/* Computes MD5, SHA-1 and SHA-256 by running OpenSSL's own state inside the opaque storage of the
   caller's context, and these asserts stop the build if a state would overrun that storage. For
   each digest a context goes through Init, then Update once per piece of input, then Final, which
   writes the digest. The one-shot functions run the same three steps on a context on their own
   stack. */
_Static_assert(sizeof(MD5_CTX) <= sizeof(CC_MD5_CTX), "MD5 state does not fit");
_Static_assert(sizeof(SHA_CTX) <= sizeof(CC_SHA1_CTX), "SHA-1 state does not fit");
_Static_assert(sizeof(SHA256_CTX) <= sizeof(CC_SHA256_CTX), "SHA-256 state does not fit");

int CC_MD5_Init(CC_MD5_CTX *c) {
    MD5_Init((MD5_CTX *)c->opaque);
    return 1;
}

int CC_MD5_Update(CC_MD5_CTX *c, const void *data, CC_LONG len) {
    /* An empty piece adds nothing to a digest, so it is skipped and data may be NULL when len is
       0. */
    if (len > 0) {
        MD5_Update((MD5_CTX *)c->opaque, data, len);
    }
    return 1;
}

int CC_MD5_Final(unsigned char *md, CC_MD5_CTX *c) {
    MD5_Final(md, (MD5_CTX *)c->opaque);
    return 1;
}

/* md must have room for 16 bytes; the same pointer is returned. */
unsigned char *CC_MD5(const void *data, CC_LONG len, unsigned char *md) {
    CC_MD5_CTX c;
    CC_MD5_Init(&c);
    CC_MD5_Update(&c, data, len);
    CC_MD5_Final(md, &c);
    return md;
}

int CC_SHA1_Init(CC_SHA1_CTX *c) {
    SHA1_Init((SHA_CTX *)c->opaque);
    return 1;
}

int CC_SHA1_Update(CC_SHA1_CTX *c, const void *data, CC_LONG len) {
    if (len > 0) {
        SHA1_Update((SHA_CTX *)c->opaque, data, len);
    }
    return 1;
}

int CC_SHA1_Final(unsigned char *md, CC_SHA1_CTX *c) {
    SHA1_Final(md, (SHA_CTX *)c->opaque);
    return 1;
}

unsigned char *CC_SHA1(const void *data, CC_LONG len, unsigned char *md) {
    CC_SHA1_CTX c;
    CC_SHA1_Init(&c);
    CC_SHA1_Update(&c, data, len);
    CC_SHA1_Final(md, &c);
    return md;
}

int CC_SHA256_Init(CC_SHA256_CTX *c) {
    SHA256_Init((SHA256_CTX *)c->opaque);
    return 1;
}

int CC_SHA256_Update(CC_SHA256_CTX *c, const void *data, CC_LONG len) {
    if (len > 0) {
        SHA256_Update((SHA256_CTX *)c->opaque, data, len);
    }
    return 1;
}

int CC_SHA256_Final(unsigned char *md, CC_SHA256_CTX *c) {
    SHA256_Final(md, (SHA256_CTX *)c->opaque);
    return 1;
}

/* md must have room for 32 bytes here, against 20 for CC_SHA1. */
unsigned char *CC_SHA256(const void *data, CC_LONG len, unsigned char *md) {
    CC_SHA256_CTX c;
    CC_SHA256_Init(&c);
    CC_SHA256_Update(&c, data, len);
    CC_SHA256_Final(md, &c);
    return md;
}
