/*
 * Wraps a runtime HTTP message, either request or response, and keeps the body stream it reads
 * from alive beside it. Accessors go to the runtime and turn a missing message or a runtime
 * failure into false, an empty Optional or a header count of zero. The constructors that create a
 * message pass null to the base and fill in the handle afterwards.
 */
#include <tav/crt/http/http_request_response.h>

namespace Tav {
namespace Crt {
namespace Http {

// Takes its own reference on a message passed in, so the caller's reference is untouched and the
// destructor gives back only this one.
HttpMessage::HttpMessage(Allocator *allocator, tav_http_message *message) noexcept
    : m_allocator(allocator), m_message(message) {
    if (m_message != nullptr) {
        tav_http_message_acquire(m_message);
    }
}

HttpMessage::~HttpMessage() {
    // The message goes first because it may still point at the body stream that is reset below.
    if (m_message != nullptr) {
        tav_http_message_release(m_message);
        m_message = nullptr;
    }
    m_bodyStream.reset();
}

size_t HttpMessage::GetHeaderCount() const noexcept {
    return m_message ? tav_http_message_get_header_count(m_message) : 0;
}

Optional<HttpHeader> HttpMessage::GetHeader(size_t index) const noexcept {
    HttpHeader header{};
    if (m_message == nullptr || tav_http_message_get_header(m_message, &header, index) != 0) {
        return Optional<HttpHeader>();
    }
    return header;
}

bool HttpMessage::AddHeader(const HttpHeader &header) noexcept {
    return m_message && tav_http_message_add_header(m_message, header) == 0;
}

bool HttpMessage::EraseHeader(size_t index) noexcept {
    return m_message && tav_http_message_erase_header(m_message, index) == 0;
}

// Detaches and drops the old body before wrapping the new one, so the message is not left pointing
// at a destroyed stream. A null body therefore clears it and returns true, while a failed wrapper
// allocation returns false with the old body already gone.
bool HttpMessage::SetBody(const std::shared_ptr<std::istream> &body) noexcept {
    if (m_message != nullptr) {
        tav_http_message_set_body_stream(m_message, nullptr);
    }
    m_bodyStream.reset();
    if (!body) {
        return true;
    }
    std::shared_ptr<Io::InputStream> stream = MakeShared<Io::StdIOStreamInputStream>(m_allocator, body, m_allocator);
    if (!stream) {
        return false;
    }
    m_bodyStream = stream;
    if (m_message != nullptr) {
        tav_http_message_set_body_stream(m_message, m_bodyStream->GetUnderlyingStream());
    }
    return true;
}

bool HttpMessage::SetBody(const std::shared_ptr<Io::InputStream> &body) noexcept {
    m_bodyStream = body;
    // The message gets a null body for an absent or invalid stream; the result is true either way.
    if (m_message != nullptr) {
        tav_http_message_set_body_stream(
            m_message, (m_bodyStream && m_bodyStream->IsValid()) ? m_bodyStream->GetUnderlyingStream() : nullptr);
    }
    return true;
}

HttpRequest::HttpRequest(Allocator *allocator) : HttpMessage(allocator, nullptr) {
    /* The new message comes with its one reference. */
    m_message = tav_http_message_new_request(allocator);
}

HttpRequest::HttpRequest(Allocator *allocator, tav_http_message *message) : HttpMessage(allocator, message) {}

Optional<ByteCursor> HttpRequest::GetMethod() const noexcept {
    ByteCursor method{};
    if (m_message == nullptr || tav_http_message_get_request_method(m_message, &method) != 0) {
        return Optional<ByteCursor>();
    }
    return method;
}

bool HttpRequest::SetMethod(ByteCursor method) noexcept {
    return m_message && tav_http_message_set_request_method(m_message, method) == 0;
}

Optional<ByteCursor> HttpRequest::GetPath() const noexcept {
    ByteCursor path{};
    if (m_message == nullptr || tav_http_message_get_request_path(m_message, &path) != 0) {
        return Optional<ByteCursor>();
    }
    return path;
}

bool HttpRequest::SetPath(ByteCursor path) noexcept {
    return m_message && tav_http_message_set_request_path(m_message, path) == 0;
}

HttpResponse::HttpResponse(Allocator *allocator) : HttpMessage(allocator, nullptr) {
    // Assigned directly, without an acquire, because the new message already carries the one
    // reference that the destructor releases.
    m_message = tav_http_message_new_response(allocator);
}

Optional<int> HttpResponse::GetResponseCode() const noexcept {
    int status = 0;
    if (m_message == nullptr || tav_http_message_get_response_status(m_message, &status) != 0) {
        return Optional<int>();
    }
    return status;
}

bool HttpResponse::SetResponseCode(int response) noexcept {
    return m_message && tav_http_message_set_response_status(m_message, response) == 0;
}

} // namespace Http
} // namespace Crt
} // namespace Tav
