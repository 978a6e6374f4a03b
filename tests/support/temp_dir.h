// A temporary folder for the tests of every layer: made under /tmp when constructed, removed with
// everything in it when destroyed, with small reads and writes of the files in it. A folder that cannot
// be made throws std::runtime_error, so that no test ever runs (or removes) a folder it did not make.
// Its path never changes once made, so any thread may use it while the object lives.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quarry_test {

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/quarry-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp could not make a temporary folder under /tmp");
        path_ = pattern;
    }
    ~TempDir() {
        // A file a test left open or a folder it made inside goes too; what cannot be removed stays.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &Path() const { return path_; }
    // The path of `name` inside the folder (the file need not exist).
    std::string Path(const std::string &name) const { return path_ + "/" + name; }
    // Writes `content` as the whole of `name` in the folder, replacing what was there.
    void Write(const std::string &name, const std::string &content) const {
        std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << content;
    }
    // The whole of `name` in the folder; empty when it cannot be read.
    std::string Read(const std::string &name) const {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

  private:
    std::string path_;
};

} // namespace quarry_test
