#ifndef TAV_COMMON_ALLOCATOR_H
#define TAV_COMMON_ALLOCATOR_H
/*
 * Allocators. Every block of memory that the runtime owns is obtained and released through a
 * tav_allocator record that the caller passes to each constructor. Running out of memory is
 * fatal: no entry point here ever returns "no memory"; the process writes one line to standard
 * error and aborts. Missing hooks, a null allocator or a zero size are programming errors and end
 * in the fatal assertion.
 *
 * Thread-safety: the entry points keep no state; they are as thread-safe as the hooks. The two
 * built-in allocators are static records over the system heap and safe from any thread.
 */
#include <tav/common/macros.h>

#include <stdbool.h>
#include <stddef.h>

TAV_EXTERN_C_BEGIN

struct tav_allocator {
    /* Required: returns a block of `size` bytes, or null when out of memory. */
    void *(*mem_acquire)(struct tav_allocator *allocator, size_t size);
    /* Required: gives a block back. */
    void (*mem_release)(struct tav_allocator *allocator, void *ptr);
    /* Optional: resizes a block from old_size to new_size (new_size > 0). */
    void *(*mem_realloc)(struct tav_allocator *allocator, void *oldptr, size_t oldsize, size_t newsize);
    /* Optional: returns a zeroed block of num x size bytes. */
    void *(*mem_calloc)(struct tav_allocator *allocator, size_t num, size_t size);
    /* The allocator's own state, for its hooks. */
    void *impl;
};

/* System heap: malloc/free/calloc; the resize hook allocates, copies and frees (never shrinks). */
struct tav_allocator *tav_default_allocator(void);
/* posix_memalign: 16-byte alignment up to 4096 bytes, 64-byte alignment above. */
struct tav_allocator *tav_aligned_allocator(void);

/* True when the record is present and has both mem_acquire and mem_release. */
bool tav_allocator_is_valid(const struct tav_allocator *allocator);

/* A block of `size` (> 0) bytes; never null. */
void *tav_mem_acquire(struct tav_allocator *allocator, size_t size);

/* A zeroed block of num x size bytes (both > 0); never null. A product that does not fit in a
 * size raises TAV_ERROR_OVERFLOW_DETECTED and then fails the fatal assertion. */
void *tav_mem_calloc(struct tav_allocator *allocator, size_t num, size_t size);

/* One block for `count` pieces: the variadic arguments are `count` pairs (void **out, size_t size).
 * Each piece starts at an 8-byte multiple. Returns null, allocating nothing, when count is 0 or all
 * sizes are 0. Release only the returned block. */
void *tav_mem_acquire_many(struct tav_allocator *allocator, size_t count, ...);

/* Gives a block back; null is ignored (the hook is not called). */
void tav_mem_release(struct tav_allocator *allocator, void *ptr);

/* Resizes *ptr from oldsize to newsize. newsize 0 releases the block and sets *ptr to null.
 * Without a resize hook, a shrink keeps the block and a growth copies and zeroes the new tail.
 * Always returns 0. */
int tav_mem_realloc(struct tav_allocator *allocator, void **ptr, size_t oldsize, size_t newsize);

/* A CoreFoundation allocator whose memory comes from `allocator` (each block carries an 8-byte size
 * header; resizing is offered only when the runtime allocator can resize). Creation failure is a
 * fatal assertion. Destroy releases it. */
struct __CFAllocator;
const struct __CFAllocator *tav_wrapped_cf_allocator_new(struct tav_allocator *allocator);
void tav_wrapped_cf_allocator_destroy(const struct __CFAllocator *allocator);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_ALLOCATOR_H */
