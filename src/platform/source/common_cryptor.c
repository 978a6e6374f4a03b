/*
 * Runs AES in CBC, CTR and GCM mode, and AES key wrapping, over OpenSSL's EVP interface. A cryptor
 * holds one EVP context that is created with its key and direction, fed through CCCryptorUpdate
 * and freed by CCCryptorRelease. CBC and CTR streams end with CCCryptorFinal. GCM needs
 * CCCryptorGCMSetIV first, then any additional data, then the payload, and ends with
 * CCCryptorGCMFinalize; two flags in the cryptor enforce that order. Key wrapping keeps no state
 * between calls: both directions share one helper that makes and frees its own context.
 */
#include <platform/common_cryptor.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

/* Allocated zeroed, so both GCM flags start at 0 and the sequence checks hold from the first call. */
struct CCCryptor {
    EVP_CIPHER_CTX *ctx;
    CCOperation op;
    CCMode mode;
    int iv_set;    /* GCM: the IV has been given */
    int data_seen; /* GCM: payload has started */
};

/* Eight bytes, the one IV length that s_key_wrap accepts. Unwrapping checks the recovered value
   against the IV it is given, so both sides must pass the same one. */
static const uint8_t s_rfc3394_iv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
const uint8_t *const CCrfc3394_iv = s_rfc3394_iv;
const size_t CCrfc3394_ivLen = sizeof(s_rfc3394_iv);

/* Empties the thread's OpenSSL error queue before passing the status on, so that a stale entry is
   not taken for the failure of a later, unrelated OpenSSL call. */
static CCCryptorStatus s_fail(CCCryptorStatus status) {
    ERR_clear_error();
    return status;
}

/* Any length other than 16 or 24 selects the 256-bit cipher, so callers check the length with
   s_valid_key_length first. NULL means that the mode is not supported. */
static const EVP_CIPHER *s_cipher_for(CCMode mode, size_t keyLength) {
    switch (mode) {
        case kCCModeCBC:
            return keyLength == 16 ? EVP_aes_128_cbc() : keyLength == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
        case kCCModeCTR:
            return keyLength == 16 ? EVP_aes_128_ctr() : keyLength == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
        case kCCModeGCM:
            return keyLength == 16 ? EVP_aes_128_gcm() : keyLength == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
        default:
            return NULL;
    }
}

static int s_valid_key_length(size_t keyLength) {
    return keyLength == 16 || keyLength == 24 || keyLength == 32;
}

/* Refuses unsupported combinations before anything is allocated. Once cryptorRef itself is known
   to be non-NULL it is cleared, so every later failure leaves the caller with a NULL handle. */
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
    CCCryptorRef *cryptorRef) {
    if (cryptorRef == NULL) {
        return kCCParamError;
    }
    *cryptorRef = NULL;
    if (op != kCCEncrypt && op != kCCDecrypt) {
        return kCCParamError;
    }
    if (alg != kCCAlgorithmAES || tweak != NULL || tweakLength != 0 || numRounds != 0) {
        return kCCUnimplemented;
    }
    if (key == NULL || !s_valid_key_length(keyLength)) {
        return kCCKeySizeError;
    }
    const EVP_CIPHER *cipher = s_cipher_for(mode, keyLength);
    if (cipher == NULL) {
        return kCCUnimplemented;
    }
    /* OpenSSL's CTR mode counts big-endian, so the big-endian option asks for nothing extra and
       any other option cannot be met. */
    if (mode == kCCModeCTR && options != 0 && options != kCCModeOptionCTR_BE) {
        return kCCUnimplemented;
    }
    if (padding != ccNoPadding && padding != ccPKCS7Padding) {
        return kCCParamError;
    }
    if (padding == ccPKCS7Padding && mode != kCCModeCBC) {
        return kCCParamError;
    }

    struct CCCryptor *cryptor = calloc(1, sizeof(*cryptor));
    if (cryptor == NULL) {
        return kCCMemoryFailure;
    }
    cryptor->ctx = EVP_CIPHER_CTX_new();
    if (cryptor->ctx == NULL) {
        free(cryptor);
        return s_fail(kCCMemoryFailure);
    }
    cryptor->op = op;
    cryptor->mode = mode;

    static const unsigned char zero_iv[16] = {0};
    /* For GCM only the key is loaded here and `iv` is ignored; the IV comes through
       CCCryptorGCMSetIV. In the other modes a NULL `iv` stands for sixteen zero bytes. */
    const unsigned char *start_iv = mode == kCCModeGCM ? NULL : (iv != NULL ? iv : zero_iv);
    int ok = EVP_CipherInit_ex(cryptor->ctx, cipher, NULL, key, start_iv, op == kCCEncrypt ? 1 : 0);
    /* EVP contexts pad by default, so unpadded CBC has to switch padding off explicitly. */
    if (ok && mode == kCCModeCBC) {
        ok = EVP_CIPHER_CTX_set_padding(cryptor->ctx, padding == ccPKCS7Padding ? 1 : 0);
    }
    if (!ok) {
        CCCryptorRelease(cryptor);
        return s_fail(kCCUnspecifiedError);
    }
    *cryptorRef = cryptor;
    return kCCSuccess;
}

