// HTTP/2 frames and the frame encoder: every frame type encoded and decoded back, header blocks sliced
// into CONTINUATION frames, resumption across small outputs, DATA from a body under both flow-control
// windows, and the constructors' limits.
#include "h2_test_support.h"

#include <tav/io/stream.h>

#include <gtest/gtest.h>

#include "support/hex.h"

#include <deque>

using h2test::Cursor;
using h2test::DecoderRecorder;
using h2test::Fields;
using quarry_test::Hex;
using quarry_test::LogCapture;

namespace {

// Keeps one encoder alive for a whole test, so the HPACK table and any latched error carry over
// from one frame to the next. Whole and InPieces take ownership of the frame they are given; a
// test that must keep a frame between calls, or expects a refusal, calls the encoder through get()
// and destroys the frame itself.
class FrameEncoder {
  public:
    // EXPECT is used because ASSERT returns from the function and so cannot appear in a
    // constructor.
    FrameEncoder() { EXPECT_EQ(0, tav_h2_frame_encoder_init(&encoder_, tav_default_allocator(), this)); }
    ~FrameEncoder() { tav_h2_frame_encoder_clean_up(&encoder_); }
    tav_h2_frame_encoder *get() { return &encoder_; }

    // Encodes the frame completely into one roomy output, destroys it and returns its bytes.
    std::vector<uint8_t> Whole(tav_h2_frame *frame) { return InPieces(frame, 1 << 20); }

    // Encodes the frame into successive outputs of `capacity` bytes until complete.
    std::vector<uint8_t> InPieces(tav_h2_frame *frame, size_t capacity, size_t *calls = nullptr) {
        // Also catches a constructor that refused its arguments and returned null. The method
        // returns a value, which rules out ASSERT here too.
        EXPECT_NE(nullptr, frame);
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> storage(capacity);
        bool complete = false;
        size_t n = 0;
        // The call limit turns an encoder that makes no progress, for example with a capacity too
        // small for the frame, into a failed expectation below instead of an endless loop.
        while (!complete && n < 100000) {
            // Each round wraps the same storage in a new empty buffer, so the bytes have to be
            // copied out before the next call overwrites them.
            tav_byte_buf out = tav_byte_buf_from_empty_array(storage.data(), capacity);
            EXPECT_EQ(0, tav_h2_encode_frame(&encoder_, frame, &out, &complete)) << tav_error_name(tav_last_error());
            bytes.insert(bytes.end(), out.buffer, out.buffer + out.len);
            ++n;
        }
        EXPECT_TRUE(complete);
        if (calls) {
            *calls = n;
        }
        tav_h2_frame_destroy(frame);
        return bytes;
    }

  private:
    tav_h2_frame_encoder encoder_;
};

// Frames of a byte stream: type, flags, stream id, payload.
struct ParsedFrame {
    uint8_t type;
    uint8_t flags;
    uint32_t stream_id;
    std::vector<uint8_t> payload;
};

// Splits bytes into frames without using the library's decoder, so the wire layout is checked
// independently of it. A frame is a 9-byte prefix (24-bit length, type, flags, 32-bit stream id,
// all big-endian) followed by its payload; lengths 00 00 0a, for instance, move the index on by
// 19.
std::vector<ParsedFrame> ParseFrames(const std::vector<uint8_t> &bytes) {
    std::vector<ParsedFrame> frames;
    size_t i = 0;
    while (i + 9 <= bytes.size()) {
        size_t len = (size_t{bytes[i]} << 16) | (size_t{bytes[i + 1]} << 8) | bytes[i + 2];
        ParsedFrame f;
        f.type = bytes[i + 3];
        f.flags = bytes[i + 4];
        // The widening to uint32_t matters for the top byte: a plain uint8_t is promoted to int,
        // and shifting a value of 0x80 or more by 24 would overflow it.
        f.stream_id = (uint32_t{bytes[i + 5]} << 24) | (uint32_t{bytes[i + 6]} << 16) | (uint32_t{bytes[i + 7]} << 8) |
                      bytes[i + 8];
        EXPECT_LE(i + 9 + len, bytes.size());
        f.payload.assign(bytes.begin() + i + 9, bytes.begin() + i + 9 + len);
        frames.push_back(f);
        i += 9 + len;
    }
    // Fewer than 9 bytes left over end the loop without being a frame, and this is where such a
    // tail shows up.
    EXPECT_EQ(i, bytes.size());
    return frames;
}

// A body that hands out the chunks it was given; it ends only when told so and a read finds nothing.
class FakeBody {
  public:
    // The stream points back to this object through impl, so a FakeBody must stay where it was
    // built; a copy would still read from the original.
    FakeBody() {
        stream_.impl = this;
        stream_.vtable = &kVtable;
    }
    tav_input_stream *get() { return &stream_; }
    void Add(const std::string &chunk) { chunks_.push_back(chunk); }
    void Finish() { finished_ = true; }

