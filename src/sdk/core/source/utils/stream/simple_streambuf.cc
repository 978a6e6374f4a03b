/*
 * An in-memory stream buffer in which one growing allocation serves both reading and writing. The
 * text runs from m_buffer to pptr(), so the put position is also the end of the text, and seeking
 * it backwards shortens the text. Writes go through xsputn or overflow, which doubles the
 * allocation through GrowBuffer when it is full. The get area may lag behind the writes; underflow
 * extends it to pptr().
 */
#include <tav/core/utils/stream/simple_streambuf.h>

#include <algorithm>
#include <cstring>

#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/memory/tav_memory.h>

namespace Tav {
namespace Utils {
namespace Stream {

namespace {
const char kTag[] = "SimpleStreamBufTag";
const size_t kDefaultSize = 100;
}  // namespace

SimpleStreamBuf::SimpleStreamBuf()
    : m_buffer(static_cast<char*>(Tav::Malloc(kTag, kDefaultSize))), m_bufferSize(kDefaultSize) {
  setp(m_buffer, m_buffer + m_bufferSize);
  setg(m_buffer, m_buffer, m_buffer);
}

SimpleStreamBuf::SimpleStreamBuf(const std::string& value) : m_buffer(nullptr), m_bufferSize(0) {
  m_bufferSize = std::max(kDefaultSize, value.size());
  m_buffer = static_cast<char*>(Tav::Malloc(kTag, m_bufferSize));
  if (!value.empty()) memcpy(m_buffer, value.data(), value.size());
  // Writing appends after the initial text. The get area starts out empty, and the first read
  // exposes the text through underflow.
  setp(m_buffer + value.size(), m_buffer + m_bufferSize);
  setg(m_buffer, m_buffer, m_buffer);
}

SimpleStreamBuf::~SimpleStreamBuf() {
  Tav::Free(m_buffer);
  m_buffer = nullptr;
  m_bufferSize = 0;
}

std::string SimpleStreamBuf::str() const { return std::string(m_buffer, static_cast<size_t>(pptr() - m_buffer)); }

void SimpleStreamBuf::str(const std::string& value) {
  setp(m_buffer, m_buffer + m_bufferSize);
  setg(m_buffer, m_buffer, m_buffer);
  xsputn(value.data(), static_cast<std::streamsize>(value.size()));
}

// Doubles the allocation and copies the old bytes. The put and get pointers still refer to the
// freed block afterwards, so the caller must set them again. On failure the old buffer stays in
// place.
bool SimpleStreamBuf::GrowBuffer() {
  const size_t newSize = m_bufferSize * 2;
  if (newSize == 0) return false;
  char* newBuffer = static_cast<char*>(Tav::Malloc(kTag, newSize));
  if (newBuffer == nullptr) return false;
  if (m_bufferSize > 0) {
    if (m_buffer != nullptr) {
      memcpy(newBuffer, m_buffer, m_bufferSize);
    } else {
      TAV_LOGSTREAM_FATAL(kTag, "Unexpected nullptr m_buffer");
    }
  }
  Tav::Free(m_buffer);
  m_buffer = newBuffer;
  m_bufferSize = newSize;
  return true;
}

SimpleStreamBuf::int_type SimpleStreamBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) {
    return traits_type::eof();
  }
  const size_t oldSize = m_bufferSize;
  // Positions are saved as offsets because GrowBuffer frees the block the pointers refer to. When
  // a 100-byte buffer is full, the new one has 200 bytes, ch goes to index 100 and pptr() ends at
  // 101.
  const size_t putOffset = static_cast<size_t>(pptr() - m_buffer);
  const size_t putStart = static_cast<size_t>(pbase() - m_buffer);
  const size_t getOffset = static_cast<size_t>(gptr() - m_buffer);
  const size_t getEnd = static_cast<size_t>(egptr() - m_buffer);
  if (!GrowBuffer()) {
    return traits_type::eof();
  }
  setg(m_buffer, m_buffer + getOffset, m_buffer + getEnd);
  setp(m_buffer + putStart, m_buffer + m_bufferSize);
  pbump(static_cast<int>(putOffset - putStart + 1));
  m_buffer[oldSize] = traits_type::to_char_type(ch);
  return ch;
}

std::streamsize SimpleStreamBuf::xsputn(const char* s, std::streamsize n) {
  std::streamsize written = 0;
  // Alternates bulk copies with single-byte overflow calls that make room. 250 bytes into an empty
  // 100-byte buffer go as 100, 1 (grown to 200), 99, 1 (grown to 400) and 49.
  while (written < n) {
    const std::streamsize room = epptr() - pptr();
    if (room > 0) {
      const std::streamsize count = std::min(room, n - written);
      memcpy(pptr(), s + written, static_cast<size_t>(count));
      pbump(static_cast<int>(count));
      setg(m_buffer, gptr(), pptr());
      written += count;
    } else {
      if (traits_type::eq_int_type(overflow(traits_type::to_int_type(s[written])), traits_type::eof())) {
        break;
      }
      ++written;
    }
  }
  return written;
}

SimpleStreamBuf::int_type SimpleStreamBuf::underflow() {
  setg(m_buffer, gptr(), pptr());
  if (gptr() < egptr()) {
    return traits_type::to_int_type(*gptr());
  }
  return traits_type::eof();
}

SimpleStreamBuf::pos_type SimpleStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                   std::ios_base::openmode which) {
  const off_type size = pptr() - m_buffer;
  off_type target;
  if (dir == std::ios_base::beg) {
    target = off;
  } else if (dir == std::ios_base::end) {
    // The offset counts back from the end: 3 in a 10-byte text gives 7. Out-of-range offsets
    // become -1, which seekpos rejects.
    target = (off < 0 || off > size) ? off_type(-1) : size - off;
  } else if (dir == std::ios_base::cur) {
    // Compared before adding: an offset near the limits must not overflow.
    const off_type from = which == std::ios_base::in ? gptr() - m_buffer : size;
    target = (off < -from || off > size - from) ? off_type(-1) : from + off;
  } else {
    return pos_type(off_type(-1));
  }
  return seekpos(pos_type(target), which);
}

SimpleStreamBuf::pos_type SimpleStreamBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  const off_type target = off_type(pos);
  if (target < 0 || target > pptr() - m_buffer) {
    return pos_type(off_type(-1));
  }
  if (which == std::ios_base::in) {
    setg(m_buffer, m_buffer + target, pptr());
  } else if (which == std::ios_base::out) {
    char* end = epptr();
    // pbase() moves to the target as well, which is why overflow saves putStart apart from
    // putOffset.
    setp(m_buffer + target, end);
    // The text now ends at the put position: the get area may not reach past it.
    setg(m_buffer, std::min(gptr(), pptr()), pptr());
  }
  return pos;
}

}  // namespace Stream
}  // namespace Utils
}  // namespace Tav
