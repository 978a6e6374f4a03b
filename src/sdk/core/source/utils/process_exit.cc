#include <tav/core/utils/process_exit.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_set>

#include <tav/core/utils/memory/never_destroyed.h>

namespace Tav {
namespace Utils {
namespace ProcessExit {

const char kRefusedMessage[] = "The process is exiting: the request was stopped";

namespace {

// Trivially destructible: they last to the process's end.
std::atomic<bool> g_begun{false};
std::atomic<bool> g_forkedChild{false};
// Set on the thread whose Begin began the exit.
thread_local bool t_exiting = false;

// The sockets the transfers hold open, and the waits: the mutex orders an exit's shutdown of a socket
// against its closing (a descriptor number is never shut after another thread reused it) and the
// flag's setting against the sleepers' reading of it.
struct State {
  std::mutex mutex;
  std::condition_variable wake;
  std::unordered_set<int> sockets;
};

State& Shared() {
  static NeverDestroyed<State> state;
  return *state;
}

// The fork handlers: the shared mutex is held across the fork, so that the child gets it free
// whatever another thread of the parent was doing with it. The condition variable cannot be held so:
// a timed wait that ends takes the variable's own internal lock without the mutex, and the variable
// counts the parent's sleepers, which the child does not have; a broadcast of the child's (Begin, from
// the exit sentinel) could wait for either for ever. So the child gets a new one, built over the old
// in place (nothing of it is freed: the state is never destroyed, and the variable holds no memory).
void LockForFork() { Shared().mutex.lock(); }
void UnlockInParent() { Shared().mutex.unlock(); }
void UnlockInChild() {
  g_forkedChild.store(true);
  // The child's exit is its own: forked after its parent's began (by an exit handler, or by a thread
  // as main returned), it has not begun it, and the forking thread is not its exiting thread.
  g_begun.store(false);
  t_exiting = false;
  State& state = Shared();
  new (&state.wake) std::condition_variable;
  state.mutex.unlock();
}

}  // namespace

void Begin() {
  State& state = Shared();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (g_begun.exchange(true)) return;
    t_exiting = true;
    // A forked child's sockets are its parent's too: shutting one would end the parent's transfer.
    if (!g_forkedChild.load()) {
      for (const int fd : state.sockets) shutdown(fd, SHUT_RDWR);
    }
  }
  state.wake.notify_all();
}

bool HasBegun() { return g_begun.load(std::memory_order_acquire); }

bool OnExitingThread() { return t_exiting; }

bool SleepFor(std::chrono::milliseconds duration, const std::function<bool()>& stop) {
  State& state = Shared();
  std::unique_lock<std::mutex> lock(state.mutex);
  state.wake.wait_for(lock, duration, [&] { return g_begun.load() || (stop && stop()); });
  return g_begun.load();
}

void WakeSleepers() {
  State& state = Shared();
  { std::lock_guard<std::mutex> lock(state.mutex); }
  state.wake.notify_all();
}

int OpenSocket(int domain, int type, int protocol) {
  State& state = Shared();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (g_begun.load()) {
    errno = ECANCELED;
    return -1;
  }
  // Close-on-exec: a program the process starts (a browser) gets none of the transfers' sockets.
  const int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return fd;
  try {
    state.sockets.insert(fd);
  } catch (...) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

int CloseSocket(int fd) {
  State& state = Shared();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.sockets.erase(fd);
  return close(fd);
}

void WatchForks() {
  static std::once_flag once;
  std::call_once(once, [] {
    Shared();  // built before the first fork, not inside its handlers
    pthread_atfork(LockForFork, UnlockInParent, UnlockInChild);
  });
}

bool InForkedChild() { return g_forkedChild.load(std::memory_order_relaxed); }

}  // namespace ProcessExit
}  // namespace Utils
}  // namespace Tav
