// The driver object: the one process-wide object of the driver.
//
// It owns the driver log, the handle registry (handle value -> typed,
// non-owning reference), the table of environments (the roots of the handle
// tree) and a keyed cache. Driver::instance() builds it on first use.
//
// Driver::call is the dispatch wrapper behind every ODBC entry point: it
// checks the handle value against the registry (SQL_INVALID_HANDLE when it is
// unknown or of another kind, with an ERROR line that says which), clears the
// handle's diagnostics (post_diag on), runs the operation, stores its return
// code and turns any exception into a diagnostic record, a line of the log
// (at WARN for a warning, whose return code is SQL_SUCCESS_WITH_INFO; at
// ERROR otherwise) and a return code (DiagnosticManager::RecordFailure), so
// that nothing is thrown across the ODBC boundary.
//
// Locks, outer first: a handle's own mutex, a statement's before its
// connection's and before a descriptor's (a copy takes two descriptors' with
// one deadlock-avoiding lock); then the leaves, each held for a few reads or
// writes with no other lock taken under it (but by the fork handlers, below):
// an attribute store's, the settings', a connection's client mutex (a copy or
// an exchange of its client and provider), a descriptor header's before one of
// its records', the diagnostics', the registry's (one map operation), the release
// wait's (releaseMutex_, also taken under a handle's mutex as a nested call
// ends); the log mutex, then, innermost, the secret registry's
// (secret_registry.h: every record and log line is scrubbed of secrets, and
// the log takes it under its own for a notice on standard error). The SDK's
// exit state's mutex
// (tav/core/utils/process_exit.h) is a leaf too, under a handle's own mutex:
// a statement's execution holds its mutex while libcurl opens and closes its
// sockets through ProcessExit::OpenSocket and CloseSocket, which take it, and
// nothing is taken under it. The owners' table mutexes (the environment table
// here, an environment's connections, a connection's statements and its
// descriptors) are each held for one table operation with no other handle or
// table mutex held, but for one nesting: an allocation on a connection holds
// its statements mutex from its check that the connection is open to the entry
// of the new statement or descriptor in its table, and takes under it, one
// after the other, the connection's client mutex (the check reads the client)
// and, for an explicit descriptor, its descriptors mutex (the entry). Under a
// table mutex the owner's count of handles being destroyed (ReleasesInProgress)
// is taken as well, and, in a forked child, under the environment table's the
// registry's and the log's (and the secret registry's, as the log scrubs its
// line), as the stand-in for an inherited environment is made
// (StandInForInherited). The handles' own and the table mutexes are
// HandleLocks (odbc_handle.h says why); the leaves are plain std::mutex.
//
// A mutex that a forked child's calls or its exit can take is held by the
// fork handlers (LockForFork) across every fork, taken in its place in the
// order above, so that the child gets it free whatever the parent's other
// threads were doing with it; the SDK's handler
// (tav/core/utils/process_exit.h), registered before the driver's, takes the
// exit state's mutex after the driver's. The one list of these mutexes is the
// table of cases of
// ForkLocks.AChildForkedWhileAParentThreadHoldsALockGetsItFree
// (tests/driver/threads/fork_lock_test.cc): a row for each, in the handlers'
// order, which holds it from a thread of the parent while another forks, and
// a row for each pair of them that nests; last, rows for locks the handlers
// cannot hold, which a child's calls therefore never take (the C++ library's
// pool behind the atomic operations on a shared_ptr). A mutex added to the
// handlers gets its row there. Of the driver's, the environment table's nests with
// others (which: the lock order above), and the secret registry's is taken
// under the log's; the others are never held together, so the handlers'
// order among those cannot deadlock; the table's must come first, and the
// secret registry's after the log's. The exit state's is taken under none of them and none under it (only
// under a handle's own mutex, which the handlers never hold), so the handlers
// may take it last.
// A nesting pair's row holds it in its nesting: the outer mutex until the
// fork waits for it in a handler, then the inner one taken under it, which
// handlers that took the inner one first would hold (the case gives up after
// a bounded wait and fails). A mutex that the child takes only as it ends,
// the exit state's (the SDK's exit sentinel, ProcessExit::Begin), is reached
// because each case's child begins its exit as that sentinel does before it
// ends. A handle's own mutex is none of them: a child's calls reach only
// handles of its own. The condition variables cannot be held so (a timed wait
// that ends takes a variable's internal lock without its mutex, and a
// variable counts the parent's waiters): the child gets new ones.
//
// The registry's generation counts its changes (every registration and
// removal). Each thread remembers the last handle it found together with the
// generation it was found at: while the generation is unchanged, the same
// handle value still names the same object, so a thread that calls the driver
// again and again on one handle (SQLFetch, SQLGetData) finds it without the
// registry mutex. Unknown handles are never remembered.
//
// Calls in progress: every call names the handle it runs on in its thread's
// call slot before it looks the handle up, and clears it when it returns.
// A handle is released (ReleaseHandle) by taking it out of the registry
// first, so that no new call finds it (a late call answers
// SQL_INVALID_HANDLE), then waiting until no other thread's slot names it:
// the call in progress ends, its diagnostics written, before the object is
// destroyed. The owner tables (environments, connections, statements,
// descriptors) release a handle after taking it out of their table and
// before destroying it, outside their table mutex (ReleaseFromTable). A
// descriptor is released by the last of its owners to let it go (LetGo, the
// one place that does it): its connection's table (ReleaseFromTable, and a
// disconnect's emptying of it) and, for a statement's implicit descriptor,
// the statement as it is destroyed; one the application freed stays
// registered, and in use by its statement, until then.
//
// Handles being destroyed: a handle taken out of its owner's table is
// destroyed by the thread that took it out (an implicit descriptor the
// application freed: with its statement, counted as the statement is), and
// the owner counts it until it is gone (ReleasesInProgress). An owner that
// goes (an environment, a connection, also a disconnect) waits for those of
// its handles that another thread is still destroying: a dying statement
// frees its descriptors through its connection, so the connection outlives
// it.
//
// The rule every release depends on: no thread waits for a release, or for
// an owner's handles to be destroyed, or for another disconnect of its
// connection to empty it (which waits for releases), while it holds a
// handle's mutex (a connection's, a statement's, a descriptor's or an
// environment's, or an owner's table mutex). The call a release waits for may
// then take any of them (a statement call its connection's mutex, a
// descriptor call its statement's) without the two waiting on each other.
// These mutexes are HandleLocks (odbc_handle.h): in the builds with
// assertions each thread counts those it holds, and ReleaseHandle,
// WaitForReleases and a disconnect's wait (Connection::TakeEmptying) stop the
// process when the count is not zero, so that a path that breaks the rule
// fails in every test that takes it, not only when another thread happens
// to need the lock.
//
// Process exit: an application may return from main (or call exit) while its
// other threads are inside driver calls, so the driver object is never
// destroyed (Tav::Utils::NeverDestroyed), nor is any other static that a call
// reaches (docs/internals/driver.md lists them). Its exit work (ReleaseAtExit,
// run by a static built with it, so after the SDK's statics have gone) stops
// the network work (tav/core/utils/process_exit.h: the transfers in flight
// end, none starts, the polls and retries stop waiting), takes every handle
// out of the registry, so that a call that starts from then on answers
// SQL_INVALID_HANDLE (SQLFreeHandle and SQLDisconnect on such a handle answer
// SQL_SUCCESS: Forgotten), then waits for the calls inside to leave, at most
// kExitWaitForCalls: the clean-ups registered before the driver was loaded
// (OpenSSL's among them) run after it, and must find no thread inside
// OpenSSL. An environment with a call still inside any of its handles (the
// environment itself, a connection, a statement or a descriptor of it) is
// then left as it is, all it holds included: the running call may reach any
// of them, and the process's end reclaims them. Every other environment is
// destroyed with what it holds, as SQLFreeHandle would. The one other wait is
// that of an owner for a handle another thread is freeing at that moment
// (WaitForReleases), which lasts as long as that SQLFreeHandle or
// SQLDisconnect itself. A child forked after the exit work (by an exit
// handler of the application) has begun no exit of its own (Fork, below).
//
// Fork: a child forked after the driver's first call (any call, a connect or
// not) shares its parent's sockets and TLS sessions and has none of its
// threads. The fork handlers hold the driver's mutexes across the fork (the
// paragraph after the lock order above), so the child gets them free; the child forgets every
// handle of its parent and the calls its parent's threads were inside, takes
// no lock and touches no condition variable that a parent thread may have
// held (nor the C++ library's pool of mutexes behind std::atomic_load and
// std::atomic_store on a shared_ptr: a connection guards its client with a
// mutex of its own), never connects (HY000, kForkedChildMessage), and its
// exit work does nothing. An inherited environment stays usable, as a driver
// manager that keeps one environment per process uses it: the child's first call on it
// makes a new environment of the child's own under the same handle value (a
// stand-in, with the inherited ODBC version and nothing else of it), on which
// a connection is allocated, refused and freed, and which SQLFreeHandle
// frees; the parent's object is never touched. On an inherited connection,
// statement or descriptor (and on an inherited environment once its stand-in
// is freed) SQLFreeHandle answers SQL_SUCCESS and touches nothing (Forgotten),
// as do SQLFreeStmt with SQL_DROP on a statement (the same free) and
// SQLDisconnect on a connection; every other call answers SQL_INVALID_HANDLE.
// A child forked after the exit work starts with the driver's exit state
// fresh, as with the SDK's: the handles it makes are registered (UnlockInChild
// opens the registry again). What the exit work forgot stays forgotten in it,
// as the parent had it at the fork: an environment left to a call inside gets
// no stand-in. A handle of the child's may take the value of one that the exit
// work destroyed; once it has gone, that value answers as the parent's
// forgotten handle did (RegisterHandle).
#ifndef QUARRY_DRIVER_DRIVER_H
#define QUARRY_DRIVER_DRIVER_H

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include <vector>

