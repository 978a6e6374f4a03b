// Streaming decoder: the same callbacks whether a stream is fed whole, byte by byte or in uneven
// pieces; values in place or collected; every failure with its code, and no endless loop on a prelude
// whose lengths cannot describe a message.
#include "event_stream_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace es_test;

namespace {

// Records every callback as one line of text.
struct Recorder {
    // Lines in order of arrival. Runs over the same bytes are compared through this list, so it
    // holds nothing that depends on how the input was cut.
    std::vector<std::string> events;
    // Kept apart from `events` because the number of segments follows the cut: a 12-byte payload
    // is one segment when fed whole and twelve when fed byte by byte.
    std::vector<std::string> payload_segments;
    // Payload bytes gathered so far for the current message; emptied again at the final segment.
    std::string payload;
    int errors = 0;
    int error_code = 0;
    std::string error_text;
    std::vector<int> owned;

    // The callbacks are static to fit plain function pointers; `ud` leads back to the Recorder
    // whose address Init registered.
    static void OnPayload(tav_event_stream_streaming_decoder *, tav_byte_buf *seg, int8_t final_segment, void *ud) {
        auto *r = static_cast<Recorder *>(ud);
        std::string bytes(reinterpret_cast<char *>(seg->buffer), seg->len);
        r->payload += bytes;
        r->payload_segments.push_back(bytes);
        // Segments are joined up to the final one, so "ta" and then "il" marked final give the
        // single line "payload tail". Without the clear, the next message's line would begin with
        // this payload.
        if (final_segment) {
            r->events.push_back("payload " + r->payload);
            r->payload.clear();
        }
    }
    static void OnPrelude(tav_event_stream_streaming_decoder *, tav_event_stream_message_prelude *p, void *ud) {
        static_cast<Recorder *>(ud)->events.push_back(
            "prelude " + std::to_string(p->total_len) + " " + std::to_string(p->headers_len));
    }
    static void OnHeader(
        tav_event_stream_streaming_decoder *,
        tav_event_stream_message_prelude *,
        tav_event_stream_header_value_pair *h,
        void *ud) {
        // The name is taken by its length; no terminator is relied on.
        std::string line = "header " + std::string(h->header_name, h->header_name_len) + " " +
                           std::to_string(h->header_value_type) + " ";
        // Strings and byte buffers are reached through a pointer, the other types lie inside the
        // record as wire bytes and are shown in hex: int32 -2 gives "fffffffe". A bool has no
        // value bytes, so its line ends in a space, as in "header t 0 ".
        if (h->header_value_type == TAV_EVENT_STREAM_HEADER_STRING ||
            h->header_value_type == TAV_EVENT_STREAM_HEADER_BYTE_BUF) {
            line += std::string(reinterpret_cast<char *>(h->header_value.variable_len_val), h->header_value_len);
        } else {
            line += Hex(h->header_value.static_val, h->header_value_len);
        }
        static_cast<Recorder *>(ud)->events.push_back(line);
        // Ownership depends on where the input was cut, so it goes into its own list and leaves
        // `events` comparable.
        static_cast<Recorder *>(ud)->owned.push_back(h->value_owned);
    }
    static void OnComplete(tav_event_stream_streaming_decoder *, uint32_t crc, void *ud) {
        static_cast<Recorder *>(ud)->events.push_back("complete " + std::to_string(crc));
    }
    static void OnError(
        tav_event_stream_streaming_decoder *,
        tav_event_stream_message_prelude *,
        int code,
        const char *text,
        void *ud) {
        auto *r = static_cast<Recorder *>(ud);
        ++r->errors;
        r->error_code = code;
        r->error_text = text;
    }
};

class StreamingDecoder : public ::testing::Test {
  protected:
    // The options are filled by position, so the callbacks must stay in this order: payload,
    // prelude, header, complete, error, then the user data. A test that calls Init again cleans up
    // the decoder first.
    void Init(bool with_complete = true) {
        tav_event_stream_streaming_decoder_options options = {
            Recorder::OnPayload,
            Recorder::OnPrelude,
            Recorder::OnHeader,
            with_complete ? Recorder::OnComplete : nullptr,
            Recorder::OnError,
            &rec_,
        };
        tav_event_stream_streaming_decoder_init_from_options(&decoder_, tav_default_allocator(), &options);
    }
    // Tests that clean up inside their loops reach this call with a decoder already cleaned up, so
    // the clean-up has to bear being repeated.
    void TearDown() override { tav_event_stream_streaming_decoder_clean_up(&decoder_); }

