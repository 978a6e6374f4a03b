// A child forked while other threads of its parent wait in ProcessExit::SleepFor, then begins its exit
// (as the SDK's exit sentinel does when the child ends): the child must end. Each wait that times out
// takes the wait's condition variable's internal lock without the mutex the fork handler holds, so a
// fork at that moment used to leave the child's Begin() waiting for a thread it does not have. Also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <tav/core/utils/process_exit.h>

#include "support/reap.h"

namespace {

using namespace std::chrono_literals;
namespace ProcessExit = Tav::Utils::ProcessExit;

// The number of forks: QUARRY_FORK_COUNT when set (to measure with more), else some thousands, as
// many as 20 s allow (a fork of this program takes a few milliseconds on a quiet machine, ten times
// that on a loaded one).
int ForkCount() {
  const char* value = std::getenv("QUARRY_FORK_COUNT");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 4000;
}

// Waits up to `limit` for `pid` to end; false (the child killed and reaped) when it does not.
bool Ends(pid_t pid, std::chrono::milliseconds limit) {
  const quarry_test::ChildEnd end = quarry_test::ReapWithin(pid, limit);
  return end.kind == quarry_test::ChildEnd::kExited && end.code == 0;
}

TEST(ProcessExitFork, AChildForkedWhileThreadsSleepEndsItsExit) {
  ProcessExit::WatchForks();
  std::atomic<bool> stop{false};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 12; ++i) {
    // Waits of 0 and 1 ms, as query polls and retry back-offs end one after the other.
    sleepers.emplace_back([&stop, i] {
      while (!stop.load()) ProcessExit::SleepFor(std::chrono::milliseconds(i % 2));
    });
  }
  // And two that sleep long (a poll's interval), woken by the test at the end.
  for (int i = 0; i < 2; ++i) {
    sleepers.emplace_back([&stop] {
      while (!stop.load()) ProcessExit::SleepFor(60s, [&stop] { return stop.load(); });
    });
  }
  const int forks = ForkCount();
  const bool budget = std::getenv("QUARRY_FORK_COUNT") == nullptr;
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::vector<int> stuck;
  int fork = 0;
  for (; fork < forks && stuck.empty() && (!budget || std::chrono::steady_clock::now() < end); ++fork) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << "fork " << fork;
    if (pid == 0) {
      ProcessExit::Begin();
      _exit(0);
    }
    if (!Ends(pid, 10s)) stuck.push_back(fork);
  }
  stop.store(true);
  ProcessExit::WakeSleepers();
  for (std::thread& sleeper : sleepers) sleeper.join();
  EXPECT_TRUE(stuck.empty()) << "the child of fork " << stuck.front() << " of " << fork
                             << " did not end within 10 s (killed)";
  RecordProperty("forks", fork);
  // The parent's own exit has not begun: its waits still sleep their time.
  EXPECT_FALSE(ProcessExit::HasBegun());
}

}  // namespace
