/* CPUID-based feature detection and the cached base64 vector-path choice. */
#include <tav/common/cpuid.h>

#include <tav/common/assert.h>

#include <stdlib.h>

/* Fills abcd with EAX, EBX, ECX and EDX in that order. On other processors it yields zeros, which
   makes the bit tests below answer false. */
void tav_run_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t *abcd) {
#if defined(__x86_64__) || defined(__i386__)
    uint32_t eax, ebx, ecx, edx;
    __asm__ __volatile__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(leaf), "c"(subleaf));
    abcd[0] = eax;
    abcd[1] = ebx;
    abcd[2] = ecx;
    abcd[3] = edx;
#else
    (void)leaf;
    (void)subleaf;
    abcd[0] = abcd[1] = abcd[2] = abcd[3] = 0;
#endif
}

/* Leaf 0 reports the highest supported basic leaf in EAX. */
static uint32_t s_max_leaf(void) {
    uint32_t abcd[4];
    tav_run_cpuid(0, 0, abcd);
    return abcd[0];
}

static bool s_leaf1_ecx_bit(int bit) {
    uint32_t abcd[4];
    tav_run_cpuid(1, 0, abcd);
    return (abcd[2] & (1u << bit)) != 0;
}

static bool s_leaf7_ebx_bit(int bit) {
    /* Asking for a leaf above the maximum can return another leaf's data, so bit tests on it would
       mean nothing. */
    if (s_max_leaf() < 7) {
        return false;
    }
    uint32_t abcd[4];
    tav_run_cpuid(7, 0, abcd);
    return (abcd[1] & (1u << bit)) != 0;
}

static bool s_has_clmul(void) {
    return s_leaf1_ecx_bit(1);
}

static bool s_has_sse41(void) {
    return s_leaf1_ecx_bit(19);
}

static bool s_has_sse42(void) {
    return s_leaf1_ecx_bit(20);
}

/* The operating system saves and restores the XMM and YMM registers (XCR0 bits 1 and 2). */
static bool s_os_saves_ymm(void) {
#if defined(__x86_64__) || defined(__i386__)
    if (!s_leaf1_ecx_bit(27)) { /* OSXSAVE: XGETBV is usable */
        return false;
    }
    uint32_t xcr0_lo, xcr0_hi;
    /* With ECX 0 this reads XCR0. The instruction faults unless OSXSAVE is set, so the test above
       must come first. */
    __asm__ __volatile__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    (void)xcr0_hi;
    /* Both bits are required: 0x7 passes, while 0x3 has XMM state alone and fails. */
    return (xcr0_lo & 0x6u) == 0x6u;
#else
    return false;
#endif
}

/* Needs the AVX2 bit, the AVX bit and operating system support; without saved YMM state, a context
   switch would lose the upper register halves. */
static bool s_has_avx2(void) {
    return s_leaf7_ebx_bit(5) && s_leaf1_ecx_bit(28) && s_os_saves_ymm();
}

static bool s_has_avx512(void) {
    return s_leaf7_ebx_bit(16);
}

static bool s_has_bmi2(void) {
    return s_leaf7_ebx_bit(8);
}

typedef bool(s_feature_test_fn)(void);

/* Indexed by feature; a NULL entry means there is no test, and tav_cpu_has_feature then answers
   false. */
static s_feature_test_fn *const s_feature_tests[TAV_CPU_FEATURE_COUNT] = {
    [TAV_CPU_FEATURE_CLMUL] = s_has_clmul,
    [TAV_CPU_FEATURE_SSE_4_1] = s_has_sse41,
    [TAV_CPU_FEATURE_SSE_4_2] = s_has_sse42,
    [TAV_CPU_FEATURE_AVX2] = s_has_avx2,
    [TAV_CPU_FEATURE_AVX512] = s_has_avx512,
    [TAV_CPU_FEATURE_CRC32] = NULL,
    [TAV_CPU_FEATURE_BMI2] = s_has_bmi2,
};

bool tav_cpu_has_feature(enum tav_cpu_feature_name feature_name) {
    TAV_FATAL_PRECONDITION((int)feature_name >= 0 && (int)feature_name < TAV_CPU_FEATURE_COUNT);
    s_feature_test_fn *test = s_feature_tests[feature_name];
    return test ? test() : false;
}

bool tav_common_private_avx2_choice(const char *env_value, bool processor_has_avx2) {
    /* The environment can turn the path off but not force it on. "0" disables it, and so does text
       without a leading number, as atoi gives 0; "1" leaves the processor's answer. */
    if (env_value != NULL && atoi(env_value) == 0) {
        return false;
    }
    return processor_has_avx2;
}

/* 2: not decided yet; 0: use the AVX2 path; 1: do not. */
static int s_avx2_state = 2;

bool tav_common_private_has_avx2(void) {
    /* Relaxed order is enough because the integer stands alone. Threads racing here each work out
       an answer and store it. Once one is stored, later changes to the variable have no effect. */
    int state = __atomic_load_n(&s_avx2_state, __ATOMIC_RELAXED);
    if (state != 2) {
        return state == 0;
    }
    bool answer = tav_common_private_avx2_choice(getenv("TAV_COMMON_AVX2"), tav_cpu_has_feature(TAV_CPU_FEATURE_AVX2));
    __atomic_store_n(&s_avx2_state, answer ? 0 : 1, __ATOMIC_RELAXED);
    return answer;
}
