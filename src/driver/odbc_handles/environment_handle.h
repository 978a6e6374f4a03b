// Environment: the ODBC environment handle.
//
// The driver object creates and owns one per SQLAllocHandle(SQL_HANDLE_ENV).
// An environment keeps the four environment attributes, owns the connections
// allocated from it and hands its current ODBC version to each new
// connection (a later change affects only connections allocated afterwards).
//
// Thread safety: the attribute mutex guards the attributes, the connections
// mutex the connection table. A connection is destroyed (deallocateConnection,
// or the environment's own destruction) after it has left the table, outside
// the connections mutex, once no other thread's call is inside it. The
// environment's destruction waits for the connections that other threads are
// still destroying. No release waits while one of the environment's mutexes
// is held (see driver.h).
#ifndef QUARRY_DRIVER_ODBC_HANDLES_ENVIRONMENT_HANDLE_H
#define QUARRY_DRIVER_ODBC_HANDLES_ENVIRONMENT_HANDLE_H

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "odbc_handle.h"

class Driver;
class Connection;

class Environment : public OdbcHandle {
public:
    // Registers the new handle in the driver's handle registry.
    explicit Environment(Driver& driver);
    // A forked child's stand-in for `inherited`, an environment of its parent
    // (driver.h, "Fork"): registered under the same handle value, with its
    // ODBC version; nothing else of `inherited` is read, and no lock of it
    // is taken.
    Environment(Driver& driver, const Environment& inherited);
    // Unregisters the handle, then destroys every remaining connection.
    // Never throws.
    ~Environment() override;

    // Asks the driver to destroy this environment; touches nothing after.
    // The free's INFO line is its caller's (api::DriverFreeHandles).
    void DeallocateSelf() override;

    // A new connection carrying the current ODBC version; the environment
    // keeps ownership.
    Connection* allocateConnection();
    // Destroys the connection; an unknown handle only logs a warning.
    void deallocateConnection(void* handle);

    // SQLSetEnvAttr: SQL_SUCCESS, or SQL_ERROR without a diagnostic record
    // for a refused identifier or value (nothing changes then).
    SQLRETURN SetEnvAttributes(int attribute, SQLPOINTER value, int stringLength);
    // SQLGetEnvAttr: writes the 32-bit value through `value` when it is not
    // null. SQL_ERROR without a record for an unknown identifier.
    SQLRETURN GetEnvAttributes(int attribute, SQLPOINTER value, int bufferLength, int* stringLength);

    // The ODBC version that new connections receive (0 until set).
    int GetOdbcVersion() const;

private:
    // Atomic, so that a forked child's stand-in reads it without the
    // inherited environment's mutex; written under the attribute mutex.
    std::atomic<int> odbcVersion_{0};
    int outputNts_ = SQL_TRUE;
    int poolMatch_ = 0;
    int connectionPooling_ = SQL_CP_OFF;
    mutable HandleLock attributeMutex_;
    HandleLock connectionsMutex_;
    std::unordered_map<void*, std::unique_ptr<Connection>> connections_;
    // Connections that deallocateConnection has taken out of the table and
    // is destroying.
    ReleasesInProgress connectionReleases_;
    Driver& driver_;
};

#endif
