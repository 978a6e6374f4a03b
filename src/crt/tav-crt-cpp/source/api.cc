/*
 * Starts and stops the runtime around one handle object and keeps the process-wide default
 * networking objects. The constructor publishes the allocator and then initialises the libraries;
 * the destructor releases the defaults, optionally waits for managed threads, and takes the
 * logger, allocator and libraries down again. The event loop group, host resolver and client
 * bootstrap are static, built on first request and dependent on each other in that order, each
 * behind its own mutex. Logging setup funnels into one routine that replaces the logger held in
 * the handle. The crypto callback setters here store nothing and log a warning instead.
 */
#include <tav/crt/api.h>

#include <tav/cask-crt/cask.h>
#include <tav/common/thread.h>
#include <tav/crt/auth/sigv4_signing.h>
#include <tav/crt/io/bootstrap.h>
#include <tav/crt/io/event_loop_group.h>
#include <tav/crt/io/host_resolver.h>
#include <tav/crt/json_object.h>
#include <tav/event-stream/event_stream.h>
#include <tav/mqtt/mqtt.h>
#include <tav/sdkutils/sdkutils.h>

#include <cstring>
#include <new>

namespace Tav {
namespace Crt {

namespace {
/* The I/O library's "tls-handler" subject. */
constexpr tav_log_subject_t kTlsHandlerSubject = TAV_LOG_SUBJECT_BEGIN_RANGE(TAV_C_IO_PACKAGE_ID) + 4;
} // namespace

// Null means not built yet or already released. Each pointer is read and written under the mutex
// declared next to it.
Io::ClientBootstrap *ApiHandle::s_static_bootstrap = nullptr;
std::mutex ApiHandle::s_lock_client_bootstrap;
Io::EventLoopGroup *ApiHandle::s_static_event_loop_group = nullptr;
std::mutex ApiHandle::s_lock_event_loop_group;
Io::DefaultHostResolver *ApiHandle::s_static_default_host_resolver = nullptr;
std::mutex ApiHandle::s_lock_default_host_resolver;
int32_t ApiHandle::s_host_resolver_default_max_hosts = 8;

CreateHashCallback ApiHandle::s_BYOCryptoNewMD5Callback;
CreateHashCallback ApiHandle::s_BYOCryptoNewSHA256Callback;
CreateHMACCallback ApiHandle::s_BYOCryptoNewSHA256HMACCallback;
NewClientTlsHandlerCallback ApiHandle::s_BYOCryptoNewClientTlsHandlerCallback;
NewTlsContextImplCallback ApiHandle::s_BYOCryptoNewTlsContextImplCallback;
DeleteTlsContextImplCallback ApiHandle::s_BYOCryptoDeleteTlsContextImplCallback;
IsTlsAlpnSupportedCallback ApiHandle::s_BYOCryptoIsTlsAlpnSupportedCallback;

// A null allocator is replaced by the default one, so g_allocator is non-null for as long as the
// handle lives.
ApiHandle::ApiHandle(Allocator *allocator) noexcept
    : m_logger(), m_shutdownBehavior(ApiHandleShutdownBehavior::Blocking), m_version{0, 24, 11} {
    if (allocator == nullptr) {
        allocator = DefaultAllocator();
    }
    // Must precede the initialisers below: whatever calls ApiAllocator() from here on has to get
    // this allocator, since memory must go back to the allocator it came from.
    g_allocator = allocator;
    tav_mqtt_library_init(allocator);
    tav_cask_library_init(allocator);
    tav_event_stream_library_init(allocator);
    tav_sdkutils_library_init(allocator);
    Auth::InstallHttpMessageFunctions();
    JsonObject::OnLibraryInit();
}

ApiHandle::ApiHandle() noexcept : ApiHandle(DefaultAllocator()) {}

// The static defaults go first, while g_allocator is still set, because DeleteWithApiAllocator
// returns their memory through ApiAllocator(). Clearing it earlier would hand blocks from a custom
// allocator to the default one. The bootstrap precedes the group and resolver it was built from.
ApiHandle::~ApiHandle() {
    ReleaseStaticDefaultClientBootstrap();
    ReleaseStaticDefaultEventLoopGroup();
    ReleaseStaticDefaultHostResolver();

    // The wait comes before the logger and allocator are withdrawn, so managed threads that are
    // finishing can still use both. With any other behaviour they may outlive this destructor.
    if (m_shutdownBehavior == ApiHandleShutdownBehavior::Blocking) {
        tav_thread_join_all_managed();
    }
    JsonObject::OnLibraryCleanup();
    // A logger that someone else installed in the meantime is left in place. Ours is unhooked
    // before it is cleaned up, so no new log call picks up a destroyed logger.
    if (m_logger.vtable != nullptr && tav_logger_get() == &m_logger) {
        tav_logger_set(nullptr);
        tav_logger_clean_up(&m_logger);
    }
    /* Code still running after this point allocates from the default allocator (ApiAllocator()). */
    g_allocator = nullptr;

    tav_cask_library_clean_up();
    tav_mqtt_library_clean_up();
    tav_event_stream_library_clean_up();
    tav_sdkutils_library_clean_up();

    s_BYOCryptoNewMD5Callback = nullptr;
    s_BYOCryptoNewSHA256Callback = nullptr;
    s_BYOCryptoNewSHA256HMACCallback = nullptr;
    s_BYOCryptoNewClientTlsHandlerCallback = nullptr;
    s_BYOCryptoNewTlsContextImplCallback = nullptr;
    s_BYOCryptoDeleteTlsContextImplCallback = nullptr;
    s_BYOCryptoIsTlsAlpnSupportedCallback = nullptr;
}

// Replaces this handle's logger if it is the current one. Level TAV_LL_NONE then just removes it;
// when no logger of this handle is current, the same level goes on to build and install one.
void ApiHandle::InitializeLoggingCommon(tav_logger_standard_options &options) {
    if (m_logger.vtable != nullptr && tav_logger_get() == &m_logger) {
        tav_logger_set(nullptr);
        tav_logger_clean_up(&m_logger);
        if (options.level == TAV_LL_NONE) {
            // A null vtable marks "no logger here", which the destructor and the next call test
            // before cleaning up.
            std::memset(&m_logger, 0, sizeof(m_logger));
            return;
        }
    }
    std::memset(&m_logger, 0, sizeof(m_logger));
    // A non-zero result means failure. The previous logger is already gone by then, so the handle
    // ends up without one and the caller is not told.
    if (tav_logger_init_standard(&m_logger, ApiAllocator(), &options)) {
        std::memset(&m_logger, 0, sizeof(m_logger));
        return;
    }
    tav_logger_set(&m_logger);
}

// Value-initialising the options leaves the file pointer null, so the name is the sole destination
// given.
void ApiHandle::InitializeLogging(LogLevel level, const char *filename) {
    tav_logger_standard_options options{};
    options.level = static_cast<tav_log_level>(level);
    options.filename = filename;
    InitializeLoggingCommon(options);
}

void ApiHandle::InitializeLogging(LogLevel level, FILE *fp) {
    tav_logger_standard_options options{};
    options.level = static_cast<tav_log_level>(level);
    options.file = fp;
    InitializeLoggingCommon(options);
}

// Takes effect in the destructor, the one place that reads it, so it can be changed until then.
void ApiHandle::SetShutdownBehavior(ApiHandleShutdownBehavior behavior) {
    m_shutdownBehavior = behavior;
}

// The callback is neither moved from nor kept; the caller's object stays as it was.
void ApiHandle::SetBYOCryptoNewMD5Callback(CreateHashCallback &&) {
    TAV_LOGF_WARN(kTlsHandlerSubject, "SetBYOCryptoNewMD5Callback() has no effect unless compiled with BYO_CRYPTO");
}

void ApiHandle::SetBYOCryptoNewSHA256Callback(CreateHashCallback &&) {
    TAV_LOGF_WARN(kTlsHandlerSubject, "SetBYOCryptoNewSHA256Callback() has no effect unless compiled with BYO_CRYPTO");
}

void ApiHandle::SetBYOCryptoNewSHA256HMACCallback(CreateHMACCallback &&) {
    TAV_LOGF_WARN(
        kTlsHandlerSubject, "SetBYOCryptoNewSHA256HMACCallback() has no effect unless compiled with BYO_CRYPTO");
}

void ApiHandle::SetBYOCryptoClientTlsCallback(NewClientTlsHandlerCallback &&) {
    TAV_LOGF_WARN(kTlsHandlerSubject, "SetBYOCryptoClientTlsCallback() has no effect unless compiled with BYO_CRYPTO");
}

void ApiHandle::SetBYOCryptoTlsContextCallbacks(
    NewTlsContextImplCallback &&, DeleteTlsContextImplCallback &&, IsTlsAlpnSupportedCallback &&) {
    TAV_LOGF_WARN(
        kTlsHandlerSubject, "SetBYOCryptoTlsContextCallbacks() has no effect unless compiled with BYO_CRYPTO");
}

// Refers to the static itself, so the reference outlives the handle, whose destructor resets the
// value to null.
const NewTlsContextImplCallback &ApiHandle::GetBYOCryptoNewTlsContextImplCallback() {
    return s_BYOCryptoNewTlsContextImplCallback;
}

const DeleteTlsContextImplCallback &ApiHandle::GetBYOCryptoDeleteTlsContextImplCallback() {
    return s_BYOCryptoDeleteTlsContextImplCallback;
}

const IsTlsAlpnSupportedCallback &ApiHandle::GetBYOCryptoIsTlsAlpnSupportedCallback() {
    return s_BYOCryptoIsTlsAlpnSupportedCallback;
}

namespace {

// Returns null when the allocation fails, without running the constructor. Pair it with
// DeleteWithApiAllocator while the same allocator is in force.
template <typename T, typename... Args> T *NewWithApiAllocator(Args &&...args) {
    Allocator *allocator = ApiAllocator();
    void *memory = tav_mem_acquire(allocator, sizeof(T));
    if (memory == nullptr) {
        return nullptr;
    }
    return new (memory) T(std::forward<Args>(args)...);
}

// Takes the pointer by reference to null it, which makes a repeated release harmless and lets the
// next GetOrCreate call build a new object.
template <typename T> void DeleteWithApiAllocator(T *&object) {
    if (object != nullptr) {
        object->~T();
        tav_mem_release(ApiAllocator(), object);
        object = nullptr;
    }
}

} // namespace

// A failed allocation leaves the static null, so a later call tries again. The handle keeps
// ownership: callers must not delete the result or use it after the release.
Io::EventLoopGroup *ApiHandle::GetOrCreateStaticDefaultEventLoopGroup() {
    std::lock_guard<std::mutex> lock(s_lock_event_loop_group);
    if (s_static_event_loop_group == nullptr) {
        s_static_event_loop_group = NewWithApiAllocator<Io::EventLoopGroup>(static_cast<uint16_t>(0), ApiAllocator());
    }
    return s_static_event_loop_group;
}

Io::DefaultHostResolver *ApiHandle::GetOrCreateStaticDefaultHostResolver() {
    std::lock_guard<std::mutex> lock(s_lock_default_host_resolver);
    if (s_static_default_host_resolver == nullptr) {
        // Takes the group's lock while holding the resolver's. Code holding the group's lock must
        // therefore never ask for the resolver, or two threads could deadlock.
        Io::EventLoopGroup *group = GetOrCreateStaticDefaultEventLoopGroup();
        if (group == nullptr) {
            return nullptr;
        }
        /* One host entry; the configured count is the addresses' time-to-live in seconds. */
        s_static_default_host_resolver = NewWithApiAllocator<Io::DefaultHostResolver>(
            *group, static_cast<size_t>(1), static_cast<size_t>(s_host_resolver_default_max_hosts), ApiAllocator());
    }
    return s_static_default_host_resolver;
}

// Locks are taken in the order bootstrap, then group, then resolver and group again. The second
// group lock does not block on the first, because the group getter has released it on return. If
// either dependency is null, nothing is stored and whichever was built stays for the next attempt.
Io::ClientBootstrap *ApiHandle::GetOrCreateStaticDefaultClientBootstrap() {
    std::lock_guard<std::mutex> lock(s_lock_client_bootstrap);
    if (s_static_bootstrap == nullptr) {
        Io::EventLoopGroup *group = GetOrCreateStaticDefaultEventLoopGroup();
        Io::DefaultHostResolver *resolver = GetOrCreateStaticDefaultHostResolver();
        if (group == nullptr || resolver == nullptr) {
            return nullptr;
        }
        s_static_bootstrap = NewWithApiAllocator<Io::ClientBootstrap>(*group, *resolver, ApiAllocator());
    }
    return s_static_bootstrap;
}

// Holds just its own lock and does not check whether a resolver or bootstrap built from the group
// still exists.
void ApiHandle::ReleaseStaticDefaultEventLoopGroup() {
    std::lock_guard<std::mutex> lock(s_lock_event_loop_group);
    DeleteWithApiAllocator(s_static_event_loop_group);
}

void ApiHandle::ReleaseStaticDefaultHostResolver() {
    std::lock_guard<std::mutex> lock(s_lock_default_host_resolver);
    DeleteWithApiAllocator(s_static_default_host_resolver);
}

void ApiHandle::ReleaseStaticDefaultClientBootstrap() {
    std::lock_guard<std::mutex> lock(s_lock_client_bootstrap);
    DeleteWithApiAllocator(s_static_bootstrap);
}

// The reference points into the handle and is valid only while the handle lives.
const CrtVersion &ApiHandle::GetCrtVersion() const {
    return m_version;
}

} // namespace Crt
} // namespace Tav
