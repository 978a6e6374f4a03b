/* Clocks: clock_gettime looked up once by name, gettimeofday when it is absent. */
#define _GNU_SOURCE
#include <tav/common/clock.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/time.h>
#include <time.h>

typedef int(s_gettime_fn_type)(clockid_t, struct timespec *);

/* Stays NULL when the symbol is not found, and s_read_clock takes that as the sign to use
   gettimeofday. */
static s_gettime_fn_type *s_gettime_fn = NULL;
static pthread_once_t s_thread_once_flag = PTHREAD_ONCE_INIT;

static void s_do_osx_loads(void) {
    s_gettime_fn = (s_gettime_fn_type *)dlsym(RTLD_DEFAULT, "clock_gettime");
}

static int s_read_clock(clockid_t clock_id, uint64_t *timestamp) {
    /* pthread_once makes the lookup run a single time and finish before any caller reads the
       pointer, so the read below needs no lock. */
    pthread_once(&s_thread_once_flag, s_do_osx_loads);
    if (s_gettime_fn) {
        struct timespec ts;
        if (s_gettime_fn(clock_id, &ts) != 0) {
            return tav_raise_error(TAV_ERROR_CLOCK_FAILURE);
        }
        *timestamp = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
        return TAV_OP_SUCCESS;
    }
    /* The fallback takes no clock id, so both public clocks then read the same wall time in
       microsecond steps. 5 s and 250 us become 5000250000 ns. */
    struct timeval tv;
    if (gettimeofday(&tv, NULL) != 0) {
        return tav_raise_error(TAV_ERROR_CLOCK_FAILURE);
    }
    *timestamp = (uint64_t)tv.tv_sec * 1000000000ull + (uint64_t)tv.tv_usec * 1000ull;
    return TAV_OP_SUCCESS;
}

int tav_high_res_clock_get_ticks(uint64_t *timestamp) {
    return s_read_clock(CLOCK_MONOTONIC_RAW, timestamp);
}

int tav_sys_clock_get_ticks(uint64_t *timestamp) {
    return s_read_clock(CLOCK_REALTIME, timestamp);
}

/* Converts a tick count between two frequencies, rounding down, and returns UINT64_MAX when the
   result does not fit. Both frequencies must be nonzero since they are used as divisors. */
uint64_t
tav_timestamp_convert_u64(uint64_t ticks, uint64_t old_frequency, uint64_t new_frequency, uint64_t *remainder) {
    TAV_FATAL_PRECONDITION(old_frequency > 0 && new_frequency > 0);
    if (remainder) {
        *remainder = 0;
    }
    if (old_frequency == new_frequency) {
        return ticks;
    }
    /* Exact ratio downwards: 1500 ticks at 1000 per second to 1 per second gives 1, with remainder
       500 in old ticks. */
    if (old_frequency > new_frequency && old_frequency % new_frequency == 0) {
        uint64_t ratio = old_frequency / new_frequency;
        if (remainder) {
            *remainder = ticks % ratio;
        }
        return ticks / ratio;
    }
    /* Exact ratio upwards loses nothing, so the remainder stays 0. */
    if (new_frequency > old_frequency && new_frequency % old_frequency == 0) {
        uint64_t ratio = new_frequency / old_frequency;
        uint64_t result;
        if (__builtin_mul_overflow(ticks, ratio, &result)) {
            return UINT64_MAX;
        }
        return result;
    }
    /* General case: split into whole seconds and the rest to avoid overflow. */
    uint64_t seconds = ticks / old_frequency;
    /* 8 ticks at 3 per second to 2 per second: 2 whole seconds give 4, the remaining 2 ticks give
       2 * 2 / 3 = 1, so the result is 5. */
    uint64_t rest = ticks % old_frequency;
    uint64_t whole;
    if (__builtin_mul_overflow(seconds, new_frequency, &whole)) {
        return UINT64_MAX;
    }
    /* The product can exceed 64 bits. The quotient cannot, because rest is below old_frequency and
       the fraction thus stays below new_frequency. */
    unsigned __int128 part = (unsigned __int128)rest * new_frequency;
    uint64_t fraction = (uint64_t)(part / old_frequency);
    if (remainder) {
        *remainder = (uint64_t)(part % old_frequency);
    }
    uint64_t result;
    if (__builtin_add_overflow(whole, fraction, &result)) {
        return UINT64_MAX;
    }
    return result;
}

uint64_t tav_timestamp_convert(
    uint64_t timestamp, enum tav_timestamp_unit convert_from, enum tav_timestamp_unit convert_to, uint64_t *remainder) {
    /* The enum values serve directly as ticks per second. */
    return tav_timestamp_convert_u64(timestamp, (uint64_t)convert_from, (uint64_t)convert_to, remainder);
}
