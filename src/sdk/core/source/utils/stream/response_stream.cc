/*
 * Owns a heap-allocated iostream and deletes it with the wrapper, unless the stream is destroyed
 * first. The wrapper stores its own address in the stream's pword slot, and a callback registered
 * on the stream uses that slot to null the owner's pointer. Code that gives up or takes over a
 * stream must therefore update the slot along with m_underlyingStream. DefaultUnderlyingStream is
 * the stock stream, which in turn owns its streambuf.
 */
#include <tav/core/utils/stream/response_stream.h>

#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/memory/never_destroyed.h>

namespace Tav {
namespace Utils {
namespace Stream {

namespace {
const char kResponseTag[] = "ResponseStream";
const char kStreamTag[] = "DefaultUnderlyingStream";
}  // namespace

const int ResponseStream::xindex = std::ios_base::xalloc();

ResponseStream::ResponseStream() : m_underlyingStream(nullptr) {}

ResponseStream::ResponseStream(std::iostream* underlyingStreamToManage) : m_underlyingStream(underlyingStreamToManage) {
  RegisterStream();
}

ResponseStream::ResponseStream(const IOStreamFactory& factory) : m_underlyingStream(factory()) { RegisterStream(); }

ResponseStream::ResponseStream(ResponseStream&& toMove) noexcept : m_underlyingStream(toMove.m_underlyingStream) {
  // Must run while toMove still holds the pointer, as DeregisterStream does nothing on null.
  toMove.DeregisterStream();
  toMove.m_underlyingStream = nullptr;
  RegisterStream();
}

ResponseStream& ResponseStream::operator=(ResponseStream&& toMove) noexcept {
  // Covers self-assignment and two empty wrappers; going on would delete the very stream about to
  // be taken over.
  if (m_underlyingStream == toMove.m_underlyingStream) {
    return *this;
  }
  ReleaseStream();
  toMove.DeregisterStream();
  m_underlyingStream = toMove.m_underlyingStream;
  toMove.m_underlyingStream = nullptr;
  RegisterStream();
  return *this;
}

ResponseStream::~ResponseStream() { ReleaseStream(); }

std::iostream& ResponseStream::GetUnderlyingStream() const {
  if (m_underlyingStream == nullptr) {
    TAV_LOGSTREAM_FATAL(kResponseTag, "Unexpected nullptr m_underlyingStream");
    static NeverDestroyed<DefaultUnderlyingStream> fallbackStream;
    return *fallbackStream;
  }
  return *m_underlyingStream;
}

void ResponseStream::ReleaseStream() {
  if (m_underlyingStream != nullptr) {
    // With the slot emptied, the callback run by the delete below finds no owner to change.
    DeregisterStream();
    Tav::Delete(m_underlyingStream);
  }
  m_underlyingStream = nullptr;
}

void ResponseStream::RegisterStream() {
  if (m_underlyingStream == nullptr) return;
  void*& slot = m_underlyingStream->pword(xindex);
  if (slot == nullptr) {
    m_underlyingStream->register_callback(&ResponseStream::StreamCallback, xindex);
  }
  slot = this;
}

void ResponseStream::DeregisterStream() {
  if (m_underlyingStream != nullptr) {
    m_underlyingStream->pword(xindex) = nullptr;
  }
}

void ResponseStream::StreamCallback(std::ios_base::event evt, std::ios_base& str, int index) {
  // erase_event comes while the stream is being destroyed; imbue_event and copyfmt_event change
  // nothing here.
  if (evt != std::ios_base::erase_event) return;
  auto* owner = static_cast<ResponseStream*>(str.pword(index));
  if (owner != nullptr) {
    owner->m_underlyingStream = nullptr;
  }
}

DefaultUnderlyingStream::DefaultUnderlyingStream()
    : std::iostream(Tav::New<std::stringbuf>(kStreamTag, std::ios_base::in | std::ios_base::out)) {}

DefaultUnderlyingStream::DefaultUnderlyingStream(Tav::UniquePtr<std::streambuf> buf) : std::iostream(buf.release()) {}

DefaultUnderlyingStream::~DefaultUnderlyingStream() {
  // std::iostream does not own its buffer, so the one attached at this point is deleted here.
  std::streambuf* buffer = rdbuf();
  if (buffer != nullptr) {
    Tav::Delete(buffer);
  }
}

std::iostream* DefaultResponseStreamFactoryMethod() { return Tav::New<DefaultUnderlyingStream>("ResponseStream"); }

}  // namespace Stream
}  // namespace Utils
}  // namespace Tav
