// The one way the tests start another program (a Python fake, nginx, nghttpd, openssl, curl, this test
// program again): argv[0] searched in PATH, standard input and output on pipes or /dev/null, extra
// environment entries, reads that give up after the wait budget (tests/support/bounded_wait.h), and a
// stop that always reaps: close the input, let the child end by itself for a moment, SIGTERM, SIGKILL.
// The parent's ends of the pipes are close-on-exec, so one child never holds another's pipes open.
//
// Not thread-safe: one thread drives one ChildProcess.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_wait.h"
#include "support/reap.h"

extern char **environ;

namespace quarry_test {

// Where the child's standard input or output is: a pipe to this object, /dev/null, or the test's own.
enum class ChildStream { kPipe, kNull, kInherit };

struct ChildOptions {
    ChildStream input = ChildStream::kPipe;
    ChildStream output = ChildStream::kPipe;
    // Where standard error goes: empty keeps the test's own, else a file created or truncated.
    std::string errors_to;
    // The file to run; empty: argv[0], searched in PATH.
    std::string program;
    // Changes to the child's environment: "NAME=value" sets NAME, "NAME" removes it.
    std::vector<std::string> env;
};

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess() { Terminate(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts `argv` (argv[0] searched in PATH unless `options` name the program). False when it cannot be started; nothing is left open.
    bool Start(const std::vector<std::string> &argv, const ChildOptions &options = ChildOptions()) {
        Terminate();
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if ((options.input == ChildStream::kPipe && pipe2(in, O_CLOEXEC) != 0) ||
            (options.output == ChildStream::kPipe && pipe2(out, O_CLOEXEC) != 0)) {
            CloseAll({in[0], in[1]});
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.input == ChildStream::kPipe)
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else if (options.input == ChildStream::kNull)
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (options.output == ChildStream::kPipe)
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        else if (options.output == ChildStream::kNull)
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (!options.errors_to.empty())
            posix_spawn_file_actions_addopen(
                &actions, 2, options.errors_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> envText = Environment(options.env);
        std::vector<char *> envp;
        for (std::string &entry : envText)
            envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char *> argp;
        for (std::string &arg : args)
            argp.push_back(&arg[0]);
        argp.push_back(nullptr);
        pid_t pid = -1;
        const char *program = options.program.empty() ? argp[0] : options.program.c_str();
        const int rc = args.empty() ? EINVAL : posix_spawnp(&pid, program, &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        CloseAll({in[0], out[1]});
        if (rc != 0) {
            CloseAll({in[1], out[0]});
            return false;
        }
        pid_ = pid;
        stdin_ = in[1];
        stdout_ = out[0];
        buffer_.clear();
        return true;
    }

    pid_t Pid() const { return pid_; }
    // True while the child has not been seen to end (and reaped).
    bool Running() {
        if (pid_ <= 0)
            return false;
        if (waitpid(pid_, &status_, WNOHANG) == 0)
            return true;
        pid_ = -1;
        return false;
    }

    // The next line of the child's output without its line end; empty at the end of the output, or with
    // a test failure when none comes within the wait budget.
    std::string ReadLine() {
        const auto deadline = std::chrono::steady_clock::now() + WaitBudget();
        for (;;) {
            const size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            if (!ReadSome(deadline))
                return std::string();
        }
    }

    // Everything up to the end of the child's output (what came, with a test failure, when the end does
    // not come within the wait budget).
    std::string ReadAll() {
        const auto deadline = std::chrono::steady_clock::now() + WaitBudget();
        while (ReadSome(deadline)) {
        }
        std::string all;
        all.swap(buffer_);
        return all;
    }

    // The port of a loopback server that announces it as its first line, "PORT <n>"; 0 otherwise.
    int ReadPort() {
        const std::string line = ReadLine();
        return line.rfind("PORT ", 0) == 0 ? std::atoi(line.c_str() + 5) : 0;
    }

    // Writes `line` and a line end to the child's input.
    void WriteLine(const std::string &line) {
        const std::string text = line + "\n";
        size_t done = 0;
        while (stdin_ >= 0 && done < text.size()) {
            const ssize_t n = write(stdin_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    // The child sees the end of its input.
    void CloseInput() {
        CloseAll({stdin_});
        stdin_ = -1;
    }

    // Waits up to `limit` for the child to end by itself and reaps it: its exit status, or -1 when a
    // signal ended it. When it does not end in time: a test failure, and the child is killed (where its
    // threads stood written to standard error first, tests/support/reap.h:WriteStacks).
    int Wait(std::chrono::milliseconds limit = WaitBudget()) {
        if (pid_ > 0 && Reap(limit).kind == ChildEnd::kKilled) {
            WaitGaveUp("the end of a child process", __FILE__, __LINE__);
            return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    // Closes the child's input, gives it `grace` to end by itself (the fakes stop when their input
    // closes), then SIGTERM, then SIGKILL; reaps it and closes every descriptor.
    void Stop(std::chrono::milliseconds grace = std::chrono::seconds(2)) {
        CloseInput();
        if (pid_ > 0)
            Reap(grace, std::chrono::seconds(5));
        CloseAll({stdout_});
        stdout_ = -1;
    }
    // Stop() without waiting for the child to end by itself.
    void Terminate() { Stop(std::chrono::milliseconds(0)); }

  private:
    static void CloseAll(std::initializer_list<int> fds) {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }

    static std::vector<std::string> Environment(const std::vector<std::string> &changes) {
        std::vector<std::string> env;
        for (char **entry = environ; *entry != nullptr; ++entry)
            env.emplace_back(*entry);
        for (const std::string &change : changes) {
            const std::string name = change.substr(0, change.find('='));
            for (auto it = env.begin(); it != env.end();) {
                it = it->compare(0, name.size() + 1, name + "=") == 0 ? env.erase(it) : it + 1;
            }
            if (change.find('=') != std::string::npos)
                env.push_back(change);
        }
        return env;
    }

    // Reads what the child wrote into the buffer. False at the end of the output, on an error, or (with
    // a test failure) when nothing came by `deadline`.
    bool ReadSome(std::chrono::steady_clock::time_point deadline) {
        if (stdout_ < 0)
            return false;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                WaitGaveUp("output of a child process", __FILE__, __LINE__);
                return false;
            }
            pollfd p{stdout_, POLLIN, 0};
            const int rc = poll(&p, 1, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc == 0)
                continue;
            char chunk[65536];
            const ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            buffer_.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }

    // tests/support/reap.h:ReapWithin on this child; its status kept.
    ChildEnd Reap(std::chrono::milliseconds limit, std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
        const ChildEnd end = ReapWithin(pid_, limit, grace);
        if (end.kind != ChildEnd::kLost)
            status_ = end.status;
        pid_ = -1;
        return end;
    }

    pid_t pid_ = -1;
    int status_ = 0;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

// Runs `argv` to its end with every standard stream on /dev/null; true when it exits with status 0.
inline bool RunCommand(const std::vector<std::string> &argv) {
    ChildOptions options;
    options.input = quarry_test::ChildStream::kNull;
    options.output = quarry_test::ChildStream::kNull;
    options.errors_to = "/dev/null";
    ChildProcess process;
    return process.Start(argv, options) && process.Wait() == 0;
}

} // namespace quarry_test
