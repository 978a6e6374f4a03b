// Waits for a child process with a bound, for the tests and test programs that start or fork one: how it
// ended, and a child still running at the bound killed and reaped, so that no test waits for ever on a
// child that hangs. Before such a kill, where each thread of the child stands is written to standard
// error (WriteStacks), so that a child that hung once under load can be read from that run's output.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

#include "bounded_wait.h"

extern char **environ;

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

// The text of a small file of /proc (a line or a few), empty when it cannot be read.
inline std::string ProcText(const std::string &path) {
    std::string text;
    FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return text;
    char chunk[512];
    for (size_t length; (length = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, length);
    std::fclose(file);
    return text;
}

// What follows the name in a /proc stat line, "<pid> (<name>) <state> <ppid> ...": from the state on
// (the name may hold spaces and parentheses); empty when the line has no name.
inline const char *StatAfterName(const std::string &stat) {
    const size_t close = stat.rfind(')');
    return close == std::string::npos ? "" : stat.c_str() + close + 1;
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
        char state = 0;
        int parent = 0;
        const std::string stat = ProcText("/proc/" + std::to_string(pid) + "/stat");
        if (std::sscanf(StatAfterName(stat), " %c %d", &state, &parent) == 2 && parent == self)
            children.push_back(pid);
    }
    closedir(proc);
    return children;
}

// The program that writes each thread's frames (elfutils' eu-stack: attached with ptrace, it stops the
// child, unwinds every thread from the symbol tables of the child's files and detaches, in well under a
// second on a busy machine where gdb took several), looked up on PATH.
constexpr const char *kStackTracer = "eu-stack";

// The bound within which the fork program (tests/e2e/fork/fork_child.cc) reaps each child it forks,
// killing one that is still running at it.
constexpr std::chrono::seconds kForkChildLimit{10};

// How long WriteStacks gives the tracer before it kills it: what is left of the test's wait for the
// fork program's next line (kWaitLimit, tests/support/bounded_wait.h) once a child has used its whole
// bound, less a second for the /proc lines and the kill, so that the dump of a child that hung reaches
// the test's output before the test gives up on that line (15 - 10 - 1 = 4 s).
constexpr std::chrono::seconds kStackDumpLimit = kWaitLimit - kForkChildLimit - std::chrono::seconds(1);
static_assert(kStackDumpLimit >= std::chrono::seconds(1), "the tracer needs a second at least");