#include <tav/core/utils/memory/never_destroyed.h>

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

// The handles one thread's calls are inside (a call on a handle inside a
// call on another nests). Slots are never freed: a thread takes a free one
// on its first call and gives it back when it ends, so the number of slots
// is the largest number of threads that were ever calling the driver at once.
struct CallSlot {
    static constexpr unsigned kDepth = 4;
    std::atomic<void*> handles[kDepth] = {};
    unsigned depth = 0;  // written by the owning thread only
    // The calls of this slot's threads that have ended (outermost calls
    // only), written by the owning thread only: the process's exit waits
    // until a call it saw inside has ended, whatever the thread calls next.
    std::atomic<uint64_t> ended{0};
    std::atomic<bool> taken{false};
    CallSlot* next = nullptr;
};

// The points of the release route at which a test can stop a thread to order
// it against others (Driver::SetReleaseProbe). Each names the handle.
enum class ReleasePoint {
    // This thread found the handle in the registry (a call's lookup under the
    // registry mutex, or Lookup).
    Found,
    // A release found a call of another thread inside the handle; it waits.
    CallInside,
    // A release found no other call inside the handle any more; the caller
    // destroys it next.
    CallsEnded,
    // An owner (the handle) waits for its handles that another thread is
    // still destroying.
    HandlesBeingDestroyed,
    // A disconnect (the handle: the connection) has taken the statement
    // table and releases its statements next; the settings and the client
    // are still there, and allocations on the connection are refused.
    StatementsTaken,
    // A disconnect (the handle: the connection) has released what it took
    // while another disconnect of the connection is still releasing, or
    // emptying the connection; it waits until that one has emptied it.
    OtherDisconnectReleasing,
    // An allocation on the connection (the handle) found it open and has
    // built its statement, which enters the statement table next, once the
    // connection is found open again (Connection::allocateStatement).
    StatementBuilt,
    // An allocation has entered its new handle (the handle: a statement, or
    // an environment) in its owner's table and let the table's mutex go; it
    // returns the handle's value, read before, next. From here another
    // thread may destroy the handle: a disconnect of the statement's
    // connection, the process's exit work.
    Entered,
    // A statement call took the explicit ARD or APD (the handle) that the
    // application set, and uses it next (Statement::GetDescriptor). The
    // statement's mutex is held.
    DescriptorTaken,
};

