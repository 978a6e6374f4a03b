#include <tav/http/http.h>

#include <tav/common/thread.h>
#include <tav/compression/compression.h>
#include <tav/io/io.h>

#include <stdbool.h>

static bool s_http_library_initialized = false;

void tav_http_library_init(struct tav_allocator *allocator) {
    if (s_http_library_initialized) {
        return;
    }
    s_http_library_initialized = true;
    tav_io_library_init(allocator);
    tav_compression_library_init(allocator);
}

void tav_http_library_clean_up(void) {
    if (!s_http_library_initialized) {
        return;
    }
    s_http_library_initialized = false;
    tav_thread_join_all_managed();
    tav_compression_library_clean_up();
    tav_io_library_clean_up();
}
