// The select event stream's handler: classifies each complete message by its headers.
#include <tav/cask/model/select_object_content_event_stream.h>

#include <sstream>

#include <tav/cask/cask_error_marshaller.h>
#include <tav/cask/model/select_object_content_event_type.h>
#include <tav/core/utils/event/event_message.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/xml/xml_serializer.h>

namespace Tav {
namespace Cask {
namespace Model {

// Tags each log line this handler writes, so one filter on the tag finds them all.
const char SELECTOBJECTCONTENT_HANDLER_CLASS_TAG[] = "SelectObjectContentHandler";

namespace {

using Tav::Utils::Event::EventHeaderValueCollection;

// The text of a header, or null when the message lacks it.
const Tav::Utils::Event::EventHeaderValue* Header(const EventHeaderValueCollection& headers, const char* name) {
  // A single lookup gives both the test and the value. The pointer leads into the collection
  // itself, so it may be used only while that collection lives and keeps the entry.
  const auto found = headers.find(name);
  return found == headers.end() ? nullptr : &found->second;
}

}  // namespace

// Gives each callback a logging default. The dispatch code below calls the callbacks without
// testing them, so a callback added later needs a default here too.
SelectObjectContentHandler::SelectObjectContentHandler() {
  m_onInitialResponse = [](const SelectObjectContentInitialResponse&) {
    TAV_LOGSTREAM_TRACE(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG, "SelectObjectContent initial response received.");
  };
  m_onRecordsEvent = [](const RecordsEvent&) {
    TAV_LOGSTREAM_TRACE(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG, "RecordsEvent received.");
  };
  m_onStatsEvent = [](const StatsEvent&) {
    TAV_LOGSTREAM_TRACE(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG, "StatsEvent received.");
  };
  m_onProgressEvent = [](const ProgressEvent&) {
    TAV_LOGSTREAM_TRACE(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG, "ProgressEvent received.");
  };
  m_onContinuationEvent = []() {
    TAV_LOGSTREAM_TRACE(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG, "ContinuationEvent received.");
  };
  m_onEndEvent = []() { TAV_LOGSTREAM_TRACE(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG, "EndEvent received."); };
  // The failed-stream branch of OnEvent writes no log line of its own, so with this default in
  // place such a failure shows only at trace level.
  m_onError = [](const Tav::Client::TAVError<CaskErrors>& error) {
    TAV_LOGSTREAM_TRACE(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG, "Cask Errors received, " << error);
  };
}

// An empty callback is ignored and the one already in place stays, which keeps the member
// callable. A caller therefore cannot switch a callback off by passing an empty one; a function
// that does nothing has that effect. The other setters follow the same rule.
void SelectObjectContentHandler::SetInitialResponseCallback(const InitialResponseCallback& callback) {
  if (callback) m_onInitialResponse = callback;
}
void SelectObjectContentHandler::SetRecordsEventCallback(const RecordsEventCallback& callback) {
  if (callback) m_onRecordsEvent = callback;
}
void SelectObjectContentHandler::SetStatsEventCallback(const StatsEventCallback& callback) {
  if (callback) m_onStatsEvent = callback;
}
void SelectObjectContentHandler::SetProgressEventCallback(const ProgressEventCallback& callback) {
  if (callback) m_onProgressEvent = callback;
}
void SelectObjectContentHandler::SetContinuationEventCallback(const ContinuationEventCallback& callback) {
  if (callback) m_onContinuationEvent = callback;
}
void SelectObjectContentHandler::SetEndEventCallback(const EndEventCallback& callback) {
  if (callback) m_onEndEvent = callback;
}
void SelectObjectContentHandler::SetOnErrorCallback(const ErrorCallback& callback) {
  if (callback) m_onError = callback;
}

// Routes one message. A stream failure goes straight to the error callback; otherwise the message
// type header chooses between the event and error handlers, which read further headers of the same
// message.
void SelectObjectContentHandler::OnEvent() {
  // Tested before any header is read, and left by a return, so a failed message is never
  // dispatched as an event as well.
  if (IsFailed()) {
    Tav::Client::TAVError<Tav::Client::CoreErrors> error =
        Tav::Utils::Event::EventStreamErrorsMapper::GetTavErrorForEventStreamError(GetInternalError());
    // The mapper supplies the error type; the payload text then replaces its message, so the
    // callback receives what the stream delivered.
    error.SetMessage(GetEventPayloadAsString());
    m_onError(Tav::Client::TAVError<CaskErrors>(error));
    return;
  }
  const EventHeaderValueCollection& headers = GetEventHeaders();
  const auto* messageType = Header(headers, Tav::Utils::Event::MESSAGE_TYPE_HEADER);
  // Without a type the message cannot be routed. It is logged and dropped, and no callback hears
  // of it, not even the error callback.
  if (messageType == nullptr) {
    TAV_LOGSTREAM_WARN(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG,
                       "Header: " << Tav::Utils::Event::MESSAGE_TYPE_HEADER << " not found in the message.");
    return;
  }
  using MessageType = Tav::Utils::Event::Message::MessageType;
  switch (Tav::Utils::Event::Message::GetMessageTypeForName(messageType->GetEventHeaderValueAsString())) {
    case MessageType::EVENT: HandleEventInMessage(); break;
    case MessageType::ERROR:
    // Both types share one handler because it accepts either an error code header or an exception
    // type header as the error's name.
    case MessageType::EXCEPTION: HandleErrorInMessage(); break;
    default:
      TAV_LOGSTREAM_WARN(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG,
                         "Unexpected message type: " << messageType->GetEventHeaderValueAsString());
      break;
  }
}

// Expects a message whose type was found to be EVENT. The event type header selects the callback,
// and at most one callback runs per message.
void SelectObjectContentHandler::HandleEventInMessage() {
  const EventHeaderValueCollection& headers = GetEventHeaders();
  const auto* eventType = Header(headers, Tav::Utils::Event::EVENT_TYPE_HEADER);
  if (eventType == nullptr) {
    TAV_LOGSTREAM_WARN(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG,
                       "Header: " << Tav::Utils::Event::EVENT_TYPE_HEADER << " not found in the message.");
    return;
  }
  const std::string eventName = eventType->GetEventHeaderValueAsString();
  switch (SelectObjectContentEventMapper::GetSelectObjectContentEventTypeForName(eventName)) {
    case SelectObjectContentEventType::INITIAL_RESPONSE: {
      const auto document = Tav::Utils::Xml::XmlDocument::CreateFromXmlString(GetEventPayloadAsString());
      // A payload that does not parse costs only this message: a warning is logged, the callback
      // is skipped and the error callback is not called. Stats and progress events are treated
      // alike.
      if (!document.WasParseSuccessful()) {
        TAV_LOGSTREAM_WARN(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG,
                           "Unable to generate a proper InitialResponse object from the response in XML format.");
        break;
      }
      m_onInitialResponse(SelectObjectContentInitialResponse(document.GetRootElement()));
      break;
    }
    // The payload is handed on as it is, with no XML parse, so records have no parse failure to
    // handle, unlike the three XML cases.
    case SelectObjectContentEventType::RECORDS: m_onRecordsEvent(RecordsEvent(GetEventPayloadWithOwnership())); break;
    case SelectObjectContentEventType::STATS: {
      const auto document = Tav::Utils::Xml::XmlDocument::CreateFromXmlString(GetEventPayloadAsString());
      if (!document.WasParseSuccessful()) {
        TAV_LOGSTREAM_WARN(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG,
                           "Unable to generate a proper StatsEvent object from the response in XML format.");
        break;
      }
      m_onStatsEvent(StatsEvent(document.GetRootElement()));
      break;
    }
    case SelectObjectContentEventType::PROGRESS: {
      const auto document = Tav::Utils::Xml::XmlDocument::CreateFromXmlString(GetEventPayloadAsString());
      if (!document.WasParseSuccessful()) {
        TAV_LOGSTREAM_WARN(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG,
                           "Unable to generate a proper ProgressEvent object from the response in XML format.");
        break;
      }
      m_onProgressEvent(ProgressEvent(document.GetRootElement()));
      break;
    }
    // This event and the end event pass no argument, and their payload is not looked at.
    case SelectObjectContentEventType::CONT: m_onContinuationEvent(); break;
    case SelectObjectContentEventType::END: m_onEndEvent(); break;
    default: TAV_LOGSTREAM_WARN(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG, "Unexpected event type: " << eventName); break;
  }
}

// Finds a name and a description for the error, letting the exception type header stand in for
// either. With only an exception type "Busy", MarshallError receives "Busy" twice. With no usable
// pair it logs a warning and the error callback is not called.
void SelectObjectContentHandler::HandleErrorInMessage() {
  const EventHeaderValueCollection& headers = GetEventHeaders();
  const auto* code = Header(headers, Tav::Utils::Event::ERROR_CODE_HEADER);
  const auto* exceptionType = Header(headers, Tav::Utils::Event::EXCEPTION_TYPE_HEADER);
  const auto* message = Header(headers, Tav::Utils::Event::ERROR_MESSAGE_HEADER);
  // The order matters: an error code wins when both headers are present, and the exception type is
  // only the fallback.
  if (code == nullptr) code = exceptionType;
  if (code == nullptr) {
    TAV_LOGSTREAM_WARN(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG, "Error type was not found in the event message.");
    return;
  }
  if (message == nullptr) message = exceptionType;
  // Reached with null only when an error code came without a message and without an exception
  // type; a code taken from the exception type always has that same header as its message.
  if (message == nullptr) {
    TAV_LOGSTREAM_WARN(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG, "Error description was not found in the event message.");
    return;
  }
  MarshallError(code->GetEventHeaderValueAsString(), message->GetEventHeaderValueAsString());
}

// Turns a name and a text into a typed error in one of three ways, then reports it through a
// single call of the error callback at the end.
void SelectObjectContentHandler::MarshallError(const std::string& errorCode, const std::string& errorMessage) {
  using Tav::Client::CoreErrors;
  Tav::Client::TAVError<CoreErrors> error;
  // The header was present but held no text. There is no name to look up, so the error is UNKNOWN
  // with the message unchanged.
  if (errorCode.empty()) {
    error = Tav::Client::TAVError<CoreErrors>(CoreErrors::UNKNOWN, "", errorMessage, false);
  } else {
    const Tav::Client::CaskErrorMarshaller marshaller;
    error = marshaller.FindErrorByName(errorCode.c_str());
    if (error.GetErrorType() != CoreErrors::UNKNOWN) {
      TAV_LOGSTREAM_WARN(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG,
                         "Encountered TAVError '" << errorCode << "': " << errorMessage);
      // The lookup goes by name alone and never sees the message, so both texts are filled in here
      // while the type it found is kept.
      error.SetExceptionName(errorCode);
      error.SetMessage(errorMessage);
    } else {
      TAV_LOGSTREAM_WARN(SELECTOBJECTCONTENT_HANDLER_CLASS_TAG,
                         "Encountered Unknown TAVError '" << errorCode << "': " << errorMessage);
      // The name is kept in the text too, so it is not lost. Code "Foo" with message "bar" gives
      // "Unable to parse ExceptionName: Foo Message: bar", marked not retryable.
      error = Tav::Client::TAVError<CoreErrors>(
          CoreErrors::UNKNOWN, errorCode, "Unable to parse ExceptionName: " + errorCode + " Message: " + errorMessage,
          false);
    }
  }
  m_onError(Tav::Client::TAVError<CaskErrors>(error));
}

}  // namespace Model
}  // namespace Cask
}  // namespace Tav
