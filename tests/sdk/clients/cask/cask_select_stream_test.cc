// The select operation's event stream decoded from byte fixtures into the request's handler: events
// in order, statistics and progress payloads, records moved out unchanged, service errors mapped to
// the object store's codes, and framing failures reported through the error callback.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tav/cask/cask_errors.h>
#include <tav/cask/model/select_object_content_event_stream.h>
#include <tav/cask/model/select_object_content_request.h>
#include <tav/checksums/crc.h>
#include <tav/core/utils/array.h>
#include <tav/core/utils/logging/log_system_interface.h>
#include <tav/core/utils/logging/tav_logging.h>

namespace {

using namespace Tav::Cask::Model;
using Tav::Cask::CaskErrors;

// Writes the most significant byte first, the order the framing uses for its integers: 16 becomes
// the bytes 0, 0, 0, 16.
void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The last argument is the starting value of the checksum; zero begins a fresh one over the whole
// string.
uint32_t Crc(const std::string& bytes) {
  return tav_checksums_crc32(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()), 0);
}

// One message: prelude (total and header lengths, their CRC), string headers, payload, message CRC.
std::string Message(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& payload) {
  // Each header is a one-byte name length, the name, a type byte, a two-byte length and the value.
  // Names must stay within 255 bytes and values within 65535. For example, ":event-type" with the
  // value "End" takes 1 + 11 + 1 + 2 + 3 = 18 bytes.
  std::string block;
  for (const auto& h : headers) {
    block += static_cast<char>(h.first.size());
    block += h.first;
    block += static_cast<char>(7);  // string
    block += static_cast<char>((h.second.size() >> 8) & 0xFF);
    block += static_cast<char>(h.second.size() & 0xFF);
    block += h.second;
  }
  std::string message;
  // The 16 covers the two lengths and the prelude checksum, 12 bytes, plus the 4 bytes of the
  // closing checksum. A message with no headers and no payload is exactly 16 bytes long.
  PutU32(message, static_cast<uint32_t>(16 + block.size() + payload.size()));
  PutU32(message, static_cast<uint32_t>(block.size()));
  // The checksum is computed before anything is appended, so it covers just the 8 bytes of the two
  // lengths.
  PutU32(message, Crc(message));
  message += block + payload;
  // This one covers everything so far, including the prelude's own checksum, so it must come last.
  PutU32(message, Crc(message));
  return message;
}

std::string Event(const std::string& type, const std::string& payload) {
  return Message({{":message-type", "event"}, {":event-type", type}}, payload);
}

// Callbacks turn each event into a short string, so comparing one vector checks order and content
// together.
struct Seen {
  std::vector<std::string> events;
  std::vector<Tav::Client::TAVError<CaskErrors>> errors;
};

// The lambdas hold a reference to seen, so it must stay alive for as long as the request is
// pumped. Call this before Pump, or the default callbacks run instead.
void Listen(SelectObjectContentRequest& request, Seen& seen) {
  SelectObjectContentHandler handler;
  handler.SetInitialResponseCallback(
      [&seen](const SelectObjectContentInitialResponse&) { seen.events.push_back("initial"); });
  handler.SetRecordsEventCallback([&seen](const RecordsEvent& e) {
    seen.events.push_back("records:" + std::string(e.GetPayload().begin(), e.GetPayload().end()));
  });
  handler.SetStatsEventCallback([&seen](const StatsEvent& e) {
    // The suffix marks a missing BytesProcessed, which a bare number could not tell apart from
    // zero.
    seen.events.push_back("stats:" + std::to_string(e.GetDetails().GetBytesScanned()) + "/" +
                          std::to_string(e.GetDetails().GetBytesReturned()) +
                          (e.GetDetails().BytesProcessedHasBeenSet() ? "" : " (no processed)"));
  });
  handler.SetProgressEventCallback([&seen](const ProgressEvent& e) {
    seen.events.push_back("progress:" + std::to_string(e.GetDetails().GetBytesProcessed()));
  });
  handler.SetContinuationEventCallback([&seen] { seen.events.push_back("cont"); });
  handler.SetEndEventCallback([&seen] { seen.events.push_back("end"); });
  handler.SetOnErrorCallback([&seen](const Tav::Client::TAVError<CaskErrors>& e) { seen.errors.push_back(e); });
  request.SetEventStreamHandler(handler);
}

// The last piece may be shorter, since substr stops at the end of the string. The piece size must
// not be zero, or the loop would never advance.
void Pump(SelectObjectContentRequest& request, const std::string& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const std::string part = bytes.substr(at, piece);
    request.GetEventStreamDecoder().Pump(
        Tav::Utils::ByteBuffer(reinterpret_cast<const unsigned char*>(part.data()), part.size()));
  }
}

