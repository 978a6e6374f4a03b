// Environment variables set (or unset) for a scope, for the tests of every layer: what each one held
// before the scope first changed it, or its absence, comes back when the scope ends. The environment
// is the process's: a test that uses one runs its threads only inside the scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarry_test {

class ScopedEnv {
  public:
    // Nothing changed yet: Set changes variables for the rest of the scope.
    ScopedEnv() = default;
    // One variable for the scope; `value` nullptr unsets it.
    ScopedEnv(const char *name, const char *value) { Set(name, value); }
    ScopedEnv(const char *name, const std::string &value) { Set(name, value.c_str()); }
    ~ScopedEnv() {
        for (const auto &[name, old] : saved_) {
            if (old) {
                setenv(name.c_str(), old->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

    // Sets a variable (`value` nullptr unsets it) for the rest of the scope, as often as a test needs:
    // the value the scope's end puts back is always the one from before the scope's first change of it.
    ScopedEnv &Set(const char *name, const char *value) {
        bool seen = false;
        for (const auto &saved : saved_)
            seen = seen || saved.first == name;
        if (!seen) {
            const char *old = std::getenv(name);
            saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
        return *this;
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace quarry_test
