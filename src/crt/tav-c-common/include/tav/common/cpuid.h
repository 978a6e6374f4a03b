#ifndef TAV_COMMON_CPUID_H
#define TAV_COMMON_CPUID_H
/*
 * Processor feature detection (x86-64, CPUID). tav_cpu_has_feature runs CPUID on every call;
 * callers that ask often keep the answer. tav_common_private_has_avx2 is the base64 coder's
 * cached choice of its vector path. Thread-safe (the cache is a single int; a race at the first
 * call only repeats the same computation).
 */
#include <tav/common/macros.h>

#include <stdbool.h>
#include <stdint.h>

TAV_EXTERN_C_BEGIN

enum tav_cpu_feature_name {
    TAV_CPU_FEATURE_CLMUL = 0,
    TAV_CPU_FEATURE_SSE_4_1 = 1,
    TAV_CPU_FEATURE_SSE_4_2 = 2,
    TAV_CPU_FEATURE_AVX2 = 3,
    TAV_CPU_FEATURE_AVX512 = 4,
    TAV_CPU_FEATURE_CRC32 = 5,
    TAV_CPU_FEATURE_BMI2 = 6,
    TAV_CPU_FEATURE_COUNT = 7,
};

/* Executes CPUID(leaf, subleaf); abcd receives EAX, EBX, ECX, EDX. */
void tav_run_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t *abcd);

/* True when the processor has the feature. AVX2 also needs AVX and the operating system's
 * saving of the 256-bit register state (OSXSAVE and XGETBV). CRC32 is always false here.
 * A feature number outside the enumeration is a fatal assertion. */
bool tav_cpu_has_feature(enum tav_cpu_feature_name feature_name);

/* Whether the base64 coder uses its AVX2 path; decided once per process. The environment
 * variable "TAV_COMMON_AVX2" set to a value that reads as 0 turns the path off; any other value
 * leaves the decision to the processor (it can never turn the path on where the processor or the
 * operating system lacks it). */
bool tav_common_private_has_avx2(void);

/* The decision rule itself: env_value is the variable's text or null when unset. */
bool tav_common_private_avx2_choice(const char *env_value, bool processor_has_avx2);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_CPUID_H */
