// An in-memory, growable read-write stream buffer (starts at 100 bytes, doubles). The text is the
// bytes from the buffer start to the put position; reads see everything written so far and never
// the bytes beyond it. Seeking the output back cuts the text there (a reader past that point stands
// at it; the next write starts the text again from there). Not thread-safe.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>

namespace Tav {
namespace Utils {
namespace Stream {

class SimpleStreamBuf : public std::streambuf {
 public:
  SimpleStreamBuf();
  explicit SimpleStreamBuf(const std::string& value);
  ~SimpleStreamBuf() override;
  SimpleStreamBuf(const SimpleStreamBuf&) = delete;
  SimpleStreamBuf& operator=(const SimpleStreamBuf&) = delete;

  std::string str() const;
  void str(const std::string& value);
  size_t BufferSize() const { return m_bufferSize; }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;
  int_type underflow() override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type ch) override;

 private:
  bool GrowBuffer();

  char* m_buffer;
  size_t m_bufferSize;
};

}  // namespace Stream
}  // namespace Utils
}  // namespace Tav
