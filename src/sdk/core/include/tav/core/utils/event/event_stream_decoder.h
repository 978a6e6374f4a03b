// Feeds body bytes through the runtime's streaming decoder into an EventStreamHandler; all
// callbacks and OnEvent run on the pumping thread before Pump returns.
#pragma once

#include <tav/event-stream/event_stream.h>
#include <tav/core/utils/array.h>
#include <tav/core/utils/event/event_stream_handler.h>

namespace Tav {
namespace Utils {
namespace Event {

class EventStreamDecoder {
 public:
  explicit EventStreamDecoder(EventStreamHandler* handler);
  ~EventStreamDecoder();
  EventStreamDecoder(const EventStreamDecoder&) = delete;
  EventStreamDecoder& operator=(const EventStreamDecoder&) = delete;

  void Pump(const ByteBuffer& data);
  void Pump(const ByteBuffer& data, size_t length);
  // Resets the handler given at construction.
  void Reset();
  // Starts the runtime decoder again with the new handler as context.
  void ResetEventStreamHandler(EventStreamHandler* handler);
  // True while the handler is not failed.
  explicit operator bool() const { return m_eventStreamHandler != nullptr && static_cast<bool>(*m_eventStreamHandler); }

 private:
  void InitDecoder(EventStreamHandler* context);
  static void onPayloadSegment(tav_event_stream_streaming_decoder* decoder, tav_byte_buf* payload,
                               int8_t isFinalSegment, void* context);
  static void onPreludeReceived(tav_event_stream_streaming_decoder* decoder, tav_event_stream_message_prelude* prelude,
                                void* context);
  static void onHeaderReceived(tav_event_stream_streaming_decoder* decoder, tav_event_stream_message_prelude* prelude,
                               tav_event_stream_header_value_pair* header, void* context);
  static void onError(tav_event_stream_streaming_decoder* decoder, tav_event_stream_message_prelude* prelude,
                      int errorCode, const char* message, void* context);

  tav_event_stream_streaming_decoder m_decoder;
  EventStreamHandler* m_eventStreamHandler;
};

}  // namespace Event
}  // namespace Utils
}  // namespace Tav
