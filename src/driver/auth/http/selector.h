// Readiness wait on the listener's descriptors (poll for reading). Any descriptor number the process
// can hold is watched, 1024 and above included: a server or a pooled application may hold more than a
// thousand descriptors when a browser sign-in starts. One thread uses a Selector at a time.
#ifndef QUARRY_DRIVER_AUTH_HTTP_SELECTOR_H
#define QUARRY_DRIVER_AUTH_HTTP_SELECTOR_H

#include <poll.h>

#include <chrono>
#include <vector>

class Selector {
public:
    // Adds a descriptor (once; a second Register of it changes nothing); -1 is refused with a TRACE line.
    void Register(int descriptor);
    void Unregister(int descriptor);
    // A registered descriptor that is readable (or has an error or hang-up to read) within `timeout`;
    // -1 when none is (with nothing registered, after the whole time-out) or when the wait was
    // interrupted. When several are, the ready ones are taken in turn: the first after the one this
    // call returned last, in descriptor order and round again from the lowest, so that a descriptor
    // kept ready all the time (a local program connecting over and over) never starves another. A
    // registered descriptor found closed (POLLNVAL) is unregistered, and the wait goes on for the rest
    // of `timeout`.
    int Select(std::chrono::milliseconds timeout);

private:
    int last_ = -1;                // the descriptor returned last; -1 before the first
    std::vector<pollfd> watched_;  // in descriptor order
};

#endif
