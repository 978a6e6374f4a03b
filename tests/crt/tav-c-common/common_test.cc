/*
 * Follows the library through clean-up, start and restart, and watches the error names, log
 * subject names and JSON support that come and go with it. The library's state is global to the
 * process, so the first test must leave it started for the others.
 */
#include <tav/common/common.h>

#include <gtest/gtest.h>

#include <string>

#include <tav/common/error.h>
#include <tav/common/json.h>
#include <tav/common/logging.h>

namespace {

bool JsonWorks() {
    tav_json_value *value = tav_json_value_new_from_string(tav_default_allocator(), tav_byte_cursor_from_c_str("[1]"));
    bool ok = value != nullptr && tav_json_get_array_size(value) == 1;
    tav_json_value_destroy(value);
    return ok;
}

TEST(CommonLibraryTest, StartStopRegistersAndUnregisters) {
    tav_common_library_clean_up();
    tav_common_library_clean_up(); /* a clean-up without start-up does nothing */
    EXPECT_STREQ("Unknown Error Code", tav_error_name(1));
    EXPECT_STREQ("Unknown", tav_log_subject_name(1));

    // A second round proves that the library can be started again after a clean-up. Start-up is
    // not counted: two init calls are undone by one clean-up.
    for (int round = 0; round < 2; ++round) {
        tav_common_library_init(tav_default_allocator());
        tav_common_library_init(tav_default_allocator());
        EXPECT_STREQ("TAV_ERROR_OOM", tav_error_name(1));
        EXPECT_STREQ("task-scheduler", tav_log_subject_name(1));
        EXPECT_STREQ("tav-c-common", tav_log_subject_name(0));
        // Subject 7 has a name while 8 is already unknown, which pins the end of the registered
        // range.
        EXPECT_STREQ("test", tav_log_subject_name(7));
        EXPECT_STREQ("Unknown", tav_log_subject_name(8));
        EXPECT_TRUE(JsonWorks());
        tav_common_fatal_assert_library_initialized();

        tav_common_library_clean_up();
        EXPECT_STREQ("Unknown Error Code", tav_error_name(1));
        EXPECT_STREQ("Unknown", tav_log_subject_name(1));
    }
    tav_common_library_init(tav_default_allocator());
}

TEST(CommonLibraryTest, UseBeforeStartEndsTheProcess) {
    // The block runs in a child process, so its clean-up does not affect the tests in this one.
    // The expected text is a regular expression, hence the escaped brackets and dot.
    EXPECT_DEATH(
        {
            tav_common_library_clean_up();
            tav_common_fatal_assert_library_initialized();
        },
        "tav_common_library_init\\(\\) must be called before using any functionality in tav-c-common\\.");
}

} // namespace