class Driver {
public:
    using HandleRef = std::variant<Environment*, Connection*, Statement*, Descriptor*>;

    // Marks `handle` as having a call of this thread inside it, from
    // construction to destruction. False when this thread's calls are
    // already nested too deep (the handle is then not marked).
    class CallPin {
    public:
        CallPin(Driver& driver, void* handle);
        ~CallPin();
        CallPin(const CallPin&) = delete;
        CallPin& operator=(const CallPin&) = delete;
        explicit operator bool() const { return slot_ != nullptr; }

    private:
        Driver& driver_;
        CallSlot* slot_;
    };

    // The process-wide driver object, built on the first call.
    static Driver& instance();

    // The stand-ins tests put in place of the driver's own builders
    // (driver_overrides.h); built on first use.
    static DriverOverrides& Overrides();

    Logger& GetLogger() { return logger_; }
    std::shared_ptr<DriverCache> GetCache() { return cache_; }

    // Creates an environment and enters it in the environment table; its
    // handle value, read before the entry (once the table's mutex is let go,
    // the exit work may destroy the environment).
    void* allocateEnvironment();
    // Removes and destroys the environment; an unknown value changes nothing.
    void deallocateEnvironment(void* handle);

    // A handle made after the exit work began is never registered: no call
    // finds it, and it is forgotten from the start (Forgotten), as every
    // handle the exit work took out. A registration leaves the forgotten mark
    // of its value in place: in a child forked after the exit work a new
    // handle may take the value of one the exit work destroyed, which the
    // driver manager may still hold as the parent's (a disconnect of it that
    // failed would leave iODBC holding a connection it has freed), and a
    // stand-in takes the value of an inherited environment. Found in the
    // registry while it lives, such a handle answers as any other; after its
    // free the value answers as the forgotten one did. (Before the exit work
    // only a forked child has marks; after it no registration succeeds, but
    // in a child forked after it, whose registry is open again.)
    template <typename H>
    void RegisterHandle(H& handle) {
        std::lock_guard<std::mutex> lock(registryMutex_);
        if (registryClosed_) {
            forgotten_[handle.GetHandle()] |= KindBit(KindOf(HandleRef(&handle)));
            return;
        }
        registry_.emplace(handle.GetHandle(), HandleRef(&handle));
        registryGeneration_.fetch_add(1, std::memory_order_release);
    }