  private:
    // Fills the destination across chunk boundaries and keeps what does not fit for the next read.
    // With chunks "abc" and "def" and room for 4, it delivers "abcd" and leaves "ef" at the front.
    // Running dry is not an error: the read succeeds with fewer bytes, or none.
    static int Read(tav_input_stream *stream, tav_byte_buf *dest) {
        auto *self = static_cast<FakeBody *>(stream->impl);
        while (!self->chunks_.empty() && dest->len < dest->capacity) {
            std::string &chunk = self->chunks_.front();
            size_t n = std::min(chunk.size(), dest->capacity - dest->len);
            tav_byte_buf_write(dest, reinterpret_cast<const uint8_t *>(chunk.data()), n);
            chunk.erase(0, n);
            if (chunk.empty()) {
                self->chunks_.pop_front();
            }
        }
        // The end is noticed by a read that delivers nothing, not by the one that takes the last
        // byte. A finished body therefore still looks open after its data has been read, which is
        // what forces the encoder to send a separate empty DATA frame.
        if (dest->len == 0 && self->chunks_.empty() && self->finished_) {
            self->ended_ = true;
        }
        return 0;
    }
    static int Status(tav_input_stream *stream, tav_stream_status *status) {
        status->end_of_stream = static_cast<FakeBody *>(stream->impl)->ended_;
        status->valid = true;
        return 0;
    }
    static constexpr tav_input_stream_vtable kVtable = {nullptr, Read, Status, nullptr, nullptr, nullptr};

    tav_input_stream stream_{};
    std::deque<std::string> chunks_;
    // finished_ is the test's promise that no more chunks will come, while ended_ is what Status
    // reports; Read moves the one to the other.
    bool finished_ = false;
    bool ended_ = false;
};

// Collects the frames in one stream in the order they were encoded, then checks it twice: through
// the decoder's events and against the raw payload bytes. One encoder serves all of them because
// HPACK is stateful, so header blocks must be decoded in the order they were encoded.
TEST(H2Frames, EveryTypeEncodesAndDecodesBack) {
    FrameEncoder encoder;
    tav_allocator *alloc = tav_default_allocator();
    std::vector<uint8_t> stream;
    auto add = [&](tav_h2_frame *frame) {
        std::vector<uint8_t> bytes = encoder.Whole(frame);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    };

    const tav_http2_setting settings[] = {
        {TAV_HTTP2_SETTINGS_HEADER_TABLE_SIZE, 8192},
        {TAV_HTTP2_SETTINGS_ENABLE_PUSH, 0},
        {TAV_HTTP2_SETTINGS_MAX_FRAME_SIZE, 20000},
    };
    add(tav_h2_frame_new_settings(alloc, settings, 3, false));
    add(tav_h2_frame_new_settings(alloc, nullptr, 0, true));

    tav_http_headers *response = h2test::NewHeaders({{":status", "200"}, {"content-type", "text/plain"}});
    add(tav_h2_frame_new_headers(alloc, 1, response, false, 0, nullptr));
    // The frame has already been encoded and destroyed inside add, so nothing here needs the
    // headers any longer.
    tav_http_headers_release(response);

    // DATA straight from a body, padded: 11 bytes of data + 5 of padding overhead.
    const std::string hello = "hello world";
    tav_byte_cursor hello_cursor = Cursor(hello);
    tav_input_stream *body = tav_input_stream_new_from_cursor(alloc, &hello_cursor);
    int32_t stream_window = 100;
    size_t connection_window = 1000;
    std::vector<uint8_t> storage(256);
    tav_byte_buf out = tav_byte_buf_from_empty_array(storage.data(), storage.size());
    bool body_complete = false;
    bool body_stalled = false;
    ASSERT_EQ(
        0,
        tav_h2_encode_data_frame(
            encoder.get(), 1, body, true, 4, &stream_window, &connection_window, &out, &body_complete, &body_stalled));
    // This body reports its end as soon as the last byte has been read, so END_STREAM travels on
    // the same frame as the data. FakeBody below needs one more call for that.
    EXPECT_TRUE(body_complete);
    EXPECT_FALSE(body_stalled);
    // Flow control charges the whole payload, padding and its length byte included: 1 + 11 + 4 =
    // 16, so 100 becomes 84 and 1000 becomes 984.
    EXPECT_EQ(84, stream_window);
    EXPECT_EQ(984u, connection_window);
    stream.insert(stream.end(), out.buffer, out.buffer + out.len);
    tav_input_stream_release(body);

    // On the wire this is a 32-bit word holding the exclusive bit and stream 1, 80000001, followed
    // by the weight byte, 200 = c8. The HEADERS and PRIORITY frames share it, and both are checked
    // below.
    tav_h2_frame_priority_settings priority = {1, true, 200};
    tav_http_headers *not_found = h2test::NewHeaders({{":status", "404"}});
    add(tav_h2_frame_new_headers(alloc, 3, not_found, true, 7, &priority));
    tav_http_headers_release(not_found);

    tav_http_headers *pushed =
        h2test::NewHeaders({{":method", "GET"}, {":scheme", "https"}, {":path", "/pushed"}, {":authority", "x"}});
    add(tav_h2_frame_new_push_promise(alloc, 1, 2, pushed, 2));
    tav_http_headers_release(pushed);

    add(tav_h2_frame_new_priority(alloc, 5, &priority));
    add(tav_h2_frame_new_rst_stream(alloc, 3, TAV_HTTP2_ERR_CANCEL));
    const uint8_t ping_data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    add(tav_h2_frame_new_ping(alloc, false, ping_data));
    add(tav_h2_frame_new_ping(alloc, true, ping_data));
    add(tav_h2_frame_new_goaway(alloc, 7, TAV_HTTP2_ERR_NO_ERROR, tav_byte_cursor_from_c_str("bye")));
    add(tav_h2_frame_new_window_update(alloc, 0, 1000));
    add(tav_h2_frame_new_window_update(alloc, 1, 5));

    // The len of a data_begin event is the full payload, and its padding counts the length byte as
    // well, hence 5 for a pad of 4. The pushed request was built with :path before :authority, but
    // the events are expected in the opposite order.
    const std::vector<std::string> expected = {
        "settings 1=8192 2=0 5=20000",
        "settings_ack",
        "headers_begin 1",
        "header 1 :status: 200 name=5 kind=0",
        "header 1 content-type: text/plain name=19 kind=0",
        "headers_end 1 malformed=0 kind=0",
        "data_begin 1 len=16 padding=5 end_stream=1",
        "data 1 68656c6c6f20776f726c64",
        "data_end 1",
        "end_stream 1",
        "headers_begin 3",
        "header 3 :status: 404 name=5 kind=0",
        "headers_end 3 malformed=0 kind=0",
        "end_stream 3",
        "push_begin 1 promised=2",
        "push_header 1 :method: GET name=1",
        "push_header 1 :scheme: https name=2",
        "push_header 1 :authority: x name=3",
        "push_header 1 :path: /pushed name=4",
        "push_end 1 malformed=0",
        "rst 3 code=8",
        "ping 0102030405060708",
        "ping_ack 0102030405060708",
        "goaway last=7 code=0 debug=627965",
        "window_update 0 +1000",
        "window_update 1 +5",
    };
    // The events must be the same for every piece size; a size of 1 or 7 is shorter than the
    // 9-byte frame prefix, so the decoder has to resume even within a prefix.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
        SCOPED_TRACE(piece);
        DecoderRecorder recorder(false, false); // a client: the first frame must be SETTINGS
        ASSERT_TRUE(tav_h2err_success(recorder.Feed(stream, piece)));
        EXPECT_EQ(expected, recorder.events());
    }

