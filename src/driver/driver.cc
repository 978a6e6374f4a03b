#include "driver.h"

#include "odbc_handles/environment_handle.h"

namespace {
// Cleared when the driver object has been destroyed (library unload, process
// exit): late log sites then reach a logger that is switched off.
bool g_driverAlive = false;
}  // namespace

Logger& DriverLogger() {
    Driver& driver = Driver::instance();
    if (g_driverAlive) return driver.GetLogger();
    static Logger* off = new Logger(Logger::SettingReader([](const std::string&) { return std::string(); }));
    return *off;
}

void DriverCache::store(const std::string& key, std::shared_ptr<CacheEntry> value) {
    std::shared_ptr<CacheEntry> previous;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = entries_[key];
    previous.swap(slot);
    slot = std::move(value);
}

std::shared_ptr<CacheEntry> DriverCache::get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
}

void DriverCache::remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(key);
}

void DriverCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

Driver& Driver::instance() {
    // Built first, so that it outlives the driver object and the handles the
    // driver object tears down.
    Overrides();
    static Driver driver;
    return driver;
}

Driver::Driver() : logger_(Logger::SettingReader(), std::nothrow), cache_(std::make_shared<DriverCache>()) {
    g_driverAlive = true;
}

void Driver::DestroyHandle(OdbcHandle* handle) {
    delete handle;
}

Driver::~Driver() {
    LOG_TRACE();
    // Each environment takes its connections, statements and descriptors with
    // it; each of them unregisters itself.
    auto environments = std::move(environments_);
    environments.clear();
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        registry_.clear();
        registryGeneration_.fetch_add(1, std::memory_order_release);
    }
    LOG_DEBUG("Driver destructor completed");
    cache_.reset();
    g_driverAlive = false;
}

Environment& Driver::allocateEnvironment() {
    LOG_TRACE();
    std::unique_ptr<OdbcHandle, void (*)(OdbcHandle*)> owner(nullptr, &Driver::DestroyHandle);
    auto* environment = new Environment(*this);
    owner.reset(environment);
    void* handle = environment->GetHandle();
    LOG_DEBUG("Environment handle obtained:", handle);
    {
        std::lock_guard<std::mutex> lock(environmentMutex_);
        environments_.emplace(handle, std::move(owner));
    }
    LOG_DEBUG("Environment allocation completed, returning handle:", handle);
    return *environment;
}

void Driver::deallocateEnvironment(void* handle) {
    LOG_TRACE();
    {
        std::lock_guard<std::mutex> lock(environmentMutex_);
        auto it = environments_.find(handle);
        if (it != environments_.end()) environments_.erase(it);
    }
    LOG_DEBUG("Environment deallocation completed for handle:", handle);
}

bool Driver::IsRegistered(SQLSMALLINT kind, SQLHANDLE handle) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = registry_.find(handle);
    return it != registry_.end() && static_cast<SQLSMALLINT>(it->second.index() + 1) == kind;
}

size_t Driver::RegisteredHandleCount() {
    std::lock_guard<std::mutex> lock(registryMutex_);
    return registry_.size();
}
