#ifndef TAV_CAL_HMAC_H
#define TAV_CAL_HMAC_H
/*
 * HMAC-SHA256 behind the same object interface as the digests (hash.h): created good, updated, finalized
 * once, destroyed; a replaceable process-wide constructor starts at the platform implementation.
 *
 * Thread safety: an object is used by one thread at a time.
 */
#include <tav/cal/cal.h>
#include <tav/common/byte_buf.h>

#include <stdbool.h>
#include <stddef.h>

TAV_EXTERN_C_BEGIN

#define TAV_SHA256_HMAC_LEN 32

struct tav_hmac;

struct tav_hmac_vtable {
    const char *alg_name;
    const char *provider;
    void (*destroy)(struct tav_hmac *hmac);
    int (*update)(struct tav_hmac *hmac, const struct tav_byte_cursor *to_hmac);
    int (*finalize)(struct tav_hmac *hmac, struct tav_byte_buf *output);
};

struct tav_hmac {
    struct tav_allocator *allocator;
    struct tav_hmac_vtable *vtable;
    size_t digest_size;
    bool good;
    void *impl;
};

typedef struct tav_hmac *(tav_hmac_new_fn)(struct tav_allocator *allocator, const struct tav_byte_cursor *secret);

struct tav_hmac *tav_sha256_hmac_new(struct tav_allocator *allocator, const struct tav_byte_cursor *secret);
struct tav_hmac *tav_sha256_hmac_default_new(struct tav_allocator *allocator, const struct tav_byte_cursor *secret);
void tav_set_sha256_hmac_new_fn(tav_hmac_new_fn *fn);

void tav_hmac_destroy(struct tav_hmac *hmac);
int tav_hmac_update(struct tav_hmac *hmac, const struct tav_byte_cursor *to_hmac);
int tav_hmac_finalize(struct tav_hmac *hmac, struct tav_byte_buf *output, size_t truncate_to);

int tav_sha256_hmac_compute(
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *secret,
    const struct tav_byte_cursor *to_hmac,
    struct tav_byte_buf *output,
    size_t truncate_to);

TAV_EXTERN_C_END

#endif /* TAV_CAL_HMAC_H */
