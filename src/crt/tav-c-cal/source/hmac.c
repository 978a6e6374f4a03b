/*
 * Computes keyed SHA-256 message authentication codes, either step by step or in one call. A
 * replaceable static factory binds the secret when the object is created; data and the result then
 * pass through the object's vtable, in the order update, finalize, destroy. The factory pointer
 * has no lock, so set it before other threads use it.
 */
#include <tav/cal/hmac.h>

#include <tav/common/assert.h>

#include <string.h>

static tav_hmac_new_fn *s_sha256_hmac_new_fn = tav_sha256_hmac_default_new;

struct tav_hmac *tav_sha256_hmac_new(struct tav_allocator *allocator, const struct tav_byte_cursor *secret) {
    return s_sha256_hmac_new_fn(allocator, secret);
}

void tav_set_sha256_hmac_new_fn(tav_hmac_new_fn *fn) {
    s_sha256_hmac_new_fn = fn;
}

void tav_hmac_destroy(struct tav_hmac *hmac) {
    TAV_PRECONDITION(hmac);
    hmac->vtable->destroy(hmac);
}

int tav_hmac_update(struct tav_hmac *hmac, const struct tav_byte_cursor *to_hmac) {
    TAV_PRECONDITION(hmac);
    TAV_PRECONDITION(to_hmac);
    return hmac->vtable->update(hmac, to_hmac);
}

int tav_hmac_finalize(struct tav_hmac *hmac, struct tav_byte_buf *output, size_t truncate_to) {
    TAV_PRECONDITION(hmac);
    TAV_PRECONDITION(output);
    /* Zero or a length of at least digest_size selects the full code and skips the scratch copy. */
    if (truncate_to == 0 || truncate_to >= hmac->digest_size) {
        return hmac->vtable->finalize(hmac, output);
    }
    if (output->capacity - output->len < truncate_to) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }
    /* The vtable writes the full code, so a shortened one goes through scratch, which must hold
       digest_size bytes; the caller's buffer receives just the leading truncate_to bytes. */
    uint8_t scratch[128];
    memset(scratch, 0, sizeof(scratch));
    struct tav_byte_buf scratch_buf = tav_byte_buf_from_empty_array(scratch, sizeof(scratch));
    if (hmac->vtable->finalize(hmac, &scratch_buf)) {
        return TAV_OP_ERR;
    }
    memcpy(output->buffer + output->len, scratch, truncate_to);
    output->len += truncate_to;
    tav_secure_zero(scratch, sizeof(scratch));
    return TAV_OP_SUCCESS;
}

int tav_sha256_hmac_compute(
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *secret,
    const struct tav_byte_cursor *to_hmac,
    struct tav_byte_buf *output,
    size_t truncate_to) {
    struct tav_hmac *hmac = s_sha256_hmac_new_fn(allocator, secret);
    if (hmac == NULL) {
        return TAV_OP_ERR;
    }
    if (tav_hmac_update(hmac, to_hmac)) {
        tav_hmac_destroy(hmac);
        return TAV_OP_ERR;
    }
    /* The result is kept so that the object is destroyed whether or not finalizing succeeds. */
    int result = tav_hmac_finalize(hmac, output, truncate_to);
    tav_hmac_destroy(hmac);
    return result;
}
