// OdbcHandle: the common base of the four handle classes (Environment,
// Connection, Statement, Descriptor).
//
// A handle object is its own diagnostic area (DiagnosticManager). The value
// handed to the application as SQLHENV/SQLHDBC/SQLHSTMT/SQLHDESC is the
// object's own address (GetHandle); it is the key of the driver's handle
// registry and of the parents' child tables.
//
// Lifecycle: each handle constructor registers itself with
// Driver::instance().RegisterHandle(*this) at the end of construction; each
// destructor unregisters itself (Driver::UnregisterHandle). A handle is
// released through DeallocateSelf, which asks its owner to destroy it.
#ifndef QUARRY_DRIVER_ODBC_HANDLE_H
#define QUARRY_DRIVER_ODBC_HANDLE_H

#include <atomic>

#include "diagnostic_manager.h"

// The lock of a handle that one thread drives call after call (a statement:
// SQLFetch, then SQLGetData per column). Taking it free costs one atomic
// exchange and giving it back one release store, where a std::mutex pays a
// second atomic exchange on release. A thread that finds it taken spins a
// little, then yields, then sleeps in steps that grow to a millisecond until
// it is free: it never busy-waits through a long hold (an execution polling
// the service), and takes the lock at most a step after it was given back.
// Not recursive. Meets the standard Lockable requirements.
class HandleLock {
public:
    HandleLock() = default;
    HandleLock(const HandleLock&) = delete;
    HandleLock& operator=(const HandleLock&) = delete;

    void lock() {
        if (locked_.exchange(true, std::memory_order_acquire)) LockContended();
    }
    bool try_lock() {
        return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    void LockContended();

    std::atomic<bool> locked_{false};
};

class OdbcHandle : public DiagnosticManager {
public:
    OdbcHandle();
    virtual ~OdbcHandle();
    OdbcHandle(const OdbcHandle&) = delete;
    OdbcHandle& operator=(const OdbcHandle&) = delete;

    // Asks the owner of this handle to destroy it. The object must not be
    // touched after this returns.
    virtual void DeallocateSelf() = 0;

    // The handle value given to the application: this object's address.
    void* GetHandle() const { return handle_; }

private:
    void* handle_;
};

#endif