    // The fixed layouts on the wire.
    std::vector<ParsedFrame> frames = ParseFrames(stream);
    ASSERT_EQ(13u, frames.size());
    // Each setting takes 6 bytes, a 16-bit id and a 32-bit value: 0001 with 00002000 is 8192, and
    // 0005 with 00004e20 is 20000.
    EXPECT_EQ(
        "000100002000"
        "000200000000"
        "000500004e20",
        Hex(frames[0].payload));
    EXPECT_EQ(TAV_H2_FRAME_F_END_STREAM | TAV_H2_FRAME_F_PADDED, frames[3].flags);
    EXPECT_EQ(
        "04"
        "68656c6c6f20776f726c64"
        "00000000",
        Hex(frames[3].payload));
    EXPECT_EQ(
        TAV_H2_FRAME_F_END_STREAM | TAV_H2_FRAME_F_END_HEADERS | TAV_H2_FRAME_F_PADDED | TAV_H2_FRAME_F_PRIORITY,
        frames[4].flags);
    // With both PADDED and PRIORITY set, the pad length comes first, then the 5 priority bytes,
    // then the header block. The comparison stops after these 6 bytes, 12 hex digits, so it does
    // not depend on how HPACK encodes the headers.
    EXPECT_EQ(
        "07"
        "80000001"
        "c8",
        Hex(frames[4].payload).substr(0, 12));
    EXPECT_EQ(
        "02"
        "00000002",
        Hex(frames[5].payload).substr(0, 10));
    EXPECT_EQ("80000001c8", Hex(frames[6].payload));
    EXPECT_EQ("00000008", Hex(frames[7].payload));
    EXPECT_EQ(TAV_H2_FRAME_F_ACK, frames[9].flags);
    EXPECT_EQ(
        "00000007"
        "00000000"
        "627965",
        Hex(frames[10].payload));
}

