/*
 * Checks the library's wrappers for environment variables, the process id, open-file limits, shell
 * commands and the system environment record, partly against what POSIX calls report. A typical
 * check makes a call, looks at its return value and last error, then inspects the output object
 * and destroys it. The command tests initialise a result, run the command into it and clean it up
 * again. The tests act on the real process environment and limits, not on substitutes.
 */
#include <tav/common/environment.h>
#include <tav/common/process.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <tav/common/common.h>
#include <tav/common/error.h>
#include <tav/common/string.h>

namespace {

// Owns a library string for the length of a scope, so a failed ASSERT that returns early still
// destroys it.
struct TavStr {
    explicit TavStr(const char *s) : value(tav_string_new_from_c_str(tav_default_allocator(), s)) {}
    ~TavStr() { tav_string_destroy(value); }
    tav_string *value;
};

TEST(EnvironmentTest, GetSetUnset) {
    TavStr name("TAV_PROCESS_TEST_VARIABLE"), empty(""), value("v=1");
    // Starts as a bogus non-null pointer, so the null check shows that the lookup of an unset
    // variable wrote its output.
    tav_string *out = reinterpret_cast<tav_string *>(0x1);

    unsetenv("TAV_PROCESS_TEST_VARIABLE");
    ASSERT_EQ(0, tav_get_environment_value(tav_default_allocator(), name.value, &out));
    EXPECT_EQ(nullptr, out);

    // A variable set to a value of length 0 yields a string, while null is reserved for one that
    // is not set.
    ASSERT_EQ(0, tav_set_environment_value(name.value, empty.value));
    ASSERT_EQ(0, tav_get_environment_value(tav_default_allocator(), name.value, &out));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(0u, out->len);
    tav_string_destroy(out);

    ASSERT_EQ(0, tav_set_environment_value(name.value, value.value));
    ASSERT_EQ(0, tav_get_environment_value(tav_default_allocator(), name.value, &out));
    EXPECT_TRUE(tav_string_eq_c_str(out, "v=1"));
    tav_string_destroy(out);

    ASSERT_EQ(0, tav_unset_environment_value(name.value));
    EXPECT_EQ(nullptr, getenv("TAV_PROCESS_TEST_VARIABLE"));

    /* A name with "=" is refused by the platform. */
    TavStr bad("A=B");
    EXPECT_EQ(-1, tav_set_environment_value(bad.value, value.value));
    EXPECT_EQ(TAV_ERROR_ENVIRONMENT_SET, tav_last_error());
    EXPECT_EQ(-1, tav_unset_environment_value(bad.value));
    EXPECT_EQ(TAV_ERROR_ENVIRONMENT_UNSET, tav_last_error());
}

TEST(ProcessTest, IdAndOpenFileLimits) {
    tav_common_library_init(tav_default_allocator());
    EXPECT_EQ(static_cast<int>(getpid()), tav_get_pid());
    size_t soft = tav_get_soft_limit_io_handles();
    size_t hard = tav_get_hard_limit_io_handles();
    EXPECT_LE(soft, hard);
    if (hard != static_cast<size_t>(RLIM_INFINITY)) {
        EXPECT_EQ(-1, tav_set_soft_limit_io_handles(hard + 1));
        EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    }
    // Sets the current value again, so the limits of the test process stay as they were for later
    // tests.
    ASSERT_EQ(0, tav_set_soft_limit_io_handles(soft));
    EXPECT_EQ(soft, tav_get_soft_limit_io_handles());
    EXPECT_EQ(hard, tav_get_hard_limit_io_handles());
}

TEST(ProcessTest, RunCommandCollectsTrimmedOutput) {
    tav_common_library_init(tav_default_allocator());
    struct Case {
        const char *command;
        const char *output; /* null: no output string */
        int exit_code;
    };
    // Whitespace is trimmed at both ends and kept inside: "a\nb\n" gives "a\nb". Output of blanks
    // alone gives no string at all.
    const Case cases[] = {
        {"printf '  hello \\n'", "hello", 0},
        {"printf '   '", nullptr, 0},
        {"printf 'a\\nb\\n'; exit 3", "a\nb", 3},
        {"printf 'x'; echo err 1>&2", "x", 0},
        {"head -c 5000 /dev/zero | tr '\\0' 'z'", nullptr, 0},
    };
    for (const Case &c : cases) {
        tav_run_command_result result;
        ASSERT_EQ(0, tav_run_command_result_init(tav_default_allocator(), &result));
        tav_run_command_options options = {c.command};
        ASSERT_EQ(0, tav_run_command(tav_default_allocator(), &options, &result)) << c.command;
        // ret_code is a wait status, not the exit code: for exit 3 the macros have to extract the
        // 3.
        EXPECT_TRUE(WIFEXITED(result.ret_code));
        EXPECT_EQ(c.exit_code, WEXITSTATUS(result.ret_code)) << c.command;
        // The long case has null in the table although it prints; its 5000 bytes are checked by
        // length here, before the null branch would reject them.
        if (std::string(c.command).rfind("head", 0) == 0) {
            ASSERT_NE(nullptr, result.std_out);
            EXPECT_EQ(5000u, result.std_out->len);
        } else if (c.output == nullptr) {
            EXPECT_EQ(nullptr, result.std_out) << c.command;
        } else {
            ASSERT_NE(nullptr, result.std_out) << c.command;
            EXPECT_TRUE(tav_string_eq_c_str(result.std_out, c.output)) << c.command;
        }
        // Holds for the case that writes to standard error too: that text is not collected.
        EXPECT_EQ(nullptr, result.std_err);
        tav_run_command_result_cleanup(&result);
    }

    EXPECT_EQ(-1, tav_run_command_result_init(nullptr, nullptr));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
}

TEST(ProcessTest, CommandThatCannotStartFails) {
    tav_common_library_init(tav_default_allocator());
    tav_run_command_result result;
    tav_run_command_result_init(tav_default_allocator(), &result);
    tav_run_command_options options = {"/nonexistent/tav-command-that-is-not-there"};
    tav_reset_error();
    EXPECT_EQ(-1, tav_run_command(tav_default_allocator(), &options, &result));
    EXPECT_EQ(TAV_ERROR_SYS_CALL_FAILURE, tav_last_error());
    EXPECT_EQ(nullptr, result.std_out);
    tav_run_command_result_cleanup(&result);
}

} // namespace

