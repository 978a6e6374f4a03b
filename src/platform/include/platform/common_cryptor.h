/*
 * Symmetric ciphers in the desktop crypto library's calling form, over OpenSSL's libcrypto EVP
 * interface: AES (128/192/256-bit keys by key length) in CBC (optional PKCS#7 padding), CTR (the
 * whole 16-byte block taken as a big-endian counter) and GCM (IV and additional data given after
 * creation, tag of 1 to 16 bytes), plus the RFC 3394 key wrap.
 *
 * Every call returns a CCCryptorStatus: kCCSuccess (0) or one of the negative codes below. A failed
 * call leaves the OpenSSL error queue of the calling thread empty.
 * Thread safety: a cryptor is used by one thread at a time; the key-wrap calls are reentrant.
 */
#ifndef PLATFORM_COMMON_CRYPTOR_H
#define PLATFORM_COMMON_CRYPTOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t CCCryptorStatus;
enum {
    kCCSuccess = 0,
    kCCParamError = -4300,
    kCCBufferTooSmall = -4301,
    kCCMemoryFailure = -4302,
    kCCAlignmentError = -4303,
    kCCDecodeError = -4304,
    kCCUnimplemented = -4305,
    kCCOverflow = -4306,
    kCCRNGFailure = -4307,
    kCCUnspecifiedError = -4308,
    kCCCallSequenceError = -4309,
    kCCKeySizeError = -4310,
    kCCInvalidKey = -4311,
};

typedef uint32_t CCOperation;
enum { kCCEncrypt = 0, kCCDecrypt = 1 };

typedef uint32_t CCAlgorithm;
enum { kCCAlgorithmAES = 0, kCCAlgorithmAES128 = 0 };

typedef uint32_t CCMode;
enum { kCCModeECB = 1, kCCModeCBC = 2, kCCModeCTR = 4, kCCModeGCM = 11 };

typedef uint32_t CCPadding;
enum { ccNoPadding = 0, ccPKCS7Padding = 1 };

typedef uint32_t CCModeOptions;
enum { kCCModeOptionCTR_BE = 2 };

enum { kCCBlockSizeAES128 = 16 };
enum { kCCKeySizeAES128 = 16, kCCKeySizeAES192 = 24, kCCKeySizeAES256 = 32 };

typedef struct CCCryptor *CCCryptorRef;

/*
 * Creates a cryptor. `iv` is the block-size IV for CBC/CTR (null means all zeros) and is ignored
 * for GCM (give it with CCCryptorGCMSetIV). Only AES, CBC/CTR/GCM, no tweak and 0 rounds are
 * supported (kCCUnimplemented otherwise); a key of another length than 16, 24 or 32 bytes gives
 * kCCKeySizeError. On failure *cryptorRef is null.
 */
CCCryptorStatus CCCryptorCreateWithMode(
    CCOperation op,
    CCMode mode,
    CCAlgorithm alg,
    CCPadding padding,
    const void *iv,
    const void *key,
    size_t keyLength,
    const void *tweak,
    size_t tweakLength,
    int numRounds,
    CCModeOptions options,
    CCCryptorRef *cryptorRef);

/* Releases the cryptor (null is ignored); key material is wiped. */
CCCryptorStatus CCCryptorRelease(CCCryptorRef cryptorRef);

/*
 * Transforms dataIn. At most dataInLength + 16 bytes are written; *dataOutMoved receives the count.
 * kCCBufferTooSmall when dataOutAvailable is below that bound.
 */
CCCryptorStatus CCCryptorUpdate(
    CCCryptorRef cryptorRef,
    const void *dataIn,
    size_t dataInLength,
    void *dataOut,
    size_t dataOutAvailable,
    size_t *dataOutMoved);

/* Finishes CBC/CTR: writes at most one block (the padded block, or the last block without its
 * padding); bad padding gives kCCDecodeError. */
CCCryptorStatus CCCryptorFinal(CCCryptorRef cryptorRef, void *dataOut, size_t dataOutAvailable, size_t *dataOutMoved);

/* GCM: sets the IV (1 to 64 bytes, 12 recommended); must precede data and additional data. */
CCCryptorStatus CCCryptorGCMSetIV(CCCryptorRef cryptorRef, const void *iv, size_t ivLen);
/* GCM: adds additional authenticated data; must precede the data. */
CCCryptorStatus CCCryptorGCMAddAAD(CCCryptorRef cryptorRef, const void *aData, size_t aDataLen);
/*
 * GCM: finishes the message. Encryptor: writes tagLength (1 to 16) tag bytes to `tag`.
 * Decryptor: reads tagLength (1 to 16) expected bytes from `tag` and returns kCCDecodeError when the
 * computed tag differs.
 */
CCCryptorStatus CCCryptorGCMFinalize(CCCryptorRef cryptorRef, void *tag, size_t tagLength);

/* RFC 3394 key wrap. */
typedef uint32_t CCWrappingAlgorithm;
enum { kCCWRAPAES = 1 };
extern const uint8_t *const CCrfc3394_iv;
extern const size_t CCrfc3394_ivLen;

/*
 * Wraps rawKey (a multiple of 8 bytes, at least 16) under kek (16, 24 or 32 bytes) with the 8-byte
 * initial value iv. *wrappedKeyLen holds the room in wrappedKey (at least rawKeyLen + 8) and
 * receives rawKeyLen + 8.
 */
int CCSymmetricKeyWrap(
    CCWrappingAlgorithm algorithm,
    const uint8_t *iv,
    const size_t ivLen,
    const uint8_t *kek,
    size_t kekLen,
    const uint8_t *rawKey,
    size_t rawKeyLen,
    uint8_t *wrappedKey,
    size_t *wrappedKeyLen);
/*
 * Unwraps; kCCDecodeError when the integrity check value does not match. *rawKeyLen holds the room
 * in rawKey (at least wrappedKeyLen - 8) and receives wrappedKeyLen - 8.
 */
int CCSymmetricKeyUnwrap(
    CCWrappingAlgorithm algorithm,
    const uint8_t *iv,
    const size_t ivLen,
    const uint8_t *kek,
    size_t kekLen,
    const uint8_t *wrappedKey,
    size_t wrappedKeyLen,
    uint8_t *rawKey,
    size_t *rawKeyLen);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_COMMON_CRYPTOR_H */
