#ifndef TAV_COMMON_SYSTEM_INFO_H
#define TAV_COMMON_SYSTEM_INFO_H
/*
 * A reference-counted description of the system the process runs on: virtualization vendor and
 * product (empty on this platform), the build platform and the processor counts.
 *
 * Thread safety: the record is immutable after loading; its reference count is atomic.
 */
#include <stddef.h>
#include <stdint.h>

#include <tav/common/allocator.h>
#include <tav/common/byte_buf.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_system_environment;

/* A new record with one reference. */
struct tav_system_environment *tav_system_environment_load(struct tav_allocator *allocator);

/* One more reference; returns env. */
struct tav_system_environment *tav_system_environment_acquire(struct tav_system_environment *env);

/* One reference less; the last frees the record. */
void tav_system_environment_release(struct tav_system_environment *env);

/* Cursors over the texts, white space trimmed at both ends; valid while the record is. */
struct tav_byte_cursor tav_system_environment_get_virtualization_vendor(const struct tav_system_environment *env);
struct tav_byte_cursor tav_system_environment_get_virtualization_product_name(const struct tav_system_environment *env);

size_t tav_system_environment_get_processor_count(struct tav_system_environment *env);
size_t tav_system_environment_get_cpu_group_count(const struct tav_system_environment *env);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_SYSTEM_INFO_H */
