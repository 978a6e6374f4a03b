/* Routine selection: made once, on the first call of each public function. */
#include <tav/checksums/crc.h>

#include <tav/common/cpuid.h>

#include <stdatomic.h>
#include <stddef.h>

typedef uint32_t(s_crc_fn)(const uint8_t *input, int length, uint32_t previous);

/* Relaxed atomics: racing first callers store the same routine. Static storage starts out null; an
 * explicit `= NULL` would initialise a function pointer from `void *`, which not every compiler takes
 * as a constant initialiser. */
static _Atomic(s_crc_fn *) s_crc32_fn;
static _Atomic(s_crc_fn *) s_crc32c_fn;

uint32_t tav_checksums_crc32(const uint8_t *input, int length, uint32_t previous) {
    s_crc_fn *fn = atomic_load_explicit(&s_crc32_fn, memory_order_relaxed);
    if (fn == NULL) {
        fn = tav_cpu_has_feature(TAV_CPU_FEATURE_CRC32) ? tav_checksums_crc32_hw : tav_checksums_crc32_sw;
        atomic_store_explicit(&s_crc32_fn, fn, memory_order_relaxed);
    }
    return fn(input, length, previous);
}

uint32_t tav_checksums_crc32c(const uint8_t *input, int length, uint32_t previous) {
    s_crc_fn *fn = atomic_load_explicit(&s_crc32c_fn, memory_order_relaxed);
    if (fn == NULL) {
        fn = (tav_cpu_has_feature(TAV_CPU_FEATURE_SSE_4_2) || tav_cpu_has_feature(TAV_CPU_FEATURE_CRC32))
                 ? tav_checksums_crc32c_hw
                 : tav_checksums_crc32c_sw;
        atomic_store_explicit(&s_crc32c_fn, fn, memory_order_relaxed);
    }
    return fn(input, length, previous);
}
