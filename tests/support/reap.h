// Waits for a child process with a bound, for the tests and test programs that start or fork one: how it
// ended, and a child still running at the bound killed and reaped, so that no test waits for ever on a
// child that hangs.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quarry_test {

struct ChildEnd {
    // kExited, kSignalled: it ended by itself and was reaped; kKilled: still running at the bound, ended
    // by this wait and reaped; kLost: there was no such child (waitpid failed).
    enum Kind { kExited, kSignalled, kKilled, kLost } kind = kLost;
    pid_t pid = -1;                     // the child that ended (with -1: the first of them)
    int status = 0;                     // as waitpid gave it
    int code = 0;                       // exit code or signal number
    std::chrono::milliseconds took{0};  // from the call to the end
    std::chrono::milliseconds limit{0}; // the bound the wait was given

    bool ExitedWith(int wanted) const { return kind == kExited && code == wanted; }
};

// How a child ended, in the words of a test's message (the one description of it for the tests and test
// programs that reap one): "exit <code>", "signal <number> (<name>)", "did not end within <bound>
// (killed)", "no such child".
inline std::string Describe(const ChildEnd &end) {
    switch (end.kind) {
        case ChildEnd::kExited:
            return "exit " + std::to_string(end.code);
        case ChildEnd::kSignalled: {
            const char *name = strsignal(end.code);
            return "signal " + std::to_string(end.code) + (name != nullptr ? std::string(" (") + name + ")" : "");
        }
        case ChildEnd::kKilled: {
            const long ms = static_cast<long>(end.limit.count());
            return "did not end within " +
                   (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") + " (killed)";
        }
        case ChildEnd::kLost:
            break;
    }
    return "no such child";
}

// The processes whose parent is this one now (its own children and the orphans it reaps as their
// subreaper), read from /proc.
inline std::vector<pid_t> ChildrenOfThisProcess() {
    std::vector<pid_t> children;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return children;
    const pid_t self = getpid();
    while (const dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        FILE *stat = std::fopen(path, "re");
        if (stat == nullptr)
            continue;
        char text[512] = {};
        const size_t length = std::fread(text, 1, sizeof text - 1, stat);
        std::fclose(stat);
        text[length] = '\0';
        // "<pid> (<name>) <state> <ppid> ...": the name may hold spaces and parentheses.
        const char *end = std::strrchr(text, ')');
        char state = 0;
        int parent = 0;
        if (end != nullptr && std::sscanf(end + 1, " %c %d", &state, &parent) == 2 && parent == self)
            children.push_back(pid);
    }
    closedir(proc);
    return children;
}

// Waits up to `limit` for the child `pid` to end, or with -1 for any child of this process, and reaps
// it. At the bound the child still running (with -1: every child of this process) is killed (SIGKILL)
// and reaped; with a `grace`, it is first sent SIGTERM and given that long to end.
inline ChildEnd
ReapWithin(pid_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
    const auto start = std::chrono::steady_clock::now();
    const auto took = [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };
    ChildEnd end;
    end.limit = limit;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        const pid_t done = waitpid(pid, &end.status, WNOHANG);
        end.took = took();
        if (done > 0) {
            end.pid = done;
            end.kind = WIFEXITED(end.status) ? ChildEnd::kExited : ChildEnd::kSignalled;
            end.code = WIFEXITED(end.status) ? WEXITSTATUS(end.status) : WTERMSIG(end.status);
            return end;
        }
        if (done < 0)
            return end;
        if (end.took >= limit)
            break;
        // A child that ends at once is seen at once; a slow one costs few wake-ups.
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    const std::vector<pid_t> running = pid > 0 ? std::vector<pid_t>{pid} : ChildrenOfThisProcess();
    if (grace.count() > 0) {
        for (const pid_t child : running)
            kill(child, SIGTERM);
        end = ReapWithin(pid, grace);
        end.limit = limit;
    } else {
        for (const pid_t child : running)
            kill(child, SIGKILL);
        // SIGKILL cannot be caught: each wait returns at once.
        for (const pid_t child : running)
            waitpid(child, &end.status, 0);
        end.pid = running.empty() ? pid : running.front();
        end.code = SIGKILL;
    }
    if (end.kind != ChildEnd::kLost || grace.count() == 0)
        end.kind = ChildEnd::kKilled;
    end.took = took();
    return end;
}

} // namespace quarry_test
