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
    // A registered descriptor that is readable within the time-out; -1 when none is. When several
    // are, the ready ones are taken in turn: the first after the one this call returned last, in
    // descriptor order and round again from the lowest, so that a descriptor kept ready all the time
    // (a local program connecting over and over) never starves another.
    int Select(timeval* timeout);

private:
    int highest_ = 0;
    int last_ = -1;  // the descriptor returned last; -1 before the first
    fd_set set_;
};

#endif
