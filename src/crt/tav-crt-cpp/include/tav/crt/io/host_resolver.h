#pragma once
/*
 * Host resolution for the object layer: an abstract HostResolver and the DefaultHostResolver over the
 * I/O library's resolver with its address cache.
 *
 * Thread-safety: ResolveHost may be called from any thread; the callback runs on the requesting
 * thread when the host is cached, else on the host's resolver thread. The addresses it receives are
 * valid only during the callback.
 */
#include <tav/crt/io/event_loop_group.h>
#include <tav/crt/types.h>
#include <tav/io/host_resolver.h>

#include <functional>

namespace Tav {
namespace Crt {
namespace Io {

class HostResolver;
using HostAddress = tav_host_address;

/* (resolver, addresses, error code); the addresses' strings belong to the runtime resolver. */
using OnHostResolved = std::function<void(HostResolver &resolver, const Vector<HostAddress> &addresses, int errorCode)>;

class HostResolver {
  public:
    virtual ~HostResolver();
    /* True when the request was accepted (the callback then runs exactly once). */
    virtual bool ResolveHost(const String &host, const OnHostResolved &onResolved) noexcept = 0;
    virtual tav_host_resolver *GetUnderlyingHandle() noexcept = 0;
    virtual tav_host_resolution_config *GetConfig() noexcept = 0;
};

class DefaultHostResolver final : public HostResolver {
  public:
    /* A resolver on the group with the host-table size and the address time-to-live in seconds. */
    DefaultHostResolver(
        EventLoopGroup &elGroup, size_t maxHosts, size_t maxTTL, Allocator *allocator = ApiAllocator()) noexcept;
    /* The same on the start-up handle's default event-loop group. */
    DefaultHostResolver(size_t maxHosts, size_t maxTTL, Allocator *allocator = ApiAllocator()) noexcept;
    ~DefaultHostResolver() override;
    DefaultHostResolver(const DefaultHostResolver &) = delete;
    DefaultHostResolver &operator=(const DefaultHostResolver &) = delete;

    /* True when the runtime resolver exists. */
    explicit operator bool() const noexcept { return m_initialized; }
    bool ResolveHost(const String &host, const OnHostResolved &onResolved) noexcept override;
    tav_host_resolver *GetUnderlyingHandle() noexcept override { return m_resolver; }
    tav_host_resolution_config *GetConfig() noexcept override { return &m_config; }

  private:
    void Init(tav_event_loop_group *group, size_t maxHosts, size_t maxTTL) noexcept;
    static void s_onHostResolved(
        tav_host_resolver *resolver,
        const tav_string *hostName,
        int errCode,
        const tav_array_list *hostAddresses,
        void *userData);

    tav_host_resolver *m_resolver;
    tav_host_resolution_config m_config;
    Allocator *m_allocator;
    bool m_initialized;
};

} // namespace Io
} // namespace Crt
} // namespace Tav