    template <typename H>
    void UnregisterHandle(H& handle) {
        std::lock_guard<std::mutex> lock(registryMutex_);
        registry_.erase(handle.GetHandle());
        registryGeneration_.fetch_add(1, std::memory_order_seq_cst);
    }

    // Takes `handle` out of the registry, then waits until no call of
    // another thread is inside it. The caller destroys it afterwards. Never
    // called with a handle mutex held (see the top of this file).
    void ReleaseHandle(OdbcHandle& handle);

    // One owner lets `descriptor` go: its connection's table as the
    // descriptor leaves it (SQLFreeHandle, a disconnect: ReleaseFromTable)
    // and, for one of a statement's implicit descriptors, the statement as it
    // is destroyed. The last owner releases it (ReleaseHandle) before it
    // drops its reference: until then the handle stays registered and
    // usable, so an implicit descriptor the application freed goes on
    // answering calls and serving its statement. True when this owner was
    // the last. Each owner calls it once; never with a handle mutex held.
    bool LetGo(Descriptor& descriptor);

    // Takes the handle stored under `handle` out of an owner's `table`
    // (under the table's `mutex`), then, outside the mutex, lets it go: the
    // table is the only owner of every handle but a statement's implicit
    // descriptor (LetGo), so it is released here unless that statement
    // still holds it; then drops the table's reference (unique_ptr or
    // shared_ptr), which destroys it unless someone else shares it. The
    // owner's `releases` count it meanwhile. NotHeld when the table has no
    // such handle; `remaining` gets the table's size after.
    template <typename Table>
    TableRelease ReleaseFromTable(HandleLock& mutex, Table& table, void* handle, size_t& remaining,
                                  ReleasesInProgress& releases) {
        std::unique_lock<HandleLock> lock(mutex);
        auto it = table.find(handle);
        if (it == table.end()) return TableRelease::NotHeld;
        // Counted from here (under the table's mutex) until the handle is
        // destroyed: declared before the reference, it ends after the
        // reference's destruction also when the release throws.
        struct Counted {
            explicit Counted(ReleasesInProgress& r) : releases(r) { releases.Begin(); }
            ~Counted() { releases.End(); }
            Counted(const Counted&) = delete;
            Counted& operator=(const Counted&) = delete;
            ReleasesInProgress& releases;
        } counted(releases);
        auto released = std::move(it->second);
        table.erase(it);
        remaining = table.size();
        lock.unlock();
        TableRelease result = TableRelease::Released;
        if constexpr (std::is_same_v<typename Table::mapped_type::element_type, Descriptor>) {
            if (!LetGo(*released)) result = TableRelease::OtherOwnerHolds;
        } else {
            ReleaseHandle(*released);
        }
        released.reset();
        return result;
    }

