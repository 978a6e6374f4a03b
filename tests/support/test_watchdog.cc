// Linked into every test program: the wait budget of support/bounded_wait.h, and a watchdog that stops
// a program whose tests make no progress.
//
// The watchdog is an alarm re-armed at every event of the test run (suite start, test start, test end,
// ...). When none comes for QUARRY_TEST_WATCHDOG_SECONDS (default 60; 0 turns it off, e.g. under a
// debugger), it writes which test hung and where the test's thread stands (its stack) to standard
// error and ends the program with status 1, so that a hang reads as a failure with a name instead of a
// silent CTest time-out. An alarm needs no thread, so death tests fork a single-threaded program as
// before; a forked child does not inherit it.
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/bounded_wait.h"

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

// The program is stuck: nothing here has to keep it usable. The alarm may reach any thread; it is passed
// on to the test's thread, whose stack says where the test waits (a second alarm ends the program from
// wherever it arrives).
void OnAlarm(int) {
    if (!pthread_equal(pthread_self(), g_test_thread) && g_alarms.fetch_add(1) == 0) {
        pthread_kill(g_test_thread, SIGALRM);
        return;
    }
    ssize_t ignored = write(STDERR_FILENO, g_message, g_message_length.load());
    (void)ignored;
    if (pthread_equal(pthread_self(), g_test_thread)) {
        static const char kStack[] = "[ WATCHDOG ] the test's thread:\n";
        ignored = write(STDERR_FILENO, kStack, sizeof kStack - 1);
        if (__sanitizer_print_stack_trace != nullptr) {
            __sanitizer_print_stack_trace();
        } else {
            void *frames[64];
            backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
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
