#include <tav/io/io.h>

#include <tav/cal/cal.h>
#include <tav/common/common.h>
#include <tav/common/thread.h>

#include <stdbool.h>

static bool s_io_library_initialized = false;

void tav_io_library_init(struct tav_allocator *allocator) {
    if (s_io_library_initialized) {
        return;
    }
    s_io_library_initialized = true;
    tav_common_library_init(allocator);
    tav_cal_library_init(allocator);
}

void tav_io_library_clean_up(void) {
    if (!s_io_library_initialized) {
        return;
    }
    s_io_library_initialized = false;
    tav_thread_join_all_managed();
    tav_cal_library_clean_up();
    tav_common_library_clean_up();
}
