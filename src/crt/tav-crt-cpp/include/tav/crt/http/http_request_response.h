#pragma once
/*
 * HTTP messages as classes over the runtime's reference-counted messages. A message object holds exactly
 * one reference to its runtime message for its whole life, and keeps its body stream alive.
 *
 * Getters that can fail answer an empty optional; setters answer false and leave the runtime error set.
 * Not thread safe: one thread builds a message; releasing it may happen on any thread.
 */
#include <tav/crt/io/stream.h>
#include <tav/crt/types.h>
#include <tav/http/request_response.h>

#include <istream>
#include <memory>

namespace Tav {
namespace Crt {
namespace Http {

using HttpHeader = tav_http_header;

class HttpMessage {
  public:
    virtual ~HttpMessage();
    HttpMessage(const HttpMessage &) = delete;
    HttpMessage &operator=(const HttpMessage &) = delete;

    size_t GetHeaderCount() const noexcept;
    Optional<HttpHeader> GetHeader(size_t index) const noexcept;
    bool AddHeader(const HttpHeader &header) noexcept;
    bool EraseHeader(size_t index) noexcept;

    /* Over a standard stream; an empty pointer removes the body. False only when the wrapper cannot be
     * allocated (the message is then left without body). */
    bool SetBody(const std::shared_ptr<std::istream> &body) noexcept;
    /* The runtime body becomes the stream's own when the pointer is set and the stream is valid. */
    bool SetBody(const std::shared_ptr<Io::InputStream> &body) noexcept;
    const std::shared_ptr<Io::InputStream> &GetBody() const noexcept { return m_bodyStream; }

    tav_http_message *GetUnderlyingMessage() const noexcept { return m_message; }
    explicit operator bool() const noexcept { return m_message != nullptr; }

  protected:
    /* Takes a reference on the message (none for a null message). */
    HttpMessage(Allocator *allocator, tav_http_message *message) noexcept;

    Allocator *m_allocator;
    tav_http_message *m_message;
    std::shared_ptr<Io::InputStream> m_bodyStream;
};

class HttpRequest : public HttpMessage {
  public:
    /* A new runtime request. */
    explicit HttpRequest(Allocator *allocator = ApiAllocator());
    /* Wraps an existing runtime message, taking a reference. */
    HttpRequest(Allocator *allocator, tav_http_message *message);

    Optional<ByteCursor> GetMethod() const noexcept;
    bool SetMethod(ByteCursor method) noexcept;
    Optional<ByteCursor> GetPath() const noexcept;
    bool SetPath(ByteCursor path) noexcept;
};

class HttpResponse : public HttpMessage {
  public:
    explicit HttpResponse(Allocator *allocator = ApiAllocator());

    Optional<int> GetResponseCode() const noexcept;
    bool SetResponseCode(int response) noexcept;
};

} // namespace Http
} // namespace Crt
} // namespace Tav
