/*
 * Runs tasks on other threads in two ways. DefaultExecutor starts one thread per task and keeps it
 * in m_threads until the task ends; m_state acts as a spin lock on that table and also as the stop
 * flag. PooledThreadExecutor keeps a fixed set of ThreadTask workers that take heap-allocated
 * tasks from a queue guarded by m_queueLock and wait on m_sync when there are none. Destroying
 * either executor waits for the tasks that are still running.
 */
#include <tav/core/utils/threading/executor.h>

#include <tav/core/utils/memory/tav_memory.h>

namespace Tav {
namespace Utils {
namespace Threading {

namespace {
const char kPoolTag[] = "PooledThreadExecutor";
}

// ---- DefaultExecutor -------------------------------------------------------------------------

bool DefaultExecutor::SubmitToThread(std::function<void()>&& task) {
  auto wrapped = [this, task = std::move(task)]() {
    task();
    Detach(std::this_thread::get_id());
  };
  for (;;) {
    State expected = State::Idle;
    if (m_state.compare_exchange_strong(expected, State::Busy)) {
      std::thread worker(std::move(wrapped));
      const std::thread::id id = worker.get_id();
      // The state stays Busy until the entry is in the table, so a task that ends at once spins in
      // Detach and still finds its own entry.
      m_threads.emplace(id, std::move(worker));
      m_state = State::Idle;
      return true;
    }
    if (expected == State::Stopped) {
      return false;
    }
    // Busy: another thread is changing the table; try again at once.
  }
}

void DefaultExecutor::Detach(std::thread::id id) {
  for (;;) {
    State expected = State::Idle;
    if (m_state.compare_exchange_strong(expected, State::Busy)) {
      auto entry = m_threads.find(id);
      if (entry != m_threads.end()) {
        // Erasing a std::thread that is still joinable would terminate the process.
        entry->second.detach();
        m_threads.erase(entry);
      }
      m_state = State::Idle;
      return;
    }
    if (expected == State::Stopped) {
      return;  // the owner joins this thread
    }
  }
}

// Waits only for the table to be free, not for the tasks. Stopped is final: SubmitToThread and
// Detach leave the table alone from then on, so the destructor can walk it without taking the
// state.
void DefaultExecutor::WaitUntilStopped() {
  for (;;) {
    State expected = State::Idle;
    if (m_state.compare_exchange_strong(expected, State::Stopped) || expected == State::Stopped) {
      return;
    }
  }
}

DefaultExecutor::~DefaultExecutor() {
  WaitUntilStopped();
  while (!m_threads.empty()) {
    auto entry = m_threads.begin();
    if (entry->second.joinable()) {
      entry->second.join();
    }
    m_threads.erase(entry);
  }
}

// ---- PooledThreadExecutor --------------------------------------------------------------------

PooledThreadExecutor::PooledThreadExecutor(size_t poolSize, OverflowPolicy overflowPolicy)
    : m_sync(0, poolSize), m_poolSize(poolSize), m_overflowPolicy(overflowPolicy), m_stopped(false) {
  for (size_t i = 0; i < poolSize; ++i) {
    m_threadTaskHandles.push_back(Tav::New<ThreadTask>(kPoolTag, *this));
  }
}

PooledThreadExecutor::~PooledThreadExecutor() { WaitUntilStopped(); }

bool PooledThreadExecutor::SubmitToThread(std::function<void()>&& task) {
  auto* copy = Tav::New<std::function<void()>>(kPoolTag, std::move(task));
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    // Counts waiting tasks only; those taken by a worker have left the queue. A pool of 4 can thus
    // have 4 running and 4 waiting before it rejects.
    if (m_stopped || (m_overflowPolicy == OverflowPolicy::REJECT_WHEN_FULL && m_tasks.size() >= m_poolSize)) {
      Tav::Delete(copy);
      return false;
    }
    m_tasks.push(copy);
  }
  m_sync.Release();
  return true;
}

std::function<void()>* PooledThreadExecutor::PopTask() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  if (m_tasks.empty() || m_tasks.front() == nullptr) {
    return nullptr;
  }
  std::function<void()>* task = m_tasks.front();
  m_tasks.pop();
  return task;
}

bool PooledThreadExecutor::HasTasks() const {
  std::lock_guard<std::mutex> lock(m_queueLock);
  return !m_tasks.empty();
}

void PooledThreadExecutor::WaitUntilStopped() {
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_stopped = true;
  }
  // The flags are cleared before ReleaseAll so that a woken worker leaves its loop instead of
  // waiting again. Deleting a worker joins its thread, which is why the release has to come first.
  for (ThreadTask* worker : m_threadTaskHandles) {
    worker->StopProcessingWork();
  }
  m_sync.ReleaseAll();
  for (ThreadTask* worker : m_threadTaskHandles) {
    Tav::Delete(worker);
  }
  m_threadTaskHandles.clear();
  std::lock_guard<std::mutex> lock(m_queueLock);
  // Tasks still queued are dropped without being run.
  while (!m_tasks.empty()) {
    Tav::Delete(m_tasks.front());
    m_tasks.pop();
  }
}

// ---- ThreadTask ------------------------------------------------------------------------------

ThreadTask::ThreadTask(PooledThreadExecutor& executor)
    : m_continue(true), m_executor(executor), m_thread(std::bind(&ThreadTask::MainTaskRunner, this)) {}

ThreadTask::~ThreadTask() {
  StopProcessingWork();
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

void ThreadTask::StopProcessingWork() { m_continue = false; }

void ThreadTask::MainTaskRunner() {
  while (m_continue) {
    while (m_continue && m_executor.HasTasks()) {
      std::function<void()>* task = m_executor.PopTask();
      // Another worker may have taken the last task between HasTasks and PopTask.
      if (task != nullptr) {
        (*task)();
        Tav::Delete(task);
      }
    }
    if (m_continue) {
      m_executor.m_sync.WaitOne();
    }
  }
}

}  // namespace Threading
}  // namespace Utils
}  // namespace Tav
