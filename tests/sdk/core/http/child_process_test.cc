// The tests' shared launcher (tests/support/child_process.h): what every fake, server and child run
// relies on. A launcher that leaks a pipe into a sibling, loses an environment change or leaves a
// stubborn child behind makes other tests hang or pass for the wrong reason.
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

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

// Where a forked child below stands: blocked in a read that nothing answers, in a frame of its own.
__attribute__((noinline)) void StuckInARead(int fd) {
  char byte = 0;
  while (read(fd, &byte, 1) != 0) {
  }
  _exit(0);
}

// A child that does not end within its bound is killed, and where its threads stood is written first: each
// thread from /proc, blocked in its system call, and (where gdb is installed) the frame it was stuck in.
TEST(ChildProcessTest, ReapWithinWritesWhereAStuckChildStandsBeforeKillingIt) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[1]);
    StuckInARead(fds[0]);
  }
  close(fds[0]);
  const std::string blockedInRead = std::to_string(SYS_read) + " ";
  const std::string syscallPath = "/proc/" + std::to_string(pid) + "/syscall";
  EXPECT_TRUE(quarry_test::PollUntil([&] { return quarry_test::ProcText(syscallPath).rfind(blockedInRead, 0) == 0; },
                                     "the child's read"));
  testing::internal::CaptureStderr();
  const quarry_test::ChildEnd end = quarry_test::ReapWithin(pid, std::chrono::milliseconds(1));
  const std::string written = testing::internal::GetCapturedStderr();
  close(fds[1]);
  EXPECT_EQ(quarry_test::Describe(end), "did not end within 1 ms (killed)");
  const std::string pidText = std::to_string(pid);
  EXPECT_NE(written.find("reap: child " + pidText + " did not end within 1 ms;"), std::string::npos) << written;
  EXPECT_NE(written.find("  thread " + pidText + " ("), std::string::npos) << written;
  EXPECT_NE(written.find("state S, wchan "), std::string::npos) << written;
  EXPECT_NE(written.find(", syscall " + blockedInRead), std::string::npos) << written;
  EXPECT_NE(written.find("reap: end of child " + pidText + "'s threads"), std::string::npos) << written;
  if (quarry_test::RunCommand({"gdb", "--version"})) {
    EXPECT_NE(written.find("StuckInARead"), std::string::npos) << written;
  } else {
    EXPECT_NE(written.find("reap: no gdb"), std::string::npos) << written;
  }
}

}  // namespace
