// Waits for a forked child with a bound, for the tests and test programs that fork: how it ended, and
// a child still running at the bound killed (SIGKILL) and reaped, so that no test waits for ever on a
// child that hangs.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace quarry_test {

struct ChildEnd {
    enum Kind { kExited, kSignalled, kKilled, kLost } kind = kLost; // kLost: waitpid failed
    int code = 0;                                                   // exit code or signal number
    std::chrono::milliseconds took{0};                              // from the call to the end
};

inline ChildEnd ReapWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    ChildEnd end;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        end.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (done == pid) {
            end.kind = WIFEXITED(status) ? ChildEnd::kExited : ChildEnd::kSignalled;
            end.code = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
            return end;
        }
        if (done < 0)
            return end;
        if (end.took > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            end.kind = ChildEnd::kKilled;
            return end;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

} // namespace quarry_test
