// The address list of getaddrinfo for the loopback listener: one numeric loopback address (127.0.0.1
// or ::1), passive, stream sockets.
#ifndef QUARRY_DRIVER_AUTH_HTTP_ADDR_INFORMATION_H
#define QUARRY_DRIVER_AUTH_HTTP_ADDR_INFORMATION_H

#include <netdb.h>

#include <string>

class AddrInformation {
public:
    // `node`: a numeric address ("127.0.0.1" or "::1"); nothing is looked up by name.
    // Throws std::runtime_error "Unable to get address information." when the lookup fails.
    AddrInformation(const std::string& node, const std::string& port);
    ~AddrInformation();
    AddrInformation(const AddrInformation&) = delete;
    AddrInformation& operator=(const AddrInformation&) = delete;

    const addrinfo* List() const { return list_; }

private:
    addrinfo* list_ = nullptr;
};

#endif
