// A bounded hand-over buffer between exactly one writing thread and one reading thread. The writer
// blocks while the back buffer cannot take its whole put area; the reader blocks while the back
// buffer is empty. After SetEof writers fail and readers drain, then see end of file; bytes still
// in the writer's put area at SetEof are never delivered.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <streambuf>
#include <vector>

namespace Tav {
namespace Utils {
namespace Stream {

class ConcurrentStreamBuf : public std::streambuf {
 public:
  explicit ConcurrentStreamBuf(size_t bufferLength = 4 * 1024);
  void SetEof();

 protected:
  pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
    return pos_type(off_type(-1));
  }
  pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(off_type(-1)); }
  int sync() override;
  std::streamsize showmanyc() override;
  int_type underflow() override;
  int_type overflow(int_type ch) override;

 private:
  void FlushPutArea();

  std::vector<unsigned char> m_getArea;
  std::vector<unsigned char> m_putArea;
  std::vector<unsigned char> m_backbuf;
  std::mutex m_lock;
  std::condition_variable m_signal;
  bool m_eof;
};

}  // namespace Stream
}  // namespace Utils
}  // namespace Tav