// Writes to standard error where each thread of the running child `pid` stands, for a reaper about to
// kill it at its bound `limit`. First, read from /proc without stopping it, each thread
// (/proc/<pid>/task/<tid>) with its name, its state (R running, S or D waiting), the kernel function it
// waits in (wchan) and its system call (syscall: the number and its arguments, "running", or -1 when
// it waits outside one); then every thread's frames from kStackTracer ("eu-stack -p <pid>"), given
// `traceLimit` and killed with its process group past it. It asks no debug-information server
// (DEBUGINFOD_URLS is removed from its environment). The /proc lines need no tracer: where the tracer
// gives no frames they stand alone, and a line "reap: no frames: <why>" says why: the tracer could not
// be run (not installed), did not finish within `traceLimit` (killed), or ended with a signal or an
// exit code of 2 or more, its own message above naming the cause ("Operation not permitted" for a trace
// the kernel refused; the line adds Yama's ptrace_scope where the kernel has Yama). Exit code 1 (frames
// shown, some missing) gives a line "reap: some frames missing: ...". Ends with a line "reap: end of
// child <pid>'s threads".
//
// Who may trace the child: the tracer is the reaper's child too, the stuck child's sibling, not its
// ancestor. Under Yama's ptrace_scope 0 any process of the same user may trace it; under 1 only an
// ancestor of the child, a tracer the child named (prctl PR_SET_PTRACER) or one with CAP_SYS_PTRACE
// (root); under 2 only one with CAP_SYS_PTRACE; under 3 none. So for a user without CAP_SYS_PTRACE on a
// kernel at scope 1 (the default of many distributions) the trace is refused and the /proc lines stand
// alone.
inline void
WriteStacks(pid_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds traceLimit = kStackDumpLimit) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::fprintf(
        stderr,
        "reap: child %d did not end within %ld ms; where its threads stand before it is killed:\n",
        static_cast<int>(pid),
        static_cast<long>(limit.count()));
    if (DIR *tasks = opendir((proc + "/task").c_str())) {
        while (const dirent *entry = readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            const std::string task = proc + "/task/" + entry->d_name;
            const std::string stat = ProcText(task + "/stat");
            std::string name = ProcText(task + "/comm");
            std::string syscall = ProcText(task + "/syscall");
            name.erase(name.find_last_not_of('\n') + 1);
            syscall.erase(syscall.find_last_not_of('\n') + 1);
            char state = '?';
            std::sscanf(StatAfterName(stat), " %c", &state);
            std::fprintf(
                stderr,
                "  thread %s (%s): state %c, wchan %s, syscall %s\n",
                entry->d_name,
                name.c_str(),
                state,
                ProcText(task + "/wchan").c_str(),
                syscall.c_str());
        }
        closedir(tasks);
    } else {
        std::fprintf(stderr, "  %s/task cannot be read: %s\n", proc.c_str(), std::strerror(errno));
    }

    const std::string target = std::to_string(pid);
    std::vector<std::string> args = {kStackTracer, "-p", target};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "DEBUGINFOD_URLS=", 16) != 0)
            envp.push_back(*entry);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::fprintf(stderr, "reap: %s -p %d:\n", kStackTracer, static_cast<int>(pid));
    std::fflush(stderr);
    pid_t tracer = -1;
    const int rc = posix_spawnp(&tracer, kStackTracer, &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "reap: no frames: %s could not be run (%s)\n", kStackTracer, std::strerror(rc));
    } else {
        const auto deadline = std::chrono::steady_clock::now() + traceLimit;
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(tracer, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string scope = ProcText("/proc/sys/kernel/yama/ptrace_scope");
        scope.erase(scope.find_last_not_of('\n') + 1);
        scope = scope.empty() ? "" : ", Yama's ptrace_scope " + scope;
        if (done == 0) {
            kill(-tracer, SIGKILL);
            waitpid(tracer, &status, 0);
            std::fprintf(
                stderr,
                "reap: no frames: %s did not finish within %ld ms (killed)\n",
                kStackTracer,
                static_cast<long>(traceLimit.count()));
        } else if (done < 0) {
            std::fprintf(stderr, "reap: no frames: %s was lost (%s)\n", kStackTracer, std::strerror(errno));
        } else if (WIFSIGNALED(status)) {
            std::fprintf(
                stderr, "reap: no frames: %s ended with signal %d%s\n", kStackTracer, WTERMSIG(status), scope.c_str());
        } else if (WEXITSTATUS(status) == 1) {
            std::fprintf(stderr, "reap: some frames missing: %s exit 1%s\n", kStackTracer, scope.c_str());
        } else if (WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "reap: no frames: %s exit %d%s\n", kStackTracer, WEXITSTATUS(status), scope.c_str());
        }
    }
    std::fprintf(stderr, "reap: end of child %d's threads\n", static_cast<int>(pid));
    std::fflush(stderr);
}

namespace reap_detail {

// ReapWithin (below); `writeStacks` false for the wait after SIGTERM, whose kill is no fault of the wait.
inline ChildEnd Reap(pid_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds grace, bool writeStacks) {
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
        end = Reap(pid, grace, std::chrono::milliseconds(0), false);
        end.limit = limit;
    } else {
        if (writeStacks)
            for (const pid_t child : running)
                WriteStacks(child, limit);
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

} // namespace reap_detail

// Waits up to `limit` for the child `pid` to end, or with -1 for any child of this process, and reaps
// it. At the bound the child still running (with -1: every child of this process) is killed (SIGKILL)
// and reaped, each with its threads written to standard error first (WriteStacks), at most
// kStackDumpLimit more; with a `grace`, the way a server that should stop is stopped, it is first sent
// SIGTERM and given that long to end, and nothing is written.
inline ChildEnd
ReapWithin(pid_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
    return reap_detail::Reap(pid, limit, grace, true);
}

} // namespace quarry_test
