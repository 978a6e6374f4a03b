/* HMAC over OpenSSL's fixed-size digest states: the key's inner and outer pads are absorbed at
 * Init, so the context holds no key bytes afterwards. */
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <platform/common_hmac.h>

#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <string.h>

/* Computes HMAC in one pass over the data, keeping two running digests, inner and outer, in the
   caller's context. CCHmacInit picks a row of s_algs and starts both digests with the padded key,
   CCHmacUpdate feeds data to the inner one, and CCHmacFinal feeds the inner result to the outer
   one and writes the MAC. The table's function pointers hide which member of this union is in use,
   so a state must stay with the row that initialised it. */
typedef union {
    MD5_CTX md5;
    SHA_CTX sha1;
    SHA256_CTX sha256;
    SHA512_CTX sha512;
} s_digest_state;

/* Laid over ctx->opaque. alg doubles as the ready mark: it is NULL until CCHmacInit has finished
   and again after CCHmacFinal, and Update and Final do nothing while it is NULL. */
struct s_hmac_state {
    const struct s_hmac_alg *alg;
    s_digest_state inner;
    s_digest_state outer;
};

_Static_assert(sizeof(struct s_hmac_state) <= sizeof(CCHmacContext), "HMAC state does not fit");

/* Fixed buffers elsewhere limit a row: block_len may be at most 128 (block in CCHmacInit) and
   digest_len at most 64 (inner in CCHmacFinal). */
struct s_hmac_alg {
    size_t digest_len;
    size_t block_len;
    void (*init)(s_digest_state *s);
    void (*update)(s_digest_state *s, const void *data, size_t len);
    void (*final)(unsigned char *out, s_digest_state *s);
};

static void s_md5_init(s_digest_state *s) {
    MD5_Init(&s->md5);
}
static void s_md5_update(s_digest_state *s, const void *d, size_t n) {
    MD5_Update(&s->md5, d, n);
}
static void s_md5_final(unsigned char *o, s_digest_state *s) {
    MD5_Final(o, &s->md5);
}
static void s_sha1_init(s_digest_state *s) {
    SHA1_Init(&s->sha1);
}
static void s_sha1_update(s_digest_state *s, const void *d, size_t n) {
    SHA1_Update(&s->sha1, d, n);
}
static void s_sha1_final(unsigned char *o, s_digest_state *s) {
    SHA1_Final(o, &s->sha1);
}
/* SHA-224 runs on the SHA-256 state with other starting values and a shorter output, hence the
   sha256 member; SHA-384 shares sha512 in the same way. */
static void s_sha224_init(s_digest_state *s) {
    SHA224_Init(&s->sha256);
}
static void s_sha224_update(s_digest_state *s, const void *d, size_t n) {
    SHA224_Update(&s->sha256, d, n);
}
static void s_sha224_final(unsigned char *o, s_digest_state *s) {
    SHA224_Final(o, &s->sha256);
}
static void s_sha256_init(s_digest_state *s) {
    SHA256_Init(&s->sha256);
}
static void s_sha256_update(s_digest_state *s, const void *d, size_t n) {
    SHA256_Update(&s->sha256, d, n);
}
static void s_sha256_final(unsigned char *o, s_digest_state *s) {
    SHA256_Final(o, &s->sha256);
}
static void s_sha384_init(s_digest_state *s) {
    SHA384_Init(&s->sha512);
}
static void s_sha384_update(s_digest_state *s, const void *d, size_t n) {
    SHA384_Update(&s->sha512, d, n);
}
static void s_sha384_final(unsigned char *o, s_digest_state *s) {
    SHA384_Final(o, &s->sha512);
}
static void s_sha512_init(s_digest_state *s) {
    SHA512_Init(&s->sha512);
}
static void s_sha512_update(s_digest_state *s, const void *d, size_t n) {
    SHA512_Update(&s->sha512, d, n);
}
static void s_sha512_final(unsigned char *o, s_digest_state *s) {
    SHA512_Final(o, &s->sha512);
}