    // Feeds `bytes` in pieces of `piece` bytes; answers the first failing pump's result.
    int Feed(const std::vector<uint8_t> &bytes, size_t piece) {
        // `piece` must not be zero, or `pos` would stand still. An empty vector pumps nothing and
        // answers 0, which lets a caller pass an empty remainder.
        for (size_t pos = 0; pos < bytes.size(); pos += piece) {
            // The last piece is cut to what is left: 17 bytes in pieces of 5 go in as 5, 5, 5 and
            // 2.
            tav_byte_buf part = tav_byte_buf_from_array(bytes.data() + pos, std::min(piece, bytes.size() - pos));
            if (tav_event_stream_streaming_decoder_pump(&decoder_, &part)) {
                return -1;
            }
        }
        return 0;
    }

    // Encodes one message with the library's own builder. With headers it holds eleven of them,
    // covering both bools, the fixed-size types, the two variable-length types and an empty
    // string, so a decoder has to pass through every kind of value.
    static std::vector<uint8_t> Build(bool with_headers, const std::string &payload) {
        tav_array_list headers;
        tav_event_stream_headers_list_init(&headers, tav_default_allocator());
        if (with_headers) {
            const uint8_t uuid[16] = {0xde, 0xad, 0xbe, 0xef};
            tav_event_stream_add_bool_header(&headers, "t", 1, 1);
            tav_event_stream_add_bool_header(&headers, "f", 1, 0);
            tav_event_stream_add_byte_header(&headers, "b", 1, -1);
            tav_event_stream_add_int16_header(&headers, "s", 1, 258);
            tav_event_stream_add_int32_header(&headers, "i", 1, -2);
            tav_event_stream_add_int64_header(&headers, "l", 1, 1LL << 40);
            tav_event_stream_add_timestamp_header(&headers, "ts", 2, 1700000000000LL);
            tav_event_stream_add_uuid_header(&headers, "u", 1, uuid);
            tav_event_stream_add_string_header(&headers, ":event-type", 11, "Records", 7, 1);
            tav_event_stream_add_bytebuf_header(&headers, "raw", 3, (uint8_t *)"\x01\x02", 2, 1);
            tav_event_stream_add_string_header(&headers, "empty", 5, "", 0, 1);
        }
        tav_byte_buf p = tav_byte_buf_from_array(payload.data(), payload.size());
        tav_event_stream_message msg;
        tav_event_stream_message_init(&msg, tav_default_allocator(), &headers, &p);
        // The bytes are copied out before the clean-up below releases the message's buffer.
        std::vector<uint8_t> out(msg.message_buffer.buffer, msg.message_buffer.buffer + msg.message_buffer.len);
        tav_event_stream_message_clean_up(&msg);
        tav_event_stream_headers_list_cleanup(&headers);
        return out;
    }

