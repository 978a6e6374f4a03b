// Descriptor: the ODBC descriptor handle.
//
// Placeholder until descriptors land: a descriptor can be allocated from a
// connection, is registered as a handle and can be freed; every operation
// throws SqlException "HYC00" "Optional feature not implemented".
#ifndef QUARRY_DRIVER_ODBC_HANDLES_DESCRIPTOR_HANDLE_H
#define QUARRY_DRIVER_ODBC_HANDLES_DESCRIPTOR_HANDLE_H

#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <mutex>

#include "odbc_handle.h"
#include "odbc_requests.h"

class Connection;
class ConnectionSettings;

class Descriptor : public OdbcHandle, public std::enable_shared_from_this<Descriptor> {
public:
    // Registers the new handle in the driver's handle registry.
    Descriptor(Connection& connection, ConnectionSettings& settings);
    // Unregisters the handle. Never throws.
    ~Descriptor() override;
    // Asks the connection to drop its reference.
    void DeallocateSelf() override;

    SQLRETURN GetDescRecord(GetDescRecordRequest& request);
    SQLRETURN GetDescField(GetDescFieldRequest& request);
    SQLRETURN SetDescField(SetDescFieldRequest& request);
    SQLRETURN SetDescRecord(SetDescRecordRequest& request);
    SQLRETURN CopyDescriptor(Descriptor& target);

private:
    std::mutex mutex_;
    Connection& connection_;
};

#endif