#include <tav/common/system_info.h>

namespace {

// A global because the release callback is a plain function pointer, whose lambda cannot capture a
// local counter.
int g_environment_frees = 0;

TEST(SystemEnvironmentTest, LoadedRecordLivesUntilItsLastRelease) {
    tav_common_library_init(tav_default_allocator());
    g_environment_frees = 0; // counted afresh by each run of the test
    tav_allocator counting = *tav_default_allocator();
    counting.mem_release = [](tav_allocator *, void *p) {
        g_environment_frees++;
        free(p);
    };
    counting.mem_realloc = nullptr;
    tav_system_environment *env = tav_system_environment_load(&counting);
    ASSERT_NE(nullptr, env);
    EXPECT_EQ(0u, tav_system_environment_get_virtualization_vendor(env).len);
    EXPECT_EQ(0u, tav_system_environment_get_virtualization_product_name(env).len);
    EXPECT_EQ(static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)), tav_system_environment_get_processor_count(env));
    EXPECT_EQ(1u, tav_system_environment_get_cpu_group_count(env));

    // Acquiring returns the same record and adds a second reference, so the first release frees
    // nothing and the second frees a single block.
    EXPECT_EQ(env, tav_system_environment_acquire(env));
    tav_system_environment_release(env);
    EXPECT_EQ(0, g_environment_frees);
    tav_system_environment_release(env);
    EXPECT_EQ(1, g_environment_frees);
}

} // namespace
