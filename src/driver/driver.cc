#include "driver.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <unordered_set>
#include <vector>

#include <tav/core/utils/process_exit.h>

#include "odbc_handles/connection_handle.h"
#include "odbc_handles/descriptor_handle.h"
#include "odbc_handles/environment_handle.h"
#include "odbc_handles/statement_handle.h"
#include "secret_registry.h"

// The driver object lasts to the end of the process, and its log with it: a
// line written from the exit work, or by a call still running on another
// thread, goes where every other line goes.
Logger& DriverLogger() {
    return Driver::instance().GetLogger();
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

// Built with the driver object, at the application's first call and so before
// the SDK starts: at process exit (or the library's unload) it is destroyed
// after every static the SDK built, and its destructor is the driver's exit
// work.
struct Driver::ExitWork {
    Driver& driver;
    ~ExitWork() { driver.ReleaseAtExit(); }
};

Driver& Driver::instance() {
    // Never destroyed, as every static a call reaches (see the top of
    // driver.h); what the application left open is released by the exit work.
    static Tav::Utils::NeverDestroyed<Driver> driver;
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"  // its destructor is the exit work
#endif
    static ExitWork exitWork{*driver};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    return *driver;
}

Driver::Driver() : logger_(Logger::SettingReader(), std::nothrow), cache_(std::make_shared<DriverCache>()) {
    // A child forked from here on knows it is one (the SDK's runtime, its
    // threads and descriptors stay its parent's), and gets the driver's
    // tables in a usable state whatever the parent's other threads were
    // doing at the fork.
    Tav::Utils::ProcessExit::WatchForks();
    SecretRegistry::Start();
    pthread_atfork(&Driver::LockForFork, &Driver::UnlockInParent, &Driver::UnlockInChild);
}

// The fork handlers reach the driver object, which is built before they are
// registered and never destroyed. They hold the mutexes of ForkLocks' table
// (the top of driver.h says why), in the lock order written there (a mutex
// added is taken here in its place, and released in reverse in both handlers
// below).
void Driver::LockForFork() {
    Driver& driver = instance();
    driver.environmentMutex_.lock();
    driver.environmentReleases_.mutex_.lock();
    driver.registryMutex_.lock();
    driver.releaseMutex_.lock();
    driver.logger_.LockForFork();
    SecretRegistry::LockForFork();
}

void Driver::UnlockInParent() {
    Driver& driver = instance();
    SecretRegistry::UnlockAfterFork();
    driver.logger_.UnlockAfterFork();
    driver.releaseMutex_.unlock();
    driver.registryMutex_.unlock();
    driver.environmentReleases_.mutex_.unlock();
    driver.environmentMutex_.unlock();
}

// In the child every handle of the parent is forgotten: a call on one
// answers SQL_INVALID_HANDLE (an inherited environment gets a stand-in
// instead, StandInForInherited), and nothing it holds (its transfers' sockets
// and TLS sessions are the parent's too) is touched, neither by a call nor by
// the child's exit. The parent's objects stay where they are, unreachable,
// never destroyed. What the parent's other threads were doing is forgotten
// with them: the calls they were inside (their call slots are emptied and
// free), the releases they were waiting in and the environments they were
// destroying (the counts start at 0, with new condition variables, built in
// place over the old ones, which are never destroyed: a parent thread's wait
// may have left a variable's internal lock taken, and its waiters counted).
// A child forked after the exit work (by an exit handler of the application)
// has not begun its own exit: its registry takes handles again. What the
// exit work forgot stays forgotten in it, as the parent had it at the fork:
// the environments the exit work left to a call inside get no stand-in.
void Driver::UnlockInChild() {
    Driver& driver = instance();
    const CallSlot* own = ThreadLookupMemo().slot;
    for (CallSlot* slot = driver.callSlots_.load(std::memory_order_acquire); slot; slot = slot->next) {
        if (slot == own) continue;
        for (std::atomic<void*>& entry : slot->handles) entry.store(nullptr, std::memory_order_relaxed);
        slot->depth = 0;
        slot->taken.store(false, std::memory_order_release);
    }
    driver.releasing_.store(0, std::memory_order_seq_cst);
    new (&driver.callEnded_) std::condition_variable;
    driver.environmentReleases_.count_ = 0;
    new (&driver.environmentReleases_.ended_) std::condition_variable;
    const bool afterExitWork = driver.registryClosed_;
    driver.registryClosed_ = false;
    for (auto& entry : driver.environments_) {
        auto* inherited = static_cast<Environment*>(entry.second.release());  // the parent's: never destroyed
        if (afterExitWork) continue;
        // Best effort, as nothing may leave a fork handler: an environment
        // that finds no room gets no stand-in (its calls answer
        // SQL_INVALID_HANDLE).
        try {
            driver.inherited_.emplace(entry.first, inherited);
        } catch (...) {
        }
    }
    driver.environments_.clear();
    // Freeing or disconnecting an inherited handle then succeeds and touches
    // nothing.
    driver.Forget(driver.registry_);
    driver.registry_.clear();
    driver.registryGeneration_.fetch_add(1, std::memory_order_seq_cst);
    SecretRegistry::UnlockAfterFork();
    driver.logger_.UnlockAfterFork();
    driver.releaseMutex_.unlock();
    driver.registryMutex_.unlock();
    driver.environmentReleases_.mutex_.unlock();
    driver.environmentMutex_.unlock();
}

bool Driver::StandInForInherited(void* handle) noexcept {
    if (!Tav::Utils::ProcessExit::InForkedChild()) return false;
    try {
        std::lock_guard<HandleLock> lock(environmentMutex_);
        auto it = inherited_.find(handle);
        if (it == inherited_.end()) return false;
        environments_.reserve(environments_.size() + 1);  // the emplace below does not throw
        std::unique_ptr<OdbcHandle, void (*)(OdbcHandle*)> standIn(new Environment(*this, *it->second),
                                                                   &Driver::DestroyHandle);
        environments_.emplace(handle, std::move(standIn));
        inherited_.erase(it);
        return true;
    } catch (...) {
        return false;
    }
}

void Driver::DestroyHandle(OdbcHandle* handle) {
    delete handle;
}

namespace {

// The environment a registered handle belongs to. Each link (a statement's or
// descriptor's connection, a connection's environment) is fixed for the
// handle's life, so it is read without a lock while a call runs on the handle.
void* EnvironmentOf(const Driver::HandleRef& ref) {
    struct Root {
        void* operator()(Environment* environment) const { return environment->GetHandle(); }
        void* operator()(Connection* connection) const { return connection->GetEnvironment().GetHandle(); }
        void* operator()(Statement* statement) const { return (*this)(&statement->GetConnection()); }
        void* operator()(Descriptor* descriptor) const { return (*this)(&descriptor->GetConnection()); }
    };
    return std::visit(Root(), ref);
}

}  // namespace

void Driver::ReleaseAtExit() {
    // A forked child leaves everything to its parent: the handles it
    // inherited hold the parent's connections (UnlockInChild).
    if (Tav::Utils::ProcessExit::InForkedChild()) return;
    LOG_TRACE();
    const auto start = std::chrono::steady_clock::now();
    // The network work ends first (the SDK's exit has begun it already when
    // the SDK ran): the transfers in flight fail at once, no new one starts,
    // and the polls and retries stop waiting, so the calls inside leave.
    Tav::Utils::ProcessExit::Begin();
    // Every handle out of the registry: a call that starts from now on
    // answers SQL_INVALID_HANDLE (but SQLFreeHandle and SQLDisconnect on a
    // handle taken out here answer SQL_SUCCESS: Forgotten), and no
    // handle made from now on is registered (it is forgotten as it is made). The new generation is ordered
    // before the slots are read (see CallPin), so a call that found its
    // handle is seen below.
    std::unordered_map<void*, HandleRef> registered;
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        registered.swap(registry_);
        Forget(registered);
        registryClosed_ = true;
        registryGeneration_.fetch_add(1, std::memory_order_seq_cst);
    }
    // The calls inside now: each may have found its handle before the
    // registry emptied. They are waited for, a bounded time, so that none is
    // still inside OpenSSL when the clean-ups registered before the driver
    // was loaded run (OpenSSL's own among them).
    const CallSlot* own = ThreadLookupMemo().slot;
    std::vector<Inside> inside;
    for (CallSlot* slot = callSlots_.load(std::memory_order_acquire); slot; slot = slot->next) {
        if (slot == own) continue;
        const uint64_t ended = slot->ended.load(std::memory_order_acquire);
        if (slot->handles[0].load(std::memory_order_seq_cst) != nullptr) inside.push_back({slot, ended});
    }
    const size_t callsInside = inside.size();
    WaitForCallsToLeave(inside, start + kExitWaitForCalls);
    // The environments a call still inside is in, through any of its
    // handles. A marked value that was not registered is a handle another
    // thread is freeing (out of the registry already; its owner waits for it
    // below, as long as that free lasts) or no handle at all.
    std::unordered_set<void*> busy;
    for (const Inside& call : inside) {
        for (const std::atomic<void*>& entry : call.slot->handles) {
            auto it = registered.find(entry.load(std::memory_order_seq_cst));
            if (it != registered.end()) busy.insert(EnvironmentOf(it->second));
        }
    }
    // The others leave the table and are destroyed, each with its
    // connections, statements and descriptors; those with a call inside stay
    // in it, untouched, to the end of the process.
    std::unordered_map<void*, std::unique_ptr<OdbcHandle, void (*)(OdbcHandle*)>> idle;
    size_t left = 0;
    {
        std::lock_guard<HandleLock> lock(environmentMutex_);
        for (auto it = environments_.begin(); it != environments_.end();) {
            if (busy.count(it->first) != 0) {
                ++it;
                continue;
            }
            idle.emplace(it->first, std::move(it->second));
            it = environments_.erase(it);
        }
        left = environments_.size();
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LOG_DEBUG("Process exit:", callsInside - inside.size(), "of", callsInside, "call(s) inside left within", waited,
              "ms");
    LOG_DEBUG("Process exit: releasing", idle.size(), "environment(s); leaving", left,
              "with a call inside to the end of the process");
    idle.clear();
}

void Driver::WaitForCallsToLeave(std::vector<Inside>& inside, std::chrono::steady_clock::time_point deadline) {
    // A call has left once its slot counts one more ended call, or holds
    // none (read in that order: a call that ends counts first, then clears).
    const auto left = [](const Inside& call) {
        return call.slot->ended.load(std::memory_order_acquire) != call.ended ||
               call.slot->handles[0].load(std::memory_order_seq_cst) == nullptr;
    };
    const auto prune = [&] { inside.erase(std::remove_if(inside.begin(), inside.end(), left), inside.end()); };
    releasing_.fetch_add(1, std::memory_order_seq_cst);  // every call that ends wakes this wait
    {
        std::unique_lock<std::mutex> lock(releaseMutex_);
        for (prune(); !inside.empty(); prune()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            // The wake-up is the calls' own (~CallPin); the slice is a
            // safety net only.
            callEnded_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)));
        }
    }
    releasing_.fetch_sub(1, std::memory_order_seq_cst);
}