    // Waits until none of the handles that `owner` counts in `releases` is
    // still being destroyed. Never called with a handle mutex held.
    void WaitForReleases(ReleasesInProgress& releases, void* owner);

    // The object registered under `handle` when it is of class H, else null.
    // The registry mutex is held only for the lookup. `pin`, taken on the
    // same handle before the lookup, keeps the object from being destroyed
    // while it is used.
    template <typename H>
    H* Lookup(SQLHANDLE handle, const CallPin& pin) {
        return pin ? Lookup<H>(handle) : nullptr;
    }
    // The same without a pin, for a caller that knows no other thread frees
    // the handle meanwhile.
    template <typename H>
    H* Lookup(SQLHANDLE handle) {
        H* found = nullptr;
        {
            std::lock_guard<std::mutex> lock(registryMutex_);
            auto it = registry_.find(handle);
            if (it == registry_.end()) return nullptr;
            H* const* object = std::get_if<H*>(&it->second);
            if (object == nullptr) return nullptr;
            found = *object;
        }
        Probe(ReleasePoint::Found, handle);
        return found;
    }

    // The handle kind (SQL_HANDLE_ENV .. SQL_HANDLE_DESC) of a registered
    // handle: HandleRef's alternatives are in the kinds' order (checked
    // below the class).
    static SQLSMALLINT KindOf(const HandleRef& ref) { return static_cast<SQLSMALLINT>(ref.index() + 1); }

    // True when `handle` is registered as a handle of `kind` (1 to 4).
    bool IsRegistered(SQLSMALLINT kind, SQLHANDLE handle);
    // True when `handle` is registered as a handle of any kind.
    bool IsRegisteredAsAnyKind(SQLHANDLE handle);
    // True when `handle`, a handle of `kind`, was taken out of the registry
    // for good: by the exit work (which released it or left it to a call
    // inside), or in a forked child, which inherited it from its parent; or
    // was made after the exit work and never registered. No call reaches it
    // again; SQLFreeHandle and SQLDisconnect answer it SQL_SUCCESS
    // (OnForgotten).
    bool Forgotten(SQLSMALLINT kind, SQLHANDLE handle);
    // Number of call slots ever taken (for tests and diagnostics).
    size_t CallSlotCount() const;

    // Test seam: `probe` is called at each ReleasePoint on the thread that
    // reaches it, with no driver lock held (a handle's own mutex only where
    // the point says so); empty (the default) calls nothing. Set it only
    // while no other thread is inside the driver.
    void SetReleaseProbe(std::function<void(ReleasePoint, void*)> probe);
    // Calls the probe, if one is set, at `point` on `handle`.
    void Probe(ReleasePoint point, void* handle) {
        if (probing_.load(std::memory_order_acquire)) probe_(point, handle);
    }

    // What a call answers on a handle the process has forgotten (Forgotten).
    // To the application such a handle is gone already: the exit work
    // released it (or left it to a call inside), or it is a forked child's
    // inheritance from its parent. Freeing it, or disconnecting a connection,
    // therefore succeeds and touches nothing: iODBC keeps a connection whose
    // SQLDisconnect failed as connected, and its SQLFreeHandle on such a
    // connection then answers S1010 yet frees it without taking it out of its
    // list of connections, which the next SQLFreeHandle of a connection walks
    // and writes (a use after free inside the driver manager, while other
    // threads go on calling during the exit, or as a forked child's Python
    // objects inherited from its parent are collected).
    enum class OnForgotten {
        // SQL_INVALID_HANDLE, as for a handle the driver never made: every
        // call but the two below.
        Refuse,
        // SQL_SUCCESS without running the operation, and no ERROR line:
        // SQLFreeHandle (SQLFreeStmt with SQL_DROP among them) and
        // SQLDisconnect.
        Succeed,
    };

