// The driver object: the one process-wide object of the driver.
//
// It owns the driver log, the handle registry (handle value -> typed,
// non-owning reference), the table of environments (the roots of the handle
// tree) and a keyed cache. Driver::instance() builds it on first use.
//
// Driver::call is the dispatch wrapper behind every ODBC entry point: it
// checks the handle value against the registry (SQL_INVALID_HANDLE when it is
// unknown or of another kind), clears the handle's diagnostics (post_diag on),
// runs the operation, stores its return code and turns any exception into a
// diagnostic record and a return code, so that nothing is thrown across the
// ODBC boundary.
//
// Locks: the environment-table mutex, then the handles' own mutexes, then the
// registry mutex (held only for one map operation); the log mutex innermost.
//
// The registry's generation counts its changes (every registration and
// removal). Each thread remembers the last handle it found together with the
// generation it was found at: while the generation is unchanged, the same
// handle value still names the same object, so a thread that calls the driver
// again and again on one handle (SQLFetch, SQLGetData) finds it without the
// registry mutex. Unknown handles are never remembered.
#ifndef QUARRY_DRIVER_DRIVER_H
#define QUARRY_DRIVER_DRIVER_H

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "logger.h"
#include "odbc_handle.h"
#include "sql_exception.h"

class Environment;
class Connection;
class Statement;
class Descriptor;
class DriverOverrides;

// Base of cached values.
class CacheEntry {
public:
    virtual ~CacheEntry() = default;
};

// A keyed store of shared values, safe for concurrent use. No expiry.
class DriverCache {
public:
    virtual ~DriverCache() = default;
    virtual void store(const std::string& key, std::shared_ptr<CacheEntry> value);
    virtual std::shared_ptr<CacheEntry> get(const std::string& key);
    virtual void remove(const std::string& key);
    virtual void clear();

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<CacheEntry>> entries_;
};

class Driver {
public:
    using HandleRef = std::variant<Environment*, Connection*, Statement*, Descriptor*>;

    // The process-wide driver object, built on the first call.
    static Driver& instance();

    // The stand-ins tests put in place of the driver's own builders
    // (driver_overrides.h); built on first use.
    static DriverOverrides& Overrides();

    Logger& GetLogger() { return logger_; }
    std::shared_ptr<DriverCache> GetCache() { return cache_; }

    // Creates an environment and enters it in the environment table.
    Environment& allocateEnvironment();
    // Removes and destroys the environment; an unknown value changes nothing.
    void deallocateEnvironment(void* handle);

    template <typename H>
    void RegisterHandle(H& handle) {
        std::lock_guard<std::mutex> lock(registryMutex_);
        registry_.emplace(handle.GetHandle(), HandleRef(&handle));
        registryGeneration_.fetch_add(1, std::memory_order_release);
    }

    template <typename H>
    void UnregisterHandle(H& handle) {
        std::lock_guard<std::mutex> lock(registryMutex_);
        registry_.erase(handle.GetHandle());
        registryGeneration_.fetch_add(1, std::memory_order_release);
    }

    // The object registered under `handle` when it is of class H, else null.
    // The registry mutex is held only for the lookup.
    template <typename H>
    H* Lookup(SQLHANDLE handle) {
        std::lock_guard<std::mutex> lock(registryMutex_);
        auto it = registry_.find(handle);
        if (it == registry_.end()) return nullptr;
        H* const* object = std::get_if<H*>(&it->second);
        return object ? *object : nullptr;
    }

    // True when `handle` is registered as a handle of `kind` (1 to 4).
    bool IsRegistered(SQLSMALLINT kind, SQLHANDLE handle);
    // Number of live registered handles (for tests and diagnostics).
    size_t RegisteredHandleCount();

    // Dispatch wrapper, handle form: `op` is a callable taking a reference to
    // one (or several) of the handle classes and returning SQLRETURN; `kind`
    // is the handle kind the application named.
    template <typename Op>
    SQLRETURN call(Op&& op, SQLSMALLINT kind, SQLHANDLE handle, bool postDiag);

    // The same for an operation that takes exactly one handle class: the
    // handle kind is that of the operation's parameter.
    template <typename Op>
    SQLRETURN call(Op&& op, SQLHANDLE handle, bool postDiag = true);

    // The handle kind (SQL_HANDLE_ENV .. SQL_HANDLE_DESC) of the one handle
    // class an operation accepts.
    template <typename Op>
    static constexpr SQLSMALLINT HandleKindOf();

    // Dispatch wrapper, handle-less form: the operation's result, or nothing
    // when it threw (logged).
    template <typename Op>
    auto call(Op&& op) -> std::optional<decltype(op())>;

    template <typename Op, typename H>
    SQLRETURN InvokeNoThrow(Op& op, H& handle, bool postDiag) noexcept;

    template <typename Op, typename H>
    SQLRETURN invoke(Op& op, H& handle, bool postDiag);

    ~Driver();

private:
    Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    static void DestroyHandle(OdbcHandle* handle);

    // The object registered under `handle` when it is of `kind`; false
    // (and `ref` untouched) when there is none.
    bool FindHandle(SQLSMALLINT kind, SQLHANDLE handle, HandleRef& ref);

    // The last handle this thread found in the registry.
    struct LookupMemo {
        const Driver* driver = nullptr;
        void* handle = nullptr;
        uint64_t generation = 0;
        HandleRef ref;
    };
    static LookupMemo& ThreadLookupMemo();

