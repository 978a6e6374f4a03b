/*
 * Keeps one runtime socket-options record and gives it typed accessors. Setters write straight
 * into the record and getters read it back, so there is no separate build step and calls may come
 * in any order. GetImpl exposes that same record for runtime calls.
 */
#pragma once
/*
 * Socket options with the object layer's defaults: stream, IPv4, connect time-out 3000 ms, keep-alive
 * off with interval, time-out and probe count 0. A plain value.
 */
#include <tav/io/socket.h>

#include <cstdint>

namespace Tav {
namespace Crt {
namespace Io {

// Enumerators take the runtime's own values, so the accessors convert in both directions with a
// plain cast and no mapping table.
enum class SocketType { Stream = TAV_SOCKET_STREAM, Dgram = TAV_SOCKET_DGRAM };
enum class SocketDomain { IPv4 = TAV_SOCKET_IPV4, IPv6 = TAV_SOCKET_IPV6, Local = TAV_SOCKET_LOCAL };

class SocketOptions final {
  public:
    SocketOptions();

    void SetSocketType(SocketType type) noexcept { options.type = static_cast<tav_socket_type>(type); }
    SocketType GetSocketType() const noexcept { return static_cast<SocketType>(options.type); }
    void SetSocketDomain(SocketDomain domain) noexcept { options.domain = static_cast<tav_socket_domain>(domain); }
    SocketDomain GetSocketDomain() const noexcept { return static_cast<SocketDomain>(options.domain); }
    void SetConnectTimeoutMs(uint32_t timeout) noexcept { options.connect_timeout_ms = timeout; }
    uint32_t GetConnectTimeoutMs() const noexcept { return options.connect_timeout_ms; }
    // Seconds in 16 bits, unlike the connect time-out's 32-bit milliseconds: 65535 is the largest
    // value, and an argument of 65536 would convert to 0.
    void SetKeepAliveIntervalSec(uint16_t interval) noexcept { options.keep_alive_interval_sec = interval; }
    uint16_t GetKeepAliveIntervalSec() const noexcept { return options.keep_alive_interval_sec; }
    void SetKeepAliveTimeoutSec(uint16_t timeout) noexcept { options.keep_alive_timeout_sec = timeout; }
    uint16_t GetKeepAliveTimeoutSec() const noexcept { return options.keep_alive_timeout_sec; }
    void SetKeepAliveMaxFailedProbes(uint16_t probes) noexcept { options.keep_alive_max_failed_probes = probes; }
    uint16_t GetKeepAliveMaxFailedProbes() const noexcept { return options.keep_alive_max_failed_probes; }
    // Independent of the three tuning setters above: setting an interval, time-out or probe count
    // leaves this flag unchanged.
    void SetKeepAlive(bool keepAlive) noexcept { options.keepalive = keepAlive; }
    bool GetKeepAlive() const noexcept { return options.keepalive; }

    // The reference points into this object, so it must not outlive it; writes through it show up
    // in the getters.
    tav_socket_options &GetImpl() noexcept { return options; }
    const tav_socket_options &GetImpl() const noexcept { return options; }

  private:
    tav_socket_options options;
};

} // namespace Io
} // namespace Crt
} // namespace Tav
