// A stream buffer over a caller-owned byte array (never copied, never freed). Not thread-safe.
#pragma once

#include <cstdint>
#include <streambuf>

namespace Tav {
namespace Utils {
namespace Stream {

class PreallocatedStreamBuf : public std::streambuf {
 public:
  PreallocatedStreamBuf(unsigned char* buffer, uint64_t lengthToRead);
  PreallocatedStreamBuf(const PreallocatedStreamBuf&) = delete;
  PreallocatedStreamBuf& operator=(const PreallocatedStreamBuf&) = delete;

  unsigned char* GetBuffer() { return m_underlyingBuffer; }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;

 private:
  unsigned char* m_underlyingBuffer;
  const uint64_t m_lengthToRead;
};

}  // namespace Stream
}  // namespace Utils
}  // namespace Tav
