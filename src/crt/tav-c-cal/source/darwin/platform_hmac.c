/* HMAC-SHA256 over the platform's HMAC calls: one block holds the object and the platform context. */
#include <tav/cal/hmac.h>

#include <tav/common/assert.h>

#include <platform/common_hmac.h>

/* The object comes first, so its address is also that of the block, and releasing it releases the
   context as well. */
struct s_sha256_hmac {
    struct tav_hmac hmac;
    CCHmacContext ctx;
};

static void s_destroy(struct tav_hmac *hmac) {
    struct tav_allocator *allocator = hmac->allocator;
    /* Wipes the state derived from the secret. The allocator was read beforehand because this
       clears that field too. */
    tav_secure_zero(hmac->impl, sizeof(struct s_sha256_hmac));
    tav_mem_release(allocator, hmac);
}

static int s_update(struct tav_hmac *hmac, const struct tav_byte_cursor *input) {
    if (!hmac->good) {
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    struct s_sha256_hmac *self = hmac->impl;
    CCHmacUpdate(&self->ctx, input->ptr, input->len);
    return TAV_OP_SUCCESS;
}

static int s_finalize(struct tav_hmac *hmac, struct tav_byte_buf *output) {
    if (!hmac->good) {
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    /* Checked before the context is used, so after this error the object is still good and
       finalize can be repeated with more room. */
    if (output->capacity - output->len < hmac->digest_size) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }
    struct s_sha256_hmac *self = hmac->impl;
    /* Writes 32 bytes at the end of the used part without checking the room itself, hence the test
       above. */
    CCHmacFinal(&self->ctx, output->buffer + output->len);
    hmac->good = false;
    output->len += hmac->digest_size;
    return TAV_OP_SUCCESS;
}

static struct tav_hmac_vtable s_vtable = {
    .alg_name = "SHA256 HMAC",
    .provider = "CommonCrypto",
    .destroy = s_destroy,
    .update = s_update,
    .finalize = s_finalize,
};

struct tav_hmac *tav_sha256_hmac_default_new(struct tav_allocator *allocator, const struct tav_byte_cursor *secret) {
    TAV_PRECONDITION(allocator);
    TAV_PRECONDITION(secret);
    struct s_sha256_hmac *self = tav_mem_calloc(allocator, 1, sizeof(struct s_sha256_hmac));
    self->hmac.allocator = allocator;
    self->hmac.vtable = &s_vtable;
    self->hmac.digest_size = TAV_SHA256_HMAC_LEN;
    self->hmac.good = true;
    self->hmac.impl = self;
    /* The secret is worked into the context here, so the caller's bytes are not needed after this
       call. */
    CCHmacInit(&self->ctx, kCCHmacAlgSHA256, secret->ptr, secret->len);
    return &self->hmac;
}
