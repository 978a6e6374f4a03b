// The process's exit and its forks, as the SDK's network work and that of its users see them.
//
// An application may return from main (or call exit) while its other threads are inside transfers.
// The exit handlers of the SDK and of the driver run before every clean-up that was registered
// before the library was loaded, OpenSSL's among them when the application initialised OpenSSL
// first (any Python program does): when they return, no thread of theirs may go on inside OpenSSL.
// So the exit begins (Begin) by stopping the network work:
//  - no new work starts: MayStart() is false from then on, and the HTTP clients send no request and
//    sign none (a request refused so fails with a network error that is not retried);
//  - the transfers in flight end at once: every socket opened through OpenSocket and not yet closed
//    through CloseSocket is shut down (shutdown(2): the transfer's poll wakes with an error, on a
//    connection, a handshake, a request or a response alike), and a transfer that returns after
//    the exit began fails, whatever it received, so that no call takes a cut-short body for a whole
//    one (what an HTTP client does for this: tav/core/http/http_client.h);
//  - every wait in SleepFor ends (retry back-offs, polls of a query's state or of a sign-in, the
//    wait for a token cache's lock).
// The caller then waits a bounded time for the threads that were inside calls to leave (the
// driver's exit work does, docs/internals/driver.md, "Process exit").
//
// A forked child shares its parent's sockets, epoll instances and wake-up descriptors, and has none
// of its parent's threads: it must leave all of them alone. InForkedChild() is true in a child
// forked from a process that had called WatchForks() (the driver does on its first call); in such
// a child Begin shuts no socket. Such a child starts with an exit of its own not begun, also when it
// was forked after its parent's had begun.
//
// Thread safety: every function may be called from any thread. The state lives in storage that is
// never destroyed, so it serves the calls that run on while the process exits.
#pragma once

#include <chrono>
#include <functional>

namespace Tav {
namespace Utils {
namespace ProcessExit {

// Stops the network work as the header describes. Idempotent: later calls change nothing.
void Begin();

// True once Begin was called.
bool HasBegun();

// True on the thread whose Begin began the exit (the thread that runs the exit handlers).
bool OnExitingThread();

// False once the exit began: work that reaches the network (or OpenSSL) must not start.
inline bool MayStart() { return !HasBegun(); }

// The message of the error that a request refused or cut short by the exit reports.
extern const char kRefusedMessage[];

// Waits up to `duration`, returning early when the exit begins or `stop` (called under the wait's
// own mutex, so a change made before WakeSleepers() is seen) answers true. True when the exit began:
// the caller then gives up what it was waiting for and fails with kRefusedMessage (a network error
// that is not retried, an SQL error HY000), never going on as if the wait had merely run out.
bool SleepFor(std::chrono::milliseconds duration, const std::function<bool()>& stop = nullptr);

// Wakes every SleepFor, so that it reads its `stop` again. Call after changing what a `stop` reads.
void WakeSleepers();

// Opens a socket as socket(2) does, close-on-exec, and keeps its descriptor until CloseSocket, so
// that Begin can shut it down. -1 with errno set when socket(2) fails, and with ECANCELED once the
// exit began (no socket is opened then). Every socket of a transfer is opened and closed through
// these two (an HTTP client's duty, tav/core/http/http_client.h).
int OpenSocket(int domain, int type, int protocol);

// Forgets `fd` and closes it; close(2)'s answer. A descriptor closed otherwise stays known, and the
// exit would shut down whatever socket later takes its number.
int CloseSocket(int fd);

// Registers, once per process, the fork handler that marks a forked child. A process that forks
// before this call gives its child nothing of the SDK's to leave alone.
void WatchForks();

// True in a process forked from one that called WatchForks().
bool InForkedChild();

}  // namespace ProcessExit
}  // namespace Utils
}  // namespace Tav
