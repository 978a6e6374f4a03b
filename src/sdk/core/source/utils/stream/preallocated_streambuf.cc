#include <tav/core/utils/stream/preallocated_streambuf.h>

namespace Tav {
namespace Utils {
namespace Stream {

PreallocatedStreamBuf::PreallocatedStreamBuf(unsigned char* buffer, uint64_t lengthToRead)
    : m_underlyingBuffer(buffer), m_lengthToRead(lengthToRead) {
  char* begin = reinterpret_cast<char*>(m_underlyingBuffer);
  char* end = begin + lengthToRead;
  setg(begin, begin, end);
  setp(begin, end);
}

PreallocatedStreamBuf::pos_type PreallocatedStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                               std::ios_base::openmode which) {
  char* begin = reinterpret_cast<char*>(m_underlyingBuffer);
  off_type target;
  if (dir == std::ios_base::beg) {
    target = off;
  } else if (dir == std::ios_base::end) {
    target = static_cast<off_type>(m_lengthToRead) - off;
  } else if (dir == std::ios_base::cur) {
    target = which == std::ios_base::in ? (gptr() - begin) + off : (pptr() - begin) + off;
  } else {
    return pos_type(off_type(-1));
  }
  return seekpos(pos_type(target), which);
}

PreallocatedStreamBuf::pos_type PreallocatedStreamBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  const off_type target = off_type(pos);
  if (target < 0 || static_cast<uint64_t>(target) > m_lengthToRead) {
    return pos_type(off_type(-1));
  }
  char* begin = reinterpret_cast<char*>(m_underlyingBuffer);
  char* end = begin + m_lengthToRead;
  if (which == std::ios_base::in) {
    setg(begin, begin + target, end);
  } else if (which == std::ios_base::out) {
    setp(begin + target, end);
  }
  return pos;
}

}  // namespace Stream
}  // namespace Utils
}  // namespace Tav
