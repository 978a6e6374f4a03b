#ifndef TAV_COMMON_PROCESSOR_H
#define TAV_COMMON_PROCESSOR_H
/*
 * Processor count and processor groups used to place event-loop threads. There is one group
 * (no NUMA facility is used); the upper half of a group's ids is flagged as suspected
 * hyper-threads. Thread-safe.
 */
#include <tav/common/macros.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

TAV_EXTERN_C_BEGIN

struct tav_cpu_info {
    int32_t cpu_id; /* -1 when unset */
    bool suspected_hyper_thread;
};

/* Online processors. */
size_t tav_system_info_processor_count(void);
uint16_t tav_get_cpu_group_count(void);
size_t tav_get_cpu_count_for_group(uint16_t group_idx);
/* Entry i gets id i; entries from count / 2 on are flagged; count 0 touches nothing. */
void tav_get_cpu_ids_for_group(uint16_t group_idx, struct tav_cpu_info *cpu_ids_array, size_t cpu_ids_array_length);

/* The build platform identifier of this runtime: 1. */
int tav_get_platform_build_os(void);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_PROCESSOR_H */
