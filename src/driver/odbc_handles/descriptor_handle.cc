#include "odbc_handles/descriptor_handle.h"

#include "driver.h"
#include "logger.h"

#include "odbc_handles/connection_handle.h"

namespace {
[[noreturn]] void NotImplemented() {
    THROW_SQL_EXCEPTION("Optional feature not implemented", "HYC00", SQL_ERROR);
}
}  // namespace

Descriptor::Descriptor(Connection& connection, ConnectionSettings&) : connection_(connection) {
    Driver::instance().RegisterHandle(*this);
}

Descriptor::~Descriptor() {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        Driver::instance().UnregisterHandle(*this);
        LOG_INFO("Descriptor handle successfully unregistered and destroyed");
    } catch (const std::exception& e) {
        LOG_ERROR("Exception occurred during descriptor destruction: ", e.what());
    } catch (...) {
        LOG_ERROR("Unknown exception occurred during descriptor destruction");
    }
}

void Descriptor::DeallocateSelf() {
    LOG_INFO("Descriptor handle deallocation completed successfully");
    connection_.deallocateDescriptor(GetHandle());
}

SQLRETURN Descriptor::GetDescRecord(GetDescRecordRequest&) { NotImplemented(); }
SQLRETURN Descriptor::GetDescField(GetDescFieldRequest&) { NotImplemented(); }
SQLRETURN Descriptor::SetDescField(SetDescFieldRequest&) { NotImplemented(); }
SQLRETURN Descriptor::SetDescRecord(SetDescRecordRequest&) { NotImplemented(); }
SQLRETURN Descriptor::CopyDescriptor(Descriptor&) { NotImplemented(); }
