#include "driver.h"

#include <chrono>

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
    waitForCalls_.store(false);
    // Each environment takes its connections, statements and descriptors with
    // it; each of them unregisters itself.
    auto environments = std::move(environments_);
    environments.clear();
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        registry_.clear();
        registryGeneration_.fetch_add(1, std::memory_order_seq_cst);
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
        std::lock_guard<HandleLock> lock(environmentMutex_);
        environments_.emplace(handle, std::move(owner));
    }
    LOG_DEBUG("Environment allocation completed, returning handle:", handle);
    return *environment;
}

void Driver::deallocateEnvironment(void* handle) {
    LOG_TRACE();
    size_t remaining = 0;
    if (!ReleaseFromTable(environmentMutex_, environments_, handle, remaining, environmentReleases_)) return;
    LOG_DEBUG("Environment deallocation completed for handle:", handle);
}

namespace {

// Gives this thread's call slot back when the thread ends.
struct CallSlotOwner {
    CallSlot* slot = nullptr;
    CallSlot** remembered = nullptr;
    ~CallSlotOwner() {
        if (remembered) *remembered = nullptr;
        if (slot) slot->taken.store(false, std::memory_order_release);
        slot = nullptr;
    }
};

}  // namespace

CallSlot* Driver::AcquireCallSlot() {
    static thread_local CallSlotOwner owner;
    LookupMemo& memo = ThreadLookupMemo();
    if (owner.slot == nullptr) {
        for (CallSlot* slot = callSlots_.load(std::memory_order_acquire); slot; slot = slot->next) {
            bool expected = false;
            if (!slot->taken.load(std::memory_order_relaxed) &&
                slot->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                owner.slot = slot;
                break;
            }
        }
        if (owner.slot == nullptr) {
            auto* slot = new CallSlot;
            slot->taken.store(true, std::memory_order_relaxed);
            slot->next = callSlots_.load(std::memory_order_relaxed);
            while (!callSlots_.compare_exchange_weak(slot->next, slot, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
            }
            owner.slot = slot;
        }
    }
    owner.remembered = &memo.slot;
    memo.slot = owner.slot;
    return owner.slot;
}

bool Driver::HasCallInside(void* handle, const CallSlot* own) const {
    for (CallSlot* slot = callSlots_.load(std::memory_order_acquire); slot; slot = slot->next) {
        if (slot == own) continue;
        for (const std::atomic<void*>& entry : slot->handles) {
            if (entry.load(std::memory_order_seq_cst) == handle) return true;
        }
    }
    return false;
}

void Driver::WakeReleasers() {
    std::lock_guard<std::mutex> lock(releaseMutex_);
    callEnded_.notify_all();
}

void Driver::ReleaseHandle(OdbcHandle& handle) {
    CheckNoHandleLockHeld("Driver::ReleaseHandle");
    // Out of the registry first: a call that arrives while the release waits
    // answers SQL_INVALID_HANDLE. The new generation is ordered before the
    // slots are read (see CallPin).
    UnregisterHandle(handle);
    WaitUntilNoCallInside(handle.GetHandle());
}

void Driver::WaitUntilNoCallInside(void* handle) {
    if (!waitForCalls_.load()) return;
    // This thread's own call on the handle (SQLFreeHandle) is not waited for.
    const CallSlot* own = ThreadLookupMemo().slot;
    releasing_.fetch_add(1, std::memory_order_seq_cst);
    {
        std::unique_lock<std::mutex> lock(releaseMutex_);
        bool reported = false;
        while (HasCallInside(handle, own)) {
            if (!reported) {
                reported = true;
                lock.unlock();
                Probe(ReleasePoint::CallInside, handle);
                lock.lock();
                continue;
            }
            // Every call that ends wakes the release (~CallPin); the time-out
            // is a safety net only.
            callEnded_.wait_for(lock, std::chrono::seconds(1));
        }
    }
    releasing_.fetch_sub(1, std::memory_order_seq_cst);
    Probe(ReleasePoint::CallsEnded, handle);
}

void Driver::WaitForReleases(ReleasesInProgress& releases, void* owner) {
    CheckNoHandleLockHeld("Driver::WaitForReleases");
    if (!waitForCalls_.load()) return;
    std::unique_lock<std::mutex> lock(releases.mutex_);
    if (releases.count_ == 0) return;
    lock.unlock();
    Probe(ReleasePoint::HandlesBeingDestroyed, owner);
    lock.lock();
    releases.ended_.wait(lock, [&] { return releases.count_ == 0; });
}

size_t Driver::CallSlotCount() const {
    size_t count = 0;
    for (CallSlot* slot = callSlots_.load(std::memory_order_acquire); slot; slot = slot->next) ++count;
    return count;
}

void Driver::SetReleaseProbe(std::function<void(ReleasePoint, void*)> probe) {
    probing_.store(false, std::memory_order_release);
    probe_ = std::move(probe);
    if (probe_) probing_.store(true, std::memory_order_release);
}

bool Driver::IsRegistered(SQLSMALLINT kind, SQLHANDLE handle) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = registry_.find(handle);
    return it != registry_.end() && static_cast<SQLSMALLINT>(it->second.index() + 1) == kind;
}
