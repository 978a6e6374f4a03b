// Owner of a response body stream. The stream records its owner in a per-stream slot, so a stream
// destroyed by someone else nulls the owner's pointer instead of leaving it dangling. Moved, never
// copied. Not thread-safe.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include <tav/core/utils/memory/tav_memory.h>

namespace Tav {
namespace Utils {
namespace Stream {

using IOStreamFactory = std::function<std::iostream*(void)>;

class ResponseStream {
 public:
  ResponseStream();
  ResponseStream(ResponseStream&& toMove) noexcept;
  ResponseStream& operator=(ResponseStream&& toMove) noexcept;
  // Takes ownership of the stream.
  explicit ResponseStream(std::iostream* underlyingStreamToManage);
  // Calls the factory for the stream; an empty factory raises std::bad_function_call.
  explicit ResponseStream(const IOStreamFactory& factory);
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;
  ~ResponseStream();

  // The stream; without one, logs at Fatal and returns a process-wide fallback stream.
  std::iostream& GetUnderlyingStream() const;
  static const int xindex;

 private:
  void ReleaseStream();
  void RegisterStream();
  void DeregisterStream();
  static void StreamCallback(std::ios_base::event evt, std::ios_base& str, int index);

  std::iostream* m_underlyingStream;
};

// An iostream that owns its stream buffer.
class DefaultUnderlyingStream : public std::iostream {
 public:
  DefaultUnderlyingStream();
  explicit DefaultUnderlyingStream(Tav::UniquePtr<std::streambuf> buf);
  ~DefaultUnderlyingStream() override;
};

// A new DefaultUnderlyingStream (made with Tav::New): the default response body.
std::iostream* DefaultResponseStreamFactoryMethod();

}  // namespace Stream
}  // namespace Utils
}  // namespace Tav
