/*
 * Passes bytes from a writing thread to a reading thread through a bounded buffer. The writer
 * fills m_putArea and hands it over to m_backbuf under m_lock; the reader swaps m_backbuf with
 * m_getArea and then reads without the lock. Both sides wait on m_signal, and SetEof ends those
 * waits: the writer then fails, while the reader first drains what was handed over.
 */
#include <tav/core/utils/stream/concurrent_streambuf.h>

#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Utils {
namespace Stream {

ConcurrentStreamBuf::ConcurrentStreamBuf(size_t bufferLength) : m_putArea(bufferLength), m_eof(false) {
  m_getArea.reserve(bufferLength);
  m_backbuf.reserve(bufferLength);
  char* pbegin = reinterpret_cast<char*>(m_putArea.data());
  setp(pbegin, pbegin + bufferLength);
  setg(nullptr, nullptr, nullptr);
}

void ConcurrentStreamBuf::SetEof() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_eof = true;
  }
  m_signal.notify_all();
}

void ConcurrentStreamBuf::FlushPutArea() {
  const size_t bytes = static_cast<size_t>(pptr() - pbase());
  if (bytes == 0) return;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    // A hand-over is all or nothing: it waits until the whole put area fits. The put area is no
    // larger than the capacity reserved for m_backbuf, so an emptied m_backbuf has room.
    m_signal.wait(lock, [this, bytes] { return m_eof || m_backbuf.capacity() - m_backbuf.size() >= bytes; });
    if (m_eof) {
      // setp is skipped, so a full put area stays full and overflow reports eof.
      return;
    }
    m_backbuf.insert(m_backbuf.end(), pbase(), pptr());
  }
  m_signal.notify_one();
  char* pbegin = reinterpret_cast<char*>(m_putArea.data());
  setp(pbegin, pbegin + m_putArea.size());
}

ConcurrentStreamBuf::int_type ConcurrentStreamBuf::overflow(int_type ch) {
  FlushPutArea();
  if (traits_type::eq_int_type(ch, traits_type::eof())) {
    return traits_type::eof();
  }
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_eof || pptr() >= epptr()) {
    // Stopped, or the put area could not be handed over.
    return traits_type::eof();
  }
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

int ConcurrentStreamBuf::sync() {
  FlushPutArea();
  return 0;
}

ConcurrentStreamBuf::int_type ConcurrentStreamBuf::underflow() {
  {
    std::unique_lock<std::mutex> lock(m_lock);
    m_signal.wait(lock, [this] { return m_eof || !m_backbuf.empty(); });
    if (m_eof && m_backbuf.empty()) {
      return traits_type::eof();
    }
    // Clearing before the swap leaves m_backbuf empty, with the old get area's storage to fill
    // again.
    m_getArea.clear();
    m_getArea.swap(m_backbuf);
    m_backbuf.reserve(m_getArea.capacity());
  }
  m_signal.notify_one();
  char* gbegin = reinterpret_cast<char*>(m_getArea.data());
  setg(gbegin, gbegin, gbegin + m_getArea.size());
  return traits_type::to_int_type(*gptr());
}

std::streamsize ConcurrentStreamBuf::showmanyc() {
  std::lock_guard<std::mutex> lock(m_lock);
  const size_t count = m_backbuf.size();
  // After the end nothing more will come: -1 lets a non-blocking reader (readsome) see the end.
  if (count == 0 && m_eof) return -1;
  if (count != 0) {
    TAV_LOGSTREAM_TRACE("ConcurrentStreamBuf", "Stream characters in buffer: " << count);
  }
  return static_cast<std::streamsize>(count);
}

}  // namespace Stream
}  // namespace Utils
}  // namespace Tav