    // The decoder holds this object's address as user data. Tests reset it by assignment, which
    // clears the contents and keeps the address valid.
    Recorder rec_;
    tav_event_stream_streaming_decoder decoder_;
};

TEST_F(StreamingDecoder, SameCallbacksForEveryPieceSize) {
    // Three messages back to back: headers of every type and a payload, an empty message, payload only.
    std::vector<uint8_t> stream = Build(true, "hello, world");
    for (const auto &m : {Build(false, ""), Build(false, "tail")}) {
        stream.insert(stream.end(), m.begin(), m.end());
    }
    Init();
    ASSERT_EQ(0, Feed(stream, stream.size()));
    const auto whole = rec_.events;
    // The empty message in the middle adds no segment.
    ASSERT_EQ(2u, rec_.payload_segments.size()); // one segment per message with a payload
    ASSERT_EQ(
        3, std::count_if(whole.begin(), whole.end(), [](const std::string &e) { return e.rfind("complete", 0) == 0; }));
    // Index 0 is the prelude, then the headers follow in the order Build added them: t, f, b, s,
    // i. That puts "i" at 5 and ":event-type" at 9.
    EXPECT_EQ("header i 4 fffffffe", whole[5]);
    EXPECT_EQ("header :event-type 7 Records", whole[9]);

    for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{13}, size_t{64}}) {
        SCOPED_TRACE(piece);
        // The old decoder is released before Init sets up the same object again; the recorder is
        // emptied so that `events` starts from nothing for this piece size.
        tav_event_stream_streaming_decoder_clean_up(&decoder_);
        rec_ = Recorder();
        Init();
        ASSERT_EQ(0, Feed(stream, piece));
        EXPECT_EQ(whole, rec_.events);
        EXPECT_EQ(0, rec_.errors);
        if (piece == 1) {
            // 12 bytes of "hello, world" and 4 of "tail" make 16.
            EXPECT_EQ(16u, rec_.payload_segments.size()); // one segment per payload byte
        }
    }
}

TEST_F(StreamingDecoder, PreludeWaitsForTheNextByte) {
    auto msg = Build(false, "x");
    Init();
    // The first 12 bytes are the complete prelude: total length, headers length and prelude
    // checksum. Even so no callback comes until a 13th byte is pumped.
    ASSERT_EQ(0, Feed(std::vector<uint8_t>(msg.begin(), msg.begin() + 12), 12));
    EXPECT_TRUE(rec_.events.empty());
    ASSERT_EQ(0, Feed(std::vector<uint8_t>(msg.begin() + 12, msg.end()), 1));
    // 16 bytes of framing and one of payload give 17. `at` throws on an empty list, so a missing
    // callback fails the test instead of reading out of bounds.
    EXPECT_EQ("prelude 17 0", rec_.events.at(0));
}

TEST_F(StreamingDecoder, SplitValueIsCollectedWholeValueIsInPlace) {
    std::vector<uint8_t> headers = {3, 'k', 'e', 'y', 7, 0, 5, 'v', 'a', 'l', 'u', 'e'};
    auto msg = RawMessage(headers, "");
    // 12 bytes of prelude, then 7 for the name length, "key", the type and the two-byte value
    // length, then 2 bytes of the value. The cut falls between "va" and "lue".
    const size_t inside_value = 12 + 7 + 2;
    // The first cut is the whole message, and its second Feed gets nothing. The recorder is not
    // reset between the rounds, so both leave their entries in the same lists.
    for (size_t cut : {msg.size(), inside_value}) {
        Init();
        ASSERT_EQ(0, Feed(std::vector<uint8_t>(msg.begin(), msg.begin() + cut), cut));
        ASSERT_EQ(0, Feed(std::vector<uint8_t>(msg.begin() + cut, msg.end()), msg.size()));
        tav_event_stream_streaming_decoder_clean_up(&decoder_);
    }
    // In place when whole, collected into the decoder's memory when split; the same value either way.
    EXPECT_EQ((std::vector<int>{0, 1}), rec_.owned);
    // A round without payload records three lines: prelude, header, complete. The header lines are
    // therefore at 1 and 4.
    EXPECT_EQ(rec_.events[1], rec_.events[4]);
    EXPECT_EQ("header key 7 value", rec_.events[1]);
}

