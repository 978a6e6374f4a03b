// An output stream into which a transfer writes a raw event-stream body; every byte written is
// pumped into the decoder in blocks of up to the buffer length minus one. After a decoding failure
// writes fail and the undecoded bytes can be read back.
#pragma once

#include <iostream>
#include <sstream>
#include <streambuf>

#include <tav/core/utils/array.h>
#include <tav/core/utils/event/event_stream_decoder.h>

namespace Tav {
namespace Utils {
namespace Event {

class EventStreamBuf : public std::streambuf {
 public:
  explicit EventStreamBuf(EventStreamDecoder& decoder, size_t bufferLength = DEFAULT_BUF_SIZE);
  ~EventStreamBuf() override;

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;
  int sync() override;
  int_type underflow() override;
  int_type overflow(int_type ch) override;

 private:
  void writeToDecoder();

  ByteBuffer m_byteBuffer;
  size_t m_bufferLength;
  std::stringstream m_err;
  EventStreamDecoder& m_decoder;
};

class EventDecoderStream : public std::iostream {
 public:
  explicit EventDecoderStream(EventStreamDecoder& decoder, size_t bufferSize = DEFAULT_BUF_SIZE)
      : std::iostream(nullptr), m_eventStreamBuf(decoder, bufferSize) {
    rdbuf(&m_eventStreamBuf);
  }

 private:
  EventStreamBuf m_eventStreamBuf;
};

}  // namespace Event
}  // namespace Utils
}  // namespace Tav
