// The select operation's event stream: the handler that turns each decoded message into one typed
// event for one of seven callbacks, and the pair of handler and decoder that a select request owns.
// All of it runs on the thread that writes the reply body into the decoder; nothing here locks.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <tav/cask/cask_errors.h>
#include <tav/cask/model/progress_event.h>
#include <tav/cask/model/select_object_content_initial_response.h>
#include <tav/cask/model/stats_event.h>
#include <tav/core/utils/event/event_stream_decoder.h>
#include <tav/core/utils/event/event_stream_handler.h>

namespace Tav {
namespace Cask {
namespace Model {

extern const char SELECTOBJECTCONTENT_HANDLER_CLASS_TAG[];

// The records of a select run: the message payload, unchanged.
class RecordsEvent {
 public:
  RecordsEvent() = default;
  explicit RecordsEvent(std::vector<unsigned char>&& payload) : m_payload(std::move(payload)) {}

  const std::vector<unsigned char>& GetPayload() const { return m_payload; }
  std::vector<unsigned char>&& GetPayloadWithOwnership() { return std::move(m_payload); }
  void SetPayload(std::vector<unsigned char>&& payload) { m_payload = std::move(payload); }

 private:
  std::vector<unsigned char> m_payload;
};

class SelectObjectContentHandler : public Tav::Utils::Event::EventStreamHandler {
 public:
  using InitialResponseCallback = std::function<void(const SelectObjectContentInitialResponse&)>;
  using RecordsEventCallback = std::function<void(const RecordsEvent&)>;
  using StatsEventCallback = std::function<void(const StatsEvent&)>;
  using ProgressEventCallback = std::function<void(const ProgressEvent&)>;
  using ContinuationEventCallback = std::function<void()>;
  using EndEventCallback = std::function<void()>;
  using ErrorCallback = std::function<void(const Tav::Client::TAVError<CaskErrors>&)>;

  // Every callback starts as a default that writes one Trace line and does nothing else.
  SelectObjectContentHandler();

  void OnEvent() override;

  // A replacement must be callable; an empty function is ignored.
  void SetInitialResponseCallback(const InitialResponseCallback& callback);
  void SetRecordsEventCallback(const RecordsEventCallback& callback);
  void SetStatsEventCallback(const StatsEventCallback& callback);
  void SetProgressEventCallback(const ProgressEventCallback& callback);
  void SetContinuationEventCallback(const ContinuationEventCallback& callback);
  void SetEndEventCallback(const EndEventCallback& callback);
  void SetOnErrorCallback(const ErrorCallback& callback);

 private:
  void HandleEventInMessage();
  void HandleErrorInMessage();
  void MarshallError(const std::string& errorCode, const std::string& errorMessage);

  InitialResponseCallback m_onInitialResponse;
  RecordsEventCallback m_onRecordsEvent;
  StatsEventCallback m_onStatsEvent;
  ProgressEventCallback m_onProgressEvent;
  ContinuationEventCallback m_onContinuationEvent;
  EndEventCallback m_onEndEvent;
  ErrorCallback m_onError;
};

// A handler and a decoder bound to it, as a select request holds them. A copy has its own handler
// (with the same callbacks) and its own decoder bound to that copy.
class SelectObjectContentEventStream {
 public:
  using Handler = SelectObjectContentHandler;

  SelectObjectContentEventStream() : m_decoder(&m_handler) {}
  SelectObjectContentEventStream(const SelectObjectContentEventStream& other)
      : m_handler(other.m_handler), m_decoder(&m_handler) {}
  SelectObjectContentEventStream& operator=(const SelectObjectContentEventStream& other) {
    if (this != &other) SetHandler(other.m_handler);
    return *this;
  }

  const Handler& GetHandler() const { return m_handler; }
  Handler& GetHandler() { return m_handler; }
  // Takes the handler's callbacks and starts the decoder afresh on it.
  void SetHandler(const Handler& handler) {
    m_handler = handler;
    m_decoder.ResetEventStreamHandler(&m_handler);
  }
  Tav::Utils::Event::EventStreamDecoder& GetDecoder() { return m_decoder; }

 private:
  Handler m_handler;
  Tav::Utils::Event::EventStreamDecoder m_decoder;
};

}  // namespace Model
}  // namespace Cask
}  // namespace Tav
