// Executors and the reader-writer lock; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <tav/core/utils/threading/executor.h>
#include <tav/core/utils/threading/reader_writer_lock.h>

#include "support/bounded_wait.h"

using namespace Tav::Utils::Threading;

namespace {

// A gate that tasks wait on until the test opens it.
class Gate {
 public:
  // Sets the flag under the mutex that Wait also holds, so a waiter cannot test the flag, miss the
  // notification and then block. Nothing sets m_open back to false: a gate opens once, and each
  // test or loop round makes its own.
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    quarry_test::WaitUntil(
        m_cv, lock, [this] { return m_open; }, "the gate to open");
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

// Polls up to 1000 times with 5 ms between tries, so it gives up after about 5 s. The condition
// runs again for the return value even after it has held, so it must be free of side effects and
// must stay true once it is.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return condition();
}

TEST(DefaultExecutorTest, RunsTasksConcurrentlyAndRefusesAfterStop) {
  // Declared outside the executor's scope because the tasks hold references to them, and the
  // executor's destructor still waits for those tasks.
  std::atomic<int> running{0}, done{0};
  Gate gate;
  {
    DefaultExecutor executor;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(executor.Submit([&] {
        ++running;
        gate.Wait();
        ++done;
      }));
    }
    // All four run at once, each on its own thread.
    EXPECT_TRUE(Eventually([&] { return running == 4; }));
    // All four tasks are still held at the gate, which this same thread opens further down, so the
    // call has to return without waiting for them. The second call checks that stopping twice does
    // no harm.
    executor.WaitUntilStopped();
    executor.WaitUntilStopped();
    EXPECT_FALSE(executor.Submit([&] { ++done; }));
    gate.Open();
  }  // the destructor joins the threads still running
  // Exactly 4 shows two things: the destructor waited for the held tasks, and the refused fifth
  // one did not run, which would have made it 5.
  EXPECT_EQ(4, done);

  DefaultExecutor quick;
  std::atomic<int> count{0};
  // The extra argument is passed on to the task: 50 tasks adding 2 each give 100.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(quick.Submit([&count](int add) { count += add; }, 2));
  EXPECT_TRUE(Eventually([&] { return count == 100; }));
}

TEST(PooledThreadExecutorTest, OverflowPolicies) {
  for (OverflowPolicy policy : {OverflowPolicy::REJECT_WHEN_FULL, OverflowPolicy::QUEUE_TASKS}) {
    Gate gate;
    std::atomic<int> started{0}, finished{0};
    PooledThreadExecutor pool(2, policy);
    auto task = [&] {
      ++started;
      gate.Wait();
      ++finished;
    };
    ASSERT_TRUE(pool.Submit(task));
    ASSERT_TRUE(pool.Submit(task));
    // Both workers must have taken their task before more are submitted. Otherwise the first two
    // might still be waiting in the queue, and whether a later one is refused would depend on
    // timing.
    ASSERT_TRUE(Eventually([&] { return started == 2; }));  // both workers busy
    EXPECT_TRUE(pool.Submit(task));
    EXPECT_TRUE(pool.Submit(task));
    // Two tasks run and two wait by now, which both policies accept. The fifth tells them apart:
    // the rejecting pool refuses it and finishes 4, the queueing pool takes it and finishes 5.
    EXPECT_EQ(policy == OverflowPolicy::QUEUE_TASKS, pool.Submit(task));
    gate.Open();
    const int expected = policy == OverflowPolicy::QUEUE_TASKS ? 5 : 4;
    EXPECT_TRUE(Eventually([&] { return finished == expected; }));
    pool.WaitUntilStopped();
    EXPECT_FALSE(pool.Submit(task));
  }
}

TEST(PooledThreadExecutorTest, StopDiscardsQueuedTasksAndEmptyPoolRunsNothing) {
  std::atomic<int> ran{0};
  {
    PooledThreadExecutor none(0);
    // With no workers the task is accepted but nobody picks it up. The count is read after the
    // scope, so destroying the pool must not run it either.
    EXPECT_TRUE(none.Submit([&] { ++ran; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(0, ran);

  Gate gate;
  std::atomic<bool> started{false};
  PooledThreadExecutor pool(1);
  ASSERT_TRUE(pool.Submit([&] {
    started = true;
    gate.Wait();
    ++ran;
  }));
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // Each queued task would add 100 and the running one adds 1, so a single task that escaped the
  // discard would show as 101.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&] { ran += 100; }));
  // The stop below blocks this thread until the running task ends, so another thread has to open
  // the gate. The 50 ms delay lets the stop begin first; otherwise the worker could go on to the
  // queued tasks.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.Open();
  });
  pool.WaitUntilStopped();  // the running task finishes, the queued ones are dropped
  opener.join();
  EXPECT_EQ(1, ran);
}

TEST(ReaderWriterLockTest, WriterWaitsForReadersAndBlocksLaterReaders) {
  ReaderWriterLock lock;
  std::atomic<bool> writerIn{false}, lateReaderIn{false};
  lock.LockReader();
  lock.LockReader();
  std::thread writer([&] {
    lock.LockWriter();
    writerIn = true;
    EXPECT_FALSE(lateReaderIn.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.UnlockWriter();
  });
  // Let the writer arrive (it then waits for the two readers), then a late reader.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread lateReader([&] {
    lock.LockReader();
    lateReaderIn = true;
    EXPECT_TRUE(writerIn.load());
    lock.UnlockReader();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(writerIn.load());
  EXPECT_FALSE(lateReaderIn.load());
  // Two reader locks were taken, so this release leaves one and the writer must still be kept out.
  // Only the second release may let it in, ahead of the late reader.
  lock.UnlockReader();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(writerIn.load());  // one reader still holds the lock
  lock.UnlockReader();
  writer.join();
  lateReader.join();
  EXPECT_TRUE(writerIn && lateReaderIn);
}

TEST(ReaderWriterLockTest, GuardsKeepACounterConsistent) {
  ReaderWriterLock lock;
  long long value = 0;  // guarded by lock
  std::atomic<long long> readsSeen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if ((i + t) % 3 == 0) {
          WriterLockGuard guard(lock);
          ++value;
        } else {
          ReaderLockGuard guard(lock);
          readsSeen += value >= 0 ? 1 : 0;
          // The shared lock is exchanged for the exclusive one before the write. With t = 0, i = 7
          // comes here (7 % 3 is 1), while i = 21 goes to the writer branch above and so adds one,
          // not two.
          if (i % 7 == 0) {
            guard.UpgradeToWriterLock();  // released as a writer lock by the guard
            ++value;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Repeats the threads' conditions without threads to get the exact number of increments; a lost
  // update would leave value below it.
  long long expected = 0;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 500; ++i) {
      if ((i + t) % 3 == 0 || i % 7 == 0) ++expected;
    }
  }
  WriterLockGuard guard(lock);
  EXPECT_EQ(expected, value);
}

}  // namespace