// Three output sizes make different limits decide where the block is cut: with 1 MiB it is the
// maximum frame size of 16384, with 1000 and 100 bytes it is the room in the output.
TEST(H2Frames, LargeHeaderBlockContinuesInContinuationFramesAndDecodesBack) {
    const std::string big(40000, 'z');
    tav_http_headers *headers = h2test::NewHeaders({{":status", "200"}, {"x-big", big}});
    for (size_t capacity : {size_t{1} << 20, size_t{1000}, size_t{100}}) {
        SCOPED_TRACE(capacity);
        // A new encoder for each size starts with an empty HPACK table, as the new decoder below
        // does. The headers object is reused, since destroying a frame leaves the caller's
        // reference intact.
        FrameEncoder encoder;
        // Without Huffman coding the value takes its full 40000 bytes, more than two frames of
        // 16384 can hold, so at least three frames are needed even in the roomy output.
        tav_hpack_encoder_set_huffman_mode(&encoder.get()->hpack, TAV_HPACK_HUFFMAN_NEVER);
        std::vector<uint8_t> bytes =
            encoder.InPieces(tav_h2_frame_new_headers(tav_default_allocator(), 1, headers, true, 3, nullptr), capacity);
        std::vector<ParsedFrame> frames = ParseFrames(bytes);
        ASSERT_GE(frames.size(), 3u);
        EXPECT_EQ(TAV_H2_FRAME_T_HEADERS, frames[0].type);
        // END_HEADERS is absent here because more of the block follows; it belongs to the last
        // CONTINUATION. END_STREAM cannot move there, since CONTINUATION does not define that
        // flag.
        EXPECT_EQ(TAV_H2_FRAME_F_END_STREAM | TAV_H2_FRAME_F_PADDED, frames[0].flags) << "END_STREAM rides on HEADERS";
        EXPECT_EQ(3, frames[0].payload[0]);
        for (size_t i = 1; i < frames.size(); ++i) {
            EXPECT_EQ(TAV_H2_FRAME_T_CONTINUATION, frames[i].type);
            EXPECT_EQ(i + 1 == frames.size() ? TAV_H2_FRAME_F_END_HEADERS : 0, frames[i].flags);
        }
        for (const ParsedFrame &frame : frames) {
            EXPECT_LE(frame.payload.size(), 16384u);
            // A header fragment is sized to fit the output it is written to, prefix included, so
            // unlike a prebuilt frame it is not split across outputs.
            EXPECT_LE(frame.payload.size() + 9, capacity);
            if (&frame != &frames.back()) {
                EXPECT_GE(frame.payload.size(), 9u) << "no tiny fragments before the last";
            }
        }

        DecoderRecorder recorder;
        ASSERT_TRUE(tav_h2err_success(recorder.Feed(bytes, 4096)));
        // The five events are headers_begin, the two headers, headers_end and end_stream.
        ASSERT_EQ(5u, recorder.events().size());
        EXPECT_EQ("header 1 x-big: " + big + " name=0 kind=0", recorder.events()[2]);
        EXPECT_EQ("end_stream 1", recorder.events()[4]);
    }
    tav_http_headers_release(headers);
}

