// A test logger for the runtime: installed as the process-wide logger while alive, it keeps every line
// at or above its level, from any thread, so that a test can read back what was logged (and check that
// a secret was not). The logger in place before is put back at destruction. One capture at a time.
//
// The logger object and what it writes to live for the whole program: an event-loop thread may still
// be inside a log call when a capture ends (it fetched the logger just before), and such a late line
// must find live memory. Lines that arrive when no capture is alive are dropped.
#pragma once

#include <tav/common/logging.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace quarry_test {

class LogCapture {
  public:
    explicit LogCapture(tav_log_level level = TAV_LL_TRACE) {
        Shared &shared = State();
        {
            std::lock_guard<std::mutex> guard(shared.mutex);
            shared.active = true;
            shared.level = level;
            shared.lines.clear();
        }
        previous_ = tav_logger_get();
        tav_logger_set(&shared.logger);
    }
    ~LogCapture() {
        tav_logger_set(previous_);
        Shared &shared = State();
        std::lock_guard<std::mutex> guard(shared.mutex);
        shared.active = false;
        shared.lines.clear();
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Each line: the subject's name, " ", the formatted message.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> guard(State().mutex);
        return State().lines;
    }
    // Every line so far, each ended by "\n".
    std::string Text() const {
        std::string text;
        for (const std::string &line : lines())
            text += line + "\n";
        return text;
    }
    // True when one line holds `text`.
    bool Contains(const std::string &text) const {
        for (const std::string &line : lines()) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

  private:
    struct Shared {
        std::mutex mutex;
        bool active = false;
        tav_log_level level = TAV_LL_NONE;
        std::vector<std::string> lines;
        tav_logger logger{};
    };

    static Shared &State() {
        static Shared *const shared = [] {
            static tav_logger_vtable vtable = {&LogCapture::Log, &LogCapture::Level, &LogCapture::CleanUp, nullptr};
            auto *made = new Shared(); // never freed, see above
            made->logger.vtable = &vtable;
            made->logger.p_impl = made;
            return made;
        }();
        return *shared;
    }

    static int Log(tav_logger *logger, tav_log_level, tav_log_subject_t subject, const char *format, ...) {
        auto *shared = static_cast<Shared *>(logger->p_impl);
        va_list args;
        va_start(args, format);
        va_list copy;
        va_copy(copy, args);
        const int length = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
        vsnprintf(&message[0], message.size() + 1, format, args);
        va_end(args);
        std::lock_guard<std::mutex> guard(shared->mutex);
        if (shared->active)
            shared->lines.push_back(std::string(tav_log_subject_name(subject)) + " " + message);
        return 0;
    }
    static tav_log_level Level(tav_logger *logger, tav_log_subject_t) {
        auto *shared = static_cast<Shared *>(logger->p_impl);
        std::lock_guard<std::mutex> guard(shared->mutex);
        return shared->active ? shared->level : TAV_LL_NONE;
    }
    static void CleanUp(tav_logger *) {}

    tav_logger *previous_ = nullptr;
};

} // namespace quarry_test
