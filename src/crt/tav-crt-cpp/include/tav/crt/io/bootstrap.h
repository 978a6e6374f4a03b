#pragma once
/*
 * A client bootstrap over an event-loop group and a host resolver. The runtime bootstrap holds its
 * own references on both, so it may outlive the wrappers it was built from. The destructor releases
 * the runtime bootstrap; with blocking shut-down enabled it waits until the runtime bootstrap has shut
 * down (its shut-down callback, if any, has run) — so it must not run on an event-loop thread.
 */
#include <tav/crt/io/event_loop_group.h>
#include <tav/crt/io/host_resolver.h>
#include <tav/crt/types.h>

#include <functional>
#include <future>

struct tav_client_bootstrap;

namespace Tav {
namespace Crt {
namespace Io {

using OnClientBootstrapShutdownComplete = std::function<void()>;

class ClientBootstrapCallbackData;

class ClientBootstrap final {
  public:
    ClientBootstrap(EventLoopGroup &elGroup, HostResolver &resolver, Allocator *allocator = ApiAllocator()) noexcept;
    /* Over the start-up handle's default event-loop group and host resolver. */
    explicit ClientBootstrap(Allocator *allocator = ApiAllocator()) noexcept;
    ~ClientBootstrap();
    ClientBootstrap(const ClientBootstrap &) = delete;
    ClientBootstrap &operator=(const ClientBootstrap &) = delete;

    explicit operator bool() const noexcept { return m_lastError == 0; }
    int LastError() const noexcept { return m_lastError; }

    /* Replaces the function called once the runtime bootstrap has shut down. */
    void SetShutdownCompleteCallback(OnClientBootstrapShutdownComplete callback);
    /* The destructor will wait for the runtime bootstrap's shut-down. */
    void EnableBlockingShutdown() noexcept;

    /* The runtime bootstrap, or null when creation failed. */
    tav_client_bootstrap *GetUnderlyingHandle() const noexcept;

  private:
    void Init(tav_event_loop_group *group, HostResolver *resolver, Allocator *allocator) noexcept;

    tav_client_bootstrap *m_bootstrap;
    int m_lastError;
    std::unique_ptr<ClientBootstrapCallbackData> m_callbackData;
    std::future<void> m_shutdownFuture;
    bool m_enableBlockingShutdown;
};

} // namespace Io
} // namespace Crt
} // namespace Tav
