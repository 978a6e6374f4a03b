// Fixtures shared by the configuration and credentials tests: a scratch directory, files in it,
// environment variables restored at the end of a test, and the log capture of the utility tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <tav/core/platform/file_system.h>

#include "../utils/test_support.h"

namespace TavTest {

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/tav_auth_test_XXXXXX";
    m_path = mkdtemp(pattern);
  }
  ~ScratchDir() { Tav::FileSystem::DeepDeleteDirectory(m_path.c_str()); }
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out << content;
    return File(name);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string m_path;
};

// Sets (or, with nullptr, unsets) environment variables and restores them when destroyed.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, const char* value) { Set(name, value); }
  ~ScopedEnv() {
    for (const auto& saved : m_saved) {
      if (saved.second.first) {
        setenv(saved.first.c_str(), saved.second.second.c_str(), 1);
      } else {
        unsetenv(saved.first.c_str());
      }
    }
  }
  ScopedEnv& Set(const char* name, const char* value) {
    if (m_saved.count(name) == 0) {
      const char* old = getenv(name);
      m_saved[name] = {old != nullptr, old ? old : ""};
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    return *this;
  }

 private:
  std::map<std::string, std::pair<bool, std::string>> m_saved;
};

}  // namespace TavTest
