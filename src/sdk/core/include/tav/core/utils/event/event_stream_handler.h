// Collects one event-stream message at a time and hands each complete message (or a decoding
// failure) to OnEvent. Used by one thread at a time (the one that writes the body).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <tav/core/utils/event/event_message.h>
#include <tav/core/utils/event/event_stream_errors.h>

namespace Tav {
namespace Utils {
namespace Event {

class EventStreamHandler {
 public:
  EventStreamHandler() = default;
  virtual ~EventStreamHandler() = default;

  explicit operator bool() const { return !m_failure; }
  bool IsFailed() const { return m_failure; }
  void SetFailure() { m_failure = true; }
  EventStreamErrors GetInternalError() const { return m_internalError; }
  void SetInternalError(int errorCode = 0) { m_internalError = static_cast<EventStreamErrors>(errorCode); }

  virtual void Reset();
  virtual bool IsMessageCompleted() const;
  virtual void SetMessageMetadata(size_t totalLength, size_t headersLength, size_t payloadLength);
  virtual void WriteMessageEventPayload(const unsigned char* data, size_t dataLength);
  virtual std::vector<unsigned char>&& GetEventPayloadWithOwnership() {
    return m_message.GetEventPayloadWithOwnership();
  }
  virtual std::string GetEventPayloadAsString() const { return m_message.GetEventPayloadAsString(); }
  // The first header of a name stays; the header length counts either way.
  virtual void InsertMessageEventHeader(const std::string& eventHeaderName, size_t eventHeaderLength,
                                        const EventHeaderValue& eventHeaderValue);
  virtual const EventHeaderValueCollection& GetEventHeaders() const { return m_message.GetEventHeaders(); }
  virtual void OnEvent() = 0;

 protected:
  Message& GetMessage() { return m_message; }

 private:
  bool m_failure = false;
  EventStreamErrors m_internalError = EventStreamErrors::EVENT_STREAM_NO_ERROR;
  size_t m_headersBytesReceived = 0;
  size_t m_payloadBytesReceived = 0;
  Message m_message;
};

}  // namespace Event
}  // namespace Utils
}  // namespace Tav
