/*
 * Collects facts about the host once, at load time, and serves them from a reference-counted
 * record. Loading creates the record with one reference owned by the caller, and the getters then
 * read stored fields instead of asking the system again. Releasing the last reference runs
 * s_destroy_env, which frees the record and its buffers.
 */
#define _GNU_SOURCE
#include <tav/common/system_info.h>

#include <tav/common/byte_buf.h>
#include <tav/common/logging.h>
#include <tav/common/processor.h>
#include <tav/common/ref_count.h>

struct tav_system_environment {
    struct tav_allocator *allocator;
    struct tav_ref_count ref_count;
    struct tav_byte_buf virtualization_vendor;
    struct tav_byte_buf product_name;
    int os;
    size_t cpu_count;
    uint16_t cpu_group_count;
};

/* Runs as the zero callback of ref_count. The record goes last because the buffers and the
   allocator pointer are stored inside it. */
static void s_destroy_env(void *arg) {
    struct tav_system_environment *env = arg;
    tav_byte_buf_clean_up(&env->virtualization_vendor);
    tav_byte_buf_clean_up(&env->product_name);
    tav_mem_release(env->allocator, env);
}

struct tav_system_environment *tav_system_environment_load(struct tav_allocator *allocator) {
    /* Zeroed memory makes both name buffers start out empty, so the getters and the cleanup can
       work on them from the beginning. */
    struct tav_system_environment *env = tav_mem_calloc(allocator, 1, sizeof(struct tav_system_environment));
    env->allocator = allocator;
    tav_ref_count_init(&env->ref_count, env, s_destroy_env);

    TAV_LOGF_DEBUG(
        TAV_LS_COMMON_GENERAL,
        "id=%p: platform specific environment loading is not implemented for this platform.",
        (void *)env);

    struct tav_byte_cursor vendor = tav_system_environment_get_virtualization_vendor(env);
    struct tav_byte_cursor product = tav_system_environment_get_virtualization_product_name(env);
    /* The cursor is not zero-terminated, so its length is passed as the precision, which must be
       an int. An empty cursor may carry a null pointer, replaced here by an empty string. */
    TAV_LOGF_TRACE(
        TAV_LS_COMMON_GENERAL,
        "id=%p: virtualization vendor detected as \"%.*s\"",
        (void *)env,
        (int)vendor.len,
        vendor.ptr != NULL ? (const char *)vendor.ptr : "");
    TAV_LOGF_TRACE(
        TAV_LS_COMMON_GENERAL,
        "id=%p: virtualization product name detected as \"%.*s \"",
        (void *)env,
        (int)product.len,
        product.ptr != NULL ? (const char *)product.ptr : "");

    env->os = tav_get_platform_build_os();
    env->cpu_count = tav_system_info_processor_count();
    env->cpu_group_count = tav_get_cpu_group_count();
    return env;
}

struct tav_system_environment *tav_system_environment_acquire(struct tav_system_environment *env) {
    tav_ref_count_acquire(&env->ref_count);
    return env;
}

/* After this call the caller must not use env, as it may have been freed. */
void tav_system_environment_release(struct tav_system_environment *env) {
    tav_ref_count_release(&env->ref_count);
}

/* Returns a view with whitespace trimmed from the ends, not a copy: the stored buffer stays
   unchanged, and the view is good only while a reference to env is held. */
struct tav_byte_cursor tav_system_environment_get_virtualization_vendor(const struct tav_system_environment *env) {
    struct tav_byte_cursor vendor = tav_byte_cursor_from_buf(&env->virtualization_vendor);
    return tav_byte_cursor_trim_pred(&vendor, tav_isspace);
}

struct tav_byte_cursor
tav_system_environment_get_virtualization_product_name(const struct tav_system_environment *env) {
    struct tav_byte_cursor product = tav_byte_cursor_from_buf(&env->product_name);
    return tav_byte_cursor_trim_pred(&product, tav_isspace);
}

size_t tav_system_environment_get_processor_count(struct tav_system_environment *env) {
    return env->cpu_count;
}

size_t tav_system_environment_get_cpu_group_count(const struct tav_system_environment *env) {
    return env->cpu_group_count;
}
