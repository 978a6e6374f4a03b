#include "auth/http/selector.h"

#include "logger.h"

void Selector::Register(int descriptor) {
    if (descriptor < 0) {
        LOG_TRACE("File descriptor is negative.");
        return;
    }
    if (descriptor >= FD_SETSIZE) return;
    FD_SET(descriptor, &set_);
    if (descriptor > highest_) highest_ = descriptor;
}

void Selector::Unregister(int descriptor) {
    if (descriptor >= 0 && descriptor < FD_SETSIZE) FD_CLR(descriptor, &set_);
}

int Selector::Select(timeval* timeout) {
    fd_set ready = set_;
    if (select(highest_ + 1, &ready, nullptr, nullptr, timeout) <= 0) return -1;
    // Start after the descriptor served last and wrap round: each ready descriptor gets its turn.
    const int count = highest_ + 1;
    for (int step = 1; step <= count; ++step) {
        const int descriptor = (last_ + step) % count;
        if (FD_ISSET(descriptor, &ready)) {
            last_ = descriptor;
            return descriptor;
        }
    }
    return -1;
}