TEST_F(StreamingDecoder, BoolHeaderIsReportedRightAfterItsType) {
    std::vector<uint8_t> headers = {1, 't', 0, 1, 'u', 4, 0, 0, 0, 9};
    auto msg = RawMessage(headers, "");
    Init();
    // Prelude plus the three bytes 1, 't', 0. The type alone settles a bool, so its callback must
    // not wait for a byte of the next header.
    ASSERT_EQ(0, Feed(std::vector<uint8_t>(msg.begin(), msg.begin() + 12 + 3), 1));
    ASSERT_EQ(2u, rec_.events.size());
    EXPECT_EQ("header t 0 ", rec_.events[1]);
    ASSERT_EQ(0, Feed(std::vector<uint8_t>(msg.begin() + 15, msg.end()), 1));
    EXPECT_EQ("header u 4 00000009", rec_.events[2]);
    EXPECT_TRUE(rec_.payload_segments.empty()); // empty payload: no payload callback
    // The reported checksum covers everything but the 4-byte trailer that holds it.
    EXPECT_EQ("complete " + std::to_string(tav_checksums_crc32(msg.data(), (int)msg.size() - 4, 0)), rec_.events[3]);
}

TEST_F(StreamingDecoder, WithoutOnCompleteAValidMessageDecodes) {
    auto msg = Build(true, "p");
    Init(false);
    EXPECT_EQ(0, Feed(msg, 3));
    // With a completion callback the last line would be "complete ..."; here the payload is the
    // last thing reported.
    EXPECT_EQ("payload p", rec_.events.back());
}

TEST_F(StreamingDecoder, FailuresCarryTheirCodes) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int code;
        // Whether the failure also reaches the error callback. Faults in the prelude or a checksum
        // do; faults inside the header block show up just in the pump's result and the last error.
        bool on_error;
        const char *text_prefix;
    };
    auto good = Build(true, "payload");
    auto bad_prelude = good;
    // Byte 9 lies in the stored prelude checksum, bytes 8 to 11, so the lengths stay as they were.
    bad_prelude[9] ^= 0x10;
    auto bad_payload = good;
    // The last four bytes are the trailer, which makes this the last but one payload byte: the
    // second 'a' of "payload".
    bad_payload[good.size() - 6] ^= 0x01;
    std::vector<Case> cases = {
        {"prelude crc",
         bad_prelude,
         TAV_ERROR_EVENT_STREAM_PRELUDE_CHECKSUM_FAILURE,
         true,
         "CRC Mismatch. prelude_crc was 0x08"},
        {"payload byte",
         bad_payload,
         TAV_ERROR_EVENT_STREAM_MESSAGE_CHECKSUM_FAILURE,
         true,
         "CRC Mismatch. message_crc was 0x08"},
        {"headers over 128 KiB",
         RawMessage({}, "", 131073 + 16, 131073),
         TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED,
         true,
         "Maximum message field size exceeded"},
        {"message over 16 MiB",
         RawMessage({}, "", 16777217, 0),
         TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED,
         true,
         "Maximum message field size exceeded"},
        {"name length 128", RawMessage({128, 'x'}, ""), TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, false, ""},
        {"type 10", RawMessage({1, 'x', 10}, ""), TAV_ERROR_EVENT_STREAM_MESSAGE_UNKNOWN_HEADER_TYPE, false, ""},
        // Headers length 3 ends inside the 6-byte header "x" int16.
        {"header past the block",
         RawMessage({1, 'x', 3, 0, 1, 0}, "", 22, 3),
         TAV_ERROR_EVENT_STREAM_MESSAGE_PARSER_ILLEGAL_STATE,
         false,
         ""},
        // Lengths that cannot describe a message: rejected instead of looping.
        {"total below 16", RawMessage({}, "", 8, 0), TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, true, ""},
        {"total below headers + 16",
         RawMessage({1, 'x', 0}, "abcd", 20, 10),
         TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN,
         true,
         ""},
    };
    for (const auto &c : cases) {
        // Both cuts must give the same code and the same number of error callbacks.
        for (size_t piece : {c.bytes.size(), size_t{1}}) {
            SCOPED_TRACE(std::string(c.what) + " piece " + std::to_string(piece));
            rec_ = Recorder();
            Init();
            EXPECT_EQ(-1, Feed(c.bytes, piece));
            EXPECT_EQ(c.code, tav_last_error());
            EXPECT_EQ(c.on_error ? 1 : 0, rec_.errors);
            if (c.on_error) {
                EXPECT_EQ(c.code, rec_.error_code);
                // Finding the prefix at position 0 means the text starts with it; an empty prefix
                // accepts any text.
                EXPECT_EQ(0u, rec_.error_text.rfind(c.text_prefix, 0)) << rec_.error_text;
            }
            tav_event_stream_streaming_decoder_clean_up(&decoder_);
        }
    }
}

