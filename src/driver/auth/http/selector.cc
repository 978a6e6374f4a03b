/*
 * Waits for one of several descriptors to become readable and returns it, or -1 when the time is
 * up or poll fails. Register keeps watched_ sorted by descriptor and free of duplicates; Select
 * relies on that order, together with last_, to serve ready descriptors in turn.
 */
#include "auth/http/selector.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "logger.h"

namespace {
// poll reports errors and hang-ups unasked; counting them as readable lets the caller meet the
// condition when it reads.
constexpr short kReadable = POLLIN | POLLERR | POLLHUP;
}  // namespace

void Selector::Register(int descriptor) {
    if (descriptor < 0) {
        LOG_TRACE("File descriptor is negative.");
        return;
    }
    const auto at = std::lower_bound(watched_.begin(), watched_.end(), descriptor,
                                     [](const pollfd& entry, int fd) { return entry.fd < fd; });
    if (at != watched_.end() && at->fd == descriptor) return;
    watched_.insert(at, pollfd{descriptor, POLLIN, 0});
}

void Selector::Unregister(int descriptor) {
    watched_.erase(std::remove_if(watched_.begin(), watched_.end(),
                                  [descriptor](const pollfd& entry) { return entry.fd == descriptor; }),
                   watched_.end());
}

int Selector::Select(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto& entry : watched_) entry.revents = 0;
        // Rounded up: with 0.4 ms left, a wait cut to 0 would end before the deadline. The clamp
        // keeps a passed deadline at 0, as a negative time-out makes poll wait without limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const auto wait = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX);
        if (poll(watched_.data(), watched_.size(), static_cast<int>(wait)) <= 0) return -1;
        // A descriptor closed while watched is reported at once by every poll: it is watched no more,
        // and the wait goes on for the others.
        const auto closed = std::remove_if(watched_.begin(), watched_.end(),
                                           [](const pollfd& entry) { return (entry.revents & POLLNVAL) != 0; });
        const bool dropped = closed != watched_.end();
        if (dropped) {
            LOG_TRACE("Descriptor(s) closed while watched, no longer watched:", watched_.end() - closed);
            watched_.erase(closed, watched_.end());
        }
        // Start after the descriptor served last and wrap round: each ready descriptor gets its turn.
        int first = -1;
        // With 4, 6 and 9 ready and last_ at 6, 9 is returned; the next call finds nothing above 9
        // and returns 4, the first ready one.
        for (const auto& entry : watched_) {
            if ((entry.revents & kReadable) == 0) continue;
            if (entry.fd > last_) {
                last_ = entry.fd;
                return entry.fd;
            }
            if (first == -1) first = entry.fd;
        }
        if (first != -1) {
            last_ = first;
            return first;
        }
        // Closed descriptors alone woke poll, so it is called again for the time that is left.
        if (!dropped) return -1;
    }
}
