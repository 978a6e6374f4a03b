#ifndef TAV_CAL_HASH_H
#define TAV_CAL_HASH_H
/*
 * Message digests (MD5, SHA-1, SHA-256) behind one object interface, so that the implementation can be
 * replaced: each algorithm has a process-wide constructor that starts at the platform implementation
 * and may be swapped once at start-up by the embedding program.
 *
 * An object is created good, takes any number of updates and is finalized once; after that update and
 * finalize raise TAV_ERROR_INVALID_STATE. A finalize without room for the digest raises
 * TAV_ERROR_SHORT_BUFFER, leaves the output unchanged and the object good. The caller destroys every
 * object it creates.
 *
 * Thread safety: an object is used by one thread at a time; replacing a constructor while other
 * threads create objects is not supported.
 */
#include <tav/cal/cal.h>
#include <tav/common/byte_buf.h>

#include <stdbool.h>
#include <stddef.h>

TAV_EXTERN_C_BEGIN

#define TAV_SHA256_LEN 32
#define TAV_SHA1_LEN 20
#define TAV_MD5_LEN 16

struct tav_hash;

struct tav_hash_vtable {
    const char *alg_name;
    const char *provider;
    /* Releases the object's memory. */
    void (*destroy)(struct tav_hash *hash);
    /* Adds bytes; TAV_ERROR_INVALID_STATE once finalized. */
    int (*update)(struct tav_hash *hash, const struct tav_byte_cursor *to_hash);
    /* Appends digest_size bytes within the output's free capacity and ends the object's good state. */
    int (*finalize)(struct tav_hash *hash, struct tav_byte_buf *output);
};

struct tav_hash {
    struct tav_allocator *allocator;
    struct tav_hash_vtable *vtable;
    size_t digest_size;
    bool good;
    void *impl;
};

typedef struct tav_hash *(tav_hash_new_fn)(struct tav_allocator *allocator);

/* Through the current replaceable constructors; null when the constructor gives null. */
struct tav_hash *tav_md5_new(struct tav_allocator *allocator);
struct tav_hash *tav_sha1_new(struct tav_allocator *allocator);
struct tav_hash *tav_sha256_new(struct tav_allocator *allocator);

/* The platform constructors, the initial values of the replaceable ones. */
struct tav_hash *tav_md5_default_new(struct tav_allocator *allocator);
struct tav_hash *tav_sha1_default_new(struct tav_allocator *allocator);
struct tav_hash *tav_sha256_default_new(struct tav_allocator *allocator);

void tav_set_md5_new_fn(tav_hash_new_fn *fn);
void tav_set_sha1_new_fn(tav_hash_new_fn *fn);
void tav_set_sha256_new_fn(tav_hash_new_fn *fn);

void tav_hash_destroy(struct tav_hash *hash);
int tav_hash_update(struct tav_hash *hash, const struct tav_byte_cursor *to_hash);
/* truncate_to 0 (or not below digest_size): the whole digest; else only its first truncate_to bytes. */
int tav_hash_finalize(struct tav_hash *hash, struct tav_byte_buf *output, size_t truncate_to);

/* One-shot: create, update with the whole input, truncating finalize, destroy. */
int tav_md5_compute(
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *input,
    struct tav_byte_buf *output,
    size_t truncate_to);
int tav_sha1_compute(
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *input,
    struct tav_byte_buf *output,
    size_t truncate_to);
int tav_sha256_compute(
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *input,
    struct tav_byte_buf *output,
    size_t truncate_to);

TAV_EXTERN_C_END

#endif /* TAV_CAL_HASH_H */
