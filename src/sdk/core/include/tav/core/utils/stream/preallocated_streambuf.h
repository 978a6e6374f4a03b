// A stream buffer over a caller-owned byte array (never copied, never freed). Not thread-safe.
//
// The put area is always the array from the put position to its end: a write past the end fails.
// What a reader sees depends on the form chosen at construction:
// - kWholeBuffer: the array holds the caller's bytes; all of them are readable, whatever is written.
// - kWritten: the array is space to receive into; the readable text is the bytes from its start to
//   the put position, so a reader sees what was written and never the bytes beyond it. Seeking the
//   output back cuts the text there (the next write starts the text again from that point).
// Seeks stay inside the readable range; a seek outside it fails with -1 and moves nothing.
#pragma once

#include <cstdint>
#include <streambuf>

namespace Tav {
namespace Utils {
namespace Stream {

class PreallocatedStreamBuf : public std::streambuf {
 public:
  enum class Readable { kWholeBuffer, kWritten };

  PreallocatedStreamBuf(unsigned char* buffer, uint64_t lengthToRead, Readable readable = Readable::kWholeBuffer);
  PreallocatedStreamBuf(const PreallocatedStreamBuf&) = delete;
  PreallocatedStreamBuf& operator=(const PreallocatedStreamBuf&) = delete;

  unsigned char* GetBuffer() { return m_underlyingBuffer; }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;
  std::streamsize showmanyc() override;
  int_type underflow() override;

 private:
  char* Begin() const { return reinterpret_cast<char*>(m_underlyingBuffer); }
  // One past the last readable byte.
  char* TextEnd() const { return m_readable == Readable::kWritten ? pptr() : Begin() + m_lengthToRead; }

  unsigned char* m_underlyingBuffer;
  const uint64_t m_lengthToRead;
  const Readable m_readable;
};

}  // namespace Stream
}  // namespace Utils
}  // namespace Tav
