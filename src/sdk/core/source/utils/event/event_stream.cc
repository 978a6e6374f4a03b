/*
 * Turns a byte stream of framed event messages into handler callbacks. Bytes written to
 * EventStreamBuf collect in its buffer and go to EventStreamDecoder::Pump, which drives the
 * event-stream C library. The library calls back into static functions that fill the handler's
 * current Message with lengths, headers and payload. Once a message is complete, OnEvent runs and
 * the handler is reset for the next one. After a decoding error the handler stays marked as
 * failed, and EventStreamBuf offers the block it could not decode for reading instead of taking
 * more input.
 */
#include <tav/core/utils/event/event_header.h>
#include <tav/core/utils/event/event_message.h>
#include <tav/core/utils/event/event_stream_buf.h>
#include <tav/core/utils/event/event_stream_decoder.h>
#include <tav/core/utils/event/event_stream_errors.h>
#include <tav/core/utils/event/event_stream_handler.h>

#include <tav/event-stream/event_stream.h>

#include <algorithm>
#include <cstring>

#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/memory/tav_allocator.h>

namespace Tav {
namespace Utils {
namespace Event {

const char EVENT_TYPE_HEADER[] = ":event-type";
const char CONTENT_TYPE_HEADER[] = ":content-type";
const char MESSAGE_TYPE_HEADER[] = ":message-type";
const char ERROR_CODE_HEADER[] = ":error-code";
const char ERROR_MESSAGE_HEADER[] = ":error-message";
const char EXCEPTION_TYPE_HEADER[] = ":exception-type";

namespace {

const char kHeaderTag[] = "EventHeader";
const char kDecoderTag[] = "Tav::Utils::Event::EventStreamDecoder";
const char kHandlerTag[] = "EventStreamHandler";
const char kBufTag[] = "EventStreamBuf";

// These hashes are computed during static initialization. HashString uses no other static object,
// so the initialization order between source files does not matter. The lookups below compare only
// these integers, so names within one group must have different hashes; check this when adding
// one.
const int HASH_BOOL_TRUE = HashingUtils::HashString("BOOL_TRUE");
const int HASH_BOOL_FALSE = HashingUtils::HashString("BOOL_FALSE");
const int HASH_BYTE = HashingUtils::HashString("BYTE");
const int HASH_INT16 = HashingUtils::HashString("INT16");
const int HASH_INT32 = HashingUtils::HashString("INT32");
const int HASH_INT64 = HashingUtils::HashString("INT64");
const int HASH_BYTE_BUF = HashingUtils::HashString("BYTE_BUFFER");
const int HASH_STRING = HashingUtils::HashString("STRING");
const int HASH_TIMESTAMP = HashingUtils::HashString("TIMESTAMP");
const int HASH_UUID = HashingUtils::HashString("UUID");

const int EVENT_HASH = HashingUtils::HashString("event");
const int ERROR_HASH = HashingUtils::HashString("error");
const int EXCEPTION_HASH = HashingUtils::HashString("exception");

const int CONTENT_TYPE_APPLICATION_OCTET_STREAM_HASH = HashingUtils::HashString("application/octet-stream");
const int CONTENT_TYPE_APPLICATION_JSON_HASH = HashingUtils::HashString("application/json");
const int CONTENT_TYPE_TEXT_PLAIN_HASH = HashingUtils::HashString("text/plain");

}  // namespace

// ---- EventHeaderValue ------------------------------------------------------------------------

EventHeaderValue::EventHeaderType EventHeaderValue::GetEventHeaderTypeForName(const std::string& name) {
  const int hash = HashingUtils::HashString(name.c_str());
  if (hash == HASH_BOOL_TRUE) return EventHeaderType::BOOL_TRUE;
  if (hash == HASH_BOOL_FALSE) return EventHeaderType::BOOL_FALSE;
  if (hash == HASH_BYTE) return EventHeaderType::BYTE;
  if (hash == HASH_INT16) return EventHeaderType::INT16;
  if (hash == HASH_INT32) return EventHeaderType::INT32;
  if (hash == HASH_INT64) return EventHeaderType::INT64;
  if (hash == HASH_BYTE_BUF) return EventHeaderType::BYTE_BUF;
  if (hash == HASH_STRING) return EventHeaderType::STRING;
  if (hash == HASH_TIMESTAMP) return EventHeaderType::TIMESTAMP;
  if (hash == HASH_UUID) return EventHeaderType::UUID;
  return EventHeaderType::UNKNOWN;
}

std::string EventHeaderValue::GetNameForEventHeaderType(EventHeaderType value) {
  switch (value) {
    case EventHeaderType::BOOL_TRUE: return "BOOL_TRUE";
    case EventHeaderType::BOOL_FALSE: return "BOOL_FALSE";
    case EventHeaderType::BYTE: return "BYTE";
    case EventHeaderType::INT16: return "INT16";
    case EventHeaderType::INT32: return "INT32";
    case EventHeaderType::INT64: return "INT64";
    case EventHeaderType::BYTE_BUF: return "BYTE_BUF";
    case EventHeaderType::STRING: return "STRING";
    case EventHeaderType::TIMESTAMP: return "TIMESTAMP";
    case EventHeaderType::UUID: return "UUID";
    default: return "UNKNOWN";
  }
}

// Fixed-width values go into m_eventHeaderStaticValue, while byte buffers, strings and UUIDs share
// m_eventHeaderVariableLengthValue. The type is cast straight from the library's number, so the
// enumerators must keep the same numeric values as the library's header types. The static value is
// zeroed first, so it reads as zero for types that do not use it.
EventHeaderValue::EventHeaderValue(tav_event_stream_header_value_pair* header)
    : m_eventHeaderType(static_cast<EventHeaderType>(header->header_value_type)), m_eventHeaderStaticValue({0}) {
  switch (m_eventHeaderType) {
    case EventHeaderType::BOOL_TRUE:
    case EventHeaderType::BOOL_FALSE:
      m_eventHeaderStaticValue.boolValue = tav_event_stream_header_value_as_bool(header);
      break;
    case EventHeaderType::BYTE:
      m_eventHeaderStaticValue.byteValue = static_cast<unsigned char>(tav_event_stream_header_value_as_byte(header));
      break;
    case EventHeaderType::INT16:
      m_eventHeaderStaticValue.int16Value = tav_event_stream_header_value_as_int16(header);
      break;
    case EventHeaderType::INT32:
      m_eventHeaderStaticValue.int32Value = tav_event_stream_header_value_as_int32(header);
      break;
    case EventHeaderType::INT64:
      m_eventHeaderStaticValue.int64Value = tav_event_stream_header_value_as_int64(header);
      break;
    case EventHeaderType::TIMESTAMP:
      m_eventHeaderStaticValue.timestampValue = tav_event_stream_header_value_as_timestamp(header);
      break;
    case EventHeaderType::BYTE_BUF:
    case EventHeaderType::STRING:
    case EventHeaderType::UUID: {
      tav_byte_buf bytes =
          m_eventHeaderType == EventHeaderType::BYTE_BUF ? tav_event_stream_header_value_as_bytebuf(header)
          : m_eventHeaderType == EventHeaderType::STRING ? tav_event_stream_header_value_as_string(header)
                                                         : tav_event_stream_header_value_as_uuid(header);
      // A value of length zero, such as an empty string header, keeps the default-constructed
      // ByteBuffer, so nothing is copied from a pointer that may be null.
      const size_t length = tav_event_stream_header_value_length(header);
      if (length > 0 && bytes.buffer != nullptr) {
        m_eventHeaderVariableLengthValue = ByteBuffer(bytes.buffer, length);
      }
      break;
    }
    default:
      // Replaces the raw number cast in the initializer list, so later comparisons see UNKNOWN and
      // not a value outside the enum.
      m_eventHeaderType = EventHeaderType::UNKNOWN;
      TAV_LOG_ERROR(kHeaderTag, "Encountered unknown type of header.");
      break;
  }
}

// Byte buffers and UUIDs sit in the same storage as strings, so the type check is what keeps
// binary data from being returned as text. Any type other than STRING logs an error and gives an
// empty string.
std::string EventHeaderValue::GetEventHeaderValueAsString() const {
  if (m_eventHeaderType != EventHeaderType::STRING) {
    TAV_LOGSTREAM_ERROR(kHeaderTag, "Expected event header type is STRING, but encountered "
                                        << GetNameForEventHeaderType(m_eventHeaderType));
    return std::string();
  }
  // The length is passed explicitly because the stored bytes have no terminator to rely on, and
  // zero bytes inside the value are kept.
  return std::string(reinterpret_cast<const char*>(m_eventHeaderVariableLengthValue.GetUnderlyingData()),
                     m_eventHeaderVariableLengthValue.GetLength());
}

// ---- Message ---------------------------------------------------------------------------------

Message::MessageType Message::GetMessageTypeForName(const std::string& name) {
  const int hash = HashingUtils::HashString(name.c_str());
  if (hash == EVENT_HASH) return MessageType::EVENT;
  if (hash == ERROR_HASH) return MessageType::ERROR;
  if (hash == EXCEPTION_HASH) return MessageType::EXCEPTION;
  return MessageType::UNKNOWN;
}

std::string Message::GetNameForMessageType(MessageType value) {
  switch (value) {
    case MessageType::EVENT: return "event";
    case MessageType::ERROR: return "error";
    case MessageType::EXCEPTION: return "exception";
    default: return "unknown";
  }
}

// The whole string is hashed, so parameters count as part of the name: "application/json;
// charset=utf-8" is not treated as "application/json". Callers need to strip them first if they
// want a match.
Message::ContentType Message::GetContentTypeForName(const std::string& name) {
  const int hash = HashingUtils::HashString(name.c_str());
  if (hash == CONTENT_TYPE_APPLICATION_OCTET_STREAM_HASH) return ContentType::APPLICATION_OCTET_STREAM;
  if (hash == CONTENT_TYPE_APPLICATION_JSON_HASH) return ContentType::APPLICATION_JSON;
  if (hash == CONTENT_TYPE_TEXT_PLAIN_HASH) return ContentType::TEXT_PLAIN;
  return ContentType::UNKNOWN;
}

std::string Message::GetNameForContentType(ContentType value) {
  switch (value) {
    case ContentType::APPLICATION_OCTET_STREAM: return "application/octet-stream";
    case ContentType::APPLICATION_JSON: return "application/json";
    case ContentType::TEXT_PLAIN: return "text/plain";
    default: return "unknown";
  }
}

// Needed between messages, because WriteEventPayload appends and IsMessageCompleted compares
// against these lengths. Leftovers would run one message into the next.
void Message::Reset() {
  m_totalLength = 0;
  m_headersLength = 0;
  m_payloadLength = 0;
  m_eventHeaders.clear();
  m_eventPayload.clear();
}

// Appends instead of replacing, since a payload can arrive in several segments. A null pointer or
// a zero length leaves the payload as it is.
void Message::WriteEventPayload(const unsigned char* data, size_t length) {
  if (data != nullptr && length > 0) m_eventPayload.insert(m_eventPayload.end(), data, data + length);
}
void Message::WriteEventPayload(const std::vector<unsigned char>& bits) {
  m_eventPayload.insert(m_eventPayload.end(), bits.begin(), bits.end());
}
void Message::WriteEventPayload(const std::string& bits) {
  m_eventPayload.insert(m_eventPayload.end(), bits.begin(), bits.end());
}

// ---- Errors ----------------------------------------------------------------------------------

const char* EventStreamErrorsMapper::GetNameForError(EventStreamErrors error) {
  switch (error) {
    case EventStreamErrors::EVENT_STREAM_NO_ERROR: return "EventStreamNoError";
    case EventStreamErrors::EVENT_STREAM_BUFFER_LENGTH_MISMATCH: return "EventStreamBufferLengthMismatch";
    case EventStreamErrors::EVENT_STREAM_INSUFFICIENT_BUFFER_LEN: return "EventStreamInsufficientBufferLen";
    case EventStreamErrors::EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED: return "EventStreamMessageFieldSizeExceeded";
    case EventStreamErrors::EVENT_STREAM_PRELUDE_CHECKSUM_FAILURE: return "EventStreamPreludeChecksumFailure";
    case EventStreamErrors::EVENT_STREAM_MESSAGE_CHECKSUM_FAILURE: return "EventStreamMessageChecksumFailure";
    case EventStreamErrors::EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN: return "EventStreamMessageInvalidHeadersLen";
    case EventStreamErrors::EVENT_STREAM_MESSAGE_UNKNOWN_HEADER_TYPE: return "EventStreamMessageUnknownHeaderType";
    case EventStreamErrors::EVENT_STREAM_MESSAGE_PARSER_ILLEGAL_STATE: return "EventStreamMessageParserIllegalState";
    default: return "EventStreamUnknownError";
  }
}

// Each stream error gets the same CoreErrors::UNKNOWN code, so the name string is the only part of
// the result that tells one from another.
Client::TAVError<Client::CoreErrors> EventStreamErrorsMapper::GetTavErrorForEventStreamError(EventStreamErrors error) {
  return Client::TAVError<Client::CoreErrors>(Client::CoreErrors::UNKNOWN, GetNameForError(error), "", false);
}

// ---- EventStreamHandler ----------------------------------------------------------------------

void EventStreamHandler::Reset() {
  // The two byte counters go back to zero together with the lengths inside m_message. Clearing one
  // side without the other would upset the comparison in IsMessageCompleted.
  m_failure = false;
  m_internalError = EventStreamErrors::EVENT_STREAM_NO_ERROR;
  m_headersBytesReceived = 0;
  m_payloadBytesReceived = 0;
  m_message.Reset();
}

// Compares the bytes counted so far with the lengths given to SetMessageMetadata. Right after
// Reset all four numbers are zero and the result is true, so the answer means something only once
// the metadata of a message is set.
bool EventStreamHandler::IsMessageCompleted() const {
  return m_message.GetHeadersLength() == m_headersBytesReceived &&
         m_message.GetPayloadLength() == m_payloadBytesReceived;
}

void EventStreamHandler::SetMessageMetadata(size_t totalLength, size_t headersLength, size_t payloadLength) {
  m_message.SetTotalLength(totalLength);
  m_message.SetHeadersLength(static_cast<uint32_t>(headersLength));
  m_message.SetPayloadLength(payloadLength);
  m_message.ReservePayload(totalLength);
  // The 16 bytes are the part of a message that is neither headers nor payload. A mismatch is only
  // logged; the lengths stored above stay in use.
  if (totalLength != headersLength + payloadLength + 16) {
    TAV_LOG_WARN(kHandlerTag, "Message total length mismatch.");
  }
}

void EventStreamHandler::WriteMessageEventPayload(const unsigned char* data, size_t dataLength) {
  m_message.WriteEventPayload(data, dataLength);
  m_payloadBytesReceived += dataLength;
}

// eventHeaderLength must be the encoded size of the whole header, as EncodedHeaderLength computes
// it, not just the size of the value. With a smaller number the count would never reach the
// headers length, and a message without payload would not be recognized as complete.
void EventStreamHandler::InsertMessageEventHeader(const std::string& eventHeaderName, size_t eventHeaderLength,
                                                  const EventHeaderValue& eventHeaderValue) {
  m_message.InsertEventHeader(eventHeaderName, eventHeaderValue);
  m_headersBytesReceived += eventHeaderLength;
}

// ---- EventStreamDecoder ----------------------------------------------------------------------

namespace {
// The bytes a header occupies on the wire: name length, name, type, then the value. Only byte
// buffers and strings carry a two-byte value length; the other types have a fixed width.
size_t EncodedHeaderLength(const tav_event_stream_header_value_pair* header) {
  // The 2 covers one byte for the name length and one for the type. A string header named "id"
  // with the value "abc" takes 2 + 2 = 4 bytes here, then 2 for the value length and 3 for the
  // value in the default branch, 9 in total.
  const size_t base = 2 + static_cast<size_t>(header->header_name_len);
  switch (header->header_value_type) {
    case TAV_EVENT_STREAM_HEADER_BOOL_TRUE:
    // The type itself says true or false, so no value bytes follow.
    case TAV_EVENT_STREAM_HEADER_BOOL_FALSE: return base;
    case TAV_EVENT_STREAM_HEADER_BYTE: return base + 1;
    case TAV_EVENT_STREAM_HEADER_INT16: return base + 2;
    case TAV_EVENT_STREAM_HEADER_INT32: return base + 4;
    case TAV_EVENT_STREAM_HEADER_INT64:
    case TAV_EVENT_STREAM_HEADER_TIMESTAMP: return base + 8;
    case TAV_EVENT_STREAM_HEADER_UUID: return base + 16;
    default: return base + 2 + header->header_value_len;
  }
}
}  // namespace

EventStreamDecoder::EventStreamDecoder(EventStreamHandler* handler) : m_eventStreamHandler(handler) {
  InitDecoder(handler);
}

// Releases only the state of the C decoder. The handler is not deleted here, so its owner has to
// keep it alive for as long as bytes are pumped.
EventStreamDecoder::~EventStreamDecoder() { tav_event_stream_streaming_decoder_clean_up(&m_decoder); }

// The C library takes plain function pointers, which is why the callbacks are static. They reach
// the handler only through the context pointer registered here, and Pump reads the same pointer
// back from user_data.
void EventStreamDecoder::InitDecoder(EventStreamHandler* context) {
  tav_event_stream_streaming_decoder_init(&m_decoder, get_tav_allocator(), onPayloadSegment, onPreludeReceived,
                                          onHeaderReceived, onError, context);
}

void EventStreamDecoder::Pump(const ByteBuffer& data) { Pump(data, data.GetLength()); }

void EventStreamDecoder::Pump(const ByteBuffer& data, size_t length) {
  // The length is capped at the size of the buffer, so a larger argument cannot make the decoder
  // read past its end. A smaller one is normal: EventStreamBuf passes just the part of its buffer
  // that is filled.
  tav_byte_buf bytes = tav_byte_buf_from_array(data.GetUnderlyingData(), std::min(length, data.GetLength()));
  if (tav_event_stream_streaming_decoder_pump(&m_decoder, &bytes) != 0) {
    // Checksum and size failures arrive through onError; malformed headers (name or value length,
    // type, a header past the block) only through the result. Either way the handler ends up failed.
    auto* handler = static_cast<EventStreamHandler*>(m_decoder.user_data);
    // The test on the handler keeps one failure from being reported twice: if onError already ran
    // inside the pump call, the handler no longer tests true and OnEvent is not called again.
    if (handler != nullptr && *handler) {
      onError(&m_decoder, &m_decoder.prelude, tav_last_error(), nullptr, handler);
    }
  }
}

void EventStreamDecoder::Reset() {
  if (m_eventStreamHandler != nullptr) m_eventStreamHandler->Reset();
}

void EventStreamDecoder::ResetEventStreamHandler(EventStreamHandler* handler) { InitDecoder(handler); }

// Ends a message on the library's final-segment flag, not on the byte count. A message whose
// payload length is zero is finished by onHeaderReceived or onPreludeReceived instead.
void EventStreamDecoder::onPayloadSegment(tav_event_stream_streaming_decoder*, tav_byte_buf* payload,
                                          int8_t isFinalSegment, void* context) {
  auto* handler = static_cast<EventStreamHandler*>(context);
  if (handler == nullptr) {
    TAV_LOG_ERROR(kDecoderTag, "Payload received, but handler is null.");
    return;
  }
  handler->WriteMessageEventPayload(payload->buffer, payload->len);
  if (isFinalSegment == 1) {
    // OnEvent has to come before Reset, because Reset wipes the message that OnEvent is meant to
    // look at.
    handler->OnEvent();
    handler->Reset();
  }
}

void EventStreamDecoder::onPreludeReceived(tav_event_stream_streaming_decoder*,
                                           tav_event_stream_message_prelude* prelude, void* context) {
  auto* handler = static_cast<EventStreamHandler*>(context);
  if (handler == nullptr) return;
  // Starts each message from a clean state. This matters after an error, since onError leaves the
  // failure flag and its payload text in place.
  handler->Reset();
  if (prelude->total_len < prelude->headers_len + 16) {
    return;
  }
  // What remains after the headers and the 16 fixed bytes is payload: a total of 100 with 30 bytes
  // of headers leaves 54.
  handler->SetMessageMetadata(prelude->total_len, prelude->headers_len, prelude->total_len - prelude->headers_len - 16);
  TAV_LOGSTREAM_TRACE(kDecoderTag, "Message received, the expected length of the message is: "
                                       << prelude->total_len << " bytes, and the expected length of the header is: "
                                       << prelude->headers_len << " bytes");
  // A message of exactly 16 bytes has neither headers nor payload, so the metadata alone completes
  // it and it has to be delivered here.
  if (handler->IsMessageCompleted()) {
    handler->OnEvent();
    handler->Reset();
  }
}

void EventStreamDecoder::onHeaderReceived(tav_event_stream_streaming_decoder*, tav_event_stream_message_prelude*,
                                          tav_event_stream_header_value_pair* header, void* context) {
  auto* handler = static_cast<EventStreamHandler*>(context);
  if (handler == nullptr) {
    TAV_LOG_ERROR(kDecoderTag, "Header received, but handler is null.");
    return;
  }
  // The name is built from pointer and length, since header_name is not relied on to be
  // null-terminated.
  const std::string name(header->header_name, header->header_name_len);
  const size_t headerLength = EncodedHeaderLength(header);
  handler->InsertMessageEventHeader(name, headerLength, EventHeaderValue(header));
  // True after the last header of a message without payload. If payload is expected, its byte
  // count is still zero here and onPayloadSegment finishes the message.
  if (handler->IsMessageCompleted()) {
    handler->OnEvent();
    handler->Reset();
  }
}

// Called by the C library and also directly by Pump. The failure flag and the error code are set
// before OnEvent so that the handler can tell an error from a normal message, and any message text
// is appended to the payload for it to read. No Reset follows, so the failure stays visible until
// the next prelude or an explicit Reset.
void EventStreamDecoder::onError(tav_event_stream_streaming_decoder*, tav_event_stream_message_prelude*, int errorCode,
                                 const char* message, void* context) {
  auto* handler = static_cast<EventStreamHandler*>(context);
  if (handler == nullptr) return;
  handler->SetFailure();
  handler->SetInternalError(errorCode);
  // Pump passes null because it has only an error code, and the payload then stays as it was.
  if (message != nullptr) {
    handler->WriteMessageEventPayload(reinterpret_cast<const unsigned char*>(message), strlen(message));
  }
  handler->OnEvent();
}

// ---- EventStreamBuf --------------------------------------------------------------------------

EventStreamBuf::EventStreamBuf(EventStreamDecoder& decoder, size_t bufferLength)
    : m_byteBuffer(bufferLength > 1 ? bufferLength : 2),
      m_bufferLength(bufferLength > 1 ? bufferLength : 2),
      m_decoder(decoder) {
  char* begin = reinterpret_cast<char*>(m_byteBuffer.GetUnderlyingData());
  // The put area ends one byte before the buffer does, so a length of 1024 gives room for 1023
  // characters. A length below 2 would leave no room at all, hence the minimum of 2 in the
  // initializer list.
  setp(begin, begin + m_bufferLength - 1);
  // The get area starts empty, so the first read goes through underflow.
  setg(begin, begin, begin);
}

// Delivers bytes that were written but never flushed. After a failure nothing is pumped, because
// writeToDecoder has already copied the pending block to m_err.
EventStreamBuf::~EventStreamBuf() {
  if (m_decoder) {
    writeToDecoder();
  }
}

// Pumps the pending bytes and rewinds the put pointer only if the decoder is still good. On
// failure the whole block, including any part the decoder had already consumed, is copied to m_err
// for underflow to serve. The put pointer then stays where it is, which is how overflow notices
// the failure.
void EventStreamBuf::writeToDecoder() {
  const size_t pending = static_cast<size_t>(pptr() - pbase());
  if (pending == 0) return;
  m_decoder.Pump(m_byteBuffer, pending);
  if (m_decoder) {
    pbump(-static_cast<int>(pending));
    return;
  }
  m_err.write(pbase(), static_cast<std::streamsize>(pending));
  if (m_err.fail() || m_err.bad()) {
    TAV_LOGSTREAM_ERROR(kBufTag,
                        "Failed to write " << pending << " (eof: " << m_err.eof() << ", bad: " << m_err.bad() << ")");
  }
}

EventStreamBuf::int_type EventStreamBuf::overflow(int_type ch) {
  if (!m_decoder) {
    return traits_type::eof();
  }
  if (pptr() >= epptr()) {
    writeToDecoder();
    // Success would have rewound the put pointer, so an area that is still full means the decoder
    // has just failed. The block is already in m_err, so the space can be reused.
    if (pptr() >= epptr()) {
      TAV_LOGSTREAM_ERROR(kBufTag, "Failed to decode EventStream event on char with int value: " << ch);
      char* begin = reinterpret_cast<char*>(m_byteBuffer.GetUnderlyingData());
      setp(begin, epptr() - 1);
    }
  }
  if (traits_type::eq_int_type(ch, traits_type::eof())) {
    return ch;
  }
  // The area set up above can be empty. With a buffer length of 2, epptr is begin + 1 at first and
  // begin after the reset, so there is no room for the character.
  if (pptr() >= epptr()) {
    return traits_type::eof();
  }
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

// Sends a partly filled buffer on to the decoder, so a flush delivers small messages without
// waiting for overflow. The result is 0 either way; a decoding failure shows in the decoder and
// its handler.
int EventStreamBuf::sync() {
  if (m_decoder) {
    writeToDecoder();
  }
  return 0;
}

// There is something to read only after a failure, so a decoder that is still good gives end of
// file at once. The characters come from m_err, in blocks of at most m_bufferLength.
EventStreamBuf::int_type EventStreamBuf::underflow() {
  if (m_err.eof() || m_err.fail() || m_err.bad() || m_decoder) {
    return traits_type::eof();
  }
  m_err.flush();
  char* begin = reinterpret_cast<char*>(m_byteBuffer.GetUnderlyingData());
  m_err.read(begin, static_cast<std::streamsize>(m_bufferLength));
  // A short read still counts. With 10 bytes in m_err and a buffer of 1024, read sets eof and fail
  // but gcount is 10, so those 10 are served and the next call stops at the check on top.
  const std::streamsize got = m_err.gcount();
  setg(begin, begin, begin + got);
  if (got <= 0) {
    return traits_type::eof();
  }
  return traits_type::to_int_type(*gptr());
}

EventStreamBuf::pos_type EventStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                 std::ios_base::openmode which) {
  off_type target;
  char* begin = reinterpret_cast<char*>(m_byteBuffer.GetUnderlyingData());
  if (dir == std::ios_base::beg) {
    target = off;
  } else if (dir == std::ios_base::end) {
    target = static_cast<off_type>(m_bufferLength) - 1 - off;
  } else if (dir == std::ios_base::cur) {
    // Reading and writing have separate positions, so a relative seek needs exactly one of the two
    // modes. A combined in and out mask gives -1.
    if (which == std::ios_base::out) {
      target = (pptr() - begin) + off;
    } else if (which == std::ios_base::in) {
      target = (gptr() - begin) + off;
    } else {
      return pos_type(off_type(-1));
    }
  } else {
    return pos_type(off_type(-1));
  }
  return seekpos(pos_type(target), which);
}

// A position equal to m_bufferLength is accepted and a larger one gives -1. For reading, the
// position is one within m_err, and the result is what m_err itself reports after the seek.
EventStreamBuf::pos_type EventStreamBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  if (off_type(pos) > static_cast<off_type>(m_bufferLength)) {
    return pos_type(off_type(-1));
  }
  if (which == std::ios_base::in) {
    m_err.seekg(pos);
    return m_err.tellg();
  }
  if (which == std::ios_base::out) {
    return pos;
  }
  return pos_type(off_type(-1));
}

}  // namespace Event
}  // namespace Utils
}  // namespace Tav
