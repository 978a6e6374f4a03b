// Readiness wait on the listener's descriptors (select for reading).
#ifndef QUARRY_DRIVER_AUTH_HTTP_SELECTOR_H
#define QUARRY_DRIVER_AUTH_HTTP_SELECTOR_H

#include <sys/select.h>

class Selector {
public:
    Selector() { FD_ZERO(&set_); }
    // Adds a descriptor the set has room for; -1 is refused with a TRACE line.
    void Register(int descriptor);
    void Unregister(int descriptor);
    // A registered descriptor that is readable within the time-out (the lowest when several are);
    // -1 when none is.
    int Select(timeval* timeout);

private:
    int highest_ = 0;
    fd_set set_;
};

#endif