    // Dispatch wrapper, handle form: `op` is a callable taking a reference to
    // one (or several) of the handle classes and returning SQLRETURN; `kind`
    // is the handle kind the application named; `onForgotten` says what a
    // forgotten handle is answered. `where` names the call in the log line of
    // a failure: the calling function (DriverExecDirect for SQLExecDirect and
    // SQLExecDirectW), which each entry point's Driver* function is.
    template <typename Op>
    SQLRETURN call(Op&& op, SQLSMALLINT kind, SQLHANDLE handle, bool postDiag,
                   OnForgotten onForgotten = OnForgotten::Refuse, const char* where = __builtin_FUNCTION());

    // The same for an operation that takes exactly one handle class: the
    // handle kind is that of the operation's parameter.
    template <typename Op>
    SQLRETURN call(Op&& op, SQLHANDLE handle, bool postDiag = true, OnForgotten onForgotten = OnForgotten::Refuse,
                   const char* where = __builtin_FUNCTION());

    // The handle kind (SQL_HANDLE_ENV .. SQL_HANDLE_DESC) of the one handle
    // class an operation accepts.
    template <typename Op>
    static constexpr SQLSMALLINT HandleKindOf();

    // Dispatch wrapper, handle-less form: the operation's result, or nothing
    // when it threw (logged, naming `where`).
    template <typename Op>
    auto call(Op&& op, const char* where = __builtin_FUNCTION()) -> std::optional<decltype(op())>;

    template <typename Op, typename H>
    SQLRETURN InvokeNoThrow(Op& op, H& handle, bool postDiag, const char* where) noexcept;

    template <typename Op, typename H>
    SQLRETURN invoke(Op& op, H& handle, bool postDiag);

private:
    friend class Tav::Utils::NeverDestroyed<Driver>;
    // Tests reach the locks the fork handlers hold (tests/driver/threads).
    friend struct DriverForkLocks;
    // Runs ReleaseAtExit from its destructor (driver.cc).
    struct ExitWork;

    Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The exit work (see the top of this file): the network work stopped,
    // every handle out of the registry, the calls inside waited for (at most
    // kExitWaitForCalls); the environments without a call inside destroyed,
    // the others left to the process's end.
    void ReleaseAtExit();

    // A call the exit work saw inside: its slot, and the slot's count of
    // ended calls then.
    struct Inside {
        CallSlot* slot;
        uint64_t ended;
    };
    // How long the exit work waits, from its start, for the calls inside to
    // leave (docs/internals/driver.md, "Process exit").
    static constexpr std::chrono::milliseconds kExitWaitForCalls{2000};
    // Waits until every call of `inside` has left or `deadline` passes;
    // `inside` keeps the calls still inside.
    void WaitForCallsToLeave(std::vector<Inside>& inside, std::chrono::steady_clock::time_point deadline);

    static void DestroyHandle(OdbcHandle* handle);

    // This thread's call slot, taken on its first call.
    CallSlot* ThisThreadSlot();
    CallSlot* AcquireCallSlot();
    // True while a slot other than `own` names `handle`.
    bool HasCallInside(void* handle, const CallSlot* own) const;
    // Waits until no slot other than this thread's names `handle`.
    void WaitUntilNoCallInside(void* handle);
    void WakeReleasers();

    // The object registered under `handle` when it is of `kind`; false
    // (and `ref` untouched) when there is none.
    bool FindHandle(SQLSMALLINT kind, SQLHANDLE handle, HandleRef& ref);

    // The last handle this thread found in the registry.
    struct LookupMemo {
        const Driver* driver = nullptr;
        void* handle = nullptr;
        uint64_t generation = 0;
        HandleRef ref;
        CallSlot* slot = nullptr;
    };
    static LookupMemo& ThreadLookupMemo();

    // The fork handlers (driver.cc): the mutexes that a forked child's calls
    // or its exit can take (see the top of this file) are held across a fork;
    // a forked child forgets every handle of its parent and the calls its
    // threads were inside.
    static void LockForFork();
    static void UnlockInParent();
    static void UnlockInChild();
    // In a forked child, makes the stand-in for the inherited environment
    // `handle` (see the top of this file) unless it was made or freed
    // before. False when `handle` names no environment the child inherited
    // or the stand-in could not be made.
    bool StandInForInherited(void* handle) noexcept;

