/*
 * HMAC (RFC 2104) in the desktop crypto library's calling form, over OpenSSL's libcrypto digests.
 * The context is a plain value: nothing is allocated and an unfinished context leaks nothing. After
 * CCHmacFinal the context must be started again with CCHmacInit. Key material left in a finished
 * context is wiped by CCHmacFinal.
 *
 * An algorithm number outside the enumeration is a caller error: Init then leaves the context unusable
 * and Update/Final do nothing (Final writes no bytes).
 * Thread safety: a context is used by one thread at a time; CCHmac is reentrant.
 */
#ifndef PLATFORM_COMMON_HMAC_H
#define PLATFORM_COMMON_HMAC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kCCHmacAlgSHA1 = 0,
    kCCHmacAlgMD5 = 1,
    kCCHmacAlgSHA256 = 2,
    kCCHmacAlgSHA384 = 3,
    kCCHmacAlgSHA512 = 4,
    kCCHmacAlgSHA224 = 5,
};
typedef uint32_t CCHmacAlgorithm;

/* Opaque storage: the algorithm and the inner and outer digest states. */
typedef struct {
    uint64_t opaque[64];
} CCHmacContext;

void CCHmacInit(CCHmacContext *ctx, CCHmacAlgorithm algorithm, const void *key, size_t keyLength);
void CCHmacUpdate(CCHmacContext *ctx, const void *data, size_t dataLength);
/* Writes the MAC (the digest length of the algorithm: 20, 16, 32, 48, 64 or 28 bytes) to macOut. */
void CCHmacFinal(CCHmacContext *ctx, void *macOut);
void CCHmac(
    CCHmacAlgorithm algorithm, const void *key, size_t keyLength, const void *data, size_t dataLength, void *macOut);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_COMMON_HMAC_H */
