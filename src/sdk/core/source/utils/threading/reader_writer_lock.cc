/*
 * Lets readers share access and a writer exclude them; LockWriter subtracts ReaderLimit from
 * m_readers, and the negative count sends new readers to wait until UnlockWriter adds it back.
 */
#include <tav/core/utils/threading/reader_writer_lock.h>

namespace Tav {
namespace Utils {
namespace Threading {

namespace {
constexpr int64_t ReaderLimit = 2147483647;  // 2^31 - 1
}

ReaderWriterLock::ReaderWriterLock()
    : m_readers(0), m_holdouts(0), m_readerSem(0, static_cast<size_t>(ReaderLimit)), m_writerSem(0, 1) {}

void ReaderWriterLock::LockReader() {
  if (++m_readers < 0) {
    m_readerSem.WaitOne();
  }
}

void ReaderWriterLock::UnlockReader() {
  if (--m_readers < 0) {
    if (--m_holdouts == 0) {
      m_writerSem.Release();
    }
  }
}

void ReaderWriterLock::LockWriter() {
  m_writerLock.lock();
  const int64_t current = m_readers.fetch_sub(ReaderLimit);
  if (current != 0) {
    // Readers that left since the subtraction have already lowered m_holdouts: with 3 readers and
    // 1 gone, -1 + 3 leaves 2 to wait for.
    if (m_holdouts.fetch_add(current) + current > 0) {
      m_writerSem.WaitOne();
    }
  }
}

void ReaderWriterLock::UnlockWriter() {
  int64_t waitingReaders = m_readers.fetch_add(ReaderLimit) + ReaderLimit;
  for (int64_t i = 0; i < waitingReaders; ++i) {
    m_readerSem.Release();
  }
  m_writerLock.unlock();
}

}  // namespace Threading
}  // namespace Utils
}  // namespace Tav
