/*
 * Tests the error registry, the per-thread last error and its handlers, the errno mapping and the
 * fatal paths. A code selects a slot of 1024 entries and an index within it, so 7168 is entry 0 of
 * slot 7. Raising sets the last error of the thread and calls a handler, with the thread's own
 * taking precedence over the global one. The fixture registers the common list and clears the
 * shared handlers, so the tests do not affect one another.
 */
#include <tav/common/error.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

class ErrorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tav_register_error_info(tav_common_error_info_list());
        tav_reset_error();
    }
    void TearDown() override {
        // The handlers hold pointers to HandlerLog objects on the stack of the finished test, so
        // they must be gone before the next error is raised.
        tav_set_thread_local_error_handler_fn(nullptr, nullptr);
        tav_set_global_error_handler_fn(nullptr, nullptr);
        tav_reset_error();
    }
};

TEST_F(ErrorTest, LookupsOfKnownAndUnknownCodes) {
    EXPECT_STREQ("Success.", tav_error_str(TAV_ERROR_SUCCESS));
    EXPECT_STREQ("TAV_ERROR_OOM", tav_error_name(TAV_ERROR_OOM));
    EXPECT_STREQ("tav-c-common", tav_error_lib_name(TAV_ERROR_FILE_WRITE_FAILURE));
    EXPECT_STREQ(
        "tav-c-common: TAV_ERROR_OVERFLOW_DETECTED, Fixed size value overflow was detected.",
        tav_error_debug_str(TAV_ERROR_OVERFLOW_DETECTED));
    EXPECT_STREQ("Insufficent resources for thread.", tav_error_str(TAV_ERROR_THREAD_INSUFFICIENT_RESOURCE));
    EXPECT_EQ(59, TAV_ERROR_FILE_WRITE_FAILURE);
    // Codes start at 0, so a last code of 59 means 60 entries.
    EXPECT_EQ(60, tav_common_error_info_list()->count);

    // These are the edges: 60 is one past the common list, 1023 the end of its slot, 8192 the
    // start of slot 8, 16383 the end of slot 15, and 16384 and -1 fall outside the slots.
    for (int code : {60, 1023, 8192, 16383, 16384, -1}) {
        EXPECT_STREQ("Unknown Error Code", tav_error_str(code)) << code;
        EXPECT_STREQ("Unknown Error Code", tav_error_lib_name(code)) << code;
        EXPECT_STREQ("Unknown Error Code", tav_error_name(code)) << code;
        EXPECT_STREQ("Unknown Error Code", tav_error_debug_str(code)) << code;
    }
}

TEST_F(ErrorTest, EveryCommonEntrySitsAtItsCodeWithMatchingDebugText) {
    const tav_error_info_list *list = tav_common_error_info_list();
    for (int i = 0; i < list->count; ++i) {
        const tav_error_info &e = list->error_list[i];
        // An entry is found by its position, so a code out of order would return the text of
        // another error.
        ASSERT_EQ(i, e.error_code);
        std::string expected = std::string("tav-c-common: ") + e.literal_name + ", " + e.error_str;
        EXPECT_EQ(expected, e.debug_str);
        size_t len = std::strlen(e.error_str);
        // Ruling out an empty text keeps len - 1 below from wrapping.
        ASSERT_GT(len, 0u);
        EXPECT_EQ('.', e.error_str[len - 1]) << e.literal_name;
    }
}

static const tav_error_info s_other_errors[] = {
    TAV_DEFINE_ERROR_INFO(TAV_ERROR_ENUM_BEGIN_RANGE(TAV_C_CAL_PACKAGE_ID), "First cal error.", "tav-c-cal"),
};
// The list and its entries are static, so they stay valid for as long as they are registered.
static const tav_error_info_list s_other_list = {s_other_errors, 1};

TEST_F(ErrorTest, RegisterAndUnregisterAnotherSlot) {
    tav_register_error_info(&s_other_list);
    EXPECT_STREQ("tav-c-cal", tav_error_lib_name(7168));
    EXPECT_STREQ("First cal error.", tav_error_str(7168));
    // 7169 falls into the registered slot but beyond its single entry, so the count has to be
    // checked too.
    EXPECT_STREQ("Unknown Error Code", tav_error_str(7169));
    tav_unregister_error_info(&s_other_list);
    EXPECT_STREQ("Unknown Error Code", tav_error_str(7168));
}

struct HandlerLog {
    int calls = 0;
    int code = 0;
    void *ctx = nullptr;
};

void s_log_handler(int err, void *ctx) {
    auto *log = static_cast<HandlerLog *>(ctx);
    log->calls++;
    log->code = err;
    log->ctx = ctx;
}

TEST_F(ErrorTest, ThreadHandlerWinsOverGlobalAndRestoreCallsNone) {
    HandlerLog global, local;
    // The setter returns the handler it replaces, which is null here because the fixture cleared
    // it.
    EXPECT_EQ(nullptr, tav_set_global_error_handler_fn(s_log_handler, &global));
    EXPECT_EQ(-1, tav_raise_error(TAV_ERROR_UNKNOWN));
    EXPECT_EQ(1, global.calls);
    EXPECT_EQ(TAV_ERROR_UNKNOWN, global.code);

    EXPECT_EQ(nullptr, tav_set_thread_local_error_handler_fn(s_log_handler, &local));
    tav_raise_error(TAV_ERROR_INVALID_INDEX);
    // Still 1 from the first raise: the thread handler replaces the global one and is not called
    // in addition to it.
    EXPECT_EQ(1, global.calls);
    EXPECT_EQ(1, local.calls);
    EXPECT_EQ(&local, local.ctx);
    EXPECT_EQ(TAV_ERROR_INVALID_INDEX, tav_last_error());

    // Restoring sets the last error without a callback, so code that saves and restores an error
    // does not report it twice.
    tav_restore_error(TAV_ERROR_OOM);
    EXPECT_EQ(TAV_ERROR_OOM, tav_last_error());
    EXPECT_EQ(1, local.calls);
    EXPECT_EQ(s_log_handler, tav_set_thread_local_error_handler_fn(nullptr, nullptr));
    tav_reset_error();
    EXPECT_EQ(0, tav_last_error());
}

