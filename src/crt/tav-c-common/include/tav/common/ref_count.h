#ifndef TAV_COMMON_REF_COUNT_H
#define TAV_COMMON_REF_COUNT_H
/*
 * The reference count embedded in shared runtime objects: it starts at one owner, and the release
 * that drops it to zero calls the object's destroy function, once, on the releasing thread.
 *
 * Thread safety: acquire and release are single atomic read-modify-write operations with full
 * ordering. Acquiring after the count reached zero is a caller error.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void(tav_simple_completion_callback)(void *);

struct tav_ref_count {
    /* Changed only through atomic operations. */
    uint64_t ref_count;
    void *object;
    tav_simple_completion_callback *on_zero_fn;
};

/* Count 1; `object` is handed to `on_zero_fn` when the count drops to zero. */
void tav_ref_count_init(struct tav_ref_count *ref_count, void *object, tav_simple_completion_callback *on_zero_fn);

/* Adds one; returns the object. */
void *tav_ref_count_acquire(struct tav_ref_count *ref_count);

/* Subtracts one and returns the new count; the release that reaches zero calls on_zero_fn. */
size_t tav_ref_count_release(struct tav_ref_count *ref_count);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_REF_COUNT_H */