/* A NULL handle is a success that does nothing. The struct is wiped before it is freed, and the
   handle must not be used afterwards. */
CCCryptorStatus CCCryptorRelease(CCCryptorRef cryptorRef) {
    if (cryptorRef == NULL) {
        return kCCSuccess;
    }
    EVP_CIPHER_CTX_free(cryptorRef->ctx); /* wipes the key schedule */
    OPENSSL_cleanse(cryptorRef, sizeof(*cryptorRef));
    free(cryptorRef);
    return kCCSuccess;
}

CCCryptorStatus CCCryptorUpdate(
    CCCryptorRef cryptorRef,
    const void *dataIn,
    size_t dataInLength,
    void *dataOut,
    size_t dataOutAvailable,
    size_t *dataOutMoved) {
    if (dataOutMoved != NULL) {
        *dataOutMoved = 0;
    }
    if (cryptorRef == NULL || dataOutMoved == NULL || (dataInLength > 0 && (dataIn == NULL || dataOut == NULL))) {
        return kCCParamError;
    }
    if (cryptorRef->mode == kCCModeGCM && !cryptorRef->iv_set) {
        return kCCCallSequenceError;
    }
    /* The output needs one block more than the input, in every mode, because CBC may also release
       bytes held back from an earlier call: 5 bytes of input require 21 bytes of room, and empty
       input still requires 16. The first test keeps the addition from wrapping around. */
    if (dataInLength > SIZE_MAX - kCCBlockSizeAES128 || dataOutAvailable < dataInLength + kCCBlockSizeAES128) {
        return kCCBufferTooSmall;
    }
    const unsigned char *in = dataIn;
    unsigned char *out = dataOut;
    size_t moved = 0;
    while (dataInLength > 0) {
        /* EVP lengths are ints, so larger input goes in pieces. Stopping 32 below INT_MAX leaves
           `written` room for a held-back block on top of the piece. */
        int piece = dataInLength > (size_t)(INT_MAX - 32) ? INT_MAX - 32 : (int)dataInLength;
        int written = 0;
        if (!EVP_CipherUpdate(cryptorRef->ctx, out + moved, &written, in, piece)) {
            return s_fail(kCCUnspecifiedError);
        }
        moved += (size_t)written;
        in += piece;
        dataInLength -= (size_t)piece;
    }
    /* Even an empty update marks the payload as started, after which the IV and additional data
       are refused. */
    if (cryptorRef->mode == kCCModeGCM) {
        cryptorRef->data_seen = 1;
    }
    *dataOutMoved = moved;
    return kCCSuccess;
}

