/*
 * Runs an environment handle from registration to teardown. Construction registers it with the
 * driver, SetEnvAttributes records the ODBC version, and allocateConnection passes that version to
 * each connection it builds and files under its handle value. Connections leave one at a time
 * through deallocateConnection, or together in the destructor. The attribute mutex and the
 * connections mutex are taken one after the other here, not nested.
 */
#include "odbc_handles/environment_handle.h"

#include <cstdint>

#include "driver.h"
#include "logger.h"
#include "odbc_handles/connection_handle.h"

namespace {
constexpr int kOdbcVersion380 = 380;

// 0, the value before any version is set, fails this test, so it serves both to check a requested
// version and to tell whether one was chosen.
bool IsVersionSet(int version) {
    return version == SQL_OV_ODBC2 || version == SQL_OV_ODBC3 || version == kOdbcVersion380;
}
}  // namespace

Environment::Environment(Driver& driver) : driver_(driver) {
    LOG_INFO("Creating new ODBC Environment handle");
    driver_.RegisterHandle(*this);
}

// The pooling, matching and output settings start at their defaults and the connection table
// starts empty: the parent's connections do not carry over.
Environment::Environment(Driver& driver, const Environment& inherited)
    : OdbcHandle(inherited.GetHandle()), odbcVersion_(inherited.odbcVersion_.load()), driver_(driver) {
    LOG_INFO("Creating new ODBC Environment handle in place of the inherited handle", GetHandle());
    driver_.RegisterHandle(*this);
}

Environment::~Environment() {
    void* handle = GetHandle();
    try {
        LOG_DEBUG("Destroying ODBC Environment with handle ID: ", handle, " - performing cleanup");
        std::lock_guard<HandleLock> lock(attributeMutex_);
        driver_.UnregisterHandle(*this);
        LOG_INFO("Environment handle successfully unregistered and destroyed");
    } catch (const std::exception& e) {
        LOG_ERROR("Exception occurred during environment destruction: ", e.what(), " - Handle ID: ", handle);
    } catch (...) {
        LOG_ERROR("Unknown exception occurred during environment destruction - Handle ID: ", handle);
    }
    // A second try block, so that a failure while unregistering still lets the connections be
    // destroyed.
    try {
        std::unordered_map<void*, std::unique_ptr<Connection>> connections;
        {
            std::lock_guard<HandleLock> lock(connectionsMutex_);
            // The swap empties the table in one step: a deallocateConnection that comes later no
            // longer finds these entries, so none is destroyed twice.
            connections.swap(connections_);
        }
        for (auto& entry : connections) {
            driver_.ReleaseHandle(*entry.second);
            entry.second.reset();
        }
        connections.clear();
        // A connection that another thread took out of the table is still
        // being destroyed: it goes before its environment.
        driver_.WaitForReleases(connectionReleases_, handle);
    } catch (...) {
        LOG_ERROR("Unknown exception occurred during environment destruction - Handle ID: ", handle);
    }
}

void Environment::DeallocateSelf() {
    driver_.deallocateEnvironment(GetHandle());
}

int Environment::GetOdbcVersion() const {
    // SetEnvAttributes and GetEnvAttributes already hold this mutex and load odbcVersion_ directly
    // instead of calling here.
    std::lock_guard<HandleLock> lock(attributeMutex_);
    return odbcVersion_.load();
}

Connection* Environment::allocateConnection() {
    LOG_INFO("Allocating new database connection from environment handle");
    // An application that declared ODBC 3.80 gets the ODBC 3 behaviour.
    int version = GetOdbcVersion();
    if (version == kOdbcVersion380) version = SQL_OV_ODBC3;
    auto connection = std::make_unique<Connection>(*this, version);
    // Pointer and handle are taken before the move below, which leaves `connection` null.
    Connection* result = connection.get();
    void* handle = result->GetHandle();
    size_t count = 0;
    {
        std::lock_guard<HandleLock> lock(connectionsMutex_);
        connections_.emplace(handle, std::move(connection));
        count = connections_.size();
    }
    LOG_INFO("Connection allocated successfully - Handle ID: ", handle, ", Total active connections: ", count);
    return result;
}

void Environment::deallocateConnection(void* handle) {
    LOG_INFO("Deallocating database connection - handle ID: ", handle);
    // A call of another thread still inside the connection ends first; its
    // statements wait for theirs as the connection goes.
    size_t remaining = 0;
    if (driver_.ReleaseFromTable(connectionsMutex_, connections_, handle, remaining, connectionReleases_) ==
        TableRelease::NotHeld) {
        LOG_WARN("Attempted to deallocate non-existent connection handle");
        return;
    }
    LOG_DEBUG("Connection successfully deallocated - Remaining active connections: ", remaining);
}

SQLRETURN Environment::SetEnvAttributes(int attribute, SQLPOINTER value, int /*stringLength*/) {
    LOG_TRACE("Setting environment attribute - attribute:", attribute, ", value:", value);
    // The number travels in the pointer itself, not behind it: a value of (SQLPOINTER)3 gives 3.
    // Only the low 32 bits are kept.
    const auto number = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
    std::lock_guard<HandleLock> lock(attributeMutex_);
    if (attribute == SQL_ATTR_ODBC_VERSION) {
        if (!IsVersionSet(number)) return SQL_ERROR;
        odbcVersion_.store(number);
        return SQL_SUCCESS;
    }
    // Every other attribute needs a version first: on a new environment, still at 0, setting
    // SQL_ATTR_CONNECTION_POOLING ends here with SQL_ERROR.
    if (!IsVersionSet(odbcVersion_.load())) return SQL_ERROR;
    switch (attribute) {
        case SQL_ATTR_CONNECTION_POOLING: connectionPooling_ = number; return SQL_SUCCESS;
        case SQL_ATTR_CP_MATCH: poolMatch_ = number; return SQL_SUCCESS;
        case SQL_ATTR_OUTPUT_NTS:
            // 0 would ask for strings without a terminating null; refusing it keeps outputNts_
            // non-zero from its SQL_TRUE start.
            if (number == 0) return SQL_ERROR;
            outputNts_ = number;
            return SQL_SUCCESS;
        default: return SQL_ERROR;
    }
}

SQLRETURN Environment::GetEnvAttributes(int attribute, SQLPOINTER value, int /*bufferLength*/, int* /*stringLength*/) {
    LOG_TRACE("Getting environment attribute - attribute:", attribute);
    std::lock_guard<HandleLock> lock(attributeMutex_);
    // Reading needs no version, unlike setting: a new environment answers 0 for
    // SQL_ATTR_ODBC_VERSION.
    int32_t answer = 0;
    switch (attribute) {
        case SQL_ATTR_ODBC_VERSION: answer = odbcVersion_.load(); break;
        case SQL_ATTR_CONNECTION_POOLING: answer = connectionPooling_; break;
        case SQL_ATTR_CP_MATCH: answer = poolMatch_; break;
        case SQL_ATTR_OUTPUT_NTS: answer = outputNts_; break;
        default:
            LOG_WARN("Unsupported environment attribute requested for retrieval: ", attribute, " - Operation failed");
            return SQL_ERROR;
    }
    // The buffer must hold four bytes, as its length is not looked at. A null buffer still
    // succeeds.
    if (value != nullptr) *static_cast<int32_t*>(value) = answer;
    return SQL_SUCCESS;
}
