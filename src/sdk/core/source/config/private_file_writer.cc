/*
 * Writes content to a temporary file beside the target and renames it into place as the last step,
 * so each earlier failure only has to remove the temporary file.
 */
#include "private_file_writer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace Tav {
namespace Config {
namespace Internal {

namespace {
std::string Describe(const char* step, int err) { return std::string(step) + ": " + std::strerror(err); }
}  // namespace

bool WritePrivateFileAtomically(const std::string& path, const std::string& content, std::string& error) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "/etc/x" this gives "/etc/.x.XXXXXX". The temporary file shares the target's directory
  // because rename cannot cross file systems.
  std::string pattern = (directory.empty() ? std::string() : directory) + "/." + base + ".XXXXXX";
  if (slash == 0) pattern = "/." + base + ".XXXXXX";
  // mkostemp writes the chosen name over the X characters, so it needs a writable, zero-terminated
  // buffer.
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  // mkostemp creates the file with mode 0600, whatever the umask.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = Describe("create temporary file", errno);
    return false;
  }
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t written = write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      // The error is recorded before close and unlink, which may change errno.
      error = Describe("write", errno);
      close(fd);
      unlink(temp.data());
      return false;
    }
    // write may accept only part of the data, so the loop continues with the rest.
    data += written;
    left -= static_cast<size_t>(written);
  }
  // Flushing before the rename keeps a crash from leaving the target name on incomplete data.
  if (fsync(fd) != 0) {
    error = Describe("flush", errno);
    close(fd);
    unlink(temp.data());
    return false;
  }
  if (close(fd) != 0) {
    error = Describe("close", errno);
    unlink(temp.data());
    return false;
  }
  if (rename(temp.data(), path.c_str()) != 0) {
    error = Describe("rename", errno);
    unlink(temp.data());
    return false;
  }
  return true;
}

}  // namespace Internal
}  // namespace Config
}  // namespace Tav
