/*
 * Owns a runtime client bootstrap and reports when its asynchronous shutdown has finished. Both
 * constructors go through Init, which sets up the callback record and its future before creating
 * the bootstrap. Destruction hands that record to the runtime, whose shutdown callback runs the
 * user callback and then fulfils the promise that a blocking destructor waits on.
 */
#include <tav/crt/io/bootstrap.h>

#include <tav/crt/api.h>
#include <tav/io/channel_bootstrap.h>

namespace Tav {
namespace Crt {
namespace Io {

class ClientBootstrapCallbackData {
  public:
    explicit ClientBootstrapCallbackData(Allocator *allocator) : m_allocator(allocator) {}

    /* Runs when the runtime bootstrap is finally destroyed, on whichever thread released it last. */
    static void OnShutdownComplete(void *data) {
        auto *callbackData = static_cast<ClientBootstrapCallbackData *>(data);
        // Both members are moved to locals so that the record can be deleted before the user's
        // code runs.
        OnClientBootstrapShutdownComplete callback = std::move(callbackData->m_shutdownCallback);
        std::promise<void> promise = std::move(callbackData->m_shutdownPromise);
        delete callbackData;
        if (callback) {
            callback();
        }
        // Set last, so a destructor waiting on the future returns only after the user callback has
        // finished.
        promise.set_value();
    }

    Allocator *m_allocator;
    std::promise<void> m_shutdownPromise;
    OnClientBootstrapShutdownComplete m_shutdownCallback;
};

ClientBootstrap::ClientBootstrap(EventLoopGroup &elGroup, HostResolver &resolver, Allocator *allocator) noexcept
    : m_bootstrap(nullptr), m_lastError(0), m_enableBlockingShutdown(false) {
    Init(elGroup.GetUnderlyingHandle(), &resolver, allocator);
}

ClientBootstrap::ClientBootstrap(Allocator *allocator) noexcept
    : m_bootstrap(nullptr), m_lastError(0), m_enableBlockingShutdown(false) {
    EventLoopGroup *group = ApiHandle::GetOrCreateStaticDefaultEventLoopGroup();
    HostResolver *resolver = ApiHandle::GetOrCreateStaticDefaultHostResolver();
    Init(group != nullptr ? group->GetUnderlyingHandle() : nullptr, resolver, allocator);
}

void ClientBootstrap::Init(tav_event_loop_group *group, HostResolver *resolver, Allocator *allocator) noexcept {
    // These statements can throw, and Init is noexcept, so an escaping exception would end the
    // process; it is recorded as an out-of-memory error instead.
    try {
        m_callbackData.reset(new ClientBootstrapCallbackData(allocator));
        m_shutdownFuture = m_callbackData->m_shutdownPromise.get_future();
    } catch (...) {
        m_lastError = TAV_ERROR_OOM;
        return;
    }
    tav_client_bootstrap_options options{};
    options.event_loop_group = group;
    options.host_resolver = resolver != nullptr ? resolver->GetUnderlyingHandle() : nullptr;
    options.host_resolution_config = resolver != nullptr ? resolver->GetConfig() : nullptr;
    options.on_shutdown_complete = ClientBootstrapCallbackData::OnShutdownComplete;
    options.user_data = m_callbackData.get();
    // Also catches a default group or resolver that could not be obtained, and a group object
    // whose handle reads as null because of an earlier error.
    if (options.event_loop_group == nullptr || options.host_resolver == nullptr) {
        m_lastError = TAV_ERROR_INVALID_ARGUMENT;
        tav_raise_error(m_lastError);
        return;
    }
    m_bootstrap = tav_client_bootstrap_new(allocator, &options);
    if (m_bootstrap == nullptr) {
        m_lastError = LastErrorOrUnknown();
    }
}

ClientBootstrap::~ClientBootstrap() {
    if (m_bootstrap != nullptr) {
        /* The runtime's shut-down callback frees the callback data from now on. */
        m_callbackData.release();
        tav_client_bootstrap_release(m_bootstrap);
        if (m_enableBlockingShutdown) {
            m_shutdownFuture.wait();
        }
    }
}

// Has to be called before destruction starts. If Init could not allocate the record, the callback
// is dropped.
void ClientBootstrap::SetShutdownCompleteCallback(OnClientBootstrapShutdownComplete callback) {
    if (m_callbackData) {
        m_callbackData->m_shutdownCallback = std::move(callback);
    }
}

void ClientBootstrap::EnableBlockingShutdown() noexcept {
    m_enableBlockingShutdown = true;
}

tav_client_bootstrap *ClientBootstrap::GetUnderlyingHandle() const noexcept {
    return m_lastError == 0 ? m_bootstrap : nullptr;
}

} // namespace Io
} // namespace Crt
} // namespace Tav