/* Finishes a CBC or CTR stream. GCM is turned away because its end must produce or check a tag. */
CCCryptorStatus CCCryptorFinal(CCCryptorRef cryptorRef, void *dataOut, size_t dataOutAvailable, size_t *dataOutMoved) {
    if (dataOutMoved != NULL) {
        *dataOutMoved = 0;
    }
    if (cryptorRef == NULL || dataOutMoved == NULL) {
        return kCCParamError;
    }
    if (cryptorRef->mode == kCCModeGCM) {
        return kCCCallSequenceError;
    }
    /* The last block goes to a local buffer first, so its real size is known before the caller's
       memory is touched. With PKCS#7, decrypting 32 bytes that hold 20 bytes of text gives 16 from
       CCCryptorUpdate and 4 here. */
    unsigned char block[kCCBlockSizeAES128];
    int written = 0;
    if (!EVP_CipherFinal_ex(cryptorRef->ctx, block, &written)) {
        OPENSSL_cleanse(block, sizeof(block));
        /* On decryption a failure here means bad padding or input that was not whole blocks, hence
           the decode status. */
        return s_fail(cryptorRef->op == kCCDecrypt ? kCCDecodeError : kCCUnspecifiedError);
    }
    if ((size_t)written > dataOutAvailable || (written > 0 && dataOut == NULL)) {
        OPENSSL_cleanse(block, sizeof(block));
        return kCCBufferTooSmall;
    }
    if (written > 0) {
        memcpy(dataOut, block, (size_t)written);
    }
    OPENSSL_cleanse(block, sizeof(block));
    *dataOutMoved = (size_t)written;
    return kCCSuccess;
}

CCCryptorStatus CCCryptorGCMSetIV(CCCryptorRef cryptorRef, const void *iv, size_t ivLen) {
    if (cryptorRef == NULL || cryptorRef->mode != kCCModeGCM || iv == NULL || ivLen == 0 || ivLen > 64) {
        return kCCParamError;
    }
    if (cryptorRef->data_seen) {
        return kCCCallSequenceError;
    }
    /* The length must be set before the IV, since the init call reads that many bytes. The NULL
       cipher and key keep those already loaded, and -1 keeps the direction. */
    if (!EVP_CIPHER_CTX_ctrl(cryptorRef->ctx, EVP_CTRL_GCM_SET_IVLEN, (int)ivLen, NULL) ||
        !EVP_CipherInit_ex(cryptorRef->ctx, NULL, NULL, NULL, iv, -1)) {
        return s_fail(kCCUnspecifiedError);
    }
    cryptorRef->iv_set = 1;
    return kCCSuccess;
}

CCCryptorStatus CCCryptorGCMAddAAD(CCCryptorRef cryptorRef, const void *aData, size_t aDataLen) {
    if (cryptorRef == NULL || cryptorRef->mode != kCCModeGCM || (aDataLen > 0 && aData == NULL) ||
        aDataLen > (size_t)INT_MAX) {
        return kCCParamError;
    }
    if (!cryptorRef->iv_set || cryptorRef->data_seen) {
        return kCCCallSequenceError;
    }
    int written = 0;
    /* A NULL output pointer tells EVP that these bytes are additional data, authenticated but not
       encrypted. */
    if (aDataLen > 0 && !EVP_CipherUpdate(cryptorRef->ctx, NULL, &written, aData, (int)aDataLen)) {
        return s_fail(kCCUnspecifiedError);
    }
    return kCCSuccess;
}

/* When encrypting, writes the tag to `tag`; when decrypting, reads the expected tag from it and
   compares. Payload is optional, but an IV must have been set. */
CCCryptorStatus CCCryptorGCMFinalize(CCCryptorRef cryptorRef, void *tag, size_t tagLength) {
    if (cryptorRef == NULL || cryptorRef->mode != kCCModeGCM || tag == NULL || tagLength == 0 || tagLength > 16) {
        return kCCParamError;
    }
    if (!cryptorRef->iv_set) {
        return kCCCallSequenceError;
    }
    unsigned char scratch[kCCBlockSizeAES128];
    int written = 0;
    if (cryptorRef->op == kCCEncrypt) {
        /* The tag exists only after the final call, so the order of these two calls matters. */
        if (!EVP_EncryptFinal_ex(cryptorRef->ctx, scratch, &written) ||
            !EVP_CIPHER_CTX_ctrl(cryptorRef->ctx, EVP_CTRL_GCM_GET_TAG, (int)tagLength, tag)) {
            return s_fail(kCCUnspecifiedError);
        }
        return kCCSuccess;
    }
    /* The expected tag must be in place before the final call, which does the comparison.
       Plaintext already returned by CCCryptorUpdate counts as authentic only once this function
       succeeds. */
    if (!EVP_CIPHER_CTX_ctrl(cryptorRef->ctx, EVP_CTRL_GCM_SET_TAG, (int)tagLength, tag)) {
        return s_fail(kCCParamError);
    }
    if (EVP_DecryptFinal_ex(cryptorRef->ctx, scratch, &written) <= 0) {
        return s_fail(kCCDecodeError);
    }
    return kCCSuccess;
}

