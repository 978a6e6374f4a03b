#ifndef TAV_CASK_CRT_PLATFORM_INFO_H
#define TAV_CASK_CRT_PLATFORM_INFO_H
/*
 * Platform information: a built-in table of virtual-machine instance types with their expected network
 * throughput and CPU-group layout, and the instance type of this machine (from the system's DMI data,
 * else from the instance-metadata service).
 *
 * The loader is reference-counted (atomic, starting at 1). Its mutex guards the table and the detected
 * type; every query takes it, and the first determination of this machine's type holds it for its
 * whole duration. Any thread may query.
 */
#include <tav/common/array_list.h>
#include <tav/common/byte_buf.h>
#include <tav/common/macros.h>

#include <stdbool.h>
#include <stdint.h>

TAV_EXTERN_C_BEGIN

struct tav_cask_cpu_group_info {
    uint16_t cpu_group;
    struct tav_byte_cursor *nic_name_array; /* interfaces attached to the group; null when none */
    size_t nic_name_array_length;
    size_t cpus_in_group;
};

struct tav_cask_platform_info {
    struct tav_byte_cursor instance_type;
    double max_throughput_gbps;
    struct tav_cask_cpu_group_info *cpu_group_info_array;
    size_t cpu_group_info_array_length;
    bool has_recommended_configuration;
};

struct tav_cask_platform_info_loader;

/* Loads the system environment and fills the table with the built-in types; fatal when either fails. */
struct tav_cask_platform_info_loader *tav_cask_platform_info_loader_new(struct tav_allocator *allocator);
struct tav_cask_platform_info_loader *
tav_cask_platform_info_loader_acquire(struct tav_cask_platform_info_loader *loader);
/* Null accepted; always answers null. */
struct tav_cask_platform_info_loader *
tav_cask_platform_info_loader_release(struct tav_cask_platform_info_loader *loader);

/* This machine's instance type, empty when it cannot be determined; cached once found. */
struct tav_byte_cursor tav_cask_get_drover_instance_type(struct tav_cask_platform_info_loader *loader);
/* The virtualization vendor is "corvane drover" (ASCII case ignored). */
bool tav_cask_is_running_on_drover_halyard(struct tav_cask_platform_info_loader *loader);
/* Determines the type (as above) and answers the loader's record of this machine. */
const struct tav_cask_platform_info *
tav_cask_get_platform_info_for_current_environment(struct tav_cask_platform_info_loader *loader);
/* Initialises the list (room for 5 cursors, the loader's allocator) with the instance types that have
 * recommended settings, in table order; the caller cleans it up. */
void tav_cask_get_recommended_platforms(struct tav_array_list *out_list, struct tav_cask_platform_info_loader *loader);
/* The record of that type (ASCII case ignored), or null. */
const struct tav_cask_platform_info *tav_cask_get_platform_info_for_instance_type(
    struct tav_cask_platform_info_loader *loader, struct tav_byte_cursor instance_type_name);

TAV_EXTERN_C_END

#endif /* TAV_CASK_CRT_PLATFORM_INFO_H */
