// One decoded event-stream message: lengths, headers by name, payload.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <tav/core/utils/event/event_header.h>

namespace Tav {
namespace Utils {
namespace Event {

// Stores one event-stream message as it is taken apart: three recorded lengths, a map of headers
// by name and a growing payload buffer. The length setters just note the numbers they are given
// and do not size the buffer. EventStreamHandler keeps a single Message and passes its headers and
// payload on, so their contents belong to the message currently being collected.
extern const char EVENT_TYPE_HEADER[];
extern const char CONTENT_TYPE_HEADER[];
extern const char MESSAGE_TYPE_HEADER[];
extern const char ERROR_CODE_HEADER[];
extern const char ERROR_MESSAGE_HEADER[];
extern const char EXCEPTION_TYPE_HEADER[];
// Default buffer length of EventStreamBuf, which pumps at most one byte less per block, so 1023
// bytes.
static const size_t DEFAULT_BUF_SIZE = 1024;

using EventHeaderValueCollection = std::map<std::string, EventHeaderValue>;
using EventHeaderValuePair = std::pair<std::string, EventHeaderValue>;

class Message {
 public:
  enum class MessageType : int32_t { UNKNOWN = 0, EVENT, ERROR, EXCEPTION };
  enum class ContentType : int32_t { UNKNOWN = 0, APPLICATION_OCTET_STREAM, APPLICATION_JSON, TEXT_PLAIN };

  static MessageType GetMessageTypeForName(const std::string& name);
  static std::string GetNameForMessageType(MessageType value);
  static ContentType GetContentTypeForName(const std::string& name);
  static std::string GetNameForContentType(ContentType value);

  void Reset();

  void SetTotalLength(size_t length) { m_totalLength = length; }
  void SetHeadersLength(uint32_t length) { m_headersLength = length; }
  void SetPayloadLength(size_t length) { m_payloadLength = length; }
  size_t GetTotalLength() const { return m_totalLength; }
  uint32_t GetHeadersLength() const { return m_headersLength; }
  size_t GetPayloadLength() const { return m_payloadLength; }

  // emplace leaves an existing entry alone, so when a name is inserted twice the first value stays
  // and the second is dropped.
  void InsertEventHeader(const std::string& headerName, const EventHeaderValue& eventHeaderValue) {
    m_eventHeaders.emplace(headerName, eventHeaderValue);
  }
  const EventHeaderValueCollection& GetEventHeaders() const { return m_eventHeaders; }

  void WriteEventPayload(const unsigned char* data, size_t length);
  void WriteEventPayload(const std::vector<unsigned char>& bits);
  void WriteEventPayload(const std::string& bits);
  const std::vector<unsigned char>& GetEventPayload() const { return m_eventPayload; }
  // Nothing moves until the caller builds or assigns a vector from the result; after that, do not
  // count on the payload still being here.
  std::vector<unsigned char>&& GetEventPayloadWithOwnership() { return std::move(m_eventPayload); }
  std::string GetEventPayloadAsString() const { return std::string(m_eventPayload.begin(), m_eventPayload.end()); }
  // Raises capacity but not size, so the payload still starts empty and later writes need fewer
  // reallocations.
  void ReservePayload(size_t length) { m_eventPayload.reserve(length); }

 private:
  size_t m_totalLength = 0;
  uint32_t m_headersLength = 0;
  size_t m_payloadLength = 0;
  EventHeaderValueCollection m_eventHeaders;
  std::vector<unsigned char> m_eventPayload;
};

}  // namespace Event
}  // namespace Utils
}  // namespace Tav
