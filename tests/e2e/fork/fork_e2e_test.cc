// Forks while the parent's threads are inside the driver (fork/fork_child.cc, built with the driver's
// own code): every fork while a release waits for a sign-in inside its connection (the program forks
// once the driver's release probe has seen the release find it, and the sign-in cannot end before the
// fork), four threads calling in a loop with the log at TRACE, through the driver's log alone and with
// the SDK's log bridged into it (UseTavLogger=1).
// Every child answers its calls (its connects refused with the forked child's message, also on the
// environment it inherited) and ends within seconds. A lock that a parent thread may hold at the fork
// and that the child's calls or its exit take (those the fork handlers hold: the one list of them is
// ForkLocks' table of cases, tests/driver/threads/fork_lock_test.cc), or a condition variable a parent
// thread may be using (the release wait's), leaves children that never end.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "odbc_e2e_support.h"
#include "support/child_process.h"
#include "support/sanitizers.h"

namespace {

// Forty forks for each log form, in rounds of ten (a program of its own each), so that a round ends
// well within the test programs' watchdog on a loaded machine (it runs without a sanitizer only: below).
constexpr int kForksPerRound = 10;

// UseTavLogger, round
class ForkWhileCallsRun : public ::testing::TestWithParam<std::tuple<bool, int>> {};

// clang 14's sanitizers hold their allocators' locks across a fork no better than the program's other
// threads leave them: a child whose parent had a thread inside the sanitizer's allocator at that moment
// blocks in its own first allocation, whatever the driver does. Seen: children of this program waiting
// on AddressSanitizer's size-class region mutex (1 in 10 to 20 forks), and on ThreadSanitizer's
// metadata slab allocator's spin mutex (__tsan::DenseSlabAlloc::Refill under MetaMap::AllocBlock, in
// the child's first SQLAllocHandle; 2 of about 1,400 forks beside a sign-in thread inside libcurl).
// glibc's allocator, which the library uses, holds its locks across a fork: these cases run without a
// sanitizer (scripts/test.sh's plain build, label fork).
TEST_P(ForkWhileCallsRun, EveryChildAnswersAndEnds) {
#if defined(QUARRY_TEST_UNDER_ASAN) || defined(QUARRY_TEST_UNDER_TSAN)
    GTEST_SKIP() << "the sanitizer's allocator is not fork-safe (see above); run without a sanitizer";
#endif
    quarry_e2e::IniOptions options;
    options.wideSettings = {
        {"LogLevel", "TRACE"}, {"LogPath", "@LOGDIR@"}, {"UseTavLogger", std::get<0>(GetParam()) ? "1" : "0"}};
    quarry_e2e::TempIni ini(options);
    quarry_test::ChildOptions child_options;
    child_options.program = QUARRY_E2E_FORK_CHILD;
    child_options.input = quarry_test::ChildStream::kNull;
    child_options.output = quarry_test::ChildStream::kPipe;
    child_options.errors_to = ini.Dir() + "/stderr";
    child_options.env = {"ODBCINI=" + ini.OdbcIni(), "ODBCINSTINI=" + ini.OdbcInstIni()};
    quarry_test::ChildProcess child;
    ASSERT_TRUE(child.Start({"quarry_e2e_fork_child", std::to_string(kForksPerRound)}, child_options));
    // A line as each child has ended: no wait is longer than one child's.
    std::vector<std::string> lines;
    for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) lines.push_back(line);
    const int status = child.Wait();
    std::ifstream errors(ini.Dir() + "/stderr");
    const std::string errorText((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    ASSERT_EQ(lines.size(), kForksPerRound + 2u) << errorText;
    EXPECT_EQ(lines[kForksPerRound], "forks 10: 10 ended, 0 answered otherwise, 0 did not end within 10 s (killed)")
        << errorText;
    // Every fork came while a release waited (the probe had seen it find the sign-in inside before the fork,
    // and had not seen it end when the fork returned).
    EXPECT_EQ(lines[kForksPerRound + 1], "a release waited at 10 of the forks") << errorText;
    EXPECT_EQ(status, 0) << errorText;
    EXPECT_EQ(errorText, "");
    // The log was written, by the parent and by the children.
    EXPECT_GT(quarry_e2e::ReadLogLines(ini.LogDir()).size(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Log, ForkWhileCallsRun, ::testing::Combine(::testing::Bool(), ::testing::Range(0, 4)),
                         [](const ::testing::TestParamInfo<ForkWhileCallsRun::ParamType>& info) {
                             return std::string(std::get<0>(info.param) ? "TraceWithTheSdkLog" : "Trace") + "_Round" +
                                    std::to_string(std::get<1>(info.param) + 1);
                         });

}  // namespace