TEST_F(StreamingDecoder, HeadersMayFillTheBodyButNotOneByteMore) {
    // Headers length = total - 16 is a message without payload; total - 15 leaves no room for the
    // trailer and is refused at the prelude. Both fed whole and byte by byte.
    const std::vector<uint8_t> headers = {1, 'x', 0, 1, 'y', 2, 7};
    const auto exact = RawMessage(headers, "");
    ASSERT_EQ(23u, exact.size());
    // Headers length 8 where 23 - 16 leaves room for 7. Both checksums are computed over these
    // fields, so the length check is what refuses it.
    const auto one_over = RawMessage(headers, "", 23, 23 - 15);
    for (size_t piece : {exact.size(), size_t{1}}) {
        SCOPED_TRACE(piece);
        rec_ = Recorder();
        Init();
        ASSERT_EQ(0, Feed(exact, piece));
        EXPECT_EQ(
            (std::vector<std::string>{
                "prelude 23 7",
                "header x 0 ",
                "header y 2 07",
                "complete " + std::to_string(tav_checksums_crc32(exact.data(), 19, 0))}),
            rec_.events);
        EXPECT_TRUE(rec_.payload_segments.empty());
        tav_event_stream_streaming_decoder_clean_up(&decoder_);

        rec_ = Recorder();
        Init();
        EXPECT_EQ(-1, Feed(one_over, piece));
        EXPECT_EQ(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, tav_last_error());
        EXPECT_TRUE(rec_.events.empty()); // no prelude callback for a prelude that cannot describe a message
        EXPECT_EQ(1, rec_.errors);
        tav_event_stream_streaming_decoder_clean_up(&decoder_);
    }
}

TEST_F(StreamingDecoder, VariableValueLimitIsTheWholeMessageReaders) {
    // A string or byte-buffer value of 32767 bytes is read by both readers; 32768 is refused by both
    // with the same code, whether the decoder gets the message whole or byte by byte.
    for (uint8_t type : {uint8_t{TAV_EVENT_STREAM_HEADER_STRING}, uint8_t{TAV_EVENT_STREAM_HEADER_BYTE_BUF}}) {
        for (size_t value_len : {size_t{32767}, size_t{32768}}) {
            SCOPED_TRACE(std::to_string(type) + " " + std::to_string(value_len));
            const bool accepted = value_len <= 32767;
            // Name length, name, type, then the value length with the high byte first: 32767
            // becomes 7f ff, 32768 becomes 80 00.
            std::vector<uint8_t> headers = {
                1, 'v', type, static_cast<uint8_t>(value_len >> 8), static_cast<uint8_t>(value_len)};
            headers.resize(headers.size() + value_len, 'x');
            auto msg = RawMessage(headers, "p");

            tav_event_stream_message whole;
            tav_byte_buf buf = BufOver(msg);
            // Succeeds for both sizes, since the framing and checksums are right; an oversized
            // value is noticed when the headers are read below.
            ASSERT_EQ(0, tav_event_stream_message_from_buffer(&whole, tav_default_allocator(), &buf));
            tav_array_list list;
            ASSERT_EQ(0, tav_event_stream_headers_list_init(&list, tav_default_allocator()));
            EXPECT_EQ(accepted ? 0 : -1, tav_event_stream_message_headers(&whole, &list));
            if (!accepted) {
                EXPECT_EQ(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, tav_last_error());
            }
            EXPECT_EQ(accepted ? 1u : 0u, tav_array_list_length(&list));
            tav_event_stream_headers_list_cleanup(&list);
            tav_event_stream_message_clean_up(&whole);

            for (size_t piece : {msg.size(), size_t{1}}) {
                rec_ = Recorder();
                Init();
                EXPECT_EQ(accepted ? 0 : -1, Feed(msg, piece));
                if (accepted) {
                    // Prelude, header, payload and complete.
                    ASSERT_EQ(4u, rec_.events.size());
                    EXPECT_EQ(
                        std::string("header v ") + std::to_string(type) + " " + std::string(value_len, 'x'),
                        rec_.events[1]);
                } else {
                    EXPECT_EQ(TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN, tav_last_error());
                    EXPECT_EQ(1u, rec_.events.size()); // the prelude, then nothing
                    EXPECT_EQ(0, rec_.errors);
                }
                tav_event_stream_streaming_decoder_clean_up(&decoder_);
            }
        }
    }
}

