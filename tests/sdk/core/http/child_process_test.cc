// The tests' shared launcher (tests/support/child_process.h): what every fake, server and child run
// relies on. A launcher that leaks a pipe into a sibling, loses an environment change or leaves a
// stubborn child behind makes other tests hang or pass for the wrong reason.
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "support/bounded_wait.h"

namespace {

using quarry_test::ChildOptions;
using quarry_test::ChildProcess;

TEST(ChildProcessTest, ReadsThePortLineAndTheRestAndReapsTheExitStatus) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"sh", "-c", "echo 'PORT 4321'; echo second; exit 7"}));
  EXPECT_EQ(child.ReadPort(), 4321);
  EXPECT_EQ(child.ReadAll(), "second\n");
  EXPECT_EQ(child.Wait(), 7);
  EXPECT_FALSE(child.Running());
  EXPECT_FALSE(child.Start({"/nonexistent/program"}));
}

TEST(ChildProcessTest, EnvironmentChangesSetAndRemoveNamesForTheChildOnly) {
  setenv("QUARRY_CHILD_KEPT", "kept", 1);
  setenv("QUARRY_CHILD_REMOVED", "present", 1);
  ChildOptions options;
  options.env = {"QUARRY_CHILD_SET=set", "QUARRY_CHILD_REMOVED"};
  ChildProcess child;
  ASSERT_TRUE(child.Start({"sh", "-c", "echo \"$QUARRY_CHILD_KEPT|$QUARRY_CHILD_SET|${QUARRY_CHILD_REMOVED-unset}\""},
                          options));
  EXPECT_EQ(child.ReadLine(), "kept|set|unset");
  EXPECT_STREQ(getenv("QUARRY_CHILD_REMOVED"), "present");
  EXPECT_EQ(getenv("QUARRY_CHILD_SET"), nullptr);
  unsetenv("QUARRY_CHILD_KEPT");
  unsetenv("QUARRY_CHILD_REMOVED");
}

// A second child must not hold the first one's input open: the first sees its end of input.
TEST(ChildProcessTest, ASiblingStartedLaterDoesNotInheritThePipes) {
  ChildProcess reader;
  ASSERT_TRUE(reader.Start({"cat"}));
  ChildProcess sibling;
  ASSERT_TRUE(sibling.Start({"sleep", "30"}));
  reader.WriteLine("echoed");
  EXPECT_EQ(reader.ReadLine(), "echoed");
  reader.CloseInput();
  EXPECT_EQ(reader.Wait(std::chrono::seconds(5)), 0);
}

// A child that ignores its closed input and SIGTERM is still ended and reaped.
TEST(ChildProcessTest, StopEndsAChildThatIgnoresItsInputAndSigterm) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.1; done"}));
  ASSERT_EQ(child.ReadLine(), "ready");
  const pid_t pid = child.Pid();
  // On another thread, so that a Stop that never ends is a wait that runs out, not a hang.
  std::future<void> stopped = std::async(std::launch::async, [&] { child.Stop(std::chrono::milliseconds(100)); });
  if (!quarry_test::WaitReady(stopped)) {
    // Ends the child, so that the stopping thread can be joined.
    kill(pid, SIGKILL);
  }
  stopped.get();
  EXPECT_FALSE(child.Running());
}

}  // namespace
