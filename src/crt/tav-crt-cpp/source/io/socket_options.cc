/*
 * Fills in the defaults for new socket options: an IPv4 stream socket, a 3000 ms connect timeout
 * and keepalive switched off.
 */
#include <tav/crt/io/socket_options.h>

namespace Tav {
namespace Crt {
namespace Io {

SocketOptions::SocketOptions() : options() {
    options.type = TAV_SOCKET_STREAM;
    options.domain = TAV_SOCKET_IPV4;
    options.connect_timeout_ms = 3000;
    options.keep_alive_interval_sec = 0;
    options.keep_alive_timeout_sec = 0;
    options.keep_alive_max_failed_probes = 0;
    options.keepalive = false;
}

} // namespace Io
} // namespace Crt
} // namespace Tav
