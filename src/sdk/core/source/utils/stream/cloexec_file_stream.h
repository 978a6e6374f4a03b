// Internal: file streams whose descriptor is closed on exec. The standard file streams open their
// files without O_CLOEXEC, so a child process started by the host would inherit them.
#pragma once

#include <fcntl.h>

#include <ext/stdio_filebuf.h>

#include <istream>
#include <ostream>
#include <string>

namespace Tav {
namespace Utils {
namespace Internal {

// Opens `path` as the standard streams would for `mode` (in: read; out: create and truncate;
// out|app: create and append), close-on-exec. -1 when the file cannot be opened.
inline int OpenCloseOnExec(const std::string& path, std::ios_base::openmode mode) {
  int flags = O_CLOEXEC;
  if (mode & std::ios_base::out) {
    flags |= ((mode & std::ios_base::in) ? O_RDWR : O_WRONLY) | O_CREAT;
    flags |= (mode & std::ios_base::app) ? O_APPEND : O_TRUNC;
  } else {
    flags |= O_RDONLY;
  }
  return open(path.c_str(), flags, 0666);
}

// A stream over a close-on-exec descriptor, closed with the stream; failed when the open failed.
template <typename Stream>
class CloseOnExecFileStream : public Stream {
 public:
  CloseOnExecFileStream(const std::string& path, std::ios_base::openmode mode)
      : Stream(nullptr), m_buffer(OpenCloseOnExec(path, mode), mode) {
    this->rdbuf(&m_buffer);
    if (!m_buffer.is_open()) {
      this->setstate(std::ios_base::failbit);
    }
  }

 private:
  __gnu_cxx::stdio_filebuf<char> m_buffer;
};

using CloseOnExecOFStream = CloseOnExecFileStream<std::ostream>;
using CloseOnExecIFStream = CloseOnExecFileStream<std::istream>;

}  // namespace Internal
}  // namespace Utils
}  // namespace Tav
