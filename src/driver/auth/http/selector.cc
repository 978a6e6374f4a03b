#include "auth/http/selector.h"

#include <algorithm>
#include <climits>

#include "logger.h"

namespace {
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
    for (auto& entry : watched_) entry.revents = 0;
    const auto wait = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    if (poll(watched_.data(), watched_.size(), static_cast<int>(wait)) <= 0) return -1;
    // Start after the descriptor served last and wrap round: each ready descriptor gets its turn.
    int first = -1;
    for (const auto& entry : watched_) {
        if ((entry.revents & kReadable) == 0) continue;
        if (entry.fd > last_) {
            last_ = entry.fd;
            return entry.fd;
        }
        if (first == -1) first = entry.fd;
    }
    if (first != -1) last_ = first;
    return first;
}
