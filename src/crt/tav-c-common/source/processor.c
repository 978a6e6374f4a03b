/* Processor count and processor groups. */
#define _GNU_SOURCE
#include <tav/common/processor.h>

#include <tav/common/assert.h>

#include <unistd.h>

size_t tav_system_info_processor_count(void) {
    long nprocs = sysconf(_SC_NPROCESSORS_ONLN);
    TAV_FATAL_ASSERT(nprocs >= 0);
    return (size_t)nprocs;
}

uint16_t tav_get_cpu_group_count(void) {
    return 1;
}

size_t tav_get_cpu_count_for_group(uint16_t group_idx) {
    (void)group_idx;
    return tav_system_info_processor_count();
}

void tav_get_cpu_ids_for_group(uint16_t group_idx, struct tav_cpu_info *cpu_ids_array, size_t cpu_ids_array_length) {
    (void)group_idx;
    if (cpu_ids_array_length == 0) {
        return;
    }
    TAV_PRECONDITION(cpu_ids_array != NULL);
    for (size_t i = 0; i < cpu_ids_array_length; ++i) {
        cpu_ids_array[i].cpu_id = -1;
        cpu_ids_array[i].suspected_hyper_thread = false;
    }
    /* The upper half of the list is flagged; in unsigned arithmetic count / 2 - 1 wraps for a
     * count of 1, which flags nothing. */
    uint64_t half_minus_one = (uint64_t)cpu_ids_array_length / 2 - 1;
    for (size_t i = 0; i < cpu_ids_array_length; ++i) {
        cpu_ids_array[i].cpu_id = (int32_t)i;
        cpu_ids_array[i].suspected_hyper_thread = (uint64_t)i > half_minus_one;
    }
}

int tav_get_platform_build_os(void) {
    return 1;
}
