/*
 * Message digests (MD5, SHA-1, SHA-256) in the desktop crypto library's calling form, over OpenSSL's
 * libcrypto. Contexts are plain values: no memory is allocated, nothing needs releasing, and a
 * context that is never finished leaks nothing. A context may be finished once; Init starts it again.
 *
 * Every function answers 1 (the platform's "success"); the one-shot forms return `md`.
 * Thread safety: a context is used by one thread at a time; the one-shot forms are reentrant.
 */
#ifndef PLATFORM_COMMON_DIGEST_H
#define PLATFORM_COMMON_DIGEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t CC_LONG;

#define CC_MD5_DIGEST_LENGTH 16
#define CC_MD5_BLOCK_BYTES 64
#define CC_SHA1_DIGEST_LENGTH 20
#define CC_SHA1_BLOCK_BYTES 64
#define CC_SHA256_DIGEST_LENGTH 32
#define CC_SHA256_BLOCK_BYTES 64

/* Opaque storage, large enough for the library's state of each algorithm (checked at build time). */
typedef struct CC_MD5state_st {
    uint64_t opaque[16];
} CC_MD5_CTX;

typedef struct CC_SHA1state_st {
    uint64_t opaque[16];
} CC_SHA1_CTX;

typedef struct CC_SHA256state_st {
    uint64_t opaque[16];
} CC_SHA256_CTX;

int CC_MD5_Init(CC_MD5_CTX *c);
int CC_MD5_Update(CC_MD5_CTX *c, const void *data, CC_LONG len);
int CC_MD5_Final(unsigned char *md, CC_MD5_CTX *c);
unsigned char *CC_MD5(const void *data, CC_LONG len, unsigned char *md);

int CC_SHA1_Init(CC_SHA1_CTX *c);
int CC_SHA1_Update(CC_SHA1_CTX *c, const void *data, CC_LONG len);
int CC_SHA1_Final(unsigned char *md, CC_SHA1_CTX *c);
unsigned char *CC_SHA1(const void *data, CC_LONG len, unsigned char *md);

int CC_SHA256_Init(CC_SHA256_CTX *c);
int CC_SHA256_Update(CC_SHA256_CTX *c, const void *data, CC_LONG len);
int CC_SHA256_Final(unsigned char *md, CC_SHA256_CTX *c);
unsigned char *CC_SHA256(const void *data, CC_LONG len, unsigned char *md);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_COMMON_DIGEST_H */
