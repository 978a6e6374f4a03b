// Linked into every test program: the wait budget of support/bounded_wait.h, and a watchdog that stops
// a program whose tests make no progress.
//
// The watchdog is an alarm re-armed at every event of the test run (suite start, test start, test end,
// ...). When none comes for QUARRY_TEST_WATCHDOG_SECONDS (default 60; 0 turns it off, e.g. under a
// debugger), it writes which test hung to standard error and ends the program with status 1, so that a
// hang reads as a failure with a name instead of a silent CTest time-out. An alarm needs no thread, so
// death tests fork a single-threaded program as before; a forked child does not inherit it.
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

// The message the alarm writes: filled in at each event, read by the signal handler (which may only
// write(2) and _exit(2)).
char g_message[512] = "[ WATCHDOG ] the test program made no progress\n";
std::atomic<size_t> g_message_length{strlen(g_message)};
unsigned g_seconds = 60;

void OnAlarm(int) {
    ssize_t ignored = write(STDERR_FILENO, g_message, g_message_length.load());
    (void)ignored;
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
