// OdbcHandle: the common base of the four handle classes (Environment,
// Connection, Statement, Descriptor).
//
// A handle object is its own diagnostic area (DiagnosticManager). The value
// handed to the application as SQLHENV/SQLHDBC/SQLHSTMT/SQLHDESC is the
// object's own address (GetHandle; a forked child's stand-in for an inherited
// environment has the inherited value); it is the key of the driver's handle
// registry and of the parents' child tables.
//
// Lifecycle: each handle constructor registers itself with
// Driver::instance().RegisterHandle(*this) at the end of construction; each
// destructor unregisters itself (Driver::UnregisterHandle). A handle is
// released through DeallocateSelf, which asks its owner to destroy it.
#ifndef QUARRY_DRIVER_ODBC_HANDLE_H
#define QUARRY_DRIVER_ODBC_HANDLE_H

#include <condition_variable>
#include <mutex>

#include "diagnostic_manager.h"

class Driver;

// The builds with assertions (no NDEBUG: debug, the sanitizer builds and
// the plain build that runs the fork tests) count the handle locks each
// thread holds, so that a release can check the
// rule of driver.h: no thread waits for a release while it holds one.
#ifndef NDEBUG
#define QUARRY_COUNT_HANDLE_LOCKS 1
#else
#define QUARRY_COUNT_HANDLE_LOCKS 0
#endif

// The mutex of a handle (a statement's, a connection's, a descriptor's or an
// environment's) or of an owner's table of handles. One thread may drive a
// handle call after call (a statement: SQLFetch, then SQLGetData per column)
// while another thread needs it too (SQLCancel, SQLFreeStmt, SQLDisconnect).
// A waiter sleeps in the kernel and the release wakes it, so a thread that
// gives the lock back and takes it again at once cannot keep another thread
// out for long. Not recursive. In a release build it is std::mutex itself;
// with assertions it also counts, per thread, the handle locks held
// (HandleLock::Held).
//
// Which mutexes must be HandleLocks: every one that a thread may hold while
// it runs code that can reach a release, since a release may wait under none
// of them (the call it waits for may take any of them) and the check at
// Driver::ReleaseHandle and Driver::WaitForReleases sees only the counted
// ones. These are each handle's own mutex (an environment's attribute mutex,
// a connection's, a statement's, a descriptor's: held through whole
// operations, which may free handles or call into other handles) and the
// owners' table mutexes (the driver's environments, an environment's
// connections, a connection's statements and descriptors). A plain
// std::mutex among them would blind the check for every path under it. The
// attribute-store, settings, diagnostics, descriptor header and record,
// registry, release-count and log mutexes stay std::mutex, uncounted: each
// guards a few reads or writes that call nothing, so no release can ever
// wait under one. The lock order is written at the top of driver.h.
#if QUARRY_COUNT_HANDLE_LOCKS
class HandleLock {
public:
    void lock() {
        mutex_.lock();
        ++Held();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        ++Held();
        return true;
    }
    void unlock() {
        --Held();
        mutex_.unlock();
    }
    // The number of handle locks this thread holds.
    static int& Held() {
        static thread_local int held = 0;
        return held;
    }

private:
    std::mutex mutex_;
};
#else
using HandleLock = std::mutex;
#endif

// Stops the process with a message naming `where` when this thread holds a
// handle lock (builds with assertions only; nothing in a release build).
// Called where a thread may wait for a release: Driver::ReleaseHandle and
// Driver::WaitForReleases.
#if QUARRY_COUNT_HANDLE_LOCKS
void CheckNoHandleLockHeld(const char* where);
#else
inline void CheckNoHandleLockHeld(const char*) {}
#endif

// The handles of one owner (the driver's environments, an environment's
// connections, a connection's statements and descriptors) that threads have
// taken out of the owner's table and are still destroying. Begin is called
// under the table's mutex as the handle leaves the table, End once it is
// destroyed (End is the destroying thread's last touch of the owner); the
// owner waits for none to remain (Driver::WaitForReleases) before it goes.
class ReleasesInProgress {
public:
    void Begin();
    void End();

private:
    friend class Driver;
    friend struct DriverForkLocks;  // tests (driver.h)
    std::mutex mutex_;
    std::condition_variable ended_;
    int count_ = 0;
};

// What an owner's table did with a handle that it was asked to free
// (Driver::ReleaseFromTable).
enum class TableRelease {
    // The table held no such handle: nothing changed.
    NotHeld,
    // The table was the handle's last owner: the handle was released.
    Released,
    // The table let the handle go and another owner still holds it, which
    // releases it as it lets go in turn (a statement's implicit descriptor:
    // Driver::LetGo).
    OtherOwnerHolds,
};

class OdbcHandle : public DiagnosticManager {
public:
    OdbcHandle();
    // A handle whose value is `handle` rather than its own address: a forked
    // child's stand-in for an environment its parent had (driver.h, "Fork").
    // `handle` must be an address no other live handle has.
    explicit OdbcHandle(void* handle);
    virtual ~OdbcHandle();
    OdbcHandle(const OdbcHandle&) = delete;
    OdbcHandle& operator=(const OdbcHandle&) = delete;

    // Asks the owner of this handle to destroy it. The object must not be
    // touched after this returns.
    virtual void DeallocateSelf() = 0;

    // The handle value given to the application: this object's address (a
    // stand-in's: the value it stands in for).
    void* GetHandle() const { return handle_; }

private:
    void* handle_;
};

#endif
