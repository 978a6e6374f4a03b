// String streams over SimpleStreamBuf.
#pragma once

#include <iostream>
#include <string>

#include <tav/core/utils/stream/simple_streambuf.h>

namespace Tav {

// This class and the two below differ only in their standard base: read and write here, then read
// only, then write only.
class SimpleStringStream : public std::iostream {
 public:
  // The base is constructed before the buffer member, so it starts with a null buffer, which sets
  // badbit. Attaching the member in the body, once it exists, also clears that state.
  SimpleStringStream() : std::iostream(nullptr) { rdbuf(&m_streamBuffer); }
  explicit SimpleStringStream(const std::string& value) : std::iostream(nullptr), m_streamBuffer(value) {
    rdbuf(&m_streamBuffer);
  }
  std::string str() const { return m_streamBuffer.str(); }
  void str(const std::string& value) { m_streamBuffer.str(value); }

 private:
  Utils::Stream::SimpleStreamBuf m_streamBuffer;
};

class SimpleIStringStream : public std::istream {
 public:
  SimpleIStringStream() : std::istream(nullptr) { rdbuf(&m_streamBuffer); }
  explicit SimpleIStringStream(const std::string& value) : std::istream(nullptr), m_streamBuffer(value) {
    rdbuf(&m_streamBuffer);
  }
  std::string str() const { return m_streamBuffer.str(); }
  // Only the buffer gets the new text; the stream's state flags stay, so after end of file call
  // clear() before reading again.
  void str(const std::string& value) { m_streamBuffer.str(value); }

 private:
  Utils::Stream::SimpleStreamBuf m_streamBuffer;
};

class SimpleOStringStream : public std::ostream {
 public:
  SimpleOStringStream() : std::ostream(nullptr) { rdbuf(&m_streamBuffer); }
  explicit SimpleOStringStream(const std::string& value) : std::ostream(nullptr), m_streamBuffer(value) {
    rdbuf(&m_streamBuffer);
  }
  std::string str() const { return m_streamBuffer.str(); }
  void str(const std::string& value) { m_streamBuffer.str(value); }

 private:
  Utils::Stream::SimpleStreamBuf m_streamBuffer;
};

}  // namespace Tav