static int s_key_wrap(
    int encrypt,
    CCWrappingAlgorithm algorithm,
    const uint8_t *iv,
    size_t ivLen,
    const uint8_t *kek,
    size_t kekLen,
    const uint8_t *in,
    size_t inLen,
    uint8_t *out,
    size_t *outLen) {
    if (algorithm != kCCWRAPAES || iv == NULL || ivLen != 8 || kek == NULL || in == NULL || out == NULL ||
        outLen == NULL) {
        return kCCParamError;
    }
    if (!s_valid_key_length(kekLen)) {
        return kCCKeySizeError;
    }
    /* Wrap takes at least two 64-bit blocks; a wrapped key has at least three. */
    size_t min_in = encrypt ? 16 : 24;
    /* The upper bound keeps both the input length and the 8 bytes that wrapping adds within an
       int. */
    if (inLen < min_in || inLen % 8 != 0 || inLen > (size_t)INT_MAX - 16) {
        return kCCParamError;
    }
    /* Wrapping adds one 8-byte block and unwrapping removes it: a 32-byte key becomes 40 bytes and
       comes back as 32. */
    size_t need = encrypt ? inLen + 8 : inLen - 8;
    if (*outLen < need) {
        return kCCBufferTooSmall;
    }
    const EVP_CIPHER *cipher = kekLen == 16   ? EVP_aes_128_wrap()
                               : kekLen == 24 ? EVP_aes_192_wrap()
                                              : EVP_aes_256_wrap();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == NULL) {
        return s_fail(kCCMemoryFailure);
    }
    /* libcrypto refuses wrap ciphers through EVP unless this flag is set before the init call. */
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    int status = kCCSuccess;
    int written = 0;
    /* The library writes straight into `out`, which has exactly `need` bytes of room. */
    if (!EVP_CipherInit_ex(ctx, cipher, NULL, kek, iv, encrypt) ||
        EVP_CipherUpdate(ctx, out, &written, in, (int)inLen) <= 0 || (size_t)written != need) {
        /* When unwrapping, a wrong key-encryption key, a different IV or altered data ends here.
           The output is wiped so that no partial key remains, and `*outLen` keeps the caller's
           value. */
        status = encrypt ? kCCUnspecifiedError : kCCDecodeError;
        OPENSSL_cleanse(out, need);
        ERR_clear_error();
    } else {
        *outLen = need;
    }
    EVP_CIPHER_CTX_free(ctx);
    return status;
}

int CCSymmetricKeyWrap(
    CCWrappingAlgorithm algorithm,
    const uint8_t *iv,
    const size_t ivLen,
    const uint8_t *kek,
    size_t kekLen,
    const uint8_t *rawKey,
    size_t rawKeyLen,
    uint8_t *wrappedKey,
    size_t *wrappedKeyLen) {
    return s_key_wrap(1, algorithm, iv, ivLen, kek, kekLen, rawKey, rawKeyLen, wrappedKey, wrappedKeyLen);
}

int CCSymmetricKeyUnwrap(
    CCWrappingAlgorithm algorithm,
    const uint8_t *iv,
    const size_t ivLen,
    const uint8_t *kek,
    size_t kekLen,
    const uint8_t *wrappedKey,
    size_t wrappedKeyLen,
    uint8_t *rawKey,
    size_t *rawKeyLen) {
    return s_key_wrap(0, algorithm, iv, ivLen, kek, kekLen, wrappedKey, wrappedKeyLen, rawKey, rawKeyLen);
}