TEST(CaskSelectStreamTest, EventsReachTheirCallbacksInOrder) {
  // The byte count is larger than 32 bits can hold, and one Records event has an empty payload,
  // which must still be reported.
  const std::string stream =
      Event("initial-response", "<InitialResponse/>") + Event("Records", "1,a\n2,b\n") + Event("Records", "") +
      Event("Stats", "<Stats><BytesScanned>12345678901</BytesScanned><BytesReturned>9</BytesReturned></Stats>") +
      Event("Progress", "<Progress><BytesProcessed>7</BytesProcessed></Progress>") + Event("Cont", "") +
      // Dropped without a callback: another letter case, a statistics payload that is not XML, no
      // event type, no message type.
      Event("records", "x") + Event("Stats", "<Stats>") + Message({{":message-type", "event"}}, "y") + Message({}, "") +
      Event("End", "");
  // The whole stream at once, single bytes and pieces of seven must give the same events, so the
  // decoder has to keep partial messages between calls. Each round starts with a new request and a
  // new record.
  for (size_t piece : {stream.size(), size_t{1}, size_t{7}}) {
    SelectObjectContentRequest request;
    Seen seen;
    Listen(request, seen);
    Pump(request, stream, piece);
    // Eleven messages go in and seven callbacks come out; the other four are dropped and do not
    // surface as errors either.
    EXPECT_EQ((std::vector<std::string>{"initial", "records:1,a\n2,b\n",
                                        "records:", "stats:12345678901/9 (no processed)", "progress:7", "cont", "end"}),
              seen.events)
        << "pieces of " << piece;
    EXPECT_TRUE(seen.errors.empty());
  }
}

TEST(CaskSelectStreamTest, ServiceErrorsAreMappedToTheObjectStoresCodes) {
  SelectObjectContentRequest request;
  Seen seen;
  Listen(request, seen);
  // Three failures are sent but only two are reported: the one that carries neither an error code
  // nor an exception type is dropped. The message text comes from the header, not from the
  // payload.
  Pump(request,
       Message({{":message-type", "error"}, {":error-code", "NoSuchKey"}, {":error-message", "gone"}}, "ignored") +
           Message({{":message-type", "exception"}, {":exception-type", "Flurb"}}, "") +
           Message({{":message-type", "error"}, {":error-message", "no code"}}, "") + Event("End", ""),
       64);
  ASSERT_EQ(2u, seen.errors.size());
  EXPECT_EQ(CaskErrors::NO_SUCH_KEY, seen.errors[0].GetErrorType());
  EXPECT_EQ("NoSuchKey", seen.errors[0].GetExceptionName());
  EXPECT_EQ("gone", seen.errors[0].GetMessage());
  // A name with no matching code gets the number 100, as the framing failure does further down.
  EXPECT_EQ(100, static_cast<int>(seen.errors[1].GetErrorType()));
  EXPECT_EQ("Flurb", seen.errors[1].GetExceptionName());
  // The second failure carried no message, so its name appears in both places of the text.
  EXPECT_EQ("Unable to parse ExceptionName: Flurb Message: Flurb", seen.errors[1].GetMessage());
  EXPECT_FALSE(seen.errors[0].ShouldRetry());
  // The stream goes on after an error.
  EXPECT_EQ((std::vector<std::string>{"end"}), seen.events);
}

// Reports the Trace level so that no line is held back by its level, and keeps the lines in memory
// for comparison.
class RecordingLog : public Tav::Utils::Logging::LogSystemInterface {
 public:
  Tav::Utils::Logging::LogLevel GetLogLevel() const override { return Tav::Utils::Logging::LogLevel::Trace; }
  void Log(Tav::Utils::Logging::LogLevel, const char* tag, const char* format, ...) override {
    char text[512];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts longer text to 511 characters and always ends it with a null.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Add(tag, text);
  }
  void LogStream(Tav::Utils::Logging::LogLevel, const char* tag, const Tav::OStringStream& stream) override {
    Add(tag, stream.str());
  }
  void Flush() override {}
  // The handler's own lines.
  void Add(const std::string& tag, const std::string& text) {
    // Other parts of the library write to the same log, so without this filter the exact
    // comparison of lines would not hold.
    if (tag == SELECTOBJECTCONTENT_HANDLER_CLASS_TAG) lines.push_back(text);
  }
  std::vector<std::string> lines;
};

TEST(CaskSelectStreamTest, DefaultCallbacksAndDroppedMessagesWriteTheirLogLines) {
  // The test keeps its own shared pointer, so the lines can still be read after logging has been
  // shut down.
  auto log = std::make_shared<RecordingLog>();
  Tav::Utils::Logging::InitializeTAVLogging(log);
  // No handler is set on this request, so the callbacks that run are the defaults, which write a
  // log line each.
  SelectObjectContentRequest request;
  Pump(request,
       Event("Records", "r") + Event("Stats", "<Stats/>") + Event("Progress", "<Progress/>") + Event("Cont", "") +
           Event("End", "") + Event("records", ""),
       1000);
  // The log is shared by the whole process; shutting it down before the check keeps later tests
  // from writing into it.
  Tav::Utils::Logging::ShutdownTAVLogging();
  EXPECT_EQ(
      (std::vector<std::string>{"RecordsEvent received.", "StatsEvent received.", "ProgressEvent received.",
                                "ContinuationEvent received.", "EndEvent received.", "Unexpected event type: records"}),
      log->lines);
}

TEST(CaskSelectStreamTest, FramingFailureReachesTheErrorCallback) {
  std::string bad = Event("Records", "payload");
  // Bytes 0 to 7 hold the two lengths and 8 to 11 their checksum. Flipping bits in byte 9 leaves
  // the lengths intact, so the checksum comparison is what fails.
  bad[9] ^= 0x5A;  // the prelude's checksum
  SelectObjectContentRequest request;
  Seen seen;
  Listen(request, seen);
  Pump(request, bad, bad.size());
  ASSERT_EQ(1u, seen.errors.size());
  EXPECT_EQ(100, static_cast<int>(seen.errors[0].GetErrorType()));
  EXPECT_EQ("EventStreamPreludeChecksumFailure", seen.errors[0].GetExceptionName());
  // The message is rejected as a whole: its Records callback never runs.
  EXPECT_TRUE(seen.events.empty());
}

}  // namespace
