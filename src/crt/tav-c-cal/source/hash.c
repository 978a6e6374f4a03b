/*
 * Creates, feeds and finishes MD5, SHA-1 and SHA-256 hashes through replaceable factories. Each
 * algorithm has a static function pointer that starts at a default and can be swapped by a setter;
 * the streaming constructor and the one-shot compute call both go through it. After creation a
 * hash is driven through its own vtable, in the order update, finalize, destroy. The pointers are
 * plain statics without a lock, so set them before other threads create hashes.
 */
#include <tav/cal/hash.h>

#include <tav/common/assert.h>

#include <string.h>

static tav_hash_new_fn *s_md5_new_fn = tav_md5_default_new;
static tav_hash_new_fn *s_sha1_new_fn = tav_sha1_default_new;
static tav_hash_new_fn *s_sha256_new_fn = tav_sha256_default_new;

struct tav_hash *tav_md5_new(struct tav_allocator *allocator) {
    return s_md5_new_fn(allocator);
}

struct tav_hash *tav_sha1_new(struct tav_allocator *allocator) {
    return s_sha1_new_fn(allocator);
}

struct tav_hash *tav_sha256_new(struct tav_allocator *allocator) {
    return s_sha256_new_fn(allocator);
}

/* Affects hashes created afterwards; an existing hash keeps its own vtable. The pointer is called
   without a null check. */
void tav_set_md5_new_fn(tav_hash_new_fn *fn) {
    s_md5_new_fn = fn;
}

void tav_set_sha1_new_fn(tav_hash_new_fn *fn) {
    s_sha1_new_fn = fn;
}

void tav_set_sha256_new_fn(tav_hash_new_fn *fn) {
    s_sha256_new_fn = fn;
}

void tav_hash_destroy(struct tav_hash *hash) {
    TAV_PRECONDITION(hash);
    hash->vtable->destroy(hash);
}

int tav_hash_update(struct tav_hash *hash, const struct tav_byte_cursor *to_hash) {
    TAV_PRECONDITION(hash);
    TAV_PRECONDITION(to_hash);
    return hash->vtable->update(hash, to_hash);
}

int tav_hash_finalize(struct tav_hash *hash, struct tav_byte_buf *output, size_t truncate_to) {
    TAV_PRECONDITION(hash);
    TAV_PRECONDITION(output);
    /* Zero means no truncation, and a request at or above the digest size also gets the whole
       digest, written straight into the output. */
    if (truncate_to == 0 || truncate_to >= hash->digest_size) {
        return hash->vtable->finalize(hash, output);
    }
    /* Checked before the vtable call, so a short buffer leaves the hash unfinalized. With capacity
       40, len 30 and truncate_to 16, only 10 bytes are free and the call fails. */
    if (output->capacity - output->len < truncate_to) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }
    uint8_t scratch[128];
    memset(scratch, 0, sizeof(scratch));
    struct tav_byte_buf scratch_buf = tav_byte_buf_from_empty_array(scratch, sizeof(scratch));
    if (hash->vtable->finalize(hash, &scratch_buf)) {
        return TAV_OP_ERR;
    }
    /* Appends after the existing content: a 32-byte digest cut to 16 copies scratch[0] to
       scratch[15] and raises len by 16. */
    memcpy(output->buffer + output->len, scratch, truncate_to);
    output->len += truncate_to;
    tav_secure_zero(scratch, sizeof(scratch));
    return TAV_OP_SUCCESS;
}

static int s_compute(
    tav_hash_new_fn *new_fn,
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *input,
    struct tav_byte_buf *output,
    size_t truncate_to) {
    struct tav_hash *hash = new_fn(allocator);
    if (hash == NULL) {
        return TAV_OP_ERR;
    }
    /* Once the hash exists, each way out destroys it, so the caller never has one to release. */
    if (tav_hash_update(hash, input)) {
        tav_hash_destroy(hash);
        return TAV_OP_ERR;
    }
    int result = tav_hash_finalize(hash, output, truncate_to);
    tav_hash_destroy(hash);
    return result;
}

int tav_md5_compute(
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *input,
    struct tav_byte_buf *output,
    size_t truncate_to) {
    return s_compute(s_md5_new_fn, allocator, input, output, truncate_to);
}

int tav_sha1_compute(
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *input,
    struct tav_byte_buf *output,
    size_t truncate_to) {
    return s_compute(s_sha1_new_fn, allocator, input, output, truncate_to);
}

int tav_sha256_compute(
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *input,
    struct tav_byte_buf *output,
    size_t truncate_to) {
    return s_compute(s_sha256_new_fn, allocator, input, output, truncate_to);
}