    Logger logger_;
    std::mutex registryMutex_;
    std::unordered_map<void*, HandleRef> registry_;
    // Set by the exit work under the registry mutex; cleared in a child
    // forked after it (UnlockInChild), whose exit is its own.
    bool registryClosed_ = false;
    // Notes `handles` in forgotten_ (the caller holds the registry mutex).
    // Best effort: a handle that finds no room answers SQL_INVALID_HANDLE to
    // SQLFreeHandle and SQLDisconnect too, as to every other call.
    void Forget(const std::unordered_map<void*, HandleRef>& handles) noexcept;
    // The bit of a handle kind in forgotten_.
    static unsigned KindBit(SQLSMALLINT kind) { return 1u << kind; }
    // The handles taken out of the registry for good, each with the kinds
    // it was forgotten as (KindBit; a value may have named a handle of one
    // kind, been freed, and named one of another kind since): filled by the
    // exit work and by the registration it refuses afterwards, under the
    // registry mutex, and in a forked child by its fork handler; never
    // emptied (RegisterHandle says why).
    std::unordered_map<void*, unsigned> forgotten_;
    // Starts at 1, so that a memo that was never filled (generation 0)
    // matches nothing.
    std::atomic<uint64_t> registryGeneration_{1};
    // Every call slot ever taken (a list that only grows).
    std::atomic<CallSlot*> callSlots_{nullptr};
    // Releases waiting for calls to end, and their wake-up.
    std::atomic<int> releasing_{0};
    std::mutex releaseMutex_;
    std::condition_variable callEnded_;
    std::atomic<bool> probing_{false};
    std::function<void(ReleasePoint, void*)> probe_;
    HandleLock environmentMutex_;
    std::unordered_map<void*, std::unique_ptr<OdbcHandle, void (*)(OdbcHandle*)>> environments_;
    // Counted because ReleaseFromTable counts every owner's releases; never
    // waited for: the driver object is never destroyed, and its exit work
    // leaves an environment that another thread is freeing to that thread.
    ReleasesInProgress environmentReleases_;
    // In a forked child: the environments it inherited that have no stand-in
    // yet (never destroyed; nothing of them is read but the ODBC version).
    std::unordered_map<void*, Environment*> inherited_;
    std::shared_ptr<DriverCache> cache_;
};

// Driver::KindOf: the alternatives of a handle reference in the order of the
// handle kinds.
static_assert(std::is_same_v<std::variant_alternative_t<SQL_HANDLE_ENV - 1, Driver::HandleRef>, Environment*>);
static_assert(std::is_same_v<std::variant_alternative_t<SQL_HANDLE_DBC - 1, Driver::HandleRef>, Connection*>);
static_assert(std::is_same_v<std::variant_alternative_t<SQL_HANDLE_STMT - 1, Driver::HandleRef>, Statement*>);
static_assert(std::is_same_v<std::variant_alternative_t<SQL_HANDLE_DESC - 1, Driver::HandleRef>, Descriptor*>);
static_assert(std::variant_size_v<Driver::HandleRef> == SQL_HANDLE_DESC);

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
SQLRETURN Driver::InvokeNoThrow(Op& op, H& handle, bool postDiag, const char* where) noexcept {
    try {
        return invoke(op, handle, postDiag);
    } catch (...) {
        const SQLRETURN rc = handle.RecordFailure(std::current_exception(), SQL_ROW_NUMBER_UNKNOWN,
                                                  SQL_COLUMN_NUMBER_UNKNOWN, postDiag, where);
        if (postDiag) handle.SetReturnCode(rc);
        return rc;
    }
}

