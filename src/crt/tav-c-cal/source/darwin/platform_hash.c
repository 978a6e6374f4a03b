/* Digests over the platform's digest calls: one block holds the object and the platform context. */
#include <tav/cal/hash.h>

#include <tav/common/assert.h>

#include <platform/common_digest.h>

#include <stdint.h>

/* Inputs longer than the platform's 32-bit length are fed in pieces. */
#define S_MAX_PIECE ((size_t)UINT32_MAX)

/* The public object is the first member, so a pointer to it is also the address of the whole
   block. The two records below have the same layout, which is what lets one destroy function serve
   all three. */
struct s_md5 {
    struct tav_hash hash;
    CC_MD5_CTX ctx;
};

struct s_sha1 {
    struct tav_hash hash;
    CC_SHA1_CTX ctx;
};

struct s_sha256 {
    struct tav_hash hash;
    CC_SHA256_CTX ctx;
};

/* Shared by the three algorithms. The digest size tells which record the block is: 16 means s_md5,
   20 means s_sha1, and anything else is taken as s_sha256. A further algorithm with its own
   context type needs its own case here, or the wrong number of bytes is wiped. */
static void s_destroy(struct tav_hash *hash) {
    /* The block is the object itself; the digest state is wiped before release. */
    size_t size = hash->digest_size == TAV_MD5_LEN    ? sizeof(struct s_md5)
                  : hash->digest_size == TAV_SHA1_LEN ? sizeof(struct s_sha1)
                                                      : sizeof(struct s_sha256);
    /* Read out first, because the wipe below also clears the allocator field inside the block. */
    struct tav_allocator *allocator = hash->allocator;
    tav_secure_zero(hash->impl, size);
    /* Releases the platform context too, since it lies in the same block as the object. */
    tav_mem_release(allocator, hash);
}

/* Runs before the platform context is touched, so a refused finalize changes neither the context
   nor the output, and the caller can try again with a larger buffer. */
static int s_check_finalize(struct tav_hash *hash, struct tav_byte_buf *output) {
    if (!hash->good) {
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    /* Compares the free space, not the whole capacity. With capacity 40 and 10 bytes already used,
       30 are free: a 20-byte SHA-1 digest fits, a 32-byte SHA-256 digest gives the short buffer
       error. The subtraction relies on len not being above capacity. */
    if (output->capacity - output->len < hash->digest_size) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }
    return TAV_OP_SUCCESS;
}

/* Generates update, finalize, the vtable and the public constructor for one algorithm. Update
   loops because the platform length is 32 bits: 5368709120 bytes go in as one piece of 4294967295
   and one of 1073741825, and an empty input makes no platform call at all. Finalize writes
   straight into the output's free space, then clears good, since the finished context cannot take
   more data, and only then grows len. The constructor points impl back at the block, which update,
   finalize and destroy all rely on. */
#define S_DEFINE_DIGEST(NAME, TYPE, PREFIX, ALG, LEN)                                                                  \
    static int s_##NAME##_update(struct tav_hash *hash, const struct tav_byte_cursor *input) {                         \
        if (!hash->good) {                                                                                             \
            return tav_raise_error(TAV_ERROR_INVALID_STATE);                                                           \
        }                                                                                                              \
        struct TYPE *self = hash->impl;                                                                                \
        const uint8_t *p = input->ptr;                                                                                 \
        size_t left = input->len;                                                                                      \
        while (left > 0) {                                                                                             \
            size_t piece = left < S_MAX_PIECE ? left : S_MAX_PIECE;                                                    \
            PREFIX##_Update(&self->ctx, p, (CC_LONG)piece);                                                            \
            p += piece;                                                                                                \
            left -= piece;                                                                                             \
        }                                                                                                              \
        return TAV_OP_SUCCESS;                                                                                         \
    }                                                                                                                  \
    static int s_##NAME##_finalize(struct tav_hash *hash, struct tav_byte_buf *output) {                               \
        if (s_check_finalize(hash, output)) {                                                                          \
            return TAV_OP_ERR;                                                                                         \
        }                                                                                                              \
        struct TYPE *self = hash->impl;                                                                                \
        PREFIX##_Final(output->buffer + output->len, &self->ctx);                                                      \
        hash->good = false;                                                                                            \
        output->len += hash->digest_size;                                                                              \
        return TAV_OP_SUCCESS;                                                                                         \
    }                                                                                                                  \
    static struct tav_hash_vtable s_##NAME##_vtable = {                                                                \
        .alg_name = ALG,                                                                                               \
        .provider = "CommonCrypto",                                                                                    \
        .destroy = s_destroy,                                                                                          \
        .update = s_##NAME##_update,                                                                                   \
        .finalize = s_##NAME##_finalize,                                                                               \
    };                                                                                                                 \
    struct tav_hash *tav_##NAME##_default_new(struct tav_allocator *allocator) {                                       \
        TAV_PRECONDITION(allocator);                                                                                   \
        struct TYPE *self = tav_mem_calloc(allocator, 1, sizeof(struct TYPE));                                         \
        self->hash.allocator = allocator;                                                                              \
        self->hash.vtable = &s_##NAME##_vtable;                                                                        \
        self->hash.digest_size = LEN;                                                                                  \
        self->hash.good = true;                                                                                        \
        self->hash.impl = self;                                                                                        \
        PREFIX##_Init(&self->ctx);                                                                                     \
        return &self->hash;                                                                                            \
    }

/* PREFIX is pasted onto _Init, _Update and _Final, so CC_MD5 selects CC_MD5_Init and so on. NAME
   forms the function names, here tav_md5_default_new. LEN must be the size the platform writes,
   because the room check and the growth of the output both use it. */
S_DEFINE_DIGEST(md5, s_md5, CC_MD5, "MD5", TAV_MD5_LEN)
S_DEFINE_DIGEST(sha1, s_sha1, CC_SHA1, "SHA1", TAV_SHA1_LEN)
S_DEFINE_DIGEST(sha256, s_sha256, CC_SHA256, "SHA256", TAV_SHA256_LEN)
