/*
 * Ties the library's start and stop to one static flag. Start-up brings up the common library
 * before registering the error table, and clean-up works in reverse, unregistering the table while
 * the common library is still running.
 */
#include <tav/compression/compression.h>

#include <tav/common/common.h>

#include <stdbool.h>

#define S_DEFINE_ERROR(C, ES) TAV_DEFINE_ERROR_INFO(C, ES, "tav-c-compression")

static struct tav_error_info s_errors[] = {
    S_DEFINE_ERROR(TAV_ERROR_COMPRESSION_UNKNOWN_SYMBOL, "Compression encountered an unknown symbol."),
};

/* Registering and unregistering both pass this same object, so it needs static storage. */
static struct tav_error_info_list s_error_list = {
    .error_list = s_errors,
    .count = TAV_ARRAY_SIZE(s_errors),
};

static bool s_compression_library_initialized = false;

void tav_compression_library_init(struct tav_allocator *alloc) {
    if (s_compression_library_initialized) {
        return;
    }
    s_compression_library_initialized = true;
    tav_common_library_init(alloc);
    tav_register_error_info(&s_error_list);
}

void tav_compression_library_clean_up(void) {
    if (!s_compression_library_initialized) {
        return;
    }
    s_compression_library_initialized = false;
    tav_unregister_error_info(&s_error_list);
    tav_common_library_clean_up();
}
