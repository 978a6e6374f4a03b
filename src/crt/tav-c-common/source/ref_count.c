/*
 * Keeps an atomic count of an object's owners and runs its callback when the last owner releases
 * it; init already counts the creator as one.
 */
#include <tav/common/ref_count.h>

#include <tav/common/assert.h>

void tav_ref_count_init(struct tav_ref_count *ref_count, void *object, tav_simple_completion_callback *on_zero_fn) {
    __atomic_store_n(&ref_count->ref_count, 1, __ATOMIC_SEQ_CST);
    ref_count->object = object;
    ref_count->on_zero_fn = on_zero_fn;
}

void *tav_ref_count_acquire(struct tav_ref_count *ref_count) {
    __atomic_fetch_add(&ref_count->ref_count, 1, __ATOMIC_SEQ_CST);
    return ref_count->object;
}

size_t tav_ref_count_release(struct tav_ref_count *ref_count) {
    uint64_t old_value = __atomic_fetch_sub(&ref_count->ref_count, 1, __ATOMIC_SEQ_CST);
    TAV_FATAL_ASSERT(old_value > 0 && "refcount has gone negative");
    if (old_value == 1) {
        ref_count->on_zero_fn(ref_count->object);
    }
    /* The local copy is used because the callback may already have freed the memory that holds
       ref_count, as s_destroy_env does. */
    return (size_t)(old_value - 1);
}
