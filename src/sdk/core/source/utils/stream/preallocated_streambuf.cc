#include <tav/core/utils/stream/preallocated_streambuf.h>

#include <algorithm>

namespace Tav {
namespace Utils {
namespace Stream {

PreallocatedStreamBuf::PreallocatedStreamBuf(unsigned char* buffer, uint64_t lengthToRead, Readable readable)
    : m_underlyingBuffer(buffer), m_lengthToRead(lengthToRead), m_readable(readable) {
  char* begin = Begin();
  char* end = begin + lengthToRead;
  setp(begin, end);
  setg(begin, begin, TextEnd());
}

PreallocatedStreamBuf::pos_type PreallocatedStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                               std::ios_base::openmode which) {
  char* begin = Begin();
  const off_type size = TextEnd() - begin;
  off_type target;
  if (dir == std::ios_base::beg) {
    target = off;
  } else if (dir == std::ios_base::end) {
    target = (off < 0 || off > size) ? off_type(-1) : size - off;
  } else if (dir == std::ios_base::cur) {
    // Compared before adding: an offset near the limits must not overflow.
    const off_type from = which == std::ios_base::in ? gptr() - begin : pptr() - begin;
    target = (off < -from || off > size - from) ? off_type(-1) : from + off;
  } else {
    return pos_type(off_type(-1));
  }
  return seekpos(pos_type(target), which);
}

PreallocatedStreamBuf::pos_type PreallocatedStreamBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  const off_type target = off_type(pos);
  char* begin = Begin();
  if (target < 0 || target > TextEnd() - begin) {
    return pos_type(off_type(-1));
  }
  if (which == std::ios_base::in) {
    setg(begin, begin + target, TextEnd());
  } else if (which == std::ios_base::out) {
    setp(begin + target, begin + m_lengthToRead);
    // The text now ends at the put position: the get area may not reach past it.
    if (m_readable == Readable::kWritten) setg(begin, std::min(gptr(), pptr()), pptr());
  }
  return pos;
}

std::streamsize PreallocatedStreamBuf::showmanyc() {
  const std::streamsize rest = TextEnd() - gptr();
  return rest > 0 ? rest : -1;
}

// The get area ends where the text ended when it was last set; bytes written since then become
// readable here.
PreallocatedStreamBuf::int_type PreallocatedStreamBuf::underflow() {
  char* end = TextEnd();
  if (gptr() >= end) return traits_type::eof();
  setg(Begin(), gptr(), end);
  return traits_type::to_int_type(*gptr());
}

}  // namespace Stream
}  // namespace Utils
}  // namespace Tav
