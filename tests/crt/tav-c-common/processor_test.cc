/*
 * Checks processor counts, per-processor records, and the capture and naming of stack frames.
 * Counts are compared with sysconf. A captured frame array goes through the symbol functions, and
 * the resulting text has to name this source file. The last test puts a logging script ahead of
 * the real addr2line on PATH and compares its runs with the distinct modules that dladdr reports.
 */
#include <tav/common/backtrace.h>
#include <tav/common/processor.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace {

TEST(ProcessorTest, CountsAndGroups) {
    EXPECT_EQ(static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)), tav_system_info_processor_count());
    EXPECT_EQ(1, tav_get_cpu_group_count());
    EXPECT_EQ(tav_system_info_processor_count(), tav_get_cpu_count_for_group(0));
    EXPECT_EQ(1, tav_get_platform_build_os());
}

TEST(ProcessorTest, CpuIdsFlagTheUpperHalf) {
    // The first count / 2 entries stay unflagged: for 3 that is one, giving "011". A single
    // processor is the exception, since 1 / 2 = 0 would otherwise flag it.
    struct Case {
        size_t count;
        std::string flags;
    } cases[] = {{8, "00001111"}, {3, "011"}, {1, "0"}, {2, "01"}};
    for (const Case &c : cases) {
        tav_cpu_info infos[8];
        tav_get_cpu_ids_for_group(0, infos, c.count);
        std::string flags;
        for (size_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(static_cast<int32_t>(i), infos[i].cpu_id);
            flags += infos[i].suspected_hyper_thread ? '1' : '0';
        }
        EXPECT_EQ(c.flags, flags) << c.count;
    }
    tav_cpu_info untouched = {77, true};
    tav_get_cpu_ids_for_group(0, &untouched, 0);
    EXPECT_EQ(77, untouched.cpu_id);
}

TEST(ProcessorTest, BacktraceAndDebugger) {
    EXPECT_FALSE(tav_is_debugger_present());
    void *frames[32];
    size_t count = tav_backtrace(frames, 32);
    ASSERT_GT(count, 2u);
    char **symbols = tav_backtrace_symbols(frames, count);
    ASSERT_NE(nullptr, symbols);
    free(symbols);
    char **resolved = tav_backtrace_addr2line(frames, count);
    ASSERT_NE(nullptr, resolved);
    auto *block_start = reinterpret_cast<char *>(resolved);
    bool names_this_file = false;
    for (size_t i = 0; i < count; ++i) {
        ASSERT_NE(nullptr, resolved[i]);
        EXPECT_GT(std::strlen(resolved[i]), 0u);
        EXPECT_GT(resolved[i], block_start); // every text lives inside the one block
        // One resolved frame naming this file is enough; frames from libraries may lack source
        // lines.
        names_this_file |= std::strstr(resolved[i], "processor_test.cc:") != nullptr;
    }
    EXPECT_TRUE(names_this_file);
    free(resolved);
}

// Each symbolizer run reads a module's debugging information anew (seconds for a large sanitized
// program): the frames of one module go to one run. A stand-in "addr2line" first on the search path
// notes each run and hands it to the real one.
TEST(ProcessorTest, SymbolizerRunsOncePerModule) {
    if (access("/usr/bin/addr2line", X_OK) != 0)
        GTEST_SKIP() << "addr2line is not installed";
    // mkdtemp replaces the X characters in place, which needs a writable array, not a literal.
    char dir[] = "/tmp/tav-backtrace-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string runs = std::string(dir) + "/runs";
    const std::string tool = std::string(dir) + "/addr2line";
    {
        // The inner scope closes the file before it is run: executing a file still open for
        // writing can fail.
        std::ofstream script(tool);
        script << "#!/bin/sh\necho run >> '" << runs << "'\nexec /usr/bin/addr2line \"$@\"\n";
    }
    ASSERT_EQ(0, chmod(tool.c_str(), 0700));
    const char *old_path = getenv("PATH");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = old_path ? old_path : "";
    ASSERT_EQ(0, setenv("PATH", (std::string(dir) + ":" + saved).c_str(), 1));

    void *frames[32];
    size_t count = tav_backtrace(frames, 32);
    char **resolved = tav_backtrace_addr2line(frames, count);
    // Restored before the result is checked, so a failed assertion does not leave the altered path
    // to later tests.
    ASSERT_EQ(0, setenv("PATH", saved.c_str(), 1));
    ASSERT_NE(nullptr, resolved);
    bool names_this_file = false;
    for (size_t i = 0; i < count; ++i) {
        names_this_file |= std::strstr(resolved[i], "processor_test.cc:") != nullptr;
    }
    free(resolved);
    EXPECT_TRUE(names_this_file);

    std::set<std::string> modules;
    for (size_t i = 0; i < count; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) && info.dli_fname)
            modules.insert(info.dli_fname);
    }
    std::ifstream log(runs);
    size_t run_count = 0;
    for (std::string line; std::getline(log, line);)
        ++run_count;
    // Without shared modules, one run per frame would give the same count and the next check would
    // prove nothing.
    EXPECT_GT(count, modules.size()); // several frames share a module
    EXPECT_EQ(modules.size(), run_count);
    unlink(runs.c_str());
    unlink(tool.c_str());
    rmdir(dir);
}

} // namespace
