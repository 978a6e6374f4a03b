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

#include <condition_variable>
#include <mutex>

#include "diagnostic_manager.h"

class Driver;

// The lock of a handle that one thread drives call after call (a statement:
// SQLFetch, then SQLGetData per column) while another thread may need it too
// (SQLCancel, SQLFreeStmt, SQLDisconnect). A waiter sleeps in the kernel and
// the release wakes it, so a thread that gives the lock back and takes it
// again at once cannot keep another thread out for long. Not recursive.
using HandleLock = std::mutex;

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
    std::mutex mutex_;
    std::condition_variable ended_;
    int count_ = 0;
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
