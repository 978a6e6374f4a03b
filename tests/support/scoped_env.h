// An environment variable set (or unset) for a scope, for the tests of every layer: what was there
// before, or its absence, comes back when the scope ends. The environment is the process's: a test
// that uses one runs its threads only inside the scope.
#pragma once

#include <cstdlib>
#include <string>

namespace quarry_test {

class ScopedEnv {
  public:
    // `value` nullptr unsets the variable for the scope.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

} // namespace quarry_test
