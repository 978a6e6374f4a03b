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

#include <mutex>

#include "diagnostic_manager.h"

// The lock of a handle that one thread drives call after call (a statement:
// SQLFetch, then SQLGetData per column) while another thread may need it too
// (SQLCancel, SQLFreeStmt, SQLDisconnect). A waiter sleeps in the kernel and
// the release wakes it, so a thread that gives the lock back and takes it
// again at once cannot keep another thread out for long. Not recursive.
using HandleLock = std::mutex;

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
