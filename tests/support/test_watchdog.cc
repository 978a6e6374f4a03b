// Linked into every test program: the wait budget of support/bounded_wait.h, and a watchdog that stops
// a program whose tests make no progress.
//
// The watchdog is an alarm re-armed at every event of the test run (suite start, test start, test end,
// ...). When none comes for QUARRY_TEST_WATCHDOG_SECONDS (default 60; 0 turns it off, e.g. under a
// debugger), it writes which test hung and where every thread of the program stands to standard error
// and ends the program with status 1, so that a hang reads as a failure with a name instead of a silent
// CTest time-out. The frames come from the stack writer that tests/support/reap.h uses for a stuck
// child (kStackTracer, eu-stack), started by the program on itself: each thread's functions named from
// the symbol tables of the program's files. Where it gives none (not installed, refused, too slow),
// the test's thread's own stack is written instead, as the sanitizer's stack printer or backtrace()
// gives it. An alarm needs no thread, so death tests fork a single-threaded program as before; a forked
// child does not inherit it.
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/bounded_wait.h"
#include "support/reap.h"

namespace quarry_test {
namespace {

std::atomic<bool> g_gave_up{false};

// The message the alarm writes: filled in at each event, read by the signal handler.
char g_message[512] = "[ WATCHDOG ] the test program made no progress\n";
std::atomic<size_t> g_message_length{strlen(g_message)};
unsigned g_seconds = 60;
// The thread that runs the tests (static initialisation runs on it).
const pthread_t g_test_thread = pthread_self();
std::atomic<int> g_alarms{0};

} // namespace
} // namespace quarry_test

// The sanitizers' symbolising stack printer, when the program has one.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace quarry_test {
namespace {

// How long the stack writer may take before it is killed, and the frames of the test's thread are written
// instead.
constexpr int kTracerSeconds = 10;

// Made ready at start-up, so that the alarm allocates nothing to start the stack writer: its standard
// input /dev/null, its output to standard error, a process group of its own (killed whole past its bound).
posix_spawn_file_actions_t g_tracer_actions;
posix_spawnattr_t g_tracer_attributes;
bool g_tracer_ready = false;

void Write(const char *text) {
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

// `value` in decimal into `out` (room for 24 characters), without the C library's formatting.
const char *Decimal(long value, char *out) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    unsigned long rest = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0 && n < 22);
    int at = 0;
    if (negative)
        out[at++] = '-';
    while (n > 0)
        out[at++] = digits[--n];
    out[at] = 0;
    return out;
}

long MonotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Writes every thread's frames with kStackTracer ("eu-stack -p <this program>"), given kTracerSeconds.
// False, with a line that says why, when it gave none. The stack writer is this program's child, and a
// child that traces its parent is refused under Yama's ptrace_scope 1 (many distributions' default)
// unless the parent names it: the program lets any process of its user trace it from here on
// (PR_SET_PTRACER_ANY, set before the writer starts, so that its attach cannot come first; the program
// ends right after). Under scope 2 or 3, or without Yama, that changes nothing.
bool WriteEveryThreadsFrames() {
    if (!g_tracer_ready) {
        Write("[ WATCHDOG ] no frames: the stack writer's start-up could not be prepared\n");
        return false;
    }
    char pid[24];
    Decimal(static_cast<long>(getpid()), pid);
    char dash_p[] = "-p";
    char *argv[] = {const_cast<char *>(kStackTracer), dash_p, pid, nullptr};
    // The program's environment without DEBUGINFOD_URLS: no debug-information server is asked.
    static char *envp[512];
    size_t count = 0;
    for (char **entry = environ; *entry != nullptr && count + 1 < sizeof envp / sizeof envp[0]; ++entry)
        if (strncmp(*entry, "DEBUGINFOD_URLS=", 16) != 0)
            envp[count++] = *entry;
    envp[count] = nullptr;
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    Write("[ WATCHDOG ] every thread's frames (");
    Write(kStackTracer);
    Write(" -p ");
    Write(pid);
    Write("):\n");
    pid_t tracer = -1;
    if (posix_spawnp(&tracer, kStackTracer, &g_tracer_actions, &g_tracer_attributes, argv, envp) != 0) {
        Write("[ WATCHDOG ] no frames: ");
        Write(kStackTracer);
        Write(" could not be run\n");
        return false;
    }
    const long deadline = MonotonicMilliseconds() + kTracerSeconds * 1000L;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(tracer, &status, WNOHANG)) == 0 && MonotonicMilliseconds() < deadline) {
        const timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    char number[24];
    if (done == 0) {
        kill(-tracer, SIGKILL);
        waitpid(tracer, &status, 0);
        Write("[ WATCHDOG ] no frames: ");
        Write(kStackTracer);
        Write(" did not finish within ");
        Write(Decimal(kTracerSeconds, number));
        Write(" s (killed)\n");
        return false;
    }
    if (done < 0 || WIFSIGNALED(status) || WEXITSTATUS(status) >= 2) {
        Write("[ WATCHDOG ] no frames: ");
        Write(kStackTracer);
        Write(done < 0 ? " was lost" : WIFSIGNALED(status) ? " ended with signal " : " exit ");
        if (done > 0)
            Write(Decimal(WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), number));
        Write("\n");
        return false;
    }
    Write(
        WEXITSTATUS(status) == 1 ? "[ WATCHDOG ] end of the frames (some missing: exit 1)\n"
                                 : "[ WATCHDOG ] end of the frames\n");
    return true;
}