TEST(H2Frames, HeaderBlockWaitsRatherThanWritingATinyFragment) {
    FrameEncoder encoder;
    // 16384 is the lowest maximum frame size HTTP/2 allows and far above this block, so the output
    // room alone decides where it is split.
    tav_h2_frame_encoder_set_setting_max_frame_size(encoder.get(), 16384);
    // Literal strings make the block size predictable: 1 byte for the representation, 1 + 3 for
    // the name and 1 + 100 for the value, 106 in total.
    tav_hpack_encoder_set_huffman_mode(&encoder.get()->hpack, TAV_HPACK_HUFFMAN_NEVER);
    tav_http_headers *headers = h2test::NewHeaders({{"x-a", std::string(100, 'a')}});
    // Padding 10: overhead 11; a first fragment needs 9 + 11 + 11 + 9 bytes of room unless it ends the block.
    tav_h2_frame *frame = tav_h2_frame_new_headers(tav_default_allocator(), 1, headers, false, 10, nullptr);
    std::vector<uint8_t> storage(64);
    // 8 bytes cannot hold the prefix, 19 cannot hold prefix and padding overhead (9 + 11 = 20),
    // and 39 is one short of the minimum. A refusal for lack of room is a success with nothing
    // written, and the same frame can be offered again.
    for (size_t capacity : {8u, 19u, 39u}) {
        tav_byte_buf out = tav_byte_buf_from_empty_array(storage.data(), capacity);
        // Starts as true so that the check below proves the encoder wrote false.
        bool complete = true;
        ASSERT_EQ(0, tav_h2_encode_frame(encoder.get(), frame, &out, &complete));
        EXPECT_FALSE(complete);
        EXPECT_EQ(0u, out.len) << capacity;
    }
    tav_byte_buf out = tav_byte_buf_from_empty_array(storage.data(), 40);
    bool complete = true;
    ASSERT_EQ(0, tav_h2_encode_frame(encoder.get(), frame, &out, &complete));
    EXPECT_FALSE(complete);
    // At exactly 40 bytes the fragment is written: 9 of prefix, 11 of padding overhead and 20 of
    // the block.
    EXPECT_EQ(40u, out.len);
    // The rest continues without padding in the next outputs; a CONTINUATION needs only its prefix.
    size_t total = out.len;
    // The remaining 86 bytes take two outputs: 9 + 55 fills the first, 9 + 31 = 40 completes the
    // block, and 40 + 64 + 40 gives the 144 expected below.
    while (!complete) {
        out = tav_byte_buf_from_empty_array(storage.data(), 64);
        ASSERT_EQ(0, tav_h2_encode_frame(encoder.get(), frame, &out, &complete));
        total += out.len;
    }
    EXPECT_EQ(3u * 9u + 11u + 106u, total) << "three frames: prefixes, padding overhead, the 106-byte block";
    tav_h2_frame_destroy(frame);
    tav_http_headers_release(headers);
}

// A prebuilt frame, unlike a header fragment, may be cut anywhere, even inside its prefix. The
// 17-byte PING leaves in outputs of 5, 5, 5 and 2 bytes.
TEST(H2Frames, PrebuiltFrameResumesAcrossOutputsAndHoldsTheEncoder) {
    FrameEncoder encoder;
    const uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    tav_h2_frame *ping = tav_h2_frame_new_ping(tav_default_allocator(), false, data);
    tav_h2_frame *other = tav_h2_frame_new_window_update(tav_default_allocator(), 0, 1);
    std::vector<uint8_t> storage(5);
    std::vector<uint8_t> bytes;
    bool complete = false;
    while (!complete) {
        tav_byte_buf out = tav_byte_buf_from_empty_array(storage.data(), storage.size());
        ASSERT_EQ(0, tav_h2_encode_frame(encoder.get(), ping, &out, &complete));
        bytes.insert(bytes.end(), out.buffer, out.buffer + out.len);
        // While the PING is partly written another frame must be refused, or its bytes would land
        // in the middle of the PING. The attempt is repeated after each incomplete call and must
        // not disturb the PING's own progress. Sharing the storage is fine, as the PING bytes have
        // already been copied.
        if (!complete) {
            tav_byte_buf other_out = tav_byte_buf_from_empty_array(storage.data(), storage.size());
            bool other_complete = false;
            EXPECT_EQ(-1, tav_h2_encode_frame(encoder.get(), other, &other_out, &other_complete));
            EXPECT_EQ(TAV_ERROR_INVALID_STATE, tav_last_error());
        }
    }
    EXPECT_EQ(
        "000008060000000000"
        "0908070605040302",
        Hex(bytes));
    // The encoder is not latched by the refusal: the other frame goes next.
    EXPECT_EQ(
        "000004080000000000"
        "00000001",
        Hex(encoder.Whole(other)));
    // The other frame was destroyed by Whole; this one was encoded through get() and is still the
    // test's to free.
    tav_h2_frame_destroy(ping);
}

// An encode error is final for the encoder, unlike the refusal in the previous test, although both
// report TAV_ERROR_INVALID_STATE. HPACK state on the two sides has to stay in step, and after a
// failed header block that can no longer be relied on.
TEST(H2Frames, AFailedEncodeLatchesTheEncoder) {
    FrameEncoder encoder;
    LogCapture log(TAV_LL_ERROR);
    // The cast supplies a compression value that makes encoding fail. The frame constructor
    // accepts it, so the error appears only when the header block is encoded.
    tav_http_headers *headers = h2test::NewHeaders({{"x-bad", "hint", static_cast<tav_http_header_compression>(3)}});
    tav_h2_frame *frame = tav_h2_frame_new_headers(tav_default_allocator(), 1, headers, false, 0, nullptr);
    std::vector<uint8_t> storage(100);
    tav_byte_buf out = tav_byte_buf_from_empty_array(storage.data(), storage.size());
    bool complete = false;
    EXPECT_EQ(-1, tav_h2_encode_frame(encoder.get(), frame, &out, &complete));
    // The failure leaves no partial frame in the output.
    EXPECT_EQ(0u, out.len);
    EXPECT_TRUE(log.Contains("Failed to encode frame type=HEADERS stream_id=1"));
    tav_h2_frame_destroy(frame);
    tav_http_headers_release(headers);

    const uint8_t data[8] = {};
    tav_h2_frame *ping = tav_h2_frame_new_ping(tav_default_allocator(), false, data);
    // The PING is valid and uses no HPACK, yet it is refused as well: the latch covers every frame
    // type tried afterwards, not just those with headers.
    EXPECT_EQ(-1, tav_h2_encode_frame(encoder.get(), ping, &out, &complete));
    EXPECT_EQ(TAV_ERROR_INVALID_STATE, tav_last_error());
    EXPECT_TRUE(log.Contains("Encoder cannot be used again after an error"));
    tav_h2_frame_destroy(ping);
}

