// Descriptors held for a test that needs a process with many of them open (a server, a pooled
// application): every free number below a floor is taken by a duplicate of /dev/null, so that the
// next descriptor the process opens is numbered at the floor or above, the soft limit on open
// descriptors raised for them within the hard limit. Both come back when the object is destroyed.
// Another thread that closes a descriptor meanwhile leaves a hole below the floor: a test holds these
// while its own threads alone open and close descriptors.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quarry_test {

class HeldDescriptors {
  public:
    explicit HeldDescriptors(int floor) {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
            problem_ = "getrlimit(RLIMIT_NOFILE) failed";
            return;
        }
        // Room for the test's own descriptors above the floor.
        const rlim_t wanted = static_cast<rlim_t>(floor) + 256;
        if (saved_.rlim_cur != RLIM_INFINITY && saved_.rlim_cur < wanted) {
            if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < wanted) {
                hardLimitTooLow_ = true;
                problem_ = "the hard limit on open descriptors (" + std::to_string(saved_.rlim_max) + ") is below " +
                           std::to_string(wanted);
                return;
            }
            rlimit raised = saved_;
            raised.rlim_cur = wanted;
            if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
                problem_ = "setrlimit(RLIMIT_NOFILE) failed";
                return;
            }
            raisedLimit_ = true;
        }
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0) {
            problem_ = "/dev/null cannot be opened";
            return;
        }
        held_.push_back(null);
        // The lowest free number each time: once it reaches the floor's neighbour every lower one is taken.
        for (int next = null; next < floor - 1;) {
            next = fcntl(null, F_DUPFD_CLOEXEC, 0);
            if (next < 0) {
                problem_ = "a descriptor below " + std::to_string(floor) + " could not be duplicated";
                return;
            }
            held_.push_back(next);
        }
    }
    ~HeldDescriptors() {
        for (auto at = held_.rbegin(); at != held_.rend(); ++at)
            close(*at);
        if (raisedLimit_)
            setrlimit(RLIMIT_NOFILE, &saved_);
    }
    HeldDescriptors(const HeldDescriptors &) = delete;
    HeldDescriptors &operator=(const HeldDescriptors &) = delete;

    // Empty when every number below the floor is taken; else what went wrong.
    const std::string &Problem() const { return problem_; }
    // The machine does not allow the descriptors (a reason to skip, not a fault).
    bool HardLimitTooLow() const { return hardLimitTooLow_; }

  private:
    rlimit saved_{};
    bool raisedLimit_ = false;
    bool hardLimitTooLow_ = false;
    std::string problem_;
    std::vector<int> held_;
};

} // namespace quarry_test