/* Indexed by CCHmacAlgorithm. */
static const struct s_hmac_alg s_algs[] = {
    [kCCHmacAlgSHA1] = {20, 64, s_sha1_init, s_sha1_update, s_sha1_final},
    [kCCHmacAlgMD5] = {16, 64, s_md5_init, s_md5_update, s_md5_final},
    [kCCHmacAlgSHA256] = {32, 64, s_sha256_init, s_sha256_update, s_sha256_final},
    [kCCHmacAlgSHA384] = {48, 128, s_sha384_init, s_sha384_update, s_sha384_final},
    [kCCHmacAlgSHA512] = {64, 128, s_sha512_init, s_sha512_update, s_sha512_final},
    [kCCHmacAlgSHA224] = {28, 64, s_sha224_init, s_sha224_update, s_sha224_final},
};

void CCHmacInit(CCHmacContext *ctx, CCHmacAlgorithm algorithm, const void *key, size_t keyLength) {
    struct s_hmac_state *st = (struct s_hmac_state *)ctx->opaque;
    /* Clearing first leaves alg NULL, so the early return for an algorithm outside the table
       yields a context that later calls ignore. */
    memset(st, 0, sizeof(*st));
    if (algorithm >= sizeof(s_algs) / sizeof(s_algs[0])) {
        return;
    }
    const struct s_hmac_alg *alg = &s_algs[algorithm];
    unsigned char block[128];
    memset(block, 0, sizeof(block));
    /* A key longer than a block is replaced by its digest, and a shorter one is padded with zeros.
       With SHA-256 a 100-byte key becomes 32 digest bytes and 32 zeros; with SHA-512, whose block
       is 128, the same key is copied unchanged. */
    if (keyLength > alg->block_len) {
        s_digest_state k;
        alg->init(&k);
        alg->update(&k, key, keyLength);
        alg->final(block, &k);
        OPENSSL_cleanse(&k, sizeof(k));
    } else if (keyLength > 0) {
        memcpy(block, key, keyLength);
    }
    for (size_t i = 0; i < alg->block_len; ++i) {
        block[i] ^= 0x36;
    }
    alg->init(&st->inner);
    alg->update(&st->inner, block, alg->block_len);
    for (size_t i = 0; i < alg->block_len; ++i) {
        /* Removes the inner pad and applies the outer one in a single step: key byte 0x01 was
           turned into 0x37, and 0x37 ^ 0x6a gives 0x5d, which is 0x01 ^ 0x5c. */
        block[i] ^= 0x36 ^ 0x5c;
    }
    alg->init(&st->outer);
    alg->update(&st->outer, block, alg->block_len);
    OPENSSL_cleanse(block, sizeof(block));
    st->alg = alg;
}

void CCHmacUpdate(CCHmacContext *ctx, const void *data, size_t dataLength) {
    struct s_hmac_state *st = (struct s_hmac_state *)ctx->opaque;
    if (st->alg == NULL || dataLength == 0) {
        return;
    }
    st->alg->update(&st->inner, data, dataLength);
}

void CCHmacFinal(CCHmacContext *ctx, void *macOut) {
    struct s_hmac_state *st = (struct s_hmac_state *)ctx->opaque;
    /* With no algorithm set, macOut is left unwritten. */
    if (st->alg == NULL) {
        return;
    }
    unsigned char inner[64];
    st->alg->final(inner, &st->inner);
    /* The outer digest already holds its key block, so adding the inner result completes the HMAC
       construction. */
    st->alg->update(&st->outer, inner, st->alg->digest_len);
    st->alg->final((unsigned char *)macOut, &st->outer);
    OPENSSL_cleanse(inner, sizeof(inner));
    /* Besides wiping the digest states this clears alg, so a further Update or Final does nothing
       until the next Init. */
    OPENSSL_cleanse(st, sizeof(*st));
}

void CCHmac(
    CCHmacAlgorithm algorithm, const void *key, size_t keyLength, const void *data, size_t dataLength, void *macOut) {
    CCHmacContext ctx;
    CCHmacInit(&ctx, algorithm, key, keyLength);
    CCHmacUpdate(&ctx, data, dataLength);
    CCHmacFinal(&ctx, macOut);
}
