// A child forked while other threads of its parent wait in ProcessExit::SleepFor, then begins its exit
// (as the SDK's exit sentinel does when the child ends): the child must end. The wait's condition
// variable is the parent's in the child unless the fork handler builds a new one: it counts the
// parent's sleepers, which the child does not have, and a wait that times out takes the variable's
// internal lock without the mutex the fork handler holds. Either can leave a wake-up of the child's
// (its Begin()) waiting for a thread it does not have: the first in every such child, after a few
// waits of its own (AChildForkedWhileAThreadSleepsWakesItsOwnSleepers), the second only in the child
// of a fork that falls in that moment (AChildForkedWhileThreadsSleepEndsItsExit, thousands of forks).
// Also run under ThreadSanitizer and without a sanitizer (label fork).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <tav/core/utils/process_exit.h>

#include "support/blocked_thread.h"
#include "support/bounded_wait.h"
#include "support/reap.h"
#include "support/sanitizers.h"

namespace {

using namespace std::chrono_literals;
namespace ProcessExit = Tav::Utils::ProcessExit;

// The number of forks: QUARRY_FORK_COUNT when set (to measure with more), else some thousands, as
// many as 8 s allow (a fork of this program takes a few milliseconds on a quiet machine, ten times
// that on a loaded one; a child that does not end is waited for 10 s more), so that the test stays
// well within the suite's 20 s also on a loaded machine under a sanitizer.
int ForkCount() {
  const char* value = std::getenv("QUARRY_FORK_COUNT");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 4000;
}

// How the child `pid` ended, bounded at 10 s; empty when it exited with 0 (tests/support/reap.h).
std::string Ended(pid_t pid) {
  const quarry_test::ChildEnd end = quarry_test::ReapWithin(pid, std::chrono::seconds(10));
  return end.ExitedWith(0) ? std::string() : quarry_test::Describe(end);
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
  const auto end = std::chrono::steady_clock::now() + 8s;
  std::vector<int> stuck;
  std::string how;
  int fork = 0;
  for (; fork < forks && stuck.empty() && (!budget || std::chrono::steady_clock::now() < end); ++fork) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << "fork " << fork;
    if (pid == 0) {
      ProcessExit::Begin();
      _exit(0);
    }
    how = Ended(pid);
    if (!how.empty()) stuck.push_back(fork);
  }
  stop.store(true);
  ProcessExit::WakeSleepers();
  for (std::thread& sleeper : sleepers) sleeper.join();
  EXPECT_TRUE(stuck.empty()) << "the child of fork " << (stuck.empty() ? 0 : stuck.front()) << " of " << fork << ": "
                             << how;
  EXPECT_GT(fork, 0);
  RecordProperty("forks", fork);
  // The parent's own exit has not begun: its waits still sleep their time.
  EXPECT_FALSE(ProcessExit::HasBegun());
}

// A thread of the parent sleeps in SleepFor at the fork (a poll's interval); the child then sleeps and
// wakes its own sleepers a few times, as its transfers would, and begins its exit. Each round a
// thread of the child sleeps until the child wakes it (WakeSleepers, with its stop condition set).
TEST(ProcessExitFork, AChildForkedWhileAThreadSleepsWakesItsOwnSleepers) {
  ProcessExit::WatchForks();
  std::atomic<bool> stop{false};
  std::atomic<long> sleeperId{0};
  std::thread sleeper([&] {
    sleeperId.store(quarry_test::ThisThreadId());
    while (!stop.load()) ProcessExit::SleepFor(60s, [&stop] { return stop.load(); });
  });
  // Into the condition variable's wait, where it allocates nothing.
  const bool sleeps = quarry_test::PollUntil(
      [&] { return sleeperId.load() != 0 && quarry_test::BlockedIn(sleeperId.load(), SYS_futex); },
      "the parent's sleeper to wait in SleepFor");
  const pid_t pid = sleeps ? ::fork() : -1;
  if (pid == 0) {
#ifndef QUARRY_TEST_UNDER_TSAN  // ThreadSanitizer stops a child of a threaded parent that starts threads
    // The child's own bound on its waits, all rounds together, well inside the parent's 10 s on the
    // child (Ended), so that a child that gives up ends with its cause before the parent kills it.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    for (int round = 0; round < 3; ++round) {
      std::atomic<bool> woken{false};
      std::atomic<long> childSleeperId{0};
      std::thread childSleeper([&woken, &childSleeperId, limit] {
        childSleeperId.store(quarry_test::ThisThreadId());
        ProcessExit::SleepFor(std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now()),
                              [&woken] { return woken.load(); });
      });
      // The wake-up must find the sleeper waiting, or it wakes no one. A sleeper that has not waited by
      // the bound: exit 3 + the round.
      while (childSleeperId.load() == 0 || !quarry_test::BlockedIn(childSleeperId.load(), SYS_futex)) {
        if (std::chrono::steady_clock::now() >= limit) _exit(3 + round);
        std::this_thread::sleep_for(1ms);
      }
      woken.store(true);
      ProcessExit::WakeSleepers();
      childSleeper.join();
      // A sleeper the wake-up did not reach sleeps to the bound: exit 6 + the round.
      if (std::chrono::steady_clock::now() >= limit) _exit(6 + round);
    }
#endif
    ProcessExit::Begin();
    _exit(0);
  }
  const std::string ended = sleeps && pid > 0 ? Ended(pid) : "no fork";
  stop.store(true);
  ProcessExit::WakeSleepers();
  sleeper.join();
  EXPECT_EQ(ended, "") << "the child";
  EXPECT_FALSE(ProcessExit::HasBegun());
}

}  // namespace