void* Driver::allocateEnvironment() {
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
    // The environment is not touched from here: an allocation is no call
    // inside it, so the exit work on another thread may destroy it now.
    Probe(ReleasePoint::Entered, handle);
    LOG_DEBUG("Environment allocation completed, returning handle:", handle);
    return handle;
}

void Driver::deallocateEnvironment(void* handle) {
    LOG_TRACE();
    size_t remaining = 0;
    if (ReleaseFromTable(environmentMutex_, environments_, handle, remaining, environmentReleases_) ==
        TableRelease::NotHeld) {
        return;
    }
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
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"  // runs when its thread ends
#endif
    static thread_local CallSlotOwner owner;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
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

bool Driver::LetGo(Descriptor& descriptor) {
    if (!descriptor.DropOwner()) return false;
    ReleaseHandle(descriptor);
    return true;
}

void Driver::WaitUntilNoCallInside(void* handle) {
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
    return it != registry_.end() && KindOf(it->second) == kind;
}

bool Driver::IsRegisteredAsAnyKind(SQLHANDLE handle) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    return registry_.count(handle) != 0;
}

void Driver::Forget(const std::unordered_map<void*, HandleRef>& handles) noexcept {
    try {
        for (const auto& [value, ref] : handles) forgotten_[value] |= KindBit(KindOf(ref));
    } catch (...) {
    }
}

bool Driver::Forgotten(SQLSMALLINT kind, SQLHANDLE handle) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = forgotten_.find(handle);
    return it != forgotten_.end() && (it->second & KindBit(kind)) != 0;
}