TEST_F(ErrorTest, NewThreadStartsClean) {
    HandlerLog local;
    tav_set_thread_local_error_handler_fn(s_log_handler, &local);
    tav_raise_error(TAV_ERROR_UNKNOWN);
    // Both variables start with the opposite of the expected result, so a thread body that did not
    // run would be noticed.
    int seen_error = -1;
    bool had_handler = true;
    std::thread t([&] {
        seen_error = tav_last_error();
        had_handler = tav_set_thread_local_error_handler_fn(nullptr, nullptr) != nullptr;
    });
    // Joining first makes the thread's writes visible to the checks below.
    t.join();
    EXPECT_EQ(0, seen_error);
    EXPECT_FALSE(had_handler);
}

TEST_F(ErrorTest, ErrnoTranslation) {
    struct Case {
        int error_no;
        int fallback;
        int expected;
    } cases[] = {
        {EPERM, TAV_ERROR_SYS_CALL_FAILURE, TAV_ERROR_NO_PERMISSION},
        {EACCES, TAV_ERROR_SYS_CALL_FAILURE, TAV_ERROR_NO_PERMISSION},
        {ENOENT, TAV_ERROR_SYS_CALL_FAILURE, TAV_ERROR_FILE_INVALID_PATH},
        {ENOTDIR, TAV_ERROR_SYS_CALL_FAILURE, TAV_ERROR_FILE_INVALID_PATH},
        {EISDIR, TAV_ERROR_SYS_CALL_FAILURE, TAV_ERROR_FILE_INVALID_PATH},
        {ENAMETOOLONG, TAV_ERROR_SYS_CALL_FAILURE, TAV_ERROR_FILE_INVALID_PATH},
        {ENOMEM, TAV_ERROR_SYS_CALL_FAILURE, TAV_ERROR_OOM},
        {EINVAL, TAV_ERROR_SYS_CALL_FAILURE, TAV_ERROR_INVALID_ARGUMENT},
        {EINVAL, TAV_ERROR_FILE_OPEN_FAILURE, TAV_ERROR_FILE_OPEN_FAILURE},
        {ENFILE, TAV_ERROR_SYS_CALL_FAILURE, TAV_ERROR_MAX_FDS_EXCEEDED},
        {EMFILE, TAV_ERROR_SYS_CALL_FAILURE, TAV_ERROR_MAX_FDS_EXCEEDED},
        {ENOSPC, TAV_ERROR_SYS_CALL_FAILURE, TAV_ERROR_NO_SPACE},
        {ENOTEMPTY, TAV_ERROR_SYS_CALL_FAILURE, TAV_ERROR_DIRECTORY_NOT_EMPTY},
        {EIO, TAV_ERROR_SYS_CALL_FAILURE, TAV_ERROR_SYS_CALL_FAILURE},
        {EIO, TAV_ERROR_FILE_READ_FAILURE, TAV_ERROR_FILE_READ_FAILURE},
    };
    // EINVAL becomes an argument error with the general system call fallback, but a more specific
    // fallback such as a failed open wins over it. EIO has no mapping of its own and yields the
    // fallback.
    for (const Case &c : cases) {
        EXPECT_EQ(-1, tav_translate_and_raise_io_error_or(c.error_no, c.fallback));
        EXPECT_EQ(c.expected, tav_last_error()) << c.error_no;
    }
    EXPECT_EQ(-1, tav_translate_and_raise_io_error(EINVAL));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
}

TEST_F(ErrorTest, BacktraceFrame) {
    char *text = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&text, &size);
    tav_backtrace_print(fp, nullptr);
    // Closing the stream brings text and size up to date; the buffer then belongs to the caller,
    // who frees it.
    fclose(fp);
    std::string out(text, size);
    free(text);
    std::string hashes(80, '#');
    EXPECT_EQ(0u, out.find(hashes + "\nStack trace:\n" + hashes + "\n"));
    // The header takes 2 * 80 + 12 + 3 = 175 characters, so more than 180 means that something
    // follows it.
    EXPECT_GT(out.size(), 2 * hashes.size() + 20);
}

TEST(ErrorDeathTest, FatalAssertionAndBadSlot) {
    // This style runs the test binary anew for the child process, which suits a program that may
    // have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        tav_fatal_assert("x == 1", "file.c", 12),
        "Fatal error condition occurred in file.c:12: x == 1\nExiting Application\n#+\nStack trace:");
    // 16384 / 1024 is slot 16, one past the last. A lookup there just returns the unknown text,
    // but registering there ends the process.
    static const tav_error_info bad[] = {TAV_DEFINE_ERROR_INFO(16384, "Bad.", "none")};
    static const tav_error_info_list bad_list = {bad, 1};
    EXPECT_DEATH(tav_register_error_info(&bad_list), "Bad error slot index 16\n");
}

} // namespace
