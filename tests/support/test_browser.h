// The test browser (tests/support/test_browser.py, headless Chromium over chromedriver) as $BROWSER
// for the life of the object: the driver's browser launcher then opens its sign-in pages there.
// The object sets BROWSER and the TEST_BROWSER_* variables it is given, gives the run a log file of
// its own, and restores the environment at destruction; a detached run still going then is stopped
// (SIGTERM to the pid of its START line, which removes its Chromium) and waited for.
//
// The script's path: QUARRY_TEST_BROWSER when defined, else QUARRY_FAKES_DIR/../support.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace quarry_test {

#ifdef QUARRY_TEST_BROWSER
inline const char *TestBrowserPath() {
    return QUARRY_TEST_BROWSER;
}
#else
inline const char *TestBrowserPath() {
    return QUARRY_FAKES_DIR "/../support/test_browser.py";
}
#endif

class TestBrowser {
  public:
    // `settings`: TEST_BROWSER_* names (USER, PASSWORD, CA, TIMEOUT, DETACH, DONE_TEXT, ...) and values.
    explicit TestBrowser(const std::map<std::string, std::string> &settings) {
        char name[] = "/tmp/test-browser-log-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        m_log = name;
        Set("BROWSER", TestBrowserPath());
        Set("TEST_BROWSER_LOG", m_log);
        for (const auto &[key, value] : settings)
            Set(key, value);
    }
    ~TestBrowser() {
        // Only a run that started and has not ended is stopped and waited for: a test whose sign-in never
        // opened the browser has nothing to wait for (a run just launched gets a second to log its start).
        long pid = Pid();
        for (int i = 0; i < 10 && pid <= 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pid = Pid();
        }
        if (pid > 0 && !WaitForEnd(0)) {
            kill(static_cast<pid_t>(pid), SIGTERM);
            WaitForEnd(15);
        }
        for (const auto &[key, value] : m_saved) {
            if (value)
                setenv(key.c_str(), value->c_str(), 1);
            else
                unsetenv(key.c_str());
        }
        unlink(m_log.c_str());
    }
    TestBrowser(const TestBrowser &) = delete;
    TestBrowser &operator=(const TestBrowser &) = delete;

    // Everything the runs logged so far.
    std::string Log() const {
        std::ifstream in(m_log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // True once a run has logged its END line (waits up to `seconds`).
    bool WaitForEnd(int seconds) const {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (true) {
            if (Log().find(" END exit=") != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() >= limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // The exit code of the first finished run; -1 when none has finished.
    int ExitCode() const {
        const std::string log = Log();
        const auto at = log.find(" END exit=");
        return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 10);
    }

  private:
    long Pid() const {
        const std::string log = Log();
        const auto at = log.find(" START pid=");
        return at == std::string::npos ? -1 : std::atol(log.c_str() + at + 11);
    }
    void Set(const std::string &key, const std::string &value) {
        if (m_saved.find(key) == m_saved.end()) {
            const char *old = getenv(key.c_str());
            m_saved[key] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv(key.c_str(), value.c_str(), 1);
    }

    std::string m_log;
    std::map<std::string, std::optional<std::string>> m_saved;
};

} // namespace quarry_test
