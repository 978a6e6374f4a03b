// Executors run submitted tasks on other threads. DefaultExecutor starts one thread per task;
// PooledThreadExecutor runs tasks on a fixed pool. Submission after WaitUntilStopped fails.
// Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tav/core/utils/threading/semaphore.h>

namespace Tav {
namespace Utils {
namespace Threading {

class Executor {
 public:
  virtual ~Executor() = default;
  // Binds the arguments into a task and submits it; false when it was not accepted.
  template <class Fn, class... Args>
  bool Submit(Fn&& fn, Args&&... args) {
    std::function<void()> callable{std::bind(std::forward<Fn>(fn), std::forward<Args>(args)...)};
    return SubmitToThread(std::move(callable));
  }
  virtual void WaitUntilStopped() = 0;

 protected:
  virtual bool SubmitToThread(std::function<void()>&& task) = 0;
};

class DefaultExecutor : public Executor {
 public:
  DefaultExecutor() : m_state(State::Idle) { m_threads.max_load_factor(1.0f); }
  ~DefaultExecutor() override;
  DefaultExecutor(const DefaultExecutor&) = delete;
  DefaultExecutor& operator=(const DefaultExecutor&) = delete;

  // Stops accepting tasks; does not wait for running ones (the destructor joins them).
  void WaitUntilStopped() override;

 protected:
  bool SubmitToThread(std::function<void()>&& task) override;

 private:
  enum class State { Idle = 0, Busy = 1, Stopped = 2 };
  void Detach(std::thread::id id);

  std::atomic<State> m_state;
  std::unordered_map<std::thread::id, std::thread> m_threads;
};

enum class OverflowPolicy {
  QUEUE_TASKS = 0,
  REJECT_WHEN_FULL = 1,
};

class PooledThreadExecutor;

class ThreadTask {
 public:
  explicit ThreadTask(PooledThreadExecutor& executor);
  ~ThreadTask();
  ThreadTask(const ThreadTask&) = delete;
  ThreadTask& operator=(const ThreadTask&) = delete;
  void StopProcessingWork();

 private:
  void MainTaskRunner();

  std::atomic<bool> m_continue;
  PooledThreadExecutor& m_executor;
  std::thread m_thread;
};

class PooledThreadExecutor : public Executor {
 public:
  PooledThreadExecutor(size_t poolSize, OverflowPolicy overflowPolicy = OverflowPolicy::QUEUE_TASKS);
  ~PooledThreadExecutor() override;
  PooledThreadExecutor(const PooledThreadExecutor&) = delete;
  PooledThreadExecutor& operator=(const PooledThreadExecutor&) = delete;

  // Stops and joins the workers (each finishes its current task) and discards queued tasks.
  void WaitUntilStopped() override;

 protected:
  bool SubmitToThread(std::function<void()>&& task) override;

 private:
  std::function<void()>* PopTask();
  bool HasTasks() const;

  std::queue<std::function<void()>*> m_tasks;
  mutable std::mutex m_queueLock;
  Semaphore m_sync;
  std::vector<ThreadTask*> m_threadTaskHandles;
  size_t m_poolSize;
  OverflowPolicy m_overflowPolicy;
  bool m_stopped;

  friend class ThreadTask;
};

}  // namespace Threading
}  // namespace Utils
}  // namespace Tav
