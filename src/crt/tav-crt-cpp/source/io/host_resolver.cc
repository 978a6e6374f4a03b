/*
 * Resolves host names through the runtime's default DNS resolver and delivers the addresses to a
 * user callback. Both constructors end in Init, which fills in the lookup settings and creates the
 * resolver, or leaves it null on failure. ResolveHost allocates a request record that travels with
 * the lookup, and s_onHostResolved copies the result into a vector, calls the user and frees the
 * record.
 */
#include <tav/crt/io/host_resolver.h>

#include <tav/crt/api.h>

#include <new>

namespace Tav {
namespace Crt {
namespace Io {

HostResolver::~HostResolver() = default;

namespace {

struct ResolveRequest {
    Allocator *allocator;
    // A plain pointer that is followed when the lookup finishes, so the resolver object must still
    // exist then.
    HostResolver *resolver;
    OnHostResolved onResolved;
    tav_string *host;
};

} // namespace

DefaultHostResolver::DefaultHostResolver(
    EventLoopGroup &elGroup, size_t maxHosts, size_t maxTTL, Allocator *allocator) noexcept
    : m_resolver(nullptr), m_config(), m_allocator(allocator), m_initialized(false) {
    Init(elGroup.GetUnderlyingHandle(), maxHosts, maxTTL);
}

DefaultHostResolver::DefaultHostResolver(size_t maxHosts, size_t maxTTL, Allocator *allocator) noexcept
    : m_resolver(nullptr), m_config(), m_allocator(allocator), m_initialized(false) {
    EventLoopGroup *group = ApiHandle::GetOrCreateStaticDefaultEventLoopGroup();
    Init(group != nullptr ? group->GetUnderlyingHandle() : nullptr, maxHosts, maxTTL);
}

void DefaultHostResolver::Init(tav_event_loop_group *group, size_t maxHosts, size_t maxTTL) noexcept {
    m_config.resolve_fn = tav_default_dns_resolve;
    m_config.max_ttl = maxTTL;
    m_config.resolve_user_data = nullptr;
    m_config.resolve_frequency_ns = 0;
    if (group == nullptr) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return;
    }
    tav_host_resolver_default_options options{};
    options.max_entries = maxHosts;
    options.event_loop_group = group;
    options.shutdown_options = nullptr;
    options.clock_override = nullptr;
    m_resolver = tav_host_resolver_new_default(m_allocator, &options);
    m_initialized = m_resolver != nullptr;
}

DefaultHostResolver::~DefaultHostResolver() {
    tav_host_resolver_release(m_resolver);
}

bool DefaultHostResolver::ResolveHost(const String &host, const OnHostResolved &onResolved) noexcept {
    if (m_resolver == nullptr) {
        tav_raise_error(TAV_ERROR_INVALID_STATE);
        return false;
    }
    void *memory = tav_mem_acquire(m_allocator, sizeof(ResolveRequest));
    if (memory == nullptr) {
        return false;
    }
    auto *request = new (memory) ResolveRequest{m_allocator, this, onResolved, nullptr};
    // The name is copied by length, so the caller's string may go away while the lookup runs.
    request->host = tav_string_new_from_array(m_allocator, reinterpret_cast<const uint8_t *>(host.data()), host.size());
    // When the copy or the start fails, no callback is expected, so the record is freed here and
    // the caller learns of the failure from the false result.
    if (request->host == nullptr ||
        tav_host_resolver_resolve_host(m_resolver, request->host, s_onHostResolved, &m_config, request)) {
        tav_string_destroy(request->host);
        request->~ResolveRequest();
        tav_mem_release(m_allocator, request);
        return false;
    }
    return true;
}

void DefaultHostResolver::s_onHostResolved(
    tav_host_resolver *, const tav_string *, int errCode, const tav_array_list *hostAddresses, void *userData) {
    auto *request = static_cast<ResolveRequest *>(userData);
    Allocator *allocator = request->allocator;
    {
        // The inner scope ends the vector's life before the record is freed. A null address list
        // gives a count of 0 and so an empty vector; the user still gets the call, with errCode.
        Vector<HostAddress> addresses{StlAllocator<HostAddress>(allocator)};
        size_t count = hostAddresses != nullptr ? tav_array_list_length(hostAddresses) : 0;
        addresses.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            tav_host_address *address = nullptr;
            tav_array_list_get_at_ptr(hostAddresses, reinterpret_cast<void **>(&address), i);
            addresses.push_back(*address);
        }
        request->onResolved(*request->resolver, addresses, errCode);
    }
    tav_string_destroy(request->host);
    request->~ResolveRequest();
    tav_mem_release(allocator, request);
}

} // namespace Io
} // namespace Crt
} // namespace Tav
