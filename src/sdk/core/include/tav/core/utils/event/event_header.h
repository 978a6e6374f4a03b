// Typed event-stream header values.
#pragma once

#include <cstdint>
#include <string>

#include <tav/core/utils/array.h>

// Holds one event header value as a type tag plus storage that depends on the type: fixed-size
// values share a union, while strings and byte buffers go into a ByteBuffer. The inline
// constructors set tag and storage together, and there are no setters to change them later. The
// inline getters return their storage without consulting the tag, so callers look at GetType first
// and then pick the matching getter.
struct tav_event_stream_header_value_pair;

namespace Tav {
namespace Utils {
namespace Event {

class EventHeaderValue {
 public:
  // True and false are separate types, so for a boolean the tag alone carries the value. The
  // numbers run from 0 up to UNKNOWN at 10, and a new entry in the middle would shift those after
  // it.
  enum class EventHeaderType : int32_t {
    BOOL_TRUE = 0,
    BOOL_FALSE,
    BYTE,
    INT16,
    INT32,
    INT64,
    BYTE_BUF,
    STRING,
    TIMESTAMP,
    UUID,
    UNKNOWN
  };

  // "BYTE_BUFFER" maps to BYTE_BUF; any other unknown name to UNKNOWN.
  static EventHeaderType GetEventHeaderTypeForName(const std::string& name);
  // BYTE_BUF prints as "BYTE_BUF"; values above 10 as "UNKNOWN".
  static std::string GetNameForEventHeaderType(EventHeaderType value);

  EventHeaderValue() : m_eventHeaderType(EventHeaderType::UNKNOWN), m_eventHeaderStaticValue({0}) {}
  // A copy of a runtime header record's value.
  explicit EventHeaderValue(tav_event_stream_header_value_pair* header);
  // Passes data and length rather than a C string, so a zero byte inside the text does not cut it
  // short.
  explicit EventHeaderValue(const std::string& s)
      : m_eventHeaderType(EventHeaderType::STRING),
        m_eventHeaderVariableLengthValue(reinterpret_cast<const unsigned char*>(s.data()), s.length()),
        m_eventHeaderStaticValue({0}) {}
  explicit EventHeaderValue(const ByteBuffer& bb)
      : m_eventHeaderType(EventHeaderType::BYTE_BUF),
        m_eventHeaderVariableLengthValue(bb),
        m_eventHeaderStaticValue({0}) {}
  explicit EventHeaderValue(unsigned char byte)
      : m_eventHeaderType(EventHeaderType::BYTE), m_eventHeaderStaticValue({0}) {
    m_eventHeaderStaticValue.byteValue = byte;
  }
  explicit EventHeaderValue(bool b)
      : m_eventHeaderType(b ? EventHeaderType::BOOL_TRUE : EventHeaderType::BOOL_FALSE), m_eventHeaderStaticValue({0}) {
    m_eventHeaderStaticValue.boolValue = b;
  }
  explicit EventHeaderValue(int16_t n) : m_eventHeaderType(EventHeaderType::INT16), m_eventHeaderStaticValue({0}) {
    m_eventHeaderStaticValue.int16Value = n;
  }
  explicit EventHeaderValue(int32_t n) : m_eventHeaderType(EventHeaderType::INT32), m_eventHeaderStaticValue({0}) {
    m_eventHeaderStaticValue.int32Value = n;
  }
  // The type argument lets a 64-bit number carry another tag: with n = 1000 and TIMESTAMP,
  // GetEventHeaderValueAsTimestamp returns 1000, since int64Value and timestampValue share
  // storage.
  explicit EventHeaderValue(int64_t n, EventHeaderType type = EventHeaderType::INT64)
      : m_eventHeaderType(type), m_eventHeaderStaticValue({0}) {
    m_eventHeaderStaticValue.int64Value = n;
  }

  EventHeaderType GetType() const { return m_eventHeaderType; }
  bool GetEventHeaderValueAsBoolean() const { return m_eventHeaderStaticValue.boolValue; }
  unsigned char GetEventHeaderValueAsByte() const { return m_eventHeaderStaticValue.byteValue; }
  int16_t GetEventHeaderValueAsInt16() const { return m_eventHeaderStaticValue.int16Value; }
  int32_t GetEventHeaderValueAsInt32() const { return m_eventHeaderStaticValue.int32Value; }
  int64_t GetEventHeaderValueAsInt64() const { return m_eventHeaderStaticValue.int64Value; }
  int64_t GetEventHeaderValueAsTimestamp() const { return m_eventHeaderStaticValue.timestampValue; }
  // The reference points into this object, so copy the buffer if it must outlive the header value.
  const ByteBuffer& GetEventHeaderValueAsBytebuf() const { return m_eventHeaderVariableLengthValue; }
  const ByteBuffer& GetUnderlyingBuffer() const { return m_eventHeaderVariableLengthValue; }
  // For a STRING header its bytes; otherwise logs at Error and returns "".
  std::string GetEventHeaderValueAsString() const;

 private:
  EventHeaderType m_eventHeaderType;
  ByteBuffer m_eventHeaderVariableLengthValue;
  // Holds one value at a time; m_eventHeaderType tells which member is meaningful.
  union {
    bool boolValue;
    unsigned char byteValue;
    int16_t int16Value;
    int32_t int32Value;
    int64_t int64Value;
    int64_t timestampValue;
  } m_eventHeaderStaticValue;
};

}  // namespace Event
}  // namespace Utils
}  // namespace Tav
