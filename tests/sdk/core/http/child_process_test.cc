// The tests' shared launcher (tests/support/child_process.h): what every fake, server and child run
// relies on. A launcher that leaks a pipe into a sibling, loses an environment change or leaves a
// stubborn child behind makes other tests hang or pass for the wrong reason.
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "support/bounded_wait.h"
#include "support/reap.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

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

// A forked child blocked in StuckInARead until this object ends: then its read sees the end of the pipe,
// it exits and is reaped (when no reaper killed and reaped it before).
class StuckChild {
 public:
  StuckChild() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[1]);
      StuckInARead(fds[0]);
    }
    close(fds[0]);
    writeEnd_ = fds[1];
  }
  ~StuckChild() {
    if (writeEnd_ >= 0) close(writeEnd_);
    if (pid_ > 0) quarry_test::ReapWithin(pid_, std::chrono::seconds(10));
  }
  StuckChild(const StuckChild&) = delete;
  StuckChild& operator=(const StuckChild&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits (bounded) until the child is inside its read, as its /proc syscall line shows.
  bool InItsRead() const {
    const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
    return pid_ > 0 &&
           quarry_test::PollUntil([&] { return quarry_test::ProcText(path).rfind(BlockedInRead(), 0) == 0; },
                                  "the child's read");
  }
  // The start of a /proc syscall line of a thread blocked in read: its number and a space.
  static std::string BlockedInRead() { return std::to_string(SYS_read) + " "; }

 private:
  pid_t pid_ = -1;
  int writeEnd_ = -1;
};

// The /proc lines that WriteStacks writes for a StuckChild, with or without frames.
void ExpectProcLines(const std::string& written, pid_t pid) {
  const std::string pidText = std::to_string(pid);
  EXPECT_NE(written.find("reap: child " + pidText + " did not end within 1 ms;"), std::string::npos) << written;
  EXPECT_NE(written.find("  thread " + pidText + " ("), std::string::npos) << written;
  EXPECT_NE(written.find("state S, wchan "), std::string::npos) << written;
  EXPECT_NE(written.find(", syscall " + StuckChild::BlockedInRead()), std::string::npos) << written;
  EXPECT_NE(written.find("reap: end of child " + pidText + "'s threads"), std::string::npos) << written;
}

// A child that does not end within its bound is killed, and where its threads stood is written first: each
// thread from /proc, blocked in its system call, and the frame it was stuck in from eu-stack. Where the
// tracer gives no frames (not installed, the trace refused under Yama's ptrace_scope, killed at its bound
// on a machine too slow for it), the /proc lines stand alone and the writer must say why.
TEST(ChildProcessTest, ReapWithinWritesWhereAStuckChildStandsBeforeKillingIt) {
  StuckChild child;
  ASSERT_GT(child.Pid(), 0);
  EXPECT_TRUE(child.InItsRead());
  testing::internal::CaptureStderr();
  const quarry_test::ChildEnd end = quarry_test::ReapWithin(child.Pid(), std::chrono::milliseconds(1));
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quarry_test::Describe(end), "did not end within 1 ms (killed)");
  ExpectProcLines(written, child.Pid());
  const size_t noFrames = written.find("\nreap: no frames: ");
  if (noFrames == std::string::npos) {
    EXPECT_NE(written.find("StuckInARead"), std::string::npos) << written;
  } else {
    std::printf("no frames here, the /proc lines alone:%s",
                written.substr(noFrames, written.find('\n', noFrames + 1) - noFrames + 1).c_str());
  }
}

// The reasons WriteStacks gives when its tracer gives no frames, from stand-ins for eu-stack first on PATH
// (one that refuses the trace as eu-stack does, one that never finishes, none at all), the /proc lines
// standing in each. The stand-in that refuses writes the pid it was given and whether it was handed a
// debug-information server.
TEST(ChildProcessTest, WriteStacksSaysWhyATracerGaveNoFrames) {
  const quarry_test::TempDir folder;
  quarry_test::ScopedEnv env("PATH", folder.Path());
  env.Set("DEBUGINFOD_URLS", "http://127.0.0.1:9/");
  struct Case {
    const char* name;
    const char* script;  // nullptr: no eu-stack on PATH
    std::string why;     // after "reap: no frames: "
  };
  const Case cases[] = {
      {"refused",
       "#!/bin/sh\n"
       "while [ $# -gt 1 ] && [ \"$1\" != -p ]; do shift; done\n"
       "echo \"eu-stack: dwfl_linux_proc_attach pid $2: Operation not permitted (debuginfod ${DEBUGINFOD_URLS:-off})\" "
       ">&2\n"
       "echo \"eu-stack: Couldn't show any frames.\" >&2\n"
       "exit 2\n",
       "eu-stack exit 2"},
      {"never finishes", "#!/bin/sh\n/bin/sleep 60\n", "eu-stack did not finish within 300 ms (killed)"},
      {"not installed", nullptr, "eu-stack could not be run (" + std::string(std::strerror(ENOENT)) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(folder.Path("eu-stack").c_str());
    if (c.script != nullptr) {
      folder.Write("eu-stack", c.script);
      ASSERT_EQ(chmod(folder.Path("eu-stack").c_str(), 0755), 0);
    }
    StuckChild child;
    ASSERT_GT(child.Pid(), 0);
    EXPECT_TRUE(child.InItsRead());
    testing::internal::CaptureStderr();
    quarry_test::WriteStacks(child.Pid(), std::chrono::milliseconds(1), std::chrono::milliseconds(300));
    const std::string written = testing::internal::GetCapturedStderr();
    ExpectProcLines(written, child.Pid());
    EXPECT_NE(written.find("\nreap: no frames: " + c.why), std::string::npos) << written;
    if (c.script != nullptr && c.why == "eu-stack exit 2") {
      EXPECT_NE(written.find("pid " + std::to_string(child.Pid()) + ": Operation not permitted (debuginfod off)\n"),
                std::string::npos)
          << written;
    }
  }
}

}  // namespace