// The program is stuck: nothing here has to keep it usable. The alarm may reach any thread; it is passed
// on to the test's thread, which writes every thread's frames, or its own stack where the stack writer
// gives none. An alarm that arrives after the first has been handled ends the program from wherever it
// arrives: the test's thread re-arms one as a bound on the stack writer.
void OnAlarm(int) {
    const bool test_thread = pthread_equal(pthread_self(), g_test_thread);
    const int earlier = g_alarms.fetch_add(1);
    if (!test_thread && earlier == 0) {
        pthread_kill(g_test_thread, SIGALRM);
        return;
    }
    ssize_t ignored = write(STDERR_FILENO, g_message, g_message_length.load());
    (void)ignored;
    if (test_thread) {
        alarm(kTracerSeconds + 5);
        if (!WriteEveryThreadsFrames()) {
            Write("[ WATCHDOG ] the test's thread:\n");
            if (__sanitizer_print_stack_trace != nullptr) {
                __sanitizer_print_stack_trace();
            } else {
                void *frames[64];
                backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
            }
        }
    }
    _exit(1);
}

void Arm(const std::string &where) {
    if (g_seconds == 0)
        return;
    const std::string text = "\n[ WATCHDOG ] " + where + ": no progress for " + std::to_string(g_seconds) +
                             " s; a wait without a deadline, or a test far over its time. Stopping the program.\n";
    g_message_length.store(0);
    const size_t length = std::min(text.size(), sizeof(g_message) - 1);
    memcpy(g_message, text.data(), length);
    g_message_length.store(length);
    alarm(g_seconds);
}

class Watchdog : public ::testing::EmptyTestEventListener {
  public:
    void OnTestProgramStart(const ::testing::UnitTest &) override { Arm("global set-up"); }
    void OnTestSuiteStart(const ::testing::TestSuite &suite) override { Arm(std::string("set-up of ") + suite.name()); }
    void OnTestStart(const ::testing::TestInfo &test) override {
        g_gave_up.store(false);
        Arm(std::string(test.test_suite_name()) + "." + test.name());
    }
    void OnTestEnd(const ::testing::TestInfo &test) override {
        Arm(std::string("after ") + test.test_suite_name() + "." + test.name());
    }
    void OnTestSuiteEnd(const ::testing::TestSuite &suite) override {
        Arm(std::string("tear-down of ") + suite.name());
    }
    void OnTestProgramEnd(const ::testing::UnitTest &) override { alarm(0); }
};

bool Install() {
    if (const char *text = std::getenv("QUARRY_TEST_WATCHDOG_SECONDS"))
        g_seconds = static_cast<unsigned>(std::atoi(text));
    if (g_seconds != 0) {
        g_tracer_ready = posix_spawn_file_actions_init(&g_tracer_actions) == 0 &&
                         posix_spawn_file_actions_addopen(&g_tracer_actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                         posix_spawn_file_actions_adddup2(&g_tracer_actions, STDERR_FILENO, STDOUT_FILENO) == 0 &&
                         posix_spawnattr_init(&g_tracer_attributes) == 0 &&
                         posix_spawnattr_setflags(&g_tracer_attributes, POSIX_SPAWN_SETPGROUP) == 0 &&
                         posix_spawnattr_setpgroup(&g_tracer_attributes, 0) == 0;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = OnAlarm;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, nullptr);
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
    return true;
}

const bool g_installed = Install();

} // namespace

std::chrono::milliseconds WaitBudget() {
    return g_gave_up.load() ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(kWaitLimit);
}

void WaitGaveUp(const char *what, const char *file, int line) {
    g_gave_up.store(true);
    ADD_FAILURE_AT(file, line) << "gave up waiting for " << what << " after "
                               << std::chrono::duration_cast<std::chrono::seconds>(kWaitLimit).count()
                               << " s (or 1 s after an earlier wait of this test gave up)";
}

} // namespace quarry_test
