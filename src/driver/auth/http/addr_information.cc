/*
 * Resolves a numeric address and port with getaddrinfo and owns the list it allocates: the
 * constructor fills list_ or throws, and the destructor hands the list back to freeaddrinfo.
 */
#include "auth/http/addr_information.h"

#include <cstring>
#include <stdexcept>

#include "logger.h"

AddrInformation::AddrInformation(const std::string& node, const std::string& port) {
    LOG_TRACE("AddrInformation");
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(node.c_str(), port.c_str(), &hints, &list_) != 0) {
        list_ = nullptr;
        throw std::runtime_error("Unable to get address information.");
    }
}

AddrInformation::~AddrInformation() {
    LOG_TRACE("~AddrInformation");
    if (list_ != nullptr) freeaddrinfo(list_);
}