template <typename Op>
SQLRETURN Driver::call(Op&& op, SQLSMALLINT kind, SQLHANDLE handle, bool postDiag, OnForgotten onForgotten,
                       const char* where) {
    if (kind < SQL_HANDLE_ENV || kind > SQL_HANDLE_DESC) {
        LOG_ERROR("Unknown handle type.");
        LOG_ERROR("Handle type does not match.");
        return SQL_INVALID_HANDLE;
    }
    if (!handle) {
        LOG_ERROR("Invalid handle: not allocated, or already freed.");
        return SQL_INVALID_HANDLE;
    }
    CallPin pin(*this, handle);
    HandleRef ref;
    if (!pin || (!FindHandle(kind, handle, ref) &&
                 (kind != SQL_HANDLE_ENV || !StandInForInherited(handle) || !FindHandle(kind, handle, ref)))) {
        if (onForgotten == OnForgotten::Succeed && Forgotten(kind, handle)) {
            LOG_DEBUG("Handle forgotten (by the process's exit, or inherited by a forked child):", handle);
            return SQL_SUCCESS;
        }
        // The value names a handle of another kind, or none: one never made,
        // or one freed already (by SQLFreeHandle, by its connection's
        // disconnect, by the process's exit work).
        if (IsRegisteredAsAnyKind(handle)) {
            LOG_ERROR("Handle type does not match.");
        } else {
            LOG_ERROR("Invalid handle: not allocated, or already freed.");
        }
        return SQL_INVALID_HANDLE;
    }
    return std::visit([&](auto* object) -> SQLRETURN { return InvokeNoThrow(op, *object, postDiag, where); }, ref);
}

inline Driver::LookupMemo& Driver::ThreadLookupMemo() {
    static thread_local LookupMemo memo;
    return memo;
}

inline CallSlot* Driver::ThisThreadSlot() {
    CallSlot* slot = ThreadLookupMemo().slot;
    return slot ? slot : AcquireCallSlot();
}

inline Driver::CallPin::CallPin(Driver& driver, void* handle) : driver_(driver), slot_(driver.ThisThreadSlot()) {
    if (slot_->depth == CallSlot::kDepth) {
        slot_ = nullptr;
        return;
    }
    // The seq_cst order of this store carries the proof that no call uses a
    // released handle; do not weaken it. A release changes the registry
    // generation (seq_cst), then reads the slots (seq_cst); this call stores
    // its mark, then reads the generation (FindHandle, seq_cst). In the one
    // order of all seq_cst operations either the release's read comes after
    // this store and sees the mark (it waits for this call), or this call's
    // read comes after the change and sees the new generation (it looks the
    // handle up under the registry mutex and does not find it). With a weaker
    // order the store may still wait in this processor's store buffer while
    // the generation is read, and both would miss each other.
    slot_->handles[slot_->depth++].store(handle, std::memory_order_seq_cst);
}

inline Driver::CallPin::~CallPin() {
    if (!slot_) return;
    // Both seq_cst, against the release's count (seq_cst) and its read of the
    // slots (seq_cst): either the release sees the mark gone, or this load
    // sees the release counted and wakes it. A release is never left to its
    // safety-net time-out.
    if (slot_->depth == 1) {
        slot_->ended.store(slot_->ended.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    slot_->handles[--slot_->depth].store(nullptr, std::memory_order_seq_cst);
    if (driver_.releasing_.load(std::memory_order_seq_cst) != 0) driver_.WakeReleasers();
}

inline bool Driver::FindHandle(SQLSMALLINT kind, SQLHANDLE handle, HandleRef& ref) {
    LookupMemo& memo = ThreadLookupMemo();
    // A change of the registry after this load (the handle freed meanwhile)
    // is no different from one right after a lookup under the mutex.
    if (memo.handle == handle && memo.driver == this &&
        memo.generation == registryGeneration_.load(std::memory_order_seq_cst) && KindOf(memo.ref) == kind) {
        ref = memo.ref;
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        auto it = registry_.find(handle);
        if (it == registry_.end() || KindOf(it->second) != kind) return false;
        ref = it->second;
        memo.driver = this;
        memo.handle = handle;
        memo.generation = registryGeneration_.load(std::memory_order_relaxed);
        memo.ref = ref;
    }
    Probe(ReleasePoint::Found, handle);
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
SQLRETURN Driver::call(Op&& op, SQLHANDLE handle, bool postDiag, OnForgotten onForgotten, const char* where) {
    constexpr SQLSMALLINT kind = HandleKindOf<std::remove_reference_t<Op>>();
    return call(std::forward<Op>(op), kind, handle, postDiag, onForgotten, where);
}

template <typename Op>
auto Driver::call(Op&& op, const char* where) -> std::optional<decltype(op())> {
    try {
        return op();
    } catch (const std::exception& e) {
        LogGuarded(LogLevel::ERROR, __FILE__, __LINE__, where, "Exception: ", e.what());
    } catch (...) {
        LogGuarded(LogLevel::ERROR, __FILE__, __LINE__, where, "Unknown exception.");
    }
    return std::nullopt;
}

#endif
