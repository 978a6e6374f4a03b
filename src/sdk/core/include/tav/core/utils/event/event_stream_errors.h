// Event-stream decoding errors (numerically the runtime event-stream library's codes).
#pragma once

#include <cstdint>

#include <tav/core/client/tav_error.h>

namespace Tav {
namespace Utils {
namespace Event {

enum class EventStreamErrors : int32_t {
  EVENT_STREAM_NO_ERROR = 0,
  EVENT_STREAM_BUFFER_LENGTH_MISMATCH = 4096,
  EVENT_STREAM_INSUFFICIENT_BUFFER_LEN,
  EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED,
  EVENT_STREAM_PRELUDE_CHECKSUM_FAILURE,
  EVENT_STREAM_MESSAGE_CHECKSUM_FAILURE,
  EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN,
  EVENT_STREAM_MESSAGE_UNKNOWN_HEADER_TYPE,
  EVENT_STREAM_MESSAGE_PARSER_ILLEGAL_STATE,
};

namespace EventStreamErrorsMapper {
// "EventStreamNoError", "EventStreamBufferLengthMismatch", ...; "EventStreamUnknownError" otherwise.
const char* GetNameForError(EventStreamErrors error);
// The core error for a decoding error: CoreErrors::UNKNOWN, the error's name as exception name, an
// empty message, not retryable.
Client::TAVError<Client::CoreErrors> GetTavErrorForEventStreamError(EventStreamErrors error);
}  // namespace EventStreamErrorsMapper

}  // namespace Event
}  // namespace Utils
}  // namespace Tav