TEST_F(StreamingDecoder, PreludeMismatchTextShowsBothChecksums) {
    auto msg = Build(false, "");
    // Taken over the two length fields before the stored checksum is overwritten; this is the
    // value the decoder should report as computed.
    const uint32_t right = tav_checksums_crc32(msg.data(), 8, 0);
    PutBe32(msg, 8, 0x1234ABCD);
    Init();
    EXPECT_EQ(-1, Feed(msg, msg.size()));
    char expected[80];
    // The message puts a literal "0x08" before the hex digits, so 1234ABCD appears as
    // 0x081234ABCD. The text takes at most 69 characters and fits the buffer with its terminator.
    snprintf(expected, sizeof(expected), "CRC Mismatch. prelude_crc was 0x081234ABCD, but computed 0x08%X", right);
    EXPECT_EQ(expected, rec_.error_text);
}

TEST_F(StreamingDecoder, MutatedStreamsGiveTheSameOutcomeWholeOrByteByByte) {
    // Random byte changes in a valid two-message stream: never a crash or a hang, and the callbacks and
    // result do not depend on how the input is cut.
    std::vector<uint8_t> stream = Build(true, "0123456789");
    auto second = Build(false, "xyz");
    stream.insert(stream.end(), second.begin(), second.end());
    uint32_t seed = 7;
    // A linear congruential generator with a fixed seed: a failing round can be repeated exactly.
    // Its low bits have short periods, hence the shifts below when a position and a byte are
    // drawn.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 300; ++round) {
        auto bytes = stream;
        const int changes = 1 + static_cast<int>(next() % 3);
        for (int i = 0; i < changes; ++i) {
            bytes[(next() >> 8) % bytes.size()] = static_cast<uint8_t>(next() >> 16);
        }
        rec_ = Recorder();
        Init();
        const int whole = Feed(bytes, bytes.size());
        // Read at once, because the second run can replace the last error. A round may leave the
        // stream valid, for instance when a byte is replaced by its own value, and then 0 stands
        // for no error.
        const int whole_error = whole ? tav_last_error() : 0;
        const auto whole_events = rec_.events;
        tav_event_stream_streaming_decoder_clean_up(&decoder_);
        rec_ = Recorder();
        Init();
        const int split = Feed(bytes, 1);
        EXPECT_EQ(whole, split) << round;
        EXPECT_EQ(whole_error, split ? tav_last_error() : 0) << round;
        // Segments are left out of the comparison since they differ by design; a payload broken
        // off by a failure has no line in `events` either.
        EXPECT_EQ(whole_events, rec_.events) << round;
        tav_event_stream_streaming_decoder_clean_up(&decoder_);
    }
}

} // namespace