    Logger logger_;
    std::mutex registryMutex_;
    std::unordered_map<void*, HandleRef> registry_;
    // Starts at 1, so that a memo that was never filled (generation 0)
    // matches nothing.
    std::atomic<uint64_t> registryGeneration_{1};
    std::mutex environmentMutex_;
    std::unordered_map<void*, std::unique_ptr<OdbcHandle, void (*)(OdbcHandle*)>> environments_;
    std::shared_ptr<DriverCache> cache_;
};

// ---------------------------------------------------------------------------
// Wrapper templates.

template <typename Op, typename H>
SQLRETURN Driver::invoke(Op& op, H& handle, bool postDiag) {
    if constexpr (std::is_invocable_r_v<SQLRETURN, Op&, H&>) {
        if (postDiag) handle.ClearDiagnosticRecords();
        SQLRETURN rc = op(handle);
        if (postDiag) handle.SetReturnCode(rc);
        return rc;
    } else {
        LOG_ERROR("handle:", handle.GetHandle(), "post_diag:", postDiag);
        return SQL_ERROR;
    }
}

template <typename Op, typename H>
SQLRETURN Driver::InvokeNoThrow(Op& op, H& handle, bool postDiag) noexcept {
    try {
        return invoke(op, handle, postDiag);
    } catch (const SqlException& e) {
        LOG_ERROR("Exception: ", e.what());
        if (postDiag) {
            try {
                handle.InsertDiagnosticRecord(e.getSqlState(), e.what());
            } catch (...) {
            }
            handle.SetReturnCode(e.getReturnCode());
        }
        return e.getReturnCode();
    } catch (const std::exception& e) {
        LOG_ERROR("Exception: ", e.what());
        if (postDiag) {
            try {
                handle.InsertDiagnosticRecord("HY000", e.what());
            } catch (...) {
            }
            handle.SetReturnCode(SQL_ERROR);
        }
        return SQL_ERROR;
    } catch (...) {
        LOG_ERROR("Unknown exception.");
        if (postDiag) {
            try {
                handle.InsertDiagnosticRecord("HY000", "Unknown exception is thrown.");
            } catch (...) {
            }
            handle.SetReturnCode(SQL_ERROR);
        }
        return SQL_ERROR;
    }
}

template <typename Op>
SQLRETURN Driver::call(Op&& op, SQLSMALLINT kind, SQLHANDLE handle, bool postDiag) {
    if (kind < SQL_HANDLE_ENV || kind > SQL_HANDLE_DESC) {
        LOG_ERROR("Unknown handle type.");
        LOG_ERROR("Handle type does not match.");
        return SQL_INVALID_HANDLE;
    }
    HandleRef ref;
    if (!handle || !FindHandle(kind, handle, ref)) {
        LOG_ERROR("Handle type does not match.");
        return SQL_INVALID_HANDLE;
    }
    return std::visit([&](auto* object) -> SQLRETURN { return InvokeNoThrow(op, *object, postDiag); }, ref);
}

inline Driver::LookupMemo& Driver::ThreadLookupMemo() {
    static thread_local LookupMemo memo;
    return memo;
}

inline bool Driver::FindHandle(SQLSMALLINT kind, SQLHANDLE handle, HandleRef& ref) {
    LookupMemo& memo = ThreadLookupMemo();
    // A change of the registry after this load (the handle freed meanwhile)
    // is no different from one right after a lookup under the mutex.
    if (memo.handle == handle && memo.driver == this &&
        memo.generation == registryGeneration_.load(std::memory_order_acquire) &&
        static_cast<SQLSMALLINT>(memo.ref.index() + 1) == kind) {
        ref = memo.ref;
        return true;
    }
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = registry_.find(handle);
    if (it == registry_.end() || static_cast<SQLSMALLINT>(it->second.index() + 1) != kind) return false;
    ref = it->second;
    memo.driver = this;
    memo.handle = handle;
    memo.generation = registryGeneration_.load(std::memory_order_relaxed);
    memo.ref = ref;
    return true;
}

template <typename Op>
constexpr SQLSMALLINT Driver::HandleKindOf() {
    constexpr bool env = std::is_invocable_v<Op&, Environment&>;
    constexpr bool dbc = std::is_invocable_v<Op&, Connection&>;
    constexpr bool stmt = std::is_invocable_v<Op&, Statement&>;
    constexpr bool desc = std::is_invocable_v<Op&, Descriptor&>;
    static_assert(env + dbc + stmt + desc == 1, "the operation must take exactly one handle class");
    return env ? SQL_HANDLE_ENV : dbc ? SQL_HANDLE_DBC : stmt ? SQL_HANDLE_STMT : SQL_HANDLE_DESC;
}

template <typename Op>
SQLRETURN Driver::call(Op&& op, SQLHANDLE handle, bool postDiag) {
    constexpr SQLSMALLINT kind = HandleKindOf<std::remove_reference_t<Op>>();
    return call(std::forward<Op>(op), kind, handle, postDiag);
}

template <typename Op>
auto Driver::call(Op&& op) -> std::optional<decltype(op())> {
    try {
        return op();
    } catch (const std::exception& e) {
        LOG_ERROR("Exception: ", e.what());
    } catch (...) {
        LOG_ERROR("Unknown exception.");
    }
    return std::nullopt;
}

#endif
