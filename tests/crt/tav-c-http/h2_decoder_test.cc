// HTTP/2 decoder: connection errors by HTTP/2 code and message, malformed header blocks versus
// delivered fields, header blocks split across CONTINUATION frames at every byte, settings, padding,
// unknown frames and callback failures. Every case is fed whole and one byte at a time.
#include "h2_test_support.h"

#include <gtest/gtest.h>

#include "support/hex.h"

#include <functional>

using h2test::Cat;
using h2test::DecoderRecorder;
using h2test::Field;
using h2test::Fields;
using h2test::Frame;
using quarry_test::LogCapture;
using quarry_test::Unhex;

namespace {

constexpr uint8_t DATA = 0, HEADERS = 1, PRIORITY = 2, RST_STREAM = 3, SETTINGS = 4, PUSH_PROMISE = 5, PING = 6,
                  GOAWAY = 7, WINDOW_UPDATE = 8, CONTINUATION = 9;
// END_STREAM and ACK share bit 0x1; the frame type decides which is meant: ACK on SETTINGS and
// PING, END_STREAM on DATA and HEADERS.
constexpr uint8_t END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4, PADDED = 0x8;

std::vector<uint8_t> Zeros(size_t n) {
    return std::vector<uint8_t>(n, 0);
}

std::vector<uint8_t> Text(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A header block from our own HPACK encoder (raw strings, so that the bytes are easy to read).
std::vector<uint8_t> Block(const Fields &fields) {
    // A new encoder for each call starts with an empty dynamic table, so the block refers to no
    // earlier one and a fresh decoder can read it alone.
    tav_hpack_encoder encoder;
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns one.
    EXPECT_EQ(0, tav_hpack_encoder_init(&encoder, tav_default_allocator(), nullptr));
    tav_hpack_encoder_set_huffman_mode(&encoder, TAV_HPACK_HUFFMAN_NEVER);
    tav_http_headers *headers = h2test::NewHeaders(fields);
    tav_byte_buf out;
    // 16 is only a starting capacity: the block with a 300-byte value in the CONTINUATION test
    // needs the buffer to grow while encoding.
    tav_byte_buf_init(&out, tav_default_allocator(), 16);
    EXPECT_EQ(0, tav_hpack_encode_header_block(&encoder, headers, &out));
    // Copied out before the clean-up below releases the buffer.
    std::vector<uint8_t> bytes(out.buffer, out.buffer + out.len);
    tav_byte_buf_clean_up(&out);
    tav_http_headers_release(headers);
    tav_hpack_encoder_clean_up(&encoder);
    return bytes;
}

// Writes the value in network byte order, highest byte first: 0x80000003 becomes 80 00 00 03.
std::vector<uint8_t> Be32(uint32_t value) {
    return {
        static_cast<uint8_t>(value >> 24),
        static_cast<uint8_t>(value >> 16),
        static_cast<uint8_t>(value >> 8),
        static_cast<uint8_t>(value)};
}

// One SETTINGS entry of six bytes, a 16-bit id followed by a 32-bit value: Setting(5, 16383) gives
// 00 05 00 00 3f ff. Values are not checked, so that tests can also build invalid ones.
std::vector<uint8_t> Setting(uint16_t id, uint32_t value) {
    return Cat({{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}, Be32(value)});
}

// One input that must end in a connection error. The last three members have defaults, so a plain
// case describes a client that starts directly at the frame under test.
struct ErrorCase {
    const char *name;
    std::vector<uint8_t> bytes;
    uint32_t h2_code;
    // Tells apart cases that share an error code, by looking for this text in the captured error
    // log.
    const char *log_text;
    bool is_server = false;
    // When false, the decoder insists on the opening sequence: the preface for a server, and a
    // first SETTINGS frame for both sides.
    bool skip_preface = true;
    // Run on the new decoder before any bytes are fed, for cases that need a setting other than
    // the default, such as push disabled. An empty function is skipped.
    std::function<void(tav_h2_decoder *)> setup = nullptr;
};

// The fixed bytes a client sends first; a server decoder has to match them before it reads any
// frame.
const std::vector<uint8_t> kPreface = Text("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
// An empty SETTINGS frame is enough to satisfy the first-frame rule; one with the ACK flag is not,
// as the error cases below show.
const std::vector<uint8_t> kSettings = Frame(SETTINGS, 0, 0, {});

TEST(H2Decoder, ConnectionErrorsCarryTheirCodeAndMessage) {
    const uint32_t PROTOCOL = TAV_HTTP2_ERR_PROTOCOL_ERROR, FRAME_SIZE = TAV_HTTP2_ERR_FRAME_SIZE_ERROR,
                   FLOW_CONTROL = TAV_HTTP2_ERR_FLOW_CONTROL_ERROR, COMPRESSION = TAV_HTTP2_ERR_COMPRESSION_ERROR;
    // HEADERS without END_HEADERS leaves the block open, so the next frame has to be a
    // CONTINUATION on stream 1. The sequencing cases each break that rule in a different way.
    const std::vector<uint8_t> open_block = Frame(HEADERS, 0, 1, {0x82});
    // Sizes and values sit just past a limit where one exists: PING with 7 and 9 bytes around its
    // fixed 8, DATA of 16385 against a maximum of 16384, MAX_FRAME_SIZE of 16383 just under its
    // minimum. A pad length of 5 in a 5-byte payload fails because the length byte itself takes
    // one, leaving 4. A missing pad length is a frame-size error instead, since the payload ends
    // too early. The cases with a setup or a server decoder show that the same frame can be
    // refused for different reasons.
    const ErrorCase cases[] = {
        // Preface and first frame.
        {"client: first frame is no SETTINGS",
         Frame(PING, 0, 0, Zeros(8)),
         PROTOCOL,
         "First frame must be SETTINGS",
         false,
         false},
        {"client: SETTINGS ACK first",
         Frame(SETTINGS, ACK, 0, {}),
         PROTOCOL,
         "First frame must be SETTINGS",
         false,
         false},
        {"server: wrong preface",
         Text("PRI * HTTP/1.1\r\n\r\nSM\r\n\r\n"),
         PROTOCOL,
         "Client connection preface is invalid",
         true,
         false},
        {"server: preface then PING",
         Cat({kPreface, Frame(PING, 0, 0, Zeros(8))}),
         PROTOCOL,
         "First frame must be SETTINGS",
         true,
         false},
        // Stream-id rules.
        {"SETTINGS on a stream", Frame(SETTINGS, 0, 1, {}), PROTOCOL, "Stream ID for SETTINGS frame must be 0."},
        {"PING on a stream", Frame(PING, 0, 3, Zeros(8)), PROTOCOL, "Stream ID for PING frame must be 0."},
        {"GOAWAY on a stream", Frame(GOAWAY, 0, 5, Zeros(8)), PROTOCOL, "Stream ID for GOAWAY frame must be 0."},
        {"DATA on stream 0", Frame(DATA, 0, 0, {}), PROTOCOL, "Stream ID for DATA frame cannot be 0."},
        {"HEADERS on stream 0",
         Frame(HEADERS, END_HEADERS, 0, {0x82}),
         PROTOCOL,
         "Stream ID for HEADERS frame cannot be 0."},
        {"RST_STREAM on stream 0",
         Frame(RST_STREAM, 0, 0, Zeros(4)),
         PROTOCOL,
         "Stream ID for RST_STREAM frame cannot be 0."},
        {"CONTINUATION on stream 0",
         Cat({open_block, Frame(CONTINUATION, END_HEADERS, 0, {0x84})}),
         PROTOCOL,
         "Stream ID for CONTINUATION frame cannot be 0."},
        // CONTINUATION sequencing.
        {"DATA inside a header block",
         Cat({open_block, Frame(DATA, 0, 1, {})}),
         PROTOCOL,
         "Expected CONTINUATION frame."},
        {"PING inside a header block",
         Cat({open_block, Frame(PING, 0, 0, Zeros(8))}),
         PROTOCOL,
         "Expected CONTINUATION frame."},
        {"CONTINUATION of another stream",
         Cat({open_block, Frame(CONTINUATION, END_HEADERS, 3, {0x84})}),
         PROTOCOL,
         "Unexpected CONTINUATION frame."},
        {"CONTINUATION without a block",
         Frame(CONTINUATION, END_HEADERS, 1, {0x82}),
         PROTOCOL,
         "Unexpected CONTINUATION frame."},
        // Lengths.
        {"frame above the max frame size",
         Frame(DATA, 0, 1, Zeros(16385)),
         FRAME_SIZE,
         "Decoder's max frame size is 16384, but frame of size 16385 was received."},
        {"PING of 9 bytes", Frame(PING, 0, 0, Zeros(9)), FRAME_SIZE, "PING frame payload is too large"},
        {"PING of 7 bytes", Frame(PING, 0, 0, Zeros(7)), FRAME_SIZE, "PING payload is too small"},
        {"RST_STREAM of 3 bytes", Frame(RST_STREAM, 0, 1, Zeros(3)), FRAME_SIZE, "RST_STREAM payload is too small"},
        {"PRIORITY of 4 bytes", Frame(PRIORITY, 0, 1, Zeros(4)), FRAME_SIZE, "PRIORITY payload is too small"},
        {"PRIORITY of 6 bytes", Frame(PRIORITY, 0, 1, Zeros(6)), FRAME_SIZE, "PRIORITY frame payload is too large"},
        {"GOAWAY of 7 bytes", Frame(GOAWAY, 0, 0, Zeros(7)), FRAME_SIZE, "GOAWAY payload is too small"},
        {"WINDOW_UPDATE of 5 bytes",
         Frame(WINDOW_UPDATE, 0, 1, Zeros(5)),
         FRAME_SIZE,
         "WINDOW_UPDATE frame payload is too large"},
        {"SETTINGS ACK with a payload",
         Frame(SETTINGS, ACK, 0, Zeros(6)),
         FRAME_SIZE,
         "SETTINGS ACK frame received, but it has non-0 payload length 6"},
        {"SETTINGS of 7 bytes",
         Frame(SETTINGS, 0, 0, Zeros(7)),
         FRAME_SIZE,
         "Settings frame payload length is 7, but it must be divisible by 6"},
        // Padding.
        {"padding as long as the payload",
         Frame(DATA, PADDED, 1, {5, 'a', 'b', 'c', 'd'}),
         PROTOCOL,
         "Padding length exceeds payload length"},
        {"padded HEADERS, padding too long",
         Frame(HEADERS, PADDED | END_HEADERS, 1, {2, 0x88}),
         PROTOCOL,
         "Padding length exceeds payload length"},
        {"PADDED without a pad length", Frame(DATA, PADDED, 1, {}), FRAME_SIZE, "DATA payload is too small"},
        // Setting bounds.
        {"INITIAL_WINDOW_SIZE above 2^31 - 1",
         Frame(SETTINGS, 0, 0, Setting(4, 0x80000000u)),
         FLOW_CONTROL,
         "A value of SETTING frame is invalid, id: 4, value: 2147483648"},
        {"ENABLE_PUSH of 2",
         Frame(SETTINGS, 0, 0, Setting(2, 2)),
         PROTOCOL,
         "A value of SETTING frame is invalid, id: 2, value: 2"},
        {"MAX_FRAME_SIZE of 16383",
         Frame(SETTINGS, 0, 0, Setting(5, 16383)),
         PROTOCOL,
         "A value of SETTING frame is invalid, id: 5, value: 16383"},
        // PUSH_PROMISE rules.
        {"PUSH_PROMISE with push disabled",
         Frame(PUSH_PROMISE, END_HEADERS, 1, Cat({Be32(2), {0x82}})),
         PROTOCOL,
         "PUSH_PROMISE is invalid, the seting for enable push is 0",
         false,
         true,
         [](tav_h2_decoder *d) { tav_h2_decoder_set_setting_enable_push(d, 0); }},
        {"PUSH_PROMISE of an odd stream",
         Frame(PUSH_PROMISE, END_HEADERS, 1, Cat({Be32(3), {0x82}})),
         PROTOCOL,
         "PUSH_PROMISE is promising invalid stream ID 3"},
        {"PUSH_PROMISE of stream 0",
         Frame(PUSH_PROMISE, END_HEADERS, 1, Cat({Be32(0), {0x82}})),
         PROTOCOL,
         "PUSH_PROMISE is promising invalid stream ID 0"},
        {"PUSH_PROMISE to a server",
         Frame(PUSH_PROMISE, END_HEADERS, 1, Cat({Be32(2), {0x82}})),
         PROTOCOL,
         "Server cannot receive PUSH_PROMISE frames",
         true},
        // Header compression.
        {"HPACK index 0", Frame(HEADERS, END_HEADERS, 1, {0x80}), COMPRESSION, "Error decoding header-block fragment"},
        {"entry cut at END_HEADERS",
         Frame(HEADERS, END_HEADERS, 1, {0x40, 0x03, 'a'}),
         COMPRESSION,
         "Compression error: incomplete entry at end of header-block"},
        {"table size update after a field",
         Frame(HEADERS, END_HEADERS, 1, {0x88, 0x20}),
         COMPRESSION,
         "Error decoding header-block fragment"},
        {"Huffman padding of zero bits",
         Frame(HEADERS, END_HEADERS, 1, {0x00, 0x01, 'a', 0x81, 0x18}),
         COMPRESSION,
         "Huffman padding is not made of end-of-string bits"},
        {"Huffman padding of 24 bits",
         Frame(HEADERS, END_HEADERS, 1, {0x00, 0x01, 'a', 0x83, 0xff, 0xff, 0xff}),
         COMPRESSION,
         "Huffman padding is longer than 7 bits"},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Byte-wise feeding cuts the preface, frame headers and payloads at every position, so a
        // check that worked only with a complete frame in hand would give a different result here.
        for (size_t piece : {size_t{0}, size_t{1}}) {
            // Opened anew for each run, so that a message from the previous run or case cannot
            // satisfy the check below.
            LogCapture log(TAV_LL_ERROR);
            // A new decoder each time: an earlier error, header table or open header block must
            // not carry over.
            DecoderRecorder recorder(c.is_server, c.skip_preface);
            if (c.setup) {
                c.setup(recorder.decoder());
            }
            tav_h2err err = recorder.Feed(c.bytes, piece);
            EXPECT_EQ(c.h2_code, err.h2_code)
                << tav_http2_error_code_to_str(static_cast<tav_http2_error_code>(err.h2_code));
            // The library error is the same for all these cases; only the HTTP/2 code and the log
            // text tell them apart.
            EXPECT_EQ(TAV_ERROR_HTTP_PROTOCOL_ERROR, static_cast<int>(err.tav_code));
            // On a mismatch the first captured line is printed, or nothing if no error was logged.
            EXPECT_TRUE(log.Contains(c.log_text)) << (log.lines().empty() ? "" : log.lines().front());
        }
    }
}

// The accepting counterpart to the preface and first-frame errors above. The preface itself
// produces no event, so the server's list starts with settings.
TEST(H2Decoder, PrefaceAndFirstSettingsAccepted) {
    for (size_t piece : {size_t{0}, size_t{1}}) {
        DecoderRecorder server(true, false);
        ASSERT_TRUE(tav_h2err_success(server.Feed(Cat({kPreface, kSettings, Frame(PING, 0, 0, Zeros(8))}), piece)));
        EXPECT_EQ((std::vector<std::string>{"settings", "ping 0000000000000000"}), server.events());

        DecoderRecorder client(false, false);
        // A SETTINGS ACK is fine as the second frame, although it is refused as the first.
        ASSERT_TRUE(tav_h2err_success(client.Feed(Cat({kSettings, Frame(SETTINGS, ACK, 0, {})}), piece)));
        EXPECT_EQ((std::vector<std::string>{"settings", "settings_ack"}), client.events());
    }
}

// Ids 7 and 0 are dropped without an error. Id 1 is reported twice, 0 then 100, in wire order,
// which leaves it to the receiver of the callback to apply the values in turn and end at 100.
TEST(H2Decoder, SettingsSkipUnknownIdentifiersAndKeepRepeats) {
    DecoderRecorder recorder;
    // Six entries of six bytes make a 36-byte payload, of which four entries are reported.
    // 0x7fffffff is the largest window accepted; one more is a flow-control error in the cases
    // above.
    std::vector<uint8_t> payload =
        Cat({Setting(7, 99), Setting(1, 0), Setting(4, 0x7fffffff), Setting(1, 100), Setting(0, 5), Setting(6, 0)});
    ASSERT_TRUE(tav_h2err_success(recorder.Feed(Frame(SETTINGS, 0, 0, payload), 1)));
    EXPECT_EQ((std::vector<std::string>{"settings 1=0 4=2147483647 1=100 6=0"}), recorder.events());
}

TEST(H2Decoder, LargerFramesOnceTheMaxFrameSizeIsRaised) {
    DecoderRecorder recorder;
    // Raises the limit by a single byte, which lets through exactly the frame size that the
    // default limit refuses in the error cases.
    tav_h2_decoder_set_setting_max_frame_size(recorder.decoder(), 16385);
    ASSERT_TRUE(tav_h2err_success(recorder.Feed(Frame(DATA, END_STREAM, 1, Zeros(16385)))));
    // Only the first and last events are checked, so the test does not depend on how many data
    // events the payload arrives in.
    EXPECT_EQ("data_begin 1 len=16385 padding=0 end_stream=1", recorder.events().front());
    EXPECT_EQ("end_stream 1", recorder.events().back());
}

TEST(H2Decoder, PaddingFlagsPriorityAndUnknownFrames) {
    // One stream of bytes, so each frame also proves that the one before it was consumed to its
    // exact end. In the HEADERS flags, 0x2d is END_STREAM, END_HEADERS, PADDED and priority
    // (0x20), while 0x02 and 0x10 have no meaning there. Its payload is the pad length 2, a 4-byte
    // dependency, a weight byte, the one-byte block 0x88 and 2 bytes of padding. WINDOW_UPDATE and
    // GOAWAY set the reserved top bit on purpose.
    const std::vector<uint8_t> bytes = Cat({
        // Pad length 10, payload 20: 9 bytes of data.
        Frame(DATA, PADDED, 1, Cat({{10}, Text("123456789"), Zeros(10)})),
        // Unknown type with every flag: skipped.
        Frame(0x20, 0xff, 5, Text("skip me")),
        // HEADERS padded with priority, undefined flag bits set.
        Frame(HEADERS, 0x2d | 0x02 | 0x10, 3, Cat({{2}, Be32(1), {16}, {0x88}, Zeros(2)})),
        Frame(WINDOW_UPDATE, 0, 7, Be32(0x80000000u | 10)),
        Frame(GOAWAY, 0, 0, Cat({Be32(0x80000003u), Be32(2), Text("debug")})),
        Frame(RST_STREAM, 0, 3, Be32(7)),
    });
    // padding=11 counts the pad length byte as well as the 10 bytes after the data: 11 + 9 = 20.
    // The reserved bit is masked off, so 0x8000000a reads as +10 and 0x80000003 as last=3. The
    // unknown frame and the priority fields leave no event.
    const std::vector<std::string> expected = {
        "data_begin 1 len=20 padding=11 end_stream=0",
        "data 1 313233343536373839",
        "data_end 1",
        "headers_begin 3",
        "header 3 :status: 200 name=5 kind=0",
        "headers_end 3 malformed=0 kind=0",
        "end_stream 3",
        "window_update 7 +10",
        "goaway last=3 code=2 debug=6465627567",
        "rst 3 code=7",
    };
    // Pieces of 4 bytes cut the 9-byte header of the first frame into 4, 4 and 1, and later frames
    // at shifting places.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{4}}) {
        DecoderRecorder recorder;
        ASSERT_TRUE(tav_h2err_success(recorder.Feed(bytes, piece)));
        EXPECT_EQ(expected, recorder.events());
    }
}

// One header block and the events it must cause. end_stream and extra are used only for HEADERS; a
// PUSH_PROMISE case ignores them.
struct BlockCase {
    const char *name;
    Fields fields;
    bool end_stream;
    // Leaves out the opening headers_begin or push_begin event, which the loop adds according to
    // the frame type.
    std::vector<std::string> expected;
    bool is_server = false;
    uint8_t type = HEADERS;
    // Entries appended to the block as they are (an order the header container would not keep).
    std::vector<uint8_t> extra = {};
};

// A malformed block is not a connection error: feeding succeeds and the closing event carries
// malformed=1. Fields already delivered before the bad one stay delivered, and none follow it.
TEST(H2Decoder, HeaderBlockRulesDeliverOrMarkMalformed) {
    // kind is 1 for a 1xx status, 2 for trailers and 0 otherwise. Pseudo-headers are held back and
    // checked together, which is why a repeated :status or an unknown name gives no header event
    // at all, and why a request's pseudo-headers come out as method, scheme, authority, path
    // whatever order they were given in. Cookies are held until the block ends: a=1 and b=2 with
    // x-a between them come out after x-a as one field, "a=1; b=2". A block with no pseudo-headers
    // counts as trailers only with END_STREAM; without it the block is malformed.
    const BlockCase cases[] = {
        {"status then content-length",
         {{":status", "200"}, {"content-length", "5"}},
         false,
         {"header 1 :status: 200 name=5 kind=0",
          "header 1 content-length: 5 name=7 kind=0",
          "headers_end 1 malformed=0 kind=0"}},
        {"204 with content-length",
         {{":status", "204"}, {"content-length", "5"}},
         false,
         {"header 1 :status: 204 name=5 kind=0", "headers_end 1 malformed=1 kind=0"}},
        {"two-digit status", {{":status", "20"}}, false, {"headers_end 1 malformed=1 kind=0"}},
        {"informational",
         {{":status", "100"}},
         false,
         {"header 1 :status: 100 name=5 kind=1", "headers_end 1 malformed=0 kind=1"}},
        {"informational ending the stream",
         {{":status", "103"}},
         true,
         {"headers_end 1 malformed=1 kind=1", "end_stream 1"}},
        {"content-length in an informational block",
         {{":status", "100"}, {"content-length", "0"}},
         false,
         {"header 1 :status: 100 name=5 kind=1", "headers_end 1 malformed=1 kind=1"}},
        {"cookies joined at the end",
         {{":status", "200"}, {"cookie", "a=1"}, {"x-a", "1"}, {"cookie", "b=2"}},
         false,
         {"header 1 :status: 200 name=5 kind=0",
          "header 1 x-a: 1 name=0 kind=0",
          "header 1 cookie: a=1; b=2 name=10 kind=0",
          "headers_end 1 malformed=0 kind=0"}},
        {"connection field",
         {{":status", "200"}, {"connection", "close"}},
         false,
         {"header 1 :status: 200 name=5 kind=0", "headers_end 1 malformed=1 kind=0"}},
        {"keep-alive field",
         {{":status", "200"}, {"keep-alive", "5"}},
         false,
         {"header 1 :status: 200 name=5 kind=0", "headers_end 1 malformed=1 kind=0"}},
        {"transfer-encoding field",
         {{":status", "200"}, {"transfer-encoding", "chunked"}},
         false,
         {"header 1 :status: 200 name=5 kind=0", "headers_end 1 malformed=1 kind=0"}},
        {"upgrade field",
         {{":status", "200"}, {"upgrade", "h2c"}},
         false,
         {"header 1 :status: 200 name=5 kind=0", "headers_end 1 malformed=1 kind=0"}},
        {"proxy-connection field",
         {{":status", "200"}, {"proxy-connection", "x"}},
         false,
         {"header 1 :status: 200 name=5 kind=0", "headers_end 1 malformed=1 kind=0"}},
        {"te: trailers",
         {{":status", "200"}, {"te", "trailers"}},
         false,
         {"header 1 :status: 200 name=5 kind=0",
          "header 1 te: trailers name=17 kind=0",
          "headers_end 1 malformed=0 kind=0"}},
        {"te: gzip",
         {{":status", "200"}, {"te", "gzip"}},
         false,
         {"header 1 :status: 200 name=5 kind=0", "headers_end 1 malformed=1 kind=0"}},
        {"upper-case name",
         {{":status", "200"}, {"X-Upper", "1"}},
         false,
         {"header 1 :status: 200 name=5 kind=0", "headers_end 1 malformed=1 kind=0"}},
        {"name with a space",
         {{":status", "200"}, {"x a", "1"}},
         false,
         {"header 1 :status: 200 name=5 kind=0", "headers_end 1 malformed=1 kind=0"}},
        {"trailers",
         {{"x-checksum", "abc"}},
         true,
         {"header 1 x-checksum: abc name=0 kind=2", "headers_end 1 malformed=0 kind=2", "end_stream 1"}},
        {"trailers without END_STREAM", {{"x-checksum", "abc"}}, false, {"headers_end 1 malformed=1 kind=0"}},
        {"pseudo-header after a field",
         {{":status", "200"}, {"x-a", "1"}},
         false,
         {"header 1 :status: 200 name=5 kind=0", "header 1 x-a: 1 name=0 kind=0", "headers_end 1 malformed=1 kind=0"},
         false,
         HEADERS,
         {0x84}}, // ":path: /" from the static table
        {"unknown pseudo-header", {{":bogus", "1"}, {":status", "200"}}, false, {"headers_end 1 malformed=1 kind=0"}},
        {"request pseudo-header to a client", {{":method", "GET"}}, false, {"headers_end 1 malformed=1 kind=0"}},
        {":status twice", {{":status", "200"}, {":status", "204"}}, false, {"headers_end 1 malformed=1 kind=0"}},
        {"request to a server, pseudo-headers in fixed order",
         {{":path", "/a"}, {":method", "POST"}, {":authority", "h"}, {":scheme", "https"}, {"user-agent", "t"}},
         true,
         {"header 1 :method: POST name=1 kind=0",
          "header 1 :scheme: https name=2 kind=0",
          "header 1 :authority: h name=3 kind=0",
          "header 1 :path: /a name=4 kind=0",
          "header 1 user-agent: t name=0 kind=0",
          "headers_end 1 malformed=0 kind=0",
          "end_stream 1"},
         true},
        {":status to a server", {{":status", "200"}}, true, {"headers_end 1 malformed=1 kind=0", "end_stream 1"}, true},
        {"PUSH_PROMISE without :method", {{"x-a", "1"}}, false, {"push_end 1 malformed=1"}, false, PUSH_PROMISE},
        {"PUSH_PROMISE with :status", {{":status", "200"}}, false, {"push_end 1 malformed=1"}, false, PUSH_PROMISE},
    };
    for (const BlockCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes;
        std::vector<std::string> expected;
        if (c.type == HEADERS) {
            // extra goes behind the encoded fields, which puts a pseudo-header after an ordinary
            // field, something the header container would reorder.
            bytes = Frame(HEADERS, END_HEADERS | (c.end_stream ? END_STREAM : 0), 1, Cat({Block(c.fields), c.extra}));
            expected.push_back("headers_begin 1");
        } else {
            // The promised stream is 2 because the id has to be even and not 0; otherwise the
            // frame would fail as a connection error before its header rules were tested.
            bytes = Frame(PUSH_PROMISE, END_HEADERS, 1, Cat({Be32(2), Block(c.fields)}));
            expected.push_back("push_begin 1 promised=2");
        }
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        for (size_t piece : {size_t{0}, size_t{1}}) {
            // Each run needs an empty header table, since the blocks were encoded for one.
            DecoderRecorder recorder(c.is_server);
            // Success is required for the malformed cases as well, since only the stream is
            // affected.
            ASSERT_TRUE(tav_h2err_success(recorder.Feed(bytes, piece)));
            EXPECT_EQ(expected, recorder.events());
        }
    }
}

TEST(H2Decoder, MalformedBlocksStillFeedTheHeaderTable) {
    // The second block refers by index to the entries the first, malformed one added.
    tav_hpack_encoder encoder;
    // Unlike in Block(), one encoder serves both rounds, so the second block can use the table
    // entries made by the first.
    ASSERT_EQ(0, tav_hpack_encoder_init(&encoder, tav_default_allocator(), nullptr));
    // The invalid name stands in the middle, so x-fine comes after the point where delivery stops
    // and still has to enter the decoder's table.
    tav_http_headers *headers = h2test::NewHeaders({{":status", "299"}, {"X-Upper", "1"}, {"x-fine", "2"}});
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 2; ++i) {
        tav_byte_buf out;
        tav_byte_buf_init(&out, tav_default_allocator(), 16);
        ASSERT_EQ(0, tav_hpack_encode_header_block(&encoder, headers, &out));
        if (i == 1) {
            // An indexed field is 0x80 plus its index, and dynamic entries start at 62 with the
            // newest first: x-fine is 62 (be), X-Upper 63 (bf) and :status 64 (c0). Had the
            // decoder left out X-Upper or x-fine, these indexes would point to the wrong entries
            // or to none.
            EXPECT_EQ("c0bfbe", quarry_test::Hex(out.buffer, out.len)) << "all three fields by index";
        }
        // The rounds use streams 1 and 3, so the events show which block they belong to.
        std::vector<uint8_t> frame = Frame(HEADERS, END_HEADERS, 1 + 2 * i, {out.buffer, out.buffer + out.len});
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        tav_byte_buf_clean_up(&out);
    }
    tav_http_headers_release(headers);
    tav_hpack_encoder_clean_up(&encoder);

    // One decoder reads both frames, because the header table belongs to the connection and not to
    // a stream.
    DecoderRecorder recorder;
    ASSERT_TRUE(tav_h2err_success(recorder.Feed(bytes)));
    // Stream 3 repeats stream 1 exactly: :status resolves through the table, then X-Upper is
    // refused again, which is why x-fine appears in neither.
    EXPECT_EQ(
        (std::vector<std::string>{
            "headers_begin 1",
            "header 1 :status: 299 name=5 kind=0",
            "headers_end 1 malformed=1 kind=0",
            "headers_begin 3",
            "header 3 :status: 299 name=5 kind=0",
            "headers_end 3 malformed=1 kind=0"}),
        recorder.events());
}

TEST(H2Decoder, HeaderBlockSplitIntoContinuationFramesAtEveryByte) {
    // The 300-byte value does not fit the 7-bit length prefix, so its length takes three bytes, 7f
    // ad 01. Some splits therefore fall inside a length and not only inside names and values.
    const Fields fields = {
        {":status", "200"}, {"content-type", "application/json"}, {"x-long", std::string(300, 'q')}, {"cookie", "a=1"}};
    const std::vector<uint8_t> block = Block(fields);
    // The same for every split. END_STREAM arrives on the HEADERS frame, yet end_stream is
    // reported only after the last CONTINUATION has closed the block.
    const std::vector<std::string> expected = {
        "headers_begin 1",
        "header 1 :status: 200 name=5 kind=0",
        "header 1 content-type: application/json name=19 kind=0",
        "header 1 x-long: " + std::string(300, 'q') + " name=0 kind=0",
        "header 1 cookie: a=1 name=10 kind=0",
        "headers_end 1 malformed=0 kind=0",
        "end_stream 1",
    };
    // Both ends are included: split 0 gives a HEADERS frame with padding but no fragment, and
    // split equal to the size leaves an empty CONTINUATION that only carries END_HEADERS.
    for (size_t split = 0; split <= block.size(); ++split) {
        SCOPED_TRACE(split);
        std::vector<uint8_t> first(block.begin(), block.begin() + split);
        std::vector<uint8_t> rest(block.begin() + split, block.end());
        // HEADERS (padded), then the rest in one CONTINUATION or, for the tail, in two.
        std::vector<uint8_t> bytes = Cat({Frame(HEADERS, END_STREAM | PADDED, 1, Cat({{3}, first, Zeros(3)}))});
        // Even splits cut the rest once more, and only the final piece has END_HEADERS. At least
        // two bytes must be left, so that neither half is empty.
        if (rest.size() > 1 && split % 2 == 0) {
            size_t half = rest.size() / 2;
            bytes = Cat(
                {bytes,
                 Frame(CONTINUATION, 0, 1, {rest.begin(), rest.begin() + half}),
                 Frame(CONTINUATION, END_HEADERS, 1, {rest.begin() + half, rest.end()})});
        } else {
            bytes = Cat({bytes, Frame(CONTINUATION, END_HEADERS, 1, rest)});
        }
        DecoderRecorder recorder;
        // Every third split is fed byte by byte. As the frame layout goes by even and odd, both
        // layouts meet both ways of feeding: splits 0 and 3 byte-wise, 2 and 1 whole.
        ASSERT_TRUE(tav_h2err_success(recorder.Feed(bytes, split % 3 == 0 ? 1 : 0)));
        EXPECT_EQ(expected, recorder.events());
    }
}

TEST(H2Decoder, CallbackFailurePassesThroughUnchanged) {
    LogCapture log(TAV_LL_ERROR);
    DecoderRecorder recorder;
    // Neither value matches what the decoder reports for its own protocol errors in the cases
    // above, so getting both back shows that they came from the callback.
    tav_h2err refused = {TAV_HTTP2_ERR_REFUSED_STREAM, static_cast<uint32_t>(TAV_ERROR_INVALID_STATE)};
    recorder.FailOn("data_begin", refused);
    // The PING behind the failing frame is valid and would leave an event if decoding went on.
    tav_h2err err = recorder.Feed(Cat({Frame(DATA, 0, 1, Text("abc")), Frame(PING, 0, 0, Zeros(8))}));
    EXPECT_EQ(refused.h2_code, err.h2_code);
    EXPECT_EQ(refused.tav_code, err.tav_code);
    // The recorder notes the callback that failed, but no data, data_end or ping after it: the
    // first failure stops the decoder at once.
    EXPECT_EQ((std::vector<std::string>{"data_begin 1 len=3 padding=0 end_stream=0"}), recorder.events());
    EXPECT_TRUE(log.Contains("Error from callback on_data_begin, REFUSED_STREAM->"));
}

TEST(H2Decoder, SecretValuesStayOutOfTheTrace) {
    // Trace level is needed, since the decoded fields are logged there.
    LogCapture log(TAV_LL_TRACE);
    // The block holds request pseudo-headers, which a client decoder would mark as malformed
    // before reaching the fields of interest.
    DecoderRecorder recorder(true);
    // Two ways for a value to count as sensitive: authorization and cookie by their name, x-token
    // only by its compression mode, which travels in the encoded block and so reaches the decoder.
    Fields fields = {
        {":method", "GET"},
        {":path", "/"},
        {"authorization", "Bearer s3cret"},
        {"cookie", "sid=s3cret"},
        {"x-token", "s3cret", TAV_HTTP_HEADER_COMPRESSION_NO_FORWARD_CACHE},
        {"x-plain", "visible"}};
    ASSERT_TRUE(tav_h2err_success(recorder.Feed(Frame(HEADERS, END_HEADERS, 1, Block(fields)))));
    // Shows that field tracing is active; without this line the check for the missing value below
    // could pass on an empty log.
    EXPECT_TRUE(log.Contains("Decoded header field: \"x-plain: visible\""));
    EXPECT_TRUE(log.Contains("Decoded header field: \"authorization: ***\""));
    // Covers all three sensitive fields at once, across every captured line and not only the
    // decoded-field messages.
    EXPECT_FALSE(log.Contains("s3cret"));
    // Masking affects the log only: the callback still receives the full value. Index 3 follows
    // headers_begin, :method and :path.
    EXPECT_EQ("header 1 authorization: Bearer s3cret name=23 kind=0", recorder.events()[3]);
}

} // namespace