// Probes the limits from both sides: the largest accepted value is encoded and measured, and the
// next one must be refused. A refusing constructor returns null, which leaves nothing to destroy.
TEST(H2Frames, ConstructorsRefuseWhatTheWireCannotCarry) {
    tav_allocator *alloc = tav_default_allocator();
    LogCapture log(TAV_LL_WARN);
    FrameEncoder encoder;

    // At 6 bytes a setting, 2730 make 16380 and fit into 16384, while 2731 would make 16386.
    // Repeating the same id is not a reason for refusal.
    std::vector<tav_http2_setting> settings(2731, {TAV_HTTP2_SETTINGS_ENABLE_PUSH, 0});
    std::vector<uint8_t> bytes = encoder.Whole(tav_h2_frame_new_settings(alloc, settings.data(), 2730, false));
    EXPECT_EQ(9u + 16380u, bytes.size());
    EXPECT_EQ(nullptr, tav_h2_frame_new_settings(alloc, settings.data(), 2731, false));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    EXPECT_TRUE(log.Contains("Cannot create SETTINGS frame with 2731 settings, the limit is 2730."));
    // An acknowledgement must be empty, so even a single setting is refused.
    EXPECT_EQ(nullptr, tav_h2_frame_new_settings(alloc, settings.data(), 1, true));

    // One byte longer than the limit, so that the cursor extended to 16377 below still stays
    // within the string.
    std::string debug(16377, 'd');
    tav_byte_cursor debug_cursor = tav_byte_cursor_from_array(debug.data(), 16376);
    EXPECT_EQ(9u + 8u + 16376u, encoder.Whole(tav_h2_frame_new_goaway(alloc, 1, 0, debug_cursor)).size());
    debug_cursor.len = 16377;
    // Two 4-byte fields precede the debug data, which leaves 16384 - 8 = 16376 for it. Anything
    // longer is dropped whole rather than cut short, and the GOAWAY is still built, so the error
    // code reaches the peer.
    EXPECT_EQ(9u + 8u, encoder.Whole(tav_h2_frame_new_goaway(alloc, 1, 0, debug_cursor)).size());
    EXPECT_TRUE(
        log.Contains("Sending GOAWAY without debug-data. Debug-data size 16377 exceeds internal limit of 16376"));

    EXPECT_EQ(nullptr, tav_h2_frame_new_window_update(alloc, 1, 0x80000000u));
    EXPECT_TRUE(log.Contains("Window increment size 2147483648 exceeds HTTP/2 max 2147483647"));
    EXPECT_EQ(nullptr, tav_h2_frame_new_window_update(alloc, 0x80000000u, 1));
    // A zero increment and stream 0, which stands for the connection, are both accepted; the
    // constructor objects only to values above 2^31 - 1.
    EXPECT_EQ(
        "000004080000000000"
        "00000000",
        Hex(encoder.Whole(tav_h2_frame_new_window_update(alloc, 0, 0))));

    const uint8_t data[8] = {};
    tav_h2_frame *ack = tav_h2_frame_new_ping(alloc, true, data);
    tav_h2_frame *ping = tav_h2_frame_new_ping(alloc, false, data);
    tav_h2_frame *settings_ack = tav_h2_frame_new_settings(alloc, nullptr, 0, true);
    // Among these three only the PING acknowledgement is marked high priority; acknowledging
    // SETTINGS does not have that effect.
    EXPECT_TRUE(ack->high_priority);
    EXPECT_FALSE(ping->high_priority);
    EXPECT_FALSE(settings_ack->high_priority);
    tav_h2_frame_destroy(ack);
    tav_h2_frame_destroy(ping);
    tav_h2_frame_destroy(settings_ack);

    // Stream ids: 0 and anything with the top bit set are refused where a stream is required.
    tav_http_headers *headers = h2test::NewHeaders({{":status", "200"}});
    tav_h2_frame_priority_settings root_dependency = {0, false, 16};
    EXPECT_EQ(nullptr, tav_h2_frame_new_headers(alloc, 0, headers, false, 0, nullptr));
    EXPECT_EQ(nullptr, tav_h2_frame_new_headers(alloc, 0x80000001u, headers, false, 0, nullptr));
    // Stream 1 is valid, so it is the dependency on stream 0 that causes the refusal.
    EXPECT_EQ(nullptr, tav_h2_frame_new_headers(alloc, 1, headers, false, 0, &root_dependency));
    EXPECT_EQ(nullptr, tav_h2_frame_new_push_promise(alloc, 1, 0, headers, 0));
    EXPECT_EQ(nullptr, tav_h2_frame_new_rst_stream(alloc, 0, 0));
    EXPECT_EQ(nullptr, tav_h2_frame_new_priority(alloc, 0, &root_dependency));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    tav_http_headers_release(headers);

    EXPECT_STREQ("CONTINUATION", tav_h2_frame_type_to_str(TAV_H2_FRAME_T_CONTINUATION));
    EXPECT_STREQ("**UNKNOWN**", tav_h2_frame_type_to_str(TAV_H2_FRAME_T_UNKNOWN));
    EXPECT_STREQ("HTTP_1_1_REQUIRED", tav_http2_error_code_to_str(TAV_HTTP2_ERR_HTTP_1_1_REQUIRED));
    // A code outside the known range yields a fallback string, not null, so the result can go
    // straight into a log message.
    EXPECT_STREQ("UNKNOWN_ERROR", tav_http2_error_code_to_str(TAV_HTTP2_ERR_COUNT));
    tav_h2err err = tav_h2err_from_h2_code(TAV_HTTP2_ERR_PROTOCOL_ERROR);
    EXPECT_EQ(TAV_ERROR_HTTP_PROTOCOL_ERROR, static_cast<int>(err.tav_code));
    EXPECT_TRUE(tav_h2err_failed(tav_h2err_from_tav_code(TAV_ERROR_OOM)));
    EXPECT_TRUE(tav_h2err_success(TAV_H2ERR_SUCCESS));
}

