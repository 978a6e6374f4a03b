// Fixtures shared by the configuration and credentials tests: a scratch directory, files in it,
// environment variables restored at the end of a test, and the log capture of the utility tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <tav/core/platform/file_system.h>

#include "../utils/test_support.h"
#include "support/scoped_env.h"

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

// Environment variables set or unset for a test, restored at its end (the one helper of every layer).
using quarry_test::ScopedEnv;

}  // namespace TavTest
