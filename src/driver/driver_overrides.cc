/*
 * Holds the process-wide set of replaceable builders and settings behind one mutex: setters move a
 * value in, getters hand out a copy, and Clear resets every member in one locked step.
 */
#include "driver_overrides.h"

#include <utility>

#include <tav/core/utils/memory/never_destroyed.h>

#include "driver.h"

// The first call builds the object; concurrent first calls wait for that one construction.
DriverOverrides& Driver::Overrides() {
    // Never destroyed, as every static a call reaches (driver.h, "Process exit").
    static Tav::Utils::NeverDestroyed<DriverOverrides> overrides;
    return *overrides;
}

void DriverOverrides::SetConnectFactories(ConnectFactories factories) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both builders change together, so no reader gets one from the old pair and one from the new.
    connect_ = std::move(factories);
}

ConnectFactories DriverOverrides::GetConnectFactories() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is complete before the lock is released, so the caller runs the factories without
    // holding mutex_.
    return connect_;
}

void DriverOverrides::SetProfileReader(ProfileStringReader reader) {
    std::lock_guard<std::mutex> lock(mutex_);
    profileReader_ = reader;
}

ProfileStringReader DriverOverrides::GetProfileReader() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return profileReader_;
}

void DriverOverrides::SetResultFetcherFactory(ResultFetcherOverride factory) {
    std::lock_guard<std::mutex> lock(mutex_);
    resultFetcher_ = std::move(factory);
}

ResultFetcherOverride DriverOverrides::GetResultFetcherFactory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resultFetcher_;
}

void DriverOverrides::SetCatalogFetcherFactory(CatalogFetcherOverride factory) {
    std::lock_guard<std::mutex> lock(mutex_);
    catalogFetcher_ = std::move(factory);
}

CatalogFetcherOverride DriverOverrides::GetCatalogFetcherFactory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return catalogFetcher_;
}

void DriverOverrides::SetAzureAdBaseUrl(std::string baseUrl) {
    std::lock_guard<std::mutex> lock(mutex_);
    azureAdBaseUrl_ = std::move(baseUrl);
}

std::string DriverOverrides::GetAzureAdBaseUrl() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return azureAdBaseUrl_;
}

void DriverOverrides::Clear() {
    // Locals are destroyed in reverse order, so these, declared before the lock, outlive it. A
    // captured object's destructor may then call back into this class without deadlocking on the
    // non-recursive mutex.
    ConnectFactories connect;
    ResultFetcherOverride resultFetcher;
    CatalogFetcherOverride catalogFetcher;
    std::lock_guard<std::mutex> lock(mutex_);
    // The old members are destroyed after the lock is released.
    std::swap(connect, connect_);
    std::swap(resultFetcher, resultFetcher_);
    std::swap(catalogFetcher, catalogFetcher_);
    profileReader_ = nullptr;
    azureAdBaseUrl_.clear();
}