// One call of the DATA encoder: what the body holds, the limits on the frame, and the outcome.
// When wrote is false, payload_len and flags are not looked at.
struct DataCase {
    const char *name;
    std::vector<std::string> chunks;
    bool finished;
    bool ends_stream;
    uint8_t pad;
    // Signed, because HTTP/2 lets a stream window drop below zero when the peer lowers its initial
    // window size; the connection window has no such case here.
    int32_t stream_window;
    size_t connection_window;
    size_t capacity;
    // Expected: the frame written (hex of prefix flags and payload length) or "" for none.
    size_t payload_len;
    uint8_t flags;
    bool wrote;
    bool complete;
    // Means the body had less to give than there was room for, so the caller should wait for the
    // body. When a window or the output is the limit it stays false, which keeps the two kinds of
    // waiting apart.
    bool stalled;
};

TEST(H2Frames, DataFramesFollowRoomWindowsAndTheBody) {
    // The payload is the smallest of the body's data plus padding, both windows, the output room
    // less 9, and 16384. In "padding", 3 bytes with a pad of 10 give 1 + 3 + 10 = 14; with a
    // window of 11 the overhead alone would use it up, so no frame is written. "whole body that
    // ends" is not complete, since FakeBody reveals its end only on the next read. If the body's
    // end must not end the stream, the final empty frame carries no flag.
    const DataCase cases[] = {
        {"whole body that ends", {"abcdefghij"}, true, true, 0, 100, 100, 200, 10, 0, true, false, true},
        {"then the end alone", {}, true, true, 0, 100, 100, 200, 0, TAV_H2_FRAME_F_END_STREAM, true, true, false},
        {"end without ending the stream", {}, true, false, 0, 100, 100, 200, 0, 0, true, true, false},
        {"nothing yet", {}, false, true, 0, 100, 100, 200, 0, 0, false, false, true},
        {"stream window", {"abcdefghij"}, false, true, 0, 4, 100, 200, 4, 0, true, false, false},
        {"connection window", {"abcdefghij"}, false, true, 0, 100, 3, 200, 3, 0, true, false, false},
        {"closed stream window", {"abcdefghij"}, false, true, 0, 0, 100, 200, 0, 0, false, false, false},
        {"negative stream window", {"abcdefghij"}, false, true, 0, -5, 100, 200, 0, 0, false, false, false},
        {"room", {"abcdefghij"}, false, true, 0, 100, 100, 9 + 6, 6, 0, true, false, false},
        {"eight free bytes", {"abcdefghij"}, false, true, 0, 100, 100, 8, 0, 0, false, false, false},
        {"padding", {"abc"}, false, true, 10, 100, 100, 200, 14, TAV_H2_FRAME_F_PADDED, true, false, true},
        {"padding fills the window", {"abc"}, false, true, 10, 11, 100, 200, 0, 0, false, false, false},
        {"max frame size",
         {std::string(20000, 'x')},
         false,
         true,
         0,
         1 << 30,
         1 << 30,
         1 << 16,
         16384,
         0,
         true,
         false,
         false},
    };
    for (const DataCase &c : cases) {
        SCOPED_TRACE(c.name);
        FrameEncoder encoder;
        FakeBody body;
        for (const std::string &chunk : c.chunks) {
            body.Add(chunk);
        }
        if (c.finished) {
            body.Finish();
        }
        std::vector<uint8_t> storage(c.capacity);
        tav_byte_buf out = tav_byte_buf_from_empty_array(storage.data(), storage.size());
        int32_t stream_window = c.stream_window;
        size_t connection_window = c.connection_window;
        // Both outputs start as true, so the cases expecting false prove that the encoder sets
        // them even when it writes nothing.
        bool complete = true;
        bool stalled = true;
        ASSERT_EQ(
            0,
            tav_h2_encode_data_frame(
                encoder.get(),
                1,
                body.get(),
                c.ends_stream,
                c.pad,
                &stream_window,
                &connection_window,
                &out,
                &complete,
                &stalled));
        EXPECT_EQ(c.complete, complete);
        EXPECT_EQ(c.stalled, stalled);
        // A call that writes no frame must not charge either window, or credit would be lost
        // without any data sent.
        if (!c.wrote) {
            EXPECT_EQ(0u, out.len);
            EXPECT_EQ(c.stream_window, stream_window);
            EXPECT_EQ(c.connection_window, connection_window);
            continue;
        }
        std::vector<ParsedFrame> frames = ParseFrames(std::vector<uint8_t>(out.buffer, out.buffer + out.len));
        // One call writes at most one frame: the 20000-byte body yields a single one of 16384
        // although the output could take the rest.
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(TAV_H2_FRAME_T_DATA, frames[0].type);
        EXPECT_EQ(c.flags, frames[0].flags);
        EXPECT_EQ(c.payload_len, frames[0].payload.size());
        EXPECT_EQ(c.stream_window - static_cast<int32_t>(c.payload_len), stream_window);
        EXPECT_EQ(c.connection_window - c.payload_len, connection_window);
    }

    // DATA belongs to a stream, so stream 0 is refused even though body, windows and room are all
    // usable.
    FrameEncoder encoder;
    FakeBody body;
    std::vector<uint8_t> storage(64);
    tav_byte_buf out = tav_byte_buf_from_empty_array(storage.data(), storage.size());
    int32_t stream_window = 10;
    size_t connection_window = 10;
    bool complete = false;
    bool stalled = false;
    EXPECT_EQ(
        -1,
        tav_h2_encode_data_frame(
            encoder.get(), 0, body.get(), true, 0, &stream_window, &connection_window, &out, &complete, &stalled));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
}

