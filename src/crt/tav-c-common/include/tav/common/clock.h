#ifndef TAV_COMMON_CLOCK_H
#define TAV_COMMON_CLOCK_H
/*
 * Clocks in unsigned 64-bit nanoseconds, and conversion between time units.
 * tav_high_res_clock_get_ticks: monotonic (raw) time; tav_sys_clock_get_ticks: wall-clock time
 * since 1970-01-01 UTC. Both raise TAV_ERROR_CLOCK_FAILURE when the platform read fails.
 * Thread-safe.
 */
#include <tav/common/error.h>

#include <stdint.h>

TAV_EXTERN_C_BEGIN

enum tav_timestamp_unit {
    TAV_TIMESTAMP_SECS = 1,
    TAV_TIMESTAMP_MILLIS = 1000,
    TAV_TIMESTAMP_MICROS = 1000000,
    TAV_TIMESTAMP_NANOS = 1000000000,
};

/* Converts between units; a result that does not fit saturates at UINT64_MAX.
 * `remainder`, when given, receives the part lost by a conversion to a coarser unit. */
uint64_t tav_timestamp_convert(
    uint64_t timestamp, enum tav_timestamp_unit convert_from, enum tav_timestamp_unit convert_to, uint64_t *remainder);

/* Same with arbitrary tick rates (ticks per second). */
uint64_t tav_timestamp_convert_u64(uint64_t ticks, uint64_t old_frequency, uint64_t new_frequency, uint64_t *remainder);

int tav_high_res_clock_get_ticks(uint64_t *timestamp);
int tav_sys_clock_get_ticks(uint64_t *timestamp);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_CLOCK_H */
