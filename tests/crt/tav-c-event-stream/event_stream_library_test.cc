// Event-stream library start-up: error table and log subjects, no reference counting.
#include <tav/event-stream/event_stream.h>

#include <gtest/gtest.h>

namespace {

// Two inits are undone by a single clean-up: the error texts are gone afterwards, which a
// reference count would have prevented.
TEST(EventStreamLibrary, InitTwiceCleanUpOnce) {
    tav_event_stream_library_init(tav_default_allocator());
    EXPECT_STREQ(
        "a field for the message was too large", tav_error_str(TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED));
    EXPECT_STREQ(
        "libtav-c-event-stream: TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED, a field for the message "
        "was too large",
        tav_error_debug_str(TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED));
    tav_event_stream_library_init(tav_default_allocator());
    tav_event_stream_library_clean_up();
    // The whole range is checked, so a clean-up that removed just part of the table would be
    // caught.
    for (int code = 4096; code <= 4107; ++code) {
        EXPECT_STREQ("Unknown Error Code", tav_error_str(code)) << code;
    }
    // Unlike the error texts, the log subject names can still be looked up after the clean-up.
    EXPECT_STREQ("event-stream-general", tav_log_subject_name(TAV_LS_EVENT_STREAM_GENERAL));
    EXPECT_STREQ("event-stream-rpc-client", tav_log_subject_name(TAV_LS_EVENT_STREAM_RPC_CLIENT));
}

} // namespace