TEST(H2Frames, BodyEndingAtAFrameBoundaryEndsWithAnEmptyDataFrame) {
    FrameEncoder encoder;
    FakeBody body;
    body.Add("0123456789");
    // Room for the prefix and exactly the 10 bytes of the body, so the first frame fills the
    // output and the encoder cannot tell yet whether more will follow.
    std::vector<uint8_t> storage(9 + 10);
    int32_t stream_window = 1000;
    size_t connection_window = 1000;
    std::vector<uint8_t> bytes;
    bool complete = false;
    for (int call = 0; call < 2; ++call) {
        if (call == 1) {
            body.Finish();
        }
        tav_byte_buf out = tav_byte_buf_from_empty_array(storage.data(), storage.size());
        bool stalled = false;
        ASSERT_EQ(
            0,
            tav_h2_encode_data_frame(
                encoder.get(), 3, body.get(), true, 0, &stream_window, &connection_window, &out, &complete, &stalled));
        // The first call filled its output and the second found the end, so neither is waiting for
        // the body.
        EXPECT_FALSE(stalled);
        bytes.insert(bytes.end(), out.buffer, out.buffer + out.len);
    }
    EXPECT_TRUE(complete);
    // The first frame has length 0a and no flags; the second has length 0 and END_STREAM, which is
    // how a stream is closed once its last data has already gone out.
    EXPECT_EQ(
        "00000a000000000003"
        "30313233343536373839"
        "000000000100000003",
        Hex(bytes));

    DecoderRecorder recorder;
    ASSERT_TRUE(tav_h2err_success(recorder.Feed(bytes)));
    EXPECT_EQ(
        (std::vector<std::string>{
            "data_begin 3 len=10 padding=0 end_stream=0",
            "data 3 30313233343536373839",
            "data_end 3",
            "data_begin 3 len=0 padding=0 end_stream=1",
            "data_end 3",
            "end_stream 3"}),
        recorder.events());
}

} // namespace
