// Event-stream messages decoded through the runtime decoder into a handler, via the stream buffer,
// including delivery points, corruption and the name tables.
#include <gtest/gtest.h>

#include <tav/checksums/crc.h>
#include <tav/common/allocator.h>
#include <tav/event-stream/event_stream.h>

#include <tav/core/utils/event/event_stream_buf.h>
#include <tav/core/utils/event/event_stream_decoder.h>

#include "test_support.h"

using namespace Tav::Utils::Event;

namespace {

// Encodes one message with the runtime's encoder.
std::string Encode(const std::vector<std::pair<std::string, std::string>>& stringHeaders, const std::string& payload,
                   bool withInt = false) {
  tav_allocator* allocator = tav_default_allocator();
  tav_array_list headers;
  tav_event_stream_headers_list_init(&headers, allocator);
  for (const auto& h : stringHeaders) {
    // A header name's length travels in one byte, so a name over 255 characters would be cut to a
    // wrong length by the cast; callers keep names short.
    tav_event_stream_add_string_header(&headers, h.first.data(), static_cast<uint8_t>(h.first.size()), h.second.data(),
                                       static_cast<uint16_t>(h.second.size()), 1);
  }
  if (withInt) tav_event_stream_add_int32_header(&headers, "n", 1, -7);
  tav_byte_buf body = tav_byte_buf_from_array(payload.data(), payload.size());
  tav_event_stream_message message;
  // An empty payload is passed as a null pointer, which gives a message with no body at all.
  EXPECT_EQ(0, tav_event_stream_message_init(&message, allocator, &headers, payload.empty() ? nullptr : &body));
  // Copied with an explicit length, because the encoded message contains zero bytes, and before
  // the clean-up below releases the buffer.
  std::string bytes(reinterpret_cast<const char*>(message.message_buffer.buffer), message.message_buffer.len);
  tav_event_stream_message_clean_up(&message);
  tav_event_stream_headers_list_cleanup(&headers);
  return bytes;
}

// Takes a copy of the handler's state at each OnEvent, so that tests can examine every delivery
// after the handler has moved on to another message. Failures arrive through the same call and are
// told apart by the failed flag.
class RecordingHandler : public EventStreamHandler {
 public:
  void OnEvent() override {
    Seen seen;
    seen.failed = IsFailed();
    seen.error = GetInternalError();
    seen.payload = GetEventPayloadAsString();
    for (const auto& h : GetEventHeaders()) {
      // Any header that is not a string is read as an int32, which suffices because Encode adds
      // only these two kinds.
      seen.headers[h.first] = h.second.GetType() == EventHeaderValue::EventHeaderType::STRING
                                  ? h.second.GetEventHeaderValueAsString()
                                  : std::to_string(h.second.GetEventHeaderValueAsInt32());
    }
    events.push_back(seen);
  }
  struct Seen {
    bool failed;
    EventStreamErrors error;
    std::string payload;
    std::map<std::string, std::string> headers;
  };
  std::vector<Seen> events;
};

Tav::Utils::ByteBuffer Bytes(const std::string& s) {
  return Tav::Utils::ByteBuffer(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(EventStreamTest, MessagesAreDeliveredWhenComplete) {
  RecordingHandler handler;
  EventStreamDecoder decoder(&handler);
  // The smallest possible message: 16 bytes of lengths and checksums. It has to be delivered
  // although no header or body byte follows to announce it.
  const std::string empty = Encode({}, "");
  // Headers only, one of them a fixed-width integer (which has no value-length field on the wire).
  const std::string headersOnly = Encode({{":event-type", "Stats"}, {":message-type", "event"}}, "", true);
  const std::string full = Encode({{":event-type", "Records"}}, "a,b,c\n");
  const std::string all = empty + headersOnly + full;
  // Byte by byte: delivery must not depend on how the body arrives.
  for (char c : all) decoder.Pump(Bytes(std::string(1, c)));
  ASSERT_EQ(3u, handler.events.size());
  EXPECT_TRUE(handler.events[0].headers.empty());
  EXPECT_EQ("Stats", handler.events[1].headers[":event-type"]);
  EXPECT_EQ("-7", handler.events[1].headers["n"]);
  EXPECT_EQ("", handler.events[1].payload);
  EXPECT_EQ("a,b,c\n", handler.events[2].payload);
  EXPECT_FALSE(handler.events[2].failed);
  EXPECT_TRUE(static_cast<bool>(decoder));
}

TEST(EventStreamTest, StreamBufferDecodesOnDestructionAndKeepsUndecodedBytes) {
  RecordingHandler handler;
  EventStreamDecoder decoder(&handler);
  const std::string message = Encode({{":event-type", "End"}}, "");
  {
    EventDecoderStream stream(decoder, DEFAULT_BUF_SIZE);
    stream << message;  // fewer than 1023 bytes: still buffered
    EXPECT_TRUE(handler.events.empty());
  }
  // Destroying the stream hands the buffered rest to the decoder; a message shorter than the
  // buffer would otherwise stay undecoded.
  ASSERT_EQ(1u, handler.events.size());

  // A corrupted message fails the handler; writes then fail and the raw bytes read back.
  std::string corrupt = Encode({{":event-type", "Records"}}, std::string(3000, 'x'));
  // Bytes 0 to 3 hold the total length, 4 to 7 the header length and 8 to 11 their checksum.
  // Changing byte 9 leaves both lengths plausible, so it is the checksum comparison that fails.
  corrupt[9] ^= 0x5A;  // the prelude checksum
  RecordingHandler failing;
  EventStreamDecoder failingDecoder(&failing);
  // The message is over 3000 bytes and the buffer only 64, so decoding starts inside write() and
  // the failure shows while the stream is still open.
  EventDecoderStream stream(failingDecoder, 64);
  stream.write(corrupt.data(), static_cast<std::streamsize>(corrupt.size()));
  EXPECT_FALSE(static_cast<bool>(failingDecoder));
  // This has to stop the test if it fails, since back() on an empty vector is undefined.
  ASSERT_FALSE(failing.events.empty());
  EXPECT_TRUE(failing.events.back().failed);
  EXPECT_EQ(EventStreamErrors::EVENT_STREAM_PRELUDE_CHECKSUM_FAILURE, failing.events.back().error);
  EXPECT_TRUE(stream.bad());
  stream.clear();
  std::string raw((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(raw.empty());
  // Where the undecoded bytes begin depends on the buffering, so the check asks only that the
  // first ten occur somewhere in the original message.
  EXPECT_NE(std::string::npos, corrupt.find(raw.substr(0, 10)));

  // A failed decoder stays failed until it is reset; afterwards it reports itself usable again.
  failingDecoder.Reset();
  EXPECT_TRUE(static_cast<bool>(failingDecoder));
}

TEST(EventStreamTest, MalformedHeadersFailTheHandler) {
  // Failures the runtime decoder reports only through its result (no error callback) still fail the
  // handler, with the runtime's code: here a string value of 32768 bytes, which the builders refuse.
  const std::string block = std::string("\x01s\x07\x80\x00", 5) + std::string(32768, 'v');
  // The header block above has 32773 bytes: name length 1, the name s, type 7 for a string, the
  // length 0x8000 = 32768, and the value. Its first part is built with an explicit size of 5
  // because its last byte is zero.
  std::vector<uint8_t> bytes;
  auto putBe32 = [&bytes](uint32_t v) {
    // Most significant byte first: 32789 (0x8015) is appended as 00 00 80 15. The shift has to be
    // signed, or the loop would never end.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
  };
  // The 16 bytes beyond the headers are two lengths and two checksums of four bytes each; there is
  // no payload.
  putBe32(static_cast<uint32_t>(16 + block.size()));
  putBe32(static_cast<uint32_t>(block.size()));
  // Covers just the two lengths, so it has to be computed after both and before anything else is
  // appended.
  putBe32(tav_checksums_crc32(bytes.data(), 8, 0));
  bytes.insert(bytes.end(), block.begin(), block.end());
  // The closing checksum covers everything before it, the prelude checksum included. The argument
  // is evaluated before putBe32 appends, so the checksum does not cover itself.
  putBe32(tav_checksums_crc32(bytes.data(), static_cast<int>(bytes.size()), 0));

  RecordingHandler handler;
  EventStreamDecoder decoder(&handler);
  decoder.Pump(Tav::Utils::ByteBuffer(bytes.data(), bytes.size()));
  EXPECT_FALSE(static_cast<bool>(decoder));
  // One bad message must produce one failure event, not a second for the same error.
  ASSERT_EQ(1u, handler.events.size());
  EXPECT_TRUE(handler.events[0].failed);
  EXPECT_EQ(static_cast<EventStreamErrors>(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN),
            handler.events[0].error);
}

TEST(EventStreamTest, NameTables) {
  using Type = EventHeaderValue::EventHeaderType;
  // The names are not symmetric: parsing accepts BYTE_BUFFER, while printing gives BYTE_BUF, which
  // does not parse back.
  EXPECT_EQ(Type::BYTE_BUF, EventHeaderValue::GetEventHeaderTypeForName("BYTE_BUFFER"));
  EXPECT_EQ(Type::UNKNOWN, EventHeaderValue::GetEventHeaderTypeForName("BYTE_BUF"));
  EXPECT_EQ("BYTE_BUF", EventHeaderValue::GetNameForEventHeaderType(Type::BYTE_BUF));
  EXPECT_EQ("UNKNOWN", EventHeaderValue::GetNameForEventHeaderType(static_cast<Type>(42)));
  EXPECT_EQ(Type::TIMESTAMP, EventHeaderValue::GetEventHeaderTypeForName("TIMESTAMP"));
  // This is the name of the header that carries the type, not one of its values, so the lookup
  // finds nothing.
  EXPECT_EQ(Message::MessageType::UNKNOWN, Message::GetMessageTypeForName(":message-type"));
  EXPECT_EQ(Message::MessageType::EXCEPTION, Message::GetMessageTypeForName("exception"));
  EXPECT_EQ("application/octet-stream", Message::GetNameForContentType(Message::ContentType::APPLICATION_OCTET_STREAM));
  EXPECT_EQ(Message::ContentType::TEXT_PLAIN, Message::GetContentTypeForName("text/plain"));
  // The enum shares its numbers with the runtime's error codes, so a code can be cast straight to
  // it; a number without a name, such as 5000, gets the fallback text.
  EXPECT_STREQ("EventStreamPreludeChecksumFailure",
               EventStreamErrorsMapper::GetNameForError(static_cast<EventStreamErrors>(4099)));
  EXPECT_STREQ("EventStreamUnknownError",
               EventStreamErrorsMapper::GetNameForError(static_cast<EventStreamErrors>(5000)));

  TavTest::ScopedCapture log;
  // Asking for the wrong type does not throw: it logs the mismatch and returns an empty string.
  EXPECT_EQ("", EventHeaderValue(int32_t(5)).GetEventHeaderValueAsString());
  EXPECT_TRUE(log->Contains("Expected event header type is STRING, but encountered INT32"));
  EXPECT_EQ("s", EventHeaderValue(std::string("s")).GetEventHeaderValueAsString());
}

TEST(EventStreamTest, DecodingErrorsBecomeUnspecificCoreErrors) {
  const std::pair<int, const char*> cases[] = {{4099, "EventStreamPreludeChecksumFailure"},
                                               {4100, "EventStreamMessageChecksumFailure"},
                                               {0, "EventStreamNoError"},
                                               {5000, "EventStreamUnknownError"}};
  for (const auto& [code, name] : cases) {
    // Even code 0 turns into an UNKNOWN error, so the result cannot show whether anything failed.
    // The cause survives only in the exception name, and the response code of -1 is no HTTP
    // status.
    const auto error = EventStreamErrorsMapper::GetTavErrorForEventStreamError(static_cast<EventStreamErrors>(code));
    EXPECT_EQ(Tav::Client::CoreErrors::UNKNOWN, error.GetErrorType()) << code;
    EXPECT_EQ(100, static_cast<int>(error.GetErrorType()));
    EXPECT_EQ(name, error.GetExceptionName()) << code;
    EXPECT_EQ("", error.GetMessage()) << code;
    EXPECT_FALSE(error.ShouldRetry()) << code;
    EXPECT_EQ(-1, static_cast<int>(error.GetResponseCode())) << code;
  }
}

}  // namespace
